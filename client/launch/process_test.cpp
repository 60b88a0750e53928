/*
 * Runs real shell programs to check child runs, output capture and the killing of process groups.
 * The table-driven tests build a command with `sh` and pass it to `run`, which drives the
 * coroutine `run_to_end` to its result; the others use Child, Tree, Capture or platform::command
 * directly. Scripts that start a grandchild hand its pid back through a file or standard output,
 * so that the test can look for it after the kill. These grandchildren sleep for 60 seconds,
 * longer than the time limits used here, so one found dead did not simply finish.
 */
#include "client/launch/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testkit/async_run.hpp"
#include "testkit/process_probe.hpp"

namespace parlox_client::process {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using parlox_testkit::run_async;

// Arguments the caller adds afterwards follow the script on the shell's command line, so the first
// becomes `$0` and the second `$1`.
platform::Command sh(std::string script) {
  platform::Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

std::expected<Finished, std::error_code> run(platform::Command c, std::optional<std::string> input,
                                             std::chrono::steady_clock::duration timeout,
                                             std::size_t limit, RunOptions options = {}) {
  return run_async(
      [&]() { return run_to_end(std::move(c), std::move(input), timeout, limit, options); }, 4);
}

using parlox_testkit::dead;
using parlox_testkit::read_pid;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "parlox-process-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(RunToEnd, CaptureKeepsTheFirstLimitBytesAndDrainsTheRest) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t limit;
    std::string expected;
  };
  // The second case writes a million bytes, more than a pipe holds by default, so the child can
  // finish only if the bytes past the limit are still read. In the fourth, 8191 letters put the
  // character's first byte at position 8192 and its other two after it. In the last, limit 3 keeps
  // `a` and two of the character's three bytes, which decode to a single U+FFFD.
  const Case cases[] = {
      {"under the limit", "printf hello", 100, "hello"},
      {"over the limit, child still finishes", "head -c 1000000 /dev/zero | tr '\\0' a; exit 0", 5,
       "aaaaa"},
      {"limit zero", "head -c 100000 /dev/zero", 0, ""},
      // A character split across two reads of 8192 bytes is decoded whole.
      {"character across a read boundary",
       "head -c 8191 /dev/zero | tr '\\0' a; printf '\\351\\273\\204'", 9000,
       std::string(8191, 'a') + "\xE9\xBB\x84"},
      // A limit inside a character leaves a broken tail, decoded as U+FFFD.
      {"limit inside a character", "printf 'a\\351\\273\\204'", 3, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(sh(c.script), std::nullopt, 20s, c.limit);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->success);
    EXPECT_FALSE(done->timed_out);
    EXPECT_EQ(done->stdout_text, c.expected);
  }
}

TEST(RunToEnd, InputAndStreams) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string script;
    std::string out;
    std::string err;
  };
  // `wc -c` prints only once its input ends, so the second case shows both that all 300000 bytes
  // arrived and that the input was closed after them.
  const Case cases[] = {
      {"no input reads end of file at once", std::nullopt, "cat; echo done", "done\n", ""},
      {"input is fed, then end of file", std::string(300000, 'x'), "wc -c", "300000\n", ""},
      {"stderr is captured apart", std::nullopt, "echo out; echo err >&2", "out\n", "err\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = run(sh(c.script), c.input, 20s, 1 << 20);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->success);
    std::string out = done->stdout_text;
    // Some versions of `wc` pad the number with leading spaces. On empty output the search gives
    // npos and the erase leaves the string empty.
    out.erase(0, out.find_first_not_of(' '));
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(done->stderr_text, c.err);
  }
}

TEST(RunToEnd, OutcomeOfExitSignalAndTimeLimit) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::steady_clock::duration timeout;
    bool success;
    bool timed_out;
    std::string out;
  };
  const Case cases[] = {
      {"exit code 3", "echo x; exit 3", 20s, false, false, "x\n"},
      {"ended by a signal", "kill -9 $$", 20s, false, false, ""},
      {"time limit keeps the output so far", "echo before; exec sleep 30", 300ms, false, true,
       "before\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto done = run(sh(c.script), std::nullopt, c.timeout, 1024);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->success, c.success);
    EXPECT_EQ(done->timed_out, c.timed_out);
    EXPECT_EQ(done->stdout_text, c.out);
    // Well below the 20 s limit and the 30 s sleep, so a run that waited for either would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(RunToEnd, ProgramThatCannotStartIsTheError) {
  auto done =
      run(platform::Command("/nonexistent/parlox-no-such-program"), std::string("x"), 5s, 10);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), std::errc::no_such_file_or_directory);
}

TEST(RunToEnd, GroupKillEndsGrandchildren) {
  struct Case {
    const char* name;
    std::string script;  // writes a grandchild's pid to $1
    std::chrono::steady_clock::duration timeout;
  };
  const Case cases[] = {
      // Keeps standard output open after the child exits: finish gives up after the grace and
      // the group kill of the run ends the grandchild.
      {"holds the pipe after a normal exit", "sleep 60 & echo $! > \"$1\"; exit 0", 20s},
      // Closes its pipes and double-forks, so that nothing ties it to the child but its group.
      {"closed its pipes and double-forked",
       "( ( exec sleep 60 ) </dev/null >/dev/null 2>&1 & echo $! > \"$1\" ) </dev/null >/dev/null "
       "2>&1; exec sleep 60",
       500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path pid_file = dir.path / "pid";
    auto cmd = sh(c.script);
    cmd.arg("sh").arg(pid_file.string());
    // With the default grace the first case would wait 2 s for a pipe that the sleeping grandchild
    // holds open.
    auto done = run(cmd, std::nullopt, c.timeout, 1024, {.grace = 300ms});
    ASSERT_TRUE(done.has_value());
    const pid_t grandchild = read_pid(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(dead(grandchild));
  }
}

TEST(Tree, NeverSignalsAReapedOrUnknownGroup) {
  auto child = Child::spawn(platform::Command("/bin/true"));
  ASSERT_TRUE(child.has_value());
  // Taken before the child is reaped: even if it has already exited, its zombie still holds the
  // id. The wait below leaves it a zombie, and the kill after that reaps it.
  const Tree live = Tree::of(*child);
  ASSERT_TRUE(live.pgid.has_value());
  EXPECT_EQ(*live.pgid, child->pid());
  child->wait_blocking();
  child->kill();
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(Tree::of(*child).pgid.has_value());
  // Group 0 is this test's own group and -1 is every process: signalling either would end
  // this test program, so surviving these calls is the check.
  for (const std::int32_t bad : {0, -1, *live.pgid}) {
    // The third id is a valid one but belonged to the reaped child, and the system may have given
    // it to a stranger since, so it must be skipped as well.
    Tree{bad}.kill(*child);
  }
  EXPECT_EQ(::kill(::getpid(), 0), 0);
}

TEST(Child, DroppingAChildKillsItsGroup) {
  TempDir dir;
  const fs::path pid_file = dir.path / "pid";
  pid_t leader = 0;
  {
    auto cmd = sh("sleep 60 & echo $! > \"$1\"; exec sleep 60");
    cmd.arg("sh").arg(pid_file.string());
    auto child = Child::spawn(cmd, {Stdio::kNull, Stdio::kNull, Stdio::kNull});
    ASSERT_TRUE(child.has_value());
    leader = child->pid();
    EXPECT_EQ(::getpgid(leader), leader);
    // A pid here shows that the grandchild was started before the drop, so its death afterwards
    // comes from the group kill.
    ASSERT_GT(read_pid(pid_file), 0);
  }
  EXPECT_TRUE(dead(leader));
  EXPECT_TRUE(dead(read_pid(pid_file)));
}

TEST(Capture, FinishGivesUpAfterTheGrace) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Held open through the whole test, so the reader never meets end of file and only the 200 ms
  // grace ends the wait.
  Fd write_end(fds[1]);
  const std::string text = run_async(
      [&]() -> asio::awaitable<std::string> {
        auto ex = co_await asio::this_coro::executor;
        Capture capture = Capture::spawn(ex, Fd(fds[0]), 100);
        EXPECT_EQ(::write(write_end.get(), "partial", 7), 7);
        co_return co_await std::move(capture).finish(200ms);
      },
      2);
  EXPECT_EQ(text, "partial");
}

TEST(Capture, AbsentPipeEndsAtOnceWithNothing) {
  const std::string text = run_async([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    // With no limit on the wait, this returns only if the reader of an empty pipe ends by itself.
    co_return co_await Capture::spawn(ex, Fd(), 100)
        .finish(std::chrono::steady_clock::duration::max());
  });
  EXPECT_EQ(text, "");
}

TEST(PlatformCommand, OutputRunsAsAGroupAndLeavesNoGrandchild) {
  // The sleep sends its output to the null device, so it does not hold the pipes open and only the
  // group kill ends it early.
  auto out = platform::command("/bin/sh")
                 .arg("-c")
                 .arg("sleep 60 >/dev/null 2>&1 & echo $!; echo err >&2; exit 4")
                 .output();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->exit_code, 4);
  EXPECT_EQ(out->err, "err\n");
  // atoi stops at the newline after the pid and gives 0 when there is no number, which the next
  // check rejects.
  const pid_t grandchild = std::atoi(out->out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(dead(grandchild));
}

}  // namespace
}  // namespace parlox_client::process
