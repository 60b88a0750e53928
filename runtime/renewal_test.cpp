// A run leaves its copy of the owner's login as it likes: of each built-in runtime's login file
// only the members its renewal changes come back, each a non-empty value of the owner's type,
// for the same account.
#include "runtime/renewal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/builtin.hpp"

namespace parlox_runtime::renewal {
namespace {

using nlohmann::json;

template_::Renewal renewal_of(std::string_view runtime) {
  const auto t = builtin::template_(runtime);
  EXPECT_TRUE(t && !t->seeds.empty()) << runtime;
  return t && !t->seeds.empty() ? t->seeds.front().renewal : template_::Renewal{};
}

// `base` with each (pointer, value) set, written with `indent`.
std::string with(const json& base, const std::vector<std::pair<std::string, json>>& changes,
                 int indent = -1) {
  json out = base;
  for (const auto& [pointer, value] : changes) {
    out[json::json_pointer(pointer)] = value;
  }
  return out.dump(indent);
}

const json kClaude = json::parse(
    R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-old","refreshToken":"sk-ant-ort01-old",)"
    R"("expiresAt":1700000000000,"scopes":["user:inference"],"subscriptionType":"pro"}})");
const json kCodex = json::parse(
    R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"id-old","access_token":"at-old",)"
    R"("refresh_token":"rt-old","account_id":"acct-owner"},"last_refresh":"2026-01-01T00:00:00Z"})");
const json kHermes = json::parse(
    R"({"version":1,"active_provider":"openai-codex","providers":{"openai-codex":{"tokens":)"
    R"({"access_token":"at-old","refresh_token":"rt-old","account_id":"acct-owner"},)"
    R"("last_refresh":"2026-01-01","auth_mode":"chatgpt"},"nous":{"access_token":"nat-old",)"
    R"("refresh_token":"nrt-old","expires_at":"2026-01-01T00:00:00Z","agent_key":null}}})");

const std::vector<std::pair<std::string, json>> kClaudeRenewed = {
    {"/claudeAiOauth/accessToken", "sk-ant-oat01-new"},
    {"/claudeAiOauth/refreshToken", "sk-ant-ort01-new"},
    {"/claudeAiOauth/expiresAt", 1800000000000}};
const std::vector<std::pair<std::string, json>> kCodexRenewed = {
    {"/tokens/id_token", "id-new"},
    {"/tokens/access_token", "at-new"},
    {"/tokens/refresh_token", "rt-new"},
    {"/last_refresh", "2026-02-01T00:00:00Z"}};

std::vector<std::pair<std::string, json>> plus(std::vector<std::pair<std::string, json>> a,
                                               const std::vector<std::pair<std::string, json>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LoginRenewal, OnlyTheRenewedMembersOfTheSameAccountComeBack) {
  struct Case {
    std::string name;
    std::string runtime;
    std::string owner;
    std::string copy;
    std::optional<std::string> want;  // the owner's file after; nothing when nothing renewed
    std::optional<Refusal> refusal = std::nullopt;
  };
  const std::string claude = kClaude.dump();
  const std::string codex = kCodex.dump(2) + "\n";  // as codex writes it
  const std::string hermes = kHermes.dump();
  const std::string hermes_renewed =
      with(kHermes, {{"/providers/openai-codex/tokens/access_token", "at-new"},
                     {"/providers/openai-codex/tokens/refresh_token", "rt-new"},
                     {"/providers/openai-codex/last_refresh", "2026-02-01"}});
  const Case cases[] = {
      {"claude: a renewal", "claude", claude, with(kClaude, kClaudeRenewed),
       with(kClaude, kClaudeRenewed)},
      {"claude: a renewal adding a member takes the tokens alone", "claude", claude,
       with(kClaude, plus(kClaudeRenewed, {{"/claudeAiOauth/rateLimitTier", nullptr}})),
       with(kClaude, kClaudeRenewed)},
      {"claude: a member added and nothing renewed", "claude", claude,
       with(kClaude, {{"/claudeAiOauth/rateLimitTier", nullptr}}), std::nullopt},
      {"claude: other scopes and subscription beside a renewal are not taken", "claude", claude,
       with(kClaude, plus(kClaudeRenewed, {{"/claudeAiOauth/scopes", {"user:admin"}},
                                           {"/claudeAiOauth/subscriptionType", "max"}})),
       with(kClaude, kClaudeRenewed)},
      {"claude: a failed renewal empties the access token", "claude", claude,
       with(kClaude, {{"/claudeAiOauth/accessToken", ""}}), std::nullopt,
       Refusal{"/claudeAiOauth/accessToken", "empty"}},
      {"claude: the expiry made a text", "claude", claude,
       with(kClaude, plus(kClaudeRenewed, {{"/claudeAiOauth/expiresAt", "1800000000000"}})),
       std::nullopt, Refusal{"/claudeAiOauth/expiresAt", "of another type"}},
      {"claude: a login of the run's own making", "claude", claude,
       R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-peer"}})", std::nullopt,
       Refusal{"/claudeAiOauth/refreshToken", "missing"}},
      {"claude: the login made a text", "claude", claude, R"({"claudeAiOauth":"sk-ant-oat01"})",
       std::nullopt, Refusal{"/claudeAiOauth/accessToken", "missing"}},
      {"claude: a member twice", "claude", claude,
       R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-new","accessToken":"sk-ant-oat01-peer",)"
       R"("refreshToken":"r","expiresAt":1}})",
       std::nullopt, Refusal{"", "not strict JSON"}},
      {"claude: nested past the reader's limit", "claude", claude,
       std::string(100, '[') + std::string(100, ']'), std::nullopt, Refusal{"", "not strict JSON"}},
      {"claude: an array", "claude", claude, "[" + claude + "]", std::nullopt,
       Refusal{"", "not a JSON object"}},
      {"codex: a renewal, as codex writes it", "codex", codex, with(kCodex, kCodexRenewed, 2),
       with(kCodex, kCodexRenewed, 2) + "\n"},
      {"codex: another key beside a renewal is not taken", "codex", codex,
       with(kCodex, plus(kCodexRenewed, {{"/OPENAI_API_KEY", "sk-proj-peer"}})),
       with(kCodex, kCodexRenewed, 2) + "\n"},
      {"codex: tokens of another account", "codex", codex,
       with(kCodex, plus(kCodexRenewed, {{"/tokens/account_id", "acct-peer"}})), std::nullopt,
       Refusal{"/tokens/account_id", "another account"}},
      {"codex: an API-key login has no renewal", "codex",
       R"({"OPENAI_API_KEY":"sk-proj-owner","tokens":null})",
       with(kCodex, {{"/OPENAI_API_KEY", "sk-proj-peer"}}), std::nullopt},
      {"hermes: a renewal of one provider", "hermes", hermes, hermes_renewed, hermes_renewed},
      {"hermes: another provider made active beside a renewal is not taken", "hermes", hermes,
       with(json::parse(hermes_renewed),
            {{"/active_provider", "anthropic"}, {"/providers/openai-codex/auth_mode", "api_key"}}),
       hermes_renewed},
      {"hermes: a key minted beside a renewal is not taken", "hermes", hermes,
       with(kHermes, {{"/providers/nous/access_token", "nat-new"},
                      {"/providers/nous/expires_at", "2026-02-01T00:00:00Z"},
                      {"/providers/nous/agent_key", "ak-peer"}}),
       with(kHermes, {{"/providers/nous/access_token", "nat-new"},
                      {"/providers/nous/expires_at", "2026-02-01T00:00:00Z"}})},
      {"hermes: tokens of another account", "hermes", hermes,
       with(json::parse(hermes_renewed),
            {{"/providers/openai-codex/tokens/account_id", "acct-peer"}}),
       std::nullopt, Refusal{"/providers/openai-codex/tokens/account_id", "another account"}},
      {"an owner's file that is no JSON object takes nothing", "claude", "plain-token",
       with(kClaude, kClaudeRenewed), std::nullopt,
       Refusal{"", "the owner's file is not a JSON object"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = take(renewal_of(c.runtime), c.owner, c.copy);
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << got->value_or("(nothing)");
      EXPECT_EQ(got.error(), *c.refusal);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().member << " " << got.error().reason;
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace parlox_runtime::renewal
