// A program started as a child process for end-to-end runs: its standard input is a pipe the
// caller holds (closing it is how daemons and MCP servers are told to stop), its standard
// output is either a pipe read line by line or the null device, and its standard error goes
// to a file. It is stopped when dropped: its input closed, a grace period to end on its own,
// then SIGKILL.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlox_testkit {

class ChildProcess {
 public:
  struct Spawn {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // the child's whole environment
    std::filesystem::path stderr_file;
    bool pipe_stdout = false;  // read it with read_line(); otherwise the null device
    std::chrono::milliseconds grace = std::chrono::seconds(10);  // before SIGKILL when dropped
  };

  // Fails with the system's text when the program cannot be started.
  static std::expected<ChildProcess, std::string> start(Spawn spawn);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool write_input(std::string_view text) const;
  void close_input();
  void signal(int sig) const;

  // The exit status once the child has ended within `limit` (128 + the signal when a signal
  // ended it); nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Closes the input, waits up to `grace` and then kills; the final status.
  int stop(std::chrono::milliseconds grace);

  // The next line of standard output (without its line feed) within `limit`; nothing at the
  // end of output or when the time is up.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);

  // What the child wrote to standard error so far.
  std::string err() const;
  // Waits until standard error holds `text`, or the child ends, or `limit` passes.
  bool logged(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;  // read from standard output, not yet a whole line
  std::filesystem::path err_;
  std::chrono::milliseconds grace_{0};
  std::optional<int> status_;
};

}  // namespace parlox_testkit
