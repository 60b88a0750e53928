/*
 * Keeps one agent's link going by making attempts in a loop. run calls session, which opens a
 * connection and lets converse authenticate it and run the online loop; the resulting SessionEnd
 * goes to react, which yields the state to publish, the wait and the next backoff. The backoff
 * lives in run and is threaded through react, so react keeps nothing between calls. A stop during
 * HTTP receiving or between attempts is noticed here, by racing the stop receiver.
 */
#include "client/link/supervisor.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async/race.hpp"
#include "client/link/connection.hpp"

namespace parlox_client::connection {

namespace asio = boost::asio;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kKeyRevoked = "key_revoked";

// Completes when `body` completes or `limit` passes; nothing on time-out.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> body, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple hands over a cancelled wait's error code as a value, so the timer does not throw into
  // the race.
  auto r =
      co_await async::race(std::move(body), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) {
    co_return std::move(std::get<0>(r));
  }
  co_return std::nullopt;
}

}  // namespace

// getentropy refuses more than 256 bytes at once, so a longer span yields false.
bool os_entropy(std::span<std::uint8_t> out) { return ::getentropy(out.data(), out.size()) == 0; }

nanoseconds jittered(nanoseconds d, const EntropySource& entropy) {
  std::uint8_t bytes[2] = {0, 0};
  double factor = 0.8;
  if (entropy(std::span<std::uint8_t>(bytes, 2))) {
    // Bytes 0x80 0x00 give r = 32768 and a factor of about 1.0; 0xFF 0xFF gives 1.2.
    const unsigned r = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
    factor = 0.8 + (static_cast<double>(r) * 0.4) / 65535.0;
  }
  const double secs = std::chrono::duration<double>(d).count() * factor;
  return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(secs));
}

Reaction react(const SessionEnd& end, nanoseconds backoff, const LinkSettings& settings,
               const std::string& agent, const EntropySource& entropy) {
  const nanoseconds initial = settings.backoff_initial;
  const nanoseconds max = settings.backoff_max;
  if (std::holds_alternative<end::Stopped>(end)) {
    return {state::Stopped{}, std::nullopt, backoff};
  }
  if (std::holds_alternative<end::Superseded>(end)) {
    return {state::Superseded{}, std::nullopt, backoff};
  }
  if (const auto* r = std::get_if<end::Rejected>(&end)) {
    if (r->code == kKeyRevoked) {
      spdlog::warn(
          "这个 Agent 在这台机器上的密钥已经作废：它搬到了别的机器上，或者 Owner "
          "吊销、删除了它。不再重连 agent={}",
          agent);
      // The missing wait is what makes this refusal final; the published state has the same form
      // as for other codes.
      return {state::Rejected{r->code}, std::nullopt, backoff};
    }
    spdlog::warn("the node rejected this agent agent={} code={}", agent, r->code);
    // The full backoff_max, without jitter. The backoff is left alone, so a later loss goes on
    // from where the doubling stood.
    return {state::Rejected{r->code}, max, backoff};
  }
  if (const auto* r = std::get_if<end::Reconnect>(&end)) {
    return {state::Offline{}, nanoseconds(r->after), initial};
  }
  // std::get throws for any other alternative, so a new kind of SessionEnd needs its own branch
  // above.
  const bool was_online = std::get<end::Lost>(end).was_online;
  const nanoseconds b = was_online ? initial : backoff;
  // Jitter comes after the cap: with a 60 s maximum and b = 60 s the wait can reach 72 s, while
  // the next backoff stays at 60 s.
  return {state::Offline{}, jittered(b, entropy), std::min(2 * b, max)};
}

namespace {

// The node wants this Agent to receive over HTTP; the WebSocket is left alone until then.
asio::awaitable<SessionEnd> receive_over_http(SessionLink& link) {
  auto r =
      co_await async::race(link.reliable_session(), async::quiet(stopped(link.stop_receiver())));
  if (r.index() == 1) {
    co_return SessionEnd(end::Stopped{});
  }
  auto& result = std::get<0>(r);
  if (result) {
    // A receiver that returns without an error counts as stopped, so the supervisor ends instead
    // of reconnecting.
    co_return SessionEnd(end::Stopped{});
  }
  if (const auto* node = result.error().node_error()) {
    co_return SessionEnd(end::Rejected{node->code});
  }
  spdlog::warn("reliable receiver stopped; no failed batch was acknowledged e={}",
               result.error().display());
  // This code is made up here, not sent by the node. react waits backoff_max for it, and the next
  // attempt begins with the WebSocket again.
  co_return SessionEnd(end::Rejected{"reliable_receive_failed"});
}

// One connection's conversation; `close_code` is set when the connection ends with a close
// frame rather than being dropped.
asio::awaitable<SessionEnd> converse(SessionLink& link, ws_transport::Connection& conn,
                                     std::optional<std::uint16_t>& close_code) {
  const SessionEnd lost = end::Lost{false};
  auto authed = co_await within(authenticate(conn, link), link.settings().connect_timeout);
  if (!authed) {
    co_return lost;
  }
  if (const auto* heartbeat = std::get_if<std::chrono::milliseconds>(&*authed)) {
    link.publish(state::Online{});
    auto ready = co_await link.on_online();
    // Online is already published, yet the end says was_online = false, so repeated failures here
    // keep doubling the backoff.
    if (!ready) {
      co_return lost;  // dropped without a closing handshake
    }
    SessionEnd ended = co_await online(*heartbeat, link, conn);
    close_code = 0;  // a close frame without payload; the answer is not awaited
    co_return ended;
  }
  co_return std::get<SessionEnd>(*authed);
}

}  // namespace

asio::awaitable<SessionEnd> session(SessionLink& link) {
  const SessionEnd lost = end::Lost{false};
  // Opening keeps its own time limit of connect_timeout; a second one here would cancel it
  // at the same instant.
  auto opened = co_await open(link);
  if (!opened) {
    co_return lost;
  }
  ws_transport::Connection conn = std::move(*opened);
  std::optional<std::uint16_t> close_code;
  SessionEnd ended = co_await converse(link, conn, close_code);
  // The refusal is replaced by the way HTTP receiving ended, and that is what react gets to see.
  if (const auto* refusal = std::get_if<end::Rejected>(&ended);
      refusal != nullptr && refusal->code == "http_receiving_required") {
    ended = co_await receive_over_http(link);
  }
  // Nothing of the connection outlives its attempt: a stopped link leaves no work behind.
  co_await conn.finish(close_code);
  co_return ended;
}

asio::awaitable<void> run(SessionLink& link, EntropySource entropy) {
  nanoseconds backoff = link.settings().backoff_initial;
  for (;;) {
    link.publish(state::Connecting{});
    SessionEnd ended = co_await session(link);
    Reaction next = react(ended, backoff, link.settings(), link.address(), entropy);
    link.publish(next.published);
    backoff = next.backoff;
    if (!next.wait) {
      co_return;
    }
    asio::steady_timer sleep(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<asio::steady_timer::duration>(*next.wait));
    // Racing the stop keeps a wait of up to backoff_max from delaying shutdown.
    auto woke = co_await async::race(sleep.async_wait(asio::as_tuple(asio::use_awaitable)),
                                     async::quiet(stopped(link.stop_receiver())));
    if (woke.index() == 1) {
      // react's state, Offline or Rejected, was published before the wait, so the stop needs its
      // own.
      link.publish(state::Stopped{});
      co_return;
    }
  }
}

}  // namespace parlox_client::connection
