// The model-call budget of a "metered-api" Agent, as its [[agent]] entry's `model_call_budget`
// table sets it, and the rule that limits it to the one supported text model.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "client/state/error.hpp"

namespace parlox_client::model_budget {

// The only model a budgeted call may use.
inline constexpr std::string_view kModel = "deepseek/deepseek-v4.1-flash-1017";

struct Config {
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
  Config clone() const { return *this; }

  friend bool operator==(const Config&, const Config&) = default;
};

// The subsystem's plain-text error: displays as `message` alone.
error::Error invalid(std::string message);

}  // namespace parlox_client::model_budget
