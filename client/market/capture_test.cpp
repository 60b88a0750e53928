/*
 * Drives the reader end to end against a real pipe and store: a test starts a journal, hands a
 * descriptor to `Capture::spawn`, then checks the result of `finish` and the rows left in the
 * database. Output comes either from `FakeCodex`, a shell child that can be killed, or from
 * `FedPipe`, a thread that writes what the test tells it to. The reader takes over the read end in
 * both cases, so the helpers never close it. Tests that expect a stop request wait for the watch
 * value first and then end the writer.
 */
#include "client/market/capture.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "client/market/store_fixture.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"

extern char** environ;

namespace parlox_client::metering {
namespace {

namespace asio = boost::asio;
using parlox_testkit::IsOk;
using testing::Optional;

constexpr const char* kThread = R"({"type":"thread.started","thread_id":"thr_1"})";
constexpr const char* kTurn = R"({"type":"turn.started"})";
constexpr const char* kUsage =
    R"({"type":"turn.completed","usage":{"input_tokens":1000,"cached_input_tokens":0,"output_tokens":10}})";
constexpr const char* kIncomplete = "usage incomplete; reconciliation required";

// A fake `codex`: /bin/sh running `script`, its standard output on a pipe.
struct FakeCodex {
  explicit FakeCodex(const std::string& script) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on standard output loses close-on-exec, so it stays open in the shell while
    // the original descriptors close.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // The parent's write end is closed by now; left open, it would keep the reader from seeing end
    // of file when the child exits.
    stdout_fd = fds[0];
  }
  // Killing again after a test has done so is harmless: until `waitpid` the dead child keeps its
  // pid.
  ~FakeCodex() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  int stdout_fd = -1;
};

// The read end of a pipe whose write end a test thread feeds.
struct FedPipe {
  FedPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // Destroying a joinable `std::thread` terminates the program, so the writer is joined even if a
  // test leaves early.
  ~FedPipe() { join(); }
  // Runs `write` on the writer thread, where a write after the reader is gone fails with EPIPE
  // instead of raising SIGPIPE.
  template <class F>
  void start(F write) {
    writer = std::thread([write = std::move(write)] {
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      write();
    });
  }
  void join() {
    if (writer.joinable()) {
      writer.join();
    }
  }
  // Repeats after a partial write and gives up on an error, such as EPIPE once the reader has
  // closed its end, so the thread can finish.
  void write_all(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_fd, bytes.data(), bytes.size());
      if (n <= 0) {
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int read_fd = -1;
  // Closed by the writer function of each test; that close is the reader's end of file.
  int write_fd = -1;
  std::thread writer;
};

// Ends each item with a line feed, so an empty item gives a blank line.
std::string lines(std::initializer_list<std::string_view> ls) {
  std::string out;
  for (auto l : ls) {
    out.append(l).push_back('\n');
  }
  return out;
}

// The text is an argument to `%s`, so percent signs and backslashes in it stay literal. Each
// single quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string printf_script(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return "printf '%s' '" + quoted + "'";
}

class CaptureTest : public StoreFixture {
 protected:
  // The default budget of 1,000,000 microcredits is far above the 1,010 that one `kUsage` report
  // costs at these rates.
  Journal start(config::UsageValidation policy = {1'000'000, 1'000'000, 1'000'000, 1'000'000, 60}) {
    auto j = run_async([&]() {
      return Journal::start(store_, parlox_testkit::identity_of(kTestAgent, key_), "task-1",
                            "gpt-test", policy);
    });
    EXPECT_TRUE(j.has_value());
    return j ? std::move(*j) : Journal();
  }
  Capture spawn(int fd, Journal j, std::size_t keep = kTaskKeepLimit, CaptureOptions o = {}) {
    return Capture::spawn(io_.get_executor(), fd, std::move(j), keep, o);
  }
  CaptureResult finish(Capture& c) {
    return run_async([&]() { return c.finish(); });
  }
  bool watched(Capture& c) {
    auto seen = run_async([&]() -> asio::awaitable<std::optional<bool>> {
      co_return co_await c.watch().wait_for([](bool v) { return v; });
    });
    return seen.value_or(false);
  }
  // Selects without a filter, so tests that run several captures first delete the previous run's
  // row.
  std::string status() { return value("SELECT status FROM usage_validation_runs"); }
  std::string sessions() { return value("SELECT COUNT(*) FROM usage_validation_sessions"); }
};

TEST_F(CaptureTest, ObservedRunFromFakeCodex) {
  // The blank line is skipped and the item event carries no usage, so a single event row is
  // expected.
  const std::string out = lines({kThread, "", kTurn, R"({"type":"item.completed"})", kUsage});
  FakeCodex codex(printf_script(out));
  auto capture = spawn(codex.stdout_fd, start());
  const auto r = finish(capture);
  EXPECT_EQ(r.failure, std::nullopt);
  EXPECT_EQ(r.output, out);
  EXPECT_EQ(status(), "observed");
  EXPECT_EQ(value("SELECT COUNT(*) FROM usage_validation_events"), "1");
  EXPECT_EQ(value("SELECT SUM(json_extract(normalized,'$.counts.input')) || '/' || "
                  "SUM(json_extract(normalized,'$.counts.output')) FROM usage_validation_events"),
            "1000/10");
  EXPECT_FALSE(capture.watch().get());
}

TEST_F(CaptureTest, EndingsThatNeedReview) {
  struct Case {
    const char* name;
    std::string output;
    const char* failure;
    const char* sessions_left;
  };
  // In the first case `kUsage` has no line feed and never reaches the adapter. In the third, the
  // second `turn.started` clears the completed state, so the run is incomplete although a report
  // was recorded.
  const Case cases[] = {
      {"last line without line feed", lines({kThread, kTurn}) + kUsage, "truncated JSONL event",
       "0"},
      {"ends inside a turn", lines({kThread, kTurn}), kIncomplete, "0"},
      {"ends inside a later turn", lines({kThread, kTurn, kUsage, kTurn}), kIncomplete, "0"},
      {"no usage at all", "", kIncomplete, "0"},
      {"adapter error", lines({kThread, R"({"type":"turn.failed"})"}),
       "runtime failed before complete usage", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions are not cleared here, because a run in review must remove its own; the count below
    // checks that.
    ASSERT_THAT(run_async([&]() { return store_.execute("DELETE FROM usage_validation_events"); }),
                IsOk());
    ASSERT_THAT(run_async([&]() { return store_.execute("DELETE FROM usage_validation_runs"); }),
                IsOk());
    FakeCodex codex(printf_script(c.output));
    auto capture = spawn(codex.stdout_fd, start());
    const auto r = finish(capture);
    EXPECT_EQ(r.failure, c.failure);
    EXPECT_EQ(status(), "needs_review");
    EXPECT_EQ(sessions(), c.sessions_left);
    EXPECT_TRUE(capture.watch().get());
  }
}

TEST_F(CaptureTest, LineOfOneMebibyteIsTheLimit) {
  for (const std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    ASSERT_THAT(run_async([&]() { return store_.execute("DELETE FROM usage_validation_events"); }),
                IsOk());
    ASSERT_THAT(run_async([&]() { return store_.execute("DELETE FROM usage_validation_runs"); }),
                IsOk());
    // The run with `extra` 0 succeeds and keeps its session row, so it is removed before the next
    // run uses the same thread id.
    ASSERT_THAT(
        run_async([&]() { return store_.execute("DELETE FROM usage_validation_sessions"); }),
        IsOk());
    const std::string head = R"({"type":"item.completed","pad":")";
    // Head, padding and the two closing characters add up to 1,048,576 bytes plus `extra`: the
    // longest accepted line, then one byte too many.
    std::string big = head + std::string(kMaxEventLine - head.size() - 2 + extra, 'a') + "\"}";
    ASSERT_EQ(big.size(), kMaxEventLine + extra);
    FedPipe pipe;
    // Keeping only 64 bytes shows that the kept copy does not limit what is parsed.
    auto capture = spawn(pipe.read_fd, start(), 64);
    pipe.start([&pipe, big] {
      pipe.write_all(lines({kThread, kTurn, big, kUsage}));
      ::close(pipe.write_fd);
    });
    const auto r = finish(capture);
    if (extra == 0) {
      EXPECT_EQ(r.failure, std::nullopt);
      EXPECT_EQ(status(), "observed");
    } else {
      EXPECT_EQ(r.failure, "usage event too large");
      EXPECT_EQ(status(), "needs_review");
    }
    EXPECT_EQ(r.output.size(), 64u);  // the keep limit
  }
}

TEST_F(CaptureTest, SilenceCountsFromTheLastUsageNotTheLastLine) {
  std::atomic<bool> stop = false;  // outlives the writer, which the pipe joins
  FedPipe pipe;
  CaptureOptions o;
  // The writer sends a line about every 20 ms, some 15 within this time, so a deadline renewed by
  // plain lines would not expire.
  o.silence = std::chrono::milliseconds(300);
  auto capture = spawn(pipe.read_fd, start(), kTaskKeepLimit, o);
  pipe.start([&] {
    pipe.write_all(lines({kThread, kTurn, kUsage}));
    while (!stop) {
      pipe.write_all(lines({R"({"type":"item.started"})"}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(pipe.write_fd);
  });
  EXPECT_TRUE(watched(capture));
  stop = true;
  pipe.join();
  const auto r = finish(capture);
  EXPECT_EQ(r.failure, "usage silence deadline exceeded");
  // The only turn had completed, but the noted failure still puts the run in review and drops its
  // session.
  EXPECT_EQ(status(), "needs_review");
  EXPECT_EQ(sessions(), "0");
}

TEST_F(CaptureTest, BudgetReachedBetweenTurnsEndsExhausted) {
  // 1,000 input and 10 output tokens at 1 microcredit per token: 1,010 of a 1,000 budget.
  const config::UsageValidation tight{1'000, 1'000'000, 1'000'000, 1'000'000, 60};
  // `exec` replaces the shell, so killing `pid` ends the process that holds the pipe; a separate
  // `sleep` child would keep it open and delay end of file.
  FakeCodex codex(printf_script(lines({kThread, kTurn, kUsage})) + "; exec sleep 30");
  auto capture = spawn(codex.stdout_fd, start(tight));
  EXPECT_TRUE(watched(capture));
  ::kill(codex.pid, SIGKILL);
  const auto r = finish(capture);
  EXPECT_EQ(r.failure, "validation budget exhausted; upstream cost may exceed the cap");
  EXPECT_EQ(status(), "budget_exhausted");
  // An exhausted run with no open turn keeps its session, unlike a run in review.
  EXPECT_EQ(sessions(), "1");
}

TEST_F(CaptureTest, BudgetReachedInsideATurnNeedsReview) {
  const config::UsageValidation tight{1'000, 1'000'000, 1'000'000, 1'000'000, 60};
  // The budget is reached at `kUsage`, then the further `turn.started` leaves a turn open, so the
  // incomplete run is reported instead of the exhausted budget.
  FakeCodex codex(printf_script(lines({kThread, kTurn, kUsage, kTurn})) + "; exec sleep 30");
  auto capture = spawn(codex.stdout_fd, start(tight));
  EXPECT_TRUE(watched(capture));
  ::kill(codex.pid, SIGKILL);
  const auto r = finish(capture);
  EXPECT_EQ(r.failure, kIncomplete);
  EXPECT_EQ(status(), "needs_review");
  EXPECT_EQ(sessions(), "0");
}

TEST_F(CaptureTest, FinishGivesUpOnAStuckReader) {
  // Silent but alive: the reader gets neither data nor end of file, so the 50 ms finish limit is
  // what ends the wait.
  FakeCodex codex("exec sleep 30");
  CaptureOptions o;
  o.finish_limit = std::chrono::milliseconds(50);
  auto capture = spawn(codex.stdout_fd, start(), kTaskKeepLimit, o);
  const auto r = finish(capture);
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.failure, "usage reader interrupted; durable journal requires reconciliation");
  // The cancelled reader never got to `journal.finish`, so the run has no final status.
  EXPECT_EQ(status(), "active");
}

TEST(CaptureThreads, ObservedRunOnAMultiThreadedContext) {
  parlox_testkit::TempDir dir;
  const auto key = *parlox_proto::keys::SigningKey::generate();
  // Both turns report the same running totals, but their ids `thr_1:1` and `thr_1:2` differ, so
  // two event rows are expected.
  const std::string out = lines({kThread, kTurn, kUsage, kTurn, kUsage});
  auto result = parlox_testkit::run_async(
      [&]() -> asio::awaitable<std::optional<CaptureResult>> {
        auto store = co_await store::Store::open(dir.path() / "state.db");
        if (!store) {
          ADD_FAILURE() << "cannot open the store";
          co_return std::nullopt;
        }
        auto journal =
            co_await Journal::start(*store, parlox_testkit::identity_of(kTestAgent, key), "task-1",
                                    "gpt-test", config::UsageValidation{1'000'000, 1, 1, 1, 60});
        if (!journal) {
          ADD_FAILURE() << journal.error();
          co_return std::nullopt;
        }
        // Filled in an inner scope, so the capture and the child are destroyed before the store is
        // queried and closed.
        std::optional<CaptureResult> r;
        {
          FakeCodex codex(printf_script(out));
          auto capture = Capture::spawn(co_await asio::this_coro::executor, codex.stdout_fd,
                                        std::move(*journal), kTaskKeepLimit);
          r = co_await capture.finish();
        }
        auto events = co_await store->query("SELECT ordinal FROM usage_validation_events");
        EXPECT_TRUE(events && events->size() == 2);
        co_await store->close();
        co_return r;
      },
      4);
  // Empty when the store or journal could not be opened, so the test stops before dereferencing
  // it.
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->failure, std::nullopt);
  EXPECT_EQ(result->output, out);
}

}  // namespace
}  // namespace parlox_client::metering
