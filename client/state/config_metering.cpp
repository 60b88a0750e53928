/*
 * Checks the two metering records against fixed limits and writes each one as JSON in two forms.
 * Each `validate` folds its checks into one condition and returns a single error that does not
 * name the field. `to_json` lays the text out by hand to fix the member order, while `json_value`
 * builds an object for use inside a larger one. A new field therefore has to be added to both
 * forms, and to `validate` if it has a limit.
 */
#include "client/state/config_metering.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace parlox_client::config {
namespace {

// At this price a single token costs 10^12 / 10^6 = 1,000,000 microcredits.
constexpr std::uint64_t kMaxUsagePrice = 1'000'000'000'000;

// These three bound a ModelCallBudget and are tighter than the usage limits: at the highest price
// a token costs 1,000 microcredits, so 4,096 output tokens cost at most 4,096,000.
constexpr std::uint64_t kMaxBudget = 1'000'000'000;
constexpr std::uint64_t kMaxBudgetPrice = 1'000'000'000;
constexpr std::uint64_t kMaxOutputTokens = 4'096;

// The empty check is needed because `all_of` is true for an empty range. A leading digit passes, a
// lower-case letter does not.
bool credential_env_name(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool budget_price(std::uint64_t p) { return p >= 1 && p <= kMaxBudgetPrice; }

}  // namespace

std::expected<void, error::Error> UsageValidation::validate() const {
  const auto price = [](std::uint64_t p) { return p >= 1 && p <= kMaxUsagePrice; };
  // A budget of 0 passes, and the cached price is not compared with the input price.
  if (budget_microcredits > kMaxJsonInteger || max_usage_silence_s < 1 ||
      max_usage_silence_s > 3'600 || !price(input_microcredits_per_million) ||
      !price(cached_input_microcredits_per_million) || !price(output_microcredits_per_million)) {
    return std::unexpected(
        error::Error::invalid("invalid validation budget, rate or silence timeout"));
  }
  return {};
}

// Doubled braces print as single ones, and the arguments must stay in the order of the
// placeholders.
std::string UsageValidation::to_json() const {
  return fmt::format(
      R"({{"budget_microcredits":{},"input_microcredits_per_million":{},)"
      R"("cached_input_microcredits_per_million":{},"output_microcredits_per_million":{},)"
      R"("max_usage_silence_s":{}}})",
      budget_microcredits, input_microcredits_per_million, cached_input_microcredits_per_million,
      output_microcredits_per_million, max_usage_silence_s);
}

// A list of pairs that each start with a string becomes a JSON object. Its keys are sorted by
// name, so dumping it puts the cached price before the input price, unlike `to_json`.
nlohmann::json UsageValidation::json_value() const {
  return {{"budget_microcredits", budget_microcredits},
          {"input_microcredits_per_million", input_microcredits_per_million},
          {"cached_input_microcredits_per_million", cached_input_microcredits_per_million},
          {"output_microcredits_per_million", output_microcredits_per_million},
          {"max_usage_silence_s", max_usage_silence_s}};
}

std::expected<void, error::Error> ModelCallBudget::validate(
    std::optional<std::string_view> model) const {
  // An empty `model` never equals the fixed name, so an Agent without a model fails here. Equal
  // cached and input prices pass.
  const bool ok = model == kBudgetModel && credential_env_name(credential_env) &&
                  budget_microcredits <= kMaxBudget && max_output_tokens >= 1 &&
                  max_output_tokens <= kMaxOutputTokens &&
                  budget_price(input_microcredits_per_million) &&
                  budget_price(cached_input_microcredits_per_million) &&
                  budget_price(output_microcredits_per_million) &&
                  cached_input_microcredits_per_million <= input_microcredits_per_million;
  if (!ok) {
    return std::unexpected(error::Error::invalid(
        "invalid model-call budget; M0 supports only fixed OpenRouter DeepSeek Flash text "
        "requests"));
  }
  return {};
}

// The placeholder for `credential_env` has no quotes around it because `dump` writes them. With
// `replace`, invalid UTF-8 becomes a replacement character instead of an exception.
std::string ModelCallBudget::to_json() const {
  // The name is validated to A-Z, 0-9 and '_' before any run stores it; dump() escapes anyway.
  return fmt::format(
      R"({{"credential_env":{},"budget_microcredits":{},"input_microcredits_per_million":{},)"
      R"("cached_input_microcredits_per_million":{},"output_microcredits_per_million":{},)"
      R"("max_output_tokens":{},"review_pass":{}}})",
      nlohmann::json(credential_env).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      budget_microcredits, input_microcredits_per_million, cached_input_microcredits_per_million,
      output_microcredits_per_million, max_output_tokens, review_pass);
}

nlohmann::json ModelCallBudget::json_value() const {
  return {{"credential_env", credential_env},
          {"budget_microcredits", budget_microcredits},
          {"input_microcredits_per_million", input_microcredits_per_million},
          {"cached_input_microcredits_per_million", cached_input_microcredits_per_million},
          {"output_microcredits_per_million", output_microcredits_per_million},
          {"max_output_tokens", max_output_tokens},
          {"review_pass", review_pass}};
}

}  // namespace parlox_client::config
