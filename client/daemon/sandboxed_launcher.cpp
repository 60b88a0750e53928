/*
 * Translates a task's launch into the sandbox's description, lets the sandbox build the command,
 * and repacks the result in the form the task code expects. A sandbox error is passed on
 * unchanged.
 */
#include "client/daemon/sandboxed_launcher.hpp"

#include <string>

namespace parlox_client::daemon {

sandboxed::Launch describe(const tasks::Launch& launch) {
  sandboxed::Launch out;
  out.program = launch.invocation.program;
  out.args = launch.invocation.args;
  out.env = launch.invocation.env;
  out.workspace = launch.dir;
  out.run_dir = launch.scratch;
  out.tmp_dir = launch.tmp;
  out.write_dirs = launch.home_writable;
  out.deny_write = launch.deny_write_paths;
  out.read_paths = launch.read_dirs;
  out.read_dirs = launch.read_paths;
  out.lock_files = launch.lock_paths;
  out.net_allow = launch.net_allow;
  out.trusted_env = launch.env_pass;
  out.sockets = launch.sockets;
  out.ports = launch.ports;
  out.socket_dirs = launch.socket_prefixes;
  out.extra_read = launch.executables;
  out.run_writable = launch.run_writable;
  out.level = launch.level;
  // Stays unset when the task shares no ports; otherwise directory and served ports go over
  // together.
  if (launch.shared_ports) {
    out.shared_ports =
        parlox_sandbox::bwrap::SharedPorts{launch.shared_ports->dir, launch.shared_ports->serves};
  }
  return out;
}

std::expected<tasks::Launched, error::Error> SandboxedLauncher::command(
    const tasks::Launch& launch) const {
  auto launched = sandboxed_.command(describe(launch));
  if (!launched) {
    return std::unexpected(launched.error());
  }
  tasks::Command command;
  command.program = launched->command.program();
  command.args = launched->command.arguments();
  command.fds = launched->command.passed();
  // Splits at the first '=', so "A=b=c" gives the name "A" and the value "b=c". An entry without
  // '=' is dropped.
  for (const std::string& entry : launched->command.environment()) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) {
      command.env.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
  }
  // The guard moves out with the command, so its lifetime is now the caller's to manage.
  return tasks::Launched{std::move(command), std::move(launched->guard),
                         std::move(launched->served_ports)};
}

}  // namespace parlox_client::daemon
