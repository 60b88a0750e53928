// The engine's local copy of grants (`grants_cache`): writing one grant object of the node,
// as a notice delivers it, into the cache.
#pragma once

#include <cstdint>
#include <string>

#include "client/state/store.hpp"
#include "proto/json.hpp"

namespace parlox_client::tasks {

// Writes `grant` (the node's grant object) as the cached grant of `agent` and `peer` in
// `direction` ("by_me" or "to_me") on the caller's connection, replacing the earlier row. A
// grant whose `level` is not exactly "L0" to "L4" writes nothing and succeeds; malformed
// optional members are stored as NULL.
store::Async<void> cache_grant(store::Lease& connection, std::string agent, std::string peer,
                               std::string direction, const parlox_proto::json::Value& grant,
                               std::int64_t now);

}  // namespace parlox_client::tasks
