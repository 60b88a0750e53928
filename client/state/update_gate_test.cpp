/*
 * Tests the gate with real locks held by a forked child, since the refusals that matter come from
 * another process. One pipe carries the child's report and the other keeps it alive, so a test's
 * own attempts run only after the child has taken the lock or failed to. A second test covers the
 * mode of a newly created lock file and the error for an absent directory.
 */
#include "client/state/update_gate.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/env_guard.hpp"

namespace parlox_client::update_gate {
namespace {

namespace fs = std::filesystem;

// Another process holding the gate: the child takes the lock, reports through a pipe and
// keeps it until the parent lets it go.
class OtherProcess {
 public:
  OtherProcess(const fs::path& dir, bool exclusive) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    // The child drops its copy of the release pipe's write end; while it kept one, its read below
    // would never see end of file.
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto held = lock(dir, exclusive);
      const char ok = (held && *held) ? '1' : '0';
      (void)::write(ready[1], &ok, 1);
      // Nothing is ever written to this pipe: the read returns when the parent closes its end, and
      // `held` stays in scope until then.
      char c;
      (void)::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    // A child that dies before reporting gives a read of 0 bytes, which counts as not held.
    held_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~OtherProcess() {
    // Closing the pipe ends the child's read, and waiting for its exit ensures that its lock is
    // gone before the next step of a test.
    if (pid_ > 0) {
      ::close(release_);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST(UpdateGate, SharedHoldersCoexistAndAnExclusiveHolderKeepsEveryoneOut) {
  parlox_testkit::TempDir dir;
  {
    OtherProcess other(dir.path(), /*exclusive=*/false);
    ASSERT_TRUE(other.held());
    auto shared = lock(dir.path(), false);
    ASSERT_TRUE(shared.has_value());
    EXPECT_TRUE(shared->has_value());
    auto exclusive = lock(dir.path(), true);
    ASSERT_TRUE(exclusive.has_value());
    EXPECT_FALSE(exclusive->has_value());
  }
  {
    OtherProcess updater(dir.path(), /*exclusive=*/true);
    ASSERT_TRUE(updater.held());
    auto shared = lock(dir.path(), false);
    ASSERT_TRUE(shared.has_value());
    EXPECT_FALSE(shared->has_value()) << "a run started during an update";
  }
  // The updater has gone: its lock died with it.
  auto shared = lock(dir.path(), false);
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(shared->has_value());
}

TEST(UpdateGate, CreatesAPrivateLockFileAndReportsAMissingDirectory) {
  parlox_testkit::TempDir dir;
  // With the umask cleared, the mode checked below comes from the mode requested by the code and
  // not from the caller's environment.
  const mode_t old = ::umask(0);
  auto held = lock(dir.path(), false);
  ::umask(old);
  ASSERT_TRUE(held.has_value() && held->has_value());
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "desktop-update.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto missing = lock(dir.path() / "absent", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace parlox_client::update_gate
