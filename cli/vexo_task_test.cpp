/*
 * Runs the send and result actions end to end against a temporary App directory, a real store file
 * and a scripted daemon on a local socket. The fixture writes the active account and one enabled
 * bot; each test then changes the store, the account file or the daemon's script and checks the
 * returned error, the captured output and the recorded calls. The daemon works on runtime threads
 * while the test body waits, so what they share sits behind a mutex or an atomic.
 */
#include "cli/vexo_task.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/owner/owner_testing.hpp"
#include "client/async/strand.hpp"
#include "client/state/platform.hpp"
#include "client/state/store.hpp"
#include "client/tools/ipc.hpp"
#include "client/tools/json_line.hpp"
#include "client/tools/line_reader.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox::vexo_task {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using json::Value;
using Outcome = std::expected<void, std::string>;
using namespace std::chrono_literals;

constexpr const char* kBot = "bot.alice@node.test";

// What the stand-in daemon answers to one tool call: a result or an error (code, message).
struct Answer {
  // When set, the reply is a success and the other two fields are ignored.
  std::optional<std::string> result;  // JSON text
  std::string code;
  std::string message;
};

// A stand-in for the App account's daemon: answers "hello" and then one "tools.call" per
// connection as the script says, recording each call's params as compact JSON.
class FakeDaemon {
 public:
  using Script = std::function<Answer(const std::string& tool, const Value& arguments)>;

  // Binding happens in the constructor, so the socket accepts connections before the test makes
  // its first call. The accept loop is detached and holds its own reference to the state, which
  // therefore stays valid if the loop ends after this object is gone.
  FakeDaemon(asio::any_io_executor executor, fs::path socket)
      : socket_(std::move(socket)), state_(std::make_shared<State>()) {
    auto listener = parlox_client::ipc::Listener::bind(executor, socket_);
    EXPECT_TRUE(listener.has_value());
    asio::co_spawn(parlox_client::async::new_strand(executor), serve(std::move(*listener), state_),
                   asio::detached);
  }
  // Ends the accept loop with a connection of its own.
  ~FakeDaemon() {
    // The flag has to be set before the connection is made: the loop looks at it only once accept
    // returns, and would otherwise serve that connection and wait for another.
    state_->closing = true;
    (void)parlox_client::platform::socket_listening(socket_);
  }

  void set(Script script) {
    std::lock_guard lock(state_->mutex);
    state_->script = std::move(script);
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }

 private:
  // Shared by the test and the accept loop. The mutex guards `script` and `calls`; `closing` is
  // atomic and read without it.
  struct State {
    std::atomic<bool> closing{false};
    std::mutex mutex;
    Script script;
    std::vector<std::string> calls;
  };

  static std::string answer_line(const std::shared_ptr<State>& state, const Value& request) {
    const Value* params = request.get("params");
    const Value* name = params ? params->get("name") : nullptr;
    const Value* arguments = params ? params->get("arguments") : nullptr;
    // The script is copied under the lock and run after it is released, so a script may itself
    // call set() or calls() without deadlocking.
    Script script;
    {
      std::lock_guard lock(state->mutex);
      state->calls.push_back(parlox_client::local::compact(params ? *params : Value()));
      script = state->script;
    }
    const Answer answer = script(name && name->if_string() ? *name->if_string() : "",
                                 arguments ? *arguments : Value());
    // The ids are fixed: 1 for the hello reply and 2 for the tool call. Texts are spliced in
    // unescaped, so a script's code and message must not contain quotes or backslashes.
    return answer.result
               ? R"({"id":2,"jsonrpc":"2.0","result":)" + *answer.result + "}"
               : R"({"error":{"code":-32000,"data":{"code":")" + answer.code + R"("},"message":")" +
                     answer.message + R"("},"id":2,"jsonrpc":"2.0"})";
  }

  static asio::awaitable<void> serve(parlox_client::ipc::Listener listener,
                                     std::shared_ptr<State> state) {
    for (;;) {
      auto conn = co_await listener.accept();
      if (!conn || state->closing) {
        co_return;
      }
      std::shared_ptr<parlox_client::ipc::Duplex> stream = std::move(*conn);
      parlox_client::local::LineReader reader(stream, 1 << 20);
      // Connections are served one after another, each with at most two requests, and the first
      // gets the hello reply whatever it says. A failed read or unparsable line abandons the
      // connection, not the loop.
      for (int i = 0; i < 2; ++i) {
        auto line = co_await reader.next();
        // The default-constructed expected holds a value, so a failed read is caught by the test
        // of `line`, not by that of `request`.
        auto request = line ? json::parse(*line) : std::expected<Value, json::Error>();
        if (!line || !request) {
          break;
        }
        std::string reply = i == 0 ? std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})")
                                   : answer_line(state, *request);
        reply += "\n";
        (void)co_await stream->write(std::span<const char>(reply.data(), reply.size()));
      }
    }
  }

  fs::path socket_;
  std::shared_ptr<State> state_;
};

// The defaults describe a message the search accepts, so a test spoils one field at a time. The
// arguments go into the JSON unescaped.
std::string result_message(const std::string& task, const std::string& text,
                           const char* type = "task.result", const char* direction = "in",
                           bool verified = true) {
  return fmt::format(
      R"({{"direction":"{}","task_id":"{}","text":"{}","thread":"thr_1","type":"{}","verified":{}}})",
      direction, task, text, type, verified ? "true" : "false");
}

class VexoTaskTest : public testing::Test {
 protected:
  // The directories must exist before the store is opened in them. `active_` repeats the home and
  // generation written to the file, so the account checks pass until a test calls switch_to with
  // something else.
  VexoTaskTest() {
    fs::create_directories(account_);
    switch_to(account_, "g1");
    active_ = parlox_client::desktop_bridge::Active{account_, "g1"};
    add_bot("vexo-bot", false);
  }

  void switch_to(const fs::path& home, const std::string& generation) const {
    dir_.write("App/active.json",
               R"({"home":")" + home.string() + R"(","generation":")" + generation + R"("})");
  }

  // Works on the store file directly and closes it before returning, so the code under test opens
  // it afresh. Pausing updates every row, which is why tests wanting one particular bot delete the
  // file first.
  void add_bot(const std::string& runtime, bool paused, const std::string& address = kBot) {
    rt_.run([&]() -> asio::awaitable<void> {
      auto store = co_await parlox_client::store::Store::open(account_ / "state.db");
      EXPECT_TRUE(store.has_value());
      const auto key = parlox_proto::keys::SigningKey::from_seed({});
      auto added = co_await parlox_testkit::add_agent(*store, address, key, false, runtime);
      EXPECT_TRUE(added.has_value());
      if (paused) {
        auto done = co_await store->execute("UPDATE agents SET paused = 1", {});
        EXPECT_TRUE(done.has_value());
      }
      co_await store->close();
    });
  }

  // Without app mode both pointers are null. Three polls one millisecond apart keep the pending
  // case quick and its call count exact.
  Outcome run_action(Action action, bool app_mode = true) {
    return rt_.run([&]() -> asio::awaitable<Outcome> {
      co_return co_await asio::co_spawn(
          parlox_client::async::new_strand(rt_.executor()),
          run(kBot, app_mode ? &root_ : nullptr, app_mode ? &*active_ : nullptr, std::move(action),
              out_.get(), Options{3, 1ms}),
          asio::use_awaitable);
    });
  }

  // The path has to equal the one the run builds from the account home, or the client finds no
  // listener.
  std::unique_ptr<FakeDaemon> daemon(FakeDaemon::Script script) {
    auto fake = std::make_unique<FakeDaemon>(rt_.executor(), account_ / "parloxd.sock");
    fake->set(std::move(script));
    return fake;
  }

  parlox_testkit::TempDir dir_;
  // The paths are initialised from `dir_` and from each other, so these three members must keep
  // their order of declaration.
  fs::path root_ = dir_.path() / "App";
  fs::path account_ = root_ / "accounts" / "acc1";
  std::optional<parlox_client::desktop_bridge::Active> active_;
  parlox_testkit::ThreadedRuntime rt_;
  owner::testing_support::Captured out_;
  const Send send_{"carol.bob@node.test", "Check", "Look at it", "L1", std::nullopt, std::nullopt};
};

TEST_F(VexoTaskTest, WithoutTheAppItFailsBeforeTouchingAFile) {
  // The fixture has already created the App directory, so it is removed here; its absence after
  // the run shows that nothing was recreated.
  fs::remove_all(dir_.path() / "App");
  EXPECT_EQ(run_action(send_, false).error(), kUseTheApp);
  EXPECT_FALSE(fs::exists(dir_.path() / "App"));
}

TEST_F(VexoTaskTest, OnlyAnEnabledBotIdentityMaySend) {
  struct Case {
    const char* name;
    std::string runtime;
    bool paused;
  };
  const Case cases[] = {{"another runtime", "codex", false}, {"a paused bot", "vexo-bot", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's enabled bot is in this file; deleting it leaves the case's bot as the only
    // row.
    fs::remove(account_ / "state.db");
    add_bot(c.runtime, c.paused);
    EXPECT_EQ(run_action(send_).error(), kNotEnabled);
  }
  fs::remove(account_ / "state.db");
  add_bot("vexo-bot", false, "other.alice@node.test");
  EXPECT_EQ(run_action(send_).error(), kNotEnabled);  // no row for the identity
  // With no store file the read-only open fails, and the store's own error is returned in place of
  // the not-enabled text.
  fs::remove(account_ / "state.db");
  EXPECT_THAT(run_action(send_).error(), testing::StartsWith("local store: "));
}

TEST_F(VexoTaskTest, SendPrintsTheSendResultThenTheNewestMatchingResult) {
  // The backwards walk meets the four decoys first, and each fails on one field: task, verified,
  // direction, then type. "newer" is the first full match, so "older" is never reached.
  auto fake = daemon([](const std::string& tool, const Value&) -> Answer {
    if (tool == "vemo_send_task") {
      return {R"({"status":"submitted","task_id":"t1","thread":"thr_1"})", {}, {}};
    }
    return {"{\"messages\":[" + result_message("t1", "older") + "," +
                result_message("t1", "newer") + "," +
                result_message("t1", "update", "task.update") + "," +
                result_message("t1", "mine", "task.result", "out") + "," +
                result_message("t1", "unverified", "task.result", "in", false) + "," +
                result_message("t2", "other") + "]}",
            {},
            {}};
  });
  ASSERT_TRUE(run_action(send_));
  EXPECT_EQ(out_.text(), R"({"status":"submitted","task_id":"t1","thread":"thr_1"})"
                         "\n" +
                             result_message("t1", "newer") + "\n");
  const auto calls = fake->calls();
  // One send and one read: the match on the first poll ends the search.
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(
      calls[0],
      R"({"arguments":{"required_level":"L1","text":"Look at it","thread":null,"title":"Check","to":"carol.bob@node.test","workspace":null},"name":"vemo_send_task"})");
  EXPECT_EQ(calls[1], R"({"arguments":{"limit":200,"thread":"thr_1"},"name":"vemo_read_thread"})");
}

TEST_F(VexoTaskTest, WithoutAResultTheSearchEndsWithThePendingNotice) {
  auto fake = daemon([](const std::string& tool, const Value&) -> Answer {
    if (tool == "vemo_send_task") {
      return {R"({"task_id":"t1","thread":"thr_1"})", {}, {}};
    }
    // The message has the right task and thread but is an update, so no poll finds a result.
    return {"{\"messages\":[" + result_message("t1", "u", "task.update") + "]}", {}, {}};
  });
  ASSERT_TRUE(run_action(send_));
  EXPECT_EQ(out_.text(),
            "{\"task_id\":\"t1\",\"thread\":\"thr_1\"}\n"
            "{\"next\":\"请用 result 查询，不要重复派发\",\"status\":\"pending\",\"task_id\":"
            "\"t1\",\"thread\":\"thr_1\"}\n");
  EXPECT_EQ(fake->calls().size(), 1U + 3U);  // three polls in this test

  // A send result without a thread is printed and nothing is searched.
  fake->set([](const std::string&, const Value&) -> Answer {
    return {R"({"status":"rejected"})", {}, {}};
  });
  // Captured output accumulates over runs, so the second run is compared with what was there
  // before it.
  const std::string before = out_.text();
  ASSERT_TRUE(run_action(send_));
  EXPECT_EQ(out_.text(), before + "{\"status\":\"rejected\"}\n");
  // Four calls from the first run plus one send; a search would have added reads.
  EXPECT_EQ(fake->calls().size(), 4U + 1U);
}

TEST_F(VexoTaskTest, FailuresOfTheCallAndAccountSwitches) {
  // The tool's own failure: code and message.
  auto fake = daemon([](const std::string&, const Value&) -> Answer {
    return {std::nullopt, "unknown_person", "no such person"};
  });
  // The error shows the daemon's textual code, not the numeric -32000 sent beside it.
  EXPECT_EQ(run_action(Result{"thr_1", "t1"}).error(), "unknown_person: no such person");

  // A switch after the call: the result is dropped.
  fake->set([this](const std::string&, const Value&) -> Answer {
    // The switch happens while the daemon is composing its answer, so the check before the call
    // still sees g1 and the one after it sees g2.
    switch_to(account_, "g2");
    return {R"({"task_id":"t1","thread":"thr_1"})", {}, {}};
  });
  EXPECT_EQ(run_action(send_).error(), kGoneAfter);
  EXPECT_EQ(out_.text(), "");
  // One call from the failed lookup, which was not retried, and one from the send whose reply was
  // dropped.
  EXPECT_EQ(fake->calls().size(), 2U);

  // A switch before the call: nothing reaches the daemon.
  EXPECT_EQ(run_action(send_).error(), kGoneBefore);
  // The account file still says g2 while the run was given g1, so the count stays at two.
  EXPECT_EQ(fake->calls().size(), 2U);
}

TEST_F(VexoTaskTest, ADaemonThatIsNotRunning) {
  EXPECT_THAT(run_action(Result{"thr_1", "t1"}).error(),
              testing::StartsWith("parloxd_unavailable: "));
}

}  // namespace
}  // namespace parlox::vexo_task
