// The hermes template: the gateway beside every run, the configuration and dotenv file derived
// from the owner's, the provider table and the streamed answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "runtime/builtin.hpp"
#include "runtime/golden.hpp"
#include "runtime/run_home.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using ::testing::ElementsAre;

// The prompt, turn limit and port are what a new or check invocation of this template needs; a
// resume would also need a session id, which stays unset. Tests copy these values and change the
// one they are about.
Values gateway_values() {
  Values v;
  v.prompt = "P";
  v.max_turns = 30;
  v.local_port = 4100;
  return v;
}

// The port placeholder sits in the template's `env`, which the run, the check and the gateway
// share, so each of them must fail to render without a port, even though no argument list mentions
// it.
TEST(Hermes, EveryInvocationNeedsTheGatewayPort) {
  const auto t = hermes();
  EXPECT_TRUE(t.needs_local_port());
  auto server = t.server_invocation(gateway_values());
  // The outer optional tells whether the template has a server at all, the inner expected whether
  // its placeholders could be filled. Both are checked before the value is read.
  ASSERT_TRUE(server && server->has_value());
  EXPECT_EQ((*server)->program, "hermes");
  EXPECT_THAT((*server)->args, ElementsAre("gateway", "run", "--external-supervisor"));
  EXPECT_EQ((*server)->env,
            (Env{{"HERMES_DISABLE_LAZY_INSTALLS", "1"}, {"VEMO_HERMES_PORT", "4100"}}));
  // Prompt and turn limit stay set, so the port is the one value that can be reported missing.
  auto no_port = gateway_values();
  no_port.local_port.reset();
  for (Mode mode : {Mode::kNew, Mode::kCheck}) {
    EXPECT_EQ(t.invocation(mode, Level::kL1, no_port, {}),
              std::unexpected(TemplateError::missing_value("local_port")));
  }
  EXPECT_EQ(*t.server_invocation(no_port),
            std::unexpected(TemplateError::missing_value("local_port")));
}

// Each server name goes through the pattern "{server}" and is joined to the toolsets with a comma:
// "file{mcp_tools}" with the server "vemo" becomes "file,vemo". It has to stay one argument, the
// one that follows "-t".
TEST(Hermes, McpServersBecomeToolsets) {
  auto v = gateway_values();
  v.mcp_servers = {"vemo"};
  const auto t = hermes();
  auto l1 = t.invocation(Mode::kNew, Level::kL1, v, {});
  ASSERT_TRUE(l1.has_value());
  // The level's arguments come last, so comparing the tail leaves the chat arguments out of this
  // test.
  EXPECT_THAT(Strings(l1->args.end() - 2, l1->args.end()), ElementsAre("-t", "file,vemo"));
  auto l3 = t.invocation(Mode::kNew, Level::kL3, v, {});
  ASSERT_TRUE(l3.has_value());
  EXPECT_THAT(Strings(l3->args.end() - 3, l3->args.end()),
              ElementsAre("-t", "file,terminal,vemo", "--yolo"));
}

// The third argument, "a@n", is what DerivedConfiguration looks up as `args[2]` after parsing the
// YAML, which shows that the argument order survives.
const mcp::Servers kServers = {
    {"parlox", mcp::Stdio{"/usr/bin/parlox", {"mcp", "--agent", "a@n"}, {}}},
};

// The result is compared twice: byte for byte with the golden file, then as parsed YAML. The
// second pass catches a golden file that was updated to text with a section at the wrong depth.
TEST(Hermes, DerivedConfiguration) {
  const auto t = hermes();
  const auto owner = testdata::read("hermes/owner-config.yaml");
  const Env env = {{"VEMO_HERMES_PORT", "4100"}};
  auto got = run_home::derived_config(t, owner, env, kServers);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, testdata::read("hermes/config.yaml"));
  // The text edits give YAML the runtime reads back with the sections where they belong.
  try {
    const YAML::Node doc = YAML::Load(*got);
    EXPECT_EQ(doc["model"]["provider"].as<std::string>(), "deepseek");
    EXPECT_EQ(doc["webapp"]["port"].as<int>(), 4100);
    EXPECT_EQ(doc["webapp"]["host"].as<std::string>(), "127.0.0.1");
    EXPECT_FALSE(doc["updates"]["check"].as<bool>());
    EXPECT_EQ(doc["mcp_servers"]["parlox"]["args"][2].as<std::string>(), "a@n");
    // Neither `mcp_servers` nor `terminal` is among the keys taken from the owner's file, so the
    // servers here come from `kServers` alone and `terminal` is absent.
    EXPECT_FALSE(doc["mcp_servers"]["mine"].IsDefined());
    EXPECT_FALSE(doc["terminal"].IsDefined());
  } catch (const YAML::Exception& e) {
    ADD_FAILURE() << e.what();
  }
  // The hosts of the base URLs in the run's configuration join the egress allow-list.
  EXPECT_THAT(run_home::url_hosts(t.url_keys, *got),
              ElementsAre("api.deepseek.com", "llm.corp.test:8443"));
  // Without servers there is no block; without an owner file only the system's lines.
  EXPECT_EQ(*run_home::derived_config(t, "", env, {}),
            "updates:\n  check: false\nwebapp:\n  enabled: true\n  host: 127.0.0.1\n"
            "  port: 4100\n");
}

TEST(Hermes, GatewayPortMustBeAPortNumber) {
  const auto t = hermes();
  // The values cover an empty text, both sides of the range 1 to 65535, signs, a leading blank,
  // trailing letters and a number too large for 32 bits. Each must be refused as a whole, not read
  // up to its first bad character.
  const std::string bad[] = {"", "0", "65536", "-1", "+80", " 80", "80x", "99999999999"};
  for (const auto& port : bad) {
    SCOPED_TRACE(port);
    EXPECT_EQ(run_home::derived_config(t, "", {{"VEMO_HERMES_PORT", port}}, {}),
              std::unexpected(std::string("Hermes requires a private gateway port")));
  }
  // A missing variable gives the same error as an empty one.
  EXPECT_EQ(run_home::derived_config(t, "", {}, {}),
            std::unexpected(std::string("Hermes requires a private gateway port")));
  // The highest port is still accepted, which pins the upper bound between 65535 and 65536.
  EXPECT_TRUE(run_home::derived_config(t, "", {{"VEMO_HERMES_PORT", "65535"}}, {}).has_value());
}

TEST(Hermes, DotenvKeepsOnlyTheProvidersVariables) {
  const auto t = hermes();
  ASSERT_TRUE(t.env_file && t.home_config);
  // The provider names are looked for in the sections the run takes over, not in the owner's whole
  // file, so `taken_sections` has to run before `derived_env`.
  const auto taken =
      run_home::taken_sections(testdata::read("hermes/owner-config.yaml"), t.home_config->keys);
  EXPECT_EQ(run_home::derived_env(*t.env_file, testdata::read("hermes/owner.env"), taken),
            testdata::read("hermes/run.env"));
  // A section the run does not take over names no variable.
  const auto terminal_only =
      run_home::taken_sections("terminal:\n  provider: x\n", t.home_config->keys);
  EXPECT_EQ(terminal_only, "");
  // Provider "x" would match X_API_KEY through the "*" pattern, so an empty result shows that the
  // dropped `terminal` section had no say.
  EXPECT_EQ(run_home::derived_env(*t.env_file, "X_API_KEY=1\n", terminal_only), "");
}

TEST(Hermes, ProviderTable) {
  const auto vars = hermes_provider_vars();
  // The count includes the "*" entry, so a provider added to the table must be counted here too.
  EXPECT_EQ(vars.size(), 18u);
  EXPECT_THAT(vars.at("*"), ElementsAre("{PROVIDER}_API_KEY", "{PROVIDER}_BASE_URL"));
  EXPECT_THAT(vars.at("kimi-coding-cn"), ElementsAre("KIMI_CN_API_KEY"));
  EXPECT_THAT(vars.at("zai"),
              ElementsAre("GLM_API_KEY", "ZAI_API_KEY", "Z_AI_API_KEY", "GLM_BASE_URL"));
  EXPECT_EQ(hermes().env_file->provider_vars, vars);
  struct Case {
    const char* provider;
    const char* env;
    const char* kept;
  };
  // "deepseek" has no entry and falls back to the "*" pattern. "kimi-coding-cn" has its own entry,
  // so the key of "kimi-coding" is dropped. For the pattern, "my.local-llm" is upper-cased and its
  // dot and dash become underscores. The quoted "openai" must be matched without its quotes, and
  // OPENAI_ORG goes because its entry doesn't list it.
  const Case cases[] = {
      {"deepseek", "DEEPSEEK_API_KEY=1\nDEEPSEEK_BASE_URL=2\nOPENAI_API_KEY=3\n",
       "DEEPSEEK_API_KEY=1\nDEEPSEEK_BASE_URL=2\n"},
      {"kimi-coding-cn", "KIMI_CN_API_KEY=1\nKIMI_API_KEY=2\n", "KIMI_CN_API_KEY=1\n"},
      {"my.local-llm", "MY_LOCAL_LLM_API_KEY=1\nMY_LOCAL_LLM_BASE_URL=2\n",
       "MY_LOCAL_LLM_API_KEY=1\nMY_LOCAL_LLM_BASE_URL=2\n"},
      {"\"openai\"", "OPENAI_API_KEY=1\nOPENAI_BASE_URL=2\nOPENAI_ORG=3\n",
       "OPENAI_API_KEY=1\nOPENAI_BASE_URL=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    EXPECT_EQ(run_home::derived_env(*hermes().env_file, c.env,
                                    std::string("model:\n  provider: ") + c.provider + "\n"),
              c.kept);
  }
}

TEST(Hermes, ReadsOnlyResultEvents) {
  // The progress event carries the same members as the result, with other values, so reading the
  // wrong event would show. The text that isn't JSON, the carriage return and the later tool event
  // must not disturb the answer either.
  const std::string output =
      "{\"type\":\"progress\",\"text\":\"thinking\",\"session_id\":\"no\","
      "\"tokens\":{\"input\":9,\"output\":9}}\n"
      "not json\n"
      "{\"type\":\"result\",\"text\":\"answer\",\"session_id\":\"h1\","
      "\"tokens\":{\"input\":50,\"output\":5}}\r\n"
      "{\"type\":\"tool\",\"text\":\"later\"}\n";
  EXPECT_EQ(hermes().extract_result(output, std::nullopt),
            (result::Extracted{"answer", "h1", 50, 5, std::nullopt}));
  // Without a result event every field stays empty; the text of the progress event is no
  // substitute.
  EXPECT_EQ(hermes().extract_result("{\"type\":\"progress\",\"text\":\"x\"}\n", std::nullopt),
            result::Extracted{});
}

TEST(Hermes, TemplateFields) {
  const auto t = hermes();
  EXPECT_EQ(t, hermes());
  EXPECT_EQ(t.config_home_env, "HERMES_HOME");
  EXPECT_EQ(t.mcp_delivery, McpDelivery::kOwnConfig);
  EXPECT_EQ(t.images.kind, ImageInput::Kind::kNotSupported);
  // This has to be an ASSERT, because the lines below index the first seed.
  ASSERT_EQ(t.seeds.size(), 1u);
  EXPECT_EQ(t.seeds[0].from, "~/.hermes/auth.json");
  EXPECT_EQ(t.seeds[0].to, "auth.json");
  EXPECT_TRUE(t.seeds[0].sync_back);
  // The account id is kept apart from the renewable token paths, as it tells whose login the
  // tokens belong to.
  EXPECT_THAT(t.seeds[0].renewal.accounts, ElementsAre("/providers/*/tokens/account_id"));
  EXPECT_THAT(t.empty_files, ElementsAre(".no-bundled-skills"));
  EXPECT_THAT(t.home_dirs, ElementsAre("backups"));
  EXPECT_EQ(t.links,
            (std::vector<Link>{{"installs", "~/.hermes/installs"}, {"tools", "~/.hermes/tools"}}));
  EXPECT_THAT(t.lock_paths, ElementsAre("~/.hermes/installs/*/environments/*/.leases"));
  EXPECT_THAT(t.read_paths, testing::Contains("~/.hermes/installs"));
  EXPECT_EQ(t.mcp_install_file, (McpInstallFile{"~/.hermes/config.yaml", "mcp_servers"}));
  // The template describes installing a server through `mcp_install_file`, so `mcp_install` stays
  // unset.
  EXPECT_FALSE(t.mcp_install.has_value());
  EXPECT_EQ(t.health, (std::vector<Strings>{{"status"}, {"config", "get", "model.provider"}}));
  EXPECT_EQ(t.home_config->appended, "updates:\n  check: false\n");
}

}  // namespace
}  // namespace parlox_runtime::builtin
