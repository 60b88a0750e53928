/*
 * Runs the real supervisor against a shell script that plays the daemon, and talks to it over its
 * socket. The supervisor works on the threads of a runtime while the test thread watches the files
 * that the script writes beside itself, so progress is awaited with eventually() rather than
 * assumed. A test picks the script's behaviour with mode() before it calls supervise(), since the
 * script reads that file as it starts. Time is replaced through SupervisorOptions: the clock
 * advances by a fixed step for each reading, and the recorded sleeps show which delays were asked
 * for.
 */
#include "cli/background.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/owner/owner_testing.hpp"
#include "client/async/strand.hpp"
#include "client/tools/ipc.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/threaded_runtime.hpp"

namespace parlox::background {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ipc = parlox_client::ipc;
using namespace std::chrono_literals;
using Outcome = std::expected<void, std::string>;

// A stand-in daemon: records its arguments and pid, writes to both outputs, then acts as the
// file "mode" says.
constexpr const char* kDaemon = R"sh(#!/bin/sh
here=$(dirname "$0")
echo "$*" >> "$here/starts"
echo $$ > "$here/pid"
echo "out line"
echo "err line" >&2
case "$(cat "$here/mode")" in
exit) exit 3 ;;
eof) cat > /dev/null; echo eof >> "$here/ends"; exit 0 ;;
ignore) exec sleep 600 ;;
esac
)sh";

// A file that does not exist yet reads as an empty string, which lets the polling conditions run
// before the script has written anything.
std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts line ends, so a line still being written is not counted; once the pid file has one line,
// its number is complete.
int lines(const fs::path& path) {
  const std::string text = read(path);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Tries up to 1000 times, 10 ms apart, so it gives up after about 10 s plus the time spent in the
// condition.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The functions made by options() and the coroutines hold `this`, so a test has to collect the
// supervisor's result before it ends. `dir_` is declared ahead of `home_`, whose initializer reads
// it.
class SupervisorTest : public testing::Test {
 protected:
  SupervisorTest() {
    program_ = dir_.write("bin/daemon", kDaemon);
    // The script is executed directly, so it needs the execute permission besides read and write.
    fs::permissions(program_, fs::perms::owner_all);
    fs::create_directories(home_);
  }

  void mode(const char* m) const { dir_.write("bin/mode", m); }
  fs::path bin(const char* name) const { return dir_.path() / "bin" / name; }

  // Each reading of the clock moves it on by `step`; each sleep is recorded and lasts a
  // hundredth of what was asked.
  SupervisorOptions options(Duration step) {
    SupervisorOptions o;
    // The supervisor reads the clock twice per round, before the spawn and after the child's end,
    // so each child seems to have run exactly one `step`: with 3 s the first readings are 3 s and
    // 6 s.
    o.now = [this, step] {
      return std::chrono::steady_clock::time_point(Duration(virtual_ += step.count()));
    };
    o.sleep = [this](Duration d) -> asio::awaitable<void> {
      {
        // The inner block releases the mutex before the co_await below; a coroutine may resume on
        // another thread, which must not unlock a mutex it did not lock.
        std::lock_guard lock(mutex_);
        sleeps_.push_back(d);
      }
      // A requested 7 s takes 70 ms, and the 10 s grace takes 100 ms.
      asio::steady_timer timer(co_await asio::this_coro::executor, d / 100);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    return o;
  }

  std::future<Outcome> supervise(SupervisorOptions o) {
    // A new strand for each supervisor meets supervise()'s precondition, as the runtime has
    // several threads.
    return asio::co_spawn(parlox_client::async::new_strand(rt_.executor()),
                          background::supervise(program_, home_, std::move(o)), asio::use_future);
  }

  Outcome stop_now() {
    return rt_.run([this]() -> asio::awaitable<Outcome> { co_return co_await stop(home_); });
  }
  bool is_running() {
    return rt_.run([this]() -> asio::awaitable<bool> { co_return co_await running(home_); });
  }

  // Sends `bytes` on a new connection and reads until the supervisor closes it.
  std::string exchange(std::string bytes) {
    return rt_.run([this, bytes]() -> asio::awaitable<std::string> {
      auto conn = co_await ipc::connect(socket_path(home_));
      if (!conn) {
        // Differs from the empty string, which means that the supervisor accepted the connection
        // and closed it without an answer.
        co_return "<no connection>";
      }
      (void)co_await (*conn)->write(std::span<const char>(bytes.data(), bytes.size()));
      std::string got;
      char buf[256];
      for (;;) {
        auto n = co_await (*conn)->read(buf);
        if (!n || *n == 0) {
          break;
        }
        got.append(buf, *n);
      }
      co_return got;
    });
  }

  // Returns a copy made under the lock, because the supervisor may still be adding entries.
  std::vector<Duration> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  parlox_testkit::TempDir dir_;
  fs::path program_;
  fs::path home_ = dir_.path() / "home";
  parlox_testkit::ThreadedRuntime rt_;
  std::atomic<Duration::rep> virtual_{0};
  std::mutex mutex_;
  std::vector<Duration> sleeps_;
};

TEST_F(SupervisorTest, ARestartComesNoSoonerThanTenSecondsAfterThePreviousStart) {
  struct Case {
    const char* name;
    Duration ran;  // how long each child seems to have run
    Duration wait;
  };
  const Case cases[] = {{"exits after 3 s", 3s, 7s}, {"exits after 30 s", 30s, 0s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so the start count and the recorded sleeps begin afresh. The
    // clock is left as it is, since only differences between readings matter.
    fs::remove(bin("starts"));
    {
      std::lock_guard lock(mutex_);
      sleeps_.clear();
    }
    mode("exit");
    auto done = supervise(options(c.ran));
    // Each start comes after its own delay, so three starts guarantee at least the three recorded
    // waits checked below.
    ASSERT_TRUE(eventually([&] { return lines(bin("starts")) >= 3; }));
    ASSERT_TRUE(stop_now());
    ASSERT_TRUE(done.get());
    const auto waits = sleeps();
    ASSERT_GE(waits.size(), 3U);
    // The first entry is the delay before the very first start, which is zero whatever the step.
    EXPECT_EQ(waits[0], 0s);
    EXPECT_EQ(waits[1], c.wait);
    EXPECT_EQ(waits[2], c.wait);
    EXPECT_EQ(read(bin("starts")).substr(0, read(bin("starts")).find('\n')),
              "--home " + home_.string() + " daemon --until-stdin-closes");
    EXPECT_FALSE(fs::exists(socket_path(home_)));
  }
}

TEST_F(SupervisorTest, StopWithBlanksOrCrlfStopsItOtherTextIsDisconnected) {
  mode("eof");
  auto done = supervise(options(1s));
  ASSERT_TRUE(eventually([&] { return lines(bin("starts")) == 1; }));
  // One case each for wrong letter case, extra words and an empty line; none may end the
  // supervisor or get an answer.
  for (const char* other : {"STOP\n", "stop now\n", "\n"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(exchange(other), "");
    EXPECT_TRUE(is_running());
  }
  // A zero wait only asks for the state: timeout means that supervise() has not returned after the
  // three refused lines.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(exchange("  stop \r\n"), "stopped\n");
  ASSERT_TRUE(done.get());
  EXPECT_EQ(read(bin("ends")), "eof\n");  // it ended on its closed input, not by a kill
  EXPECT_EQ(lines(bin("starts")), 1);
  EXPECT_FALSE(fs::exists(socket_path(home_)));
  const std::string log = read(log_file(home_));
  EXPECT_THAT(log, testing::HasSubstr("out line\n"));
  EXPECT_THAT(log, testing::HasSubstr("err line\n"));
}

TEST_F(SupervisorTest, AChildThatIgnoresItsClosedInputIsKilledAfterTheGrace) {
  mode("ignore");
  auto done = supervise(options(1s));
  ASSERT_TRUE(eventually([&] { return lines(bin("pid")) == 1; }));
  // In this mode the script replaces itself by `exec`, so the pid written by the shell is also the
  // pid of the long sleep that has to be killed.
  const pid_t pid = std::stoi(read(bin("pid")));
  EXPECT_EQ(exchange("stop\n"), "stopped\n");
  ASSERT_TRUE(done.get());
  // The stop grace is the last sleep asked for, after the zero delay before the only start.
  EXPECT_EQ(sleeps().back(), 10s);
  // Killed, and reaped in the background.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
  EXPECT_FALSE(fs::exists(socket_path(home_)));
}

TEST_F(SupervisorTest, ASecondRunReturnsAtOnceAndStopWithoutSupervisorIsSilent) {
  ASSERT_TRUE(stop_now());
  owner::testing_support::Captured out;
  ASSERT_TRUE(manage_background(home_, service_command::Stop{}, out.get()));
  EXPECT_EQ(out.text(), "");

  mode("eof");
  auto first = supervise(options(1s));
  ASSERT_TRUE(eventually([&] { return lines(bin("starts")) == 1; }));
  auto second = supervise(options(1s));
  // The second supervisor should end at its first probe of the socket; the bound keeps the test
  // from hanging if it went on to supervise instead.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(is_running());
  // Still one start: the second call returned success without launching a child of its own.
  EXPECT_EQ(lines(bin("starts")), 1);
  ASSERT_TRUE(stop_now());
  ASSERT_TRUE(first.get());
  EXPECT_FALSE(is_running());
}

TEST_F(SupervisorTest, AChildThatCannotStartEndsTheSupervisor) {
  // Replaced before supervise() takes its copy of the path, so the spawn fails after the socket
  // has been bound; the last check therefore covers the cleanup on that way out.
  program_ = dir_.path() / "missing";
  auto done = supervise(options(1s)).get();
  ASSERT_FALSE(done);
  // Only the beginning is compared, because the rest is the system's own error text.
  EXPECT_THAT(done.error(), testing::StartsWith("启动不了 parloxd："));
  EXPECT_FALSE(fs::exists(socket_path(home_)));
}

TEST(Background, NamesAndTheRunLine) {
  EXPECT_EQ(log_file("/h"), fs::path("/h/logs/parloxd.log"));
  // The blank in the program path shows why the line needs its quotes.
  EXPECT_EQ(run_line("/opt/p x/parlox", "/h"), "\"/opt/p x/parlox\" --home \"/h\" service run");
  const auto command = daemon("/opt/parlox", "/h");
  EXPECT_EQ(command.program(), "/opt/parlox");
  EXPECT_THAT(command.arguments(),
              testing::ElementsAre("--home", "/h", "daemon", "--until-stdin-closes"));
  EXPECT_THAT(command.environment(), testing::Contains("PARLOX_SUPERVISED=1"));
}

}  // namespace
}  // namespace parlox::background
