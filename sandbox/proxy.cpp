#include "sandbox/proxy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

namespace parlox_sandbox::proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_stream = asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && space(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool allows(const std::vector<std::string>& list, std::string_view host, std::uint16_t port) {
  while (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  if (host.empty()) {
    return false;
  }
  const std::string wanted = lowered(host);
  for (const std::string& raw : list) {
    const std::string entry = lowered(trim(raw));
    std::string_view entry_host = entry;
    const std::size_t colon = entry.rfind(':');
    if (colon != std::string::npos && parse_port(std::string_view(entry).substr(colon + 1))) {
      if (*parse_port(std::string_view(entry).substr(colon + 1)) != port) {
        continue;
      }
      entry_host = entry_host.substr(0, colon);
    } else if (port != 443) {
      continue;
    }
    const bool match = entry_host.size() > 1 && entry_host.starts_with('.')
                           ? std::string_view(wanted).ends_with(entry_host)
                           : wanted == entry_host;
    if (match) {
      return true;
    }
  }
  return false;
}

namespace {

struct Head {
  std::string text;
  std::string rest;  // bytes after the head: the first tunnel data
};

template <class Stream>
asio::awaitable<std::optional<Head>> read_head(Stream& s) {
  std::string buf;
  buf.reserve(512);
  std::array<char, 512> piece;
  constexpr std::string_view kEnd = "\r\n\r\n";
  while (true) {
    boost::system::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(piece),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    buf.append(piece.data(), n);
    const std::size_t end = buf.find(kEnd);
    if (end != std::string::npos) {
      co_return Head{buf.substr(0, end + kEnd.size()), buf.substr(end + kEnd.size())};
    }
    if (buf.size() > kHeadLimit || ec) {
      co_return std::nullopt;
    }
  }
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

template <class Stream>
asio::awaitable<void> refuse(Stream& s, std::string_view status) {
  const std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  s.shutdown(asio::socket_base::shutdown_send, ec);
}

// What one direction of a tunnel holds in flight: a piece read is written on in full before the
// next is read.
constexpr std::size_t kPiece = 8192;
// A busy direction lets the loop run others, the other direction included, every so many pieces.
constexpr int kPiecesPerTurn = 64;

asio::awaitable<void> take_turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class Stream>
asio::awaitable<boost::system::error_code> ready(Stream& s, typename Stream::wait_type what) {
  boost::system::error_code ec;
  co_await s.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Writes all of `data` to the non-blocking `to`, waiting only while it has no room.
template <class To>
asio::awaitable<boost::system::error_code> write_all(To& to, asio::const_buffer data) {
  boost::system::error_code ec;
  while (data.size() > 0) {
    data += to.write_some(data, ec);
    if (ec == asio::error::would_block) {
      ec = co_await ready(to, To::wait_write);
    }
    if (ec) {
      break;
    }
  }
  co_return ec;
}

// Copies one direction through a buffer of one piece until the end of its input (eof) or an
// error. Each read or write is tried at once on the non-blocking sockets, waiting for a socket
// only when it has nothing to give or no room: a busy tunnel costs two system calls per piece
// instead of two trips through the event loop. `leftover`, when open, is a pipe holding the
// bytes a refused splice left behind: they go first.
template <class From, class To>
asio::awaitable<boost::system::error_code> copy_through_buffer(From& from, To& to, int leftover) {
  std::array<char, kPiece> buf;
  boost::system::error_code ec;
  while (leftover >= 0) {
    const ssize_t n = ::read(leftover, buf.data(), buf.size());
    if (n <= 0) {
      break;
    }
    if (const auto wec =
            co_await write_all(to, asio::buffer(buf.data(), static_cast<std::size_t>(n)))) {
      co_return wec;
    }
  }
  for (int pieces = 0;;) {
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      if (ec = co_await ready(from, From::wait_read); !ec) {
        continue;
      }
    }
    if (n > 0) {
      if (const auto wec = co_await write_all(to, asio::buffer(buf.data(), n))) {
        co_return wec;
      }
    }
    if (ec) {
      co_return ec;
    }
    if (++pieces == kPiecesPerTurn) {
      pieces = 0;
      co_await take_turn();
    }
  }
}

#ifdef __linux__

// A kernel pipe that holds at most one piece. Spliced through it, a direction's bytes go from
// socket to socket without being copied through this process, and still no more than a piece
// of them is in flight.
class PiecePipe {
 public:
  // None when the system gives no pipe, or none as small as a piece (where pages are larger).
  static std::optional<PiecePipe> open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    PiecePipe pipe(fds[0], fds[1]);
    const int size = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(kPiece));
    if (size < 0 || static_cast<std::size_t>(size) > kPiece) {
      return std::nullopt;
    }
    return pipe;
  }
  PiecePipe(PiecePipe&& other) noexcept
      : read_end_(std::exchange(other.read_end_, -1)),
        write_end_(std::exchange(other.write_end_, -1)) {}
  PiecePipe& operator=(PiecePipe&&) = delete;
  ~PiecePipe() {
    for (const int fd : {read_end_, write_end_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }

  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }

 private:
  PiecePipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  int read_end_;
  int write_end_;
};

// One non-blocking splice(2) of at most `n` bytes: the count moved (0 at the end of the input),
// or the error (would_block when the source has nothing or the target no room).
std::expected<std::size_t, boost::system::error_code> splice_some(int in, int out, std::size_t n) {
  while (true) {
    const ssize_t moved = ::splice(in, nullptr, out, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (moved >= 0) {
      return static_cast<std::size_t>(moved);
    }
    if (errno != EINTR) {
      return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
  }
}

// Splicing into a socket sends as send(2) without MSG_NOSIGNAL does: writing to a connection
// that is gone raises SIGPIPE, which would end the whole daemon. The signal is held back on this
// thread for the call and, when the call raised it, taken away before it is let through.
std::expected<std::size_t, boost::system::error_code> splice_to_socket(int pipe, int socket,
                                                                       std::size_t n) {
  sigset_t pipe_signal;
  sigset_t old;
  ::sigemptyset(&pipe_signal);
  ::sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  auto moved = splice_some(pipe, socket, n);
  if (!moved && moved.error().value() == EPIPE) {
    const timespec none{};
    while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return moved;
}

// Errors by which the kernel says it does not splice these descriptors.
bool refused(const boost::system::error_code& ec) {
  return ec.value() == EINVAL || ec.value() == ENOSYS || ec.value() == EOPNOTSUPP;
}

struct Spliced {
  boost::system::error_code ec;  // eof at the end of the input
  bool refused = false;          // the kernel would not splice; the pipe may still hold bytes
};

// Moves one direction through `pipe`, socket to pipe to socket, a piece at a time, the same way
// as the buffer copy: tried at once, waiting only on a socket that has nothing or no room.
template <class From, class To>
asio::awaitable<Spliced> splice_through(From& from, To& to, const PiecePipe& pipe) {
  for (int pieces = 0;;) {
    // The pipe is empty here, so a blocked splice means that the socket has nothing.
    const auto in = splice_some(from.native_handle(), pipe.write_end(), kPiece);
    if (!in && in.error() == asio::error::would_block) {
      if (const auto ec = co_await ready(from, From::wait_read)) {
        co_return Spliced{ec};
      }
      continue;
    }
    if (!in) {
      co_return Spliced{in.error(), refused(in.error())};
    }
    if (*in == 0) {
      co_return Spliced{asio::error::eof};
    }
    for (std::size_t left = *in; left > 0;) {
      const auto out = splice_to_socket(pipe.read_end(), to.native_handle(), left);
      if (!out && out.error() == asio::error::would_block) {
        if (const auto ec = co_await ready(to, To::wait_write)) {
          co_return Spliced{ec};
        }
        continue;
      }
      if (!out) {
        co_return Spliced{out.error(), refused(out.error())};
      }
      left -= *out;
    }
    if (++pieces == kPiecesPerTurn) {
      pieces = 0;
      co_await take_turn();
    }
  }
}

#endif

// Moves one direction until the end of its input (eof) or an error: spliced through a pipe of
// one piece where the kernel can, else copied through a buffer of one piece.
template <class From, class To>
asio::awaitable<boost::system::error_code> move_all(From& from, To& to, bool splice) {
#ifdef __linux__
  if (splice) {
    if (auto pipe = PiecePipe::open()) {
      const Spliced end = co_await splice_through(from, to, *pipe);
      if (!end.refused) {
        co_return end.ec;
      }
      co_return co_await copy_through_buffer(from, to, pipe->read_end());
    }
  }
#endif
  co_return co_await copy_through_buffer(from, to, -1);
}

// Moves one direction until its end, then ends the writing side of the other; an error ends
// both.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to, bool splice) {
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  ec = co_await move_all(from, to, splice);
  if (ec == asio::error::eof) {
    to.shutdown(asio::socket_base::shutdown_send, ec);
    co_return;
  }
  spdlog::debug("proxy connection ended error={}", ec.message());
  from.close(ec);
  to.close(ec);
}

struct Target {
  std::string host;
  std::uint16_t port = 0;
};

// The method and target of the request line, or the refusal's status.
std::expected<Target, std::string_view> request_target(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  std::vector<std::string_view> words;
  while (true) {
    while (!line.empty() && space(line.front())) {
      line.remove_prefix(1);
    }
    if (line.empty()) {
      break;
    }
    const auto end = std::find_if(line.begin(), line.end(), space);
    words.emplace_back(line.begin(), end);
    line.remove_prefix(static_cast<std::size_t>(end - line.begin()));
  }
  const std::string_view method = words.empty() ? "" : words[0];
  const std::string_view target = words.size() < 2 ? "" : words[1];
  if (lowered(method) != "connect") {
    spdlog::warn(
        "the sandboxed runtime sent a plain HTTP request to the proxy; it was refused method={} "
        "target={}",
        method, target);
    return std::unexpected("405 Method Not Allowed");
  }
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("400 Bad Request");
  }
  auto port = parse_port(target.substr(colon + 1));
  if (!port) {
    return std::unexpected("400 Bad Request");
  }
  return Target{std::string(target.substr(0, colon)), *port};
}

template <class Stream>
asio::awaitable<void> serve(Stream client, std::shared_ptr<const std::vector<std::string>> allow,
                            ProxyOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto head = co_await (read_head(client) || sleep_for(options.head_timeout));
  if (head.index() != 0 || !std::get<0>(head)) {
    co_await refuse(client, "400 Bad Request");
    co_return;
  }
  Head& h = *std::get<0>(head);
  auto target = request_target(h.text);
  if (!target) {
    co_await refuse(client, target.error());
    co_return;
  }
  if (!allows(*allow, target->host, target->port)) {
    spdlog::warn("the sandboxed runtime tried to reach a host that is not allowed host={} port={}",
                 target->host, target->port);
    co_await refuse(client, "403 Forbidden");
    co_return;
  }

  tcp::socket upstream(ex);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(target->host, std::to_string(target->port),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      co_await asio::async_connect(upstream, found, asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return ec;
  };
  auto connected = co_await (connect() || sleep_for(options.connect_timeout));
  if (connected.index() == 1) {
    spdlog::warn("the proxy timed out connecting to an allowed host host={} port={}", target->host,
                 target->port);
    co_await refuse(client, "502 Bad Gateway");
    co_return;
  }
  if (const auto ec = std::get<0>(connected)) {
    spdlog::warn("the proxy could not connect to an allowed host host={} port={} error={}",
                 target->host, target->port, ec.message());
    co_await refuse(client, "502 Bad Gateway");
    co_return;
  }
  spdlog::debug("tunnel opened for the sandboxed runtime host={} port={}", target->host,
                target->port);
  constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(client, asio::buffer(kEstablished),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && !h.rest.empty()) {
    co_await asio::async_write(upstream, asio::buffer(h.rest),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    spdlog::debug("proxy connection ended error={}", ec.message());
    co_return;
  }
  co_await (pump(client, upstream, options.splice) && pump(upstream, client, options.splice));
}

void log_escape(std::exception_ptr e) {
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    spdlog::debug("proxy connection ended error={}", ex.what());
  }
}

template <class Acceptor>
asio::awaitable<void> accept_loop(Acceptor& acceptor,
                                  std::shared_ptr<const std::vector<std::string>> allow,
                                  ProxyOptions options) {
  auto ex = co_await asio::this_coro::executor;
  while (acceptor.is_open()) {
    boost::system::error_code ec;
    auto conn = co_await acceptor.async_accept(asio::make_strand(ex),
                                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: accept again, without spinning on the error.
      co_await sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    auto conn_ex = conn.get_executor();
    asio::co_spawn(conn_ex, serve(std::move(conn), allow, options), log_escape);
  }
}

}  // namespace

struct Proxy::Listeners {
  explicit Listeners(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), tcp(strand), local(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor tcp;
  unix_stream::acceptor local;
  std::optional<std::filesystem::path> socket_path;
};

std::expected<Proxy, std::error_code> Proxy::start(asio::any_io_executor ex,
                                                   std::vector<std::string> allow,
                                                   ProxyOptions options) {
  auto listeners = std::make_shared<Listeners>(ex);
  boost::system::error_code ec;
  listeners->tcp.open(tcp::v4(), ec);
  if (!ec) {
    listeners->tcp.bind({asio::ip::address_v4::loopback(), 0}, ec);
  }
  if (!ec) {
    listeners->tcp.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec && options.unix_socket) {
    listeners->socket_path = options.unix_socket;
    ::unlink(options.unix_socket->c_str());
    listeners->local.open(unix_stream(), ec);
    // The mode of a socket's inode is what bind gives the file: set it first, so that no other
    // user ever finds the socket open.
    if (!ec && ::fchmod(listeners->local.native_handle(), 0600) != 0) {
      ec.assign(errno, boost::system::generic_category());
    }
    if (!ec) {
      listeners->local.bind(unix_stream::endpoint(options.unix_socket->string()), ec);
    }
    if (!ec) {
      listeners->local.listen(asio::socket_base::max_listen_connections, ec);
    }
  }
  if (ec) {
    return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  }
  const std::uint16_t port = listeners->tcp.local_endpoint(ec).port();
  if (ec) {
    return std::unexpected(std::error_code(ec.value(), std::generic_category()));
  }
  auto shared_allow = std::make_shared<const std::vector<std::string>>(std::move(allow));
  // The loops hold the listeners alive until they notice the close.
  asio::co_spawn(
      listeners->strand,
      [listeners, shared_allow, options]() -> asio::awaitable<void> {
        co_await accept_loop(listeners->tcp, shared_allow, options);
      },
      log_escape);
  if (options.unix_socket) {
    asio::co_spawn(
        listeners->strand,
        [listeners, shared_allow, options]() -> asio::awaitable<void> {
          co_await accept_loop(listeners->local, shared_allow, options);
        },
        log_escape);
  }
  return Proxy(std::move(listeners), port);
}

Proxy::~Proxy() {
  if (!listeners_) {
    return;
  }
  // Closing runs on the listeners' strand; the accept loops then end.
  asio::post(listeners_->strand, [l = listeners_] {
    boost::system::error_code ignored;
    l->tcp.close(ignored);
    if (l->local.is_open() && l->socket_path) {
      ::unlink(l->socket_path->c_str());
    }
    l->local.close(ignored);
  });
}

std::vector<std::pair<std::string, std::string>> Proxy::env() const {
  const std::string url = fmt::format("http://127.0.0.1:{}", port_);
  return {{"HTTPS_PROXY", url},       {"https_proxy", url}, {"ALL_PROXY", url},
          {"all_proxy", url},         {"NO_PROXY", ""},     {"no_proxy", ""},
          {"NODE_USE_ENV_PROXY", "1"}};
}

}  // namespace parlox_sandbox::proxy
