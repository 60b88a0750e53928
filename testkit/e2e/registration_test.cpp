// `agent add`, `agent move`, the outbound-only registration and pairing (`join`, `approve`) run
// as the real program against the fake node, with the stand-in runtime installed as `claude`
// first on PATH: the runtime answers the node's challenge under the sandbox, the node checks the
// answer's signature, the Agent is stored with its key and the runtime is hooked up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/link/owner_session.hpp"
#include "client/state/store.hpp"
#include "proto/json.hpp"
#include "testkit/async_run.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/owner_home.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_owner.hpp"

namespace parlox_e2e {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_client::store::AgentRecord;
using parlox_client::store::Store;
using parlox_testkit::FakeNode;
using testing::HasSubstr;
using Outcome = parlox_client::platform::Output;

constexpr const char* kAddress = "helper.owner@node.test";

class RegistrationCommands : public OwnerHome {
 protected:
  RegistrationCommands() : OwnerHome("\n[keys]\nstore = \"file\"\n") {}

  // The node hands out the pairing code WXYZ-1234, polled every second.
  void pairing_started() {
    api_.ok("POST", "/v0/pairings", R"({"device_code":"dev-1","code":"WXYZ-1234","interval":0})");
  }

  Outcome parlox(std::vector<std::string> args) const {
    args.insert(args.end(), {"--home", home_.string()});
    return run(program(), args, env());
  }

  std::vector<AgentRecord> agents() const {
    std::vector<AgentRecord> out;
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await Store::open(home_ / "state.db");
      CO_ASSERT_TRUE(store.has_value());
      auto all = co_await store->agents();
      if (all) {
        out = *all;
      }
      co_await store->close();
    });
    return out;
  }

  std::vector<fs::path> keys() const { return entries(home_ / "keys"); }

  static std::vector<fs::path> entries(const fs::path& dir) {
    std::vector<fs::path> out;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir)) {
        out.push_back(e.path());
      }
    }
    return out;
  }
};

TEST_F(RegistrationCommands, AddWithATokenRegistersStoresAndHooksUpTheRuntime) {
  const auto out =
      parlox({"agent", "add", "--token", "pxe_t", "--name", "helper", "--runtime", "claude"});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_EQ(out.err, "正在让 claude 回答节点的验证题，大约需要一分钟……\n");
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].answer_ok, true);
  EXPECT_EQ(regs[0].token, "pxe_t");
  EXPECT_EQ(regs[0].answer, R"({"q1":"answer q1","q2":"answer q2"})");
  const auto rows = agents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].address, kAddress);
  EXPECT_EQ(rows[0].runtime, "claude");
  const auto files = keys();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), rows[0].kid + ".ed25519");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_THAT(out.out, testing::StartsWith(std::string("已注册：") + kAddress + "\n私钥存放在 " +
                                           (home_ / "keys").string() + "。\n"));
  // Hooked up: the skill is installed and the MCP server registered through claude itself.
  EXPECT_TRUE(fs::exists(user_ / ".claude/skills/parlox/SKILL.md"));
  EXPECT_THAT(out.out, HasSubstr("已把 parlox-mcp 注册到 claude 的 MCP 配置里"));
  EXPECT_THAT(out.out, testing::EndsWith("\n接下来：启动（或重启）parloxd：parlox daemon\n"));
  EXPECT_FALSE(fs::exists(home_ / "scratch") && !fs::is_empty(home_ / "scratch"));
}

TEST_F(RegistrationCommands, WithTheKeychainTheClosingLinesNameItsService) {
  dir_.write("home/config.toml",
             "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\n"
             "api_url = \"" +
                 node_.api() + "\"\n");
  const auto out = parlox(
      {"agent", "add", "--token", "t", "--name", "helper", "--runtime", "claude", "--no-setup"});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_THAT(out.out, HasSubstr("\n私钥存放在系统钥匙串里（服务名 parlox）。\n"));
  EXPECT_THAT(out.out, HasSubstr("没有改 claude 自己的配置。"));
  EXPECT_TRUE(keys().empty());
  ASSERT_EQ(agents().size(), 1u);
  EXPECT_THAT(agents()[0].key_ref, testing::StartsWith("keychain:"));
  EXPECT_FALSE(fs::exists(user_ / ".claude"));
}

TEST_F(RegistrationCommands, FailuresBeforeAnyRequestTouchNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"unknown runtime",
       {"agent", "add", "--token", "t", "--name", "x", "--runtime", "cursor"},
       "parlox: 不认识运行时 cursor。可以用的有：codex、workbuddy、codebuddy、hermes、claude、"
       "openclaw、gemini、opencode\n"},
      {"no session and no token",
       {"agent", "add", "--name", "x", "--runtime", "claude"},
       "parlox: 还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone "
       "<手机号>）\n（也可以用 --token 给出一个已经生成好的注册令牌）\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = parlox(c.args);
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.out, "");
  }
  EXPECT_TRUE(node_.requests().empty());
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(agents().empty());
}

TEST_F(RegistrationCommands, ARefusalOrAWrongKidLeavesNoKeyAndNoRow) {
  node_.report_wrong_kid(true);
  auto out = parlox({"agent", "add", "--token", "t", "--name", "helper", "--runtime", "claude"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err,
              HasSubstr("parlox: network: the node registered a different key than the one "
                        "submitted\n"));
  node_.report_wrong_kid(false);
  node_.set_handler([](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
    if (r.target == "/v0/register/begin") {
      return parlox_testkit::error_reply(403, "token_expired", "expired");
    }
    return std::nullopt;
  });
  out = parlox({"agent", "add", "--token", "t", "--name", "helper", "--runtime", "claude"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, HasSubstr("parlox: node refused: token_expired (expired)\n"));
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(agents().empty());
}

// A reply of a few kilobytes nested far deeper than the strict reader goes: the commands end
// with the reading error (no crash on the stack) and leave no key behind.
TEST_F(RegistrationCommands, ADeeplyNestedReplyIsNotJsonAndLeavesNoKey) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  ASSERT_TRUE(parlox_client::owner_api::save_session(home_, "ses_1").has_value());
  api_.ok("GET", "/v0/owner/grants", deep);
  api_.ok("POST", "/v0/pairings", deep);
  node_.on("POST", "/v0/register/begin", FakeNode::Reply{200, deep, {}});
  const std::vector<std::vector<std::string>> commands = {
      {"grant", "list"},
      {"join", "--yes", "--no-setup"},
      {"agent", "add", "--outbound-only", "--token", "t", "--name", "h", "--runtime", "claude"},
      {"agent", "add", "--token", "t", "--name", "h", "--runtime", "claude", "--no-setup"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const Outcome out = parlox(args);
    EXPECT_EQ(out.exit_code, 1) << out.err;
    EXPECT_THAT(out.err, HasSubstr("the node answered HTTP 200 OK with a non-JSON body\n"));
    EXPECT_TRUE(keys().empty());
  }
  EXPECT_TRUE(agents().empty());
}

// What the node names becomes the Agent's address, which names its folders: a name or an
// address holding "/" or ".." is refused before anything is stored, whether the pairing's
// approval or the registration's reply carries it.
TEST_F(RegistrationCommands, ANodesNameWithASlashOrDotsLeavesNothingStored) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* approved;  // the name the pairing's approval gives, or none
    std::string err;
  };
  const std::string bad_name = "parlox: 名称要用 2–32 个小写字母、数字或连字符\n";
  const Case cases[] = {
      {"approved as ../../etc", {"join", "--yes", "--no-setup"}, "../../etc", bad_name},
      {"approved as a/b", {"join", "--yes", "--no-setup"}, "a/b", bad_name},
      {"registered as ../../etc.owner@node.test",
       {"agent", "add", "--token", "t", "--name", "../../etc", "--runtime", "claude", "--no-setup"},
       nullptr,
       "parlox: network: the node's reply to register/complete is not what the protocol "
       "specifies\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.approved != nullptr) {
      pairing_started();
      api_.ok("POST", "/v0/pairings/poll",
              std::string(R"({"status":"approved","token":"pxe_p","name":")") + c.approved + "\"}");
    }
    const Outcome out = parlox(c.args);
    EXPECT_EQ(out.exit_code, 1) << out.out;
    EXPECT_THAT(out.err, testing::EndsWith(c.err));
    if (c.approved != nullptr) {
      EXPECT_TRUE(node_.registrations().empty());
    }
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(agents().empty());
  }
}

// `agent add` killed while the node has not answered leaves its key under its pending name;
// the next registering command removes it, so that only the key of the Agent it records
// remains: in files and in the keychain.
TEST_F(RegistrationCommands, AKilledRegistrationLeavesNoKeyAfterTheNext) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    bool open = false;
  };
  struct Case {
    const char* name;
    const char* config_rest;
    fs::path key_dir;  // where the store keeps the keys
    std::string suffix;
  };
  const Case cases[] = {
      {"files", "\n[keys]\nstore = \"file\"\n", home_ / "keys", ".ed25519"},
      {"keychain", "", user_ / ".local/share/parlox-keychain/parlox", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    dir_.write("home/config.toml",
               "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"node.test\"\napi_url = \"" +
                   node_.api() + "\"\n" + c.config_rest);
    // The node stalls on the first registration until the test lets it go.
    auto gate = std::make_shared<Gate>();
    node_.set_handler([gate](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
      std::unique_lock lock(gate->m);
      if (r.target != "/v0/register/begin" || gate->open) {
        return std::nullopt;
      }
      gate->arrived = true;
      gate->cv.notify_all();
      gate->cv.wait_for(lock, std::chrono::seconds(120), [&] { return gate->open; });
      return FakeNode::Reply{200, "", {}, true};
    });
    {
      Child adding({"--home", home_.string(), "agent", "add", "--token", "t", "--name", "first",
                    "--runtime", "claude", "--no-setup"},
                   env(), dir_.path() / "first.err");
      {
        std::unique_lock lock(gate->m);
        ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(60), [&] {
          return gate->arrived;
        })) << adding.err();
      }
      adding.signal(SIGKILL);
      ASSERT_TRUE(adding.wait(std::chrono::seconds(30)).has_value());
    }
    {
      std::lock_guard lock(gate->m);
      gate->open = true;
    }
    gate->cv.notify_all();

    const Outcome out = parlox(
        {"agent", "add", "--token", "t2", "--name", "second", "--runtime", "claude", "--no-setup"});
    ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
    const auto rows = agents();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].address, "second.owner@node.test");
    const auto held = entries(c.key_dir);
    EXPECT_EQ(held.size(), 1u);
    EXPECT_TRUE(std::ranges::any_of(
        held, [&](const fs::path& k) { return k.filename() == rows[0].kid + c.suffix; }));
    if (c.key_dir != home_ / "keys") {
      EXPECT_TRUE(keys().empty());
    }
    node_.set_handler(nullptr);
  }
}

TEST_F(RegistrationCommands, MoveTakesTheAgentOverWithoutAName) {
  const auto out =
      parlox({"agent", "move", "--token", "pxm_t", "--runtime", "claude", "--no-setup"});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_THAT(out.out, testing::StartsWith("已接过来：agent.owner@node.test。"));
  EXPECT_THAT(out.out, HasSubstr("没有改 claude 自己的配置。要让它的会话里有 Parlox 的工具，执行："
                                 "parlox agent setup agent.owner@node.test\n"));
  EXPECT_FALSE(fs::exists(user_ / ".claude"));
  EXPECT_EQ(agents().size(), 1u);
  EXPECT_EQ(keys().size(), 1u);
}

TEST_F(RegistrationCommands, OutboundOnlyBeginsAndCompletesFromTheDesktopsAnswer) {
  auto out = parlox({"agent", "add", "--outbound-only", "--token", "t", "--name", "helper",
                     "--runtime", "claude", "--no-setup"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1);
  auto line = json::parse(out.out.substr(0, out.out.size() - 1));
  ASSERT_TRUE(line.has_value()) << out.out;
  EXPECT_EQ(out.out.find("{\"challenge\":"), 0u);
  EXPECT_NE(out.out.find("\"outbound_only\":true,\"registration_id\":"), std::string::npos);
  const std::string id = *line->get("registration_id")->if_string();
  EXPECT_THAT(out.err, HasSubstr("parlox --home " + home_.string() +
                                 " agent complete --registration " + id));
  EXPECT_THAT(out.err,
              HasSubstr("parlox --home " + home_.string() + " agent cancel-registration " + id));

  out = parlox({"agent", "complete", "--registration", id, "--answer", R"({"q1":"Mia","q2":3})"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const std::string done = out.out;
  EXPECT_THAT(done, testing::StartsWith(std::string("已注册：") + kAddress +
                                        "（仅发起：可发任务和查看结果，不执行任务或后台跟进）\n"));
  const auto requests = node_.requests().size();
  out = parlox(
      {"agent", "complete", "--registration", id, "--answer", R"({ "q2": 3, "q1": "Mia" })"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, done);
  EXPECT_EQ(node_.requests().size(), requests);
  out = parlox({"agent", "complete", "--registration", id, "--answer", "{not json"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, testing::StartsWith("parlox: 答案不是有效 JSON："));
  const auto rows = agents();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].outbound_only);
}

// `join` and `approve` against the same node: the stand-in `claude` is the only usable runtime
// found, the pairing is approved after one pending poll and the Agent is registered under the
// name the approver chose.
TEST_F(RegistrationCommands, JoinRegistersTheAgentUnderTheApprovedName) {
  pairing_started();
  api_.script("POST", "/v0/pairings/poll",
              {FakeNode::Reply{200, R"({"status":"pending"})", {}},
               FakeNode::Reply{200,
                               R"({"status":"approved","token":"pxe_p","name":"writer",)"
                               R"("owner":"Ann"})",
                               {}}});
  const Outcome out = parlox({"join", "--yes", "--no-setup"});
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_THAT(out.out,
              testing::StartsWith("配对码：WXYZ-1234\n在一台已经登录的机器上执行（10 分钟"
                                  "内有效）：\n    parlox approve WXYZ-1234\nAnn 批准了："
                                  "这个 Agent 叫 writer。\n已注册：writer.owner@node.test\n"));
  EXPECT_THAT(out.out, testing::EndsWith("\n接下来：启动 parloxd：parlox daemon\n"));
  EXPECT_THAT(out.err, HasSubstr("等待批准……\n"));
  const auto regs = node_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].token, "pxe_p");
  EXPECT_EQ(regs[0].name, "writer");
  EXPECT_EQ(regs[0].runtime, "claude");
  EXPECT_EQ(regs[0].answer_ok, true);
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_THAT(calls[0].body, testing::EndsWith(R"("runtime":"claude"})"));
  EXPECT_THAT(calls[0].body, HasSubstr(R"("name":"claude)"));
  EXPECT_EQ(calls[2].body, R"({"device_code":"dev-1"})");
}

TEST_F(RegistrationCommands, ADeniedPairingRegistersNothing) {
  pairing_started();
  api_.ok("POST", "/v0/pairings/poll", R"({"status":"denied"})");
  const Outcome out = parlox({"join", "--yes", "--name", "writer"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.err, testing::EndsWith("parlox: 这次配对被拒绝了。\n"));
  EXPECT_TRUE(node_.registrations().empty());
  EXPECT_THAT(api_.calls().at(0).body, testing::EndsWith(R"("name":"writer","runtime":"claude"})"));
}

TEST_F(RegistrationCommands, JoinOffersTheServiceAndAnswerNoLeavesTheHint) {
  pairing_started();
  api_.ok("POST", "/v0/pairings/poll", R"({"status":"approved","token":"pxe_q"})");
  const Outcome out = run_on_terminal(
      program(), {"join", "--name", "writer", "--no-setup", "--home", home_.string()}, env(), "n\n",
      dir_.path());
  ASSERT_EQ(out.exit_code, 0) << out.err << out.out;
  EXPECT_THAT(out.err, testing::EndsWith("要让 parloxd 登录后自动运行吗？[Y/n] "));
  EXPECT_THAT(out.out, HasSubstr("Owner 批准了：这个 Agent 叫 writer。\n"));
  EXPECT_THAT(out.out, testing::EndsWith("\n接下来：启动 parloxd：parlox daemon\n"));
  EXPECT_EQ(node_.registrations().size(), 1u);
}

TEST_F(RegistrationCommands, ApproveNeedsTheOwnersSession) {
  const Outcome out = parlox({"approve", "WXYZ-1234", "--yes"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.err,
            "parlox: 还没有登录。先执行：parlox owner login --email <邮箱>（或者 --phone "
            "<手机号>）\n");
  EXPECT_TRUE(api_.calls().empty());
}

}  // namespace
}  // namespace parlox_e2e
