/*
 * Checks the refusal line, the status note and the reading of the supervisor's variable, with
 * Holder values made by hand so that no daemon has to run.
 */
#include "cli/daemon_holder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testkit/env_guard.hpp"

namespace parlox {
namespace {

using parlox_client::daemon::Holder;
using parlox_client::daemon::StartedBy;
using testing::HasSubstr;

// The refusal names the holder and the stop that works for the way it was started: a process
// a manager restarts is stopped through the manager.
TEST(DaemonHolder, TheRefusalSaysWhoHoldsTheHomeAndHowToStopIt) {
  struct Case {
    const char* name;
    std::optional<Holder> holder;
    const char* who;
    const char* stop;
  };
  // The first row expects the systemctl form, which how_to_stop gives only where native_kind is
  // not kLaunchd.
  const Case cases[] = {
      {"login service", Holder{77, StartedBy::kLoginService}, "（/h/.parlox，进程 77，登录服务）",
       "先停下那一个：systemctl --user stop parloxd.service"},
      {"supervised", Holder{78, StartedBy::kSupervisor},
       "（/h/.parlox，进程 78，由 parlox service run 看护）",
       "先停下那一个：parlox --home /h/.parlox service stop"},
      {"by hand", Holder{79, StartedBy::kOther}, "（/h/.parlox，进程 79）",
       "先停下那一个：kill 79"},
      {"unknown", std::nullopt, "（/h/.parlox）", "先停下那一个"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = refusal("/h/.parlox", c.holder);
    EXPECT_THAT(text, testing::StartsWith("parloxd 已经在运行这个主目录"));
    EXPECT_THAT(text, HasSubstr(c.who));
    // The stop command has to come last on the line. For the unknown row this also shows that
    // nothing follows the advice when no holder is given.
    EXPECT_THAT(text, testing::EndsWith(c.stop));
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one line per refused start";
  }
  EXPECT_EQ(holder_note(Holder{77, StartedBy::kLoginService}), "（进程 77，登录服务）");
  EXPECT_EQ(holder_note(std::nullopt), "");
}

TEST(DaemonHolder, AChildOfTheSupervisorKnowsItIsOne) {
  {
    parlox_testkit::EnvGuard env("PARLOX_SUPERVISED", "1");
    EXPECT_EQ(started_by(), StartedBy::kSupervisor);
  }
  {
    // Being set is not enough: "yes" must give kOther, since only the exact text "1" marks a
    // supervised child.
    parlox_testkit::EnvGuard env("PARLOX_SUPERVISED", "yes");
    EXPECT_EQ(started_by(), StartedBy::kOther);
  }
}

}  // namespace
}  // namespace parlox
