// The Linux backend of the confinement policy, under bubblewrap: a read-only root with the
// private places (homes, temporary directories, /run, mounted media) covered by empty file
// systems, the policy's paths bound back, deny-write paths bound read-only last, and new user,
// PID (with a fresh /proc), IPC, UTS and network namespaces, all capabilities dropped. The only
// way out is the egress proxy: its Unix socket is bound in, and a small forwarder of our own
// program listens on the proxy's loopback port inside the namespace and starts the runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/command.hpp"
#include "sandbox/policy.hpp"

namespace parlox_sandbox::bwrap {

// Where the proxy's socket appears inside the sandbox.
inline constexpr std::string_view kProxySocketInside = "/run/parlox/egress.sock";

// The hidden subcommand of our program that runs the forwarder.
inline constexpr std::string_view kForwardCommand = "__egress-forward";

// Places covered by an empty file system (those that exist), besides the policy's home.
inline constexpr std::string_view kHidden[] = {
    "/home", "/root",  "/tmp",          "/var/tmp",         "/run",
    "/mnt",  "/media", "/var/lib/sudo", "/etc/ssl/private",
};

// The folders to cover for `names` (kHidden): each that is a folder; for one that is a link to
// a folder (a `/home` that leads to `/var/home`), the folder it leads to, since covering the
// link's own path would leave what lies behind it in view. A link to "/" or to nothing is left.
[[nodiscard]] std::vector<std::filesystem::path> hidden_places(
    std::span<const std::string_view> names);

// Where the run's shared ports appear inside the sandbox.
inline constexpr std::string_view kPortsInside = "/run/parlox/ports";

// The loopback ports of one run shared between its sandboxes (a runtime's server and the
// runtime that uses it): each port travels through a Unix socket in `dir`, a private directory
// bound into both. The sandbox whose program listens `serves` the ports; the others reach them.
struct SharedPorts {
  std::filesystem::path dir;
  bool serves = false;
};

// The socket in a shared-ports directory through which `port` travels.
std::filesystem::path port_socket(const std::filesystem::path& dir, std::uint16_t port);

struct Options {
  std::filesystem::path bwrap = "/usr/bin/bwrap";
  // Our own program, started inside as "<forwarder> __egress-forward --socket <path> --port <n>
  // -- <program> <args...>".
  std::filesystem::path forwarder;
};

// Folders (and files) the caller opened itself without following links, by their real path: the
// descriptor of each.
using Descriptors = std::map<std::filesystem::path, int>;

// The confined command of a policy, resolved like `Policy::canonical`. `proxy_socket` is the
// proxy's Unix socket on this side; with `proxy_port` set in the policy it is required.
// With `descriptors`, every readable and writable path and socket folder is bound from its
// descriptor (passed in the command's `fds`), never by a path the kernel resolves again at mount
// time; one that resolves now to a path not among them is refused with InvalidPath "changed
// after it was opened". Without, they are bound by path.
// Fails like the policy, and with InvalidPath "missing inside a writable path" for a deny-write
// path that does not exist but could be created by the run (the run is refused rather than the
// path created on the owner's disk).
[[nodiscard]] std::expected<PreparedCommand, SandboxError> command(
    const policy::Policy& policy, const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const std::filesystem::path& tmp_dir,
    const std::optional<std::filesystem::path>& proxy_socket, const Options& options,
    const policy::EnvLookup& lookup = policy::process_env,
    const std::optional<SharedPorts>& shared_ports = std::nullopt,
    const Descriptors& descriptors = {});

// Runs a confined check once: true only when bubblewrap starts and, inside, a file in a hidden
// place is invisible, the root is read-only, no network but loopback exists and the PID
// namespace is new. Blocks for the duration of one short run.
bool probe(const Options& options);

// The forwarder's body: `args` are what follows the hidden subcommand. Listens on
// 127.0.0.1:<port> and relays every connection to the proxy's Unix socket; with "--ports-dir",
// offers the "--serve-ports" of this sandbox as sockets there and listens on the
// "--reach-ports" of another sandbox, relaying to its sockets. Runs the program and returns its
// exit status (128 + signal when a signal ended it); 2 on bad arguments, 125 when it cannot
// listen.
int forward_main(const std::vector<std::string>& args);

}  // namespace parlox_sandbox::bwrap
