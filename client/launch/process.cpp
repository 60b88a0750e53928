/*
 * Runs child processes in groups of their own and collects their output with Boost.Asio.
 * run_to_end() spawns a Child, feeds its stdin, starts a Capture for each output pipe, waits for
 * exit or timeout, kills the group and then gathers the texts. Waiting only peeks at the exit
 * status: the zombie stays until kill() has signalled the group, because a reaped process id may
 * be given to another process. The state of a Capture is shared between its reader and finish()
 * and is worked on in a strand.
 */
#include "client/launch/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <mutex>
#include <vector>

#include "client/async/hand_over.hpp"
#include "client/async/notify.hpp"
#include "client/async/race.hpp"
#include "client/async/strand.hpp"

namespace parlox_client::process {

namespace asio = boost::asio;

#ifndef P_PIDFD
// The number Linux gives waitid's id type for a pidfd, for headers that offer no macro of this
// name. The casts at the call make it usable as an idtype_t.
#define P_PIDFD 3
#endif

namespace {

// Reads errno, so it must be called before anything else can overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Collects the child-side descriptors and the file actions, released in one place.
struct SpawnSetup {
  // Both members must last until the spawn has happened. Afterwards the parent's copies of the
  // child's ends have to close, or a reader in the parent would never see the end of the output.
  posix_spawn_file_actions_t actions;
  std::vector<Fd> child_ends;
  SpawnSetup() { posix_spawn_file_actions_init(&actions); }
  ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Prepares one standard stream; the parent's end of a pipe goes to `parent`.
std::expected<void, std::error_code> plan_stream(SpawnSetup& s, int target, Stdio how,
                                                 const std::filesystem::path& file, Fd& parent) {
  switch (how) {
    case Stdio::kInherit:
      return {};
    case Stdio::kAppend:
      // O_APPEND sends each write to the current end of the file, so stdout and stderr can share
      // one file without overwriting each other. The open happens in the child.
      posix_spawn_file_actions_addopen(&s.actions, target, file.c_str(),
                                       O_WRONLY | O_APPEND | O_CREAT, 0666);
      return {};
    case Stdio::kNull:
      posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case Stdio::kPipe:
      break;
  }
  int fds[2];
  // Stdin is a socket pair and not a pipe because write_all() drives the parent's end as a local
  // stream socket. Asio's socket writes give an error instead of raising SIGPIPE when the child
  // has closed its end.
  if (target == 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return std::unexpected(last_error());
    }
    parent = Fd(fds[1]);
    s.child_ends.emplace_back(fds[0]);
  } else {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return std::unexpected(last_error());
    }
    parent = Fd(fds[0]);
    s.child_ends.emplace_back(fds[1]);
  }
  // Both ends are close-on-exec, so other programs started meanwhile do not inherit them. The copy
  // made at `target` lacks that flag and is what the child keeps.
  posix_spawn_file_actions_adddup2(&s.actions, s.child_ends.back().get(), target);
  return {};
}

// A normal exit with status 3 becomes {3, 0}; death by SIGKILL becomes {nothing, 9}, as si_status
// then holds the signal. With WNOHANG a pid of 0 means the child is still running.
std::optional<Exit> exit_of(const siginfo_t& info) {
  if (info.si_pid == 0) {
    return std::nullopt;
  }
  if (info.si_code == CLD_EXITED) {
    return Exit{info.si_status, 0};
  }
  return Exit{std::nullopt, info.si_status};
}

// waitid on a pidfd; `flags` without WEXITED. Nothing when the child has not exited (with
// WNOHANG) or the call failed.
std::optional<Exit> wait_pidfd(int pidfd, int flags) {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                  WEXITED | flags) != 0) {
    // A signal handler can interrupt the wait, which is then simply repeated; other errors end it.
    if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return exit_of(info);
}

}  // namespace

std::expected<Child, std::error_code> Child::spawn(const platform::Command& command, Stdios stdios,
                                                   std::optional<asio::any_io_executor> reaper,
                                                   const std::filesystem::path& append) {
  SpawnSetup s;
  Child child;
  for (auto [target, how, parent] :
       {std::tuple{0, stdios.in, &child.stdin_}, std::tuple{1, stdios.out, &child.stdout_},
        std::tuple{2, stdios.err, &child.stderr_}}) {
    if (auto planned = plan_stream(s, target, how, append, *parent); !planned) {
      return std::unexpected(planned.error());
    }
  }
  // A new group led by the child, with a clean signal state (see platform::Command::spawn).
  const auto spawned = command.spawn(s.actions);
  if (!spawned) {
    return std::unexpected(spawned.error());
  }
  const pid_t pid = *spawned;
  child.pid_ = pid;
  // From here on kill(), and with it the destructor, acts on the process.
  child.reaped_ = false;
  child.reaper_ = std::move(reaper);
  child.pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!child.pidfd_) {
    // Saved first, since the calls that follow may change errno. Without a pidfd the child cannot
    // be waited for later, so it is killed and collected on the spot.
    const std::error_code ec = last_error();
    ::killpg(pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    child.reaped_ = true;
    return std::unexpected(ec);
  }
  return child;
}

// The source is marked as reaped, so its destructor does not kill the process that now belongs to
// the new object.
Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      reaped_(std::exchange(other.reaped_, true)),
      reaper_(std::move(other.reaper_)) {}

Child::~Child() { kill(); }

// Looks at the status, and if the child still runs, sleeps until the pidfd becomes readable, which
// happens at exit, and looks again. WNOWAIT leaves the zombie for kill() to collect.
asio::awaitable<Exit> Child::wait() {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    if (auto done = wait_pidfd(pidfd_.get(), WNOHANG | WNOWAIT)) {
      co_return *done;
    }
    // The stream_descriptor closes what it is given when it goes away, also when the wait is
    // cancelled by a timeout. It therefore gets a duplicate, and the Child keeps its own pidfd for
    // reaping.
    const int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      co_return Exit{};
    }
    asio::posix::stream_descriptor readable(ex, dup);
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

Exit Child::wait_blocking() { return wait_pidfd(pidfd_.get(), WNOWAIT).value_or(Exit{}); }

void Child::kill() {
  if (reaped_) {
    return;
  }
  // The leader is not reaped yet, so its id (which is the group's) is still ours.
  if (pid_ > 0) {
    ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  reap();
}

// Expects SIGKILL to have been sent. It tries to collect the child at once, otherwise leaves that
// to the reaper's executor, and blocks only when there is none. The flag is set first, so a second
// kill() does nothing.
void Child::reap() {
  reaped_ = true;
  if (wait_pidfd(pidfd_.get(), WNOHANG)) {
    pidfd_.reset();
    return;
  }
  if (reaper_) {
    // Still dying: its pidfd becomes readable once it is a zombie.
    auto fd = std::make_shared<asio::posix::stream_descriptor>(*reaper_, pidfd_.release());
    // The handler holds the shared pointer, which keeps the pidfd open until the child has been
    // collected.
    fd->async_wait(asio::posix::stream_descriptor::wait_read,
                   [fd](boost::system::error_code) { wait_pidfd(fd->native_handle(), 0); });
    return;
  }
  wait_pidfd(pidfd_.get(), 0);
  pidfd_.reset();
}

Tree Tree::of(const Child& child) {
  if (child.reaped()) {
    return {};
  }
  return {child.pid()};
}

// The group is signalled only before the child is reaped; after that the number could name a
// different group.
void Tree::kill(Child& child) const {
  if (pgid && *pgid > 0 && !child.reaped()) {
    ::killpg(*pgid, SIGKILL);
  }
  child.kill();
}

// `mutex` guards `bytes`. Once the reader has started, `pipe` is used on the strand alone, so
// closing it cannot run at the same time as a step of the reader.
struct Capture::State {
  explicit State(asio::any_io_executor ex) : strand(async::new_strand(ex)) {}
  async::Strand strand;
  std::optional<asio::posix::stream_descriptor> pipe;
  std::size_t limit = 0;
  std::mutex mutex;
  std::string bytes;
  async::Notify done;
};

namespace {

asio::awaitable<void> read_into(std::shared_ptr<Capture::State> state) {
  // A pipe holds 64 KiB: one read can empty it, so a fast writer costs few wake-ups.
  std::array<char, 65536> buf{};
  while (state->pipe && state->pipe->is_open()) {
    boost::system::error_code ec;
    const std::size_t n = co_await state->pipe->async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      std::lock_guard lock(state->mutex);
      // Output beyond the limit is read and dropped, so the writer does not block on a full pipe.
      // With a limit of 10, 8 bytes held and 5 read, 2 are kept; the inner min stops the
      // subtraction from going below zero.
      const std::size_t room = state->limit - std::min(state->limit, state->bytes.size());
      state->bytes.append(buf.data(), std::min(n, room));
    }
    if (ec) {
      break;
    }
  }
  if (state->pipe) {
    boost::system::error_code ignored;
    state->pipe->close(ignored);
  }
  state->done.notify();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> finish_on_strand(std::shared_ptr<Capture::State> state,
                                              std::chrono::steady_clock::duration grace) {
  // The maximum duration means no time limit, so no timer is set up. Otherwise the wait ends after
  // `grace` even if some process still holds the write end, and the text so far is returned.
  if (grace == std::chrono::steady_clock::duration::max()) {
    co_await state->done.ready();
  } else {
    co_await async::race(state->done.ready(), sleep_for(grace));
  }
  if (state->pipe) {
    boost::system::error_code ignored;
    state->pipe->close(ignored);
  }
  std::lock_guard lock(state->mutex);
  co_return platform::utf8_lossy(state->bytes);
}

// Takes the exception a detached coroutine may end with and drops it, so it does not reach the
// executor's run loop.
void log_nothing(std::exception_ptr) {}

}  // namespace

Capture Capture::spawn(asio::any_io_executor ex, Fd pipe, std::size_t limit) {
  auto state = std::make_shared<State>(ex);
  state->limit = limit;
  // Without a pipe the reader still starts, finds nothing to read and reports that it is done, so
  // finish() needs no separate case.
  if (pipe) {
    state->pipe.emplace(state->strand, pipe.release());
  }
  asio::co_spawn(state->strand, read_into(state), log_nothing);
  return Capture(state);
}

// Covers a Capture that is dropped without finish(): closing the pipe ends the pending read, and
// with it the coroutine that holds the state.
Capture::~Capture() {
  if (state_) {
    asio::post(state_->strand, [s = state_] {
      if (s->pipe) {
        boost::system::error_code ignored;
        s->pipe->close(ignored);
      }
    });
  }
}

asio::awaitable<std::string> Capture::finish(std::chrono::steady_clock::duration grace) && {
  auto state = std::move(state_);
  co_return co_await async::spawn_on(state->strand, finish_on_strand(state, grace));
}

namespace {

// `input` is a parameter by value because the coroutine must own the bytes during the write. A
// write error, such as a child that stopped reading, is ignored; the shutdown tells the child that
// its input has ended.
asio::awaitable<void> write_all(Fd fd, std::string input) {
  asio::local::stream_protocol::socket sock(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  sock.assign(asio::local::stream_protocol(), fd.release(), ec);
  if (ec) {
    co_return;
  }
  co_await asio::async_write(sock, asio::buffer(input),
                             asio::redirect_error(asio::use_awaitable, ec));
  sock.shutdown(asio::socket_base::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace

// Returns without waiting, so a child that prints a lot before reading its input cannot block the
// caller. If there is a pipe but no input, the pipe is closed on return and the child reads end of
// file.
void feed(asio::any_io_executor ex, Fd stdin_pipe, std::optional<std::string> input) {
  if (!stdin_pipe || !input) {
    return;
  }
  asio::co_spawn(async::new_strand(ex), write_all(std::move(stdin_pipe), std::move(*input)),
                 log_nothing);
}

namespace {

asio::awaitable<std::expected<Finished, std::error_code>> run_body(
    platform::Command command, std::optional<std::string> input,
    std::chrono::steady_clock::duration timeout, std::size_t stdout_limit, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned =
      Child::spawn(command, {input ? Stdio::kPipe : Stdio::kNull, Stdio::kPipe, Stdio::kPipe}, ex);
  command.drop_passed();
  if (!spawned) {
    co_return std::unexpected(spawned.error());
  }
  GuardedChild guarded(std::move(*spawned));
  Child& child = guarded.child();
  // Feeding and both captures start before the wait: a child stuck on a full output pipe would not
  // exit.
  feed(ex, child.take_stdin(), std::move(input));
  Capture out = Capture::spawn(ex, child.take_stdout(), stdout_limit);
  Capture err = Capture::spawn(ex, child.take_stderr(), options.stderr_limit);

  std::optional<Exit> exit;
  if (timeout == std::chrono::steady_clock::duration::max()) {
    exit = co_await child.wait();
  } else {
    // Index 0 means the child exited first. If the timer wins, `exit` stays empty, which is what
    // later sets `timed_out`.
    auto first = co_await async::race(child.wait(), sleep_for(timeout));
    if (first.index() == 0) {
      exit = std::get<0>(first);
    }
  }
  // Also ends grandchildren that outlived a normal exit.
  guarded.tree().kill(child);

  Finished finished;
  finished.timed_out = !exit.has_value();
  finished.success = exit && exit->success();
  finished.exit = exit;
  // Comes after the group was killed, since a surviving member could hold the write end open and
  // delay the end of the output until the grace time is over.
  finished.stdout_text = co_await std::move(out).finish(options.grace);
  finished.stderr_text = co_await std::move(err).finish(options.grace);
  co_return finished;
}

}  // namespace

// Gives each run a strand of its own, so the steps of run_body() do not overlap even when the
// executor has several threads.
asio::awaitable<std::expected<Finished, std::error_code>> run_to_end(
    platform::Command command, std::optional<std::string> input,
    std::chrono::steady_clock::duration timeout, std::size_t stdout_limit, RunOptions options) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await async::spawn_on(
      async::new_strand(ex),
      run_body(std::move(command), std::move(input), timeout, stdout_limit, options));
}

}  // namespace parlox_client::process
