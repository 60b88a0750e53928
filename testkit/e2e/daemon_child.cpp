/*
 * Starts the program under test with its input held on a pipe and its error output in a file, so
 * that a test can end the input, send signals and read the log while it runs. The constructor
 * spawns, err and logged re-read the file by path, and wait polls for the exit and remembers the
 * code. The destructor relies on that remembered code to know whether a child is still left to
 * kill.
 */
#include "testkit/e2e/daemon_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace parlox_e2e {

namespace fs = std::filesystem;

DaemonChild::DaemonChild(const std::vector<std::string>& args, const Environment& env, fs::path err)
    : err_(std::move(err)) {
  int fds[2];
  // Close-on-exec on both ends keeps the child from inheriting the write end; holding its own
  // copy, it would not see the end of input when close_input runs.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text{program().string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which must be complete before this loop and must outlive
  // the spawn.
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) {
    env_text.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  stdin_ = fds[1];
}

DaemonChild::~DaemonChild() {
  close_input();
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

void DaemonChild::close_input() {
  if (stdin_ >= 0) {
    ::close(stdin_);
    stdin_ = -1;
  }
}

void DaemonChild::signal(int sig) const { ::kill(pid_, sig); }

void DaemonChild::write_input(std::string_view text) const {
  EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::optional<int> DaemonChild::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    const pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      // A death by signal becomes 128 plus its number, so SIGTERM, 15, gives 143. Once set, the
      // code is returned without asking again for a child already reaped.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (std::chrono::steady_clock::now() > until) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

std::string DaemonChild::err() const {
  std::ifstream in(err_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Searches the whole file on each pass, so text written before the call counts too.
bool DaemonChild::logged(std::string_view text, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace parlox_e2e
