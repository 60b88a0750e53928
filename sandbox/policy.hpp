// The confinement policy of one sandboxed run (what it may read, write, execute and reach), its
// Seatbelt profile text for macOS `sandbox-exec`, and the `sandbox-exec` command with a cleaned
// environment. The profile denies by default, allows reading the file system, hides the private
// places and then opens exactly the run's own paths again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sandbox/command.hpp"

namespace parlox_sandbox {

// The library's error.
class SandboxError {
 public:
  struct Unsupported {
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct InvalidPath {
    std::filesystem::path path;
    std::string reason;
    friend bool operator==(const InvalidPath&, const InvalidPath&) = default;
  };

  static SandboxError unsupported() { return SandboxError(Unsupported{}); }
  static SandboxError invalid_path(std::filesystem::path path, std::string reason) {
    return SandboxError(InvalidPath{std::move(path), std::move(reason)});
  }

  const InvalidPath* invalid() const { return std::get_if<InvalidPath>(&value_); }
  bool is_unsupported() const { return std::holds_alternative<Unsupported>(value_); }

  // "no sandbox is implemented for this platform", or "{path}: {reason}".
  std::string display() const;

  friend bool operator==(const SandboxError&, const SandboxError&) = default;

 private:
  explicit SandboxError(std::variant<Unsupported, InvalidPath> v) : value_(std::move(v)) {}
  std::variant<Unsupported, InvalidPath> value_;
};

namespace policy {

// Answers a variable name with the daemon's value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
std::optional<std::string> process_env(std::string_view name);

// Private places hidden from reading and executing, in order.
inline constexpr std::string_view kHidden[] = {
    "/Users",       "/Volumes",           "/private/var/root",    "/private/var/folders",
    "/private/tmp", "/Library/Keychains", "/private/var/db/sudo",
};

// Variables copied from the daemon's environment into a confined run, when set.
inline constexpr std::string_view kPassedEnv[] = {"PATH", "LANG",    "LC_ALL", "LC_CTYPE",
                                                  "USER", "LOGNAME", "SHELL"};

// True when "/usr/bin/sandbox-exec" exists and is a regular file.
bool supported();

// The quoted profile string of a path: valid UTF-8, absolute and free of control characters
// (below 0x20, 0x7F, 0x80 to 0x9F), backslashes and double quotes escaped, in double quotes.
[[nodiscard]] std::expected<std::string, SandboxError> literal(const std::filesystem::path& path);

// The resolved form of the longest existing leading part of `path`, followed by the rest
// unchanged; `path` itself when no part resolves. Never fails.
std::filesystem::path resolve_existing_part(const std::filesystem::path& path);

// True when `path` is `base` or lies below it, compared component by component.
bool inside(const std::filesystem::path& path, const std::filesystem::path& base);

struct Policy {
  std::filesystem::path home;                      // the child's HOME
  std::vector<std::filesystem::path> readable;     // read and execute, with everything below
  std::vector<std::filesystem::path> writable;     // read, execute and write, likewise
  std::vector<std::filesystem::path> sockets;      // Unix socket files the child may reach
  std::vector<std::uint16_t> ports;                // loopback ports it may bind and reach
  std::vector<std::filesystem::path> socket_dirs;  // where it may bind and reach Unix sockets
  std::vector<std::filesystem::path> deny_write;   // never written, even inside `writable`
  std::vector<std::filesystem::path> read_write;   // files it may read and write
  std::optional<std::uint16_t> proxy_port;         // the egress proxy's loopback port
  // Private places hidden wherever they lie, besides kHidden and `home`: the program home and
  // the key store. The run's own paths inside them stay reachable.
  std::vector<std::filesystem::path> hidden;

  // Every path resolved: `home`, `readable`, `writable` and `socket_dirs` must exist;
  // `deny_write` and `hidden` go through resolve_existing_part; `read_write` and `sockets` need an
  // existing parent. Lists keep their order and duplicates.
  [[nodiscard]] std::expected<Policy, SandboxError> canonical() const;

  // The Seatbelt profile of a resolved policy; fails on a path that cannot be quoted.
  [[nodiscard]] std::expected<std::string, SandboxError> seatbelt() const;

  // The `sandbox-exec` command running `program` with `args` under this policy: Unsupported
  // without sandbox-exec, else as `seatbelt_command`.
  [[nodiscard]] std::expected<PreparedCommand, SandboxError> command(
      const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, const std::filesystem::path& tmp_dir,
      const EnvLookup& lookup = process_env) const;

  // The policy resolved, its profile built, and the command "/usr/bin/sandbox-exec -p
  // <profile> <program> <args...>" with an environment of the kPassedEnv variables that are
  // set, HOME (resolved), TMPDIR (as given), TERM=dumb, then every pair of `env`.
  [[nodiscard]] std::expected<PreparedCommand, SandboxError> seatbelt_command(
      const std::string& program, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, const std::filesystem::path& tmp_dir,
      const EnvLookup& lookup = process_env) const;

  // The environment every confined run starts from: the kPassedEnv variables that are set,
  // HOME, TMPDIR and TERM=dumb, then every pair of `env` in key order.
  std::map<std::string, std::string> environment(const std::map<std::string, std::string>& env,
                                                 const std::filesystem::path& tmp_dir,
                                                 const EnvLookup& lookup) const;
};

}  // namespace policy
}  // namespace parlox_sandbox
