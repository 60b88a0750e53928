// The engine's local copy of grants (`grants_cache`): writing one grant object of the node into
// the cache, mirroring the node's whole contact list, reading a peer's grant and judging
// whether it is in force, and the quotas built on it and on the usage counters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/state/store.hpp"
#include "proto/json.hpp"

namespace parlox_client::tasks {

class Inner;

// Writes `grant` (the node's grant object) as the cached grant of `agent` and `peer` in
// `direction` ("by_me" or "to_me") on the caller's connection, replacing the earlier row. A
// grant whose `level` is not exactly "L0" to "L4" writes nothing and succeeds; malformed
// optional members are stored as NULL.
store::Async<void> cache_grant(store::Lease& connection, std::string agent, std::string peer,
                               std::string direction, const parlox_proto::json::Value& grant,
                               std::int64_t now);

// One 'by_me' row: what this Agent grants a peer.
struct CachedGrant {
  bool owner_friend_v2 = false;
  std::int64_t level = 0;
  bool active = true;
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_wakes_per_hour;
  std::optional<std::int64_t> max_tasks_per_day;
  std::optional<std::int64_t> max_tokens_per_day;
  std::optional<std::int64_t> max_minutes_per_day;
  std::optional<std::string> workspaces;  // JSON array of names; absent allows every workspace

  // True without a list; otherwise whether the list (a JSON array of texts) names `name`
  // exactly. A list that is not such an array allows nothing.
  [[nodiscard]] bool allows_workspace(std::string_view name) const;
  friend bool operator==(const CachedGrant&, const CachedGrant&) = default;
};

// The level (0 to 4) a grant gives at `now`: none when absent, inactive, before `not_before` or
// at or after `expires_at`; a stored level of 0 or less is 0 (L0, which satisfies no task).
[[nodiscard]] std::optional<std::int64_t> effective_level(const std::optional<CachedGrant>& grant,
                                                          std::int64_t now);

// The 'by_me' grant of `agent` for `peer`, on the caller's connection.
store::Async<std::optional<CachedGrant>> grant_with(store::Lease& connection, std::string agent,
                                                    std::string peer);
// The same on a connection taken from the engine's pool.
store::Async<std::optional<CachedGrant>> grant(Inner& engine, std::string peer);

// Replaces the Agent's whole cache with the node's contact list (a signed GET of
// "/v0/contacts") in one transaction. Refreshes of one engine never overlap: a second caller
// waits and then refreshes again. A failure (node or store) leaves the previous cache.
store::Async<void> refresh_grants(Inner& engine);

// A peer's grant as a pass may decide on it; `pending` while the refresh it waits for runs.
struct KnownGrant {
  bool pending = false;
  std::optional<CachedGrant> grant;
};

// The grant to decide on: a cached `owner_friend_v2` row as it is; otherwise the cache after
// the refresh whose outcome this pass holds (`GrantSync`). Without one a refresh is asked for
// and the answer is pending: the row waits for a later pass. When the refresh failed it is
// logged (once a pass), the peer's legacy row is deleted and the answer is no grant; only
// store failures are errors.
store::Async<KnownGrant> known_grant(Inner& engine, std::string peer);

// Received rows of any kind from `peer` admitted after `since` (ms).
store::Async<std::int64_t> accepted_since(Inner& engine, std::string peer, std::int64_t since);
// Wakes by `peer` after `since`: its answered questions (task.input in the archive) plus its
// admitted rows.
store::Async<std::int64_t> wakes_since(Inner& engine, std::string peer, std::int64_t since);
// Whether the peer used up its tokens or minutes of the UTC day of `now`.
store::Async<bool> out_of_budget(Inner& engine, std::string peer, const CachedGrant& grant,
                                 std::int64_t now);
// The same on the caller's connection.
store::Async<bool> out_of_budget(Inner& engine, store::Lease& connection, std::string peer,
                                 const CachedGrant& grant, std::int64_t now);
// Wakes in the last hour (limit 10 when the grant sets none), tasks in the last 86,400,000 ms
// (only with a limit), then `out_of_budget`.
store::Async<bool> over_quota(Inner& engine, std::string peer, const CachedGrant& grant,
                              std::int64_t now);
// The same on the caller's connection.
store::Async<bool> over_quota(Inner& engine, store::Lease& connection, std::string peer,
                              const CachedGrant& grant, std::int64_t now);

}  // namespace parlox_client::tasks
