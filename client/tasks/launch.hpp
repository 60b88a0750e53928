// What the task engine hands the launcher for one run and what it gets back: the `Launch`
// record (the invocation and every path, host, socket and port the run may use), the
// `Launcher` interface that turns it into a confined command, and the two launch helpers
// `model_args` and `free_local_port`, which registration and discovery runs use as well.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/launch/runtime_home.hpp"
#include "client/state/error.hpp"
#include "client/state/fd.hpp"
#include "client/state/platform.hpp"
#include "client/tools/task_browser.hpp"
#include "client/tools/task_tools.hpp"
#include "runtime/template.hpp"

namespace parlox_client::tasks {

using error::Error;

// The loopback ports of one run shared between the runtime and its own server when the launcher
// gives each a network of its own: every port travels through a Unix socket in `dir`, a
// private directory that both reach. The launch of the server `serves` the ports; the
// runtime's reaches them.
struct SharedPorts {
  std::filesystem::path dir;
  bool serves = false;
  friend bool operator==(const SharedPorts&, const SharedPorts&) = default;
};

// One run as preparation describes it. A "path text" may begin with "~/", which the launcher
// expands with the owner's home directory.
struct Launch {
  parlox_runtime::template_::Invocation invocation;
  std::filesystem::path dir;                  // the run directory
  std::filesystem::path scratch;              // <home>/scratch/<task_id>
  std::filesystem::path tmp;                  // <scratch>/tmp
  std::vector<std::string> home_writable;     // path texts
  std::vector<std::string> deny_write_paths;  // path texts
  std::vector<std::filesystem::path> read_dirs;
  std::vector<std::string> read_paths;  // path texts
  std::vector<std::string> lock_paths;  // path texts
  std::vector<std::string> net_allow;   // host, host:port or .suffix
  std::vector<std::string> env_pass;    // variables the run may inherit
  std::vector<std::filesystem::path> sockets;
  std::vector<std::uint16_t> ports;
  std::vector<std::filesystem::path> socket_prefixes;
  std::vector<std::filesystem::path> executables;
  // Every folder a run may write besides this run's own (each configured workspace): a read
  // folder is reached through none of their links.
  std::vector<std::filesystem::path> run_writable;
  std::uint8_t level = 1;  // 1 to 4; 4 runs on the host
  // Set for a run and its server that share `ports`; a launcher whose runs share the host's
  // loopback ignores it.
  std::optional<SharedPorts> shared_ports;
  friend bool operator==(const Launch&, const Launch&) = default;
};

// A ready-to-spawn process; its user sets the working directory and the standard streams.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // What the launcher opened for the process (the folders it binds into a sandbox): the i-th
  // is the child's descriptor 3 + i. Dropped once the process has started.
  std::vector<std::shared_ptr<const Fd>> fds;
  friend bool operator==(const Command&, const Command&) = default;
};

// `command` as a process to start in `dir`, from an empty environment plus its own, holding
// the command's descriptors.
platform::Command process_command(const Command& command, const std::filesystem::path& dir);

// The launcher's answer: the command and whatever must live as long as the process (the
// egress proxy of a confined run); dropping `keep_alive` ends what it holds.
struct Launched {
  Command command;
  std::shared_ptr<void> keep_alive;
  // Where this process reaches each shared port the command serves from a network of its own
  // (a Unix socket); a port not in it is this machine's loopback port.
  std::map<std::uint16_t, std::filesystem::path> served_ports;
};

// Builds run commands for one Agent. Shared by all runs of the Agent: `command` keeps no state
// between calls beyond what it returns.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Whether this machine can confine a run at all; when false no tasks run.
  [[nodiscard]] virtual bool available() const = 0;
  // The command for `launch`: it starts the invocation's program with its arguments, its
  // environment holds at least the invocation's environment and the set names of `env_pass`,
  // and its temporary directory is `tmp`. A refusal is an error whose text begins "sandbox: ".
  [[nodiscard]] virtual std::expected<Launched, Error> command(const Launch& launch) const = 0;
};

// Everything one prepared run needs; each owned resource is released when it is dropped.
struct PreparedRun {
  Launched launched;
  std::optional<std::pair<Launched, std::uint16_t>> server;  // with its loopback port
  std::optional<std::string> stdin_text;
  std::filesystem::path run_dir;               // the process's working directory
  std::filesystem::path result_file;           // <scratch>/result.txt
  std::optional<task_tools::Channel> channel;  // the per-task tool socket
  std::optional<std::string> session_id;       // the resumed session; none for a new session
  runtime_home::RuntimeHome runtime_home;
  std::unique_ptr<browser::TaskBrowser> browser;
};

// The extra arguments that select the Agent's configured `model` for a run of `tmpl`. A template
// without a model setting gives none (and logs a warning when a model is configured);
// otherwise the setting's `launch_args` over the runtime's own configuration file, read as text
// when it can be (a missing or unreadable file counts as no text).
std::vector<std::string> model_args(const parlox_runtime::template_::Template& tmpl,
                                    const std::optional<std::string>& model);

// A loopback TCP port held bound on 127.0.0.1 (port 0, chosen by the system) until the
// reservation goes: what binds a port on the host meanwhile (a run's egress proxy, whose number
// the sandbox's forwarder listens on beside this one) is given another number.
class PortReservation {
 public:
  [[nodiscard]] static std::expected<PortReservation, Error> make();
  std::uint16_t port() const { return port_; }

 private:
  PortReservation(Fd held, std::uint16_t port) : held_(std::move(held)), port_(port) {}
  Fd held_;
  std::uint16_t port_;
};

// A loopback TCP port that was free at the moment of the call (reserved and released again),
// or the system's error.
[[nodiscard]] std::expected<std::uint16_t, Error> free_local_port();

}  // namespace parlox_client::tasks
