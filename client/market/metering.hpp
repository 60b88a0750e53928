// Usage metering's configured policy: the budget, the token prices and the silence limit that
// an [[agent]] entry's `usage_validation` table sets for every metered task run.
#pragma once

#include <cstdint>

namespace parlox_client::metering {

struct Policy {
  std::uint64_t budget_microcredits = 0;
  std::uint64_t input_microcredits_per_million = 0;
  std::uint64_t cached_input_microcredits_per_million = 0;
  std::uint64_t output_microcredits_per_million = 0;
  std::uint64_t max_usage_silence_s = 60;

  friend bool operator==(const Policy&, const Policy&) = default;
};

}  // namespace parlox_client::metering
