/*
 * Pins down the template code through its public functions: placeholder substitution, the building
 * of whole invocations, server and plug-in commands, level lookup and the reading of model
 * settings from configuration text. The invocation tests start from the builders generic and
 * sample_values and change a field or two, so that one rule shows at a time. Table-driven tests
 * trace the row's name, which tells a failing row from its neighbours. Expected errors are
 * compared as std::unexpected values against the returned result.
 */
#include "runtime/template.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox_runtime::template_ {
namespace {

using ::testing::ElementsAre;

// Leaves timeout_s, local_port and secret unset. The Errors table depends on the missing
// timeout_s: a value given here would turn its {timeout_s} row into a success.
Values sample_values() {
  Values v;
  v.prompt = "P";
  v.home = "/h";
  v.workspace = "/w";
  v.max_turns = 30;
  return v;
}

TEST(Substitute, BraceGroupsAndValues) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // A brace that does not open a plain lower-case name shields the text behind it, so {prompt}
  // inside the JSON row and {home} in the unclosed row both stay as written. {mcp_tools} gives
  // empty text when no server is set, where other unset values are errors.
  const Case cases[] = {
      {"plain", "-p {prompt}!", "-p P!"},
      {"doubled braces stay", "{{prompt}}", "{{prompt}}"},
      {"empty group stays", "{}", "{}"},
      {"capitalised stays", "{Prompt}", "{Prompt}"},
      {"json stays", R"({"task":"{prompt}"})", R"({"task":"{prompt}"})"},
      {"unclosed copied", "a {prompt and {home}", "a {prompt and {home}"},
      {"number in decimal", "--max-turns={max_turns}", "--max-turns=30"},
      {"mcp tools always set", "Read{mcp_tools}", "Read"},
      {"two in a row", "{home}{workspace}", "/h/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(substitute(c.text, sample_values(), {}), std::string(c.want));
  }
}

// The replaced text is final. A second scan would swallow {home} and fail on {x} as an unknown
// placeholder, though both are only words of the prompt.
TEST(Substitute, ValueIsNotScannedAgain) {
  Values v;
  v.prompt = "say {home} and {x}";
  EXPECT_EQ(substitute("{prompt}", v, {}), std::string("say {home} and {x}"));
}

TEST(Substitute, Errors) {
  struct Case {
    const char* name;
    const char* text;
    TemplateError want;
    const char* display;
  };
  const Case cases[] = {
      {"unknown", "a{x}", TemplateError::unknown_placeholder("x"),
       "the template uses an unknown placeholder {x}"},
      {"level without value", "{level}", TemplateError::missing_value("level"),
       "the template uses {level} but no value was given for it"},
      {"number without value", "{timeout_s}", TemplateError::missing_value("timeout_s"),
       "the template uses {timeout_s} but no value was given for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = substitute(c.text, sample_values(), {});
    // Must be an ASSERT: reading error() on a result that holds a value is undefined, so the row
    // has to stop here on a mismatch.
    ASSERT_EQ(got, std::unexpected(c.want));
    EXPECT_EQ(got.error().display(), c.display);
  }
  EXPECT_EQ(TemplateError::unsupported_level("codex", "L2").display(),
            "runtime codex does not support level L2");
}

// Supports L2 and L3 only, which makes L1 and L4 the unsupported levels in the tests below. Each
// mode needs different values: a new run needs prompt and level, a resumed one session_id, a check
// only prompt.
Template generic() {
  Template t;
  t.name = "tool";
  t.program = "tool";
  t.new_args = {"-p", "{prompt}", "--level={level}"};
  t.resume_args = {"--resume", "{session_id}"};
  t.check_args = {"-p", "{prompt}"};
  t.level_args = {{Level::kL2, {"--edit{mcp_tools}"}}, {Level::kL3, {"--all"}}};
  t.mcp_tool_pattern = "mcp__{server}";
  t.env = {{"A", "{home}"}};
  return t;
}

TEST(TemplateInvocation, OrderOfArgumentsAndEnvironment) {
  auto t = generic();
  auto v = sample_values();
  v.mcp_servers = {"parlox", "browser"};
  const std::string extra[] = {"--home-extra", "{home}"};
  auto inv = t.invocation(Mode::kNew, Level::kL2, v, extra);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(inv->program, "tool");
  // The mode's arguments come first, then those of the level, then the caller's extra ones, which
  // are substituted too: "{home}" becomes "/h". Each server adds a comma and its name put into the
  // pattern, so "--edit{mcp_tools}" grows to "--edit,mcp__parlox,mcp__browser" and shrinks to
  // "--edit" without servers.
  EXPECT_THAT(inv->args, ElementsAre("-p", "P", "--level=L2", "--edit,mcp__parlox,mcp__browser",
                                     "--home-extra", "/h"));
  EXPECT_FALSE(inv->stdin_text.has_value());
  EXPECT_EQ(inv->env, (Env{{"A", "/h"}}));
}

TEST(TemplateInvocation, LevelIsCheckedBeforeAnythingElse) {
  auto t = generic();
  // Empty values also lack the session_id that resume_args asks for, so two errors are possible
  // and the level must win.
  EXPECT_EQ(t.invocation(Mode::kResume, Level::kL1, Values{}, {}),
            std::unexpected(TemplateError::unsupported_level("tool", "L1")));
  // A check run has no level: "{level}" in its arguments has no value.
  t.check_args = {"{level}"};
  EXPECT_EQ(t.invocation(Mode::kCheck, Level::kL1, sample_values(), {}),
            std::unexpected(TemplateError::missing_value("level")));
  // Any mode number beyond the three is a check run.
  EXPECT_EQ(t.invocation(static_cast<Mode>(7), Level::kL1, sample_values(), {}),
            std::unexpected(TemplateError::missing_value("level")));
}

// With stdin_prompt set, the "{prompt}" argument is replaced by that text, or dropped when the
// text is empty, and the prompt travels in stdin_text instead.
TEST(TemplateInvocation, PromptOnStandardInput) {
  struct Case {
    const char* name;
    const char* stdin_prompt;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"dash", "-", {"-p", "-"}},
      {"empty drops the argument", "", {"-p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = generic();
    t.stdin_prompt = c.stdin_prompt;
    auto inv = t.invocation(Mode::kCheck, Level::kL1, sample_values(), {});
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(inv->args, c.want);
    EXPECT_EQ(inv->stdin_text, "P");
  }
  auto t = generic();
  t.stdin_prompt = "-";
  // The prompt stays required when no argument carries it any more.
  EXPECT_EQ(t.invocation(Mode::kCheck, Level::kL1, Values{}, {}),
            std::unexpected(TemplateError::missing_value("prompt")));
}

TEST(TemplateLevels, SupportsAndHighest) {
  auto t = generic();  // L2, L3
  EXPECT_TRUE(t.supports(Level::kL3));
  EXPECT_FALSE(t.supports(Level::kL4));
  // The argument is an upper limit: L4 falls to L3, the best one present, while L1 lies below the
  // lowest and gives nothing.
  EXPECT_EQ(t.highest_supported(Level::kL4), Level::kL3);
  EXPECT_EQ(t.highest_supported(Level::kL2), Level::kL2);
  EXPECT_EQ(t.highest_supported(Level::kL1), std::nullopt);
}

TEST(TemplateLocalPort, FoundInEnvironmentOnly) {
  auto t = generic();
  EXPECT_FALSE(t.needs_local_port());
  t.env["PORT"] = "{local_port}";
  EXPECT_TRUE(t.needs_local_port());
  auto server_only = generic();
  // A placeholder in the server's arguments is enough, even when the environment has none.
  server_only.server = ServerSpec{{"serve", "--port", "{local_port}"}};
  EXPECT_TRUE(server_only.needs_local_port());
}

TEST(TemplateServer, SubstitutedWithoutLevel) {
  auto t = generic();
  EXPECT_FALSE(t.server_invocation(sample_values()).has_value());
  t.server = ServerSpec{{"serve", "--port", "{local_port}", "--secret", "{secret}"}};
  auto v = sample_values();
  v.local_port = 4711;
  v.secret = "s";
  // Two layers: the outer optional is empty for a template without a server, the inner result
  // holds the invocation or a substitution error. Hence the double look through `*`.
  auto inv = t.server_invocation(v);
  ASSERT_TRUE(inv.has_value());
  EXPECT_EQ(
      *inv,
      (Invocation{
          "tool", {"serve", "--port", "4711", "--secret", "s"}, std::nullopt, {{"A", "/h"}}}));
  t.server->args.push_back("{level}");
  // No level reaches a server, so {level} is a missing value here too.
  EXPECT_EQ(*t.server_invocation(v), std::unexpected(TemplateError::missing_value("level")));
}

TEST(TemplatePlugin, PlainReplacement) {
  auto t = generic();
  EXPECT_FALSE(t.plugin_install_commands("/m").has_value());
  t.plugin_install = PluginInstall{
      "dir",
      "mk",
      "pl",
      {{{"add", "{market_dir}"}, true}, {{"install", "{plugin}@{marketplace}", "{home}"}, false}},
      {{"E", "1"}}};
  auto steps = t.plugin_install_commands("/m");
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  EXPECT_THAT((*steps)[0].first.args, ElementsAre("add", "/m"));
  EXPECT_TRUE((*steps)[0].second);
  // Only the plug-in's own names are replaced: "{plugin}@{marketplace}" becomes "pl@mk", while
  // {home} passes through untouched and raises no error. The environment is the plug-in's, without
  // the template's A.
  EXPECT_THAT((*steps)[1].first.args, ElementsAre("install", "pl@mk", "{home}"));
  EXPECT_EQ((*steps)[1].first.env, (Env{{"E", "1"}}));
}

TEST(TemplateCopy, IsIndependent) {
  auto t = generic();
  t.hosts = {"a"};
  auto copy = t;
  copy.hosts.push_back("b");
  EXPECT_EQ(t.hosts.size(), 1u);
}

TEST(TopLevelString, Cases) {
  struct Case {
    const char* name;
    const char* config;
    std::optional<std::string> want;
  };
  // The search ends at the first table header and at the first line with the wanted key. A bad
  // value on that line therefore gives nothing, even if a later line is well formed. The key must
  // match whole: "models" is not "model".
  const Case cases[] = {
      {"with comment", "model = \"o3\" # comment\n", "o3"},
      {"single quotes", "model='o3'", "o3"},
      {"unquoted", "model = o3\n", std::nullopt},
      {"after header", "[profiles]\nmodel = \"o3\"\n", std::nullopt},
      {"first of two", "model = \"a\"\r\nmodel = \"b\"\n", "a"},
      {"unclosed stops", "model = \"a\nmodel = \"b\"\n", std::nullopt},
      {"other key skipped", "models = \"x\"\nmodel = \"y\"", "y"},
      {"missing", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(top_level_string(c.config, "model"), c.want);
  }
}

TEST(PlainSetting, Cases) {
  // Accepted are 1 to 100 bytes of plain ASCII. Quotes matter because launch_args puts the value
  // between quotes, where `a"b` would end the string early.
  EXPECT_TRUE(plain_setting("gpt-5.1/codex:latest@x_y"));
  EXPECT_TRUE(plain_setting(std::string(100, 'a')));
  EXPECT_FALSE(plain_setting(std::string(101, 'a')));
  EXPECT_FALSE(plain_setting(""));
  EXPECT_FALSE(plain_setting("a b"));
  EXPECT_FALSE(plain_setting("a\"b"));
  EXPECT_FALSE(plain_setting("modèle"));
}

TEST(ModelLaunchArgs, ModelAndSettings) {
  ModelSpec spec{{"-m", "{model}"},
                 "model",
                 {{"model_reasoning_effort", {"-c", "model_reasoning_effort=\"{value}\""}}},
                 "~/.codex/config.toml"};
  const std::string config = "model = \"o3\"\nmodel_reasoning_effort = \"high\"\n[p]\n";
  EXPECT_THAT(spec.launch_args(config, std::nullopt),
              ElementsAre("-m", "o3", "-c", "model_reasoning_effort=\"high\""));
  // A given model that is not plain is dropped without falling back to the "o3" of the
  // configuration; the other settings still apply.
  EXPECT_THAT(spec.launch_args(config, "a b"),
              ElementsAre("-c", "model_reasoning_effort=\"high\""));
  EXPECT_THAT(spec.launch_args(std::nullopt, std::string(101, 'm')), ElementsAre());
  EXPECT_THAT(spec.launch_args(std::nullopt, "gpt"), ElementsAre("-m", "gpt"));
  EXPECT_THAT(spec.launch_args(std::nullopt, std::nullopt), ElementsAre());
  EXPECT_THAT(spec.launch_args("[p]\nmodel_reasoning_effort = \"high\"\n", std::nullopt),
              ElementsAre());
}

}  // namespace
}  // namespace parlox_runtime::template_
