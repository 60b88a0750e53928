/*
 * Runs a real LocalServer on a socket in a temporary directory and compares the lines it sends
 * back with exact expected text. The fixture owns a four-thread runtime, two scripted tool sets
 * and the captured log; a test starts a server, then talks to it from a client coroutine while the
 * test thread blocks on the result. Gates in the tool sets let a test decide when a call finishes,
 * so answer order, hang-ups and shutdown can be checked without guessing at timing. Tests that
 * read the log call finish() first, since the runtime's threads may write to it until they are
 * joined.
 */
#include "client/tools/local_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/async/notify.hpp"
#include "client/tools/testdata/golden.hpp"
#include "client/tools/tools.hpp"
#include "proto/brand.hpp"
#include "testkit/async_run.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/tool_socket_client.hpp"

namespace parlox_client::local {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace fs = std::filesystem;
using tools::ToolError;

// More than one thread is needed: "parlox_hold" blocks the thread it runs on, and another has to
// carry the "parlox_release" that frees it.
constexpr int kThreads = 4;
constexpr std::string_view kAlice = "alice.acme@node.example";
constexpr std::string_view kCarol = "carol.acme@node.example";

// A tool set for the protocol: "parlox_echo" answers with its agent, name and arguments,
// "parlox_gate" (and "parlox_wait" alike) waits until the test opens the gate named by its
// "gate" argument,
// "parlox_hold" holds its thread (as work done on the caller's thread does) until a
// "parlox_release" call, "parlox_fail" and "parlox_internal" fail, "parlox_throw" throws at
// once and "parlox_throw_later" once the gate "later" opens; anything else is an unknown tool.
class TestTools final : public ToolSet {
 public:
  // Without `specs` the set lists nothing, which a client sees as {"tools":[]}.
  TestTools(std::string agent, std::string session, json::Array specs = {})
      : agent_(std::move(agent)), session_(std::move(session)), specs_(std::move(specs)) {}

  std::string_view agent() const override { return agent_; }
  std::string_view session() const override { return session_; }
  json::Array specs() const override { return specs_; }

  // `name` arrives in its internal form, because run_call() maps it first, so the comparisons
  // below hold under any brand's tool prefix. Both parameters are taken by value and live in the
  // coroutine's frame, which keeps them valid across each wait.
  asio::awaitable<CallOutcome> call(std::string name, json::Value arguments) override {
    if (name == "parlox_echo") {
      co_return json::Object{
          {"agent", agent_}, {"arguments", std::move(arguments)}, {"name", name}};
    }
    if (name == "parlox_gate" || name == "parlox_wait") {
      // Points into `arguments`, which stays in this frame, so the pointer is still good once the
      // gate has opened.
      const json::Value* gate = arguments.get("gate");
      co_await notify_of(gate != nullptr && gate->if_string() ? *gate->if_string() : "").wait();
      co_return json::Object{{"gate", *gate}};
    }
    if (name == "parlox_hold") {
      // A blocking wait with no co_await: the thread is really lost to the runtime meanwhile.
      // After 30 seconds without a release it answers {"released":false}, so a server that held
      // back the next line fails the comparison instead of hanging the test.
      std::unique_lock held(hold_mutex_);
      const bool released =
          released_cv_.wait_for(held, std::chrono::seconds(30), [&] { return released_; });
      co_return json::Object{{"released", released}};
    }
    if (name == "parlox_release") {
      // The flag is not cleared again, so a hold that starts after the release returns at once.
      release();
      co_return json::Object{{"released", true}};
    }
    if (name == "parlox_fail") {
      co_return std::unexpected(ToolError("unknown_person", "no friend or contact is called zed"));
    }
    if (name == "parlox_throw") {
      // Although thrown before the first wait, this surfaces where the caller awaits the call, as
      // the body of a coroutine keeps its exception for the awaiter.
      throw std::length_error("basic_string::_M_create");
    }
    if (name == "parlox_throw_later") {
      co_await notify_of("later").wait();
      // Thrown after a suspension, so the exception comes out of a resumed coroutine rather than
      // on the way in.
      throw std::bad_alloc();
    }
    if (name == "parlox_internal") {
      // The path in this text must not reach the client: the tests expect a fixed sentence in the
      // reply and the full cause in the log.
      co_return std::unexpected(
          ToolError::from(error::Error::store("disk I/O error at /home/u/.parlox/state.db")));
    }
    // A call without a name ends here too, with an empty name, hence the expected message that
    // stops after "named ".
    co_return std::unexpected(ToolError("unknown_tool", "there is no tool named " + name));
  }

  // Tests open a gate without knowing whether its call is waiting yet, so they count on a
  // notification being kept for a wait that begins later.
  void open(const std::string& gate) { notify_of(gate).notify(); }
  void release() {
    {
      // Changed under the mutex so that a holder cannot miss it between testing the flag and going
      // to sleep. The notification follows the unlock, so a woken holder does not run straight
      // into a locked mutex.
      std::lock_guard held(hold_mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  // Creates the gate on first use, whether the call or the test comes first. The reference is used
  // after the lock is gone; that works because std::map does not move its elements when others are
  // added, and no gate is erased.
  async::Notify& notify_of(const std::string& gate) {
    std::lock_guard held(mutex_);
    return gates_[gate];
  }

  std::string agent_;
  std::string session_;
  json::Array specs_;
  std::mutex mutex_;
  std::map<std::string, async::Notify> gates_;
  std::mutex hold_mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;  // under `hold_mutex_`
};

// Opens a client of the server's socket, failing the test when it cannot.
asio::awaitable<parlox_testkit::ToolSocketClient> open_client(fs::path path) {
  // The path is a copy held by this coroutine, so the caller's argument need not outlive the
  // connect.
  auto client = co_await parlox_testkit::ToolSocketClient::open(std::move(path));
  if (!client) {
    // An exception rather than a gtest assertion, since a fatal assertion uses a plain return,
    // which a coroutine does not allow. It travels through the awaiting test body to the future
    // that the test thread reads.
    throw std::runtime_error("cannot connect to the tool socket");
  }
  co_return std::move(*client);
}

// The agent is pasted in without JSON escaping, so pass only text that needs none. Doubled braces
// are fmt's way to write a single one.
std::string hello(std::string_view agent, int id = 1) {
  return fmt::format(R"({{"id":{},"method":"hello","params":{{"agent":"{}"}}}})", id, agent);
}

std::string hello_reply(std::string_view agent, std::string_view session, int id = 1) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{"agent":"{}","session":"{}"}}}})", id,
                     agent, session);
}

// `id` and `arguments` are raw JSON, not text to be quoted: an `id` of 3 gives a number, while a
// string id has to bring its own quotes, as "\"s\"" does.
std::string call(std::string_view id, std::string_view name, std::string_view arguments = "{}") {
  return fmt::format(R"({{"id":{},"method":"tools.call","params":{{"name":"{}","arguments":{}}}}})",
                     id, name, arguments);
}

// "error" stands before "id" although respond() appends it last, because the server's lines carry
// their members in sorted order. The `id` is raw JSON here as well, and "null" is what a request
// without a usable id gets back.
std::string error_reply(std::string_view id, int code, std::string_view message) {
  return fmt::format(R"({{"error":{{"code":{},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})", code,
                     message, id);
}

// The outer code is the same for each tool failure; the inner `code` string tells them apart.
std::string failure_reply(std::string_view id, std::string_view code, std::string_view message) {
  return fmt::format(
      R"({{"error":{{"code":-32000,"data":{{"code":"{}"}},"message":"{}"}},"id":{},"jsonrpc":"2.0"}})",
      code, message, id);
}

std::string result_reply(std::string_view id, std::string_view result) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{}}})", id, result);
}

// `arguments` has to be given the way the server writes it, compact and with sorted members, which
// may differ from what was sent.
std::string echo_reply(std::string_view id, std::string_view agent,
                       std::string_view arguments = "{}") {
  return result_reply(
      id, fmt::format(R"({{"agent":"{}","arguments":{},"name":"parlox_echo"}})", agent, arguments));
}

// Members are declared in dependency order: the path needs the directory, and the work guard needs
// the context. The threads start in the constructor's body, when all members exist, and are joined
// in finish() before any member is destroyed.
class LocalServerTest : public testing::Test {
 protected:
  // Without the work guard, io_.run() would return at once on each thread, as nothing is queued
  // yet.
  LocalServerTest() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] { io_.run(); });
    }
  }
  // Destroying a std::thread that is still joinable terminates the process, so the join cannot be
  // left to the members' own destructors.
  ~LocalServerTest() override { finish(); }

  // Serves the daemon's way: alice's and carol's sets.
  void start_agents() {
    auto sets = std::make_shared<AgentSets>();
    sets->emplace(kAlice, alice_);
    sets->emplace(kCarol, carol_);
    start(Agents{sets});
  }

  // `server_` stays empty when the bind fails, and the assertion reports the reason.
  void start(Binding binding) {
    auto server = LocalServer::start(io_.get_executor(), path_, std::move(binding));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_.emplace(std::move(*server));
  }

  // Blocks the test thread until `body` has ended and rethrows what it threw. Tests pass the
  // result of calling a temporary lambda; that closure lives to the end of the full expression,
  // which includes the get(), so its captures stay valid for the whole run. Call it from the test
  // thread, not from a coroutine, where it would hold up a runtime thread.
  template <class T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

  // Opens every gate, drops the server and waits until the runtime has nothing left to do.
  void finish() {
    // Tests call this before they read the log and the destructor calls it again; the empty thread
    // list marks the second call.
    if (threads_.empty()) {
      return;
    }
    // Comes first so that no new connection or request gets in. It aborts the accept loop and the
    // connections but not ordinary calls already running, which is why the gates are opened next.
    server_.reset();
    for (const auto& set : {alice_, carol_}) {
      // More than enough for the burst test, which uses g0 to g63.
      for (int i = 0; i < 128; ++i) {
        set->open("g" + std::to_string(i));
      }
      set->open("a");
      set->open("b");
      set->release();
    }
    // Only now may io_.run() return, once the remaining work is done. Joining with the guard still
    // in place would not end.
    work_.reset();
    for (auto& t : threads_) {
      t.join();
    }
    threads_.clear();
  }

  parlox_testkit::CapturedLog log_;  // first: outlives the runtime's threads
  parlox_testkit::TempDir dir_;
  fs::path path_ = dir_.path() / "parloxd.sock";
  // Alice's set carries the real catalogue for the listing tests, while carol's lists nothing.
  std::shared_ptr<TestTools> alice_ =
      std::make_shared<TestTools>(std::string(kAlice), "interactive", tools::Tools::specs());
  std::shared_ptr<TestTools> carol_ =
      std::make_shared<TestTools>(std::string(kCarol), "interactive");
  asio::io_context io_{kThreads};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::optional<LocalServer> server_;
};

// Each case gets a connection of its own and sends its requests in order, so what an earlier line
// bound, or failed to bind, decides the later replies of that case.
TEST_F(LocalServerTest, AnswersEachRequestWithItsExactLine) {
  start_agents();
  const std::string unknown_agent =
      "set PARLOX_AGENT to the address of an agent hosted on this machine";
  // The request this answers has no id, so the reply says null.
  const std::string hello_required =
      failure_reply("null", "hello_required", "the first request must be hello");
  const std::string not_json = error_reply("null", -32700, "not valid JSON");
  struct Exchange {
    std::string request;
    std::string reply;
  };
  struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
  };
  // A line that does not parse is answered with a null id even if an id can be seen in it, as in
  // {"id":1,"id":2,...}; a line that parses keeps its id, so {"id":7,"method":5} is refused under
  // 7. Params that are an array have no "name" or "agent" to find and act like missing ones. The
  // case with the branded prefix expects "parlox_echo" back, which shows that the name was mapped
  // before the call.
  const Case cases[] = {
      {"tools.list before hello", {{R"({"method":"tools.list"})", hello_required}}},
      {"empty line, connection stays",
       {{"", not_json}, {"", not_json}, {hello(kAlice), hello_reply(kAlice, "interactive")}}},
      {"not one JSON value", {{R"({"id":3,"method":"hello")", not_json}, {R"({} {})", not_json}}},
      {"a repeated member is not strict JSON", {{R"({"id":1,"id":2,"method":"hello"})", not_json}}},
      {"method a number", {{R"({"id":7,"method":5})", error_reply("7", -32600, "not a request")}}},
      {"not an object", {{"[1,2]", error_reply("null", -32600, "not a request")}}},
      {"no method", {{R"({"id":"x"})", error_reply(R"("x")", -32600, "not a request")}}},
      {"other method before hello",
       {{R"({"id":4,"method":"ping"})",
         failure_reply("4", "hello_required", "the first request must be hello")}}},
      {"other method after hello",
       {{hello(kAlice), hello_reply(kAlice, "interactive")},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping"})",
         error_reply("5", -32601, "no such method")}}},
      {"hello for an unknown agent",
       {{hello("nobody@node.example", 2), failure_reply("2", "unknown_agent", unknown_agent)},
        {R"({"id":3,"method":"hello"})", failure_reply("3", "unknown_agent", unknown_agent)},
        {R"({"id":4,"method":"hello","params":{"agent":5}})",
         failure_reply("4", "unknown_agent", unknown_agent)},
        {hello("ALICE.acme@node.example", 5), failure_reply("5", "unknown_agent", unknown_agent)},
        {R"({"id":6,"method":"tools.list"})",
         failure_reply("6", "hello_required", "the first request must be hello")}}},
      {"a failed hello keeps the set bound before",
       {{hello(kAlice), hello_reply(kAlice, "interactive")},
        {hello("nobody@node.example", 2), failure_reply("2", "unknown_agent", unknown_agent)},
        {call("3", "parlox_echo"), echo_reply("3", kAlice)},
        {hello(kCarol, 4), hello_reply(kCarol, "interactive", 4)},
        {call("5", "parlox_echo"), echo_reply("5", kCarol)}}},
      {"tool failures",
       {{hello(kAlice), hello_reply(kAlice, "interactive")},
        {call("2", "parlox_nope"),
         failure_reply("2", "unknown_tool", "there is no tool named parlox_nope")},
        {call("3", "parlox_fail"),
         failure_reply("3", "unknown_person", "no friend or contact is called zed")},
        {call("4", "parlox_internal"),
         failure_reply("4", "internal_error", "parloxd failed to carry out this call")}}},
      {"call without a name or arguments",
       {{hello(kAlice), hello_reply(kAlice, "interactive")},
        {R"({"id":9,"method":"tools.call"})",
         failure_reply("9", "unknown_tool", "there is no tool named ")},
        {R"({"id":10,"method":"tools.call","params":{"name":"parlox_echo"}})",
         echo_reply("10", kAlice)},
        {R"({"id":11,"method":"tools.call","params":[1]})",
         failure_reply("11", "unknown_tool", "there is no tool named ")}}},
      {"arguments and ids pass through with members sorted",
       {{R"({"id":{"b":1,"a":[true,null]},"method":"hello","params":{"agent":"alice.acme@node.example"}})",
         R"({"id":{"a":[true,null],"b":1},"jsonrpc":"2.0","result":{"agent":"alice.acme@node.example","session":"interactive"}})"},
        {call("\"s\"", std::string(parlox_proto::brand::current().tool_prefix) + "echo",
              R"({"z":1,"y":{"d":"\u00e9","c":0.5}})"),
         echo_reply("\"s\"", kAlice, R"({"y":{"c":0.5,"d":"é"},"z":1})")}}},
      {"carriage return before the line feed",
       {{hello(kAlice) + "\r", hello_reply(kAlice, "interactive")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto client = co_await open_client(path_);
      // No SCOPED_TRACE in here: gtest keeps traces per thread and coroutines change threads.
      for (const auto& [request, reply] : c.exchanges) {
        EXPECT_EQ(co_await client.ask(request), reply) << c.name << ": " << request;
      }
    }());
  }
  // Joins the runtime's threads, so the log is complete and nobody writes to it during the
  // comparison. Of all the cases above, only the "parlox_internal" call leaves a line; the other
  // refusals and tool failures are silent.
  finish();
  // The agent saw a fixed sentence; the cause went to the log, once.
  EXPECT_EQ(
      log_.text(),
      "error a tool call failed error=local store: disk I/O error at /home/u/.parlox/state.db\n");
}

TEST_F(LocalServerTest, ACallThatThrowsIsAnsweredAsALocalFault) {
  start_agents();
  const std::string fault =
      failure_reply("%", "internal_error", "parloxd failed to carry out this call");
  // Puts the id in place of the single % of the template: for "3", "id":% becomes "id":3.
  const auto fault_for = [&](std::string_view id) {
    std::string out = fault;
    out.replace(out.find('%'), 1, id);
    return out;
  };
  // Named: the coroutine reads its captures after the statement that starts it.
  const auto talk = [&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    EXPECT_EQ(co_await client.ask(call("2", "parlox_throw")), fault_for("2"));
    // Sent without awaiting the reply, since the call cannot answer before the gate below is
    // opened.
    co_await client.request(call("3", "parlox_throw_later"));
    alice_->open("later");
    EXPECT_EQ(co_await client.line(), fault_for("3"));
    // The connection goes on serving.
    EXPECT_EQ(co_await client.ask(call("4", "parlox_echo")), echo_reply("4", kAlice));
  };
  // Not through run(), whose get() has no time limit: a call that is left unanswered should fail
  // this test after 30 seconds, not block it for good.
  auto done = asio::co_spawn(io_, talk(), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "a call that threw was never answered";
  // Rethrows an exception from the conversation, such as a failed connect; waiting alone would
  // leave it unseen.
  done.get();
  finish();
  // Only the first failure is matched, because the what() text of std::bad_alloc, logged by the
  // second one, depends on the standard library.
  EXPECT_THAT(log_.text(), testing::HasSubstr("a tool call failed error=basic_string::_M_create"));
}

TEST_F(LocalServerTest, ToolsListIsTheCatalogueForTheCurrentBrand) {
  start_agents();
  // The expected catalogue depends on the brand, as the server passes the specs through
  // tools::branded() before sending them.
  const std::string_view listed = parlox_proto::brand::current() == parlox_proto::brand::kVemo
                                      ? tools::golden::kToolsSecondBrand
                                      : tools::golden::kToolsFirstBrand;
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    // The odd "params":7 shows that a listing does not look at its params. The golden text is
    // minified because a reply is one compact line.
    EXPECT_EQ(
        co_await client.ask(R"({"id":2,"method":"tools.list","params":7})"),
        R"({"id":2,"jsonrpc":"2.0","result":{"tools":)" + tools::golden::minified(listed) + "}}");
  }());
}

TEST_F(LocalServerTest, CallsAnswerInTheOrderTheyFinish) {
  start_agents();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    // Each call waits on a strand of its own, so the reader is free to take up the lines that
    // follow.
    co_await client.request(call("1", "parlox_gate", R"({"gate":"a"})"));
    co_await client.request(call("2", "parlox_gate", R"({"gate":"b"})"));
    // A slow call holds back neither a quick call nor a listing on the same connection.
    EXPECT_EQ(co_await client.ask(call("3", "parlox_echo")), echo_reply("3", kAlice));
    auto listed = co_await client.ask(R"({"id":4,"method":"tools.list"})");
    // The start of the line is enough here, as this test is about the listing not being held up.
    EXPECT_TRUE(listed && listed->starts_with(R"({"id":4,"jsonrpc":"2.0","result":{"tools":[)"));
    // Gates open in the reverse order of the requests, and each reply is read before the next gate
    // opens, so 2 has to come before 1.
    alice_->open("b");
    EXPECT_EQ(co_await client.line(), result_reply("2", R"({"gate":"b"})"));
    alice_->open("a");
    EXPECT_EQ(co_await client.line(), result_reply("1", R"({"gate":"a"})"));
  }());
}

TEST_F(LocalServerTest, ACallThatHoldsItsThreadHoldsBackNoLineAfterIt) {
  start_agents();
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    // In one write, so that the server reads both lines at once.
    co_await client.send(call("1", "parlox_hold") + "\n" + call("2", "parlox_release") + "\n");
    // A set, because the two calls finish on different strands and either reply may come first.
    // The first line has another behind it and is posted to its strand; the second is the last one
    // read and is deferred.
    std::set<std::optional<std::string>> replies;
    replies.insert(co_await client.line());
    replies.insert(co_await client.line());
    EXPECT_EQ(replies,
              (std::set<std::optional<std::string>>{result_reply("1", R"({"released":true})"),
                                                    result_reply("2", R"({"released":true})")}));
  }());
}

TEST_F(LocalServerTest, ManyCallsOnOneConnectionNeverInterleaveTheirLines) {
  start_agents();
  // Gated calls use ids 0 to 63 and echoes 1000 to 1063, so the two kinds cannot be confused. With
  // 48 KiB of padding each, the echoes alone come to 64 x 49,152 = 3,145,728 bytes of answers.
  constexpr int kCalls = 64;
  // The echoes' answers are far more than the socket holds while the client is still sending:
  // some go out whole at once, others wait for the client to read, side by side.
  const std::string padded = R"({"pad":")" + std::string(48 << 10, 'x') + R"("})";
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    std::string burst;
    for (int i = 0; i < kCalls; ++i) {
      burst += call(std::to_string(i), "parlox_gate", fmt::format(R"({{"gate":"g{}"}})", i)) + "\n";
      burst += call(std::to_string(1000 + i), "parlox_echo", padded) + "\n";
    }
    // Nothing is read until the whole burst is sent, so the server has to keep reading requests
    // while its answers pile up.
    co_await client.send(burst);
    std::set<std::string> echoed;
    // No gate is open yet, so the first 64 replies can only be echoes. They are compared as a set
    // since their order is open; two lines mixed together would match none of the expected ones.
    for (int i = 0; i < kCalls; ++i) {
      auto reply = co_await client.line();
      // Leaves the coroutine on failure, as the next line reads the value.
      CO_ASSERT_TRUE(reply.has_value());
      echoed.insert(*reply);
    }
    std::set<std::string> want_echoed;
    for (int i = 0; i < kCalls; ++i) {
      want_echoed.insert(echo_reply(std::to_string(1000 + i), kAlice, padded));
    }
    EXPECT_EQ(echoed, want_echoed);
    // The order of opening does not fix the order of the answers, as the calls run on several
    // threads; hence the sets below.
    for (int i = kCalls - 1; i >= 0; --i) {
      alice_->open("g" + std::to_string(i));
    }
    std::set<std::string> gated;
    std::set<std::string> want_gated;
    for (int i = 0; i < kCalls; ++i) {
      auto reply = co_await client.line();
      CO_ASSERT_TRUE(reply.has_value());
      gated.insert(*reply);
      want_gated.insert(result_reply(std::to_string(i), fmt::format(R"({{"gate":"g{}"}})", i)));
    }
    EXPECT_EQ(gated, want_gated);
  }());
}

TEST_F(LocalServerTest, RequestLinesUpToOneMebibyte) {
  start_agents();
  // A tools.call line of exactly `size` bytes, its padding echoed back.
  const std::string head =
      R"({"id":2,"method":"tools.call","params":{"name":"parlox_echo","arguments":{"pad":")";
  const std::string tail = R"("}}})";
  // `size` counts the whole line without its line feed. The head is 81 bytes and the tail 4, so
  // the longest line has 1,048,576 - 85 = 1,048,491 bytes of padding.
  const auto pad = [&](std::size_t size) {
    return std::string(size - head.size() - tail.size(), 'x');
  };
  const std::string longest = head + pad(kMaxLineBytes) + tail;
  ASSERT_EQ(longest.size(), 1'048'576u);
  // This reply is longer than kMaxLineBytes, which limits requests and not answers.
  const std::string echoed = echo_reply("2", kAlice, R"({"pad":")" + pad(kMaxLineBytes) + R"("})");
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    auto reply = co_await client.ask(longest);
    CO_ASSERT_TRUE(reply.has_value());
    // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing two
    // strings of a mebibyte each.
    EXPECT_TRUE(*reply == echoed) << "a reply of " << reply->size() << " bytes";
    // Still bound to alice's set.
    EXPECT_EQ(co_await client.ask(call("3", "parlox_echo")), echo_reply("3", kAlice));
    // One byte more closes the connection without a reply.
    co_await client.request(head + pad(kMaxLineBytes + 1) + tail);
    // No value means the connection has ended, with no error reply before it.
    EXPECT_EQ(co_await client.line(), std::nullopt);
  }());
  // The server goes on serving new connections.
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
  }());
}

TEST_F(LocalServerTest, PeersThatSendGarbageOrDropMidLine) {
  start_agents();
  run([&]() -> asio::awaitable<void> {
    // A peer that stalls mid-line holds nobody up.
    auto stalled = co_await open_client(path_);
    // Kept open until the end of the test, where the rest of this same line is sent and answered.
    co_await stalled.send(R"({"id":1,"meth)");

    struct Case {
      const char* name;
      std::vector<std::string> requests;  // sent as lines; every reply must be as listed
      std::vector<std::string> replies;
      std::string tail;  // sent last, without a line feed, before the write side closes
      std::vector<std::string> tail_replies;
    };
    // Invalid UTF-8 ends a connection without a reply, while valid UTF-8 that is not JSON gets an
    // error line. The control-byte case gives its length explicitly because the text begins with a
    // zero byte, at which a plain C string would end.
    const Case cases[] = {
        {"bytes that are not UTF-8 end the connection", {}, {}, "\xff\xfe{}\n", {}},
        {"not UTF-8 on a bound connection",
         {hello(kAlice)},
         {hello_reply(kAlice, "interactive")},
         "{\"id\":\"\xc3\x28\"}\n",
         {}},
        {"control bytes without a line feed are UTF-8 but not JSON",
         {},
         {},
         std::string("\x00\x01\x02\x7f garbage", 13),
         {error_reply("null", -32700, "not valid JSON")}},
        {"a last request without its line feed is answered",
         {},
         {},
         hello(kAlice),
         {hello_reply(kAlice, "interactive")}},
        {"a half request at the end is not JSON",
         {},
         {},
         R"({"id":1,"method":"hel)",
         {error_reply("null", -32700, "not valid JSON")}},
    };
    for (const auto& c : cases) {
      auto client = co_await open_client(path_);
      for (std::size_t i = 0; i < c.requests.size(); ++i) {
        EXPECT_EQ(co_await client.ask(c.requests[i]), c.replies[i]) << c.name;
      }
      co_await client.send(c.tail);
      // Closes only the sending side: the server sees the end of input and takes what is left as a
      // last line, while the client can still read the answer.
      co_await client.close_write();
      for (const auto& reply : c.tail_replies) {
        EXPECT_EQ(co_await client.line(), reply) << c.name;
      }
      // Checks that nothing follows the listed replies and that the server has let go of the
      // connection.
      EXPECT_EQ(co_await client.line(), std::nullopt) << c.name;
    }

    // Peers that go away entirely: mid-line, and with a call still running.
    {
      auto gone = co_await open_client(path_);
      co_await gone.send(R"({"id":1,"method":"hello","para)");
    }
    {
      auto gone = co_await open_client(path_);
      EXPECT_EQ(co_await gone.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
      // An ordinary call, which a hang-up does not end. It finishes after its caller has gone, and
      // the failed write of its answer must not disturb the server.
      co_await gone.request(call("1", "parlox_gate", R"({"gate":"a"})"));
    }
    alice_->open("a");

    auto fine = co_await open_client(path_);
    EXPECT_EQ(co_await fine.ask(hello(kCarol)), hello_reply(kCarol, "interactive"));
    EXPECT_EQ(co_await fine.ask(call("2", "parlox_echo")), echo_reply("2", kCarol));
    // Completes the "meth" sent at the start into "method", which shows that the partial line was
    // kept while other connections came and went.
    co_await stalled.send("od\":\"hello\",\"params\":{\"agent\":\"alice.acme@node.example\"}}\n");
    EXPECT_EQ(co_await stalled.line(), hello_reply(kAlice, "interactive"));
  }());
}

// The descriptors this process holds open.
std::size_t open_descriptors() {
  // The directory iterator's own descriptor is counted as well. That does no harm, since only two
  // counts taken the same way are compared.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// A wait whose caller has hung up answers nobody: it ends at once, and the descriptor of the
// connection with it, not when something arrives or its time runs out. A caller that only
// stopped sending still gets its answer.
TEST_F(LocalServerTest, APeerThatHangsUpEndsItsWaitsAndItsDescriptor) {
  start_agents();
  // Taken with the server already running, so its listening socket is part of the baseline.
  const std::size_t before = open_descriptors();
  run([&]() -> asio::awaitable<void> {
    auto half = co_await open_client(path_);
    EXPECT_EQ(co_await half.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    co_await half.request(call("1", "parlox_wait", R"({"gate":"a"})"));
    // The client can still read, so this is not a hang-up: serve() goes on waiting for the call,
    // and the answer arrives once the gate opens.
    co_await half.close_write();
    alice_->open("a");
    EXPECT_EQ(co_await half.line(), result_reply("1", R"({"gate":"a"})"));
    EXPECT_EQ(co_await half.line(), std::nullopt);

    // Gone with two waits running; gone after it stopped sending; both beside a long call.
    {
      auto gone = co_await open_client(path_);
      EXPECT_EQ(co_await gone.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
      // Gate "b" stays closed until finish(), after the descriptors have been counted, so only the
      // hang-up can end these two waits in time.
      co_await gone.request(call("2", "parlox_wait", R"({"gate":"b"})"));
      co_await gone.request(call("3", "parlox_wait", R"({"gate":"b"})"));
      // Answered only after the waits were read.
      EXPECT_EQ(co_await gone.ask(call("4", "parlox_echo")), echo_reply("4", kAlice));
    }
    {
      auto gone = co_await open_client(path_);
      EXPECT_EQ(co_await gone.ask(hello(kCarol)), hello_reply(kCarol, "interactive"));
      // No one opens gate "c" at all. The ordinary call on "d" beside it survives the hang-up and
      // holds the descriptor until its gate is opened below.
      co_await gone.request(call("5", "parlox_wait", R"({"gate":"c"})"));
      co_await gone.request(call("6", "parlox_gate", R"({"gate":"d"})"));
      // The reply proves that the two lines before it were read, so both calls are under way when
      // the client leaves.
      EXPECT_EQ(co_await gone.ask(call("7", "parlox_echo")), echo_reply("7", kCarol));
      co_await gone.close_write();
    }
    carol_->open("d");
  }());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The server notices a hang-up and closes its end on its own threads, some time after the client
  // has gone, so the count is polled rather than read once.
  while (open_descriptors() != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(open_descriptors(), before) << "a connection is still open while its waits run";
  finish();
  // Ended by the hang-up, not failed.
  EXPECT_EQ(log_.text(), "");
}

// With a One binding the agent in hello is not looked at: a missing one and an unknown one both
// bind the single set.
TEST_F(LocalServerTest, TaskSocketBindsItsOneSetOnAnyHello) {
  auto task = std::make_shared<TestTools>("dave.acme@node.example", "task");
  start(One{task});
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(R"({"id":1,"method":"hello"})"),
              hello_reply("dave.acme@node.example", "task"));
    EXPECT_EQ(co_await client.ask(R"({"id":2,"method":"hello","params":{"agent":"nobody"}})"),
              hello_reply("dave.acme@node.example", "task", 2));
    EXPECT_EQ(co_await client.ask(R"({"id":3,"method":"tools.list"})"),
              result_reply("3", R"({"tools":[]})"));
  }());
}

TEST_F(LocalServerTest, StoppingEndsConnectionsOnceTheirCallsAreDone) {
  start_agents();
  run([&]() -> asio::awaitable<void> {
    auto busy = co_await open_client(path_);
    auto idle = co_await open_client(path_);
    EXPECT_EQ(co_await busy.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    EXPECT_EQ(co_await idle.ask(hello(kCarol)), hello_reply(kCarol, "interactive"));
    co_await busy.request(call("7", "parlox_gate", R"({"gate":"a"})"));
    // The request must have reached the server before it stops reading.
    EXPECT_EQ(co_await busy.ask(call("8", "parlox_echo")), echo_reply("8", kAlice));

    // Returns once the accept loop and the connection tasks have ended, even though call 7 is
    // still running. The idle connection closes, since nothing holds its stream any more; the busy
    // one stays open because the running call shares its writer.
    co_await server_->stop();
    EXPECT_EQ(co_await idle.line(), std::nullopt);
    alice_->open("a");
    EXPECT_EQ(co_await busy.line(), result_reply("7", R"({"gate":"a"})"));
    EXPECT_EQ(co_await busy.line(), std::nullopt);
  }());
  // Stopping leaves the socket file in place; it is removed when the server object is destroyed.
  EXPECT_TRUE(fs::exists(path_));
  server_.reset();
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(run(ipc::listening(path_)));
}

TEST_F(LocalServerTest, DroppingTheServerRemovesTheSocket) {
  start_agents();
  EXPECT_TRUE(run(ipc::listening(path_)));
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kAlice, "interactive"));
    // Called from a runtime thread, which works because dropping the server requests the abort
    // without waiting for it.
    server_.reset();
    EXPECT_EQ(co_await client.line(), std::nullopt);
  }());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_FALSE(run(ipc::listening(path_)));
  finish();
  // Probes and quiet ends log nothing.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(LocalServerTest, AnOlderServerLeavesTheSocketOfTheOneThatTookItOver) {
  start_agents();
  // A newer daemon binds the same path; the older one stops after it.
  auto newer = LocalServer::start(io_.get_executor(), path_, One{carol_});
  ASSERT_TRUE(newer.has_value()) << newer.error().message();
  // Its cleanup passes the identity of the file it bound, which is no longer the file at this
  // path, so the newer server's socket stays.
  server_.reset();
  ASSERT_TRUE(fs::exists(path_));
  run([&]() -> asio::awaitable<void> {
    auto client = co_await open_client(path_);
    // Asking for alice and getting carol proves that the newer server answers: its One binding
    // ignores the agent, whereas the older one would have bound alice's set.
    EXPECT_EQ(co_await client.ask(hello(kAlice)), hello_reply(kCarol, "interactive"));
  }());
  // Assigning an error destroys the server held in `newer`, and this time the file is its own and
  // gets removed.
  newer = std::unexpected(std::error_code());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(LocalServerTest, StartFailsWhenThePathCannotBeBound) {
  // A directory at the path cannot be replaced by a socket, so the bind fails and its error comes
  // back from start().
  fs::create_directory(path_);
  auto server = LocalServer::start(io_.get_executor(), path_, One{alice_});
  ASSERT_FALSE(server.has_value());
  EXPECT_TRUE(server.error() == std::errc::is_a_directory) << server.error().message();
}

}  // namespace
}  // namespace parlox_client::local
