/*
 * Turns a launch request into a command ready to start, either on the host with a rebuilt
 * environment (level 4 and up) or confined by the platform's sandbox. A factory settles the home
 * folders, the hidden paths and the backend once. A confined launch then works out which install
 * folders to show, opens the paths to bind, starts its own proxy, fills in a policy and has the
 * backend render it. Opening comes before the policy, which names the paths as they were opened.
 * The result shares ownership of a guard that keeps the proxy running.
 */
#include "client/launch/sandboxed.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "client/launch/egress_dirs.hpp"
#include "client/launch/runtime_install.hpp"
#include "client/state/confined.hpp"
#include "client/state/keychain.hpp"
#include "sandbox/policy.hpp"
#include "sandbox/proxy.hpp"

namespace parlox_client::sandboxed {

namespace fs = std::filesystem;
namespace policy = parlox_sandbox::policy;
namespace bwrap = parlox_sandbox::bwrap;

namespace {

bool is_dir(const fs::path& p) {
  // The error code overload keeps a missing or unreadable path from throwing; it just counts as no
  // directory. Links are followed, unlike in `is_link`.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_link(const fs::path& p) {
  std::error_code ec;
  // `symlink_status` looks at the last component itself, so a dangling link still counts as a link
  // and a missing path does not.
  return fs::is_symlink(fs::symlink_status(p, ec));
}

// bubblewrap binds only files that exist, and inside the sandbox the folder of a lock file is
// read-only: a lock file the runtime would create itself is made empty beforehand.
void create_missing(const std::vector<fs::path>& files) {
  for (const fs::path& f : files) {
    // O_EXCL leaves an existing file untouched and fails on a link at that name, dangling or not.
    // A failed open is passed over, since the file being there already is the ordinary case.
    const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

error::Error refused(const std::string& text) { return error::Error::invalid("sandbox: " + text); }

platform::Command to_command(const parlox_sandbox::PreparedCommand& prepared) {
  platform::Command c(prepared.program);
  c.args(prepared.args);
  // Cleared before the prepared variables go in, so the child gets those alone and inherits
  // nothing from this process.
  c.env_clear();
  for (const auto& [name, value] : prepared.env) {
    c.env(name, value);
  }
  return c;
}

// What a confined run holds on to: its proxy and, on Linux, the private directory of the
// proxy's socket.
struct RunGuard {
  std::optional<parlox_sandbox::proxy::Proxy> proxy;
  fs::path socket_dir;
  ~RunGuard() {
    // The proxy goes first because its socket lies in the folder removed next; members would
    // otherwise be destroyed only after this body has run.
    proxy.reset();
    // Empty under Seatbelt, where no socket folder is made.
    if (!socket_dir.empty()) {
      std::error_code ec;
      fs::remove_all(socket_dir, ec);
    }
  }
};

}  // namespace

// Only a bare "~" or a leading "~/" is replaced: with home /home/u, "~/.cache" gives
// /home/u/.cache, while "~bob/x" comes back unchanged.
fs::path expand(const std::string& pattern, const fs::path& home) {
  if (pattern == "~") {
    return home;
  }
  if (pattern.starts_with("~/")) {
    return home / pattern.substr(2);
  }
  return pattern;
}

std::vector<fs::path> lock_paths(const std::string& pattern, const fs::path& home) {
  const fs::path expanded = expand(pattern, home);
  if (!expanded.has_parent_path() || !expanded.has_filename()) {
    return {};
  }
  std::vector<fs::path> candidates{fs::path()};
  for (const fs::path& part : expanded.parent_path()) {
    std::vector<fs::path> next;
    for (const fs::path& c : candidates) {
      if (part != "*") {
        next.push_back(c / part);
        continue;
      }
      std::error_code ec;
      // A folder that cannot be listed adds nothing, and an error midway keeps the entries found
      // so far.
      for (fs::directory_iterator it(c, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // `is_directory` follows links, so the second test is what keeps a linked folder from
        // leading the pattern elsewhere.
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
          next.push_back(it->path());
        }
      }
    }
    candidates = std::move(next);
  }
  std::vector<fs::path> out;
  for (const fs::path& c : candidates) {
    // Literal components were joined without a look at the disk, so this is where folders that do
    // not exist drop out.
    if (is_dir(c)) {
      fs::path file = c / expanded.filename();
      // A link is left out, but a missing file stays in the list: `create_missing` relies on
      // getting it.
      if (!is_link(file)) {
        out.push_back(std::move(file));
      }
    }
  }
  // Directory iteration has no defined order; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

Sandboxed::Sandboxed(boost::asio::any_io_executor ex, fs::path home, fs::path workspace_user_home,
                     Backend backend, SandboxedOptions options)
    : ex_(std::move(ex)),
      home_(std::move(home)),
      workspace_user_home_(std::move(workspace_user_home)),
      backend_(backend),
      options_(std::move(options)) {}

std::optional<Sandboxed> Sandboxed::for_current_user(boost::asio::any_io_executor ex,
                                                     SandboxedOptions options) {
  const auto home = options.lookup("HOME");
  if (!home || home->empty()) {
    return std::nullopt;
  }
  fs::path workspace_user_home = *home;
  // The other home is taken only in managed mode and when it is an absolute path to an existing
  // folder; otherwise HOME quietly stays in use.
  if (options.lookup("VEMO_DESKTOP_MANAGED") == "1") {
    if (auto owner = options.lookup("VEMO_WORKSPACE_USER_HOME")) {
      const fs::path p = *owner;
      if (p.is_absolute() && is_dir(p)) {
        workspace_user_home = p;
      }
    }
  }
  // Added before `options` is moved into the object, so both the install bounds and the policy
  // treat the keychain's folder as hidden.
  if (auto keys = keychain::FileKeychain::user_default()) {
    options.hidden.push_back(keys->root());
  }
  Backend backend = Backend::kNone;
  if (policy::supported()) {
    backend = Backend::kSeatbelt;
  } else {
    // Must be filled in before the probe, which is handed these options. The default is the
    // running executable itself; a failed read leaves it empty.
    if (options.bwrap.forwarder.empty()) {
      std::error_code ec;
      options.bwrap.forwarder = fs::read_symlink("/proc/self/exe", ec);
    }
    // When the probe fails the backend stays `kNone`: confined launches are then refused rather
    // than run on the host, and level 4 still works.
    if (bwrap::probe(options.bwrap)) {
      backend = Backend::kBubblewrap;
    }
  }
  return Sandboxed(std::move(ex), *home, std::move(workspace_user_home), backend,
                   std::move(options));
}

std::expected<Launched, error::Error> Sandboxed::command(const Launch& launch) const {
  if (launch.level >= 4) {
    return host_command(launch);
  }
  return confined_command(launch);
}

std::expected<Launched, error::Error> Sandboxed::host_command(const Launch& launch) const {
  // Later assignments win: host environment, then trusted variables, then the launch's own, then
  // HOME and the temporary folders. A launch that sets HOME or TMPDIR itself is therefore
  // overridden.
  auto env = host_execution::environment(workspace_user_home_, options_.lookup);
  for (const std::string& name : launch.trusted_env) {
    if (auto value = options_.lookup(name)) {
      env[name] = std::move(*value);
    }
  }
  for (const auto& [name, value] : launch.env) {
    env[name] = value;
  }
  env["HOME"] = platform::utf8_lossy(workspace_user_home_.string());
  const std::string tmp = platform::utf8_lossy(launch.tmp_dir.string());
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    env[name] = tmp;
  }
  platform::Command c(launch.program);
  c.args(launch.args);
  c.env_clear();
  for (const auto& [name, value] : env) {
    c.env(name, value);
  }
  // No guard: a host run has no proxy or socket folder to keep.
  return Launched{std::move(c), nullptr, {}};
}

// Hidden folders from the options go into both lists, while the folders this run may write, and
// its socket folders, count only as untrusted.
runtime_install::Bounds Sandboxed::install_bounds(const Launch& launch,
                                                  const std::vector<fs::path>& writable) const {
  runtime_install::Bounds b;
  b.tops = {home_, workspace_user_home_};
  b.tops.insert(b.tops.end(), std::begin(bwrap::kHidden), std::end(bwrap::kHidden));
  b.tops.insert(b.tops.end(), std::begin(policy::kHidden), std::end(policy::kHidden));
  b.tops.insert(b.tops.end(), options_.hidden.begin(), options_.hidden.end());
  b.untrusted = writable;
  b.untrusted.insert(b.untrusted.end(), launch.socket_dirs.begin(), launch.socket_dirs.end());
  b.untrusted.insert(b.untrusted.end(), options_.hidden.begin(), options_.hidden.end());
  // Compared with real paths.
  for (auto* list : {&b.tops, &b.untrusted}) {
    for (fs::path& p : *list) {
      p = policy::resolve_existing_part(p);
    }
  }
  return b;
}

// Every path bound is opened here, and named in the policy by where it was opened: a run may
// have swapped a folder of its home or of a workspace for a link since it was checked.
std::expected<Sandboxed::Opened, error::Error> Sandboxed::open_bound(
    bound_paths::BoundPaths& bound, const Launch& launch, const std::vector<fs::path>& write_dirs,
    const std::vector<fs::path>& install) const {
  using bound_paths::Open;
  Opened out;
  // `path` is a reference, so what it points to must outlive the loop below. That is why
  // `read_dirs` is filled completely before its elements are entered, and `workspace` is a named
  // local.
  struct Entry {
    const fs::path& path;
    Open how;
    std::vector<fs::path>* into;
    bool optional;  // skipped when missing
  };
  std::vector<fs::path> read_dirs;
  for (const std::string& dir : launch.read_dirs) {
    // A missing read folder is dropped here, whereas a missing entry of `read_paths` refuses the
    // launch.
    if (fs::path p = expand(dir, home_); is_dir(p)) {
      read_dirs.push_back(std::move(p));
    }
  }
  std::vector<Entry> entries;
  for (const auto* list : {&launch.read_paths, &std::as_const(read_dirs)}) {
    for (const fs::path& p : *list) {
      entries.push_back({p, Open::kRead, &out.readable, false});
    }
  }
  entries.push_back({launch.run_dir, Open::kOwned, &out.writable, false});
  for (const fs::path& p : write_dirs) {
    entries.push_back({p, Open::kOwned, &out.writable, true});
  }
  // The scratch directory is the daemon's own; a workspace must be where it is configured. The
  // home and the folders above it are the owner's: one under the home is opened by the home's
  // real path (its links followed here, once), as the run's check named it.
  const fs::path workspace = !options_.own.empty() && policy::inside(launch.workspace, options_.own)
                                 ? launch.workspace
                                 : confined::under_real_home(launch.workspace, home_);
  // Up to level 1 the workspace is bound read-only; `confined_command` draws the same line when it
  // lists writable folders.
  entries.push_back(
      {workspace, Open::kOwned, launch.level <= 1 ? &out.readable : &out.writable, false});
  for (const auto* list : {&install, &launch.extra_read}) {
    for (const fs::path& p : *list) {
      entries.push_back({p, Open::kResolved, &out.readable, false});
    }
  }
  for (const fs::path& p : launch.socket_dirs) {
    entries.push_back({p, Open::kOwned, &out.socket_dirs, false});
  }
  for (const Entry& e : entries) {
    auto real = bound.open(e.path, e.how);
    if (real) {
      // Keeps the path that opening returned, not the one asked for.
      e.into->push_back(std::move(*real));
    } else if (!e.optional || !real.error().missing) {
      return std::unexpected(refused(real.error().text));
    }
  }
  return out;
}

std::expected<Launched, error::Error> Sandboxed::confined_command(const Launch& launch) const {
  // Refused before anything is opened or started; there is no fallback to the host.
  if (backend_ == Backend::kNone) {
    return std::unexpected(refused(parlox_sandbox::SandboxError::unsupported().display()));
  }
  std::vector<fs::path> write_dirs;
  for (const std::string& dir : launch.write_dirs) {
    write_dirs.push_back(expand(dir, home_));
  }
  std::vector<fs::path> install;
  std::string program = launch.program;
  // A program that is not found is no error here: its name goes on as given, with no install
  // folders to show.
  if (auto found = platform::find_program(launch.program)) {
    if (auto real = platform::real_path(*found)) {
      std::vector<fs::path> writable{launch.run_dir};
      writable.insert(writable.end(), write_dirs.begin(), write_dirs.end());
      if (launch.level > 1) {
        writable.push_back(launch.workspace);
      }
      const auto path_var = launch.env.contains("PATH") ? std::optional(launch.env.at("PATH"))
                                                        : options_.lookup("PATH");
      install =
          runtime_install::visible(*real, path_var.value_or(""), install_bounds(launch, writable));
      // Package managers install programs as links; the sandbox runs the real file.
      if (is_link(*found)) {
        program = real->string();
      }
    }
  }

  // A read folder may lie in a workspace or a run's own folder: a run may have left a link
  // there that no later run may be shown the target of.
  bound_paths::ReadBounds reads{home_, options_.own, launch.run_writable};
  for (const auto* list : {&std::as_const(write_dirs), &launch.socket_dirs}) {
    reads.writable.insert(reads.writable.end(), list->begin(), list->end());
  }
  reads.writable.push_back(launch.run_dir);
  // Listed at every level, unlike in `writable` above: a read-only run can still meet a link left
  // by an earlier run that could write.
  reads.writable.push_back(launch.workspace);
  bound_paths::BoundPaths bound(options_.own, std::move(reads));
  auto opened = open_bound(bound, launch, write_dirs, install);
  if (!opened) {
    return std::unexpected(opened.error());
  }

  // Made before the socket folder, so that a proxy that fails to start still has its folder
  // removed on the early return.
  auto guard = std::make_shared<RunGuard>();
  parlox_sandbox::proxy::ProxyOptions proxy_options;
  if (backend_ == Backend::kBubblewrap) {
    auto made = make_egress_dir();
    if (!made) {
      return std::unexpected(refused(made.error().message()));
    }
    guard->socket_dir = std::move(*made);
    proxy_options.unix_socket = guard->socket_dir / "egress.sock";
  }
  auto proxy = parlox_sandbox::proxy::Proxy::start(ex_, launch.net_allow, proxy_options);
  if (!proxy) {
    return std::unexpected(refused(proxy.error().message()));
  }
  // The port and the variables are read before the proxy is moved into the guard.
  const std::uint16_t proxy_port = proxy->port();
  std::map<std::string, std::string> env = launch.env;
  for (const auto& [name, value] : proxy->env()) {
    env[name] = value;
  }
  guard->proxy.emplace(std::move(*proxy));
  // Applied last, so a trusted variable beats both the launch's and the proxy's value of the same
  // name, the reverse of its rank against the launch's in `host_command`.
  for (const std::string& name : launch.trusted_env) {
    if (auto value = options_.lookup(name)) {
      env[name] = std::move(*value);
    }
  }

  policy::Policy p;
  p.home = home_;
  p.readable = std::move(opened->readable);
  p.writable = std::move(opened->writable);
  p.sockets = launch.sockets;
  p.ports = launch.ports;
  p.socket_dirs = std::move(opened->socket_dirs);
  for (const std::string& d : launch.deny_write) {
    p.deny_write.push_back(expand(d, home_));
  }
  for (const std::string& pattern : launch.lock_files) {
    auto files = lock_paths(pattern, home_);
    if (backend_ == Backend::kBubblewrap) {
      create_missing(files);
    }
    p.read_write.insert(p.read_write.end(), files.begin(), files.end());
  }
  p.proxy_port = proxy_port;
  p.hidden = options_.hidden;

  const policy::EnvLookup lookup = options_.lookup;
  // Ports are shared only under bubblewrap, when the launch asks for it and has ports to share.
  const bool shares = backend_ == Backend::kBubblewrap && launch.shared_ports && !p.ports.empty();
  auto prepared =
      backend_ == Backend::kSeatbelt
          ? p.command(program, launch.args, env, launch.tmp_dir, lookup)
          : bwrap::command(p, program, launch.args, env, launch.tmp_dir, proxy_options.unix_socket,
                           options_.bwrap, lookup,
                           shares ? launch.shared_ports : std::optional<bwrap::SharedPorts>(),
                           bound.descriptors());
  if (!prepared) {
    return std::unexpected(refused(prepared.error().display()));
  }
  // Whoever holds the result must keep the guard for the whole run: dropping its last reference
  // stops the proxy and deletes the socket folder.
  Launched out{to_command(*prepared), std::move(guard), {}};
  for (const int fd : prepared->fds) {
    out.command.pass(bound.shared(fd));
  }
  // Stays empty unless ports are shared and served; then each port maps to its socket in the
  // shared folder, which is where a caller reaches the confined server.
  if (shares && launch.shared_ports->serves) {
    for (const std::uint16_t port : p.ports) {
      out.served_ports[port] = bwrap::port_socket(launch.shared_ports->dir, port);
    }
  }
  return out;
}

}  // namespace parlox_client::sandboxed
