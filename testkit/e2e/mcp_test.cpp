// `parlox mcp` as an agent runtime starts it, a real child process speaking MCP on its standard
// input and output: against the real daemon and the fake node it sends a task that the node
// accepts and waits for the result the node delivers; without a daemon it still lists the
// tools; with --outbound-daemon two hosts on an outbound-only home run one daemon between them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon/client.hpp"
#include "client/link/compose.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/e2e/child.hpp"
#include "testkit/e2e/program.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox_e2e {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using testing::HasSubstr;

constexpr const char* kMe = "alpha.owner@node.test";
constexpr const char* kPeer = "beta.owner@node.test";

// Sends one request to an MCP host and returns the parsed reply with the same id.
json::Value ask(Child& host, const std::string& request) {
  host.write_input(request + "\n");
  // The id comes from the request itself, so the text passed in must be valid JSON and carry an
  // id.
  const json::Value id = *json::parse(request).value().get("id");
  for (;;) {
    auto got = host.line();
    // ADD_FAILURE rather than ASSERT, because a fatal assertion can only be used in a function
    // that returns void. The test is marked failed and the caller goes on with a default Value.
    if (!got) {
      ADD_FAILURE() << "no reply to " << request << "\n" << host.err();
      return json::Value();
    }
    auto reply = json::parse(*got);
    // Lines that do not parse, have no id or answer another id are dropped, so a reply to some
    // earlier request that is still open would be lost here.
    if (reply && reply->get("id") != nullptr && *reply->get("id") == id) {
      return *reply;
    }
  }
}

// The result's structured content of a tools/call reply.
const json::Value* structured(const json::Value& reply) {
  // The pointer leads into `reply`, so callers keep the reply in a variable for as long as they
  // use it. It is null when the reply has no result, as with a JSON-RPC error.
  const json::Value* result = reply.get("result");
  return result != nullptr ? result->get("structuredContent") : nullptr;
}

// The peer's task.result for `task_id` in `thread`, as the node delivers it (unsigned here).
std::string result_from_peer(const std::string& task_id, const std::string& thread) {
  // The reverse of the task's direction: addressed to kMe and prepared as kPeer. The text "all
  // green" is what the first test looks for in the message it waits for.
  parlox_client::compose::Draft draft(
      kMe, "task.result",
      json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "all green"}}}},
                   {"state", "completed"},
                   {"task_id", task_id}});
  // Keeping the task's thread is what makes the task and this result show up together when the
  // thread is read.
  draft.thread = thread;
  auto prepared = parlox_client::compose::prepare(kPeer, std::move(draft)).value();
  // Added after prepare(), at the end of the object. The position does not matter, since canonical
  // JSON sorts the members by name.
  prepared.value.if_object()->push_back(
      {"created_at", parlox_proto::time::Timestamp::now().to_string()});
  return parlox_proto::jcs::canonicalize(prepared.value).value();
}

// `id` and `arguments` are pasted in as raw JSON and `tool` goes between quotes unescaped.
// call("7", "parlox_inbox", "{}") gives a request with the number 7 as id and
// {"name":"parlox_inbox","arguments":{}} as params.
std::string call(const std::string& id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// Holds the home and the two fakes that every program in a test works with. A test calls prepare()
// first and starts its programs afterwards, as local variables, so they are destroyed before the
// fakes and the temporary folder.
class McpCommand : public testing::Test {
 protected:
  void SetUp() override {
    // The fakes' addresses are known only at run time, so the file is written for each test. The
    // temporary stream closes at the end of the statement, so the text is on disk before a program
    // starts.
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"" << ws_.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    // Every send is accepted, with the request's own rid used both to match the reply and as the
    // id in it. The state "online" is what the first test expects back as recipient_state.
    ws_.set_send_reply([](const parlox_testkit::FakeNodeWs::Sent& s) {
      return R"({"d":{"id":")" + s.rid + R"(","recipient_state":"online"},"op":"send.ok","rid":")" +
             s.rid + R"("})";
    });
  }

  // Creating a folder that already exists is no error, so this can be called in any order and any
  // number of times.
  fs::path home() const {
    fs::create_directories(dir_.path() / "home");
    return dir_.path() / "home";
  }
  // HOME lies inside the temporary folder, not at the real user's home, and PATH has the system
  // folders only.
  Environment env() const {
    return {{"HOME", (dir_.path() / "user").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  // Registers the Agents in the home and on the node; `outbound_only` marks them so.
  void prepare(const std::vector<const char*>& agents, bool outbound_only) {
    rt_.run([&]() -> asio::awaitable<void> {
      parlox_client::config::Settings s;
      s.node = parlox_client::config::NodeEndpoint{"node.test", http_.api(), ws_.url()};
      auto client = co_await parlox_client::Client::open(home(), s);
      EXPECT_TRUE(client.has_value());
      // Checked by hand after the EXPECT, because ASSERT expands to a plain return, which a
      // coroutine does not allow.
      if (!client) {
        co_return;
      }
      for (const char* agent : agents) {
        // One fresh key per Agent, and the same one must reach the key store, the Agent's record
        // and both fakes. If they differed, what the programs sign would not match the key the
        // node side knows.
        const SigningKey key = SigningKey::generate().value();
        EXPECT_TRUE(client->keys().save(key).has_value());
        EXPECT_TRUE((co_await parlox_testkit::add_agent(client->store(), agent, key)).has_value());
        ws_.add_agent(agent, key.public_key().bytes());
        http_.add_agent(agent, key.public_key().bytes());
        keys_.emplace(agent, key.public_key());
      }
      if (outbound_only) {
        // There is no WHERE, so this marks all Agents in the home. The outbound daemon refuses a
        // home where only some are outbound-only.
        EXPECT_TRUE((co_await client->store().execute("UPDATE agents SET outbound_only = 1", {}))
                        .has_value());
      }
      // Closed before prepare() ends, so the programs started next do not share the store with an
      // open client of the test.
      co_await client->store().close();
    });
  }

  // Each host acts for kMe unless `extra` says more. Two hosts in one test need different `err`
  // names, or their error output would go to the same file.
  std::unique_ptr<Child> mcp(std::vector<std::string> extra = {}, const char* err = "mcp.err") {
    std::vector<std::string> args{"--home", home().string(), "mcp", "--agent", kMe};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Child>(args, env(), dir_.path() / err, true);
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http_;
  // Public keys by address, filled by prepare(). The signature check reads them with at(), which
  // throws for an Agent that was not prepared.
  std::map<std::string, parlox_proto::keys::PublicKey> keys_;
};

// A single host goes through a whole session, and the stages depend on each other: the task id and
// thread returned by the send are used for the delivery, the wait and the history, and the message
// counts hold only because nothing else is sent or delivered.
TEST_F(McpCommand, SendsATaskThroughTheDaemonAndWaitsForItsResult) {
  prepare({kMe}, false);
  Child daemon({"--home", home().string(), "daemon", "--until-stdin-closes"}, env(),
               dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
  // The log line shows that the process is up, this that its link to the node is too. Both come
  // before the host starts, so the send below finds a connected daemon.
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 1; }));

  auto host_owner = mcp();
  Child& host = *host_owner;
  // The same host is initialized three times and must answer with the version asked for. Reusing
  // id 1 is fine, because ask() reads each reply before the next request goes out.
  for (const char* version : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    SCOPED_TRACE(version);
    const auto reply = ask(host, std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)") +
                                     R"("params":{"protocolVersion":")" + version + R"("}})");
    EXPECT_EQ(*reply.get("result")->get("protocolVersion"), json::Value(version));
  }
  // A notification has no id and gets no reply, so it is written directly; ask() would have
  // nothing to match.
  host.write_input(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                   "\n");
  // The whole reply is compared, so an extra member or a result that is not empty fails too.
  EXPECT_EQ(json::parse(R"({"id":2,"jsonrpc":"2.0","result":{}})").value(),
            ask(host, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  const auto listed = ask(host, R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_NE(listed.get("result"), nullptr);
  // The same count is expected without a daemon and through the SDK client, so adding a tool means
  // changing all three checks.
  EXPECT_EQ(listed.get("result")->get("tools")->if_array()->size(), 15u);

  const auto sent = ask(host, call("4", "parlox_send_task",
                                   std::string(R"({"to":")") + kPeer +
                                       R"(","title":"Check the build","text":"run it"})"));
  const json::Value* task = structured(sent);
  ASSERT_NE(task, nullptr) << host.err();
  EXPECT_EQ(*task->get("status"), json::Value("sent"));
  EXPECT_EQ(*task->get("recipient_state"), json::Value("online"));
  const std::string task_id = *task->get("task_id")->if_string();
  const std::string thread = *task->get("thread")->if_string();

  // The node got the envelope signed by this Agent's key.
  const auto sends = ws_.sends();
  // Exactly one envelope: a send repeated by the host or the daemon would fail here.
  ASSERT_EQ(sends.size(), 1u);
  auto envelope = json::parse(sends.front().envelope);
  ASSERT_TRUE(envelope.has_value());
  // The task id the tool returns is the id of the envelope that carried the task.
  EXPECT_EQ(*envelope->get("id"), json::Value(task_id));
  EXPECT_EQ(*envelope->get("type"), json::Value("task"));
  EXPECT_TRUE(
      parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope, keys_.at(kMe))
          .has_value());

  // A wait that is already waiting when the result arrives returns it at once.
  host.write_input(call("5", "parlox_wait", R"({"task_id":")" + task_id + R"(","timeout_s":40})") +
                   "\n");
  // Gives the wait time to reach the daemon before the result is delivered. For the same reason
  // the request was written without ask(), which would block until the reply.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto delivered_at = std::chrono::steady_clock::now();
  ws_.deliver(result_from_peer(task_id, thread));
  std::optional<json::Value> waited;
  // The matching that ask() does, repeated here because request 5 has already been written.
  while (!waited) {
    auto got = host.line();
    ASSERT_TRUE(got.has_value()) << host.err() << daemon.err();
    auto reply = json::parse(*got);
    if (reply && reply->get("id") != nullptr && *reply->get("id") == json::Value(5)) {
      waited = *reply;
    }
  }
  // The bound is well under the wait's own 40 seconds, so passing means that the delivery ended
  // the wait and not its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - delivered_at, std::chrono::seconds(10));
  const json::Value* result = structured(*waited);
  ASSERT_NE(result, nullptr) << host.err() << daemon.err();
  EXPECT_EQ(*result->get("status"), json::Value("messages"));
  ASSERT_EQ(result->get("messages")->if_array()->size(), 1u);
  const json::Value& message = result->get("messages")->if_array()->front();
  EXPECT_EQ(*message.get("type"), json::Value("task.result"));
  EXPECT_THAT(*message.get("content")->if_string(), HasSubstr("all green"));

  const auto history =
      ask(host, call("6", "parlox_read_thread", R"({"thread":")" + thread + "\"}"));
  ASSERT_NE(structured(history), nullptr);
  // The task that was sent and the result that came back.
  EXPECT_EQ(structured(history)->get("messages")->if_array()->size(), 2u);
  const auto inbox = ask(host, call("7", "parlox_inbox", "{}"));
  ASSERT_NE(structured(inbox), nullptr);
  // The result was already handed out by parlox_wait, so the inbox does not offer it again.
  EXPECT_TRUE(structured(inbox)->get("messages")->if_array()->empty());

  // Once the daemon has gone, the list still comes and calls say why they cannot run.
  daemon.close_input();
  // With --until-stdin-closes, closing the input is how the daemon is stopped. It must have exited
  // before the next calls, or they could still reach it.
  ASSERT_EQ(daemon.wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon.err();
  const auto fallback = ask(host, R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(fallback.get("result")->get("tools")->if_array()->size(), 15u);
  const auto refused = ask(host, call("9", "parlox_whoami", "{}"));
  // A tool that cannot run answers with a normal result marked isError, not with a JSON-RPC error,
  // so `result` is present.
  EXPECT_EQ(*refused.get("result")->get("isError"), json::Value(true));
  EXPECT_THAT(*refused.get("result")->get("content")->if_array()->front().get("text")->if_string(),
              testing::StartsWith("parloxd_unavailable: "));
  host.close_input();
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), std::optional<int>(0)) << host.err();
}

// The official MCP TypeScript SDK (a test tool that scripts/deps installs where Node.js is)
// connects to `parlox mcp` as a real host would.
TEST_F(McpCommand, TheOfficialSdkClientListsAndCalls) {
  const fs::path sdk = PARLOX_MCP_SDK_DIR;
  // Here `node` is the Node.js binary, not a Parlox node.
  const fs::path node = "/usr/bin/node";
  if (!fs::exists(node) || !fs::exists(sdk / "node_modules" / "@modelcontextprotocol" / "sdk")) {
    GTEST_SKIP() << "Node.js or the MCP SDK is not installed (`scripts/deps --tests` installs "
                    "the SDK where Node.js is present)";
  }
  prepare({kMe}, false);
  Child daemon({"--home", home().string(), "daemon", "--until-stdin-closes"}, env(),
               dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
  const auto out =
      run(node, {(sdk / "client.mjs").string(), program().string(), home().string(), kMe}, env());
  ASSERT_EQ(out.exit_code, 0) << out.err;
  // Only the first line of output is parsed. Without a newline find() gives npos, and substr()
  // then takes the whole output.
  auto seen = json::parse(out.out.substr(0, out.out.find('\n')));
  ASSERT_TRUE(seen.has_value()) << out.out;
  EXPECT_EQ(*seen->get("server")->get("name"), json::Value("parlox"));
  EXPECT_EQ(seen->get("tools")->if_array()->size(), 15u);
  const json::Value* whoami = seen->get("whoami");
  EXPECT_EQ(*whoami->get("isError"), json::Value(false));
  EXPECT_EQ(*whoami->get("structuredContent")->get("address"), json::Value(kMe));
}

TEST_F(McpCommand, TwoOutboundHostsRunOneDaemonBetweenThem) {
  prepare({kMe, kPeer}, true);
  auto first_owner = mcp({"--outbound-daemon"}, "first.err");
  auto second_owner = mcp({"--outbound-daemon"}, "second.err");
  Child& first = *first_owner;
  Child& second = *second_owner;
  const std::string whoami = call("1", "parlox_whoami", "{}");
  // Both requests are written before either reply is read, so the two hosts need a daemon at about
  // the same time.
  first.write_input(whoami + "\n");
  second.write_input(whoami + "\n");
  for (Child* host : {&first, &second}) {
    auto got = host->line(std::chrono::seconds(60));
    ASSERT_TRUE(got.has_value()) << host->err();
    auto reply = json::parse(*got).value();
    const json::Value* me = structured(reply);
    ASSERT_NE(me, nullptr) << *got;
    EXPECT_EQ(*me->get("address"), json::Value(kMe));
    EXPECT_EQ(*me->get("outbound_only"), json::Value(true));
  }
  // One daemon: each Agent's link connected once.
  EXPECT_TRUE(ws_.wait_for([&] { return ws_.authenticated() == 2; }));
  // Leaves time for a surplus daemon to show itself. Two Agents on one daemon make 2 connections;
  // a second daemon linking both would bring them to 4.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ws_.connections(), 2);
  EXPECT_TRUE(fs::exists(home() / "outbound-mcp.lock"));
  first.close_input();
  second.close_input();
  EXPECT_EQ(first.wait(std::chrono::seconds(20)), std::optional<int>(0)) << first.err();
  EXPECT_EQ(second.wait(std::chrono::seconds(20)), std::optional<int>(0)) << second.err();
}

TEST_F(McpCommand, AnOutboundHostRefusesAHomeWithATaskRunner) {
  prepare({kMe}, false);
  // The Agent was prepared without the outbound-only mark, which is what makes the host refuse.
  auto host_owner = mcp({"--outbound-daemon"});
  Child& host = *host_owner;
  const auto refused = ask(host, call("1", "parlox_whoami", "{}"));
  EXPECT_EQ(*refused.get("result")->get("content")->if_array()->front().get("text"),
            json::Value("parloxd_unavailable: MCP 自动连接服务仅支持全部身份均为仅出站的本地目录；"
                        "含执行者的目录请使用正常后台服务"));
  // This test starts no daemon of its own, so a socket here could only come from the host having
  // started one in spite of the refusal.
  EXPECT_FALSE(fs::exists(home() / "parloxd.sock"));
}

}  // namespace
}  // namespace parlox_e2e
