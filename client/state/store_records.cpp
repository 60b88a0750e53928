/*
 * Turns rows of the local database into typed records and carries out the store's statements on
 * agents, outbox entries, seen ids and outgoing tasks. Each `from_row` pulls its columns through a
 * `Reader`, which holds back the first failure until `finish`. The `Store` members reach the
 * database through the store itself, while `is_seen` and `track_outgoing_task` run on a connection
 * the caller passes in. Database errors travel back as the unexpected value, so a missing row is a
 * normal result and not a failure.
 */
#include "client/state/store_records.hpp"

#include "client/state/store.hpp"
#include "proto/envelope.hpp"

namespace parlox_client::store {
namespace {

// Reads each field in order, stopping at the first failure.
struct Reader {
  const Row& row;
  std::optional<Error> failure;

  // `T` is deduced from the record's field, so changing a field's type also changes the conversion
  // asked of the column. Once a read has failed, later ones do nothing and their fields keep their
  // initial values.
  template <typename T>
  void read(T& field, std::string_view column) {
    if (failure) {
      return;
    }
    auto v = row.get<T>(column);
    if (!v) {
      failure = v.error();
      return;
    }
    field = std::move(*v);
  }

  // The only way out for a record: after a failed read the half-filled value is dropped and the
  // error returned in its place.
  template <typename T>
  std::expected<T, Error> finish(T value) {
    if (failure) {
      return std::unexpected(*failure);
    }
    return value;
  }
};

}  // namespace

std::expected<AgentRecord, Error> AgentRecord::from_row(const Row& row) {
  AgentRecord r;
  Reader in{row, {}};
  in.read(r.address, "address");
  in.read(r.runtime, "runtime");
  in.read(r.kid, "kid");
  in.read(r.key_ref, "key_ref");
  in.read(r.paused, "paused");
  in.read(r.outbound_only, "outbound_only");
  in.read(r.last_seq, "last_seq");
  return in.finish(std::move(r));
}

std::expected<PeerRecord, Error> PeerRecord::from_row(const Row& row) {
  PeerRecord r;
  Reader in{row, {}};
  in.read(r.kind, "kind");
  in.read(r.kid, "kid");
  in.read(r.pubkey, "pubkey");
  in.read(r.pending_kid, "pending_kid");
  return in.finish(std::move(r));
}

std::expected<PendingPeer, Error> PendingPeer::from_row(const Row& row) {
  PendingPeer r;
  Reader in{row, {}};
  in.read(r.agent, "agent");
  in.read(r.peer, "peer");
  in.read(r.kid, "kid");
  in.read(r.pending_kid, "pending_kid");
  in.read(r.pending_since, "pending_since");
  return in.finish(std::move(r));
}

std::expected<OutboxRecord, Error> OutboxRecord::from_row(const Row& row) {
  OutboxRecord r;
  Reader in{row, {}};
  in.read(r.id, "id");
  in.read(r.envelope, "envelope");
  in.read(r.attempts, "attempts");
  return in.finish(std::move(r));
}

Async<std::vector<AgentRecord>> Store::agents() {
  auto rows = co_await query(kSelectAgents);
  if (!rows) {
    co_return std::unexpected(rows.error());
  }
  co_return map_rows<AgentRecord>(*rows);
}

// Three outcomes: an error, an empty optional when no agent has this address, or the record. Being
// a plain function on a `Connection`, it can run inside a job that already holds one.
std::expected<std::optional<AgentRecord>, Error> agent_on(Connection& c,
                                                          const std::string& address) {
  auto row = c.query_optional(kSelectAgent, {address});
  if (!row) {
    return std::unexpected(row.error());
  }
  if (!*row) {
    return std::nullopt;
  }
  auto record = AgentRecord::from_row(**row);
  if (!record) {
    return std::unexpected(record.error());
  }
  return std::move(*record);
}

Async<std::optional<AgentRecord>> Store::agent(std::string address) {
  // Capturing `address` by reference is sound because it lives in this coroutine's frame, which
  // the `co_await` keeps until the call has finished.
  co_return co_await call([&address](Connection& c) { return agent_on(c, address); });
}

// Inserts the agent or rebinds an existing one, and returns the `key_ref` it had before. Adopting
// an address with "k1" and then "k2" returns nothing first, then "k1". The old value comes back
// even if it equals the new one, so compare them before disposing of the old key. An existing row
// keeps its `created_at`.
Async<std::optional<std::string>> Store::adopt_agent(std::string address, std::string runtime,
                                                     std::string kid, std::string key_ref,
                                                     bool outbound_only, std::int64_t created_at) {
  std::optional<std::string> old;
  // Lookup and writes share one transaction, so the `key_ref` reported is the one this call
  // replaced. If a later step fails, `old` may already be set, but the error is returned instead.
  auto done = co_await transact([&](Transaction& tx) -> Async<void> {
    auto row =
        co_await tx.query_optional("SELECT key_ref FROM agents WHERE address = ?", {address});
    if (!row) {
      co_return std::unexpected(row.error());
    }
    if (*row) {
      auto previous = (*row)->get<std::string>("key_ref");
      if (!previous) {
        co_return std::unexpected(previous.error());
      }
      old = std::move(*previous);
      auto updated = co_await tx.execute(
          "UPDATE agents SET runtime = ?, kid = ?, key_ref = ? WHERE address = ?",
          {runtime, kid, key_ref, address});
      if (!updated) {
        co_return std::unexpected(updated.error());
      }
    } else {
      auto inserted = co_await tx.execute(
          "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, ?, ?, ?, ?)",
          {address, runtime, kid, key_ref, created_at});
      if (!inserted) {
        co_return std::unexpected(inserted.error());
      }
    }
    // Runs after both branches, since neither statement above sets the flag; the transaction keeps
    // a new row from being seen without it.
    auto flagged = co_await tx.execute("UPDATE agents SET outbound_only = ? WHERE address = ?",
                                       {outbound_only, address});
    if (!flagged) {
      co_return std::unexpected(flagged.error());
    }
    co_return std::expected<void, Error>{};
  });
  if (!done) {
    co_return std::unexpected(done.error());
  }
  co_return old;
}

Async<void> Store::outbox_failed(std::string id, std::string code, std::string message) {
  // The order follows the placeholders: code, message, then the id of the WHERE clause. An id that
  // matches no row changes nothing and still counts as success.
  Params params{std::move(code), std::move(message), std::move(id)};
  auto r = co_await execute(
      "UPDATE outbox SET status = 'failed', attempts = attempts + 1, error_code = ?, "
      "error_message = ? WHERE id = ?",
      std::move(params));
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::expected<void, Error>{};
}

Async<bool> is_seen(Lease& connection, std::string agent, std::string id) {
  Params params{std::move(agent), std::move(id)};
  auto row = co_await connection.query_optional(
      "SELECT EXISTS (SELECT 1 FROM seen_ids WHERE agent = ? AND id = ?)", std::move(params));
  if (!row) {
    co_return std::unexpected(row.error());
  }
  if (!*row) {
    co_return false;
  }
  // The EXISTS column has no alias, so it is read by position. It yields 0 or 1; a value that is
  // not an integer counts as not seen.
  const auto* seen = std::get_if<std::int64_t>(&(*row)->values().at(0).variant());
  co_return seen != nullptr && *seen != 0;
}

Async<void> track_outgoing_task(Lease& connection, std::string agent,
                                const parlox_proto::envelope::Envelope& envelope, std::string state,
                                bool coalesced, std::uint64_t at_ms) {
  namespace message = parlox_proto::message;
  // Only task envelopes are tracked; other bodies succeed without writing.
  const auto* task = std::get_if<message::Task>(&envelope.body.value);
  if (task == nullptr) {
    co_return std::expected<void, Error>{};
  }
  std::string peer = envelope.to.to_string();
  std::optional<std::string> group;
  // A task sent to group G with assignee A is stored with peer A and `group_addr` G. Without an
  // assignee the peer is G itself and `group_addr` stays NULL.
  if (envelope.to.group() != nullptr && task->assignee) {
    group = std::move(peer);
    peer = task->assignee->to_string();
  }
  const auto at = static_cast<std::int64_t>(at_ms);
  // Eleven values for twelve columns, as `direction` is the literal 'out' in the SQL. A coalesced
  // task ignores `state` and is stored as already over: 'rejected', reason 'coalesced', with
  // `ended_at` equal to `created_at` on a fresh insert.
  Params params{envelope.id.to_string(),
                std::move(agent),
                std::move(peer),
                envelope.thread.to_string(),
                coalesced ? std::string("rejected") : std::move(state),
                coalesced ? std::optional<std::string>("coalesced") : std::nullopt,
                static_cast<std::int64_t>(envelope.hop),
                task->collapse_key,
                std::move(group),
                at,
                coalesced ? std::optional<std::int64_t>(at) : std::nullopt};
  // On a repeat, only a still pending outgoing row takes the new state, reason and end time; its
  // other columns stay. A row that is incoming, has moved on or has ended fails the WHERE and is
  // left alone, which is also success, so a late repeat cannot reopen a finished task.
  auto r = co_await connection.execute(
      "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, reason, hop, "
      "collapse_key, group_addr, created_at, ended_at) VALUES (?, ?, ?, ?, 'out', ?, ?, ?, ?, ?, "
      "?, ?) ON CONFLICT (agent, task_id) DO UPDATE SET state=excluded.state, "
      "reason=excluded.reason, ended_at=excluded.ended_at WHERE tasks.direction='out' AND "
      "tasks.state='pending_send' AND tasks.ended_at IS NULL",
      std::move(params));
  if (!r) {
    co_return std::unexpected(r.error());
  }
  co_return std::expected<void, Error>{};
}

}  // namespace parlox_client::store
