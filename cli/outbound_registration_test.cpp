/*
 * Checks the quoting of paths and the first step of outbound registration against a fake node and
 * owner API. The fixture writes a config into a temporary home and directs both output streams
 * into buffers, so the tests can compare whole texts. A test prepares the context or the session
 * first, then calls begin, then reads the buffers or what the fake node recorded.
 */
#include "cli/outbound_registration.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cli/owner/owner_testing.hpp"

namespace parlox {
namespace {

using owner::testing_support::kDone;
using owner::testing_support::OwnerFixture;
using testing::HasSubstr;

// The blank case shows that quotes are added even where no character needs escaping, and the quote
// case that they are closed and reopened around it.
TEST(ShellQuoted, SingleQuotesAreClosedEscapedAndReopened) {
  struct Case {
    const char* name;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "/usr/bin/vemo", "'/usr/bin/vemo'"},
      {"blank", "/Applications/Vemo App/vemo", "'/Applications/Vemo App/vemo'"},
      {"quote", "/Users/o'brien/vemo", "'/Users/o'\"'\"'brien/vemo'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shell_quoted(c.path), c.want);
  }
}

class BeginOutbound : public OwnerFixture {
 protected:
  BeginOutbound() {
    // api_url points at the fixture's fake node, while the ws url is a fixed local address. The
    // file key store keeps keys out of the system's keychain.
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \""
        << node_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    ctx_.out = out_.get();
    ctx_.err = err_.get();
    // The quote in this path makes the App mode test depend on shell_quoted.
    ctx_.hook.program = "/Users/o'brien/Vemo.app/bin/vemo";
  }

  // `ctx_` is copied into the coroutine on the call, so a test must change it before calling
  // begin.
  std::expected<void, std::string> begin(std::optional<std::string> token) {
    return run(
        [&] { return begin_outbound(home(), std::move(token), "helper", "claude", false, ctx_); });
  }

  SettleContext ctx_;
};

// Comparing both streams in full proves that no instruction slips into the output a program would
// parse, and fixes the order of the JSON keys.
TEST_F(BeginOutbound, PrintsOneJsonLineAndTheInstructionsApart) {
  ASSERT_EQ(begin("tok"), kDone);
  EXPECT_EQ(
      out_.text(),
      R"({"challenge":{"challenge_id":"apc_1000","deadline_ms":60000,)"
      R"("document":"Order A-17 was signed for by Mia in March.","questions":[)"
      R"({"ask":"Who signed for the order?","id":"q1"},{"ask":"In which month?","id":"q2"}]},)"
      R"("outbound_only":true,"registration_id":"reg_1000"})"
      "\n");
  const std::string at = home().string();
  EXPECT_EQ(err_.text(),
            "请让当前已登录的 claude 桌面会话解答上面的验证题，并在 deadline_ms 时限内提交：\n"
            "parlox --home " +
                at +
                " agent complete --registration reg_1000 --answer '<答案 JSON>'\n"
                "如果过期或答错，请先 parlox --home " +
                at + " agent cancel-registration reg_1000，再重新注册。\n");
}

TEST_F(BeginOutbound, InAppModeTheProgramPathIsQuotedForTheShell) {
  const std::filesystem::path root = home() / "app";
  // The context holds a bare pointer, so `root` must outlive the call to begin.
  ctx_.app.root = &root;
  ASSERT_EQ(begin("tok"), kDone);
  EXPECT_EQ(err_.text(),
            "请让当前 claude 会话解答验证题，并在期限内提交：\n"
            "'/Users/o'\"'\"'brien/Vemo.app/bin/vemo' agent complete --registration reg_1000 "
            "--answer '<答案 JSON>'\n无需另行启动 vemod；服务由 App 管理。\n");
}

TEST_F(BeginOutbound, WithoutATokenOneIsFetchedWithTheSession) {
  // The session has to exist before begin, because fetching a token relies on it.
  sign_in_as("ses_1");
  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":"pxe_fetched"})");
  ASSERT_EQ(begin(std::nullopt), kDone);
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The node must receive the fetched token, which shows that it was passed on and not merely
  // requested.
  EXPECT_EQ(regs[0].token, "pxe_fetched");
  EXPECT_TRUE(regs[0].outbound_only);
  EXPECT_EQ(regs[0].name, "helper");
}

TEST_F(BeginOutbound, AnUnknownRuntimeStopsFirst) {
  EXPECT_EQ(run([&] { return begin_outbound(home(), "t", "h", "cursor", false, ctx_); }),
            owner::testing_support::fails("不认识运行时 cursor"));
  // The missing database proves that the runtime is checked before the home is opened.
  EXPECT_FALSE(std::filesystem::exists(home() / "state.db"));
}

}  // namespace
}  // namespace parlox
