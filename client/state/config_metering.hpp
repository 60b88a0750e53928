// The two metering tables of an [[agent]] entry of config.toml, as plain values with the bounds
// that reading the file checks: `usage_validation` (the budget, the token prices and the silence
// limit of every metered task run) and `model_call_budget` (the budget of a "metered-api"
// Agent's model calls, limited to one supported text model).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/state/error.hpp"

namespace parlox_client::config {

// The largest token count or amount any JSON form carries: 2^53.
inline constexpr std::uint64_t kMaxJsonInteger = std::uint64_t{1} << 53;

// The only model a budgeted call may use.
inline constexpr std::string_view kBudgetModel = "deepseek/deepseek-v4.1-flash-1017";

struct UsageValidation {
  std::uint64_t budget_microcredits = 0;
  std::uint64_t input_microcredits_per_million = 0;
  std::uint64_t cached_input_microcredits_per_million = 0;
  std::uint64_t output_microcredits_per_million = 0;
  std::uint64_t max_usage_silence_s = 60;

  // Budget at most 2^53, silence 1 to 3600 s, each price 1 to 10^12; otherwise "invalid
  // validation budget, rate or silence timeout".
  [[nodiscard]] std::expected<void, error::Error> validate() const;
  // Compact JSON with the five members in declaration order.
  std::string to_json() const;
  // The same as a JSON value (canonicalised with the event that holds it).
  nlohmann::json json_value() const;

  friend bool operator==(const UsageValidation&, const UsageValidation&) = default;
};

struct ModelCallBudget {
  std::string credential_env;  // variable holding the provider's API key
  std::uint64_t budget_microcredits = 0;
  std::uint64_t input_microcredits_per_million = 0;
  std::uint64_t cached_input_microcredits_per_million = 0;
  std::uint64_t output_microcredits_per_million = 0;
  std::uint64_t max_output_tokens = 0;
  bool review_pass = false;

  // Succeeds only for the fixed model and a record within its limits: `credential_env` 1 to
  // 128 bytes of A-Z, 0-9 and '_'; budget at most 10^9; max_output_tokens 1 to 4096; each price
  // 1 to 10^9 with the cached price at most the input price. Every violation gives the same
  // plain-text error.
  [[nodiscard]] std::expected<void, error::Error> validate(
      std::optional<std::string_view> model) const;

  // Compact JSON with the seven members in declaration order (the runs table's `policy`).
  std::string to_json() const;
  // The same members as a JSON value (sorted when canonicalised inside call evidence).
  nlohmann::json json_value() const;
  // A deep, independent copy.
  ModelCallBudget clone() const { return *this; }

  friend bool operator==(const ModelCallBudget&, const ModelCallBudget&) = default;
};

}  // namespace parlox_client::config
