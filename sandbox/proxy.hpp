// The egress proxy of one sandboxed run: an HTTP CONNECT proxy on 127.0.0.1 (port chosen by the
// operating system) that tunnels to the hosts of the run's allow list and refuses everything
// else, without looking inside a tunnel. Under the Linux sandbox it also listens on a Unix
// socket that is bound into the run's network namespace.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace parlox_sandbox::proxy {

struct ProxyOptions {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(15);
  // A further listener on this Unix socket path (replacing any file there), created with mode
  // 0600 from the start.
  std::optional<std::filesystem::path> unix_socket;
};

// A decimal port 0..65535, optionally with one leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text);

// Whether `host` (a CONNECT target without its port) is a host name or IP literal the proxy may
// hand to the resolver: letters, digits, '-' and '_' in dot-separated labels of 1 to 63 bytes,
// at most 253 bytes without the trailing dots, or an IPv6 literal in brackets. Anything else
// (a NUL, control or space bytes, 0x7f, bytes above 0x7f, empty labels) is refused before the
// allow list is consulted, since the resolver would read such a name differently from the list.
bool valid_host(std::string_view host);

// Whether the allow list lets a run reach `host` on `port`. Entries: "host" (port 443 only),
// "host:port", ".domain" (any subdomain, port 443 only) and ".domain:port"; compared trimmed and
// lower-cased, the host without trailing dots. An empty list allows nothing.
bool allows(const std::vector<std::string>& list, std::string_view host, std::uint16_t port);

// The head limit: a head is refused once more than this many bytes arrived without its end.
inline constexpr std::size_t kHeadLimit = 8192;

class Proxy {
 public:
  // Binds 127.0.0.1 port 0 (and the Unix socket, when asked) and starts the accept loop on
  // `ex`. Fails with the operating system's error of any of these steps.
  [[nodiscard]] static std::expected<Proxy, std::error_code> start(boost::asio::any_io_executor ex,
                                                                   std::vector<std::string> allow,
                                                                   ProxyOptions options = {});

  Proxy(Proxy&&) noexcept = default;
  Proxy& operator=(Proxy&&) noexcept = default;
  // Stops accepting (nothing listens any more); open tunnels run on until they end.
  ~Proxy();

  std::uint16_t port() const { return port_; }

  // HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy = "http://127.0.0.1:<port>"; NO_PROXY and
  // no_proxy empty; NODE_USE_ENV_PROXY = "1". In this order.
  std::vector<std::pair<std::string, std::string>> env() const;

  struct Listeners;

 private:
  Proxy(std::shared_ptr<Listeners> listeners, std::uint16_t port)
      : listeners_(std::move(listeners)), port_(port) {}
  std::shared_ptr<Listeners> listeners_;
  std::uint16_t port_ = 0;
};

}  // namespace parlox_sandbox::proxy
