/*
 * Accepts client connections, reads one CONNECT request from each and, if the target passes, joins
 * the client to it. Proxy::start opens the listeners and spawns an accept loop for each; every
 * accepted connection becomes one serve coroutine on its own strand. serve checks the request
 * head, then the host's form, then the allow list, connects upstream, answers 200 and only then
 * runs two pumps, one per direction. A failure before the 200 is answered through refuse with an
 * HTTP status; a later one just ends the connection. The allow list and the listeners are held by
 * shared pointers, so running coroutines do not need the Proxy object.
 */
#include "sandbox/proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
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
  // Parsed into a wider type than the result, so that 65536 is seen and refused and does not wrap
  // to 0. A number too long even for unsigned comes back as an error in ec.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool valid_host(std::string_view host) {
  // A bracketed host is decided by inet_pton on the text between the brackets: "[::1]" passes and
  // "[example.org]" fails. "[]" is too short for this branch and fails on its '[' in the loop
  // below.
  if (host.size() > 2 && host.starts_with('[') && host.ends_with(']')) {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr{};
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  while (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  constexpr std::size_t kNameLimit = 253;
  constexpr std::size_t kLabelLimit = 63;
  if (host.empty() || host.size() > kNameLimit) {
    return false;
  }
  // Length of the label being read. A dot that arrives while it is 0 means an empty label, as in
  // "a..b" or ".a".
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) {
        return false;
      }
      label = 0;
      continue;
    }
    const bool name_byte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!name_byte || ++label > kLabelLimit) {
      return false;
    }
  }
  return label > 0;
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
    // The text after the last colon is a port only if parse_port takes it. "a:99999" fails that,
    // so the whole entry stays a host name and, like other entries without a port, applies to 443
    // alone.
    if (colon != std::string::npos && parse_port(std::string_view(entry).substr(colon + 1))) {
      if (*parse_port(std::string_view(entry).substr(colon + 1)) != port) {
        continue;
      }
      entry_host = entry_host.substr(0, colon);
    } else if (port != 443) {
      continue;
    }
    // The leading dot stays in the comparison and so marks a label boundary: ".example.org"
    // matches "a.example.org" but neither "example.org" nor "badexample.org". An entry of one dot
    // takes the equality branch and matches nothing, because wanted never ends in a dot.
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

// Gives nothing on a read error, end of input or too many bytes without a blank line. Bytes that
// came in the same read after the blank line have already left the socket, so they are handed on
// in rest or the tunnel would lose them.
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
    // Searching the whole buffer finds a terminator split between two reads. It comes before the
    // limit check, so a head whose end lies in the piece that crosses the limit is still taken.
    const std::size_t end = buf.find(kEnd);
    if (end != std::string::npos) {
      co_return Head{buf.substr(0, end + kEnd.size()), buf.substr(end + kEnd.size())};
    }
    if (buf.size() > kHeadLimit || ec) {
      co_return std::nullopt;
    }
  }
}

// A cancelled wait ends quietly through ec and does not throw; that happens when the work it is
// raced against in serve finishes first.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Sends a reply without a body, then ends the sending side so that the client sees the end of
// input. Errors are dropped because the callers return right afterwards in any case.
template <class Stream>
asio::awaitable<void> refuse(Stream& s, std::string_view status) {
  const std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
  boost::system::error_code ec;
  co_await asio::async_write(s, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
  s.shutdown(asio::socket_base::shutdown_send, ec);
}

// Writes all of `data` to the non-blocking `to`, waiting only while it has no room.
template <class To>
asio::awaitable<boost::system::error_code> write_all(To& to, asio::const_buffer data) {
  boost::system::error_code ec;
  while (data.size() > 0) {
    // write_some may take only part, and += moves the buffer's start past that part. On
    // would_block it took 0 bytes, and the wait then overwrites ec: clear means try again, an
    // error leaves the loop.
    data += to.write_some(data, ec);
    if (ec == asio::error::would_block) {
      co_await to.async_wait(To::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) {
      break;
    }
  }
  co_return ec;
}

// Copies one direction until its end, then ends the writing side of the other; an error ends
// both. Both sockets are non-blocking and each read or write is tried at once, waiting for the
// socket only when it has nothing to give or no room: a busy tunnel then costs two system calls
// per piece instead of two trips through the event loop. Every so many pieces it lets the loop
// run others, the other direction included. Splicing through a kernel pipe of the same 8 KiB
// measured slower than this copy on loopback, and a splice into a closed connection raises
// SIGPIPE, which a send here never does.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  // At 8192 bytes a piece, at most 512 KiB pass before the coroutine yields.
  constexpr int kPiecesPerTurn = 64;
  std::array<char, 8192> buf;
  boost::system::error_code ec;
  from.non_blocking(true, ec);
  to.non_blocking(true, ec);
  for (int pieces = 0;;) {
    const std::size_t n = from.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      // A successful wait goes back to read again. A failed one falls through with n at 0 and is
      // handled below like a read error.
      co_await from.async_wait(From::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        continue;
      }
    }
    if (n > 0) {
      if (const auto wec = co_await write_all(to, asio::buffer(buf.data(), n))) {
        ec = wec;
      }
    }
    if (ec == asio::error::eof) {
      // Only the sending side is shut, so the pump of the other direction keeps delivering until
      // its own source ends.
      to.shutdown(asio::socket_base::shutdown_send, ec);
      co_return;
    }
    if (ec) {
      spdlog::debug("proxy connection ended error={}", ec.message());
      // Closing both sockets also aborts a wait the other pump is in; it then takes this same path
      // and returns, so serve can finish.
      from.close(ec);
      to.close(ec);
      co_return;
    }
    if (++pieces == kPiecesPerTurn) {
      pieces = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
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
  // Missing words become empty text, so a blank request line has no method and gets the 405.
  const std::string_view method = words.empty() ? "" : words[0];
  const std::string_view target = words.size() < 2 ? "" : words[1];
  if (lowered(method) != "connect") {
    spdlog::warn(
        "the sandboxed runtime sent a plain HTTP request to the proxy; it was refused method={} "
        "target={}",
        method, target);
    return std::unexpected("405 Method Not Allowed");
  }
  // The last colon splits off the port, which leaves the colons of an IPv6 literal in the host:
  // "[::1]:443" gives "[::1]" and 443.
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("400 Bad Request");
  }
  auto port = parse_port(target.substr(colon + 1));
  const std::string_view host = target.substr(0, colon);
  if (!port) {
    return std::unexpected("400 Bad Request");
  }
  if (!valid_host(host)) {
    spdlog::warn(
        "the sandboxed runtime asked the proxy for a host that is not a host name or address; it "
        "was refused host={}",
        fmt::format("{:?}", host));
    return std::unexpected("400 Bad Request");
  }
  return Target{std::string(host), *port};
}

// Takes its arguments by value because it runs on after accept_loop has moved to the next
// connection. Returning destroys both sockets, which closes what is still open.
template <class Stream>
asio::awaitable<void> serve(Stream client, std::shared_ptr<const std::vector<std::string>> allow,
                            ProxyOptions options) {
  auto ex = co_await asio::this_coro::executor;
  // Whichever finishes first cancels the other, and index tells which: 0 for the head, 1 for the
  // timer. Late, cut-off and oversized heads all end in the same 400.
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

  // On the same strand as client, so the two pumps never run at the same moment and can close each
  // other's sockets without a lock.
  tcp::socket upstream(ex);
  auto connect = [&]() -> asio::awaitable<boost::system::error_code> {
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    // The resolver takes an IPv6 literal without the brackets that keep it apart from the port.
    std::string_view name = target->host;
    if (name.starts_with('[')) {
      name = name.substr(1, name.size() - 2);
    }
    auto found = co_await resolver.async_resolve(name, std::to_string(target->port),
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
  // The reply must go out before any tunnel byte, and the bytes that came with the head must reach
  // upstream before newer ones. Both writes therefore finish before the pumps start.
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
  // Waits for both directions, so a half-closed tunnel lasts until the other side ends too.
  co_await (pump(client, upstream) && pump(upstream, client));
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
    // Closing the acceptor aborts the pending accept, which is how the Proxy destructor ends this
    // loop.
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

// strand is declared first because both acceptors are built from it and members are initialised in
// declaration order. The accept loops and the closing run on it, so they cannot overlap.
struct Proxy::Listeners {
  explicit Listeners(asio::any_io_executor ex)
      : strand(asio::make_strand(ex)), tcp(strand), local(strand) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor tcp;
  unix_stream::acceptor local;
  std::optional<std::filesystem::path> socket_path;
};

// Each step is skipped once ec is set, so the first error is the one returned. No loop has been
// spawned by then, so returning drops the last reference to the listeners and closes what was
// opened.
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
    // A file left at the path would make bind fail, so it is removed first. The result of unlink
    // is not looked at: a missing file is fine, and one that stays shows up as the bind error.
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
  // Port 0 was asked for, so the number the system picked has to be read back.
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

// A moved-from Proxy has no listeners and does nothing here. Otherwise the close is only queued:
// it happens when the executor runs it, and the port may still accept for a moment after the
// destructor returns.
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

// Names only the TCP listener. Programs differ in whether they read the upper or lower case names,
// so both are given.
std::vector<std::pair<std::string, std::string>> Proxy::env() const {
  const std::string url = fmt::format("http://127.0.0.1:{}", port_);
  return {{"HTTPS_PROXY", url},       {"https_proxy", url}, {"ALL_PROXY", url},
          {"all_proxy", url},         {"NO_PROXY", ""},     {"no_proxy", ""},
          {"NODE_USE_ENV_PROXY", "1"}};
}

}  // namespace parlox_sandbox::proxy
