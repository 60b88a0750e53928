// The reliable HTTP inbox: the session an Agent runs in place of the WebSocket when the node
// requires HTTP receiving. Each cycle reads the receiver state, settles stored batches whose
// acknowledgement was never recorded, pulls the next batch, parks its text, checks it as a
// whole, stores and processes it in one transaction, acknowledges it, reports the receiver
// status, publishes Online and sends the due outbox over HTTP. Nothing is acknowledged that was
// not committed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "client/link/http_inbox_link.hpp"
#include "client/link/link_state.hpp"
#include "client/link/node.hpp"

namespace parlox_client::connection {

// Checks one pulled batch against the receiver state, then stores and processes it in one
// transaction: the batch, its items and gaps, every new message and notice through the link,
// and `last_seq` moved to the batch's end. A batch that fails any check (a refused item, an
// item without a seq, a malformed notice or gap, a hole in the seq range, no integer
// "principal_id") is `Network` "invalid reliable batch; Owner investigation required" and
// nothing of it is written. An empty batch without a token writes nothing.
// The state and the batch are the node's replies as read with exact integers.
Async<void> receive_reliable(HttpLink& link, const node::ExactValue& state,
                             const node::ExactValue& batch);

// The session's cycles, until an error ends it (it has no successful end of its own). The
// supervisor races it against the stop flag; a `Node` error is the node's refusal.
Async<void> reliable_session(HttpLink& link);

}  // namespace parlox_client::connection
