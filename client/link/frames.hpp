// The frames of the node's WebSocket protocol as the Agent reads and writes them: the values
// read from "hello", "send.ok", "send.error" and "reconnect", the frames the Agent writes
// ("auth", "ping", "status", "ack", "send"), and the outbox retry rule after a refusal.
// Frames built as JSON are compact with their members in ascending order at every level.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/link/link_state.hpp"
#include "client/state/error.hpp"
#include "proto/json.hpp"

namespace parlox_client::connection {

using parlox_proto::json::Value;

// The node's acceptance of one sent message.
struct SendAccepted {
  std::string id;
  std::string recipient_state;
  std::optional<std::string> coalesced_into;
  friend bool operator==(const SendAccepted&, const SendAccepted&) = default;
};

// The frame's "op" when it is a text, else nothing.
std::optional<std::string> op_of(const Value& frame);

// "hello"."d"."heartbeat_ms" when it is a number from 100 to 600,000 (fraction dropped), else
// 30,000 ms.
std::chrono::milliseconds heartbeat_of(const Value* d);

// "reconnect"."d"."retry_after_ms" when it is a number from 0 to 600,000 (fraction dropped),
// else 1,000 ms.
std::chrono::milliseconds reconnect_wait_of(const Value* d);

// "send.ok": id = d.id or rid, recipient_state = d.recipient_state or "offline",
// coalesced_into = d.coalesced_into when a text.
SendAccepted accepted_of(const std::string& rid, const Value* d);

// "send.error": code = d.code or "unknown", message = d.message or "", retry_after = d.retry_after
// when a non-negative number (whole seconds), status 0.
error::NodeError refusal_of(const Value* d);

// Whether a refused message stays queued: a transient code with attempts + 1 < 8.
bool retries(const error::NodeError& refusal, std::int64_t attempts);

// The wait before the next attempt after a transient refusal: retry_after seconds when the node
// gave it, else min(2 s × 2^min(attempts, 8), 300 s).
std::chrono::milliseconds retry_delay(const error::NodeError& refusal, std::int64_t attempts);

// {"d":{"address":…,"kid":…,"sig":…,"since_seq":N},"op":"auth"}
std::string auth_frame(const std::string& address, const std::string& kid, const std::string& sig,
                       std::int64_t since_seq);
// {"d":{},"op":"ping"}
std::string ping_frame();
// {"d":{"queue":…,"reason":…,"state":…},"op":"status"}; reason and queue only when present.
std::string status_frame(const ReportedStatus& status);
// {"d":{"seq":N},"op":"ack"}
std::string ack_frame(std::int64_t seq);
// {"op":"send","rid":"<id>","d":{"envelope":<sealed>}}: the fixed template; `id` is a msg_ id
// and goes between the quotes as it is.
std::string send_frame(std::string_view id, std::string_view sealed_envelope);

}  // namespace parlox_client::connection
