// The intake: what the node link hands the engine, recorded on the link's transaction. The
// engine decides nothing here; admission and the scheduling pass act on the rows later.
//
// The scheduler is woken once the link's transaction has committed (`after_commit`), never
// inside it: a pass woken earlier reads on a reader connection of its own before the commit,
// finds no new row, and is one more pass per item for nothing.

#include <spdlog/spdlog.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <variant>

#include "client/link/inbound.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::tasks {

namespace message = parlox_proto::message;

namespace {

// OR IGNORE turns a uniqueness conflict into a statement without effect instead of an error, so an
// existing row keeps its state and the link's transaction can go on. The values must be bound in
// the order of the question marks.
constexpr std::string_view kInsertTask =
    "INSERT OR IGNORE INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
    "sender_kind, peer_key, collapse_key, group_addr, created_at) "
    "VALUES (?, ?, ?, ?, 'in', 'received', ?, ?, ?, ?, ?, ?, ?)";
// Differs from a task row in its fixed kind 'text' and in having no collapse key, so it takes one
// parameter fewer than `kInsertTask`.
constexpr std::string_view kInsertText =
    "INSERT OR IGNORE INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
    "sender_kind, peer_key, kind, group_addr, created_at) "
    "VALUES (?, ?, ?, ?, 'in', 'received', ?, ?, ?, ?, 'text', ?, ?)";
// `origin` takes the id of the watched task, while `task_id` is the id of the message that arrived
// about it.
constexpr std::string_view kInsertFollow =
    "INSERT OR IGNORE INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
    "sender_kind, peer_key, kind, origin, group_addr, created_at) "
    "VALUES (?, ?, ?, ?, 'in', 'received', ?, ?, ?, 'known', 'follow', ?, ?, ?)";
constexpr std::string_view kWatching =
    "SELECT 1 FROM follow_ups WHERE agent = ? AND task_id = ? AND peer = ? AND state = 'watching'";
// Matches only the Agent's own outgoing task with that peer, and only while it has no end time, so
// a late or repeated update cannot reopen or overwrite a finished task. Binding null for
// `ended_at` leaves the task open.
constexpr std::string_view kNoteProgress =
    "UPDATE tasks SET state = ?, reason = ?, ended_at = ? WHERE task_id = ? AND agent = ? AND "
    "peer = ? AND direction = 'out' AND ended_at IS NULL";
// `input IS NULL` lets just the first answer in; a second one matches no row. The CASE can only
// move the key state to 'changed': an answer whose sender key is not changed keeps what the row
// already holds, so an earlier 'changed' is not lost.
constexpr std::string_view kTakeInput =
    "UPDATE tasks SET input = ?, peer_key = CASE WHEN ? THEN 'changed' ELSE peer_key END "
    "WHERE task_id = ? AND agent = ? AND peer = ? AND thread = ? AND direction = 'in' "
    "AND state = 'input_required' AND input IS NULL";
// Only unfinished rows: a final row is never changed again.
constexpr std::string_view kRequestCancel =
    "UPDATE tasks SET cancel_requested = 1 WHERE task_id = ? AND agent = ? AND peer = ? "
    "AND direction = 'in' AND state IN ('received','queued','working','input_required')";
constexpr std::string_view kInsertProbe =
    "INSERT OR IGNORE INTO probes (probe_id, agent, peer, thread, hop, required_level, "
    "workspace, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// Limited to 'received', so a row that has already moved on to a later state is not marked.
constexpr std::string_view kDraining =
    "UPDATE tasks SET cancel_requested=1 WHERE agent=? AND task_id=? AND direction='in' AND "
    "state='received'";
// Applies only while the task is still waiting to be sent; a row that has reached another state,
// such as 'submitted', is left alone.
constexpr std::string_view kRefused =
    "UPDATE tasks SET state = 'rejected', reason = ?, ended_at = ? WHERE task_id = ? AND "
    "agent = ? AND direction = 'out' AND state = 'pending_send' AND ended_at IS NULL";

// In the order of the protocol's enumerations.
constexpr std::array<std::string_view, 4> kUpdateStates = {"working", "rejected", "submitted",
                                                           "input_required"};
// `on_message` indexes both tables with the enumerator's number and no bounds check, so a state
// added to or moved in the protocol's enumeration needs the same change here.
constexpr std::array<std::string_view, 3> kResultStates = {"completed", "canceled", "failed"};

// One statement's parameters, each made once in place: a braced list would copy every value once
// more out of the list. A message's text, which may be megabytes, is bound where it lies
// (`store::BorrowedText`).
template <class... V>
store::Params params(V&&... values) {
  // The fold appends from left to right, so the argument order is the binding order of the
  // statement's question marks. Reserving first avoids moving the values again as the list grows.
  store::Params out;
  out.reserve(sizeof...(values));
  (out.emplace_back(std::forward<V>(values)), ...);
  return out;
}

// Reports only whether the statement ran, not how many rows it touched. An ignored insert or an
// update that matches nothing is therefore success, which the callers rely on for messages about
// unknown or finished tasks.
store::Async<void> run(store::Transaction& tx, std::string_view sql, store::Params params) {
  auto done = co_await tx.execute(sql, std::move(params));
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return std::expected<void, Error>();
}

// Whether a text message from its sender wakes the Agent's runtime.
bool wakes(const config::AgentSettings& settings, const parlox_proto::envelope::Envelope& envelope,
           const message::Text& text, const std::string& agent, bool to_group) {
  if (text.discovery) {
    return false;  // discovery turns belong to the discovery channel
  }
  // Waking is opt-in per sender: without a rule for the sender's address the text wakes nobody.
  // The hop limit is inclusive, so with `max_hop` 2 a text at hop 2 passes and one at hop 3 does
  // not.
  auto rule = settings.wake_on_text.find(envelope.from.to_string());
  if (rule == settings.wake_on_text.end() || envelope.hop > rule->second.max_hop) {
    return false;
  }
  if (!to_group) {
    return true;
  }
  // A group text reaches many members, so it wakes just those it mentions by address.
  for (const auto& mention : text.mentions) {
    if (mention.to_string() == agent) {
      return true;
    }
  }
  return false;
}

// The message as the archive records it, with its current key state.
mailbox::InboundMessage archive_form(const inbound::Incoming& message) {
  // The first member points into `message`, so the message must outlive the returned form.
  return {&message.envelope.raw, message.canonical,
          message.seq,           message.sender_kind,
          message.sender_kid,    std::string(inbound::peer_key_text(message.peer_key)),
          message.received_at};
}

}  // namespace

// Records what a peer reports about a task this Agent sent to it. Success does not mean that a row
// changed: a task that is unknown, finished or with another peer is passed over by
// `kNoteProgress`.
store::Async<void> Inner::note_progress(store::Transaction& tx, const std::string& task_id,
                                        const std::string& peer, std::string_view state,
                                        std::optional<std::string_view> reason,
                                        std::optional<std::int64_t> ended_at) {
  co_return co_await run(tx, kNoteProgress, {state, reason, ended_at, task_id, agent, peer});
}

// Turns a peer's message about a watched task into an incoming row of its own, so that the
// scheduler can act on it like other received work. Without a matching watch nothing is written
// and the result is success.
store::Async<void> Inner::note_follow(store::Transaction& tx, const std::string& watched,
                                      const inbound::Incoming& message, std::int64_t now) {
  const auto& envelope = message.envelope;
  std::optional<std::string> group;
  if (envelope.to.group() != nullptr) {
    group = envelope.to.to_string();
  }
  const std::string sender = envelope.from.to_string();
  // For a message sent to a group the watch is looked up under the group's address, otherwise
  // under the sender's. The inserted row still names the sender as peer and keeps the group apart
  // in `group_addr`.
  auto watching = co_await tx.query_optional(kWatching, {agent, watched, group.value_or(sender)});
  if (!watching) {
    co_return std::unexpected(watching.error());
  }
  if (!*watching) {
    co_return std::expected<void, Error>();
  }
  co_return co_await run(tx, kInsertFollow,
                         params(envelope.id.to_string(), agent, sender, envelope.thread.to_string(),
                                store::BorrowedText{message.canonical}, std::int64_t{envelope.hop},
                                message.sender_kind, watched, group, now));
}

void TaskManager::after_commit() { inner_->wake.notify(); }

// Comes before `on_message`, which reads `message.archived` to choose between indexing a line
// already written and archiving the message itself. Without a mailbox there is nothing to prepare.
std::optional<store::Prelude> TaskManager::prepare_message(inbound::Incoming& message) {
  Inner& engine = *inner_;
  if (!engine.mailbox) {
    return std::nullopt;
  }
  return engine.mailbox->archive_inbound(engine.agent, archive_form(message), message.archived);
}

// Archives the message, then writes the row or update its body type calls for, then applies
// draining to new work. It all runs on the caller's transaction, and the first error is returned
// without running the later steps.
store::Async<void> TaskManager::on_message(store::Transaction& tx,
                                           const inbound::Incoming& message) {
  Inner& engine = *inner_;
  // Read once, so that all times written for this message agree.
  const std::int64_t now = engine.now();
  const auto& envelope = message.envelope;
  const bool to_group = envelope.to.group() != nullptr;
  std::optional<std::string> group;
  if (to_group) {
    group = envelope.to.to_string();
  }
  const std::string id = envelope.id.to_string();
  const std::string sender = envelope.from.to_string();
  const std::string thread = envelope.thread.to_string();
  const std::string_view peer_key = inbound::peer_key_text(message.peer_key);
  const auto hop = std::int64_t{envelope.hop};
  const auto& body = envelope.body.value;

  // The archive takes the message in the same transaction as the rows below, so the tools
  // find (and waiters hear of) exactly what the engine accepted. A line appended before the
  // transaction is indexed as it is, unless the sender's key state changed since it was
  // written; then the message is archived anew (the first line stays, unreferenced).
  if (engine.mailbox) {
    auto recorded =
        message.archived && message.archived->peer_key == peer_key
            ? co_await engine.mailbox->index_archived(tx, engine.agent, *message.archived)
            : co_await engine.mailbox->record_inbound(tx, engine.agent, archive_form(message));
    if (!recorded) {
      co_return std::unexpected(recorded.error());
    }
  }

  // Starts out as success. A body that matches no branch, a group task for another assignee or a
  // text that wakes nobody thus leaves no task row and is still accepted, with the archive as its
  // only record.
  std::expected<void, Error> done;
  if (const auto* task = std::get_if<message::Task>(&body)) {
    // A direct task is taken whatever its assignee says; a group task only when it names this
    // Agent, so that the other members do not run it too.
    if (!to_group || (task->assignee && task->assignee->to_string() == engine.agent)) {
      done = co_await run(
          tx, kInsertTask,
          params(id, engine.agent, sender, thread, store::BorrowedText{message.canonical}, hop,
                 message.sender_kind, peer_key, task->collapse_key, group, now));
    }
  } else if (const auto* text = std::get_if<message::Text>(&body)) {
    if (wakes(engine.agent_settings, envelope, *text, engine.agent, to_group)) {
      done = co_await run(
          tx, kInsertText,
          params(id, engine.agent, sender, thread, store::BorrowedText{message.canonical}, hop,
                 message.sender_kind, peer_key, group, now));
    }
  } else if (const auto* update = std::get_if<message::TaskUpdate>(&body)) {
    const auto state = kUpdateStates[static_cast<std::size_t>(update->state)];
    std::optional<std::string_view> reason;
    if (update->reason) {
      reason = message::reject_reason_word(*update->reason);
    }
    // Of the update states only a rejection ends the task, so only it binds an end time; the
    // others leave the row open for later reports.
    const bool rejected = update->state == message::UpdateState::kRejected;
    done = co_await engine.note_progress(tx, update->task_id, sender, state, reason,
                                         rejected ? std::optional(now) : std::nullopt);
    // Being submitted or at work calls for no reaction, which leaves rejections and requests for
    // input to raise a follow-up. The watch is checked even if `note_progress` changed no row, as
    // that also counts as success.
    if (done && update->state != message::UpdateState::kSubmitted &&
        update->state != message::UpdateState::kWorking) {
      done = co_await engine.note_follow(tx, update->task_id, message, now);
    }
  } else if (const auto* result = std::get_if<message::TaskResult>(&body)) {
    std::optional<std::string_view> reason;
    if (result->reason) {
      reason = message::fail_reason_word(*result->reason);
    }
    // A result is final in each of its states, so the end time is always set, and a follow-up is
    // always looked for.
    done = co_await engine.note_progress(tx, result->task_id, sender,
                                         kResultStates[static_cast<std::size_t>(result->state)],
                                         reason, now);
    if (done) {
      done = co_await engine.note_follow(tx, result->task_id, message, now);
    }
  } else if (const auto* input = std::get_if<message::TaskInput>(&body)) {
    // The answer must come from the task's own peer and on the task's thread; otherwise it matches
    // no row and is dropped without an error.
    done = co_await run(tx, kTakeInput,
                        params(store::BorrowedText{message.canonical},
                               message.peer_key == inbound::PeerKey::kChanged, input->task_id,
                               engine.agent, sender, thread));
  } else if (const auto* cancel = std::get_if<message::TaskCancel>(&body)) {
    // Only sets a flag on the row; its state stays as it is here.
    done = co_await run(tx, kRequestCancel, {cancel->task_id, engine.agent, sender});
  } else if (const auto* probe = std::get_if<message::Probe>(&body)) {
    done = co_await run(tx, kInsertProbe,
                        {id, engine.agent, sender, thread, hop,
                         static_cast<std::int64_t>(probe->required_level), probe->workspace, now});
  }
  if (!done) {
    co_return std::unexpected(done.error());
  }

  const auto type = envelope.body.type();
  // Must follow the inserts above, because the update finds the new row by this message's id. For
  // a text or group task that made no row it changes nothing.
  if (type == message::MessageType::kTask || type == message::MessageType::kText) {
    // This overload of `exists` reports trouble through the code instead of throwing. A failed
    // check gives false, so the Agent then counts as not draining.
    std::error_code ignored;
    if (std::filesystem::exists(engine.home / "desktop-draining", ignored)) {
      auto marked = co_await run(tx, kDraining, {engine.agent, id});
      if (!marked) {
        co_return std::unexpected(marked.error());
      }
    }
  }
  co_return std::expected<void, Error>();
}

// Records the notice in the mailbox, then applies the kinds that affect the engine: grants go to
// the cache on the same transaction, and a contacts change only raises a flag. Other kinds are
// just recorded.
store::Async<void> TaskManager::on_notice(store::Transaction& tx, const inbound::Notice& notice) {
  Inner& engine = *inner_;
  if (engine.mailbox) {
    auto recorded = co_await engine.mailbox->record_notice(
        tx, engine.agent,
        mailbox::NoticeRecord{notice.kind, notice.peer, notice.detail, notice.seq});
    if (!recorded) {
      co_return std::unexpected(recorded.error());
    }
  }
  if (notice.kind == "contact_accepted" || notice.kind == "grant_changed") {
    // An accepted contact is cached as a grant to this Agent, a changed grant as one given by it.
    const std::string direction = notice.kind == "contact_accepted" ? "to_me" : "by_me";
    auto cached =
        co_await cache_grant(tx, engine.agent, notice.peer, direction, notice.detail, engine.now());
    if (!cached) {
      co_return std::unexpected(cached.error());
    }
  } else if (notice.kind == "contacts_changed") {
    // The release order makes writes done before it visible to a thread that reads the flag with
    // acquire.
    engine.contacts_changed.store(true, std::memory_order_release);
  }
  co_return std::expected<void, Error>();
}

store::Async<void> TaskManager::on_online() { co_return std::expected<void, Error>(); }

// Works from the exact text that was sent: it is parsed again to learn its type, and the same text
// is archived beside the parsed form. Messages other than tasks stop after the archive, as they
// have no progress to track.
store::Async<void> TaskManager::on_sent(store::Transaction& tx, std::string_view envelope,
                                        const connection::Accepted& accepted) {
  auto sent = parlox_proto::envelope::parse(envelope);
  if (!sent) {
    co_return std::unexpected(
        Error::invalid("a sent message is not a valid envelope: " + sent.error().display()));
  }
  if (inner_->mailbox) {
    auto recorded = co_await inner_->mailbox->record_outbound(tx, inner_->agent, sent->raw,
                                                              std::string(envelope));
    if (!recorded) {
      co_return std::unexpected(recorded.error());
    }
  }
  if (sent->body.type() != message::MessageType::kTask) {
    co_return std::expected<void, Error>();
  }
  // A task the node merged into an earlier one will not run under its own id, so it is tracked as
  // 'rejected' at once instead of 'submitted'.
  const bool coalesced = accepted.coalesced_into.has_value();
  co_return co_await store::track_outgoing_task(tx, inner_->agent, *sent,
                                                coalesced ? "rejected" : "submitted", coalesced,
                                                static_cast<std::uint64_t>(inner_->now()));
}

// Takes its arguments by value because a coroutine may be suspended after the caller's own are
// gone. It writes through the pool, as it is given no transaction, and since it returns nothing, a
// failed write is only logged.
boost::asio::awaitable<void> TaskManager::on_send_failed(std::string id, error::NodeError error) {
  Inner& engine = *inner_;
  // An id without a matching 'pending_send' task changes no row, so the message type need not be
  // checked first.
  auto done = co_await engine.pool.execute(kRefused, {error.code, engine.now(), id, engine.agent});
  if (!done) {
    spdlog::warn("failed to record a refused task error={}", done.error().display());
  }
}

}  // namespace parlox_client::tasks
