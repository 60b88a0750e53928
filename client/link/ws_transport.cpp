#include "client/link/ws_transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include "client/async/hand_over.hpp"
#include "client/async/notify.hpp"
#include "client/async/strand.hpp"

namespace parlox_client::ws_transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::expected<Url, std::string> parse_url(std::string_view url) {
  Url out;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::unexpected(std::string("the URL must start with ws:// or wss://"));
  }
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() == '?') {
    out.target.insert(out.target.begin(), '/');
  }
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("the URL must not carry user information"));
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string("the URL has an unterminated IPv6 address"));
    }
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::unexpected(std::string("the URL has a malformed host"));
      }
      port = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
  }
  if (out.host.empty()) {
    return std::unexpected(std::string("the URL has no host"));
  }
  if (port.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(std::string("the URL has an invalid port"));
    }
    out.port = std::string(port);
  }
  return out;
}

namespace {

// What the reader keeps of its buffer between messages; a larger one is given back.
constexpr std::size_t kKeptReadBuffer = std::size_t{1} << 20;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Maps a reader's final error to the message that ends the stream. A close frame, a clean end
// of stream and a TLS stream cut without close_notify are all the peer going away.
Message end_message(const error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return {MessageKind::kClosed, {}};
  }
  if (ec == websocket::error::message_too_big) {
    return {MessageKind::kFailed, std::string(kMessageTooLarge)};
  }
  return {MessageKind::kFailed, ec.message()};
}

}  // namespace

// Shared between the handle, the reader coroutine and the operations in flight; everything
// touching the stream runs on `strand`.
struct Connection::Impl {
  explicit Impl(asio::any_io_executor ex)
      : strand(async::new_strand(std::move(ex))), reader_done(strand, 1) {}
  virtual ~Impl() = default;

  virtual asio::awaitable<error_code> connect(const Url& url,
                                              tcp::resolver::results_type endpoints) = 0;
  virtual asio::awaitable<error_code> write(std::string text) = 0;
  virtual asio::awaitable<void> close_handshake(std::uint16_t code) = 0;
  // On the strand: starts writing a close frame; `keep` lives until that write is over.
  virtual void start_close(std::uint16_t code, std::shared_ptr<Impl> keep) = 0;
  virtual asio::awaitable<void> read_loop() = 0;
  virtual void kill() = 0;  // on the strand

  void push(Message m) {
    {
      std::lock_guard lock(mu);
      if (ended) {
        return;
      }
      ended = m.kind == MessageKind::kClosed || m.kind == MessageKind::kFailed;
      queued_bytes += m.data.size();
      queue.push_back(std::move(m));
    }
    doorbell.notify();
  }

  // Whether the reader may read another message: the backlog is under its bounds, or the
  // transport has ended (the read then fails at once and ends the reader). Otherwise the reader
  // counts as held until a take rings `room`.
  bool may_read() {
    std::lock_guard lock(mu);
    held = !reading_ended && (queue.size() >= max_messages || queued_bytes >= max_bytes);
    return !held;
  }

  // The reader's wait before each read: the backlog's bounds reach the node through TCP.
  asio::awaitable<void> wait_for_room() {
    while (!may_read()) {
      co_await room.wait();
    }
  }

  // Lets a held reader go on to its (failing) read; on the strand, as the transport ends.
  void end_reading() {
    {
      std::lock_guard lock(mu);
      reading_ended = true;
    }
    room.notify();
  }

  // Whether the reader has something to take: a message or the end.
  bool has_message() {
    std::lock_guard lock(mu);
    return !queue.empty() || end;
  }

  void start_reader(const std::shared_ptr<Impl>& self) {
    asio::co_spawn(strand, self->read_loop(), [self](std::exception_ptr) {
      self->push({MessageKind::kFailed, "the reader stopped"});
      self->reader_finished = true;
      (void)self->reader_done.try_send(error_code{});
    });
  }

  async::Strand strand;
  std::mutex mu;
  std::deque<Message> queue;
  std::optional<Message> end;  // the final message, once taken
  bool ended = false;
  std::size_t queued_bytes = 0;  // of the messages in `queue`
  std::size_t max_messages = 1;
  std::size_t max_bytes = 1;
  bool held = false;           // the reader waits for `room`
  bool reading_ended = false;  // the transport has ended: the reader must not wait any more
  async::Notify room;          // rung when a held reader may look again
  // Rung after every push. Not a channel: Asio's channel drops a token sent after a cancelled
  // receive, and a wait that loses a race is cancelled on every turn of the online loop.
  async::Notify doorbell;
  asio::experimental::concurrent_channel<void(error_code)> reader_done;
  bool reader_finished = false;  // on the strand
  // A close frame's write in flight and its end, on the strand.
  bool close_writing = false;
  asio::experimental::concurrent_channel<void(error_code)> close_done{strand, 1};
  std::atomic<bool> finished{false};  // `finish` is over: nothing of the connection runs
  std::string subprotocol;
  bool subprotocol_refused = false;
  std::atomic<bool> closing{false};
  std::atomic<std::size_t> read_buffer_bytes{0};  // the reader's capacity after its last message
};

namespace {

template <class Next>
struct StreamImpl final : Connection::Impl {
  using Ws = websocket::stream<Next>;

  // Plain TCP.
  explicit StreamImpl(asio::any_io_executor ex)
    requires std::is_same_v<Next, tcp::socket>
      : Impl(ex), ws(strand) {}
  // TLS; the context must outlive the stream, so it is held here.
  StreamImpl(asio::any_io_executor ex, std::unique_ptr<asio::ssl::context> c)
      : Impl(ex), ctx(std::move(c)), ws(strand, *ctx) {}

  asio::awaitable<error_code> connect(const Url& url,
                                      tcp::resolver::results_type endpoints) override {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec, ep] = co_await asio::async_connect(beast::get_lowest_layer(ws), endpoints, tok);
    if (ec) {
      co_return ec;
    }
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      SSL* ssl = ws.next_layer().native_handle();
      if (is_ip_literal(url.host)) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
          co_return error_code(asio::error::invalid_argument);
        }
      } else {
        if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1 ||
            SSL_set1_host(ssl, url.host.c_str()) != 1) {
          co_return error_code(asio::error::invalid_argument);
        }
      }
      auto [hec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, tok);
      if (hec) {
        co_return hec;
      }
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, kSubprotocol);
    }));
    websocket::response_type response;
    const bool default_port = url.port == (url.tls ? "443" : "80");
    std::string host_header =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (!default_port) {
      host_header += ":" + url.port;
    }
    auto [wec] = co_await ws.async_handshake(response, host_header, url.target, tok);
    if (wec) {
      co_return wec;
    }
    // Beast does not compare the selected subprotocol with the offer; a node that does not
    // select ours speaks something else.
    auto selected = response[beast::http::field::sec_websocket_protocol];
    subprotocol = std::string(selected);
    if (selected != kSubprotocol) {
      subprotocol_refused = true;
      co_return error_code(asio::error::connection_refused);
    }
    co_return error_code{};
  }

  asio::awaitable<error_code> write(std::string text) override {
    ws.text(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }

  asio::awaitable<void> close_handshake(std::uint16_t code) override {
    auto [ec] =
        co_await ws.async_close(websocket::close_reason(code), asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  void start_close(std::uint16_t code, std::shared_ptr<Impl> keep) override {
    close_writing = true;
    ws.async_close(websocket::close_reason(code), [keep = std::move(keep)](error_code) {
      keep->close_writing = false;
      (void)keep->close_done.try_send(error_code{});
    });
  }

  asio::awaitable<void> read_loop() override {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) {
        push({MessageKind::kControl, {}});
      }
    });
    beast::flat_buffer buffer;
    for (;;) {
      co_await wait_for_room();
      auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        push(end_message(ec));
        co_return;
      }
      Message message{ws.got_text() ? MessageKind::kText : MessageKind::kBinary,
                      beast::buffers_to_string(buffer.data())};
      // A flat buffer keeps its largest capacity: after one large item the connection would
      // hold that much for its whole life, and hold it while the engine works on the item.
      if (buffer.capacity() > kKeptReadBuffer) {
        buffer = beast::flat_buffer();
      } else {
        buffer.clear();
      }
      read_buffer_bytes.store(buffer.capacity(), std::memory_order_relaxed);
      push(std::move(message));
    }
  }

  void kill() override {
    error_code ignored;
    beast::get_lowest_layer(ws).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).close(ignored);
    end_reading();
  }

  std::unique_ptr<asio::ssl::context> ctx;
  Ws ws;
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<asio::ssl::stream<tcp::socket>>;

std::expected<std::shared_ptr<Connection::Impl>, std::string> make_impl(asio::any_io_executor ex,
                                                                        const Url& url) {
  if (!url.tls) {
    return std::make_shared<PlainImpl>(ex);
  }
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // The default verify paths follow SSL_CERT_FILE / SSL_CERT_DIR when they are set.
  ctx->set_default_verify_paths(ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  return std::make_shared<TlsImpl>(ex, std::move(ctx));
}

// The time limit of one opening. Its handler may already be queued when the opening coroutine
// ends (a caller that gives up cancels it), so the handler touches only what it shares here,
// never the coroutine's frame.
struct OpenWatchdog {
  explicit OpenWatchdog(const async::Strand& strand) : timer(strand), resolver(strand) {}
  asio::steady_timer timer;
  tcp::resolver resolver;  // ignores per-operation cancellation; the watchdog cancels it
  bool timed_out = false;
  bool finished = false;  // the opening has its result; a late expiry must not end the transport
};

// Stops the watchdog when the opening coroutine ends, however it ends.
class WatchdogGuard {
 public:
  explicit WatchdogGuard(std::shared_ptr<OpenWatchdog> w) : w_(std::move(w)) {}
  ~WatchdogGuard() {
    w_->finished = true;
    w_->timer.cancel();
  }
  WatchdogGuard(const WatchdogGuard&) = delete;
  WatchdogGuard& operator=(const WatchdogGuard&) = delete;

 private:
  std::shared_ptr<OpenWatchdog> w_;
};

// Runs on the strand: resolve, connect, TLS, handshake, with a watchdog that ends the
// transport when `timeout` passes (Boost 1.81 has no cancel_after, and the resolver ignores
// per-operation cancellation). This time limit is the only one on opening.
asio::awaitable<std::expected<void, std::string>> open_on_strand(
    std::shared_ptr<Connection::Impl> impl, Url url, OpenOptions options) {
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto watchdog = std::make_shared<OpenWatchdog>(impl->strand);
  watchdog->timer.expires_after(options.timeout);
  watchdog->timer.async_wait([watchdog, impl](error_code ec) {
    if (!ec && !watchdog->finished) {
      watchdog->timed_out = true;
      watchdog->resolver.cancel();
      impl->kill();
    }
  });
  std::expected<void, std::string> result;
  {
    WatchdogGuard guard(watchdog);
    auto [rec, endpoints] = co_await watchdog->resolver.async_resolve(url.host, url.port, tok);
    error_code ec = rec;
    if (!ec && !watchdog->timed_out) {
      ec = co_await impl->connect(url, std::move(endpoints));
    }
    if (watchdog->timed_out) {
      result = std::unexpected(std::string("timed out opening the WebSocket"));
    } else if (ec && impl->subprotocol_refused) {
      result =
          std::unexpected("the server did not select the subprotocol " + std::string(kSubprotocol));
    } else if (ec) {
      result = std::unexpected(ec.message());
    }
  }
  if (!result) {
    impl->kill();
  }
  co_return result;
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    drop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Connection::~Connection() { drop(); }

asio::awaitable<std::expected<Connection, std::string>> Connection::open(
    asio::any_io_executor executor, std::string url_text, OpenOptions options) {
  auto url = parse_url(url_text);
  if (!url) {
    co_return std::unexpected(url.error());
  }
  auto impl = make_impl(executor, *url);
  if (!impl) {
    co_return std::unexpected(impl.error());
  }
  std::expected<void, std::string> opened;
  try {
    opened =
        co_await async::spawn_held(*impl, (*impl)->strand, open_on_strand(*impl, *url, options));
  } catch (const std::exception& e) {
    opened = std::unexpected(std::string(e.what()));
  }
  if (!opened) {
    co_return std::unexpected(opened.error());
  }
  {
    std::lock_guard lock((*impl)->mu);
    (*impl)->max_messages = std::max<std::size_t>(options.queued_messages, 1);
    (*impl)->max_bytes = std::max<std::size_t>(options.queued_bytes, 1);
  }
  (*impl)->start_reader(*impl);
  co_return Connection(std::move(*impl));
}

asio::awaitable<void> Connection::readable() {
  if (impl_->has_message()) {
    co_return;
  }
  // A ring left from a message already taken is dropped; the queue is looked at again after,
  // so a ring that came in between is not dropped with it. Only this side takes rings.
  if (impl_->doorbell.try_acquire() && impl_->has_message()) {
    co_return;
  }
  co_await impl_->doorbell.ready();
}

std::optional<Message> Connection::try_take() {
  std::optional<Message> m;
  bool ring = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->end) {
      return impl_->end;
    }
    if (impl_->queue.empty()) {
      return std::nullopt;
    }
    m = std::move(impl_->queue.front());
    impl_->queue.pop_front();
    impl_->queued_bytes -= m->data.size();
    if (m->kind == MessageKind::kClosed || m->kind == MessageKind::kFailed) {
      impl_->end = m;
    }
    ring = impl_->held;
  }
  if (ring) {
    impl_->room.notify();
  }
  return m;
}

Backlog Connection::backlog() const {
  std::lock_guard lock(impl_->mu);
  return Backlog{impl_->queue.size(), impl_->queued_bytes, impl_->held};
}

asio::awaitable<Message> Connection::next() {
  for (;;) {
    if (auto m = try_take()) {
      co_return std::move(*m);
    }
    co_await readable();
  }
}

asio::awaitable<std::expected<void, std::string>> Connection::send_text(std::string text) {
  auto impl = impl_;
  error_code ec;
  try {
    ec = co_await async::spawn_held(impl, impl->strand, impl->write(std::move(text)));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (ec) {
    co_return std::unexpected(ec.message());
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> Connection::close(std::uint16_t code, std::chrono::milliseconds wait) {
  auto impl = impl_;
  if (!impl || impl->closing.exchange(true)) {
    co_return;
  }
  auto body = [](std::shared_ptr<Impl> impl, std::uint16_t code,
                 std::chrono::milliseconds wait) -> asio::awaitable<void> {
    asio::steady_timer watchdog(impl->strand);
    watchdog.expires_after(wait);
    watchdog.async_wait([impl](error_code ec) {
      if (!ec) {
        impl->kill();
      }
    });
    co_await impl->close_handshake(code);
    impl->kill();
    watchdog.cancel();
    // The reader ends promptly once the socket is closed.
    co_await impl->reader_done.async_receive(asio::as_tuple(asio::use_awaitable));
  };
  try {
    co_await async::spawn_held(impl, impl->strand, body(impl, code, wait));
  } catch (const std::exception&) {
    // Closing is best effort; the transport is ended below whatever happened.
  }
  drop();
}

asio::awaitable<void> Connection::finish(std::optional<std::uint16_t> code) {
  auto impl = impl_;
  if (!impl || impl->finished) {
    co_return;
  }
  auto body = [](std::shared_ptr<Impl> impl,
                 std::optional<std::uint16_t> code) -> asio::awaitable<void> {
    auto tok = asio::as_tuple(asio::use_awaitable);
    if (code && !impl->closing.exchange(true)) {
      impl->start_close(*code, impl);
      // The close frame goes out now when the socket takes it; the transport ends after.
      co_await asio::post(impl->strand, asio::use_awaitable);
    }
    impl->kill();
    while (impl->close_writing) {
      co_await impl->close_done.async_receive(tok);
    }
    if (!impl->reader_finished) {
      co_await impl->reader_done.async_receive(tok);
    }
  };
  try {
    co_await async::spawn_held(impl, impl->strand, body(impl, code), async::Cancellation::kept_out);
  } catch (const std::exception&) {
    // Ending is best effort; the transport is ended whatever happened.
  }
  impl->finished = true;
}

void Connection::drop() {
  if (!impl_ || impl_->finished) {
    return;
  }
  asio::post(impl_->strand, [impl = impl_] { impl->kill(); });
}

const std::string& Connection::subprotocol() const { return impl_->subprotocol; }

std::size_t Connection::read_buffer_capacity() const {
  return impl_->read_buffer_bytes.load(std::memory_order_relaxed);
}

}  // namespace parlox_client::ws_transport
