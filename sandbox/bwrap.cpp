/*
 * Turns a policy into a bubblewrap command line, checks with a real run that the confinement
 * holds, and provides the relay that runs inside it. Bubblewrap mounts in argument order and a
 * later mount lies over an earlier one, so the sequence in command (root, empty file systems,
 * binds, private covers, read-only paths, sockets) carries the meaning. Descriptors collect in
 * `fds` on the way, and their position there fixes the number the child sees. Inside the sandbox,
 * forward_main opens its listeners, starts the program and leaves detached threads to carry bytes
 * between loopback ports and Unix sockets.
 */
#include "sandbox/bwrap.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace parlox_sandbox::bwrap {

namespace fs = std::filesystem;

namespace {

// Looks at the path itself, so a link that leads nowhere still counts as existing.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A link to a folder gives false; hidden_places resolves such links itself.
bool real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void add_bind(std::vector<std::string>& args, std::string_view how, const fs::path& p) {
  args.emplace_back(how);
  args.push_back(p.string());
  args.push_back(p.string());
}

// One of the run's own paths bound back: how ("--bind", "--ro-bind"), where, and the caller's
// descriptor of it when the caller opened it (-1: bound by its path).
struct Bind {
  std::string_view how;
  fs::path path;
  int fd = -1;
};

// Appends `bind`: by its descriptor, passed to the child under the next free number, or by its
// path. A descriptor serves one bind only (bubblewrap closes it once mounted), so a path bound
// twice passes it twice.
void add_bind(std::vector<std::string>& args, std::vector<int>& fds, const Bind& bind) {
  if (bind.fd < 0) {
    add_bind(args, bind.how, bind.path);
    return;
  }
  args.push_back(std::string(bind.how) + "-fd");
  // The number must be computed before the push below: with two descriptors already in `fds`, this
  // one becomes kFirstPassedFd + 2.
  args.push_back(std::to_string(kFirstPassedFd + static_cast<int>(fds.size())));
  args.push_back(bind.path.string());
  fds.push_back(bind.fd);
}

// Whether `path` lies in one of `binds` strictly inside `place`.
bool bound_inside(const std::vector<Bind>& binds, const fs::path& path, const fs::path& place) {
  return std::any_of(binds.begin(), binds.end(), [&](const Bind& bind) {
    return bind.path != place && policy::inside(bind.path, place) &&
           policy::inside(path, bind.path);
  });
}

// Covers the private `places` (the program home, the key store) with empty file systems. They
// may lie anywhere, even inside a path bound back (a workspace holding the program home), so
// they come after the binds, outer ones first, and the `binds` inside them are bound again on
// top. A place already under one of `hidden` and under no bind needs nothing. Gives the places
// covered.
std::vector<fs::path> cover(PreparedCommand& out, const std::vector<fs::path>& places,
                            const std::vector<fs::path>& hidden, const std::vector<Bind>& binds) {
  std::vector<fs::path> covered;
  for (const fs::path& h : places) {
    const bool under_hidden = std::any_of(hidden.begin(), hidden.end(), [&](const fs::path& outer) {
      return policy::inside(h, outer);
    });
    const bool exposed = std::any_of(
        binds.begin(), binds.end(), [&](const Bind& bind) { return policy::inside(h, bind.path); });
    // A place below /home with no bind around it is already gone with /home. If the workspace
    // /home/u/w is bound back and holds /home/u/w/keys, the place is exposed again and needs its
    // own cover. The root is left out, since covering it would empty the whole view.
    if (h != h.root_path() && real_directory(h) && (!under_hidden || exposed)) {
      covered.push_back(h);
    }
  }
  // An outer path is shorter than one inside it, so sorting by length puts outer places first.
  // Otherwise the binds repeated for an outer place could lie over an inner cover and show its
  // content again.
  std::sort(covered.begin(), covered.end(), [](const fs::path& a, const fs::path& b) {
    return a.native().size() < b.native().size();
  });
  for (const fs::path& h : covered) {
    out.args.insert(out.args.end(), {"--tmpfs", h.string()});
    for (const Bind& bind : binds) {
      if (bind.path != h && policy::inside(bind.path, h)) {
        // Goes through add_bind again so that a descriptor gets a second number for its second
        // mount.
        add_bind(out.args, out.fds, bind);
      }
    }
  }
  return covered;
}

}  // namespace

std::vector<fs::path> hidden_places(std::span<const std::string_view> names) {
  std::vector<fs::path> out;
  for (const std::string_view name : names) {
    const fs::path h(name);
    if (real_directory(h)) {
      out.push_back(h);
      continue;
    }
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(h, ec))) {
      continue;
    }
    const fs::path target = fs::canonical(h, ec);
    // Two links to the same folder add it once, and a link to the root is dropped because covering
    // it would hide everything.
    if (!ec && target != target.root_path() && real_directory(target) &&
        std::find(out.begin(), out.end(), target) == out.end()) {
      out.push_back(target);
    }
  }
  return out;
}

fs::path port_socket(const fs::path& dir, std::uint16_t port) {
  return dir / (std::to_string(port) + ".sock");
}

std::expected<PreparedCommand, SandboxError> command(
    const policy::Policy& policy, const std::string& program, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& env, const fs::path& tmp_dir,
    const std::optional<fs::path>& proxy_socket, const Options& options,
    const policy::EnvLookup& lookup, const std::optional<SharedPorts>& shared_ports,
    const Descriptors& descriptors) {
  auto resolved = policy.canonical();
  if (!resolved) {
    return std::unexpected(resolved.error());
  }
  // The same paths are refused as on macOS (control characters, relative leftovers).
  if (auto profile = resolved->seatbelt(); !profile) {
    return std::unexpected(profile.error());
  }
  const policy::Policy& p = *resolved;

  PreparedCommand out;
  out.program = options.bwrap.string();
  // The read-only root comes first because all other mounts are placed on it. --new-session
  // detaches the program from the controlling terminal, so it cannot push input into it, and
  // --die-with-parent ends the sandbox with its starter. The "-try" form goes on where cgroup
  // namespaces are not available.
  out.args = {"--die-with-parent",
              "--new-session",
              "--unshare-user",
              "--unshare-pid",
              "--unshare-ipc",
              "--unshare-net",
              "--unshare-uts",
              "--unshare-cgroup-try",
              "--cap-drop",
              "ALL",
              "--ro-bind",
              "/",
              "/",
              "--proc",
              "/proc",
              "--dev",
              "/dev"};
  std::vector<fs::path> hidden = hidden_places(kHidden);
  // A home of /home/u is already covered by /home, while one at /srv/u gets its own empty file
  // system. A home of "/" is skipped, which probe relies on.
  if (p.home != p.home.root_path() &&
      std::none_of(hidden.begin(), hidden.end(),
                   [&](const fs::path& h) { return policy::inside(p.home, h); })) {
    hidden.push_back(p.home);
  }
  for (const fs::path& h : hidden) {
    out.args.insert(out.args.end(), {"--tmpfs", h.string()});
  }
  std::vector<Bind> binds;
  // Read-only binds come before writable ones: with /src readable and /src/out writable, the
  // reverse order would put the read-only mount over /src/out.
  for (const auto& [how, list] :
       {std::pair{"--ro-bind", &p.readable}, std::pair{"--bind", &p.writable},
        std::pair{"--bind", &p.socket_dirs}}) {
    for (const fs::path& path : *list) {
      int fd = -1;
      if (!descriptors.empty()) {
        const auto it = descriptors.find(path);
        // Resolved now to another place than the one the caller opened: a link was put there
        // since.
        if (it == descriptors.end()) {
          return std::unexpected(SandboxError::invalid_path(path, "changed after it was opened"));
        }
        fd = it->second;
      }
      binds.push_back(Bind{how, path, fd});
    }
  }
  // Files that may not exist yet cannot be bound; they stay out of reach.
  for (const auto* list : {&p.read_write, &p.sockets}) {
    // These follow the folders so that a writable file inside a read-only folder keeps its own
    // mount on top.
    for (const fs::path& f : *list) {
      if (exists_no_follow(f)) {
        binds.push_back(Bind{"--bind", f});
      }
    }
  }
  const bool proxied = p.proxy_port.has_value();
  fs::path forwarder;
  if (proxied) {
    if (!proxy_socket) {
      return std::unexpected(SandboxError::invalid_path("", "no egress proxy socket"));
    }
    std::error_code ec;
    // The resolved path serves both as the mount point and as the program to start inside. It
    // needs its own bind because it may lie under a covered place such as /home.
    forwarder = fs::canonical(options.forwarder, ec);
    if (ec) {
      return std::unexpected(SandboxError::invalid_path(options.forwarder, ec.message()));
    }
    binds.push_back(Bind{"--ro-bind", forwarder});
  }
  for (const Bind& bind : binds) {
    add_bind(out.args, out.fds, bind);
  }
  const std::vector<fs::path> covered = cover(out, p.hidden, hidden, binds);
  // Binding a deny-write path read-only would show a covered file again.
  const auto shown = [&](const fs::path& d) {
    return std::none_of(covered.begin(), covered.end(), [&](const fs::path& h) {
      return policy::inside(d, h) && !bound_inside(binds, d, h);
    });
  };
  // Comes after the writable binds so that the read-only mount wins. A missing path under no
  // writable folder needs no mount: nothing created there would reach the disk.
  for (const fs::path& d : p.deny_write) {
    if (!shown(d)) {
      continue;
    }
    if (exists_no_follow(d)) {
      add_bind(out.args, "--ro-bind", d);
      continue;
    }
    const auto could_create = [&](const fs::path& w) { return policy::inside(d, w); };
    if (std::any_of(p.writable.begin(), p.writable.end(), could_create) ||
        std::any_of(p.socket_dirs.begin(), p.socket_dirs.end(), could_create)) {
      return std::unexpected(SandboxError::invalid_path(d, "missing inside a writable path"));
    }
  }
  // Sharing depends on the proxy because the same forwarder process carries the shared ports.
  const bool sharing = proxied && shared_ports && !p.ports.empty();
  if (proxied) {
    // The target lies under /run, so this mount has to come after the empty file system placed
    // there.
    out.args.insert(out.args.end(),
                    {"--bind", proxy_socket->string(), std::string(kProxySocketInside)});
  }
  if (sharing) {
    out.args.insert(out.args.end(),
                    {"--bind", shared_ports->dir.string(), std::string(kPortsInside)});
  }
  // Ends bubblewrap's own options; the second "--" below ends the forwarder's. Options in `args`
  // thus reach the program unread, as in `-- FORWARDER __egress-forward --socket S --port 4000 --
  // PROGRAM ARGS`.
  out.args.emplace_back("--");
  if (proxied) {
    out.args.insert(out.args.end(),
                    {forwarder.string(), std::string(kForwardCommand), "--socket",
                     std::string(kProxySocketInside), "--port", std::to_string(*p.proxy_port)});
    if (sharing) {
      std::string ports;
      for (const std::uint16_t port : p.ports) {
        ports += (ports.empty() ? "" : ",") + std::to_string(port);
      }
      out.args.insert(out.args.end(),
                      {"--ports-dir", std::string(kPortsInside),
                       shared_ports->serves ? "--serve-ports" : "--reach-ports", ports});
    }
    out.args.emplace_back("--");
  }
  out.args.push_back(program);
  out.args.insert(out.args.end(), args.begin(), args.end());
  out.env = p.environment(env, tmp_dir, lookup);
  return out;
}

namespace {

// Runs a prepared command with the null device on every standard stream; its exit status.
int run_quietly(const PreparedCommand& cmd) {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : cmd.env) {
    env_text.push_back(k + "=" + v);
  }
  // Pointers are taken only once env_text is complete, since a growing vector may move its
  // strings. The text vectors must live until posix_spawn returns; argv below follows the same
  // rule.
  std::vector<char*> envp;
  for (auto& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{cmd.program};
  argv_text.insert(argv_text.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Nothing else of this process, whatever a library opened without close-on-exec.
  pass_descriptors(actions, cmd.fds);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, cmd.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return -1;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool probe(const Options& options) {
  // mkdtemp writes the final name over the X's, so this string becomes the folder's path.
  std::string tmpl = "/tmp/parlox-probe-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return false;
  }
  const fs::path dir = tmpl;
  // Lies under /tmp, one of the covered places, so it must be visible outside and absent inside.
  const fs::path marker = dir / "visible";
  {
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f != nullptr) {
      std::fclose(f);
    }
  }
  policy::Policy p;
  p.home = "/";
  // All parts must hold: /proc works, the marker is absent, a write to the root fails,
  // /proc/net/dev has a single line with a colon (loopback alone), and the shell's process number
  // is below 10, as in a fresh PID namespace.
  const std::string script = "test -e /proc/self/status && test ! -e '" + marker.string() +
                             "' && ! ( : > /parlox-probe-write ) 2>/dev/null && "
                             "test \"$(grep -c : /proc/net/dev)\" = 1 && test $$ -lt 10";
  auto cmd = command(p, "/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, "/", std::nullopt,
                     options);
  // The marker is checked outside first: had it never been created, its absence inside would prove
  // nothing.
  const bool confined = cmd && exists_no_follow(marker) && run_quietly(*cmd) == 0;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return confined;
}

namespace {

// One side of a relay: a loopback TCP port or a Unix socket path.
struct Endpoint {
  std::uint16_t port = 0;  // 0: the Unix socket `path`
  std::string path;
};

int open_listener(const Endpoint& e) {
  if (e.port != 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(e.port);
    // Bound to loopback only, so the port is not offered on other interfaces.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // A socket file left at this path would make bind fail, so it is removed first.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, e.path.c_str(), sizeof addr.sun_path - 1);
  ::unlink(e.path.c_str());
  // The socket's mode is fixed before bind creates the file.
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int open_connection(const Endpoint& e) {
  const int fd = ::socket(e.port != 0 ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = -1;
  if (e.port != 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(e.port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, e.path.c_str(), sizeof addr.sun_path - 1);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until both ends are done; the end of one direction half-closes the other.
// Closes both.
void relay(int a, int b) {
  // One entry per direction, read from that side and written to the other. `open` counts the
  // directions that have not ended yet.
  std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
  std::array<char, 65536> buf;
  int open = 2;
  bool failed = false;
  while (open > 0 && !failed) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      failed = errno != EINTR;
      continue;
    }
    for (std::size_t i = 0; i < 2 && !failed; ++i) {
      // poll skips negative descriptors, so -1 retires a direction while the other goes on.
      // Hang-ups and errors also set revents, and the read below then reports them.
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const int to = i == 0 ? b : a;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      // Passing on only the end of writing lets a client that has finished its request still
      // receive the answer.
      if (n == 0) {
        ::shutdown(to, SHUT_WR);
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (n < 0) {
        failed = errno != EINTR;
        continue;
      }
      // send may take only part: of 100 bytes it may accept 60, then 40. MSG_NOSIGNAL turns a
      // closed peer into an error here; a SIGPIPE would end the process and every relay with it.
      for (ssize_t done = 0; done < n && !failed;) {
        const ssize_t w =
            ::send(to, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        failed = w <= 0;
        // A failed send gives -1, which must not move `done` back.
        done += std::max<ssize_t>(w, 0);
      }
    }
  }
  ::close(a);
  ::close(b);
}

// Accepts on `listener` for as long as the process lives, relaying each connection to `to`.
void serve_forever(int listener, Endpoint to) {
  // Captures by copy because the detached thread outlives this call.
  std::thread([listener, to] {
    while (true) {
      const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        // Both errors concern a single call or client, so the listener carries on.
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;
      }
      // Each connection has its own thread, so a long one does not hold up the next accept. The
      // target is opened per connection, which means it need not be listening when the route is
      // set up. From here relay owns and closes both descriptors.
      std::thread([c, to] {
        const int up = open_connection(to);
        if (up < 0) {
          ::close(c);
          return;
        }
        relay(c, up);
      }).detach();
    }
  }).detach();
}

std::vector<std::uint16_t> port_list(const std::string& text) {
  std::vector<std::uint16_t> out;
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data() + start, text.data() + comma, port);
    // Pieces that are not a whole number from 1 to 65535 are skipped without an error:
    // "3000,x,0,70000,3001" gives 3000 and 3001. Empty text has one empty piece and gives an empty
    // list.
    if (ec == std::errc() && end == text.data() + comma && port != 0) {
      out.push_back(port);
    }
    start = comma + 1;
  }
  return out;
}

}  // namespace

int forward_main(const std::vector<std::string>& args) {
  std::map<std::string, std::string> flags;
  std::size_t i = 0;
  // Reads flag and value in pairs and stops on "--": for `--socket S --port 4000 -- prog`, i goes
  // 0, 2, 4. The later code takes i as the place of the separator.
  for (; i + 1 < args.size() && args[i] != "--"; i += 2) {
    flags[args[i]] = args[i + 1];
  }
  std::uint16_t proxy_port = 0;
  const std::string& port_text = flags["--port"];
  // Text without a number, or one too large for 16 bits, leaves proxy_port at 0, which is refused
  // below.
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), proxy_port);
  const std::string ports_dir = flags["--ports-dir"];
  // flags[...] inserts a missing key, so the contains checks must run before the loops below look
  // up the port lists.
  if (i >= args.size() || args[i] != "--" || i + 1 >= args.size() || flags["--socket"].empty() ||
      proxy_port == 0 ||
      (ports_dir.empty() && (flags.contains("--serve-ports") || flags.contains("--reach-ports")))) {
    std::fputs(
        "usage: __egress-forward --socket PATH --port N [--ports-dir DIR] [--serve-ports P,..] "
        "[--reach-ports P,..] -- PROGRAM [ARGS...]\n",
        stderr);
    return 2;
  }
  // The proxy; ports this sandbox's program serves, offered to the run's other sandboxes as
  // sockets; ports another sandbox of the run serves, reached through its sockets.
  std::vector<std::pair<Endpoint, Endpoint>> routes{
      {Endpoint{proxy_port, {}}, Endpoint{0, flags["--socket"]}}};
  for (const std::uint16_t p : port_list(flags["--serve-ports"])) {
    routes.push_back({Endpoint{0, port_socket(ports_dir, p).string()}, Endpoint{p, {}}});
  }
  for (const std::uint16_t p : port_list(flags["--reach-ports"])) {
    routes.push_back({Endpoint{p, {}}, Endpoint{0, port_socket(ports_dir, p).string()}});
  }
  // All listeners are open before the program starts, so its first connection already finds the
  // proxy port.
  for (const auto& [from, to] : routes) {
    const int listener = open_listener(from);
    if (listener < 0) {
      std::fprintf(stderr, "egress forwarder: cannot listen on %s: %s\n",
                   from.port != 0 ? std::to_string(from.port).c_str() : from.path.c_str(),
                   std::strerror(errno));
      return 125;
    }
    serve_forever(listener, to);
  }

  std::vector<std::string> argv_text(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Searches PATH and returns the error instead of setting errno. The relay's sockets are
  // close-on-exec, so the program does not inherit them.
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", argv[0], std::strerror(rc));
    // The value shells use for a command that could not be found.
    return 127;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return 125;
    }
  }
  // A program ended by signal 9 gives 137, as a shell would report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace parlox_sandbox::bwrap
