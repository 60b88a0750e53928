#include "testkit/e2e/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace parlox_e2e {

Child::Child(const std::vector<std::string>& args, const Environment& env,
             std::filesystem::path err, bool read_output)
    : err_(std::move(err)) {
  int in[2];
  int out[2] = {-1, -1};
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  if (read_output) {
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  }
  pid_ = spawn(args, env, in[0], out[1], err_);
  ::close(in[0]);
  if (read_output) {
    ::close(out[1]);
  }
  in_ = in[1];
  out_ = out[0];
  lines_ = parlox_testkit::PipeLines(out_);
}

Child::~Child() {
  close_input();
  if (pid_ > 0 && !wait(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) {
    ::close(out_);
  }
}

void Child::write(std::string_view text) const {
  EXPECT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

void Child::close_input() {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    } else if (std::chrono::steady_clock::now() > until) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

std::string Child::err() const {
  std::ifstream in(err_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Child::logged(std::string_view text, std::chrono::seconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (err().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  return lines_.next(limit);
}

}  // namespace parlox_e2e
