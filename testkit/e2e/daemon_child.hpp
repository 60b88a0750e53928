// The real program started as a daemon for end-to-end tests: its standard input is a pipe the
// test holds, its standard error goes to a file the test reads and waits on. Dropping it kills
// a daemon that still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/e2e/program.hpp"

namespace parlox_e2e {

class DaemonChild {
 public:
  // Starts the program with `args` in an environment holding only `env`; standard error goes
  // to `err`.
  DaemonChild(const std::vector<std::string>& args, const Environment& env,
              std::filesystem::path err);
  ~DaemonChild();
  DaemonChild(const DaemonChild&) = delete;
  DaemonChild& operator=(const DaemonChild&) = delete;

  void close_input();
  void signal(int sig) const;
  void write_input(std::string_view text) const;
  // The exit status once the child has ended within `limit`; nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string err() const;
  // Waits until standard error holds `text`.
  bool logged(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

}  // namespace parlox_e2e
