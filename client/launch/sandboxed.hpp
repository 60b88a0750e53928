// The launcher of agent runtimes: turns the description of one run into the command that starts
// it, on the host with the whitelisted environment at L4, confined behind a loopback egress
// proxy at L1 to L3 (Seatbelt where sandbox-exec exists, bubblewrap on Linux). It never starts
// the command: the caller sets the working directory and the standard streams, spawns it, and
// keeps the returned guard for as long as the child runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/launch/bound_paths.hpp"
#include "client/launch/host_execution.hpp"
#include "client/launch/runtime_install.hpp"
#include "client/state/error.hpp"
#include "client/state/platform.hpp"
#include "sandbox/bwrap.hpp"

namespace parlox_client::sandboxed {

// The description of one run (the task engine fills it; "~" in the text lists is the owner's
// home).
struct Launch {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::filesystem::path workspace;  // readable at L1, writable at L2 and L3
  std::filesystem::path run_dir;    // always writable
  std::filesystem::path tmp_dir;    // TMPDIR (and at L4 also TMP and TEMP)
  std::vector<std::string> write_dirs;
  std::vector<std::string> deny_write;
  std::vector<std::filesystem::path> read_paths;
  std::vector<std::string> read_dirs;
  std::vector<std::string> lock_files;
  std::vector<std::string> net_allow;
  std::vector<std::string> trusted_env;
  std::vector<std::filesystem::path> sockets;
  std::vector<std::uint16_t> ports;
  std::vector<std::filesystem::path> socket_dirs;
  std::vector<std::filesystem::path> extra_read;
  // Folders any run may write besides this run's own (every configured workspace): no link in
  // them is followed on the way to a read folder (`read_paths`, `read_dirs`).
  std::vector<std::filesystem::path> run_writable;
  int level = 1;  // grant level 1 to 4; 4 runs on the host
  // The ports a run and its runtime's server share when each is confined in a network of its
  // own (bubblewrap); the host and Seatbelt runs share the machine's loopback and ignore it.
  std::optional<parlox_sandbox::bwrap::SharedPorts> shared_ports;
};

// The prepared command and what must live as long as the child (the run's proxy at L1 to L3).
struct Launched {
  platform::Command command;
  std::shared_ptr<void> guard;
  // Where this side reaches each port the command serves from a network of its own (a Unix
  // socket); a port not in it is the machine's loopback port.
  std::map<std::uint16_t, std::filesystem::path> served_ports;
};

// How confinement is done on this machine.
enum class Backend : std::uint8_t { kNone, kSeatbelt, kBubblewrap };

struct SandboxedOptions {
  // The Linux backend; its forwarder defaults to this program.
  parlox_sandbox::bwrap::Options bwrap;
  host_execution::Lookup lookup = host_execution::process_lookup;
  // Places no confined run sees wherever they lie, besides the homes and temporary folders: the
  // program home (whose keys and database a run must never read). `for_current_user` adds the
  // key store's folder.
  std::vector<std::filesystem::path> hidden;
  // The program home: the daemon's own folder, trusted by its path. The run's folders inside it
  // (its scratch, its private runtime home) are opened from it without following links, and a
  // link or file a run left in the place of one is removed and the folder made anew.
  std::filesystem::path own;
};

class Sandboxed {
 public:
  // A launcher for the user of this process: nothing when HOME is unset or empty. Under the
  // desktop App (VEMO_DESKTOP_MANAGED "1") an absolute, existing VEMO_WORKSPACE_USER_HOME is the
  // workspace owner's home. The backend is chosen here: Seatbelt when sandbox-exec exists, else
  // bubblewrap when its start-up probe confines a run (blocking for one short run), else none.
  // Proxies run on `ex`.
  static std::optional<Sandboxed> for_current_user(boost::asio::any_io_executor ex,
                                                   SandboxedOptions options = {});

  // Whether runs can be confined on this machine.
  bool available() const { return backend_ != Backend::kNone; }
  Backend backend() const { return backend_; }

  // The command of one run, or "sandbox: {}" with the sandbox's or the proxy's error text.
  [[nodiscard]] std::expected<Launched, error::Error> command(const Launch& launch) const;

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& workspace_user_home() const { return workspace_user_home_; }

  // For tests: a launcher with the given paths and backend.
  Sandboxed(boost::asio::any_io_executor ex, std::filesystem::path home,
            std::filesystem::path workspace_user_home, Backend backend, SandboxedOptions options);

 private:
  std::expected<Launched, error::Error> host_command(const Launch& launch) const;
  std::expected<Launched, error::Error> confined_command(const Launch& launch) const;
  // What a confined run gets bound, each opened by `bound` and named by where it was opened.
  struct Opened {
    std::vector<std::filesystem::path> readable;
    std::vector<std::filesystem::path> writable;
    std::vector<std::filesystem::path> socket_dirs;
  };
  std::expected<Opened, error::Error> open_bound(
      bound_paths::BoundPaths& bound, const Launch& launch,
      const std::vector<std::filesystem::path>& write_dirs,
      const std::vector<std::filesystem::path>& install) const;
  // What bounds the search for the runtime's installed files: the homes and the hidden places
  // are never offered, the run's writable folders and the private places never read.
  runtime_install::Bounds install_bounds(const Launch& launch,
                                         const std::vector<std::filesystem::path>& writable) const;

  boost::asio::any_io_executor ex_;
  std::filesystem::path home_;
  std::filesystem::path workspace_user_home_;
  Backend backend_ = Backend::kNone;
  SandboxedOptions options_;
};

// "~" is `home`, "~/rest" is home joined with rest; anything else is unchanged.
std::filesystem::path expand(const std::string& pattern, const std::filesystem::path& home);

// The files a lock pattern names: its "*" directory components matched against existing
// directories (symbolic links not followed), the last component kept as written, results that
// are symbolic links dropped; sorted.
std::vector<std::filesystem::path> lock_paths(const std::string& pattern,
                                              const std::filesystem::path& home);

}  // namespace parlox_client::sandboxed
