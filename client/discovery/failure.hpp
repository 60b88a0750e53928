// How a claimed discovery turn that ends without a reply is recorded and reported: `fail`
// writes the failure into the turn's execution row and sends the "fail" report; reports the
// node has not accepted yet are sent again by `retry_failure_reports`; a produced reply that
// never reached the stranger is reported with its real usage (`settle_cached_failure`); and
// after a restart, a turn whose runtime may have run without leaving a reply is failed as
// "unknown" (`recover_executions`). Also `post`, the one road to "/v0/discovery".
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/link/node.hpp"
#include "client/state/error.hpp"
#include "client/state/store.hpp"

namespace parlox_client::discovery_agent {

using error::Error;

// What discovery needs of one Agent: its signed node client, its identity and the store.
struct AgentLink {
  node::Node node;
  node::Identity identity;
  mutable store::Store pool;  // its operations are not const; copies share one store

  // The Agent's address: the `agent` column of every discovery table.
  std::string agent() const { return identity.address.to_string(); }
};

// The plain-text error whose display is exactly `text`.
Error invalid(std::string_view text);

// `value` as compact JSON text for a store column or a request body; text that is not valid
// UTF-8 is replaced rather than thrown on.
std::string text_of(const nlohmann::json& value);

// Outcomes of a failure report.
inline constexpr std::string_view kNotStarted = "not_started";
inline constexpr std::string_view kUsage = "usage";
inline constexpr std::string_view kUnknown = "unknown";

// A signed POST of `body` to "/v0/discovery": the node's JSON answer (read as nlohmann JSON)
// or the call's error.
store::Async<nlohmann::json> post(AgentLink agent, nlohmann::json body);

struct Failure {
  std::string session;
  std::int32_t seq = 0;
  std::string attempt_id;
  std::string_view outcome;
  std::string message;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  bool claimed = false;  // whether the node granted this attempt
};

// Records the failure on the turn's row of this attempt (phase "failed"; a claimed turn keeps
// a claim, "{}" when none was stored) and, when claimed, reports it. Always an error: the
// plain-text message (with the outcome's suffix once the node accepted the report), "stale
// failure attempt" when the row is gone or another attempt's, or the report's or the store's
// error (the record then stays pending).
store::Async<void> fail(AgentLink agent, Failure failure);

// The failure record marked settled: the outcome's suffix appended to its message once.
nlohmann::json confirmed_failure(nlohmann::json record);

// Sends every claimed, unsettled report again, in order. A report the node refuses with
// "discovery_unavailable" or "discovery_paused" stays pending; any other error, and a record
// that is not JSON ("invalid failure record"), stop the pass and are returned.
store::Async<void> retry_failure_reports(AgentLink agent);

// Reports the turn's cached reply of `attempt_id` as failed with outcome "usage" and its real
// counts. Nothing to do without a cached reply, for another attempt's or without counts; an
// unreadable one is "invalid cached reply". The plain-text result of `fail` counts as success.
store::Async<void> settle_cached_failure(AgentLink agent, std::string session, std::int32_t seq,
                                         std::string attempt_id);

// Fails every "running" turn without a cached reply as "unknown" (its result ignored); only a
// store error is returned.
store::Async<void> recover_executions(AgentLink agent);

}  // namespace parlox_client::discovery_agent
