// The durable record of one metered run: its row in `usage_validation_runs` and one signed,
// hash-chained event in `usage_validation_events` for every new usage observation. Reports are
// running totals per runtime session, so each is charged as its growth over the session's last
// accounted total (`usage_validation_sessions`). Local evidence only: nothing here is billable.
#pragma once

#include <cstdint>
#include <string>

#include "client/link/node.hpp"
#include "client/market/metering.hpp"
#include "client/state/store.hpp"

namespace parlox_client::metering {

inline constexpr std::string_view kUsageSchema = "vemo.usage-validation.v1";

enum class Recorded : std::uint8_t { kRecorded, kAlreadyRecorded };

class Journal {
 public:
  // Validates the policy, refuses an empty model ("usage validation requires a pinned model")
  // and inserts the run as 'active'; a second run for the same task fails on the store.
  static store::Async<Journal> start(store::Store store, node::Identity identity,
                                     std::string task_id, std::string model,
                                     config::UsageValidation policy);

  // Charges the growth of the session named by `event_id` ("<session>:<turn>") to the run.
  // A replay with equal totals writes nothing ("already recorded"). Errors: "missing source
  // session", "conflicting cumulative usage replay", "cumulative usage decreased", "conflicting
  // usage replay", "invalid normalized usage", "usage overflow", "credit amount overflow",
  // "event sequence overflow", "cumulative usage overflow", "usage run is already finalized",
  // "concurrent session usage change", store errors. A failure changes neither the database nor
  // the journal.
  store::Async<Recorded> record_cumulative(std::string event_id, Counts cumulative);

  // Moves the run from 'active' to `status`; a run no longer active is left alone.
  store::Async<void> finish(std::string status);

  const std::string& agent() const { return agent_; }
  const std::string& task_id() const { return task_id_; }
  const config::UsageValidation& policy() const { return policy_; }
  store::Store store() const { return store_; }
  U128 total() const { return total_; }
  std::int64_t ordinal() const { return ordinal_; }
  const std::string& last_hash() const { return last_hash_; }

  // An empty journal (no run), as containers and result types need; use `start`.
  Journal() = default;

 private:
  store::Async<Recorded> record_inner(std::string event_id, Counts charge, std::string session,
                                      std::optional<std::string> previous_text, Counts cumulative);

  store::Store store_;
  node::Identity identity_;
  std::string agent_;
  std::string task_id_;
  std::string model_;
  config::UsageValidation policy_;
  U128 total_ = 0;
  std::int64_t ordinal_ = 0;
  std::string last_hash_;
};

}  // namespace parlox_client::metering
