// A small HTTP/1.1 client on libcurl for the node and the owner API: one connection cache
// shared by every copy, a total time limit per request, reply bodies capped while they are
// read, proxies from the environment, no User-Agent or other default header, and redirects
// followed only within the request's own origin (signed headers never reach another host).
// Requests run on the client's own blocking pool and are awaited from the event loop.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlox_client::http {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::size_t max_reply = 8 * 1024 * 1024;
};

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

struct Failure {
  enum class Kind : std::uint8_t {
    kTransport,  // connect, TLS, time limit, redirect, read error
    kTooLarge,   // the reply body passed max_reply; `status` holds the reply's status
  };
  Kind kind = Kind::kTransport;
  std::string message;  // the HTTP layer's text, without the URL
  std::uint16_t status = 0;
};

struct ClientOptions {
  std::chrono::milliseconds total_timeout{30'000};  // from sending until the body is read
  long max_redirects = 10;
  std::size_t threads = 4;  // blocking pool for transfers
  std::string ca_file;      // extra trust anchor file for tests; default: SSL_CERT_FILE or system
  // When set, every request goes over this Unix-domain socket, never through a proxy; the
  // URL's host only names the server in the request.
  std::string unix_socket;
};

// "404 Not Found": the status with its standard reason phrase (the number alone when the
// status has none).
std::string status_text(std::uint16_t status);

class Client {
 public:
  // Builds the shared connection cache and pool; the HTTP layer's text on failure.
  [[nodiscard]] static std::expected<Client, std::string> create(ClientOptions options = {});

  // Performs the request on the calling thread. When `abort` is given and becomes true, the
  // transfer ends within about a second with a transport failure.
  [[nodiscard]] std::expected<Response, Failure> perform(
      const Request& request, const std::atomic<bool>* abort = nullptr) const;
  // Performs the request on the client's pool and resumes the caller on its own executor. A
  // cancelled caller (a lost race, a stopped session) ends the transfer within about a second
  // instead of waiting for the time limit; it then sees the cancellation at its next await.
  boost::asio::awaitable<std::expected<Response, Failure>> send(Request request) const;

  struct Shared;

 private:
  explicit Client(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace parlox_client::http
