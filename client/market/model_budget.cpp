#include "client/market/model_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace parlox_client::model_budget {
namespace {

constexpr std::uint64_t kMaxBudget = 1'000'000'000;
constexpr std::uint64_t kMaxPrice = 1'000'000'000;
constexpr std::uint64_t kMaxOutputTokens = 4'096;

bool env_name(std::string_view s) {
  return !s.empty() && s.size() <= 128 && std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool price(std::uint64_t p) { return p >= 1 && p <= kMaxPrice; }

}  // namespace

error::Error invalid(std::string message) { return error::Error::invalid(std::move(message)); }

std::expected<void, error::Error> Config::validate(std::optional<std::string_view> model) const {
  const bool ok = model == kModel && env_name(credential_env) &&
                  budget_microcredits <= kMaxBudget && max_output_tokens >= 1 &&
                  max_output_tokens <= kMaxOutputTokens && price(input_microcredits_per_million) &&
                  price(cached_input_microcredits_per_million) &&
                  price(output_microcredits_per_million) &&
                  cached_input_microcredits_per_million <= input_microcredits_per_million;
  if (!ok) {
    return std::unexpected(
        invalid("invalid model-call budget; M0 supports only fixed OpenRouter DeepSeek Flash text "
                "requests"));
  }
  return {};
}

std::string Config::to_json() const {
  // The name is validated to A-Z, 0-9 and '_' before any run stores it; dump() escapes anyway.
  return fmt::format(
      R"({{"credential_env":{},"budget_microcredits":{},"input_microcredits_per_million":{},)"
      R"("cached_input_microcredits_per_million":{},"output_microcredits_per_million":{},)"
      R"("max_output_tokens":{},"review_pass":{}}})",
      nlohmann::json(credential_env).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      budget_microcredits, input_microcredits_per_million, cached_input_microcredits_per_million,
      output_microcredits_per_million, max_output_tokens, review_pass);
}

nlohmann::json Config::json_value() const {
  return {{"credential_env", credential_env},
          {"budget_microcredits", budget_microcredits},
          {"input_microcredits_per_million", input_microcredits_per_million},
          {"cached_input_microcredits_per_million", cached_input_microcredits_per_million},
          {"output_microcredits_per_million", output_microcredits_per_million},
          {"max_output_tokens", max_output_tokens},
          {"review_pass", review_pass}};
}

}  // namespace parlox_client::model_budget
