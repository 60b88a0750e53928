// The client end of one WebSocket connection to the node: opening over ws:// or wss:// (TLS
// verified against the system trust store, SSL_CERT_FILE honoured) offering the
// "parlox.v0.json" subprotocol, one reader that queues incoming messages (and stops reading
// while too many wait), text writes and a bounded close. Beast stays inside ws_transport.cpp.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_client::ws_transport {

inline constexpr std::string_view kSubprotocol = "parlox.v0.json";

// The parts of a ws:// or wss:// URL the handshake needs.
struct Url {
  bool tls = false;
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // defaults to 80 / 443
  std::string target;  // path and query, at least "/"
  friend bool operator==(const Url&, const Url&) = default;
};

// Parses "ws://host[:port][/path]" or "wss://...". Error: a short text naming the fault.
[[nodiscard]] std::expected<Url, std::string> parse_url(std::string_view url);

enum class MessageKind : std::uint8_t {
  kText,     // a complete text message
  kBinary,   // a complete binary message
  kControl,  // a ping or pong frame (answered by the transport itself)
  kClosed,   // the peer closed the connection (close frame or clean end of stream)
  kFailed,   // the transport failed; data holds the error text
};

struct Message {
  MessageKind kind = MessageKind::kFailed;
  std::string data;
};

// The data of the kFailed message that ends a connection on which the peer sent a message
// larger than the WebSocket layer takes (16 MiB).
inline constexpr std::string_view kMessageTooLarge = "the peer sent a message larger than 16 MiB";

struct OpenOptions {
  std::chrono::milliseconds timeout{15'000};  // resolve + connect + TLS + WebSocket handshake
  // The reader stops reading while this many messages, or this many bytes of them, wait to be
  // taken: the node then waits on TCP rather than the daemon's memory growing with what it
  // sends. Nothing is dropped.
  std::size_t queued_messages = 8;
  std::size_t queued_bytes = 4u << 20;
};

// What waits to be taken: messages and their bytes, and whether the reader has stopped
// reading until some are taken.
struct Backlog {
  std::size_t messages = 0;
  std::size_t bytes = 0;
  bool held = false;
};

// One open connection. Not copyable; moving keeps the same underlying connection. Its reader
// runs from open() until the connection ends; after kClosed or kFailed nothing more arrives.
// All members may be called from any executor, but by one caller at a time.
class Connection {
 public:
  // Opens the connection. Any failure (bad URL, name resolution, TCP, TLS verification,
  // handshake, missing or different subprotocol in the answer, time-out) is the error text.
  [[nodiscard]] static boost::asio::awaitable<std::expected<Connection, std::string>> open(
      boost::asio::any_io_executor executor, std::string url, OpenOptions options = {});

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Drops the connection without a closing handshake.
  ~Connection();

  // Completes once a message is queued (now and then without one: take with try_take and
  // wait again when it gives nothing). It consumes nothing, so it may be raced, as a quiet
  // branch, against timers; when cancelled otherwise it throws operation_aborted.
  boost::asio::awaitable<void> readable();

  // The oldest queued message, if any. Once kClosed/kFailed was taken it is returned again on
  // every later call, so the end of the stream is never missed.
  std::optional<Message> try_take();

  // What waits to be taken now.
  Backlog backlog() const;

  // Waits for and takes the next message (readable + try_take).
  boost::asio::awaitable<Message> next();

  // Writes one text message and waits until the transport took it. Error: the layer's text.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> send_text(
      std::string text);

  // Sends a close frame with `code` (and no reason; code 0 sends one without payload), waits
  // at most `wait` for the peer's answer, then ends the transport and waits for the reader.
  // Never fails.
  boost::asio::awaitable<void> close(std::uint16_t code, std::chrono::milliseconds wait);

  // Ends the connection for good and waits until nothing of it runs any more: with a close
  // frame first when `code` is given (0: without payload; the peer's answer is not awaited),
  // then the transport ends, and the call returns once the reader and the close frame's write
  // are over. Never fails; does nothing more once the connection was ended this way.
  boost::asio::awaitable<void> finish(std::optional<std::uint16_t> code);

  // Ends the transport at once without a closing handshake.
  void drop();

  // The subprotocol the server selected (always the offered one on an open connection).
  const std::string& subprotocol() const;

  // The bytes the reader's buffer kept after the last message it queued: at most 1 MiB, so a
  // large message does not stay resident for the connection's life.
  std::size_t read_buffer_capacity() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace parlox_client::ws_transport
