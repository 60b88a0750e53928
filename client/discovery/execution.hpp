// One discovery turn carried out for one Agent: `prepare` claims the turn from the node with
// "begin", runs the Agent's runtime through its `Responder` on the writer prompt and then the
// reviewer prompt, caches the reviewed reply (the completion) in `discovery_outputs` and hands
// its note to the node. The turn's `discovery_execution` row makes sure that once the runtime
// may have run for a turn, it is never run for that turn again, by a retry or after a restart.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "client/discovery/failure.hpp"
#include "client/discovery/responder.hpp"

namespace parlox_client::discovery_agent {

// The completion's "prompt_version".
inline constexpr std::string_view kPromptVersion = "natural-v5";

// Token limits of one turn, applied to the writer's counts and to the totals.
inline constexpr std::uint64_t kMaxInputTokens = 1'048'576;
inline constexpr std::uint64_t kMaxOutputTokens = 32'768;
inline constexpr std::uint64_t kMaxTotalTokens = 1'048'576 + 256;

// Whether both counts are known and within the limits.
bool within_limits(const std::optional<std::uint64_t>& input,
                   const std::optional<std::uint64_t>& output);

// Carries out the turn (`session`, `seq`) and returns the completion record ("attempt_id",
// "input_tokens", "output_tokens", "peer", "prompt_version", "seq", "session", "text", and
// "note" with "note_saved" when the reply keeps a note), as `sync_cached_note` left it. A
// cached completion is returned without running the runtime. Errors: "invalid encounter turn"
// (nothing written), the refusals of a turn that ran or was claimed before, the node's and the
// store's errors, and the result of `fail` for a claimed turn that ends without a reply.
store::Async<nlohmann::json> prepare(AgentLink agent, Responder& responder, std::string session,
                                     std::int32_t seq);

// Sends the completion's note to the node once ("op" "note") and records that it did. A
// transient refusal becomes a network error (the note is tried again with the next `prepare`);
// another refusal counts as delivered.
store::Async<nlohmann::json> sync_cached_note(AgentLink agent, std::string session,
                                              std::int32_t seq, nlohmann::json completion);

}  // namespace parlox_client::discovery_agent
