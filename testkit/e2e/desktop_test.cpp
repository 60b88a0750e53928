// Desktop-App mode of the real program against a fake App: a data root (VEMO_DESKTOP_ROOT)
// holding active.json and, for a signed-in account, a socket listening in its home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/listening_socket.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using Outcome = parlox_client::platform::Output;

class DesktopMode : public testing::Test {
 protected:
  DesktopMode() { fs::create_directories(home_); }

  fs::path root() const { return dir_.path(); }
  void sign_in(const fs::path& home, std::string_view generation) const {
    dir_.write("active.json", R"({"home":")" + home.string() + R"(","generation":")" +
                                  std::string(generation) + R"("})");
  }
  // The program with the fake App as its root, logging at debug level so that the chosen home
  // shows; no HOME and no PARLOX_HOME, so only the App can give a home.
  Outcome parlox(const std::vector<std::string>& args) const {
    return run(program(), args, {{"VEMO_DESKTOP_ROOT", root().string()}, {"PARLOX_LOG", "debug"}});
  }

  parlox_testkit::TempDir dir_;
  const fs::path home_ = dir_.path() / "accounts" / "a";
};

TEST_F(DesktopMode, TheActiveAccountIsTheHome) {
  sign_in(home_, "g1");
  ListeningSocket daemon(home_ / "parloxd.sock");

  // --home is ignored in App mode; the command then finds no HOME for its settings.
  const Outcome status = parlox({"--desktop", "status", "--home", "/elsewhere"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_THAT(status.out, IsEmpty());
  EXPECT_THAT(status.err, HasSubstr(" parlox: home directory home=" + home_.string() + "\n"));
  EXPECT_THAT(status.err, testing::Not(HasSubstr("/elsewhere")));
  EXPECT_THAT(status.err, EndsWith("parlox: 没有设置 HOME\n"));

  const Outcome service = parlox({"service", "status", "--desktop"});
  EXPECT_EQ(service.exit_code, 0);
  EXPECT_EQ(service.out, "Vemo App 内置服务正在运行；账号和启停由 App 管理。\n");
  EXPECT_THAT(service.err, HasSubstr(" parlox: home directory home=" + home_.string() + "\n"));

  // Start-up only reads the App's files.
  EXPECT_FALSE(fs::exists(root() / "reload.json"));
  EXPECT_FALSE(fs::exists(root() / "signed-out"));
}

TEST_F(DesktopMode, McpRunsSignedOutWithoutTheApp) {
  // Its input (the null device) ends at once: it starts and stops without the App.
  const Outcome mcp = parlox({"--desktop", "mcp", "--agent", "a.o@n.example"});
  EXPECT_EQ(mcp.exit_code, 0) << mcp.err;
  EXPECT_THAT(mcp.err,
              HasSubstr(" parlox: home directory home=" + (root() / "signed-out").string() + "\n"));
  EXPECT_EQ(mcp.out, "");
}

TEST_F(DesktopMode, StartUpRefusals) {
  const fs::path outside = dir_.path() / "elsewhere" / "a";
  struct Case {
    const char* name;
    std::optional<fs::path> active_home;  // nothing: no active.json
    std::string active_text;              // used instead when not empty
    bool listening;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"not signed in",
       std::nullopt,
       "",
       false,
       {"--desktop", "status"},
       "请先打开 Vemo App 并登录；无需安装独立 vemod\n"},
      {"broken active.json",
       std::nullopt,
       R"({"home":"x"})",
       false,
       {"--desktop", "status"},
       "Vemo App 连接信息无效，请重新打开 App\n"},
      {"account home outside the App",
       outside,
       "",
       true,
       {"--desktop", "agent", "list"},
       "Vemo App 账号目录无效\n"},
      {"account daemon not running",
       home_,
       "",
       false,
       {"--desktop", "status"},
       "Vemo App 服务未就绪，请打开 App 并确认已登录\n"},
      {"daemon belongs to the App",
       home_,
       "",
       true,
       {"--desktop", "daemon"},
       "服务和账号由 Vemo App 管理，请在 App 中启动、退出或切换账号\n"},
      {"daemon refused before active.json is read",
       std::nullopt,
       "",
       false,
       {"--desktop", "service", "install"},
       "服务和账号由 Vemo App 管理，请在 App 中启动、退出或切换账号\n"},
      {"owner logout",
       home_,
       "",
       true,
       {"owner", "logout", "--desktop"},
       "服务和账号由 Vemo App 管理，请在 App 中启动、退出或切换账号\n"},
      {"another account's token",
       home_,
       "",
       true,
       {"--desktop", "agent", "add", "--name", "n", "--runtime", "r", "--token", "t"},
       "App 接入必须使用当前登录账号及节点，不接受另一账号的登录或注册令牌\n"},
      {"setup on another node",
       home_,
       "",
       true,
       {"--desktop", "setup", "n.example"},
       "App 接入必须使用当前登录账号及节点，不接受另一账号的登录或注册令牌\n"},
      {"mcp with its own socket",
       std::nullopt,
       "",
       false,
       {"--desktop", "mcp", "--agent", "a", "--socket", "/tmp/p.sock"},
       "App 模式不能指定其他 socket 或启动独立 daemon\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root() / "active.json");
    if (c.active_home) {
      fs::create_directories(*c.active_home);
      sign_in(*c.active_home, "g1");
    } else if (!c.active_text.empty()) {
      dir_.write("active.json", c.active_text);
    }
    std::optional<ListeningSocket> daemon;
    if (c.listening) {
      fs::remove(c.active_home.value_or(home_) / "parloxd.sock");
      daemon.emplace(c.active_home.value_or(home_) / "parloxd.sock");
    }
    const Outcome o = parlox(c.args);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_THAT(o.out, IsEmpty());
    // Only the mcp refusal comes after the logger exists; the others end start-up before it.
    EXPECT_THAT(o.err, EndsWith(c.err));
    EXPECT_EQ(o.err.find("home directory") == std::string::npos, c.args[1] != "mcp");
  }
}

TEST_F(DesktopMode, NoAppRoot) {
  // Neither VEMO_DESKTOP_ROOT nor HOME: a --home does not stand in for the App.
  const Outcome o = run(program(), {"--desktop", "status", "--home", "/tmp/h"}, {});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_THAT(o.out, IsEmpty());
  EXPECT_EQ(o.err, "找不到 Vemo App 数据目录\n");
}

}  // namespace
}  // namespace parlox_e2e
