// Child processes of the client: every outside program starts here as the leader of a new
// process group, its output read into memory up to a byte limit, its input fed in the
// background, and its whole group killed with SIGKILL when its owner lets go. `run_to_end` is
// one complete run with input, output limits and a time limit.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "client/state/fd.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::process {

using parlox_client::Fd;

// Where a standard stream of a child goes. kAppend (output streams only) opens the file given
// to `spawn` for appending, created when missing with mode 0666 less the umask; each stream so
// directed gets a handle of its own.
enum class Stdio : std::uint8_t { kNull, kPipe, kInherit, kAppend };

struct Stdios {
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kPipe;
  Stdio err = Stdio::kPipe;
};

// How a child ended.
struct Exit {
  std::optional<int> code;  // set for a normal exit
  int signal = 0;           // the signal that ended it, when `code` is empty

  bool success() const { return code == 0; }
};

// A started child, the leader of its own process group. It is not reaped until its group has
// been killed: while the exited leader is a zombie its id cannot be handed to another process,
// so a group kill never reaches a stranger. Dropping a `Child` that was not killed kills it.
class Child {
 public:
  // Starts the command as the leader of a new process group (a bare program name is looked up
  // on this process's PATH), with standard input on a socket pair when `stdios.in` is kPipe, so
  // that writing to a child that is gone never raises SIGPIPE. `reaper`, when given, finishes
  // reaping a killed child that is still dying, instead of the caller's thread waiting for it.
  // `append` is the file of the kAppend streams. Fails with the operating system's error when
  // the child cannot be started.
  [[nodiscard]] static std::expected<Child, std::error_code> spawn(
      const platform::Command& command, Stdios stdios = {},
      std::optional<boost::asio::any_io_executor> reaper = std::nullopt,
      const std::filesystem::path& append = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }

  // The child's end of the pipes, taken out of the child (empty afterwards or when not piped).
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }

  // Waits until the child has exited, without reaping it. Cancellable.
  boost::asio::awaitable<Exit> wait();
  // The same wait, blocking the calling thread: for callers outside the event loop.
  Exit wait_blocking();

  // SIGKILL to the whole group and to the child, then reaps it. Once the child is reaped the
  // group is known to be gone and nothing is signalled again. Never fails.
  void kill();

 private:
  Child() = default;
  void reap();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd stdin_;
  Fd stdout_;
  Fd stderr_;
  bool reaped_ = true;
  std::optional<boost::asio::any_io_executor> reaper_;
};

// The process-group id of a child: its own pid, since children start as group leaders; absent
// when the child had been reaped already.
struct Tree {
  std::optional<std::int32_t> pgid;

  static Tree of(const Child& child);
  // Kills the group (only a known id above 0, and only while the child is not reaped) and the
  // child itself. Never fails.
  void kill(Child& child) const;
};

// A child together with its group; dropping it kills the group.
class GuardedChild {
 public:
  explicit GuardedChild(Child child) : child_(std::move(child)), tree_(Tree::of(child_)) {}
  GuardedChild(GuardedChild&&) noexcept = default;
  ~GuardedChild() { tree_.kill(child_); }

  Child& child() { return child_; }
  const Tree& tree() const { return tree_; }

 private:
  Child child_;
  Tree tree_;
};

// A background reader copying one output pipe into memory: the first `limit` bytes are kept,
// the rest is read and dropped so that the child never blocks on a full pipe.
class Capture {
 public:
  // Starts the reader on its own strand of `ex` at once. An empty pipe gives a capture that
  // ends at once with no bytes.
  static Capture spawn(boost::asio::any_io_executor ex, Fd pipe, std::size_t limit);

  Capture(Capture&&) noexcept = default;
  Capture& operator=(Capture&&) noexcept = default;
  // Aborts the reader; the bytes read so far are discarded.
  ~Capture();

  // Waits at most `grace` (duration::max() waits without limit) for the end of the pipe, then
  // stops the reader and returns what was collected as lossy UTF-8. Never fails.
  boost::asio::awaitable<std::string> finish(std::chrono::steady_clock::duration grace) &&;

  struct State;

 private:
  explicit Capture(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Writes `input` to the child's standard input in the background and then closes it, so that
// the child sees end of file after the last byte. Without input the pipe is closed at once.
// A write error ends the writer silently; nobody waits for it.
void feed(boost::asio::any_io_executor ex, Fd stdin_pipe, std::optional<std::string> input);

// The outcome of `run_to_end`.
struct Finished {
  std::string stdout_text;   // lossy UTF-8, cut at the caller's limit
  std::string stderr_text;   // lossy UTF-8, cut at RunOptions::stderr_limit
  bool success = false;      // exited normally with code 0 before the time limit
  bool timed_out = false;    // the time limit ran out first
  std::optional<Exit> exit;  // how the child ended; absent when the time limit ran out
};

struct RunOptions {
  std::size_t stderr_limit = 65536;
  std::chrono::steady_clock::duration grace = std::chrono::seconds(2);
};

// Runs the command once: input fed from `input` (the null device when absent), output captured
// up to `stdout_limit`, the child waited for at most `timeout`, and then its whole group killed
// (which also ends grandchildren left running). The only error is a child that cannot start.
boost::asio::awaitable<std::expected<Finished, std::error_code>> run_to_end(
    platform::Command command, std::optional<std::string> input,
    std::chrono::steady_clock::duration timeout, std::size_t stdout_limit, RunOptions options = {});

}  // namespace parlox_client::process
