// The opencode template: a client of its own loopback server, the configuration derived from
// the owner's with the level's permissions, the provider hosts and the streamed answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/builtin.hpp"
#include "runtime/golden.hpp"

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using include_config::json;
using include_config::parse_lenient;
using parlox_proto::brand::kParlox;
using parlox_proto::brand::kVemo;
using ::testing::ElementsAre;

// Every value the server and client invocations need, so that a test can drop one by resetting it
// and see which error follows. The port is a number here and turns up as text in the arguments.
Values server_values() {
  Values v;
  v.prompt = "P";
  v.session_id = "S";
  v.state_dir = "/st";
  v.secret = "0123456789abcdef0123456789abcdef";
  v.local_port = 4100;
  return v;
}

// The client can reach its server only if both were built from the same port and secret. The
// server invocation is built once and each run mode is then compared against it.
TEST(Opencode, RunAndServerShareThePortAndPassword) {
  const auto t = opencode(kParlox);
  EXPECT_TRUE(t.needs_local_port());
  auto server = t.server_invocation(server_values());
  // The result has two layers, and both must be present before the program can be read. The inner
  // one carries a build error, as the missing port at the end of this test shows.
  ASSERT_TRUE(server && server->has_value());
  EXPECT_EQ((*server)->program, "opencode");
  EXPECT_THAT((*server)->args, ElementsAre("serve", "--hostname", "127.0.0.1", "--port", "4100"));
  // New, resumed and check runs have different argument lists, yet all put the server address
  // third and the prompt last, which is what the index 2 and back() rely on.
  for (Mode mode : {Mode::kNew, Mode::kResume, Mode::kCheck}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto run = t.invocation(mode, Level::kL2, server_values(), {});
    ASSERT_TRUE(run.has_value());
    // Comparing the whole environment catches a variable set on one side only. The two lookups
    // after it pin the substituted secret and state directory, which equality alone would not
    // prove.
    EXPECT_EQ(run->env, (*server)->env);
    EXPECT_EQ(run->env.at("OPENCODE_SERVER_PASSWORD"), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(run->env.at("HOME"), "/st");
    EXPECT_EQ(run->args.at(2), "http://127.0.0.1:4100");
    EXPECT_EQ(run->args.back(), "P");
  }
  auto resume = t.invocation(Mode::kResume, Level::kL1, server_values(), {});
  ASSERT_TRUE(resume.has_value());
  // Resuming inserts the session option and its id directly before the prompt, so the last three
  // arguments show both the id and its place.
  EXPECT_THAT(Strings(resume->args.end() - 3, resume->args.end()),
              ElementsAre("--session", "S", "P"));
  // Without its secret or port no invocation can be built.
  auto no_secret = server_values();
  // The secret is used only in the environment, not in the arguments, so this also shows that an
  // unresolved environment value fails the whole invocation.
  no_secret.secret.reset();
  EXPECT_EQ(t.invocation(Mode::kNew, Level::kL1, no_secret, {}),
            std::unexpected(TemplateError::missing_value("secret")));
  auto no_port = server_values();
  no_port.local_port.reset();
  EXPECT_EQ(*t.server_invocation(no_port),
            std::unexpected(TemplateError::missing_value("local_port")));
}

// A model is passed on the command line only when it is given explicitly. A configuration text
// that already names one, as in the second call, adds no argument.
TEST(Opencode, ModelArguments) {
  const auto spec = *opencode(kParlox).model;
  EXPECT_THAT(spec.launch_args(std::nullopt, "openai/gpt-5"), ElementsAre("-m", "openai/gpt-5"));
  EXPECT_THAT(spec.launch_args("model = \"openai/gpt-5\"\n", std::nullopt), ElementsAre());
}

// Has to stay alive while the L1 configuration is rendered, because render receives its address.
// The other render calls pass a null pointer to leave the servers out.
const mcp::Servers kServers = {
    {"parlox", mcp::Stdio{"/usr/bin/parlox", {"mcp", "--agent", "a@n"}, {{"PARLOX_LOG", "info"}}}},
};

// Compares two complete files with stored text and then checks the permission order for each
// level. The whole-file cases cover key merging and placeholders, the list cases cover which rules
// a level adds.
TEST(Opencode, ConfigurationPerLevel) {
  const auto config = *opencode(kParlox).include_config;
  const auto owner = parse_lenient(testdata::read("opencode/owner-opencode.json"));
  ASSERT_TRUE(owner.has_value());
  const std::string workspace = "/work/run";
  const std::string scratch = "/home/u/.parlox/scratch/t1";
  const include_config::Run l1{workspace, scratch, std::nullopt, Level::kL1};
  // The stored file ends with a line break that file_text does not produce, hence the one appended
  // before comparing.
  EXPECT_EQ(include_config::file_text(config.render(owner, l1, &kServers, {})) + "\n",
            testdata::read("opencode/opencode-L1.json"));
  // A check run has no level. It is rendered here without an owner configuration and with an
  // explicit model, so the result rests on the template's own base alone.
  const include_config::Run check{workspace, scratch, "deepseek/deepseek-chat", std::nullopt};
  EXPECT_EQ(include_config::file_text(config.render(std::nullopt, check, nullptr, {})) + "\n",
            testdata::read("opencode/opencode-check.json"));

  // The permission list is the ten base rules, then the level's.
  auto actions = [&](std::optional<Level> level) {
    const include_config::Run run{workspace, scratch, std::nullopt, level};
    std::vector<std::string> out;
    for (const auto& rule : config.render(owner, run, nullptr, {})["permissions"]) {
      out.push_back(rule["action"].get<std::string>() + ":" + rule["effect"].get<std::string>());
    }
    return out;
  };
  // L3 contributes an empty fragment, so its list is the base by itself: eight denials followed by
  // the two external_directory allowances for workspace and scratch, ten in total.
  const auto base = actions(Level::kL3);
  ASSERT_EQ(base.size(), 10u);
  // The level table has no L4 entry, and a level without one must yield the base list unchanged.
  EXPECT_EQ(actions(Level::kL4), base);
  auto with = [&base](std::vector<std::string> tail) {
    auto all = base;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(actions(Level::kL1), with({"edit:deny", "shell:deny"}));
  EXPECT_EQ(actions(Level::kL2), with({"shell:deny"}));
  // With no level the check fragment is used. Its order matters to this comparison: the denial of
  // everything comes first, then the allowance for reading.
  EXPECT_EQ(actions(std::nullopt), with({"*:deny", "read:allow"}));
}

// A run may reach only the hosts of the providers it uses. An explicit model replaces the first
// host of the owner's configuration, while api.openai.com stays in all three results.
TEST(Opencode, EgressHostsOfTheProvidersInUse) {
  const auto config = *opencode(kParlox).include_config;
  const auto owner = *parse_lenient(testdata::read("opencode/owner-opencode.json"));
  EXPECT_THAT(config.model_hosts(owner, std::nullopt),
              ElementsAre("gw.corp.test", "api.openai.com"));
  EXPECT_THAT(config.model_hosts(owner, "deepseek/deepseek-chat"),
              ElementsAre("api.deepseek.com", "api.openai.com"));
  // The provider local is not in the host table and adds nothing, so one host remains.
  EXPECT_THAT(config.model_hosts(owner, "local/llama"), ElementsAre("api.openai.com"));
  // No provider anywhere: every known provider host, in provider order.
  const auto all = config.model_hosts(json::object(), std::nullopt);
  // The table is a map sorted by provider name, so alibaba comes first and its host leads the
  // list. Adding a provider means raising both counts of 18.
  EXPECT_EQ(all.size(), 18u);
  EXPECT_EQ(all.front(), "dashscope-intl.aliyuncs.com");
  EXPECT_EQ(config.api_hosts.size(), 18u);
  for (const auto& [provider, host] : config.api_hosts) {
    SCOPED_TRACE(provider);
    // Each entry must come back unchanged after being put into an https URL, which keeps the table
    // to plain host names in the form https_host returns.
    EXPECT_EQ(include_config::https_host("https://" + host), host);
  }
}

TEST(Opencode, SumsStepTokens) {
  const auto t = opencode(kParlox);
  const std::string output =
      "{\"type\":\"step_start\",\"sessionID\":\"ses_1\"}\n"
      "{\"type\":\"text\",\"sessionID\":\"ses_1\",\"part\":{\"text\":\"first\"}}\n"
      "{\"type\":\"step_finish\",\"sessionID\":\"ses_1\","
      "\"part\":{\"tokens\":{\"input\":100,\"output\":10}}}\n"
      "{\"type\":\"text\",\"sessionID\":\"ses_1\",\"part\":{\"text\":\"final\"}}\n"
      "{\"type\":\"step_finish\",\"sessionID\":\"ses_1\","
      "\"part\":{\"tokens\":{\"input\":50,\"output\":5}}}\n";
  // The last text event wins, so "final" replaces "first", while tokens add up over the steps: 100
  // + 50 = 150 input and 10 + 5 = 15 output.
  EXPECT_EQ(t.extract_result(output, std::nullopt),
            (result::Extracted{"final", "ses_1", 150, 15, std::nullopt}));
  const std::string no_steps =
      "{\"type\":\"text\",\"sessionID\":\"ses_2\",\"part\":{\"text\":\"hi\"}}\n";
  // Without a step_finish event the token counts stay unset rather than becoming zero, so unknown
  // usage can be told from none.
  EXPECT_EQ(t.extract_result(no_steps, std::nullopt),
            (result::Extracted{"hi", "ses_2", std::nullopt, std::nullopt, std::nullopt}));
}

// Both brands are run through the same template to show that only the registered name differs. The
// arguments after "--" are the command that gets registered.
TEST(Opencode, RegistrationHasNoRemoveCommand) {
  Values v;
  v.parlox = "/bin/px";
  v.home = "/h";
  v.address = "a@n";
  for (const auto* brand : {&kParlox, &kVemo}) {
    const std::string name(brand->mcp_name);
    SCOPED_TRACE(name);
    auto commands = opencode(*brand).mcp_install_commands(v);
    ASSERT_TRUE(commands && commands->has_value());
    EXPECT_THAT((*commands)->add.args, ElementsAre("mcp", "add", name, "--global", "--", "/bin/px",
                                                   "--home", "/h", "mcp", "--agent", "a@n"));
    EXPECT_EQ((*commands)->add.env, (Env{{"OPENCODE_DISABLE_AUTOUPDATE", "1"}}));
    // The template leaves the remove arguments empty, and that must give no remove command instead
    // of one with an empty argument list.
    EXPECT_FALSE((*commands)->remove.has_value());
  }
}

// Pins plain settings that the other tests do not reach, so that a changed path or key is noticed.
TEST(Opencode, TemplateFields) {
  const auto t = opencode(kParlox);
  EXPECT_TRUE(t.resume_in_same_run_dir);
  EXPECT_EQ(t.credentials_export, (Strings{"auth", "export", "--standalone"}));
  ASSERT_TRUE(t.model_catalog.has_value());
  EXPECT_TRUE(t.model_catalog->url.starts_with("https://"));
  EXPECT_TRUE(t.model_catalog->url.ends_with("/api.json"));
  EXPECT_EQ(t.model_catalog->file, "models.json");
  EXPECT_EQ(t.model_catalog->env, "OPENCODE_MODELS_PATH");
  EXPECT_EQ(t.config_home_env, "XDG_DATA_HOME");
  EXPECT_EQ(t.mcp_delivery, McpDelivery::kOwnConfig);
  EXPECT_EQ(t.skills_dir, "~/.config/opencode/skills");
  EXPECT_EQ(t.key_env.size(), 10u);
  const auto& c = *t.include_config;
  EXPECT_EQ(c.file, "config/opencode/opencode.json");
  EXPECT_EQ(c.user_file, "~/.config/opencode/opencode.json");
  EXPECT_EQ(c.dirs,
            (std::vector<std::pair<std::string, std::string>>{{"XDG_CONFIG_HOME", "config"},
                                                              {"XDG_CACHE_HOME", "cache"},
                                                              {"XDG_STATE_HOME", "state"}}));
  EXPECT_EQ(c.mcp_key, "mcp.servers");
  EXPECT_EQ(c.providers_key, "providers");
  EXPECT_EQ(c.base_url_key, "settings.baseURL");
  EXPECT_EQ(c.dialect, 2);
  for (Level level : {Level::kL1, Level::kL2, Level::kL3, Level::kL4}) {
    // Levels act through the permission list, so none may add arguments. at() throws for an absent
    // key, so the loop also demands an entry for L4, which opencode() itself does not list.
    EXPECT_TRUE(t.level_args.at(level).empty());
  }
}

}  // namespace
}  // namespace parlox_runtime::builtin
