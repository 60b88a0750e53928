#include "client/link/http_outbox.hpp"

#include <fmt/format.h>

#include "client/link/http_inbox_state.hpp"
#include "client/link/outbox_claims.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::connection {
namespace {

using error::Error;
using error::NodeError;
using parlox_proto::json::Value;
using parlox_proto::time::Timestamp;
using reliable::params;

const std::string* text_of(const Value* v) { return v ? v->if_string() : nullptr; }

void set_member(Value& object, std::string_view key, Value value) {
  auto* members = object.if_object();
  if (members == nullptr) {
    return;  // not an envelope at all: sealing refuses it
  }
  for (auto& m : *members) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  members->push_back(parlox_proto::json::Member{std::string(key), std::move(value)});
}

// Both absent counts as equal.
bool same_member(const Value* a, const Value* b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && *a == *b);
}

Timestamp after_lifetime(Timestamp from) {
  return Timestamp::from_millis(from.millis() + kDefaultLifetimeMs).value_or(from);
}

// The queued message was accepted: record it with the handler and remove the row (its stored
// attempt goes with it) in one transaction, then tell the waiter.
Async<void> finish_accepted(HttpLink& link, std::string id, std::string sent, Value reply) {
  Acceptance accepted = acceptance_of(id, reply);
  auto tx = co_await link.store().begin();
  if (!tx) {
    co_return std::unexpected(tx.error());
  }
  if (auto r = co_await link.on_sent(*tx, sent, accepted); !r) {
    co_return r;
  }
  if (auto r = co_await tx->execute("DELETE FROM outbox WHERE id = ?", params(id)); !r) {
    co_return std::unexpected(r.error());
  }
  if (auto r = co_await tx->commit(); !r) {
    co_return r;
  }
  link.resolve(id, std::move(accepted));
  co_return std::expected<void, Error>{};
}

// The node already accepted this message: its acceptance must be of this very message.
Async<void> finish_known(HttpLink& link, std::string id, std::string sent, const Value& queued,
                         Value acceptance) {
  const std::string* submitted = text_of(acceptance.get("submitted_id"));
  if (submitted == nullptr || *submitted != id ||
      !same_member(acceptance.get("thread"), queued.get("thread"))) {
    co_return std::unexpected(Error::invalid("acceptance does not match queued message"));
  }
  co_return co_await finish_accepted(link, std::move(id), std::move(sent), std::move(acceptance));
}

// A row that can never be sent fails for good and everyone waiting for it is told, so it
// neither ends the session nor blocks the rows after it.
Async<void> fail_for_good(HttpLink& link, std::string id, std::string code, std::string text) {
  if (auto r = co_await link.store().outbox_failed(id, code, text); !r) {
    co_return r;
  }
  NodeError refusal{std::nullopt, std::move(code), std::move(text), 0};
  co_await link.on_send_failed(id, refusal);
  link.resolve(id, refusal);
  co_return std::expected<void, Error>{};
}

// The acceptance the node already holds for `id`: absent when it knows none.
Async<std::optional<Value>> known_acceptance(HttpLink& link, const node::Node& node,
                                             const std::string& id) {
  auto reply = co_await node.get(link.identity(), reliable::acceptance_path(id));
  if (reply) {
    co_return std::optional<Value>(std::move(*reply));
  }
  const NodeError* refusal = reply.error().node_error();
  if (refusal != nullptr && refusal->code == "unknown_acceptance") {
    co_return std::optional<Value>();
  }
  co_return std::unexpected(reply.error());
}

Async<std::optional<std::string>> previous_attempt(HttpLink& link, const std::string& id) {
  auto row = co_await link.store().query(
      "SELECT raw FROM reliable_outbox_attempts WHERE message_id=?", params(id));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (row->empty()) {
    co_return std::optional<std::string>();
  }
  auto raw = row->front().get<std::string>("raw");
  if (!raw) {
    co_return std::unexpected(raw.error());
  }
  co_return std::optional<std::string>(std::move(*raw));
}

// Posts a freshly sealed attempt after storing it.
Async<void> post_attempt(HttpLink& link, const node::Node& node, std::string id,
                         std::string sealed) {
  auto stored = co_await link.store().execute(
      "INSERT INTO reliable_outbox_attempts(message_id,raw) VALUES(?,?) "
      "ON CONFLICT(message_id) DO UPDATE SET raw=excluded.raw",
      params(id, sealed));
  if (!stored) {
    co_return std::unexpected(stored.error());
  }
  auto reply = co_await node.call(link.identity(), "POST", "/v0/messages", sealed);
  if (reply) {
    co_return co_await finish_accepted(link, id, sealed, std::move(*reply));
  }
  if (const NodeError* refusal = reply.error().node_error()) {
    co_return co_await link.refused(id, *refusal);
  }
  co_return std::unexpected(reply.error());
}

Async<void> send_row(HttpLink& link, const node::Node& node, std::string id,
                     std::string envelope_text) {
  auto known = co_await known_acceptance(link, node, id);
  if (!known) {
    co_return std::unexpected(known.error());
  }
  auto previous = co_await previous_attempt(link, id);
  if (!previous) {
    co_return std::unexpected(previous.error());
  }
  auto queued = parlox_proto::json::parse(envelope_text);
  if (!queued) {
    co_return co_await fail_for_good(
        link, id, "damaged_envelope",
        fmt::format("a queued message is damaged: {}", queued.error().display()));
  }
  if (*previous) {
    auto attempt = parlox_proto::envelope::parse(**previous);
    if (!attempt) {
      co_return std::unexpected(Error::invalid(attempt.error().display()));
    }
    const Timestamp deadline = attempt->expires_at.value_or(after_lifetime(attempt->created_at));
    set_member(*queued, "expires_at", deadline.to_string());
    if (!*known && link.now() >= deadline) {
      co_return co_await link.store().outbox_failed(id, "expired_unknown_acceptance",
                                                    "expired message requires reconciliation");
    }
  } else if (queued->get("expires_at") == nullptr) {
    set_member(*queued, "expires_at", after_lifetime(link.now()).to_string());
  }
  if (*known && *previous) {
    // The node holds an earlier attempt: that exact text is what was sent.
    co_return co_await finish_known(link, id, **previous, *queued, std::move(**known));
  }
  auto sealed = link.seal(*queued, link.now());
  if (!sealed) {
    co_return co_await fail_for_good(link, id, "invalid_envelope", sealed.error().display());
  }
  if (*known) {
    co_return co_await finish_known(link, id, *sealed, *queued, std::move(**known));
  }
  co_return co_await post_attempt(link, node, id, std::move(*sealed));
}

}  // namespace

Acceptance acceptance_of(const std::string& message_id, const Value& reply) {
  const std::string* id = text_of(reply.get("id"));
  const std::string* state = text_of(reply.get("recipient_state"));
  const std::string* coalesced = text_of(reply.get("coalesced_into"));
  return Acceptance{id ? *id : message_id, state ? *state : "offline",
                    coalesced ? std::optional<std::string>(*coalesced) : std::nullopt};
}

namespace {

// The due rows, each sent once this process holds its claim when another one serving the Agent
// may be sending it; `claimed` tells whether it took any.
Async<void> send_claimed(HttpLink& link, const node::Node& node, const std::string& agent,
                         bool& claimed) {
  const std::int64_t now = link.now().millis();
  const bool shared = link.shared_outbox();
  auto rows =
      shared ? co_await link.store().query(kDueUnclaimed, params(agent, now, link.store().holder(),
                                                                 now, std::int64_t{kHttpSendBatch}))
             : co_await link.store().query(store::kSelectDueOutbox,
                                           params(agent, now, std::int64_t{kHttpSendBatch}));
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  for (const store::Row& row : *rows) {
    auto id = row.get<std::string>("id");
    auto envelope = row.get<std::string>("envelope");
    if (!id || !envelope) {
      Error e = id ? envelope.error() : id.error();
      co_return std::unexpected(std::move(e));
    }
    if (shared) {
      auto won = co_await claim(link.store(), {*id}, link.now().millis(), kClaimLease);
      if (!won) {
        co_return std::unexpected(won.error());
      }
      if (won->empty()) {
        continue;
      }
      claimed = true;
    }
    if (auto r = co_await send_row(link, node, std::move(*id), std::move(*envelope)); !r) {
      co_return r;
    }
  }
  co_return std::expected<void, Error>{};
}

}  // namespace

Async<void> send_due_over_http(HttpLink& link, const node::Node& node) {
  const std::string agent = link.identity().address.to_string();
  if (link.shared_outbox()) {
    (void)co_await release_dead(link.store());
  }
  bool claimed = false;
  auto sent = co_await send_claimed(link, node, agent, claimed);
  // Every row is handled to its end within the step: what is left pending goes to whichever
  // process serving the Agent comes first, this one too. Should the release fail, the claims
  // lapse.
  if (claimed) {
    (void)co_await release(link.store(), agent);
  }
  co_return sent;
}

}  // namespace parlox_client::connection
