/*
 * Tests the record's text form, the exclusive take of a home, the lock shared with the MCP host
 * and the handling of stale records. The fixture gives each test an empty directory, and its
 * helper takes the lock expecting success. Contention is produced inside one process by taking the
 * same lock again, so the tests rely on block scopes and temporaries to decide when a lock is let
 * go.
 */
#include "client/daemon/home_lock.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/state/file_lock.hpp"

namespace parlox_client::daemon {
namespace {

namespace fs = std::filesystem;

class HomeLockTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  HomeLock take(StartedBy by) {
    auto taken = HomeLock::take(home_, by, std::chrono::milliseconds(0));
    EXPECT_TRUE(taken.has_value());
    EXPECT_TRUE(taken && std::holds_alternative<HomeLock>(*taken));
    return std::get<HomeLock>(std::move(*taken));
  }

  // The process id keeps test processes that run at the same time out of each other's directories.
  fs::path home_ = fs::temp_directory_path() / ("parlox-home-lock-" + std::to_string(::getpid()));
};

TEST(HolderRecord, ReadsWhatItWritesAndNothingElse) {
  for (const StartedBy by : {StartedBy::kOther, StartedBy::kLoginService, StartedBy::kSupervisor}) {
    const Holder holder{4242, by};
    EXPECT_EQ(parse_holder(holder_text(holder)), holder);
  }
  struct Case {
    const char* name;
    const char* text;
  };
  // Each text breaks one rule of the parser, so a failure points at that rule.
  const Case cases[] = {
      {"empty", ""},
      {"no pid", "started_by=other\n"},
      {"no start", "pid=12\n"},
      {"pid not a number", "pid=12x\nstarted_by=other\n"},
      {"pid zero", "pid=0\nstarted_by=other\n"},
      {"unknown start", "pid=12\nstarted_by=cron\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_holder(c.text), std::nullopt);
  }
}

// A second daemon is refused and learns the first's record; once the first lets go, the record
// is gone and the home can be taken again.
TEST_F(HomeLockTest, ASecondTakeIsRefusedWithTheHoldersRecord) {
  {
    HomeLock first = take(StartedBy::kLoginService);
    const Holder me{::getpid(), StartedBy::kLoginService};
    EXPECT_EQ(holder(home_), me);
    // The default wait is not used up here, as the first holder's record is already in place.
    auto second = HomeLock::take(home_, StartedBy::kOther);
    ASSERT_TRUE(second.has_value());
    ASSERT_TRUE(std::holds_alternative<HomeLock::Busy>(*second));
    EXPECT_EQ(std::get<HomeLock::Busy>(*second).holder, me);
    // A moved lock is still the one lock.
    HomeLock moved = std::move(first);
    // The moved-from lock must not have released anything: the home is still refused, now on
    // behalf of the new owner.
    auto third = HomeLock::take(home_, StartedBy::kOther, std::chrono::milliseconds(0));
    ASSERT_TRUE(third.has_value());
    EXPECT_TRUE(std::holds_alternative<HomeLock::Busy>(*third));
  }
  EXPECT_FALSE(fs::exists(home_ / kHolderName));
  EXPECT_EQ(holder(home_), std::nullopt);
  HomeLock again = take(StartedBy::kSupervisor);
  EXPECT_EQ(holder(home_), (Holder{::getpid(), StartedBy::kSupervisor}));
}

// The MCP host's lock decides whether the holder sends alone from the outbox.
TEST_F(HomeLockTest, TheOnlySenderHoldsTheMcpHostsLockToo) {
  {
    auto host = FileLock::try_lock(home_ / kOutboundLockName, FileLock::Mode::kExclusive, 0600);
    ASSERT_TRUE(host && *host);
    // The lock returned here is a temporary that ends with this statement, so the home is free
    // again for the next take.
    EXPECT_FALSE(take(StartedBy::kOther).sole_sender());
  }
  HomeLock alone = take(StartedBy::kOther);
  EXPECT_TRUE(alone.sole_sender());
  auto host = FileLock::try_lock(home_ / kOutboundLockName, FileLock::Mode::kExclusive, 0600);
  ASSERT_TRUE(host.has_value());
  // The attempt itself works, but the inner optional is empty because the daemon's side has the
  // lock.
  EXPECT_FALSE(host->has_value());
}

// A record left by a daemon that was killed names no holder.
TEST_F(HomeLockTest, ARecordOfAnEndedProcessNamesNoHolder) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // Reaping the child matters: an unreaped process still answers signal 0 and would count as
  // alive.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ofstream(home_ / kHolderName) << holder_text(Holder{child, StartedBy::kOther});
  EXPECT_EQ(holder(home_), std::nullopt);
  // The same file with a living pid is accepted, which shows that the refusal above came from the
  // ended process. The temporary stream closes at the end of the statement, so the text is on file
  // before it is read.
  std::ofstream(home_ / kHolderName) << holder_text(Holder{::getpid(), StartedBy::kOther});
  EXPECT_EQ(holder(home_), (Holder{::getpid(), StartedBy::kOther}));
}

}  // namespace
}  // namespace parlox_client::daemon
