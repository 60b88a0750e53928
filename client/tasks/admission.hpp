// Admission: whether the Agent takes a received row (a peer's task, a text wake, a local
// follow-up), by a fixed order of checks; and the pieces the scheduling pass reuses: refusing
// a row, what a peer lacks for a level and workspace, and holding a contact whose key changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/state/store.hpp"
#include "client/tasks/grant_cache.hpp"
#include "client/tasks/task_row.hpp"

namespace parlox_client::tasks {

class Inner;

// Moves a received row to queued or rejected, or leaves it received: a follow row younger than
// 3,000 ms, or a row whose peer's grant waits for a refresh (`known_grant`). True when it moved
// the row. Store errors end it with the row still received.
store::Async<bool> evaluate(Inner& engine, const TaskRow& row);

// The Agent's queued received rows, of every peer and kind.
store::Async<std::int64_t> queued_count(Inner& engine);
// The same on the caller's connection.
store::Async<std::int64_t> queued_count(Inner& engine, store::Lease& connection);

// Ends the row rejected with `reason` in one transaction; a task row's sender gets a
// "task.update" "rejected" (with `coalesced_into` when given), other kinds are only logged. A
// row no longer received or queued (another daemon on the home moved it) is left alone.
store::Async<void> reject(Inner& engine, const TaskRow& row, std::string reason,
                          std::optional<std::string> coalesced_into = std::nullopt);

// What `peer` lacks for `level` (1 to 4) and `workspace`: at most "grant_insufficient" and then
// "workspace_denied"; ["policy"] for an outbound-only Agent.
store::Async<std::vector<std::string>> missing(Inner& engine, store::Lease& connection,
                                               std::string peer, std::optional<std::string> group,
                                               std::int64_t level,
                                               std::optional<std::string> workspace,
                                               std::int64_t now);

// Whether a row whose sender's key changed is held back: by the Agent's `on_peer_change` entry
// for the peer, else when the grant is L2 or above.
bool held_for_peer_change(const Inner& engine, const TaskRow& row,
                          const std::optional<CachedGrant>& grant);

}  // namespace parlox_client::tasks
