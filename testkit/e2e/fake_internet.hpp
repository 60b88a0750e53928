// The internet as a test's real runtime CLIs see it: the calling thread (and every thread and
// process it starts afterwards) moves into a network namespace of its own, where only loopback
// exists and is up, and a mount namespace of its own, where /etc/hosts sends the given provider
// hosts to 127.0.0.1 and the system's certificate store also trusts the test CA. Further
// read-only binds put things where a user has them (an npm install under the home). Without
// root (or a root that may not make namespaces, as in a container), a user namespace comes
// first, which needs a process that has no other thread yet.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace parlox_e2e {

class FakeInternet {
 public:
  struct Options {
    std::filesystem::path dir;       // an existing directory for the files it binds
    std::vector<std::string> hosts;  // resolved to 127.0.0.1
    std::string ca_pem;              // added to /etc/ssl/certs/ca-certificates.crt
    // (source, target) pairs: `target` (created as a folder when missing) shows `source`.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> binds;
  };

  // Fails with what could not be done.
  static std::expected<FakeInternet, std::string> enter(const Options& options);

  FakeInternet(FakeInternet&& other) noexcept;
  FakeInternet& operator=(FakeInternet&&) = delete;
  FakeInternet(const FakeInternet&) = delete;
  // Undoes the binds, then (as root) returns the thread to the namespaces it came from.
  ~FakeInternet();

 private:
  FakeInternet() = default;
  std::vector<std::filesystem::path> mounted_;
  int old_mnt_ = -1;
  int old_net_ = -1;
};

}  // namespace parlox_e2e
