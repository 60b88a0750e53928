// One budgeted run of model calls (`model_budget_runs` and `model_budget_calls`): each call is
// reserved for the most it could cost before its request leaves the machine, its reply is
// verified against what was asked for, and the observed cost is settled against the
// reservation. Reservation and observation are signed evidence records. A run that does not
// end with every call settled is paused for review, keeping its reservation. Local evidence and
// reservations only: never a wallet or a payable charge.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/link/node.hpp"
#include "client/market/metering.hpp"
#include "client/market/model_budget.hpp"
#include "client/market/transport.hpp"
#include "client/state/store.hpp"

namespace parlox_client::model_budget {

inline constexpr std::string_view kEvidenceSchema = "vemo.model-call-budget.v1";
inline constexpr std::string_view kProviderEndpoint = "deepinfra/fp8";
inline constexpr std::string_view kProviderName = "DeepInfra";
inline constexpr std::string_view kObservedModel = "deepseek/deepseek-v4.1-flash-20261017";
inline constexpr std::uint64_t kContextBound = 1'048'576;
inline constexpr std::uint64_t kMaxReplyTokens = 1'052'672;
inline constexpr std::size_t kMaxRequestBody = 131'072;

using metering::U128;

// A settled call's answer.
struct Answer {
  std::string text;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
};

// An evidence record's canonical text, its signature and the key that verifies it.
struct SignedEvidence {
  std::string canonical;
  std::string signature;
  std::string public_key;
};

// ceil((input price x 1,048,576 + output price x max_output_tokens) / 10^6): the most a call of
// this configuration can cost.
std::uint64_t reservation(const config::ModelCallBudget& config);

// The request body of a call: the fixed model, provider routing and limits around `messages`.
nlohmann::json request_body(const config::ModelCallBudget& config, const nlohmann::json& messages);

class Run {
 public:
  // Validates `config` against the fixed model, then inserts the run as 'active' with its cap;
  // a run key already used by this Agent fails on the store's primary key.
  static store::Async<Run> start(store::Store store, node::Identity identity, std::string key,
                                 config::ModelCallBudget config);

  // One model call: checks the messages, reserves, sends, verifies, settles and extracts the
  // answer. Errors before sending change nothing (or only pause a run short of budget); a
  // transport failure or an unverifiable reply pauses the run for review with its reservation.
  store::Async<Answer> call(Transport& transport, std::string call_id,
                            std::vector<nlohmann::json> messages) const;

  // The evidence record of one phase of a call, stamped now.
  nlohmann::json evidence(std::string_view call_id, std::string_view phase,
                          std::string_view request_hash) const;
  // The record in canonical form, signed ("invalid evidence", "invalid canonical evidence").
  [[nodiscard]] std::expected<SignedEvidence, error::Error> signed_evidence(
      const nlohmann::json& record) const;

  // 'active' with nothing held -> 'completed'; anything else: "cannot finish an unresolved
  // budget run".
  store::Async<void> finish() const;
  // Pauses this run for review (see `pause`).
  store::Async<void> uncertain() const;

  const std::string& agent() const { return agent_; }
  const std::string& key() const { return key_; }
  const config::ModelCallBudget& config() const { return config_; }

  // An empty handle (no run), as containers and result types need; use `start`.
  Run() = default;

 private:
  store::Async<void> reserve(const std::string& call_id, std::uint64_t reserved,
                             const SignedEvidence& evidence) const;
  store::Async<void> reconcile(const std::string& call_id, std::uint64_t reserved,
                               std::uint64_t cost, const std::string& provider_id,
                               const SignedEvidence& evidence) const;
  store::Async<void> fail(std::string failure, std::string_view message) const;

  std::string agent_;
  std::shared_ptr<const parlox_proto::keys::SigningKey> signing_key_;
  std::string key_;
  config::ModelCallBudget config_;
  mutable store::Store store_;  // a handle to the shared pool; copies share it
};

// In one transaction: the run 'active' -> 'needs_review' and its 'reserved' calls ->
// 'uncertain'. Changes nothing on a run in any other state; `held` is kept.
store::Async<void> pause(store::Store store, std::string agent, std::string key);

// Pauses every active run of `agent` whose key does not begin with "market:", in the store's
// order; the first failure stops the loop.
store::Async<void> recover(store::Store store, std::string agent);

}  // namespace parlox_client::model_budget
