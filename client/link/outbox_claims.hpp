// Claims on outbox rows. Several processes may serve one home (a service and a daemon started
// by hand) and each runs a link for the same Agents; a row goes out only through the process
// whose store holds its claim. A claim lasts a lease, renewed by its holder at every send, and
// lapses when its holder dies with it; a holder that stops serving an Agent gives its claims up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/error.hpp"
#include "client/state/store.hpp"

namespace parlox_client::connection {

// How long a claim keeps a row from other holders: longer than a node takes to answer a send,
// short enough that a row a dead process had claimed does not wait long.
inline constexpr std::chrono::milliseconds kClaimLease{30'000};

// The due rows of an Agent that no other holder claims, oldest first: (agent, now, holder,
// now, limit) give the columns id, envelope and attempts.
inline constexpr std::string_view kDueUnclaimed =
    "SELECT id, envelope, attempts FROM outbox WHERE agent = ? AND status = 'pending' AND "
    "next_attempt_at <= ? AND NOT EXISTS (SELECT 1 FROM outbox_claims c WHERE c.message_id = "
    "outbox.id AND c.holder <> ? AND c.until > ?) ORDER BY created_at, id LIMIT ?";

// Claims as many of `ids` as it can for `holder` until `now` + `lease`, on `c` inside the
// caller's write transaction: a row still pending whose claim is free, lapsed at `now` or
// already this holder's. The ids won, in the order given.
std::expected<std::vector<std::string>, error::Error> claim_on(store::Connection& c,
                                                               const std::string& holder,
                                                               const std::vector<std::string>& ids,
                                                               std::int64_t now,
                                                               std::chrono::milliseconds lease);
// `claim_on` for `store`'s holder in a transaction of its own (none when `ids` is empty).
store::Async<std::vector<std::string>> claim(store::Store& store, std::vector<std::string> ids,
                                             std::int64_t now, std::chrono::milliseconds lease);

// Removes the claims of holders whose process has ended (killed, say), so that their rows go
// out now rather than when the claims lapse, and in their order.
store::Async<void> release_dead(store::Store& store);

// Gives up every claim `store`'s holder has on `agent`'s rows, so another process may send
// them at once.
store::Async<void> release(store::Store& store, std::string agent);

}  // namespace parlox_client::connection
