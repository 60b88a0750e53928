/*
 * Checks how settings parsed from short TOML texts answer per-agent questions: the agent's own
 * settings, the workspace a request resolves to, and a runtime template after customization. The
 * workspace cases run as one table against one configuration. The `Customize` fixture points PATH
 * and HOME into a temporary directory, so the files a test writes there, together with the desktop
 * variables it sets, decide which program and paths come out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/state/config.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::config {
namespace {

namespace fs = std::filesystem;
using parlox_runtime::template_::EnvFile;
using parlox_runtime::template_::HomeConfig;
using parlox_runtime::template_::Link;
using parlox_runtime::template_::ModelSpec;
using parlox_runtime::template_::Seed;
using parlox_runtime::template_::Template;
using parlox_testkit::EnvGuard;
using parlox_testkit::TempDir;

// The home passed here is fixed, so "~" inside a configuration expands to /home/ann whatever HOME
// says. A parse failure is reported and the test goes on with empty settings.
Settings parse(const std::string& text) {
  auto s = Settings::parse(text, "/home/ann");
  EXPECT_TRUE(s.has_value()) << s.error().display();
  return s.value_or(Settings{});
}

TEST(AgentSettings, AgentLookupIsExactAndACopy) {
  const Settings s = parse("[[agent]]\naddress = \"a.b@x.io\"\nmax_level = \"L3\"\n");
  EXPECT_EQ(s.agent("a.b@x.io").max_level, 3);
  // The lookup is case-sensitive: the capital A finds nothing and yields the defaults.
  EXPECT_EQ(s.agent("A.b@x.io"), AgentSettings{});
  EXPECT_EQ(s.agent("nobody.b@x.io"), AgentSettings{});
  // Changing the returned value must leave the stored settings alone, which the fresh lookup below
  // confirms.
  AgentSettings copy = s.agent("a.b@x.io");
  copy.wake_on_text["p.q@x.io"] = WakeOnText{};
  EXPECT_TRUE(s.agent("a.b@x.io").wake_on_text.empty());
}

// One configuration, many requests: which workspace (by its path) each resolves to.
TEST(AgentSettings, WorkspaceIn) {
  // "proj" appears twice for the same agent with different contacts, and "other" twice for
  // different agents, so the table can tell a search that continues from one that stops at the
  // first name. "other" at /w/3 has no contacts and "open" has no agents.
  const Settings s = parse(R"(
[[workspace]]
name = "proj"
path = "/w/1"
agents = ["me.ann@x.io"]
contacts = ["friend.bob@x.io"]

[[workspace]]
name = "proj"
path = "/w/2"
agents = ["me.ann@x.io"]
contacts = ["*.carol@x.io", "grp_01J0000000000000000000000A@x.io"]

[[workspace]]
name = "other"
path = "/w/3"
agents = ["me.ann@x.io"]
contacts = []

[[workspace]]
name = "other"
path = "/w/4"
agents = ["you.ann@x.io"]
contacts = ["friend.bob@x.io"]

[[workspace]]
name = "open"
path = "/w/5"
agents = []
contacts = ["friend.bob@x.io"]
)");
  struct Case {
    const char* name;
    const char* agent;
    const char* peer;
    std::optional<std::string_view> group;
    const char* workspace;
    bool by_name;
    const char* want;  // the path, or nullptr
  };
  const Case cases[] = {
      {"exact contact", "me.ann@x.io", "friend.bob@x.io", {}, "proj", false, "/w/1"},
      {"same name, later one admits", "me.ann@x.io", "x.carol@x.io", {}, "proj", false, "/w/2"},
      {"pattern skips a dot in front", "me.ann@x.io", "y.x.carol@x.io", {}, "proj", false, nullptr},
      {"pattern needs a name", "me.ann@x.io", ".carol@x.io", {}, "proj", false, nullptr},
      {"pattern is not the owner", "me.ann@x.io", "carol@x.io", {}, "proj", false, nullptr},
      {"pattern case-sensitive", "me.ann@x.io", "x.Carol@x.io", {}, "proj", false, nullptr},
      {"group admits", "me.ann@x.io", "z.zed@y.io", "grp_01J0000000000000000000000A@x.io", "proj",
       false, "/w/2"},
      {"group not given", "me.ann@x.io", "z.zed@y.io", {}, "proj", false, nullptr},
      {"agent not listed", "me2.ann@x.io", "friend.bob@x.io", {}, "proj", false, nullptr},
      {"name differs in case", "me.ann@x.io", "friend.bob@x.io", {}, "Proj", false, nullptr},
      {"empty contacts never", "me.ann@x.io", "friend.bob@x.io", {}, "other", false, nullptr},
      {"other agent only", "me.ann@x.io", "friend.bob@x.io", {}, "other", false, nullptr},
      {"empty agents never", "me.ann@x.io", "friend.bob@x.io", {}, "open", false, nullptr},
      {"by name ignores contacts", "me.ann@x.io", "nobody.z@z.io", {}, "other", true, "/w/3"},
      {"by name ignores agents", "x.y@z.io", "nobody.z@z.io", {}, "open", true, "/w/5"},
      {"by name unknown", "me.ann@x.io", "friend.bob@x.io", {}, "none", true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Workspace* w =
        s.workspace_for_authorization(c.agent, c.peer, c.group, c.workspace, c.by_name);
    if (c.want == nullptr) {
      // The streamed `w->path` is evaluated only if the check fails, when `w` is not null.
      EXPECT_EQ(w, nullptr) << w->path;
    } else {
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->path, c.want);
    }
    // Without `by_name` both functions must return the same pointer, not just an equal workspace.
    if (!c.by_name) {
      EXPECT_EQ(s.workspace_in(c.agent, c.peer, c.group, c.workspace), w);
    }
  }
}

class Customize : public testing::Test {
 protected:
  // PATH holds only the temporary bin directory, so a program installed on the machine is not
  // found. The desktop variable is unset, and tests that need it add their own guard.
  Customize()
      : path_("PATH", (tmp_.path() / "bin").c_str()),
        desktop_("VEMO_DESKTOP_MANAGED", nullptr),
        home_("HOME", (tmp_.path() / "home").c_str()) {}

  // No test creates the "missing" candidate, so a search has to get past it before it can find
  // "opt" or "opt2".
  Template codex() const {
    Template t;
    t.name = "codex";
    t.program = "codex";
    t.candidates = {(tmp_.path() / "missing/codex").string(), (tmp_.path() / "opt/codex").string(),
                    (tmp_.path() / "opt2/codex").string()};
    t.hosts = {"api.openai.com"};
    t.seeds = {Seed{"~/.codex/config.toml", "config.toml", false},
               Seed{"~/.codex/auth.json", "auth.json", true}};
    t.model = ModelSpec{};
    t.model->config_file = "~/.codex/config.toml";
    return t;
  }

  // Absolute paths sit beside "~/" ones to show that only the latter move, and the old HERMES_HOME
  // reveals whether it was overwritten.
  Template hermes() const {
    Template t;
    t.name = "hermes";
    t.program = "hermes";
    t.candidates = {"~/.local/bin/hermes"};
    t.seeds = {Seed{"~/.hermes/auth.json", "auth.json", true}};
    t.links = {Link{"tools", "~/.hermes/tools"}, Link{"abs", "/etc/x"}};
    t.read_paths = {"~/.hermes/hermes-agent", "/abs"};
    t.lock_paths = {"~/.hermes/installs/*/.install.lock"};
    t.home_config = HomeConfig{};
    t.home_config->user_file = "~/.hermes/config.yaml";
    t.env_file = EnvFile{};
    t.env_file->user_file = "~/.hermes/.env";
    t.env["HERMES_HOME"] = "old";
    return t;
  }

  std::string at(const char* rel) const { return (tmp_.path() / rel).string(); }

  // Declared first because the guards take their values from its path.
  TempDir tmp_;
  EnvGuard path_;
  EnvGuard desktop_;
  EnvGuard home_;
};

// A usable candidate exists and PATH has no codex, yet the configured program is taken. The hosts
// keep the order of the configuration, b.io before a.io, and "~/r" expands with the home given to
// `parse`.
TEST_F(Customize, BinOverridesWithoutSearching) {
  tmp_.write("opt/codex", "");
  const Settings s = parse(
      "[runtime.codex]\nbin = \"/usr/local/bin/codex-nightly\"\n"
      "net_allow = [\"b.io\", \"a.io\"]\nread_dirs = [\"~/r\"]\n");
  auto [t, dirs] = s.customize(codex());
  EXPECT_EQ(t.program, "/usr/local/bin/codex-nightly");
  EXPECT_EQ(t.hosts, (std::vector<std::string>{"api.openai.com", "b.io", "a.io"}));
  EXPECT_EQ(dirs, (std::vector<fs::path>{"/home/ann/r"}));
}

TEST_F(Customize, CodexFallsBackToFirstExistingCandidate) {
  // Written in reverse order, so the result shows that the list decides and not the age of the
  // files.
  tmp_.write("opt2/codex", "");
  tmp_.write("opt/codex", "");
  const Settings s = parse("");
  auto [t, dirs] = s.customize(codex());
  EXPECT_EQ(t.program, at("opt/codex"));
  EXPECT_TRUE(dirs.empty());
  EXPECT_EQ(t.hosts, (std::vector<std::string>{"api.openai.com"}));

  // Found on PATH: the program stays as it is.
  tmp_.write("bin/codex", "");
  // The same settings now give another result, since the search runs again on every call.
  EXPECT_EQ(s.customize(codex()).first.program, "codex");
}

TEST_F(Customize, OnlyCodexSearchesCandidates) {
  tmp_.write("opt/codex", "");
  Template t = codex();
  // Only the name changes; the program is still "codex", absent from PATH, with a candidate
  // present. The name alone decides whether to search.
  t.name = "claude";
  EXPECT_EQ(parse("").customize(t).first.program, "codex");
}

TEST_F(Customize, DesktopHermesUsesWorkspaceUserHome) {
  // An empty value is enough to switch the desktop adjustments on.
  EnvGuard desktop("VEMO_DESKTOP_MANAGED", "");
  EnvGuard user("VEMO_WORKSPACE_USER_HOME", at("user").c_str());
  tmp_.write("user/.local/bin/hermes", "");
  // No config.yaml exists under HOME, so the configuration paths follow the user home along with
  // the program files.
  auto [t, dirs] = parse("").customize(hermes());
  EXPECT_EQ(t.program, at("user/.local/bin/hermes"));
  EXPECT_EQ(t.read_paths, (std::vector<std::string>{at("user/.hermes/hermes-agent"), "/abs"}));
  EXPECT_EQ(t.lock_paths, (std::vector<std::string>{at("user/.hermes/installs/*/.install.lock")}));
  EXPECT_EQ(t.links[0].target, at("user/.hermes/tools"));
  EXPECT_EQ(t.links[1].target, "/etc/x");
  EXPECT_EQ(t.seeds[0].from, at("user/.hermes/auth.json"));
  EXPECT_EQ(t.home_config->user_file, at("user/.hermes/config.yaml"));
  EXPECT_EQ(t.env_file->user_file, at("user/.hermes/.env"));
  EXPECT_EQ(t.env["HERMES_HOME"], at("user/.hermes"));
}

TEST_F(Customize, DesktopHermesConfigFromHomeWhenPresent) {
  EnvGuard desktop("VEMO_DESKTOP_MANAGED", "1");
  EnvGuard user("VEMO_WORKSPACE_USER_HOME", at("user").c_str());
  // This one file moves the seeds, the .env path and HERMES_HOME to HOME, although no auth.json or
  // .env exists there. The program's own directories stay under the user home.
  tmp_.write("home/.hermes/config.yaml", "model: x\n");
  auto [t, dirs] = parse("").customize(hermes());
  EXPECT_EQ(t.program, "hermes");  // no candidate exists
  EXPECT_EQ(t.read_paths[0], at("user/.hermes/hermes-agent"));
  EXPECT_EQ(t.env_file->user_file, at("home/.hermes/.env"));
  EXPECT_EQ(t.seeds[0].from, at("home/.hermes/auth.json"));
  EXPECT_EQ(t.env["HERMES_HOME"], at("home/.hermes"));
}

// Each step leaves one condition unmet while the others hold: no desktop variable, a relative user
// home, an empty HOME, then a relative codex directory. HERMES_HOME still being "old" shows that
// the hermes adjustment did not run.
TEST_F(Customize, DesktopAdjustmentsNeedTheirConditions) {
  const Template before = hermes();
  {
    // Not under the App: nothing changes.
    EnvGuard user("VEMO_WORKSPACE_USER_HOME", at("user").c_str());
    EXPECT_EQ(parse("").customize(hermes()).first.env_file->user_file, "~/.hermes/.env");
  }
  EnvGuard desktop("VEMO_DESKTOP_MANAGED", "1");
  {
    EnvGuard user("VEMO_WORKSPACE_USER_HOME", "relative/home");
    EXPECT_EQ(parse("").customize(hermes()).first.env, before.env);
  }
  {
    // An empty HOME counts as having none, even with a valid user home.
    EnvGuard empty_home("HOME", "");
    EnvGuard user("VEMO_WORKSPACE_USER_HOME", at("user").c_str());
    EXPECT_EQ(parse("").customize(hermes()).first.env, before.env);
  }
  EnvGuard codex_dir("VEMO_DEVICE_CODEX_DIR", "device/codex");
  const Template t = parse("").customize(codex()).first;
  EXPECT_EQ(t.seeds[1].from, "~/.codex/auth.json");
  EXPECT_EQ(t.model->config_file, "~/.codex/config.toml");
}

TEST_F(Customize, DesktopCodexLogin) {
  EnvGuard desktop("VEMO_DESKTOP_MANAGED", "1");
  EnvGuard codex_dir("VEMO_DEVICE_CODEX_DIR", at("device").c_str());
  // Codex is on PATH, so the candidate search plays no part here.
  tmp_.write("bin/codex", "");
  {
    // Neither directory holds a file yet; the device paths are used without checking that they
    // exist.
    const Template t = parse("").customize(codex()).first;
    EXPECT_EQ(t.seeds[0].from, "~/.codex/config.toml");  // only the login seed moves
    EXPECT_EQ(t.seeds[1].from, at("device/auth.json"));
    EXPECT_EQ(t.model->config_file, at("device/config.toml"));
  }
  // Once HOME has its own login and configuration, both take precedence over the device directory.
  tmp_.write("home/.codex/auth.json", "{}");
  tmp_.write("home/.codex/config.toml", "");
  const Template t = parse("").customize(codex()).first;
  EXPECT_EQ(t.seeds[1].from, at("home/.codex/auth.json"));
  EXPECT_EQ(t.model->config_file, at("home/.codex/config.toml"));
}

}  // namespace
}  // namespace parlox_client::config
