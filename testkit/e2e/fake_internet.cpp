/*
 * Gives the calling thread its own network and mount namespaces, then changes what it sees there
 * by binding generated files over system paths. The host list and certificate bundle are written
 * while the thread is still outside; after the switch come private mounts, loopback and the binds.
 * The returned object carries the state needed to undo this: the bound targets and, on the root
 * path, descriptors of the old namespaces. Namespace membership belongs to a thread, so the object
 * has to be destroyed on the thread that called enter.
 */
#include "testkit/e2e/fake_internet.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace parlox_e2e {

namespace fs = std::filesystem;

namespace {

std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// A read-only bind of `source` over `target`.
std::expected<void, std::string> bind(const fs::path& source, const fs::path& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return std::unexpected(failed("bind " + source.string() + " over " + target.string()));
  }
  // Linux ignores MS_RDONLY on the call that creates a bind, so a second call remounts it
  // read-only.
  if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return std::unexpected(failed("make " + target.string() + " read-only"));
  }
  return {};
}

std::expected<void, std::string> loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(failed("socket"));
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Reads the current flags first, since SIOCSIFFLAGS replaces the whole set.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  // The message is built before close, which may overwrite errno.
  const std::string why = ok ? "" : failed("bring loopback up");
  ::close(fd);
  if (!ok) {
    return std::unexpected(why);
  }
  return {};
}

}  // namespace

std::expected<FakeInternet, std::string> FakeInternet::enter(const Options& options) {
  constexpr const char* kStore = "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream system_store(kStore, std::ios::binary);
  if (!system_store) {
    return std::unexpected(std::string("no system certificate store at ") + kStore);
  }
  std::stringstream store;
  store << system_store.rdbuf() << "\n" << options.ca_pem;
  std::string hosts = "127.0.0.1 localhost\n::1 localhost\n127.0.0.1";
  for (const auto& host : options.hosts) {
    hosts += " " + host;
  }
  hosts += "\n";
  const fs::path hosts_file = options.dir / "hosts";
  const fs::path store_file = options.dir / "ca-certificates.crt";
  if (!write_file(hosts_file, hosts) || !write_file(store_file, store.str())) {
    return std::unexpected("cannot write into " + options.dir.string());
  }

  // From here on, an early return destroys `out`, which closes the descriptors and undoes the
  // binds recorded so far.
  FakeInternet out;
  out.old_mnt_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
  out.old_net_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  // Read before unshare: in a new user namespace without a map, both calls return the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Root without the right to make namespaces (a container's) still may in a user namespace.
  const bool own_user = uid != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0;
  if (own_user && ::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0) {
    return std::unexpected(failed("unshare"));
  }
  if (own_user) {
    // No way back out of a user namespace: the thread stays in it.
    ::close(out.old_mnt_);
    ::close(out.old_net_);
    out.old_mnt_ = out.old_net_ = -1;
    // An unprivileged process may write gid_map only after setgroups is denied. With uid 1000 the
    // map line is "0 1000 1": root inside is that one user outside.
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
      return std::unexpected("cannot map the user into its namespace");
    }
  }
  // On a shared mount tree the binds below would otherwise propagate to the namespace the thread
  // came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::unexpected(failed("make the mounts private"));
  }
  if (auto up = loopback_up(); !up) {
    return std::unexpected(up.error());
  }
  std::vector<std::pair<fs::path, fs::path>> binds = {{hosts_file, "/etc/hosts"},
                                                      {store_file, kStore}};
  binds.insert(binds.end(), options.binds.begin(), options.binds.end());
  for (const auto& [source, target] : binds) {
    std::error_code ec;
    if (!fs::exists(target, ec)) {
      fs::create_directories(target, ec);
    }
    if (auto bound = bind(source, target); !bound) {
      return std::unexpected(bound.error());
    }
    out.mounted_.push_back(target);
  }
  return out;
}

// The source is left with -1 and no targets, so only the new object's destructor unmounts and
// switches back.
FakeInternet::FakeInternet(FakeInternet&& other) noexcept
    : mounted_(std::move(other.mounted_)),
      old_mnt_(std::exchange(other.old_mnt_, -1)),
      old_net_(std::exchange(other.old_net_, -1)) {
  other.mounted_.clear();
}

FakeInternet::~FakeInternet() {
  // The binds go first: a folder removed after the test must not reach through one into what it
  // shows.
  for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
    ::umount2(it->c_str(), MNT_DETACH);
  }
  if (old_mnt_ >= 0) {
    (void)::setns(old_mnt_, CLONE_NEWNS);
    ::close(old_mnt_);
  }
  if (old_net_ >= 0) {
    (void)::setns(old_net_, CLONE_NEWNET);
    ::close(old_net_);
  }
}

}  // namespace parlox_e2e
