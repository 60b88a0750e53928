// Test helper: whole lines read from a descriptor (a pipe from a child or a server) with a
// time limit for each. Header-only; one reader per descriptor, which the caller owns.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

namespace parlox_testkit {

class PipeLines {
 public:
  explicit PipeLines(int fd) : fd_(fd) {}

  // The next line without its line feed; nothing when `limit` passes or the input ends first.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto at = pending_.find('\n'); at != std::string::npos) {
        std::string out = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char buffer[8192];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        return std::nullopt;
      }
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace parlox_testkit
