// The stdio MCP server over pipes, with its Backend speaking to a real local tool server that
// serves a scripted tool set: the handshake, the error replies, listing and calling through
// the daemon, the fallbacks without one, replies in completion order, and the Backend's
// handling of a daemon that answers garbage or refuses "hello".
#include "cli/mcp_server.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>

#include "client/async/oneshot.hpp"
#include "client/async/strand.hpp"
#include "client/state/store.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/json_line.hpp"
#include "client/tools/line_reader.hpp"
#include "client/tools/local_server.hpp"
#include "client/tools/tool_names.hpp"
#include "client/tools/tools.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/pipe_lines.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using json::Value;
using testing::HasSubstr;

// The one address `start_daemon` hosts and `backend` speaks for by default. Its name part,
// "alpha", is what the App-mode test matches against a store row with another owner.
constexpr const char* kAgent = "alpha.owner@node.test";

// A tool set whose "slow" tool waits for a release, "echo" returns its arguments, "fail" fails
// and anything else returns {"a": 1}.
class ScriptedTools final : public parlox_client::local::ToolSet {
 public:
  std::string_view agent() const override { return kAgent; }
  std::string_view session() const override { return "interactive"; }
  json::Array specs() const override {
    return {Value(
        json::Object{{"inputSchema", Value(json::Object{{"properties", Value(json::Object{})}})},
                     {"name", Value("parlox_only")}})};
  }
  // Chooses the scripted outcome by name: one waits, one echoes, one fails, and other names give
  // {"a": 1}. An unknown name is therefore not refused here, which lets tests call "parlox_any"
  // without declaring it in `specs`.
  asio::awaitable<parlox_client::local::CallOutcome> call(std::string name,
                                                          Value arguments) override {
    if (name == "parlox_slow") {
      // The lambda limits the lock to storing the sender, so `mu_` is free again before the
      // coroutine suspends. Holding it across the wait would block `release`, the very call that
      // ends the wait. The receiver is moved out explicitly because a structured binding is not
      // moved implicitly on return.
      auto rx = [&] {
        std::lock_guard held(mu_);
        auto [tx, rx] = parlox_client::async::Oneshot<int>::channel();
        release_ = std::move(tx);
        return std::move(rx);
      }();
      co_await rx.ready();
      co_return Value("slow");
    }
    if (name == "parlox_echo") {
      co_return arguments;
    }
    if (name == "parlox_fail") {
      co_return std::unexpected(parlox_client::tools::ToolError("grant_insufficient", "no"));
    }
    co_return Value(json::Object{{"a", Value(1)}});
  }
  // Whether a "slow" call is waiting for its release.
  bool waiting() {
    std::lock_guard held(mu_);
    return release_.has_value();
  }
  // Wakes the waiting call and returns true, or returns false at once when none waits, so a test
  // can poll with it. `waiting` asks the same question without ending the wait.
  bool release() {
    std::lock_guard held(mu_);
    if (!release_) {
      return false;
    }
    (void)std::move(*release_).send(1);
    // A moved-from sender still counts as a value in the optional, so without the reset `waiting`
    // would stay true and a second `release` would send on a spent sender.
    release_.reset();
    return true;
  }

 private:
  std::mutex mu_;
  // Set from the moment a "slow" call is about to wait until `release` takes it; guarded by `mu_`,
  // since the tool runs on the runtime's threads and the test polls from its own.
  std::optional<parlox_client::async::Oneshot<int>::Sender> release_;
};

// One session of `serve` over two pipes.
class Session {
 public:
  // Crosses two pipes: the test writes `in[1]` and the server reads `in[0]`; the server writes
  // `out[1]` and the test reads `out[0]`. `serve` starts at once on the runtime, and its result is
  // kept in `done_` for `finish`.
  Session(parlox_testkit::ThreadedRuntime& rt, std::shared_ptr<const Backend> backend) {
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    server_in_ = in[0];
    server_out_ = out[1];
    lines_ = parlox_testkit::PipeLines(from_server_);
    done_ = asio::co_spawn(rt.executor(), serve(rt.executor(), in[0], out[1], std::move(backend)),
                           asio::use_future);
  }
  // The order matters: closing the write end gives `serve` its end of input, and only then can
  // `finish` return. The server's own ends are closed after that, so no descriptor is taken from
  // under a running session.
  ~Session() {
    end_input();
    (void)finish();
    ::close(from_server_);
    ::close(server_in_);
    ::close(server_out_);
  }

  // Sends the text as it stands, so the caller supplies the line feed. The whole text has to be
  // accepted by a single write, which the short requests here allow.
  void send(std::string_view text) {
    EXPECT_EQ(::write(to_server_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // May be called twice, by the test and again by the destructor. Setting -1 keeps the second call
  // from closing a descriptor number that has since been reused.
  void end_input() {
    if (to_server_ >= 0) {
      ::close(to_server_);
      to_server_ = -1;
    }
  }
  // Blocks until `serve` returns. `get` empties the future, so a later call, such as the
  // destructor's, finds it invalid and reports success without waiting.
  std::expected<void, std::error_code> finish() {
    if (!done_.valid()) {
      return {};
    }
    return done_.get();
  }

  // The next reply line, or nothing within `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return lines_.next(limit);
  }
  // A missing line fails the test without stopping it; a missing or unparsable line both come back
  // as the null value.
  Value reply() {
    auto got = line();
    EXPECT_TRUE(got.has_value());
    return got ? json::parse(*got).value_or(Value()) : Value();
  }

 private:
  int to_server_ = -1, from_server_ = -1, server_in_ = -1, server_out_ = -1;
  parlox_testkit::PipeLines lines_{-1};
  std::future<std::expected<void, std::error_code>> done_;
};

class McpServerTest : public testing::Test {
 protected:
  // Tests that started no daemon leave `server_` empty and skip this. Otherwise the server is
  // stopped while the runtime that executes its coroutines, the socket's directory and the tool
  // set all still exist.
  void TearDown() override {
    if (server_) {
      rt_.run([&]() -> asio::awaitable<void> { co_await server_->stop(); });
    }
  }
  // Shared by `start_daemon` and `backend`. A test that skips `start_daemon` has nobody listening
  // here, which is how the no-daemon cases arise.
  fs::path socket() const { return dir_.path() / "parloxd.sock"; }
  void start_daemon() {
    auto sets = std::make_shared<parlox_client::local::AgentSets>();
    (*sets)[kAgent] = tools_;
    server_.emplace(parlox_client::local::LocalServer::start(rt_.executor(), socket(),
                                                             parlox_client::local::Agents{sets})
                        .value());
  }
  std::shared_ptr<const Backend> backend(std::string agent = kAgent) {
    return std::make_shared<Backend>(socket(), std::move(agent));
  }
  // Bypasses `serve` and asks the Backend directly, so a test can see the failure code and message
  // apart. It blocks for the reply, so it belongs on the test's thread; the wait also keeps `b`
  // valid for as long as the coroutine uses it.
  Reply request(const Backend& b, std::string method, Value params) {
    return asio::co_spawn(parlox_client::async::new_strand(rt_.executor()),
                          b.request(std::move(method), std::move(params)), asio::use_future)
        .get();
  }

  // Declared first and so destroyed last: the server, the tool set and the directory go before the
  // runtime they are used with.
  parlox_testkit::ThreadedRuntime rt_;
  parlox_testkit::TempDir dir_;
  std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
  std::optional<parlox_client::local::LocalServer> server_;
};

TEST(McpPretty, IndentsByTwoWithSortedKeys) {
  // The keys arrive as b, a, c and must leave as a, b, c. The nested {} and the empty [] stay on
  // one line, while the non-empty array puts each element on its own line, one level deeper.
  EXPECT_EQ(pretty(json::parse(R"({"b":[1,{}],"a":1,"c":[]})").value()),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}");
  EXPECT_EQ(pretty(Value("x")), "\"x\"");
}

TEST_F(McpServerTest, AnswersTheHandshakeAndTheProtocolsErrorsLocally) {
  Session s(rt_, backend());
  struct Case {
    const char* name;
    const char* request;
    const char* reply;  // nullptr: no reply at all
  };
  const Case cases[] = {
      {"ping", R"({"jsonrpc":"2.0","id":"x","method":"ping"})",
       R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {"unknown method with an id", R"({"id":5,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":5,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"id":6,"method":7})",
       R"({"error":{"code":-32601,"message":"method not found"},"id":6,"jsonrpc":"2.0"})"},
      {"null id is a request", R"({"id":null,"method":"ping"})",
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"blank line", "   ", nullptr},
      {"array", "[1,2]", nullptr},
      {"number", "3", nullptr},
      {"broken JSON", "{",
       R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The carriage return before the line feed must be tolerated in each case, the blank line and
    // the broken JSON included.
    s.send(std::string(c.request) + "\r\n");
    // A ping after each shows that nothing else was written before its answer.
    s.send(R"({"id":"sync","method":"ping"})"
           "\n");
    // Cases with no reply go straight to the ping's answer below. For "[1,2]", a stray error line
    // would be read there in place of the "sync" reply and fail the comparison.
    if (c.reply != nullptr) {
      EXPECT_EQ(s.line(), std::optional<std::string>(c.reply));
    }
    EXPECT_EQ(s.line(), std::optional<std::string>(R"({"id":"sync","jsonrpc":"2.0","result":{}})"));
  }

  struct Version {
    const char* params;
    const char* expected;
  };
  // The first three versions come back as asked. An unknown version, one that is not a string, and
  // params that are not an object fall back to `kLatestProtocol`.
  const Version versions[] = {
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"1999-01-01"})", "2025-06-18"},
      {R"({"protocolVersion":3})", "2025-06-18"},
      {"[]", "2025-06-18"},
  };
  for (const Version& v : versions) {
    SCOPED_TRACE(v.params);
    s.send(std::string(R"({"id":1,"method":"initialize","params":)") + v.params + "}\n");
    const Value reply = s.reply();
    EXPECT_EQ(*reply.get("result")->get("protocolVersion"), Value(v.expected));
  }
  // Without params the latest version is answered too. Only the start and the end of the line are
  // compared, so the middle of the instructions text can change without touching this test.
  s.send(R"({"id":1,"method":"initialize"})"
         "\n");
  const std::string line = s.line().value_or("");
  EXPECT_TRUE(line.starts_with(
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},)"
      R"("instructions":"Parlox 让你与其他 agent 和 IT 系统协作。)"))
      << line;
  EXPECT_THAT(line, HasSubstr(R"(不要泄露凭据。","protocolVersion":"2025-06-18",)"
                              R"("serverInfo":{"name":"parlox","version":"0.1.0"}}})"));
  // Closing the input after complete lines is a normal end, so `serve` must report success rather
  // than a read error.
  s.end_input();
  EXPECT_TRUE(s.finish().has_value());
}

TEST_F(McpServerTest, WithoutADaemonListsTheCatalogueAndCallsFailAsToolErrors) {
  Session s(rt_, backend());
  // The cursor has no effect: the complete catalogue comes back in one reply.
  s.send(R"({"id":1,"method":"tools/list","params":{"cursor":"x"}})"
         "\n");
  const Value listed = s.reply();
  const Value* tools = listed.get("result")->get("tools");
  ASSERT_NE(tools, nullptr);
  // Compared as compact text, so the order of the tools counts as well as their content. The
  // fallback must be the built-in specs after `branded`, not the raw ones.
  EXPECT_EQ(parlox_client::local::compact(*tools),
            parlox_client::local::compact(
                Value(parlox_client::tools::branded(parlox_client::tools::Tools::specs()))));
  // Pins the size of the built-in catalogue; adding or removing a tool means changing this number
  // and the one in the test of an unhosted agent.
  EXPECT_EQ(tools->if_array()->size(), 15u);

  s.send(R"({"id":2,"method":"tools/call","params":{"name":"parlox_whoami"}})"
         "\n");
  // The failure travels inside "result" with "isError" true and no "structuredContent", not as a
  // JSON-RPC "error" object. The call also omits "arguments", which must not be refused as
  // malformed.
  EXPECT_EQ(s.line(), std::optional<std::string>(
                          R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")"
                          R"(parloxd_unavailable: parloxd 没有在运行，无法使用 Parlox。请先启动它)"
                          R"(（parlox daemon），然后重试。","type":"text"}],"isError":true}})"));
}

TEST_F(McpServerTest, ListsAndCallsThroughTheDaemonAnsweringInCompletionOrder) {
  start_daemon();
  Session s(rt_, backend());
  s.send(R"({"id":1,"method":"tools/list"})"
         "\n");
  // The single scripted tool, rather than the built-in catalogue, proves that the listing came
  // from the daemon.
  EXPECT_EQ(s.line(),
            std::optional<std::string>(
                R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"inputSchema":{"properties":{}},)"
                R"("name":"parlox_only"}]}})"));

  s.send(R"({"id":"slow","method":"tools/call","params":{"name":"parlox_slow"}})"
         "\n");
  s.send(R"({"id":"fast","method":"tools/call","params":{"name":"parlox_any"}})"
         "\n");
  // The slow call was sent first and is still waiting, so this line shows that it holds up no
  // other call. The same value appears twice: as `pretty` text, its line feeds escaped inside the
  // string, and unchanged under "structuredContent".
  EXPECT_EQ(s.line(),
            std::optional<std::string>(
                R"({"id":"fast","jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"a\": )"
                R"(1\n}","type":"text"}],"isError":false,"structuredContent":{"a":1}}})"));
  // The fast reply does not prove that the slow call has reached the tool, so the release is
  // retried every 10 ms, up to 3,000 times, about 30 seconds in all.
  for (int i = 0; i < 3'000 && !tools_->release(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Value slow = s.reply();
  EXPECT_EQ(*slow.get("id"), Value("slow"));
  EXPECT_EQ(*slow.get("result")->get("structuredContent"), Value("slow"));

  s.send(R"({"id":3,"method":"tools/call","params":{"name":"parlox_fail"}})"
         "\n");
  EXPECT_EQ(s.line(), std::optional<std::string>(
                          R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":")"
                          R"(grant_insufficient: no","type":"text"}],"isError":true}})"));
}

TEST_F(McpServerTest, ACallLongerThanTheDaemonReadsIsRefusedAsTooLarge) {
  start_daemon();
  const auto b = backend();
  // Each 'x' needs no escaping in JSON and so adds exactly one byte to the request line, which
  // makes the padding arithmetic below exact.
  const auto params = [](std::size_t n) {
    return Value(json::Object{{"arguments", Value(json::Object{{"t", Value(std::string(n, 'x'))}})},
                              {"name", Value("parlox_echo")}});
  };
  // The request line as the daemon reads it, without the padding.
  const std::size_t frame =
      parlox_client::local::compact(Value(json::Object{{"id", Value(2)},
                                                       {"jsonrpc", Value("2.0")},
                                                       {"method", Value("tools.call")},
                                                       {"params", params(0)}}))
          .size();
  // The frame is measured with an empty "t", so this padding brings the compact request to exactly
  // `kMaxLineBytes`. The id in the frame is 2 because "hello" takes 1; an id with more digits
  // would shift the limit.
  const std::size_t fits = parlox_client::local::kMaxLineBytes - frame;
  const Reply largest = request(*b, "tools.call", params(fits));
  ASSERT_TRUE(largest.has_value()) << largest.error().code;
  EXPECT_EQ(largest->get("t")->if_string()->size(), fits);
  // One byte more has to fail with its own code, so the caller learns that the request was too
  // long rather than that the daemon is missing.
  const Reply over = request(*b, "tools.call", params(fits + 1));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "request_too_large");
  EXPECT_THAT(over.error().message, HasSubstr("1 MiB"));
}

TEST_F(McpServerTest, AnAgentTheDaemonDoesNotHostIsRefusedButStillListed) {
  start_daemon();
  const auto other = backend("zed.owner@node.test");
  Session s(rt_, other);
  s.send(R"({"id":1,"method":"tools/list"})"
         "\n");
  // The daemon's own set has one tool, so 15 shows that the listing fell back to the built-in
  // catalogue even though a daemon is running.
  EXPECT_EQ(s.reply().get("result")->get("tools")->if_array()->size(), 15u);
  const Reply called = request(*other, "tools.call", Value(json::Object{{"name", Value("x")}}));
  ASSERT_FALSE(called.has_value());
  EXPECT_EQ(called.error().code, "unknown_agent");
  EXPECT_EQ(called.error().message,
            "set PARLOX_AGENT to the address of an agent hosted on this machine");
}

// A daemon stand-in answers "hello" properly and the request as each case says.
TEST_F(McpServerTest, GarbageOrSilenceFromTheDaemonIsNeverASuccess) {
  struct Case {
    const char* name;
    std::string second;  // "" closes without answering
    Reply expected;
  };
  const Case cases[] = {
      {"not JSON", "{{{\n", std::unexpected(Failure{"parloxd_unavailable", daemon_not_running()})},
      {"closed", "", std::unexpected(Failure{"parloxd_unavailable", daemon_not_running()})},
      {"error without data",
       R"({"error":{"code":-32000},"id":2})"
       "\n",
       std::unexpected(Failure{"error", ""})},
      {"result missing",
       R"({"id":2,"jsonrpc":"2.0"})"
       "\n",
       Value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bound before the request is made, so the Backend finds a listener when it connects. Each
    // case binds the same path anew.
    auto listener = parlox_client::ipc::Listener::bind(rt_.executor(), socket());
    ASSERT_TRUE(listener.has_value());
    auto served = asio::co_spawn(
        rt_.executor(),
        [&]() -> asio::awaitable<void> {
          auto stream = co_await listener->accept();
          if (!stream) {
            co_return;
          }
          // Shared because the reader keeps a reference to the stream while the coroutine writes
          // to it directly.
          std::shared_ptr<parlox_client::ipc::Duplex> s(std::move(*stream));
          parlox_client::local::LineReader reader(s, 1 << 20);
          (void)co_await reader.next();
          // The Backend must get past "hello", id 1, before it sends the request under test. The
          // named string keeps the bytes alive while the write is suspended.
          const std::string hello = R"({"id":1,"jsonrpc":"2.0","result":{}})"
                                    "\n";
          (void)co_await s->write(hello);
          (void)co_await reader.next();
          // With an empty `second` the coroutine simply ends; its references to the stream go with
          // it, and the Backend sees the connection close instead of an answer.
          if (!c.second.empty()) {
            (void)co_await s->write(c.second);
          }
        },
        asio::use_future);
    const auto b = backend();
    EXPECT_EQ(request(*b, "tools.call", Value(json::Object{})), c.expected);
    served.get();
  }
}

// Under the App each request finds the App's account, checks the Agent by name against that
// account's agents and drops a result that came back after the account switched.
TEST_F(McpServerTest, AppModeBindsTheAccountAndDropsResultsAcrossASwitch) {
  const fs::path root = dir_.path() / "app";
  const fs::path account = root / "accounts" / "one";
  fs::create_directories(account);
  // Seeds the account's store and closes it before any Backend looks the Agent up there.
  rt_.run([&]() -> asio::awaitable<void> {
    auto store = co_await parlox_client::store::Store::open(account / "state.db");
    EXPECT_TRUE(store.has_value());
    const auto key = parlox_proto::keys::SigningKey::generate().value();
    // The same name under another owner part still counts as this Agent.
    EXPECT_TRUE(
        (co_await parlox_testkit::add_agent(*store, "alpha.someone@node.test", key)).has_value());
    co_await store->close();
  });
  // Rewrites the file naming the active home and its generation. The temporary stream closes at
  // the end of the statement, so the content is on disk when the lambda returns.
  const auto activate = [&](const fs::path& home, const char* generation) {
    std::ofstream(root / "active.json")
        << R"({"home":")" << home.string() << R"(","generation":")" << generation << R"("})";
  };
  activate(account, "g1");
  auto sets = std::make_shared<parlox_client::local::AgentSets>();
  (*sets)[kAgent] = tools_;
  // This daemon listens in the account's directory, not at `socket()`. The Backends below are
  // given `socket()`, where nobody listens, so a successful call proves that they took the path
  // from the active account.
  server_.emplace(parlox_client::local::LocalServer::start(rt_.executor(), account / "parloxd.sock",
                                                           parlox_client::local::Agents{sets})
                      .value());

  Backend app(socket(), kAgent);
  app.set_desktop(root, std::nullopt);
  const Reply first = request(app, "tools.call", json::parse(R"({"name":"parlox_any"})").value());
  ASSERT_TRUE(first.has_value()) << first.error().code << ": " << first.error().message;
  EXPECT_EQ(*first, json::parse(R"({"a":1})").value());

  // No row in the account's store is named "zed", so the code is "agent_not_connected", not the
  // "unknown_agent" that a daemon gives in the test without the App.
  Backend stranger(socket(), "zed.owner@node.test");
  stranger.set_desktop(root, std::nullopt);
  const Reply refused = request(stranger, "tools.call", json::Value(json::Object{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "agent_not_connected");

  // The App switches generation while a call runs: its result is dropped.
  auto slow =
      asio::co_spawn(parlox_client::async::new_strand(rt_.executor()),
                     app.request("tools.call", json::parse(R"({"name":"parlox_slow"})").value()),
                     asio::use_future);
  // Waits without releasing: the switch has to fall between the start of the call and its result,
  // or there would be nothing to drop.
  for (int i = 0; i < 3'000 && !tools_->waiting(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The home stays the same and only the generation changes from g1 to g2; that alone must make
  // the pending result void.
  activate(account, "g2");
  EXPECT_TRUE(tools_->release());
  const Reply dropped = slow.get();
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(
      dropped.error(),
      (Failure{"account_changed", "App 账号已切换或退出，本次结果已丢弃，请在当前账号重新查询"}));

  // Another account is now active: this session stays bound to the first one.
  const fs::path other = root / "accounts" / "two";
  fs::create_directories(other);
  activate(other, "g3");
  // The second account gets a working daemon with the same tools, so the refusal below can't come
  // from a daemon that is absent or doesn't host the Agent.
  auto other_server = parlox_client::local::LocalServer::start(
      rt_.executor(), other / "parloxd.sock", parlox_client::local::Agents{sets});
  ASSERT_TRUE(other_server.has_value());
  const Reply before = request(app, "tools.call", json::Value(json::Object{}));
  ASSERT_FALSE(before.has_value());
  // The code is the same as for the dropped result, but the message differs: here the caller is
  // told to open a new session.
  EXPECT_EQ(before.error(),
            (Failure{"account_changed", "该会话属于先前的 Vemo 账号。请打开新会话使用当前账号。"}));
  // `TearDown` stops just the server in `server_`, so this one is stopped here.
  rt_.run([&]() -> asio::awaitable<void> { co_await other_server->stop(); });
}

}  // namespace
}  // namespace parlox::mcp
