// The program under test running as a child for the length of a test: its standard input is a
// pipe the test writes, its standard output is a pipe the test reads line by line (or the null
// device), and its standard error goes to a file the test can read at any time.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/child_process.hpp"
#include "testkit/e2e/program.hpp"

namespace parlox_e2e {

class Child {
 public:
  // Starts the program with `args`; with `read_output` its standard output is kept for `line`.
  // A non-empty `through` is a command that runs it (the program and `args` appended), such as
  // nsenter; it must end by executing the program, whose process the child then is.
  // Dropping it closes the input, then kills the child unless it has ended within 10 s.
  Child(const std::vector<std::string>& args, const Environment& env, std::filesystem::path err,
        bool read_output = false, const std::vector<std::string>& through = {});

  void write_input(std::string_view text) const;
  void close_input();
  void signal(int sig) const;
  // The child's process id (-1 when it could not be started).
  pid_t pid() const;

  // The exit status once the child has ended within `limit`; nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Everything written to standard error so far.
  std::string err() const;
  // Waits until standard error holds `text` (or the child has ended without writing it).
  bool logged(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30));
  // The next line of standard output within `limit`, without its line feed.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::optional<parlox_testkit::ChildProcess> child_;
};

}  // namespace parlox_e2e
