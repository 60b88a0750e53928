// The program under test running as a child for the length of a test: its standard input is a
// pipe the test writes, its standard output is a pipe the test reads line by line (or the null
// device), and its standard error goes to a file the test can read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/e2e/program.hpp"
#include "testkit/pipe_lines.hpp"

namespace parlox_e2e {

class Child {
 public:
  // Starts the program with `args`; with `read_output` its standard output is kept for `line`.
  Child(const std::vector<std::string>& args, const Environment& env, std::filesystem::path err,
        bool read_output = false);
  // Closes the input, then kills the child unless it has ended within 10 s.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void write(std::string_view text) const;
  void close_input();
  void signal(int sig) const;

  // The exit status once the child has ended within `limit`; nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Everything written to standard error so far.
  std::string err() const;
  // Waits until standard error holds `text`.
  bool logged(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) const;
  // The next line of standard output within `limit`, without its line feed.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::filesystem::path err_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  parlox_testkit::PipeLines lines_{-1};
  std::optional<int> status_;
};

}  // namespace parlox_e2e
