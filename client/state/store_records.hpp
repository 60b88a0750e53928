// The rows the client reads from state.db, each mapped from a result row by column name: a
// missing column, a NULL in a required field or a value of another type is a Store error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/state/error.hpp"
#include "client/state/sqlite_connection.hpp"

namespace parlox_client::store {

// One row of `agents`.
struct AgentRecord {
  std::string address;
  std::string runtime;
  std::string kid;
  std::string key_ref;  // "keychain:" or "file:" followed by the key store's entry name
  bool paused = false;
  bool outbound_only = false;
  std::int64_t last_seq = 0;

  [[nodiscard]] static std::expected<AgentRecord, Error> from_row(const Row& row);
  friend bool operator==(const AgentRecord&, const AgentRecord&) = default;
};

// A pinned peer key as the inbound checks read it.
struct PeerRecord {
  std::string kind;
  std::string kid;
  Blob pubkey;
  std::optional<std::string> pending_kid;

  [[nodiscard]] static std::expected<PeerRecord, Error> from_row(const Row& row);
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// A peer whose new key waits for the owner's confirmation.
struct PendingPeer {
  std::string agent;
  std::string peer;
  std::string kid;  // the trusted key id
  std::string pending_kid;
  std::int64_t pending_since = 0;

  [[nodiscard]] static std::expected<PendingPeer, Error> from_row(const Row& row);
  friend bool operator==(const PendingPeer&, const PendingPeer&) = default;
};

// An outbox message due for sending.
struct OutboxRecord {
  std::string id;
  std::string envelope;  // unsigned envelope JSON
  std::int64_t attempts = 0;

  [[nodiscard]] static std::expected<OutboxRecord, Error> from_row(const Row& row);
  friend bool operator==(const OutboxRecord&, const OutboxRecord&) = default;
};

// The statements that read them.
inline constexpr std::string_view kSelectAgents =
    "SELECT address, runtime, kid, key_ref, paused, outbound_only, last_seq FROM agents "
    "ORDER BY address";
inline constexpr std::string_view kSelectAgent =
    "SELECT address, runtime, kid, key_ref, paused, outbound_only, last_seq FROM agents "
    "WHERE address = ?";
inline constexpr std::string_view kSelectPeer =
    "SELECT kind, kid, pubkey, pending_kid FROM peers WHERE agent = ? AND peer = ?";
inline constexpr std::string_view kSelectPendingPeers =
    "SELECT agent, peer, kid, pending_kid, pending_since FROM peers WHERE pending_kid IS NOT NULL "
    "ORDER BY peer, agent";
inline constexpr std::string_view kSelectDueOutbox =
    "SELECT id, envelope, attempts FROM outbox WHERE agent = ? AND status = 'pending' AND "
    "next_attempt_at <= ? ORDER BY created_at, id LIMIT ?";

// The row of the agent with exactly this address on `c` (inside the caller's job); absent when
// it is not hosted here.
[[nodiscard]] std::expected<std::optional<AgentRecord>, Error> agent_on(Connection& c,
                                                                        const std::string& address);

// Maps every row with T::from_row; the first failure is returned.
template <typename T>
[[nodiscard]] std::expected<std::vector<T>, Error> map_rows(const std::vector<Row>& rows) {
  std::vector<T> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    auto r = T::from_row(row);
    if (!r) {
      return std::unexpected(r.error());
    }
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace parlox_client::store
