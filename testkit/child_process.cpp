/*
 * Starts a program with posix_spawn, its standard streams redirected, and talks to it through the
 * parent's pipe ends. `start` hands the pid and descriptors to one ChildProcess, and a move passes
 * them on. The end of the child is found in `wait`, which reaps it once and keeps the result in
 * `status_`, where `stop`, `signal` and `logged` rely on it. `read_line` buffers output in
 * `pending_`. Nothing here locks, so calls that change an object must not overlap.
 */
#include "testkit/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace parlox_testkit {

namespace {

struct Pipe {
  int read = -1, write = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of the started program; the copies dup2 makes for
    // its standard streams lack the flag and survive. Without it the child would hold the write
    // end of its own input and never see that input close.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close_both() {
    for (int* fd : {&read, &write}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
};

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::start(Spawn spawn) {
  Pipe in, out;
  if (!in.open() || (spawn.pipe_stdout && !out.open())) {
    // Taken before `close_both`, whose close calls may overwrite errno.
    const std::string why = std::strerror(errno);
    in.close_both();
    return std::unexpected("pipe: " + why);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  if (spawn.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, spawn.stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{spawn.program.string()};
  argv_text.insert(argv_text.end(), spawn.args.begin(), spawn.args.end());
  std::vector<char*> argv;
  // The pointers lead into `argv_text`, so it must be complete by now and outlive the spawn; the
  // same goes for `env_text`.
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : spawn.env) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  // The child starts with no signal blocked and every signal at its default, whatever this
  // process blocks or ignores (a driver waiting for signals in a thread, SIGPIPE ignored).
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ChildProcess child;
  const int spawned =
      ::posix_spawn(&child.pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in.read);
  // The parent drops its copy of the write end, so that the output can end when the child does;
  // otherwise `read_line` would wait out its limit.
  if (out.write >= 0) {
    ::close(out.write);
  }
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    child.pid_ = -1;
    ::close(in.write);
    if (out.read >= 0) {
      ::close(out.read);
    }
    return std::unexpected(spawn.program.string() + ": " + std::strerror(spawned));
  }
  child.stdin_ = in.write;
  child.stdout_ = out.read;
  child.err_ = std::move(spawn.stderr_file);
  child.grace_ = spawn.grace;
  return child;
}

// The source is left with -1 for pid and descriptors, so its destructor neither stops the child
// nor closes anything.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::exchange(other.stdin_, -1)),
      stdout_(std::exchange(other.stdout_, -1)),
      pending_(std::move(other.pending_)),
      err_(std::move(other.err_)),
      grace_(other.grace_),
      status_(other.status_) {}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    stop(grace_);
  }
  if (stdout_ >= 0) {
    ::close(stdout_);
  }
}

bool ChildProcess::write_input(std::string_view text) const {
  while (!text.empty()) {
    // A pipe may take only part of the text, and the loop then offers the rest. After
    // `close_input` the descriptor is -1, so the write fails and gives false.
    const ssize_t n = ::write(stdin_, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_input() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

void ChildProcess::signal(int sig) const {
  // Once the child is reaped, the system may give its pid to another process, so nothing is sent
  // after that.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, sig);
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_ && pid_ > 0) {
    int st = 0;
    // Asked before the clock is looked at, so a limit of zero still makes one check.
    const pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (got < 0 && errno != EINTR) {
      status_ = -1;
    } else if (std::chrono::steady_clock::now() >= until) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return status_;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
  close_input();
  if (auto status = wait(grace)) {
    return *status;
  }
  signal(SIGKILL);
  // SIGKILL cannot be caught, so the hour is only an upper bound.
  return wait(std::chrono::hours(1)).value_or(-1);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered lines come first, even with a limit of zero or after the pipe has closed. If one
    // read brings "a\nb\n", this call returns "a" and the next one "b".
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (stdout_ < 0 || left.count() <= 0) {
      return std::nullopt;
    }
    pollfd p{stdout_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return std::nullopt;
    }
    char buffer[4096];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      return std::nullopt;
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string ChildProcess::err() const {
  std::ifstream in(err_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ChildProcess::logged(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until || wait(std::chrono::milliseconds(0))) {
      // One more look, since the child may have written the text between the last read and its
      // end.
      return err().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace parlox_testkit
