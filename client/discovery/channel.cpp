/*
 * Turns what the link reports into rows of `discovery_inbox` and wakes the worker that answers
 * them. Texts and notices both add turns through `record`, which writes on the caller's
 * connection, so a row is committed or rolled back with the delivery that caused it. Going online
 * and a refused send work on the pool, outside such a transaction. A row with seq -1 marks its
 * session as closed and blocks later turns. The wake permit is just a hint to look at the table,
 * so giving it too often does no harm.
 */
#include "client/discovery/channel.hpp"

#include <cmath>
#include <utility>

#include "client/discovery/worker.hpp"
#include "client/link/inbound.hpp"
#include "client/state/log.hpp"

namespace parlox_client::discovery_channel {

namespace asio = boost::asio;
using error::Error;
using nlohmann::json;
namespace wire = parlox_proto::json;

namespace {

constexpr std::string_view kModule = "parlox_client::discovery_channel";

// The detail's member as a whole number within [low, high]; none otherwise.
std::optional<std::int64_t> whole(const wire::Value& detail, std::string_view name, double low,
                                  double high) {
  const wire::Value* v = detail.get(name);
  const double* n = v == nullptr ? nullptr : v->if_number();
  // The range is checked before the cast, because converting a double that does not fit the
  // integer type is undefined. NaN fails the first comparison, being unequal to itself. So 3.0
  // gives 3, while 2.5, a string or an absent member gives none.
  if (n == nullptr || std::trunc(*n) != *n || *n < low || *n > high) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*n);
}

// An absent member and one of another type both give none; an empty string still counts as a
// value.
std::optional<std::string> text(const wire::Value& detail, std::string_view name) {
  const wire::Value* v = detail.get(name);
  const std::string* s = v == nullptr ? nullptr : v->if_string();
  return s ? std::optional(*s) : std::nullopt;
}

}  // namespace

Channel::Channel(std::shared_ptr<connection::Handler> inner, std::shared_ptr<Inbox> inbox)
    : inner_(std::move(inner)), inbox_(std::move(inbox)) {}

// Defined here because `WorkerHandle` is complete in this file, while the header just declares it
// and the `unique_ptr` has to delete it.
Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::create(asio::any_io_executor executor,
                                         std::shared_ptr<connection::Handler> inner,
                                         node::Node node, node::Identity identity,
                                         store::Store pool, connection::Outbox outbox,
                                         std::unique_ptr<discovery_agent::Responder> responder,
                                         std::filesystem::path status_dir, WorkerOptions options) {
  // Whether there is a responder is noted before the pointer is moved into the worker below;
  // afterwards it would read as null.
  auto inbox =
      std::make_shared<Inbox>(node, std::move(identity), std::move(pool), responder != nullptr);
  // The constructor is private, so `make_shared` cannot call it. The inbox pointer is copied here
  // because the worker takes the other share.
  std::shared_ptr<Channel> channel(new Channel(std::move(inner), inbox));
  if (responder) {
    channel->worker_ =
        WorkerHandle::start(std::move(executor), std::move(inbox), std::move(responder),
                            std::move(outbox), std::move(status_dir), options);
  }
  return channel;
}

asio::awaitable<void> Channel::stop_worker() {
  if (worker_) {
    co_await worker_->stop();
  }
}

store::Async<void> Channel::record(store::Lease& conn, const std::string& session, std::int32_t seq,
                                   std::optional<std::string> cause, std::uint8_t hop) {
  // Callers lean on this check and pass on numbers they have not vetted: an unreadable seq arrives
  // as -1, and the text of turn 7 asks for turn 8. It also keeps -1, the closure marker, from
  // being written as a turn.
  if (seq < 0 || seq > 7 || session.size() < 4 || !session.starts_with("thr_")) {
    co_return std::expected<void, Error>{};
  }
  const std::string me = inbox_->agent();
  // The closure check and the insert are one statement, so no closure can slip in between them. A
  // row that is already there makes the insert a no-op and not an error, so a repeated delivery
  // does not reset the state of a turn in progress.
  auto inserted = co_await conn.execute(
      "INSERT OR IGNORE INTO discovery_inbox(agent,session,seq,cause,hop) SELECT ?,?,?,?,? "
      "WHERE NOT EXISTS(SELECT 1 FROM discovery_inbox WHERE agent=? AND session=? AND seq=-1)",
      {me, session, seq, cause, static_cast<std::int64_t>(hop), me, session});
  if (!inserted) {
    co_return std::unexpected(inserted.error());
  }
  inbox_->wake.notify();
  co_return std::expected<void, Error>{};
}

std::optional<store::Prelude> Channel::prepare_message(inbound::Incoming& message) {
  return inner_->prepare_message(message);
}

// The wake given by `record` may reach the worker before the row is committed and visible to it.
// This second one makes it look again.
void Channel::after_commit() {
  inner_->after_commit();
  inbox_->wake.notify();
}

store::Async<void> Channel::on_message(store::Transaction& tx, const inbound::Incoming& message) {
  // The inner handler works in the same transaction, and its error ends the delivery before a turn
  // is recorded.
  if (auto handled = co_await inner_->on_message(tx, message); !handled) {
    co_return handled;
  }
  const auto& envelope = message.envelope;
  const auto* body = std::get_if<parlox_proto::message::Text>(&envelope.body.value);
  // These messages succeed without a turn: the sender's key has changed, the body is not a text,
  // or the text carries no discovery part.
  if (message.peer_key == inbound::PeerKey::kChanged || body == nullptr || !body->discovery) {
    co_return std::expected<void, Error>{};
  }
  // The peer's text of turn 3 calls for turn 4 from this Agent, with the text's id as the cause.
  // The hop is added up as an int and capped, so 255 stays 255 where a byte would wrap to 0.
  const int next = static_cast<int>(body->discovery->seq) + 1;
  const auto hop = static_cast<std::uint8_t>(std::min(static_cast<int>(envelope.hop) + 1, 255));
  co_return co_await record(tx, envelope.thread.to_string(), next, envelope.id.to_string(), hop);
}

store::Async<void> Channel::on_notice(store::Transaction& tx, const inbound::Notice& notice) {
  if (auto handled = co_await inner_->on_notice(tx, notice); !handled) {
    co_return handled;
  }
  const std::string me = inbox_->agent();
  const std::string& session = notice.peer;
  const wire::Value& detail = notice.detail;
  if (notice.kind == "discovery.retry") {
    // An unreadable seq becomes -1, which is also the closure marker's number. The marker is not
    // reopened, since the update below wants 'stopped' or 'waiting' and the marker is 'closed'.
    const std::int64_t seq = whole(detail, "seq", 0, 7).value_or(-1);
    // The order matters: the first delete finds the failed execution through the row that the
    // second removes. The other way round, the cached output of the failed attempt would stay. An
    // execution in another phase keeps both rows, and the turn just returns to 'pending'.
    for (const char* sql :
         {"DELETE FROM discovery_outputs WHERE agent=? AND session=? AND seq=? AND EXISTS(SELECT "
          "1 FROM discovery_execution e WHERE e.agent=discovery_outputs.agent AND "
          "e.session=discovery_outputs.session AND e.seq=discovery_outputs.seq AND "
          "e.phase='failed')",
          "DELETE FROM discovery_execution WHERE agent=? AND session=? AND seq=? AND "
          "phase='failed'",
          "UPDATE discovery_inbox SET state='pending' WHERE agent=? AND session=? AND seq=? AND "
          "state IN ('stopped','waiting')"}) {
      if (auto done = co_await tx.execute(sql, {me, session, seq}); !done) {
        co_return std::unexpected(done.error());
      }
    }
    // Covers a retry for a turn that has no row yet; an existing row is left as the update above
    // made it.
    if (seq >= 0) {
      // The hop is cut to its low eight bits, so 261 gives 5. The upper bound is 2^53, up to which
      // a double holds whole numbers exactly.
      const auto hop = whole(detail, "hop", 0, 9007199254740992.0);
      auto recorded =
          co_await record(tx, session, static_cast<std::int32_t>(seq), text(detail, "cause"),
                          static_cast<std::uint8_t>(hop.value_or(0) & 0xFF));
      if (!recorded) {
        co_return recorded;
      }
    }
    inbox_->wake.notify();
  } else if (notice.kind == "discovery.ready") {
    const std::int64_t seq = whole(detail, "seq", INT32_MIN, INT32_MAX).value_or(-1);
    const auto cause = text(detail, "cause");
    const auto hop = whole(detail, "hop", 0, 255).value_or(0);
    // Turn 0 opens the session and so may come without a cause; a later turn without one is
    // ignored.
    if (seq == 0 || cause) {
      co_return co_await record(tx, session, static_cast<std::int32_t>(seq), cause,
                                static_cast<std::uint8_t>(hop));
    }
  } else if (notice.kind == "discovery.closed") {
    // The marker comes first and is kept when the notice is repeated. Turns in 'queued' or
    // 'stopped' keep their state.
    for (const char* sql :
         {"INSERT OR IGNORE INTO discovery_inbox(agent,session,seq,state) "
          "VALUES(?,?,-1,'closed')",
          "UPDATE discovery_inbox SET state='closed' WHERE agent=? AND session=? AND state IN "
          "('pending','waiting')"}) {
      if (auto done = co_await tx.execute(sql, {me, session}); !done) {
        co_return std::unexpected(done.error());
      }
    }
    inbox_->closed.send(session);
    // A reply cached for a turn that waited and is now closed can no longer be sent: the
    // worker settles it at its next idle moment.
    inbox_->wake.notify();
  }
  co_return std::expected<void, Error>{};
}

store::Async<void> Channel::on_online() {
  // Neither the reports retried here nor the resume request below can stop the turns from being
  // reopened: the first result is dropped and the second is logged. The error that can come back
  // is the store's.
  const discovery_agent::AgentLink link = inbox_->link();
  (void)co_await discovery_agent::retry_failure_reports(link);
  if (inbox_->has_responder) {
    auto resumed = co_await discovery_agent::post(link, json{{"op", "resume"}});
    if (!resumed) {
      log::event(spdlog::level::warn, kModule, "L0 reconnect recovery unavailable",
                 {log::field("e", resumed.error().display())});
    }
  }
  const std::string me = inbox_->agent();
  // A waiting turn is reopened outright, a stopped one if its reply is cached and can still be
  // sent. A stopped turn with no cached reply stays until a retry notice.
  for (const char* sql :
       {"UPDATE discovery_inbox SET state='pending' WHERE agent=? AND state='waiting'",
        // A cached reply already settled as failed was reported to the node: it is never sent.
        "UPDATE discovery_inbox SET state='pending' WHERE agent=? AND state='stopped' AND "
        "EXISTS(SELECT 1 FROM discovery_outputs o WHERE o.agent=discovery_inbox.agent AND "
        "o.session=discovery_inbox.session AND o.seq=discovery_inbox.seq) AND NOT "
        "EXISTS(SELECT 1 FROM discovery_execution e WHERE e.agent=discovery_inbox.agent AND "
        "e.session=discovery_inbox.session AND e.seq=discovery_inbox.seq AND e.phase='failed')"}) {
    if (auto done = co_await inbox_->pool.execute(sql, {me}); !done) {
      co_return std::unexpected(done.error());
    }
  }
  inbox_->wake.notify();
  co_return std::expected<void, Error>{};
}

store::Async<void> Channel::on_sent(store::Transaction& tx, std::string_view envelope,
                                    const connection::Accepted& accepted) {
  co_return co_await inner_->on_sent(tx, envelope, accepted);
}

asio::awaitable<void> Channel::on_send_failed(std::string id, error::NodeError error) {
  // Read before the error is moved into the inner handler's call.
  const bool transient = error::NodeError::is_transient(error.code);
  co_await inner_->on_send_failed(id, std::move(error));
  if (transient) {
    co_return;
  }
  // The refusal names just the message id, so the session, turn and attempt are taken from the
  // stored envelope. A store error or a missing row ends the work quietly, as there is no result
  // to return.
  auto row = co_await inbox_->pool.query("SELECT envelope FROM outbox WHERE agent=? AND id=?",
                                         {inbox_->agent(), id});
  if (!row || row->empty()) {
    co_return;
  }
  auto text_column = row->front().get<std::string>("envelope");
  // With exceptions switched off, malformed text gives a discarded value, which the next check
  // turns away.
  const json envelope = json::parse(text_column ? *text_column : "", nullptr, false);
  if (!envelope.is_object()) {
    co_return;
  }
  const json session = envelope.value("thread", json());
  const json body = envelope.value("body", json());
  // `value` throws on anything but an object, hence the check before each nested step; a missing
  // member becomes null.
  const json discovery = body.is_object() ? body.value("discovery", json()) : json();
  const json seq = discovery.is_object() ? discovery.value("seq", json()) : json();
  const json attempt = discovery.is_object() ? discovery.value("attempt_id", json()) : json();
  // Ordinary messages leave here, having no discovery part. The three values together name the
  // cached reply to settle.
  if (!session.is_string() || !seq.is_number_integer() || !attempt.is_string()) {
    co_return;
  }
  (void)co_await discovery_agent::settle_cached_failure(inbox_->link(), session.get<std::string>(),
                                                        seq.get<std::int32_t>(),
                                                        attempt.get<std::string>());
}

}  // namespace parlox_client::discovery_channel
