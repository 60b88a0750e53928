// A runtime's own long-running local server, started beside a run: the fresh secret that
// protects it, starting it and waiting until it is ready (its loopback port accepts
// connections, or, confined in a network of its own, it answers through its port's socket),
// and stopping it again with its whole process group. The process itself is reached through
// `Spawner` and `Process`, so tests can stand in for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "client/state/error.hpp"
#include "client/state/platform.hpp"

namespace parlox_client::runtime_server {

namespace fs = std::filesystem;
using Duration = std::chrono::steady_clock::duration;

// 32 lower-case hexadecimal characters from 16 bytes of the operating system's random source;
// a new one for every run, never stored. Fails only when the random source does.
[[nodiscard]] std::expected<std::string, error::Error> secret();

// One started server: the leader of its own process group, its standard error captured.
class Process {
 public:
  virtual ~Process() = default;
  // The exit status in the platform's wording ("exit status: 1", "signal: 9") once the
  // process has exited; nothing while it runs. Never waits.
  virtual std::optional<std::string> exited() = 0;
  // SIGTERM to the process alone.
  virtual void terminate() = 0;
  // Waits at most `limit` for the process to exit; whether it did.
  virtual boost::asio::awaitable<bool> wait_for(Duration limit) = 0;
  // SIGKILL to the whole process group and to the process, which is then reaped. Harmless
  // when it is gone already; never fails.
  virtual void kill_group() = 0;
  // The captured standard error as lossy UTF-8, waiting at most `grace` for its end.
  virtual boost::asio::awaitable<std::string> finish_stderr(Duration grace) = 0;
};

// Starts server processes.
class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts `command` in `dir` as the leader of a new process group, standard input and output
  // on the null device, standard error captured up to `stderr_limit` bytes (the rest read and
  // dropped). The operating system's error when it cannot start.
  virtual std::expected<std::unique_ptr<Process>, std::error_code> spawn(
      const platform::Command& command, const fs::path& dir, std::size_t stderr_limit) = 0;
};

// Server processes as children of this process, on the shared child-process layer: each leads
// its own process group, its standard error is read in the background on `ex`, and a killed
// server still dying is reaped there too, so no event-loop thread waits for it.
class ChildSpawner final : public Spawner {
 public:
  explicit ChildSpawner(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  std::expected<std::unique_ptr<Process>, std::error_code> spawn(const platform::Command& command,
                                                                 const fs::path& dir,
                                                                 std::size_t stderr_limit) override;

 private:
  boost::asio::any_io_executor ex_;
};

struct ServerOptions {
  std::chrono::milliseconds ready_within{30'000};
  std::chrono::milliseconds poll{100};  // a readiness try begins this often
  // The longest a readiness request through the relay socket waits for its answer before it
  // is made again: a server may take a request that comes while it starts and never answer it.
  std::chrono::milliseconds request_limit{100};
  std::chrono::milliseconds term_grace{3'000};  // between SIGTERM and the group kill
  std::chrono::milliseconds drain{2'000};       // for the rest of standard error
  std::size_t stderr_limit = 65'536;
};

// A running server, owned by its run. Dropping it kills the server's process group.
class Running {
 public:
  Running() = default;  // no server
  Running(std::unique_ptr<Process> process, ServerOptions options)
      : process_(std::move(process)), options_(options) {}
  Running(Running&&) noexcept = default;
  Running& operator=(Running&&) = delete;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running();

  // Kills the group, reaps the server and gives its standard error. Never fails; a second
  // call gives the empty text.
  boost::asio::awaitable<std::string> finish();
  // SIGTERM first, up to `term_grace` to exit, then `finish`; the standard error is also
  // written to `log_file` when one is given (on `blocking`, a blocking pool; in its folder with
  // `confined::write`, so a link at that name is replaced, not followed; a failure is ignored).
  boost::asio::awaitable<std::string> stop(std::optional<fs::path> log_file,
                                           boost::asio::any_io_executor blocking);

 private:
  std::unique_ptr<Process> process_;
  ServerOptions options_;
};

// Starts the server's `command` (built by the run's launcher) in `dir` and waits, trying every
// `poll`, until it is ready: until 127.0.0.1:`port` accepts a connection or, when the server is
// confined in a network of its own and its port is reached through the relay socket
// `port_socket`, until an HTTP request sent through that socket gets the server's answer within
// `request_limit` (the relay takes connections before the server listens, so only an answer
// shows the server is up; an unanswered request is given up and made anew). The server can write
// the socket's folder: the socket is reached only when it lies there itself, through the
// descriptor it was checked by, and a link or other file in its place is never tried again, the
// server then never ready. Fails with "the
// runtime's server did not start: {}", "the runtime's server exited ({}) before it was ready: {}"
// or "the runtime's server was not ready within {} seconds: {}", the server then stopped with its
// group.
boost::asio::awaitable<std::expected<Running, std::string>> start(
    Spawner& spawner, platform::Command command, fs::path dir, std::uint16_t port,
    ServerOptions options = {}, std::optional<fs::path> port_socket = std::nullopt);

// "exit status: N" for a normal exit, "signal: N" for a process ended by a signal.
std::string exit_text(std::optional<int> code, int signal);

}  // namespace parlox_client::runtime_server
