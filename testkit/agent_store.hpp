// Test helper: registers a local Agent in a test's state.db, as registration would, so that
// the outbox and the node link have their `agents` row.
#pragma once

#include <string>

#include "client/link/node.hpp"
#include "client/state/store.hpp"
#include "proto/keys.hpp"

namespace parlox_testkit {

// Inserts the `agents` row of `address` with the kid of `key` and its runtime.
parlox_client::store::Async<void> add_agent(parlox_client::store::Store& store,
                                            const std::string& address,
                                            const parlox_proto::keys::SigningKey& key,
                                            bool outbound_only = false,
                                            std::string runtime = "codex");

// The signing identity of `address` (which must be a valid agent address) with `key`.
parlox_client::node::Identity identity_of(const std::string& address,
                                          const parlox_proto::keys::SigningKey& key);

// The single integer that `sql` selects (for counting rows in tests).
parlox_client::store::Async<std::int64_t> scalar(parlox_client::store::Store& store,
                                                 std::string_view sql,
                                                 parlox_client::store::Params params = {});

}  // namespace parlox_testkit
