// The owner's confirmation of a contact's new key: what `peer trust` runs. The node link only
// holds a changed key as pending (see inbound.hpp); confirming it makes it the trusted key.
#pragma once

#include <string>
#include <vector>

#include "client/state/store.hpp"

namespace parlox_client::peers {

// For every local Agent that holds `kid` as the pending key of `peer`: the pending key becomes
// the trusted one (trusted now) and the pending columns are cleared. Returns those Agents'
// addresses; empty when no Agent holds that pending key.
store::Async<std::vector<std::string>> trust_pending(store::Store& store, const std::string& peer,
                                                     const std::string& kid);

}  // namespace parlox_client::peers
