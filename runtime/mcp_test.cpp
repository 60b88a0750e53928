#include "runtime/mcp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox_runtime::mcp {
namespace {

using ::testing::ElementsAre;

// One set for all three forms: a stdio server with environment, one without, an HTTP server
// whose name needs quoting in YAML.
Servers sample() {
  return {
      {"parlox", Stdio{"/bin/px", {"--home", "/h", "mcp"}, {{"B", "2"}, {"A", "\"1\""}}}},
      {"plain", Stdio{"node", {}, {}}},
      {"web tools", Http{"https://x.test/mcp"}},
  };
}

TEST(McpForms, ConfigFile) {
  EXPECT_EQ(config_file(sample()).dump(),
            R"({"mcpServers":{"parlox":{"args":["--home","/h","mcp"],"command":"/bin/px",)"
            R"("env":{"A":"\"1\"","B":"2"}},"plain":{"args":[],"command":"node","env":{}},)"
            R"("web tools":{"type":"http","url":"https://x.test/mcp"}}})");
  EXPECT_EQ(config_file({}).dump(), R"({"mcpServers":{}})");
}

TEST(McpForms, OverrideArguments) {
  EXPECT_THAT(
      override_args(sample()),
      ElementsAre("-c", R"(mcp_servers.parlox.command="/bin/px")", "-c",
                  R"(mcp_servers.parlox.args=["--home","/h","mcp"])", "-c",
                  R"(mcp_servers.parlox.env.A="\"1\"")", "-c", R"(mcp_servers.parlox.env.B="2")",
                  "-c", R"(mcp_servers.plain.command="node")", "-c", R"(mcp_servers.plain.args=[])",
                  "-c", R"(mcp_servers.web tools.url="https://x.test/mcp")"));
  EXPECT_TRUE(override_args({}).empty());
}

TEST(McpForms, YamlBlock) {
  EXPECT_EQ(yaml_block(sample()),
            "mcp_servers:\n"
            "  \"parlox\":\n"
            "    command: \"/bin/px\"\n"
            "    args: [\"--home\",\"/h\",\"mcp\"]\n"
            "    env: {\"A\":\"\\\"1\\\"\",\"B\":\"2\"}\n"
            "  \"plain\":\n"
            "    command: \"node\"\n"
            "    args: []\n"
            "  \"web tools\":\n"
            "    url: \"https://x.test/mcp\"\n");
  EXPECT_EQ(yaml_block({}), "");
  EXPECT_EQ(yaml_block({{"w", Http{"u"}}}), "mcp_servers:\n  \"w\":\n    url: \"u\"\n");
}

TEST(McpKeyed, Readings) {
  using R = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(keyed("  # comment\n"), R());
  EXPECT_EQ(keyed(" \r\n"), R());
  EXPECT_EQ(keyed("  'mcp_servers' : x\r\n"), R(std::pair("  ", "mcp_servers")));
  EXPECT_EQ(keyed("\"k\":"), R(std::pair("", "k")));
  EXPECT_EQ(keyed("\"\":"), R(std::pair("", "")));  // a pair of quotes around nothing
  EXPECT_EQ(keyed("': v"), R(std::pair("", "'")));  // one quote alone stays
  EXPECT_EQ(keyed("- item"), R(std::pair("", "")));
}

TEST(McpYamlWithServer, Edits) {
  const Server srv = Stdio{"px", {"mcp"}, {}};
  struct Case {
    const char* name;
    std::string text;
    std::string server_name;
    YamlEdit want;
  };
  const Case cases[] = {
      {"empty text", "", "parlox",
       Changed{"mcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]\n"}},
      {"appended after a last line without break", "model: x", "parlox",
       Changed{"model: x\nmcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]\n"}},
      {"windows breaks", "a: 1\r\nmcp_servers:\r\n  other:\r\n    url: \"u\"\r\n", "parlox",
       Changed{"a: 1\r\nmcp_servers:\r\n  other:\r\n    url: \"u\"\r\n  parlox:\r\n"
               "    command: \"px\"\r\n    args: [\"mcp\"]\r\n"}},
      {"empty flow object with comment", "mcp_servers: {} # none\nb: 2\n", "parlox",
       Changed{"mcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]\nb: 2\n"}},
      {"empty flow list", "mcp_servers: []\n", "parlox", Unusual{"mcp_servers"}},
      {"tilde", "mcp_servers: ~\n", "parlox", Unusual{"mcp_servers"}},
      {"directly followed by another key", "mcp_servers:\nb: 2\n", "parlox",
       Changed{"mcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]\nb: 2\n"}},
      {"four-blank children", "mcp_servers:\n    a:\n        url: \"u\"\n", "parlox",
       Changed{"mcp_servers:\n    a:\n        url: \"u\"\n    parlox:\n        command: \"px\"\n"
               "        args: [\"mcp\"]\n"}},
      {"tab indent", "mcp_servers:\n\ta:\n", "parlox", Unusual{"mcp_servers"}},
      {"list items", "mcp_servers:\n  - a\n", "parlox", Unusual{"mcp_servers"}},
      {"replaced through its last member; comment stays",
       "mcp_servers:\n  parlox:\n    command: old\n    args: []\n  # next one\n  z:\n    url: u\n",
       "parlox",
       Changed{"mcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]\n  # next one\n"
               "  z:\n    url: u\n"}},
      {"replaced at the end of a text without final break",
       "mcp_servers:\n  parlox:\n    command: old", "parlox",
       Changed{"mcp_servers:\n  parlox:\n    command: \"px\"\n    args: [\"mcp\"]"}},
      {"inserted before trailing comments", "mcp_servers:\n  a:\n    url: u\n\n# end\nb: 1\n",
       "parlox",
       Changed{"mcp_servers:\n  a:\n    url: u\n  parlox:\n    command: \"px\"\n"
               "    args: [\"mcp\"]\n\n# end\nb: 1\n"}},
      {"quoted key found", "'mcp_servers':\n  a:\n    url: u\n", "parlox",
       Changed{"'mcp_servers':\n  a:\n    url: u\n  parlox:\n    command: \"px\"\n"
               "    args: [\"mcp\"]\n"}},
      {"nested key not found", "x:\n  mcp_servers:\n    a: 1\n", "parlox",
       Changed{"x:\n  mcp_servers:\n    a: 1\nmcp_servers:\n  parlox:\n    command: \"px\"\n"
               "    args: [\"mcp\"]\n"}},
      {"name with a dot is quoted", "", "my.srv",
       Changed{"mcp_servers:\n  \"my.srv\":\n    command: \"px\"\n    args: [\"mcp\"]\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(yaml_with_server(c.text, "mcp_servers", c.server_name, srv), c.want);
  }
}

TEST(McpYamlWithServer, EnvironmentAndHttpLines) {
  auto got = yaml_with_server("", "mcp_servers", "p", Stdio{"c", {}, {{"K", "v"}}});
  EXPECT_EQ(got, YamlEdit(Changed{"mcp_servers:\n  p:\n    command: \"c\"\n    args: []\n"
                                  "    env: {\"K\":\"v\"}\n"}));
  got = yaml_with_server("", "mcp_servers", "p", Http{"https://h/"});
  EXPECT_EQ(got, YamlEdit(Changed{"mcp_servers:\n  p:\n    url: \"https://h/\"\n"}));
}

}  // namespace
}  // namespace parlox_runtime::mcp
