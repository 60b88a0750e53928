/*
 * Checks the config edits on plain strings and the disk write in a temporary directory. One
 * commented sample goes through a chain of edits, each fed the text of the one before, and is then
 * searched for lost comments and loaded with the settings reader. The other tests pin the exact
 * text of a new workspace, the wording of refusals, and the contents and permission bits of a
 * replaced file.
 */
#include "client/state/config_edit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "client/state/config.hpp"
#include "client/state/platform.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::config_edit {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::HasError;
using parlox_testkit::TempDir;
using testing::HasSubstr;

// The home that "~" stands for in these tests, so the sample's ~/code is expected to load as
// /home/u/code.
const fs::path kUser = "/home/u";

// A hand-written file: every comment and blank line must survive every edit.
const std::string kCommented =
    "# parlox configuration\n"
    "\n"
    "[archive]  # how long we keep files\n"
    "attachments_retention = \"30d\"\n"
    "\n"
    "# the code workspace\n"
    "[[workspace]]\n"
    "name = \"code\"   # short name\n"
    "path = \"~/code\"\n"
    "agents = [\n"
    "  \"bot.alice@example.org\", # the main bot\n"
    "]\n"
    "contacts = []\n"
    "# servers below\n"
    "mcp_servers = { docs = { url = \"http://127.0.0.1:9000/mcp\" } }\n"
    "\n"
    "# trailing comment\n";

// Fills every single-valued field so that a test sets only what it is about. The agent is the one
// the sample already lists, and the path differs from the sample's, which shows that extending
// keeps the old path.
WorkspaceRequest request(std::string name) {
  return WorkspaceRequest{
      std::move(name), "/srv/data", "bot.alice@example.org", "bob.carol@example.org", "L2", {}, {}};
}

// Every line of `before` that is a comment or blank is still in `after`, in order.
void expect_layout_kept(const std::string& before, const std::string& after) {
  // The search resumes behind the last match, so a comment that moved ahead of an earlier one is
  // reported as lost.
  std::size_t from = 0;
  std::size_t line_start = 0;
  while (line_start < before.size()) {
    // `before` must end in a newline: without one, `end` would be npos and `line_start` would wrap
    // around to 0, starting the loop again.
    const std::size_t end = before.find('\n', line_start);
    const std::string line = before.substr(line_start, end - line_start + 1);
    line_start = end + 1;
    // A line with a comment behind its value is compared whole, so a change to that value or its
    // spacing fails too.
    if (line.find('#') == std::string::npos && line != "\n") {
      continue;
    }
    const std::size_t at = after.find(line, from);
    // A fatal assertion returns from this helper only; the calling test carries on with its next
    // statement.
    ASSERT_NE(at, std::string::npos) << "lost: " << line << "\nin:\n" << after;
    from = at + line.size();
  }
}

// The edits build on each other, so each one also has to cope with text that an earlier edit
// inserted.
TEST(ConfigEdit, EditsKeepCommentsAndParse) {
  WorkspaceRequest extend = request("code");
  extend.contact = "*.team@example.org";
  extend.net_allow = {"api.example.org"};
  extend.mcp_servers = {{"search", "http://127.0.0.1:9100/mcp"}};
  auto added = add_workspace(kCommented, extend, kUser);
  ASSERT_TRUE(added.has_value()) << added.error();
  // There is no AgentAdded because the sample already has this agent, while its empty contact list
  // takes the new entry.
  EXPECT_EQ(added->second, (std::vector<Change>{
                               change::ContactAdded{"*.team@example.org"},
                               change::NetAllowAdded{"api.example.org"},
                               change::McpServerAdded{"search", "http://127.0.0.1:9100/mcp"},
                           }));
  expect_layout_kept(kCommented, added->first);

  auto browser = enable_browser(added->first, kUser, "code");
  ASSERT_TRUE(browser.has_value()) << browser.error();
  EXPECT_TRUE(browser->second);
  expect_layout_kept(kCommented, browser->first);

  auto trusted = add_trusted_resources(browser->first, kUser, "code", {"~/shared", "/opt/x"},
                                       {"/tmp/out"}, {"GITHUB_TOKEN", "GITHUB_TOKEN"});
  ASSERT_TRUE(trusted.has_value()) << trusted.error();
  // GITHUB_TOKEN is passed twice and reported once, since the second lookup finds the value just
  // added.
  EXPECT_EQ(trusted->second, (std::vector<Change>{
                                 change::Trusted{"trusted_read_dirs", "~/shared"},
                                 change::Trusted{"trusted_read_dirs", "/opt/x"},
                                 change::Trusted{"trusted_write_dirs", "/tmp/out"},
                                 change::Trusted{"trusted_env", "GITHUB_TOKEN"},
                             }));
  expect_layout_kept(kCommented, trusted->first);

  auto settings = config::Settings::parse(trusted->first, kUser);
  ASSERT_TRUE(settings.has_value()) << settings.error();
  ASSERT_EQ(settings->workspaces.size(), 1u);
  const config::Workspace& ws = settings->workspaces[0];
  // Still the sample's own path, although the request said /srv/data.
  EXPECT_EQ(ws.path, kUser / "code");
  EXPECT_TRUE(ws.browser);
  EXPECT_EQ(ws.contacts, std::vector<std::string>{"*.team@example.org"});
  EXPECT_EQ(ws.net_allow, std::vector<std::string>{"api.example.org"});
  // The sample's docs server and the added search server.
  EXPECT_EQ(ws.mcp_servers.size(), 2u);
  EXPECT_EQ(ws.trusted_read_dirs, (std::vector<fs::path>{kUser / "shared", "/opt/x"}));
  EXPECT_EQ(ws.trusted_env, std::vector<std::string>{"GITHUB_TOKEN"});

  // Nothing left to add: the text comes back unchanged.
  auto again = add_workspace(trusted->first, extend, kUser);
  ASSERT_TRUE(again.has_value());
  // Compares the whole text, which shows that an edit with nothing to do does not even reformat
  // the file.
  EXPECT_EQ(again->first, trusted->first);
  EXPECT_TRUE(again->second.empty());
  auto browser_again = enable_browser(trusted->first, kUser, "code");
  ASSERT_TRUE(browser_again.has_value());
  // The value was already true, so the call succeeds and reports no change.
  EXPECT_FALSE(browser_again->second);
}

TEST(ConfigEdit, NewWorkspaceIsAppendedInKeyOrder) {
  WorkspaceRequest r = request("data");
  r.net_allow = {"a.example.org", "b.example.org"};
  // The name "one" appears twice to pin the merge: its last URL is kept, at its first position.
  r.mcp_servers = {{"one", "http://127.0.0.1:1/mcp"},
                   {"two", "http://127.0.0.1:2/mcp"},
                   {"one", "http://127.0.0.1:3/mcp"}};
  auto added = add_workspace("", r, kUser);
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->first,
            "[[workspace]]\n"
            "name = \"data\"\n"
            "path = \"/srv/data\"\n"
            "agents = [\"bot.alice@example.org\"]\n"
            "contacts = [\"bob.carol@example.org\"]\n"
            "max_level = \"L2\"\n"
            "net_allow = [\"a.example.org\", \"b.example.org\"]\n"
            "mcp_servers = { one = { url = \"http://127.0.0.1:3/mcp\" }, two = { url = "
            "\"http://127.0.0.1:2/mcp\" } }\n");
  // One creation, two destinations and three servers as requested, although the text holds only
  // two servers.
  EXPECT_EQ(added->second.size(), 1u + 2u + 3u);
  EXPECT_EQ(added->second.front(), Change(change::Created{"data", "/srv/data"}));

  auto second = add_workspace(kCommented, request("data"), kUser);
  ASSERT_TRUE(second.has_value()) << second.error();
  // The old text must be an exact prefix of the new one, so the section goes behind the trailing
  // comment without touching a byte before it.
  EXPECT_TRUE(second->first.starts_with(kCommented));
  EXPECT_THAT(second->first, HasSubstr("\n[[workspace]]\nname = \"data\"\n"));
}

// Each case must fail with an Invalid error, whether an edit's own test or the final settings
// check refuses it.
TEST(ConfigEdit, Refusals) {
  WorkspaceRequest other_url = request("code");
  other_url.mcp_servers = {{"docs", "http://127.0.0.1:1/mcp"}};
  struct Case {
    const char* name;
    std::expected<std::string, Error> result;
    std::string error;
  };
  // The edits return their text paired with either a change list or a flag. Keeping just the text
  // gives all the cases one type, the one register_workspace already returns.
  auto text_of = [](auto r) -> std::expected<std::string, Error> {
    if (!r) {
      return std::unexpected(r.error());
    }
    return r->first;
  };
  // Valid TOML whose `agents` is a text, so it is add_to_list and not the parser that refuses it.
  const std::string agents_text = "[[workspace]]\nname = \"code\"\npath = \"/a\"\nagents = \"x\"\n";
  // The edits run while this table is being built; the loop below only compares their results.
  const Case cases[] = {
      {"agents not a list", text_of(add_workspace(agents_text, request("code"), kUser)),
       "`agents` of a workspace in config.toml is not a list"},
      {"server points elsewhere", text_of(add_workspace(kCommented, other_url, kUser)),
       "the workspace already has an MCP server named docs that points somewhere else"},
      {"workspace is a table", text_of(add_workspace("[workspace]\n", request("x"), kUser)),
       "`workspace` in config.toml is not a list of [[workspace]] tables"},
      {"broken toml", text_of(add_workspace("a = [", request("x"), kUser)),
       "config.toml is not valid TOML: "},
      {"unknown workspace", text_of(enable_browser(kCommented, kUser, "nope")),
       "unknown workspace nope"},
      {"trusted broken toml", text_of(add_trusted_resources("=", kUser, "code", {}, {}, {})),
       "config.toml: "},
      {"relative trusted dir",
       text_of(add_trusted_resources(kCommented, kUser, "code", {"rel"}, {}, {})),
       "config.toml: workspace code trusted paths must be absolute paths or start with ~/"},
      {"register other path", register_workspace(kCommented, kUser, "code", "/elsewhere"),
       "workspace name already belongs to another directory"},
      {"register into a table", register_workspace("workspace = 1\n", kUser, "a", "/a"),
       "workspace must be an array of tables"},
      {"register broken toml", register_workspace("[", kUser, "a", "/a"), "invalid config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().kind(), Error::Kind::kInvalid);
    // Only the start is compared, because in the broken TOML cases the parser's own message
    // follows the prefix.
    EXPECT_THAT(c.result.error().display(), testing::StartsWith(c.error));
  }
  // Registering the same name and path again is no error and gives back the text unchanged.
  EXPECT_THAT(register_workspace(kCommented, kUser, "code", "~/code"),
              parlox_testkit::IsOkAndHolds(kCommented));
}

TEST(ConfigEdit, WriteConfigReplacesAtomicallyKeepingTheMode) {
  TempDir home;
  const fs::path config = home.path() / "config.toml";
  // There is no config.toml yet, hence no mode to keep, and the file must come out readable and
  // writable by its owner alone.
  ASSERT_TRUE(write_config(home.path(), "a = 1\n").has_value());
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Group read makes a kept mode (0640) distinguishable from that of a newly created file (0600).
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A leftover temporary file must not block the next write, although replace_file itself refuses
  // an existing one.
  home.write("config.toml.parlox-partial", "left over");
  ASSERT_TRUE(write_config(home.path(), "b = 2\n").has_value());
  EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The rename has consumed the temporary file, so none stays beside the config.
  EXPECT_FALSE(fs::exists(home.path() / "config.toml.parlox-partial"));
  EXPECT_THAT(platform::read_file(config), parlox_testkit::IsOkAndHolds(std::string("b = 2\n")));
  // A home that does not exist comes back as an error, because the temporary file cannot be
  // created there.
  EXPECT_FALSE(write_config(home.path() / "missing", "c = 3\n").has_value());
}

}  // namespace
}  // namespace parlox_client::config_edit
