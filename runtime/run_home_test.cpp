/*
 * Checks the text functions that derive a private runtime home from the owner's files: which
 * configuration sections, settings and dotenv lines are carried over, how paths are inserted into
 * generated files, and which hosts are found in base URLs. Inputs are literal strings and the
 * expected results are exact, so line order, indentation and line endings are held fixed along
 * with the content. The tests build their own templates and share no state, so they can run in any
 * order.
 */
#include "runtime/run_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox_runtime::run_home {
namespace {

using ::testing::ElementsAre;

TEST(RunHome, TakenSectionsKeepListedTopLevelEntries) {
  const std::string owner =
      "# head\n"
      "model:\n"
      "  default: x\n"
      "\n"
      "  # inner comment\n"
      "other: 1\n"
      "'providers':\n"
      "- a\n"
      "  - b\n"
      "---\n"
      "model: second document\n"
      "\"custom_providers\": {}\r\n"
      "model_extra: no\n"
      "modelx:\n"
      "  default: no\n"
      "last: x";
  // The owner's order decides the output, and the repeated "model" is kept both times. A section
  // runs to the next top-level key or "---", so the unindented "- a" still belongs to 'providers'.
  // Keys match whole: model_extra and modelx stay out. The "\r\n" line comes back with "\n".
  EXPECT_EQ(taken_sections(owner, {"model", "providers", "custom_providers"}),
            "model:\n  default: x\n\n  # inner comment\n'providers':\n- a\n  - b\n"
            "model: second document\n\"custom_providers\": {}\n");
  EXPECT_EQ(taken_sections(owner, {}), "");
  EXPECT_EQ(taken_sections("", {"model"}), "");
  // A last line without a newline gets one, so text added later starts on its own line.
  EXPECT_EQ(taken_sections("model: x", {"model"}), "model: x\n");
}

TEST(RunHome, SettingValues) {
  struct Case {
    const char* line;
    std::optional<std::string> want;
  };
  // A "#" begins a comment only after a space, so "a#b" stays whole while "a # comment" gives "a".
  // Empty and unclosed values count as absent, not as empty strings.
  const Case cases[] = {
      {"provider: deepseek", "deepseek"}, {"    provider:   deepseek   ", "deepseek"},
      {"- provider: kimi", "kimi"},       {"provider: \"open ai\" # note", "open ai"},
      {"provider: 'x#y'", "x#y"},         {"provider: a # comment", "a"},
      {"provider: a#b", "a#b"},           {"provider: \"unclosed", std::nullopt},
      {"provider:", std::nullopt},        {"provider: \"\"", std::nullopt},
      {"providers: x", std::nullopt},     {"# provider: x", std::nullopt},
      {"provider x", std::nullopt},       {"\"provider\": x", "x"},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT_EQ, so the trace is what tells which input failed.
    SCOPED_TRACE(c.line);
    EXPECT_EQ(setting_value(c.line, "provider"), c.want);
  }
}

TEST(RunHome, DerivedEnvLineRulesAndWildcards) {
  template_::EnvFile file;
  file.names = {"EXACT", "PRE_*", "*_SUF"};
  file.setting_names = {"key_env"};
  const std::string owner =
      "EXACT=1\n"
      "  export   EXACT=spaced\n"
      "export PRE_ONE=2\n"
      "TWO_SUF=3\n"
      "PRE=no\n"
      "EXACTLY=no\n"
      "FROM_SETTING=4\r\n"
      "# EXACT=comment\n"
      "EX-ACT=no\n"
      " = no\n"
      "exportEXACT=no\n"
      "NOEQUALS\n"
      "\n";
  // FROM_SETTING is in no name list; it passes because the configuration's key_env setting names
  // it. "PRE_*" needs the underscore, so PRE is dropped, and EXACT does not cover EXACTLY. Kept
  // lines retain their own spacing and "export".
  EXPECT_EQ(derived_env(file, owner, "a:\n  key_env: FROM_SETTING\n"),
            "EXACT=1\n  export   EXACT=spaced\nexport PRE_ONE=2\nTWO_SUF=3\nFROM_SETTING=4\n");
  EXPECT_EQ(derived_env(file, "", "key_env: X\n"), "");
}

TEST(RunHome, DerivedEnvWithoutProviderTableRow) {
  template_::EnvFile file;
  file.provider_key = "provider";
  file.provider_vars = {{"known", {"KNOWN_KEY"}}};
  // A provider without its own row and no "*" row lets nothing through.
  EXPECT_EQ(derived_env(file, "KNOWN_KEY=1\nOTHER_API_KEY=2\n", "provider: other\n"), "");
  // The same dotenv text now yields one line, because the "known" row lists only KNOWN_KEY.
  EXPECT_EQ(derived_env(file, "KNOWN_KEY=1\nOTHER_API_KEY=2\n", "provider: known\n"),
            "KNOWN_KEY=1\n");
}

TEST(RunHome, DerivedConfigWithoutTheGatewayLines) {
  template_::Template t;
  t.name = "other";
  EXPECT_EQ(derived_config(t, "model: x\n", {}, {}), std::string());
  t.home_config = template_::HomeConfig{"c.yaml", "~/c.yaml", {"model"}, "tail: 1\n"};
  const mcp::Servers servers = {{"s", mcp::Http{"https://h.test/mcp"}}};
  // Servers are written only for own-config delivery; only hermes gets the gateway block.
  EXPECT_EQ(derived_config(t, "model: x\nkeep: no\n", {}, servers), "model: x\ntail: 1\n");
  t.mcp_delivery = template_::McpDelivery::kOwnConfig;
  // The servers follow the appended tail, with both name and URL in double quotes.
  EXPECT_EQ(derived_config(t, "model: x\n", {}, servers),
            "model: x\ntail: 1\nmcp_servers:\n  \"s\":\n    url: \"https://h.test/mcp\"\n");
}

TEST(RunHome, HomeFileContent) {
  const template_::HomeFile json_file{"a/b.json", "[\"{cwd}\",\"{cwd}\"]"};
  const template_::HomeFile text_file{"a/b.txt", "{cwd}|{cwd}"};
  // In the .json file the inserted directory is escaped for a JSON string: the backslash is
  // doubled and the line break becomes "\n". The .txt file receives the bytes unchanged.
  EXPECT_EQ(home_file_content(json_file, "/r/\\x\n"), "[\"/r/\\\\x\\n\",\"/r/\\\\x\\n\"]");
  EXPECT_EQ(home_file_content(text_file, "/r/\\x\n"), "/r/\\x\n|/r/\\x\n");
  // A directory that itself holds "{cwd}" is inserted once, not scanned again.
  EXPECT_EQ(home_file_content(text_file, "/{cwd}"), "/{cwd}|/{cwd}");
  const template_::HomeFile both{"s.json", "[\"{home}\",\"{cwd}\"]"};
  // Neither inserted value is scanned for the other placeholder: the "{cwd}" inside the home path
  // and the "{home}" inside the run directory both survive.
  EXPECT_EQ(home_file_content(both, "/w/{home}", "/h/\"{cwd}"), "[\"/h/\\\"{cwd}\",\"/w/{home}\"]");
}

TEST(RunHome, UrlHosts) {
  const std::string yaml =
      "model:\n  base_url: https://A.test/v1\n"
      "p:\n  - base_url: \"https://b.test:8443\"\n"
      "  base_url: http://plain.test\n"
      "  api_base: https://c.test\n"
      "  base_url: https://a.test\n";
  // Hosts are lower-cased before duplicates are removed, so A.test and a.test give one entry. The
  // port stays part of the host, and the http address is left out.
  EXPECT_THAT(url_hosts({"base_url"}, yaml), ElementsAre("a.test", "b.test:8443"));
  EXPECT_THAT(url_hosts({"base_url", "api_base"}, yaml),
              ElementsAre("a.test", "b.test:8443", "c.test"));
  EXPECT_TRUE(url_hosts({}, yaml).empty());
}

}  // namespace
}  // namespace parlox_runtime::run_home
