/*
 * Checks the text that registers a daemon with launchd or systemd, and the commands that install,
 * remove and query it. The plain tests compare escaped words, plans and parsed cgroup text without
 * running a command. The fixture tests point HOME and PATH at temporary places, so files land
 * under `user_` and the systemctl and launchctl calls are recorded by `manager_`. Where a command
 * has to fail or print something, its answer is scripted before the call; the captured output, the
 * files and the recorded calls are compared afterwards.
 */
#include "cli/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/owner/owner_testing.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_service_manager.hpp"

namespace parlox {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::EnvGuard;
using parlox_testkit::FakeServiceManager;
using parlox_testkit::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;
using Words = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Service, WordsAreQuotedForEachFormat) {
  struct Case {
    const char* name;
    std::string in;
    std::string xml;
    std::string word;
  };
  // In the XML form the ampersand has to be escaped before the angles: done the other way round,
  // `<` would become `&lt;` and then `&amp;lt;`. In a systemd word `%` starts a specifier and `$`
  // a variable, so both are doubled to stay literal, as in `100%$x` to `100%%$$x`.
  const Case cases[] = {
      {"plain", "/usr/bin/p", "/usr/bin/p", "\"/usr/bin/p\""},
      {"ampersand then angles", "a&<b>", "a&amp;&lt;b&gt;", "\"a&<b>\""},
      {"quotes stay in xml", "a\"b", "a\"b", "\"a\\\"b\""},
      {"percent and dollar doubled", "100%$x", "100%$x", "\"100%%$$x\""},
      {"backslash doubled", "a\\b", "a\\b", "\"a\\\\b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::xml(c.in), c.xml);
    EXPECT_EQ(service::systemd_word(c.in), c.word);
  }
}

TEST(Service, PropertyListAndLaunchdPlanMatchTheGoldenText) {
  // The `&` in the program path must come out as `&amp;` in the plist, while the 501 given to
  // `install` turns up in the `gui/501` domain of both commands.
  const service::Service s{"/opt/a&b/parlox", "/Users/u/.parlox", "/usr/bin:/bin"};
  const service::Plan plan = s.install(service::Kind::kLaunchd, "/Users/u", 501);
  // The bootout comes before the bootstrap because launchd refuses to bootstrap a label that is
  // still loaded.
  EXPECT_EQ(
      plan.describe(),
      "写入 /Users/u/Library/LaunchAgents/com.parlox.parloxd.plist：\n\n"
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>com.parlox.parloxd</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>/opt/a&amp;b/parlox</string>\n"
      "    <string>--home</string>\n"
      "    <string>/Users/u/.parlox</string>\n"
      "    <string>daemon</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "  <key>KeepAlive</key>\n"
      "  <true/>\n"
      "  <key>ThrottleInterval</key>\n"
      "  <integer>10</integer>\n"
      "  <key>EnvironmentVariables</key>\n"
      "  <dict>\n"
      "    <key>PATH</key>\n"
      "    <string>/usr/bin:/bin</string>\n"
      "  </dict>\n"
      "  <key>StandardOutPath</key>\n"
      "  <string>/Users/u/.parlox/logs/parloxd.log</string>\n"
      "  <key>StandardErrorPath</key>\n"
      "  <string>/Users/u/.parlox/logs/parloxd.log</string>\n"
      "</dict>\n"
      "</plist>\n"
      "\n"
      "执行：\n"
      "  launchctl bootout gui/501/com.parlox.parloxd\n"
      "  launchctl bootstrap gui/501 /Users/u/Library/LaunchAgents/com.parlox.parloxd.plist\n");

  // Removal needs no `Service`: the plist path follows from the user's home, and the command from
  // the label and the user id.
  const service::Plan removal = service::uninstall(service::Kind::kLaunchd, "/Users/u", 501);
  EXPECT_EQ(removal.describe(),
            "删除 /Users/u/Library/LaunchAgents/com.parlox.parloxd.plist\n"
            "执行：\n"
            "  launchctl bootout gui/501/com.parlox.parloxd\n");
  EXPECT_THAT(service::status_command(service::Kind::kLaunchd, 501),
              ElementsAre("launchctl", "print", "gui/501/com.parlox.parloxd"));
}

// The daemon knows it is the login service by the cgroup systemd runs it in.
TEST(Service, TheUnitOfACgroupText) {
  struct Case {
    const char* name;
    const char* cgroups;
    std::optional<std::string> unit;
  };
  // The `0::` line is the unified hierarchy and wins even when it comes after a `name=systemd`
  // line. The unit is the last path component, so `0::/` has none, and a line for another
  // controller such as memory is not looked at.
  const Case cases[] = {
      {"unified", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/parloxd.service\n",
       "parloxd.service"},
      {"terminal", "0::/user.slice/user-1000.slice/session-3.scope\n", "session-3.scope"},
      {"legacy",
       "12:cpu,cpuacct:/x\n1:name=systemd:/user.slice/user@1000.service/parloxd.service\n",
       "parloxd.service"},
      {"unified over legacy", "1:name=systemd:/a/old.service\n0::/a/new.service\n", "new.service"},
      {"root", "0::/\n", std::nullopt},
      {"none", "3:memory:/a\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service::systemd_unit_of(c.cgroups), c.unit);
  }
}

// An empty PATH keeps its key with an empty value in both formats; the entry is not dropped.
TEST(Service, EmptyPathGivesAnEmptyPathString) {
  const service::Service s{"/p", "/h", ""};
  EXPECT_THAT(s.plist(), HasSubstr("    <key>PATH</key>\n    <string></string>\n"));
  EXPECT_THAT(s.unit(), HasSubstr("Environment=\"PATH=\"\n"));
}

// Member order matters here. `home_`, `home_var_` and `path_var_` are built from the directories
// and the manager declared above them, and since members are destroyed in reverse, the guards go
// before the directories they point into.
class ServiceCommandTest : public testing::Test {
 protected:
  TempDir user_;
  TempDir homes_;
  FakeServiceManager manager_;
  // The directory is not created, so tests can tell whether a command made it. The `%` in its name
  // makes the escaping visible in the unit file, where it reads `100%%home`.
  fs::path home_ = homes_.path() / "100%home";
  EnvGuard home_var_{"HOME", user_.path().c_str()};
  EnvGuard path_var_{"PATH", manager_.path_with_system().c_str()};
  owner::testing_support::Captured out_;

  // The kind is fixed to systemd so that the tests do not depend on the platform they run on, and
  // the pause between retries is cut to 1 ms.
  ServiceOptions options() const {
    ServiceOptions o;
    o.kind = service::Kind::kSystemd;
    o.program = "/opt/bin/parlox";
    o.plan.retry_pause = std::chrono::milliseconds(1);
    return o;
  }
  fs::path unit_file() const { return user_.path() / ".config/systemd/user/parloxd.service"; }
  // The temporary directory's path is inserted as it is and only the `%` of `100%home` is doubled
  // by hand, so this text holds as long as the temporary path has no character that needs
  // escaping.
  std::string expected_unit() const {
    const std::string path = manager_.path_with_system();
    return "[Unit]\n"
           "Description=Parlox daemon (parloxd)\n"
           "After=network-online.target\n"
           "Wants=network-online.target\n"
           "\n"
           "[Service]\n"
           "ExecStart=\"/opt/bin/parlox\" --home \"" +
           homes_.path().string() +
           "/100%%home\" daemon\n"
           "Restart=always\n"
           "RestartSec=5\n"
           "RestartSteps=5\n"
           "RestartMaxDelaySec=300\n"
           "Environment=\"PATH=" +
           path +
           "\"\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
  }
};

// The `true` in `Install` asks for a dry run. Besides the printed plan, the test requires that the
// user's directory stays empty, the home is not created and no command runs.
TEST_F(ServiceCommandTest, DryRunPrintsTheSystemdPlanAndWritesNothing) {
  ASSERT_TRUE(manage_service(home_, service_command::Install{true}, out_.get(), options()));
  EXPECT_EQ(out_.text(), "写入 " + unit_file().string() + "：\n\n" + expected_unit() +
                             "\n执行：\n"
                             "  systemctl --user daemon-reload\n"
                             "  systemctl --user enable --now parloxd.service\n"
                             "  systemctl --user restart parloxd.service\n");
  EXPECT_TRUE(fs::is_empty(user_.path()));
  EXPECT_FALSE(fs::exists(home_));
  EXPECT_TRUE(manager_.calls().empty());
}

TEST_F(ServiceCommandTest, InstallWritesTheUnitAndRunsTheThreeCommands) {
  ASSERT_TRUE(manage_service(home_, service_command::Install{false}, out_.get(), options()));
  EXPECT_TRUE(fs::is_directory(home_ / "logs"));
  EXPECT_EQ(read(unit_file()), expected_unit());
  // systemd must reload before it can see a new or changed unit. The restart is there for a
  // service that was running already, which `enable --now` would leave on its old definition.
  EXPECT_EQ(manager_.calls(),
            (std::vector<Words>{{"systemctl", "--user", "daemon-reload"},
                                {"systemctl", "--user", "enable", "--now", "parloxd.service"},
                                {"systemctl", "--user", "restart", "parloxd.service"}}));
  EXPECT_EQ(out_.text(),
            "parloxd 已注册为系统服务并启动：登录后自动运行，退出后自动重启。\n定义文件：" +
                unit_file().string() + "\n日志：" + (home_ / "logs/parloxd.log").string() +
                "\n注意：服务拿不到你在终端里设置的环境变量。运行时靠环境变量里的 API key "
                "登录的话，要另行配置。\n");
}

TEST_F(ServiceCommandTest, AFailingCommandEndsWithItsWordsAndTrimmedError) {
  // The answer is chosen by program and subcommand, here with exit status 1, no output and an
  // error text. The blanks and line feeds around that text must be gone from the reported error.
  manager_.answer("systemctl", "enable", 1, "", "  Failed to enable unit.\n\n");
  auto done = manage_service(home_, service_command::Install{false}, out_.get(), options());
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "`systemctl --user enable --now parloxd.service` 没有成功：Failed to enable unit.");
  // The two calls are daemon-reload and the failing enable; the restart after them is never
  // reached.
  EXPECT_EQ(manager_.calls().size(), 2U);  // no retries without first-list commands
  EXPECT_TRUE(fs::exists(unit_file()));    // what was done stays done
  EXPECT_TRUE(fs::is_directory(home_ / "logs"));
  EXPECT_EQ(out_.text(), "");
}

// The first round has no unit file and a disable that exits with 5, and still reports success. The
// second puts a file in place to show that it is removed.
TEST_F(ServiceCommandTest, UninstallIgnoresTheDisableFailureAndAMissingFile) {
  manager_.answer("systemctl", "disable", 5, "", "not loaded\n");
  ASSERT_TRUE(manage_service(home_, service_command::Uninstall{false}, out_.get(), options()));
  EXPECT_EQ(out_.text(), "parloxd 的系统服务已停止并卸载。\n");
  EXPECT_EQ(manager_.calls(),
            (std::vector<Words>{{"systemctl", "--user", "disable", "--now", "parloxd.service"}}));

  fs::create_directories(unit_file().parent_path());
  std::ofstream(unit_file()) << "x";
  ASSERT_TRUE(manage_service(home_, service_command::Uninstall{false}, out_.get(), options()));
  EXPECT_FALSE(fs::exists(unit_file()));
}

// Of the five lines only Active and Main PID are printed, without their indentation or the
// carriage return that ends one of them.
TEST_F(ServiceCommandTest, StatusFiltersTheLinesOrSaysNotRegistered) {
  manager_.answer("systemctl", "status", 0,
                  "● parloxd.service - Parlox daemon\r\n"
                  "     Loaded: loaded\n"
                  "     Active: active (running) since Tue\r\n"
                  "   Main PID: 42 (parlox)\n"
                  "      Tasks: 3\n");
  ASSERT_TRUE(manage_service(home_, service_command::Status{}, out_.get(), options()));
  EXPECT_EQ(out_.text(), "Active: active (running) since Tue\nMain PID: 42 (parlox)\n");
  EXPECT_TRUE(service_registered(service::Kind::kSystemd));
  EXPECT_THAT(manager_.calls().back(),
              ElementsAre("systemctl", "--user", "status", "--no-pager", "parloxd.service"));

  // A fresh capture is needed because `out_` still holds the text of the first call. Between the
  // two halves only the scripted status answer changes, from exit 0 to exit 4, and that alone
  // turns `service_registered` from true to false.
  owner::testing_support::Captured second;
  manager_.answer("systemctl", "status", 4, "", "Unit parloxd.service could not be found.\n");
  ASSERT_TRUE(manage_service(home_, service_command::Status{}, second.get(), options()));
  EXPECT_EQ(second.text(), "parloxd 没有注册为系统服务（或者没有在运行）。\n");
  EXPECT_FALSE(service_registered(service::Kind::kSystemd));
}

TEST_F(ServiceCommandTest, LaunchdBootstrapIsRetriedWhileTheOldInstanceGoesAway) {
  const service::Service s{"/opt/bin/parlox", home_, ""};
  const auto plan = s.install(service::Kind::kLaunchd, user_.path(), 501);
  // A bootout that fails, as it does when nothing is loaded, must not stop the plan.
  manager_.answer("launchctl", "bootout", 3, "", "No such process\n");
  manager_.fail_times("launchctl", "bootstrap", 2, "Bootstrap failed: 5\n");
  // Up to 20 retries are allowed and two failures are scripted, so the bootstrap succeeds on its
  // third try: one bootout and three bootstraps make the 4 calls below.
  ASSERT_TRUE(plan.carry_out({std::chrono::milliseconds(1), 20}));
  const auto calls = manager_.calls();
  ASSERT_EQ(calls.size(), 4U);
  EXPECT_EQ(calls[0][1], "bootout");
  EXPECT_EQ(read(plan.file), s.plist());

  // Five failures outlast the 4 tries that a limit of 3 retries gives, so the last error comes
  // back, trimmed.
  manager_.fail_times("launchctl", "bootstrap", 5, "  Bootstrap failed: 5\n");
  auto failed = plan.carry_out({std::chrono::milliseconds(1), 3});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "`launchctl bootstrap gui/501 " + plan.file.string() +
                                "` 没有成功：Bootstrap failed: 5");
  EXPECT_EQ(manager_.calls().size(), 4U + 1U + 4U);  // bootout, then the first try and 3 more
}

TEST_F(ServiceCommandTest, CommandsThatCannotRunAndAMissingHome) {
  EXPECT_EQ(service::run({}).error(), "空的命令");
  EXPECT_THAT(service::run({"no-such-program-here"}).error(),
              HasSubstr("运行不了 no-such-program-here："));
  // This guard takes HOME away inside the test, on top of the fixture's own guard. Even a status
  // query, which writes no file, is refused without it.
  EnvGuard no_home("HOME", nullptr);
  EXPECT_EQ(manage_service(home_, service_command::Status{}, out_.get(), options()).error(),
            "没有设置 HOME");
}

}  // namespace
}  // namespace parlox
