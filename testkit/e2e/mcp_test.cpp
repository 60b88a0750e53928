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

// The program with its standard input and output on pipes the test holds and its standard
// error in a file.
class Process {
 public:
  Process(const std::vector<std::string>& args, const Environment& env, fs::path err)
      : err_(std::move(err)) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = spawn(args, env, in[0], out[1], err_);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Process() {
    close_input();
    if (!wait(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::close(out_);
  }

  void write(std::string_view text) const {
    EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  // The exit status once the process has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      } else if (std::chrono::steady_clock::now() > until) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return status_;
  }
  std::string err() const {
    std::ifstream in(err_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool logged(std::string_view text) const {
    for (int i = 0; i < 1500 && err().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return err().find(text) != std::string::npos;
  }

  // The next line of standard output within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string out = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[8192];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) {
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Sends one request and returns the parsed reply with the same id.
  json::Value ask(const std::string& request) {
    write(request + "\n");
    const json::Value id = json::parse(request).value().get("id") != nullptr
                               ? *json::parse(request).value().get("id")
                               : json::Value();
    for (;;) {
      auto got = line();
      if (!got) {
        ADD_FAILURE() << "no reply to " << request << "\n" << err();
        return json::Value();
      }
      auto reply = json::parse(*got);
      if (reply && reply->get("id") != nullptr && *reply->get("id") == id) {
        return *reply;
      }
    }
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

// The result's structured content of a tools/call reply.
const json::Value* structured(const json::Value& reply) {
  const json::Value* result = reply.get("result");
  return result != nullptr ? result->get("structuredContent") : nullptr;
}

// The peer's task.result for `task_id` in `thread`, as the node delivers it (unsigned here).
std::string result_from_peer(const std::string& task_id, const std::string& thread) {
  parlox_client::compose::Draft draft(
      kMe, "task.result",
      json::Object{{"parts", json::Array{json::Object{{"kind", "text"}, {"text", "all green"}}}},
                   {"state", "completed"},
                   {"task_id", task_id}});
  draft.thread = thread;
  auto prepared = parlox_client::compose::prepare(kPeer, std::move(draft)).value();
  prepared.value.if_object()->push_back(
      {"created_at", parlox_proto::time::Timestamp::now().to_string()});
  return parlox_proto::jcs::canonicalize(prepared.value).value();
}

std::string call(const std::string& id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

class McpCommand : public testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(home() / "config.toml")
        << "[node]\nurl = \"" << ws_.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http_.api() << "\"\n\n[keys]\nstore = \"file\"\n";
    ws_.set_send_reply([](const parlox_testkit::FakeNodeWs::Sent& s) {
      return R"({"d":{"id":")" + s.rid + R"(","recipient_state":"online"},"op":"send.ok","rid":")" +
             s.rid + R"("})";
    });
  }

  fs::path home() const {
    fs::create_directories(dir_.path() / "home");
    return dir_.path() / "home";
  }
  Environment env() const {
    return {{"HOME", (dir_.path() / "user").string()}, {"PATH", "/usr/bin:/bin"}};
  }

  // Registers the Agents in the home and on the node; `outbound_only` marks them so.
  void prepare(const std::vector<const char*>& agents, bool outbound_only) {
    rt_.run([&]() -> asio::awaitable<void> {
      parlox_client::config::Settings s;
      s.node = parlox_client::node::Endpoint{"node.test", http_.api(), ws_.url()};
      auto client = co_await parlox_client::Client::open(home(), s);
      EXPECT_TRUE(client.has_value());
      if (!client) {
        co_return;
      }
      for (const char* agent : agents) {
        const SigningKey key = SigningKey::generate().value();
        EXPECT_TRUE(client->keys().save(key).has_value());
        EXPECT_TRUE((co_await parlox_testkit::add_agent(client->store(), agent, key)).has_value());
        ws_.add_agent(agent, key.public_key().bytes());
        http_.add_agent(agent, key.public_key().bytes());
        keys_.emplace(agent, key.public_key());
      }
      if (outbound_only) {
        EXPECT_TRUE((co_await client->store().execute("UPDATE agents SET outbound_only = 1", {}))
                        .has_value());
      }
      co_await client->store().close();
    });
  }

  Process mcp(std::vector<std::string> extra = {}, const char* err = "mcp.err") {
    std::vector<std::string> args{"--home", home().string(), "mcp", "--agent", kMe};
    args.insert(args.end(), extra.begin(), extra.end());
    return Process(args, env(), dir_.path() / err);
  }

  parlox_testkit::ThreadedRuntime rt_{2};
  parlox_testkit::TempDir dir_;
  parlox_testkit::FakeNodeWs ws_{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http_;
  std::map<std::string, parlox_proto::keys::PublicKey> keys_;
};

TEST_F(McpCommand, SendsATaskThroughTheDaemonAndWaitsForItsResult) {
  prepare({kMe}, false);
  Process daemon({"--home", home().string(), "daemon", "--until-stdin-closes"}, env(),
                 dir_.path() / "daemon.err");
  ASSERT_TRUE(daemon.logged("parloxd 已启动")) << daemon.err();
  ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() >= 1; }));

  Process host = mcp();
  for (const char* version : {"2025-06-18", "2025-03-26", "2024-11-05"}) {
    SCOPED_TRACE(version);
    const auto reply = host.ask(std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)") +
                                R"("params":{"protocolVersion":")" + version + R"("}})");
    EXPECT_EQ(*reply.get("result")->get("protocolVersion"), json::Value(version));
  }
  host.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
             "\n");
  EXPECT_EQ(json::parse(R"({"id":2,"jsonrpc":"2.0","result":{}})").value(),
            host.ask(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  const auto listed = host.ask(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  ASSERT_NE(listed.get("result"), nullptr);
  EXPECT_EQ(listed.get("result")->get("tools")->if_array()->size(), 15u);

  const auto sent = host.ask(
      call("4", "parlox_send_task",
           std::string(R"({"to":")") + kPeer + R"(","title":"Check the build","text":"run it"})"));
  const json::Value* task = structured(sent);
  ASSERT_NE(task, nullptr) << host.err();
  EXPECT_EQ(*task->get("status"), json::Value("sent"));
  EXPECT_EQ(*task->get("recipient_state"), json::Value("online"));
  const std::string task_id = *task->get("task_id")->if_string();
  const std::string thread = *task->get("thread")->if_string();

  // The node got the envelope signed by this Agent's key.
  const auto sends = ws_.sends();
  ASSERT_EQ(sends.size(), 1u);
  auto envelope = json::parse(sends.front().envelope);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope->get("id"), json::Value(task_id));
  EXPECT_EQ(*envelope->get("type"), json::Value("task"));
  EXPECT_TRUE(
      parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope, keys_.at(kMe))
          .has_value());

  // A wait that is already waiting when the result arrives returns it at once.
  host.write(call("5", "parlox_wait", R"({"task_id":")" + task_id + R"(","timeout_s":40})") + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto delivered_at = std::chrono::steady_clock::now();
  ws_.deliver(result_from_peer(task_id, thread));
  std::optional<json::Value> waited;
  while (!waited) {
    auto got = host.line();
    ASSERT_TRUE(got.has_value()) << host.err() << daemon.err();
    auto reply = json::parse(*got);
    if (reply && reply->get("id") != nullptr && *reply->get("id") == json::Value(5)) {
      waited = *reply;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - delivered_at, std::chrono::seconds(10));
  const json::Value* result = structured(*waited);
  ASSERT_NE(result, nullptr) << host.err() << daemon.err();
  EXPECT_EQ(*result->get("status"), json::Value("messages"));
  ASSERT_EQ(result->get("messages")->if_array()->size(), 1u);
  const json::Value& message = result->get("messages")->if_array()->front();
  EXPECT_EQ(*message.get("type"), json::Value("task.result"));
  EXPECT_THAT(*message.get("content")->if_string(), HasSubstr("all green"));

  const auto history = host.ask(call("6", "parlox_read_thread", R"({"thread":")" + thread + "\"}"));
  ASSERT_NE(structured(history), nullptr);
  EXPECT_EQ(structured(history)->get("messages")->if_array()->size(), 2u);
  const auto inbox = host.ask(call("7", "parlox_inbox", "{}"));
  ASSERT_NE(structured(inbox), nullptr);
  EXPECT_TRUE(structured(inbox)->get("messages")->if_array()->empty());

  // Once the daemon has gone, the list still comes and calls say why they cannot run.
  daemon.close_input();
  ASSERT_EQ(daemon.wait(std::chrono::seconds(20)), std::optional<int>(0)) << daemon.err();
  const auto fallback = host.ask(R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(fallback.get("result")->get("tools")->if_array()->size(), 15u);
  const auto refused = host.ask(call("9", "parlox_whoami", "{}"));
  EXPECT_EQ(*refused.get("result")->get("isError"), json::Value(true));
  EXPECT_THAT(*refused.get("result")->get("content")->if_array()->front().get("text")->if_string(),
              testing::StartsWith("parloxd_unavailable: "));
  host.close_input();
  EXPECT_EQ(host.wait(std::chrono::seconds(10)), std::optional<int>(0)) << host.err();
}

TEST_F(McpCommand, TwoOutboundHostsRunOneDaemonBetweenThem) {
  prepare({kMe, kPeer}, true);
  Process first = mcp({"--outbound-daemon"}, "first.err");
  Process second = mcp({"--outbound-daemon"}, "second.err");
  const std::string whoami = call("1", "parlox_whoami", "{}");
  first.write(whoami + "\n");
  second.write(whoami + "\n");
  for (Process* host : {&first, &second}) {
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
  Process host = mcp({"--outbound-daemon"});
  const auto refused = host.ask(call("1", "parlox_whoami", "{}"));
  EXPECT_EQ(*refused.get("result")->get("content")->if_array()->front().get("text"),
            json::Value("parloxd_unavailable: MCP 自动连接服务仅支持全部身份均为仅出站的本地目录；"
                        "含执行者的目录请使用正常后台服务"));
  EXPECT_FALSE(fs::exists(home() / "parloxd.sock"));
}

}  // namespace
}  // namespace parlox_e2e
