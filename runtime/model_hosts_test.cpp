// Model providers a runtime's configuration uses and the hosts its run may reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/include_config.hpp"

namespace parlox_runtime::include_config {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

IncludeConfig with_model_key(std::string key) {
  IncludeConfig c;
  c.model_key = std::move(key);
  return c;
}

TEST(ProvidersInUse, ReadsTheModelSetting) {
  const std::string p101(101, 'p');
  struct Case {
    const char* name;
    const char* model_key;
    json config;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"provider and model", "model", {{"model", "openai/gpt-5/x"}}, {"openai"}},
      {"no slash", "model", {{"model", "gpt-5"}}, {}},
      {"provider of 101 characters", "model", {{"model", p101 + "/m"}}, {}},
      {"provider of 100 characters", "model", {{"model", p101.substr(1) + "/m"}}, {p101.substr(1)}},
      {"provider with a blank", "model", {{"model", "open ai/m"}}, {}},
      {"empty provider", "model", {{"model", "/m"}}, {}},
      {"primary and fallbacks",
       "agents.defaults.model",
       json::parse(R"({"agents": {"defaults": {"model":
           {"primary": "a/1", "fallbacks": ["b/2", "a/3", 7, "c", "d.e_f-g/4"]}}}})"),
       {"a", "b", "d.e_f-g"}},
      {"fallbacks without primary",
       "model",
       json::parse(R"({"model": {"primary": 1, "fallbacks": ["b/2"]}})"),
       {"b"}},
      {"missing step", "agents.defaults.model", json::parse(R"({"agents": {}})"), {}},
      {"step through a text", "a.model", json::parse(R"({"a": "x"})"), {}},
      {"model is a number", "model", {{"model", 3}}, {}},
      {"empty model key", "", {{"", "a/b"}}, {}},
      {"config not an object", "model", json::array({"a/b"}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(with_model_key(c.model_key).providers_in_use(c.config), c.want);
  }
}

TEST(HttpsHost, IsStrict) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"https://API.Example.COM:443/v1?x", "api.example.com"},
      {"  https://api.example.com  ", "api.example.com"},
      {"https://api.example.com:8443/v1", "api.example.com:8443"},
      {"https://h.test:+8443", "h.test:+8443"},
      {"https://h.test:0", "h.test:0"},
      {"https://h.test:65535#f", "h.test:65535"},
      {"https://h.test?q=1", "h.test"},
      {"https://h.test", "h.test"},
      {"http://h.test", std::nullopt},
      {"HTTPS://h.test", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://h.test:99999", std::nullopt},
      {"https://h.test:65536", std::nullopt},
      {"https://h.test:", std::nullopt},
      {"https://h.test:+", std::nullopt},
      {"https://h.test:-", std::nullopt},
      {"https://h.test:-1", std::nullopt},
      {"https://h.test:12345678901234567890", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://user@h.test", std::nullopt},
      {"https://[::1]:443", std::nullopt},
      {"https://h_x.test", std::nullopt},
      {"https://h.test:44 3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(https_host(c.url), c.want);
  }
}

IncludeConfig hosts_config(std::uint8_t dialect) {
  IncludeConfig c;
  c.model_key = "model";
  c.providers_key = "models.providers";
  c.base_url_key = "options.baseUrl";
  c.api_hosts = {{"openai", "api.openai.com"},
                 {"anthropic", "api.anthropic.com"},
                 {"zai", "api.z.ai"},
                 {"zz", "api.openai.com"}};
  c.dialect = dialect;
  return c;
}

TEST(ModelHosts, ConfiguredBaseUrlElseKnownHost) {
  auto c = hosts_config(0);
  const json user = json::parse(R"({
      "model": {"primary": "openai/gpt", "fallbacks": ["anthropic/c", "custom/x", "zai/glm"]},
      "models": {"providers": {
          "openai": {"options": {"baseUrl": "https://Proxy.Corp:8443/v1"}},
          "anthropic": {"options": {"baseUrl": "http://plain.test"}},
          "custom": {"options": {"baseUrl": 5}}}}})");
  EXPECT_THAT(c.model_hosts(user, std::nullopt),
              ElementsAre("proxy.corp:8443", "api.anthropic.com", "api.z.ai"));
  // A model override with a valid provider part replaces the configured model.
  EXPECT_THAT(c.model_hosts(user, "anthropic/c"), ElementsAre("api.anthropic.com"));
  EXPECT_THAT(c.model_hosts(user, "custom/x"), IsEmpty());
  // An override without a provider part falls back to the configured providers.
  EXPECT_THAT(c.model_hosts(user, "gpt-5"),
              ElementsAre("proxy.corp:8443", "api.anthropic.com", "api.z.ai"));
}

TEST(ModelHosts, NoProviderAllowsEveryKnownHost) {
  auto c = hosts_config(0);
  EXPECT_THAT(c.model_hosts(json::object(), std::nullopt),
              ElementsAre("api.anthropic.com", "api.openai.com", "api.z.ai"));
  EXPECT_THAT(c.model_hosts(json::parse(R"({"model": "no-provider"})"), "bad provider/m"),
              ElementsAre("api.anthropic.com", "api.openai.com", "api.z.ai"));
  c.api_hosts.clear();
  EXPECT_THAT(c.model_hosts(json::object(), std::nullopt), IsEmpty());
}

TEST(ModelHosts, OpencodeDialectReadsProviderOptionsAndSmallModel) {
  auto c = hosts_config(2);
  const json user = json::parse(R"({
      "model": "openai/gpt", "small_model": "zai/air",
      "provider": {"zai": {"options": {"baseURL": "https://glm.corp/api"}}},
      "models": {"providers": {"openai": {"options": {"baseUrl": "https://ignored.test"}}}}})");
  EXPECT_THAT(c.model_hosts(user, std::nullopt), ElementsAre("api.openai.com", "glm.corp"));
  EXPECT_THAT(c.model_hosts(user, "openai/o3"), ElementsAre("api.openai.com", "glm.corp"));
  EXPECT_THAT(c.model_hosts(json::parse(R"({"small_model": "anthropic/h"})"), std::nullopt),
              ElementsAre("api.anthropic.com"));
  // The other dialects do not read the small model.
  EXPECT_THAT(
      hosts_config(0).model_hosts(json::parse(R"({"small_model": "anthropic/h"})"), std::nullopt),
      ElementsAre("api.anthropic.com", "api.openai.com", "api.z.ai"));
}

}  // namespace
}  // namespace parlox_runtime::include_config
