#include "client/link/session.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "client/async/race.hpp"
#include "client/link/connection.hpp"
#include "client/link/outbox_claims.hpp"
#include "proto/base64url.hpp"
#include "proto/sign.hpp"

namespace parlox_client::connection {

namespace asio = boost::asio;
using error::Error;
using error::NodeError;
using parlox_proto::json::Value;
using parlox_proto::time::Timestamp;
using ws_transport::Connection;
using ws_transport::MessageKind;

namespace {

constexpr std::size_t kMaxInFlight = 16;
constexpr auto kNever = std::chrono::hours(24 * 365);
constexpr std::int64_t kNeverMs = std::chrono::milliseconds(kNever).count();

std::int64_t now_ms() { return static_cast<std::int64_t>(Timestamp::now().millis()); }

// The next text frame as JSON, skipping control frames; nothing for invalid JSON, binary, a
// close or the end of the stream.
asio::awaitable<std::optional<Value>> next_frame(Connection& conn) {
  for (;;) {
    auto m = co_await conn.next();
    if (m.kind == MessageKind::kControl) {
      continue;
    }
    if (m.kind != MessageKind::kText) {
      co_return std::nullopt;
    }
    auto v = parlox_proto::json::parse(m.data);
    co_return v ? std::optional<Value>(std::move(*v)) : std::nullopt;
  }
}

// How long the ack of the items committed before a stop may take: enough for a socket that
// takes data, short enough that a node which stopped reading does not hold the stop.
constexpr auto kPartingGrace = std::chrono::seconds(1);

NodeError local_refusal(std::string code, std::string message) {
  NodeError e;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

// Marks a row that can never be sent as failed for good and tells everyone who waits for it,
// so one bad row neither blocks the others nor leaves its task pending forever.
Async<void> fail_for_good(SessionLink& link, const std::string& id, NodeError refusal) {
  auto marked = co_await link.store().outbox_failed(id, refusal.code, refusal.message);
  if (!marked) {
    co_return std::unexpected(marked.error());
  }
  const std::string failed_id = id;
  const NodeError failed_refusal = refusal;
  co_await link.on_send_failed(failed_id, failed_refusal);
  link.resolve(id, std::move(refusal));
  co_return std::expected<void, Error>{};
}

}  // namespace

Async<Connection> open(SessionLink& link) {
  ws_transport::OpenOptions options;
  options.timeout = link.settings().connect_timeout;
  auto conn = co_await Connection::open(co_await asio::this_coro::executor, link.url(), options);
  if (!conn) {
    co_return std::unexpected(Error::network(conn.error()));
  }
  co_return std::move(*conn);
}

asio::awaitable<std::variant<std::chrono::milliseconds, SessionEnd>> authenticate(
    Connection& conn, SessionLink& link) {
  using Result = std::variant<std::chrono::milliseconds, SessionEnd>;
  const Result lost = SessionEnd(end::Lost{false});
  auto hello = co_await next_frame(conn);
  if (!hello) {
    co_return lost;
  }
  const Value* d = hello->get("d");
  const Value* nonce = d == nullptr ? nullptr : d->get("nonce");
  if (d == nullptr || nonce == nullptr || nonce->if_string() == nullptr ||
      op_of(*hello) != "hello") {
    co_return lost;
  }
  const Value* node = d->get("node");
  if (node == nullptr || node->if_string() == nullptr || *node->if_string() != link.domain()) {
    spdlog::warn("connected to a node with an unexpected domain");
    co_return lost;
  }
  const auto heartbeat = heartbeat_of(d);
  const std::string kid = link.key().kid();
  auto input = parlox_proto::sign::auth_signing_input(link.domain(), link.address(), kid,
                                                      *nonce->if_string());
  if (!input) {
    co_return lost;
  }
  const auto signature = link.key().sign(*input);
  const std::string sig = parlox_proto::base64url::encode(
      std::span<const std::uint8_t>(signature.data(), signature.size()));
  auto row = co_await link.store().agent(link.address());
  if (!row || !*row) {
    co_return lost;
  }
  auto sent = co_await conn.send_text(auth_frame(link.address(), kid, sig, (*row)->last_seq));
  if (!sent) {
    co_return lost;
  }
  auto answer = co_await next_frame(conn);
  if (!answer) {
    co_return lost;
  }
  const auto op = op_of(*answer);
  if (op == "auth.ok") {
    co_return heartbeat;
  }
  if (op == "auth.error") {
    const Value* ad = answer->get("d");
    const Value* code = ad == nullptr ? nullptr : ad->get("code");
    const std::string* text = code == nullptr ? nullptr : code->if_string();
    co_return SessionEnd(end::Rejected{text != nullptr ? *text : "unknown"});
  }
  co_return lost;
}

Async<void> refused(SessionLink& link, const std::string& id, const NodeError& refusal) {
  const store::Params by_id{id};
  auto row = co_await link.store().query("SELECT attempts FROM outbox WHERE id = ?", by_id);
  if (!row) {
    co_return std::unexpected(row.error());
  }
  std::int64_t attempts = 0;
  if (!row->empty()) {
    auto a = row->front().get<std::int64_t>("attempts");
    if (!a) {
      co_return std::unexpected(a.error());
    }
    attempts = *a;
  }
  if (!retries(refusal, attempts)) {
    co_return co_await fail_for_good(link, id, refusal);
  }
  const std::int64_t next = now_ms() + retry_delay(refusal, attempts).count();
  const store::Params update{next, refusal.code, refusal.message, id};
  auto done = co_await link.store().execute(
      "UPDATE outbox SET attempts = attempts + 1, next_attempt_at = ?, error_code = ?, "
      "error_message = ? WHERE id = ?",
      update);
  if (!done) {
    co_return std::unexpected(done.error());
  }
  link.postpone(id, refusal, static_cast<std::uint64_t>(next));
  co_return std::expected<void, Error>{};
}

// Only rows not yet due when the due rows were read (those due then were either taken by the
// pass, are in flight or wait for a free place, which an answer brings), and rows another
// process holds, when its claim lapses.
constexpr std::string_view kEarliestPending =
    "SELECT min(at) AS next FROM (SELECT next_attempt_at AS at FROM outbox WHERE agent = ? AND "
    "status = 'pending' AND next_attempt_at > ? UNION ALL SELECT c.until FROM outbox_claims c "
    "JOIN outbox o ON o.id = c.message_id WHERE o.agent = ? AND o.status = 'pending' AND "
    "c.holder <> ? AND c.until > ?)";
// The same for the only process sending from the outbox, to which no claim matters.
constexpr std::string_view kEarliestPendingAlone =
    "SELECT min(next_attempt_at) AS next FROM outbox WHERE agent = ? AND status = 'pending' AND "
    "next_attempt_at > ?";

// How many due rows a pass reads: those in flight, which it skips, and the free places.
std::int64_t pass_limit(const InFlight& in_flight) {
  return std::max<std::int64_t>(static_cast<std::int64_t>(in_flight.size()), kMaxInFlight);
}

// Both reads of a pass, on the worker's connection. `holder` names this process when others
// may send from the outbox too: their claims then keep rows from it.
std::expected<OutboxRows, Error> query_outbox(store::Connection& c, const std::string& agent,
                                              const std::string* holder, std::int64_t now,
                                              std::int64_t limit) {
  auto due = holder ? c.query(kDueUnclaimed, store::Params{agent, now, *holder, now, limit})
                    : c.query(store::kSelectDueOutbox, store::Params{agent, now, limit});
  if (!due) {
    return std::unexpected(due.error());
  }
  auto earliest = holder ? c.query(kEarliestPending, store::Params{agent, now, agent, *holder, now})
                         : c.query(kEarliestPendingAlone, store::Params{agent, now});
  if (!earliest) {
    return std::unexpected(earliest.error());
  }
  return OutboxRows{now, std::move(*due), std::move(*earliest), std::nullopt};
}

// A due row a pass sends: its id and stored text.
struct Picked {
  std::string id;
  std::string stored;
};

// The due rows a pass sends: those not in flight, oldest first, as many as there are free
// places.
std::expected<std::vector<Picked>, Error> pick(const std::vector<store::Row>& due,
                                               const InFlight& in_flight) {
  const auto free = std::max<std::int64_t>(
      0, static_cast<std::int64_t>(kMaxInFlight) - static_cast<std::int64_t>(in_flight.size()));
  std::vector<Picked> out;
  for (const store::Row& row : due) {
    if (static_cast<std::int64_t>(out.size()) >= free) {
      break;
    }
    auto id = row.get<std::string>("id");
    auto stored = row.get<std::string>("envelope");
    if (!id || !stored) {
      return std::unexpected(!id ? id.error() : stored.error());
    }
    if (!in_flight.contains(*id)) {
      out.push_back({std::move(*id), std::move(*stored)});
    }
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<Picked>& picked) {
  std::vector<std::string> ids;
  for (const auto& p : picked) {
    ids.push_back(p.id);
  }
  return ids;
}

// Both reads in one read transaction (a send changes no row, so the earliest is the same read
// before the sends).
Async<OutboxRows> read_outbox(store::Store& pool, const std::string& agent, bool shared,
                              std::int64_t now, std::int64_t limit) {
  co_return co_await pool.read([&](store::Connection& c) {
    return query_outbox(c, agent, shared ? &pool.holder() : nullptr, now, limit);
  });
}

// The claiming holder: this store's when the outbox is shared, none when this process alone
// sends from it.
const std::string* claimer(SessionLink& link) {
  return link.settings().shared_outbox ? &link.store().holder() : nullptr;
}

Async<void> FrameWriter::send(std::string text) {
  return write(std::move(text), deadline_(), true);
}

Async<void> FrameWriter::send_parting(std::string text) {
  return write(std::move(text),
               std::min(deadline_(), std::chrono::steady_clock::now() + kPartingGrace), false);
}

Async<void> FrameWriter::write(std::string text, TimePoint until, bool heed_stop) {
  if (cut_) {
    co_return std::unexpected(Error::network("the connection was given up"));
  }
  asio::steady_timer limit(co_await asio::this_coro::executor, until);
  // A watch that never turns true stands in for the stop when the stop must not cut the write.
  async::Watch<bool> calm(false);
  // The deadline and the stop drop the connection themselves, before the race cancels the
  // write and waits for it: a write queued behind another frame on a connection the node
  // stopped reading (over TLS, the reply to its ping) need not heed a cancellation, and only the
  // closed socket ends it. The write may then end first, failed; the cut says why.
  std::optional<SessionEnd> cutting;
  auto cut = [&](SessionEnd why) {
    if (!cutting) {
      cutting = std::move(why);
      conn_.drop();
    }
  };
  auto expired = [&]() -> asio::awaitable<std::tuple<boost::system::error_code>> {
    auto waited = co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!std::get<0>(waited)) {
      cut(end::Lost{true});
    }
    co_return waited;
  };
  auto stop_seen = [&](async::Watch<bool>::Receiver stop) -> asio::awaitable<void> {
    co_await stopped(std::move(stop));
    // A quiet wait ends without throwing when the race cancels it; that is no stop.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
      cut(end::Stopped{});
    }
  };
  auto r = co_await async::race(conn_.send_text(std::move(text)), expired(),
                                async::quiet(stop_seen(heed_stop ? stop_ : calm.subscribe())));
  if (r.index() == 0 && !cutting) {
    auto& sent = std::get<0>(r);
    if (!sent) {
      co_return std::unexpected(Error::network(sent.error()));
    }
    co_return std::expected<void, Error>{};
  }
  conn_.drop();
  // Without a cut of its own the race was cancelled; the branch it ended on says which.
  cut_ = cutting ? *cutting
                 : (r.index() == 1 ? SessionEnd(end::Lost{true}) : SessionEnd(end::Stopped{}));
  if (std::holds_alternative<end::Lost>(*cut_)) {
    co_return std::unexpected(Error::network("the node took no data before the ping deadline"));
  }
  co_return std::unexpected(Error::network("the link stopped during a write"));
}

namespace {
// The frame's "d"."items", moved out of it (none when it has no such array).
parlox_proto::json::Array take_items(Value& frame) {
  auto* members = frame.if_object();
  if (members == nullptr) {
    return {};
  }
  for (auto& m : *members) {
    if (m.key != "d" || m.value.if_object() == nullptr) {
      continue;
    }
    for (auto& field : *m.value.if_object()) {
      if (field.key == "items" && field.value.if_array() != nullptr) {
        return std::move(*field.value.if_array());
      }
    }
  }
  return {};
}
}  // namespace

Async<FrameOutcome> handle(SessionLink& link, FrameWriter& out, FlushState& state, Value& frame) {
  InFlight& in_flight = state.in_flight;
  const auto op = op_of(frame);
  const Value* d = frame.get("d");
  const Value* rid_value = frame.get("rid");
  const std::string* rid = rid_value == nullptr ? nullptr : rid_value->if_string();
  if (op == "deliver") {
    auto seq = co_await link.deliver(take_items(frame));
    if (!seq) {
      co_return std::unexpected(seq.error());
    }
    if (*seq) {
      // Items stop between each other when the link stops: those committed are acknowledged
      // all the same, so that the node delivers only the rest again.
      auto acked = out.stopping() ? co_await out.send_parting(ack_frame(**seq))
                                  : co_await out.send(ack_frame(**seq));
      if (!acked) {
        co_return std::unexpected(acked.error());
      }
    }
  } else if ((op == "send.ok" || op == "send.error") && rid != nullptr &&
             in_flight.contains(*rid)) {
    const std::string id = *rid;
    const std::string sent = std::move(in_flight[id]);
    in_flight.erase(id);
    if (op == "send.error") {
      const NodeError refusal = refusal_of(d);
      auto done = co_await refused(link, id, refusal);
      if (!done) {
        co_return std::unexpected(done.error());
      }
      co_return FrameOutcome{};
    }
    const SendAccepted accepted = accepted_of(id, d);
    // The handler's part and the row's deletion commit together, as one job on the store's
    // worker, which also reads what the pass that follows needs.
    std::optional<OutboxRows> read_ahead;
    auto committed = co_await link.store().transact([&](store::Transaction& tx) -> Async<void> {
      auto recorded = co_await link.on_sent(tx, sent, accepted);
      if (!recorded) {
        co_return recorded;
      }
      const store::Params by_id{id};
      auto deleted = co_await tx.execute("DELETE FROM outbox WHERE id = ?", by_id);
      if (!deleted) {
        co_return std::unexpected(deleted.error());
      }
      // A read that fails costs the deletion nothing: the pass then reads for itself. The rows
      // the pass sends are claimed here too, rather than in a commit of their own.
      co_return co_await tx.run([&](store::Connection& c) -> std::expected<void, Error> {
        const std::int64_t now = now_ms();
        const std::string* holder = claimer(link);
        auto rows = query_outbox(c, link.address(), holder, now, pass_limit(in_flight));
        if (!rows) {
          return {};
        }
        if (auto picked = pick(rows->due, in_flight)) {
          if (!holder) {
            rows->claimed = ids_of(*picked);
          } else if (auto won =
                         claim_on(c, *holder, ids_of(*picked), now, link.settings().claim_lease)) {
            rows->claimed = std::move(*won);
          }
        }
        read_ahead = std::move(*rows);
        return {};
      });
    });
    if (!committed) {
      co_return std::unexpected(committed.error());
    }
    state.read_ahead = std::move(read_ahead);
    link.resolve(id, accepted);
  } else if (op == "superseded") {
    co_return FrameOutcome(SessionEnd(end::Superseded{}));
  } else if (op == "reconnect") {
    co_return FrameOutcome(SessionEnd(end::Reconnect{reconnect_wait_of(d)}));
  }
  co_return FrameOutcome{};
}

Async<std::optional<std::int64_t>> flush(SessionLink& link, FrameWriter& out, FlushState& state) {
  // 1. Status, only when it changed.
  ReportedStatus status = link.status();
  if (!(status == state.last_status)) {
    auto sent = co_await out.send(status_frame(status));
    if (!sent) {
      co_return std::unexpected(sent.error());
    }
    state.last_status = std::move(status);
  }
  // 2. Due rows, at most 16 awaiting an answer.
  std::optional<OutboxRows> ahead = std::exchange(state.read_ahead, std::nullopt);
  auto rows =
      ahead ? std::expected<OutboxRows, Error>(std::move(*ahead))
            : co_await read_outbox(link.store(), link.address(), link.settings().shared_outbox,
                                   now_ms(), pass_limit(state.in_flight));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  auto picked = pick(rows->due, state.in_flight);
  if (!picked) {
    co_return std::unexpected(picked.error());
  }
  // A row goes out only through the process that claimed it: another one serving this Agent
  // may be about to send some of them.
  if (!rows->claimed && !link.settings().shared_outbox) {
    rows->claimed = ids_of(*picked);
  } else if (!rows->claimed) {
    auto won = co_await claim(link.store(), ids_of(*picked), now_ms(), link.settings().claim_lease);
    if (!won) {
      co_return std::unexpected(won.error());
    }
    rows->claimed = std::move(*won);
  }
  const std::set<std::string> won(rows->claimed->begin(), rows->claimed->end());
  // A row lost to another process, or failed for good, took a place that no answer will free.
  bool again = false;
  for (const auto& [id, stored] : *picked) {
    if (!won.contains(id)) {
      again = true;
      continue;
    }
    auto value = parlox_proto::json::parse(stored);
    if (!value) {
      again = true;
      auto failed = co_await fail_for_good(
          link, id,
          local_refusal("damaged_envelope",
                        fmt::format("a queued message is damaged: {}", value.error().display())));
      if (!failed) {
        co_return std::unexpected(failed.error());
      }
      continue;
    }
    auto sealed = link.seal(*value, Timestamp::now());
    if (!sealed) {
      again = true;
      auto failed = co_await fail_for_good(
          link, id, local_refusal("invalid_envelope", sealed.error().display()));
      if (!failed) {
        co_return std::unexpected(failed.error());
      }
      continue;
    }
    auto sent = co_await out.send(send_frame(id, *sealed));
    if (!sent) {
      co_return std::unexpected(sent.error());
    }
    state.in_flight.emplace(id, std::move(*sealed));
  }
  // 3. A due row the read left out may wait behind such a place: the next pass runs at once.
  if (again) {
    co_return std::optional<std::int64_t>(0);
  }
  // 4. The earliest row not yet due when the rows were read.
  if (!rows->earliest.empty()) {
    auto at = rows->earliest.front().get<std::optional<std::int64_t>>("next");
    if (!at) {
      co_return std::unexpected(at.error());
    }
    // A node may ask for a retry at any moment, however distant; beyond a year the link simply
    // looks again then, and the wait stays within what a timer can hold. A row that fell due
    // while the pass ran is taken by the next one, at once.
    if (*at) {
      co_return std::clamp<std::int64_t>(**at - now_ms(), 0, kNeverMs);
    }
  }
  co_return std::optional<std::int64_t>{};
}

namespace {

asio::awaitable<SessionEnd> online_until_end(std::chrono::milliseconds heartbeat, SessionLink& link,
                                             Connection& conn) {
  const SessionEnd lost = end::Lost{true};
  auto ex = co_await asio::this_coro::executor;
  FlushState state;
  // `stopped` checks the current value first: a stop requested while the connection was being
  // opened or authenticated takes effect here, at the first flush.
  auto stop = link.stop_receiver();
  FrameWriter out(conn, stop);
  asio::steady_timer retry(ex);
  asio::steady_timer ping(ex, heartbeat);
  asio::steady_timer deadline(ex, kNever);
  bool deadline_armed = false;
  const auto ping_timeout = link.settings().ping_timeout;
  // A write counts as a frame the node has not answered: it may last until the armed ping
  // deadline, or else until the answer to the next ping would be due.
  out.bound_by([&] {
    return deadline_armed
               ? deadline.expiry()
               : std::max(ping.expiry(), asio::steady_timer::clock_type::now()) + ping_timeout;
  });
  // A failed step ends the loop as lost, or as the cut of a write says.
  auto ended = [&] { return out.cut().value_or(lost); };
  auto tok = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    auto flushed = co_await flush(link, out, state);
    if (!flushed) {
      co_return ended();
    }
    retry.expires_after(std::chrono::milliseconds(flushed->value_or(kNeverMs)));
    auto wait_for_anything = [&] {
      return async::race(async::quiet(conn.readable()), async::quiet(link.wake().ready()),
                         retry.async_wait(tok), ping.async_wait(tok), deadline.async_wait(tok),
                         async::quiet(stopped(stop)));
    };
    using Woke = decltype(wait_for_anything())::value_type;
    for (bool again = false; !again;) {
      // A message already received is taken without a race when no other wait is over: the
      // race could pick it too, and the others keep their turn. The wake is left stored; the
      // pass that follows every frame does what it asks.
      std::optional<ws_transport::Message> waiting;
      if (const auto at = asio::steady_timer::clock_type::now();
          !stop.get() && retry.expiry() > at && ping.expiry() > at) {
        waiting = conn.try_take();
      }
      Woke woke = waiting ? Woke(std::in_place_index<0>) : co_await wait_for_anything();
      switch (woke.index()) {
        case 0: {  // a message
          auto m = waiting ? std::move(waiting) : conn.try_take();
          if (!m) {
            continue;
          }
          deadline.expires_after(kNever);
          deadline_armed = false;
          if (m->kind == MessageKind::kClosed || m->kind == MessageKind::kFailed) {
            if (m->data == ws_transport::kMessageTooLarge && !link.told_message_too_large) {
              link.told_message_too_large = true;
              spdlog::warn(
                  "the node sent a message larger than the 16 MiB a WebSocket message may have; "
                  "the connection ends each time it comes agent={}",
                  link.address());
            }
            co_return lost;
          }
          if (m->kind != MessageKind::kText) {
            again = true;
            break;
          }
          auto frame = parlox_proto::json::parse(m->data);
          // The frame's text, as large as its items, is not kept while they are taken in.
          m.reset();
          if (!frame) {
            co_return lost;
          }
          auto outcome = co_await handle(link, out, state, *frame);
          if (!outcome) {
            if (out.cut()) {
              co_return *out.cut();
            }
            spdlog::error("failed to process a frame error={} agent={}", outcome.error().display(),
                          link.address());
            co_return lost;
          }
          if (*outcome) {
            co_return **outcome;
          }
          // A frame whose items stopped at the stop has been acknowledged; nothing more goes.
          if (stop.get()) {
            co_return SessionEnd(end::Stopped{});
          }
          again = true;
          break;
        }
        case 1:  // the outbox wake (or a status report)
          (void)link.wake().try_acquire();
          again = true;
          break;
        case 2:  // a queued message became due
          again = true;
          break;
        case 3: {  // time to ping
          auto sent = co_await out.send(ping_frame());
          if (!sent) {
            co_return ended();
          }
          ping.expires_after(heartbeat);
          // Armed only when not already armed: with a heartbeat shorter than the time-out,
          // re-arming on every ping would postpone it forever on a dead connection.
          if (!deadline_armed) {
            deadline.expires_after(ping_timeout);
            deadline_armed = true;
          }
          again = true;
          break;
        }
        case 4:  // no frame answered the ping in time
          if (deadline_armed && deadline.expiry() <= asio::steady_timer::clock_type::now()) {
            co_return lost;
          }
          break;
        default:  // the stop flag
          co_return SessionEnd(end::Stopped{});
      }
    }
  }
}

}  // namespace

asio::awaitable<SessionEnd> online(std::chrono::milliseconds heartbeat, SessionLink& link,
                                   Connection& conn) {
  if (!link.settings().shared_outbox) {
    co_return co_await online_until_end(heartbeat, link, conn);
  }
  // Rows a killed process had claimed go out now, in their order.
  (void)co_await release_dead(link.store());
  const SessionEnd end = co_await online_until_end(heartbeat, link, conn);
  // Rows written on this connection and not answered go out again on the next; until then
  // another process serving this Agent may send them. Should the release fail, the claims
  // lapse.
  (void)co_await release(link.store(), link.address());
  co_return end;
}

}  // namespace parlox_client::connection
