// Sending an Agent's queued messages over signed HTTP while it receives through the reliable
// inbox: at most 16 due rows per cycle, each first looked up as an acceptance the node may
// already hold (a reply lost earlier), the exact sealed text of every attempt stored before it
// is posted, and the envelope's deadline fixed at the first attempt so re-sealing never moves
// it. A message whose fate is still unknown at its deadline is given up for reconciliation.
#pragma once

#include "client/link/http_inbox_link.hpp"
#include "client/link/node.hpp"

namespace parlox_client::connection {

inline constexpr int kHttpSendBatch = 16;
inline constexpr std::uint64_t kDefaultLifetimeMs = 604'800'000;  // 7 days

// The node's acceptance members of `reply` ("id", "recipient_state", "coalesced_into"), with
// the message id and "offline" standing in for members that are not texts.
Acceptance acceptance_of(const std::string& message_id, const parlox_proto::json::Value& reply);

// One sending step: the due rows in created_at, id order, each to its end. A refusal goes
// through the link's refusal rule; an unsealable row is failed "invalid_envelope"; a row
// without a known acceptance past its first attempt's deadline is failed
// "expired_unknown_acceptance". Any other failure (transport, a store statement, a damaged
// queued or stored text, an acceptance that does not match the row) ends the step with that
// error and leaves the row pending.
Async<void> send_due_over_http(HttpLink& link, const node::Node& node);

}  // namespace parlox_client::connection
