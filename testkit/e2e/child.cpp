/*
 * Starts the program under test and forwards each operation to the ChildProcess it holds. A failed
 * start is recorded as a test failure without ending the test; the object then stays empty, and
 * later calls do nothing or answer -1, false, empty text or nothing.
 */
#include "testkit/e2e/child.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace parlox_e2e {

Child::Child(const std::vector<std::string>& args, const Environment& env,
             std::filesystem::path err, bool read_output, const std::vector<std::string>& through) {
  std::vector<std::string> all;
  // The first word of `through` becomes the program to start and the rest go before the program's
  // own path: {"nsenter", "-t", "7"} with {"status"} runs nsenter with -t, 7, the absolute path
  // and status.
  if (!through.empty()) {
    all.assign(through.begin() + 1, through.end());
    all.push_back(std::filesystem::absolute(program()).string());  // it may run elsewhere
  }
  all.insert(all.end(), args.begin(), args.end());
  auto started = parlox_testkit::ChildProcess::start(
      {.program = through.empty() ? program() : std::filesystem::path(through.front()),
       .args = std::move(all),
       .env = env,
       .stderr_file = std::move(err),
       .pipe_stdout = read_output});
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  if (started) {
    child_.emplace(std::move(*started));
  }
}

void Child::write_input(std::string_view text) const {
  EXPECT_TRUE(child_ && child_->write_input(text));
}

void Child::close_input() {
  if (child_) {
    child_->close_input();
  }
}

pid_t Child::pid() const { return child_ ? child_->pid() : -1; }

void Child::signal(int sig) const {
  if (child_) {
    child_->signal(sig);
  }
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  return child_ ? child_->wait(limit) : std::nullopt;
}

std::string Child::err() const { return child_ ? child_->err() : std::string(); }

bool Child::logged(std::string_view text, std::chrono::seconds limit) {
  return child_ && child_->logged(text, limit);
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  return child_ ? child_->read_line(limit) : std::nullopt;
}

}  // namespace parlox_e2e
