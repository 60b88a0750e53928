/*
 * Checks the built-in runtime templates from the outside: each test looks a template up by runtime
 * name and brand, then compares what it produces with literal expected values. Invocations are
 * filled from one shared set of run values, and the expected argument vectors are built from
 * per-runtime constants plus the arguments of a grant level. Further tests cover name lookup,
 * level fallback, MCP registration commands, the plain fields, and how a runtime's output is
 * turned into an answer. No test changes the shared constants, so the tests can run in any order.
 */
#include "runtime/builtin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox_runtime::builtin {
namespace {

using namespace parlox_runtime::template_;
using parlox_proto::brand::kParlox;
using parlox_proto::brand::kVemo;
using ::testing::ElementsAre;

// Short, distinct values make it visible in an expected vector which value landed where: "P" is
// the prompt, "/w" the workspace, "/s" the scratch directory and "/st" the state directory.
// Changing one here means changing the constants below that spell it out.
Values run_values() {
  Values v;
  v.prompt = "P";
  v.workspace = "/w";
  v.scratch = "/s";
  v.session_id = "S";
  v.mcp_config = "/s/mcp.json";
  v.result_file = "/s/result.txt";
  v.max_turns = 30;
  // Comes back as SERVER__PORT and VEMO_HERMES_PORT, and inside opencode's server URL.
  v.local_port = 4100;
  // The order matters: it reappears as "mcp__parlox,mcp__browser" for claude and as
  // "parlox,browser" in hermes's toolset list.
  v.mcp_servers = {"parlox", "browser"};
  v.state_dir = "/st";
  v.secret = "sec";
  return v;
}

// One row of the invocation table: a runtime, mode and level go in, and either a full argument
// vector with its environment or an error comes out.
struct InvocationCase {
  const char* name;
  const char* runtime;
  Mode mode;
  Level level;
  Strings args;  // the whole argument vector
  Env env;
  // When set, the invocation must fail with exactly this error, and args and env of the row are
  // not looked at.
  std::optional<TemplateError> error;
};

// Only the part before the level arguments; a row appends those with cat. The turn limit 30 comes
// from run_values.
const Strings kClaudeNew = {"-p",           "P",           "--output-format",
                            "json",         "--max-turns", "30",
                            "--mcp-config", "/s/mcp.json", "--strict-mcp-config"};
// A resumed run names its session in place of the turn limit, so "--max-turns" must not appear
// here.
const Strings kClaudeResume = {"-p",           "P",           "--output-format",
                               "json",         "--resume",    "S",
                               "--mcp-config", "/s/mcp.json", "--strict-mcp-config"};
// Unlike claude's, this vector has no turn limit even for a new session, though run_values
// supplies one. The resume form below uses "-r" instead of "--resume".
const Strings kBuddyNew = {"-p",           "P",           "--output-format",    "json",
                           "--mcp-config", "/s/mcp.json", "--strict-mcp-config"};
const Strings kBuddyResume = {"-p",           "P",           "--output-format",
                              "json",         "-r",          "S",
                              "--mcp-config", "/s/mcp.json", "--strict-mcp-config"};
// Every codex run leaves codex's GitHub plugin sync off.
const Strings kNoPlugins = {"-c", "features.plugins=false"};
// The prompt is the last of these arguments, and codex's own rows add the plugin override after
// it. The metered-api row uses the vector as it stands, without that override.
const Strings kCodexNew = {"exec",
                           "--json",
                           "--skip-git-repo-check",
                           "--ignore-user-config",
                           "--dangerously-bypass-approvals-and-sandbox",
                           "-C",
                           "/w",
                           "-o",
                           "/s/result.txt",
                           "P"};
// The session id follows the "resume" subcommand directly. There is no "-C" here, so the workspace
// does not show up in a resumed run's arguments.
const Strings kCodexResume = {"exec",
                              "resume",
                              "S",
                              "--json",
                              "--skip-git-repo-check",
                              "--ignore-user-config",
                              "--dangerously-bypass-approvals-and-sandbox",
                              "-o",
                              "/s/result.txt",
                              "P"};
// The check run differs from a real one in two ways: it asks for the read-only sandbox instead of
// bypassing it, and it works in the scratch directory "/s" rather than the workspace "/w".
const Strings kCodexCheck = {"exec",
                             "--json",
                             "--skip-git-repo-check",
                             "--ignore-user-config",
                             "--sandbox",
                             "read-only",
                             "-C",
                             "/s",
                             "-o",
                             "/s/result.txt",
                             "P"};
// Common to new, resume and check runs. The session arguments come next, then the approval mode
// and the policy file.
const Strings kGeminiHead = {"-p", "P", "-o", "json", "-e", "none", "--skip-trust"};
// The same for every mode and level, since nothing in it is filled from the run's values.
const Env kGeminiEnv = {
    {"GEMINI_CLI_NO_RELAUNCH", "true"},
    {"GEMINI_CLI_SYSTEM_DEFAULTS_PATH", "/nonexistent/parlox/gemini-system-defaults.json"},
    {"GEMINI_CLI_SYSTEM_SETTINGS_PATH", "/nonexistent/parlox/gemini-system-settings.json"},
    {"GEMINI_FORCE_FILE_STORAGE", "true"},
    {"GEMINI_SANDBOX", "false"},
    {"GEMINI_TELEMETRY_ENABLED", "false"},
    {"NO_BROWSER", "true"}};
// Shared by all hermes modes. The turn limit is not part of it because the check run goes without
// one.
const Strings kHermesHead = {"chat",     "-q",          "P",        "-Q",
                             "--format", "stream-json", "--source", "tool"};
const Env kHermesEnv = {{"HERMES_DISABLE_LAZY_INSTALLS", "1"}, {"VEMO_HERMES_PORT", "4100"}};
// Holds no level arguments: the L1, L2, L3 and check rows all expect this same vector. The prompt
// has to stay last, so the resume form puts its session before it.
const Strings kOpencodeNew = {"run", "--server", "http://127.0.0.1:4100", "--format", "json", "P"};
const Strings kOpencodeResume = {
    "run", "--server", "http://127.0.0.1:4100", "--format", "json", "--session", "S", "P"};
// HOME is the run's state directory and the password is its secret, so both follow run_values; the
// remaining entries are fixed.
const Env kOpencodeEnv = {{"HOME", "/st"},
                          {"OPENCODE_CONFIG_PROJECT_DISABLE", "1"},
                          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
                          {"OPENCODE_DISABLE_FILEWATCHER", "1"},
                          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
                          {"OPENCODE_DISABLE_PROJECT_CONFIG", "1"},
                          {"OPENCODE_SERVER_PASSWORD", "sec"}};
const Env kBuddyEnv = {{"CODEBUDDY_INTERNET_ENVIRONMENT", "internal"}, {"SERVER__PORT", "4100"}};
// workbuddy runs with codebuddy's arguments, and this environment is where the two differ: it adds
// CODEBUDDY_CREDENTIALS_IN_MEMORY to the codebuddy set.
const Env kWorkEnv = {{"CODEBUDDY_CREDENTIALS_IN_MEMORY", "1"},
                      {"CODEBUDDY_INTERNET_ENVIRONMENT", "internal"},
                      {"SERVER__PORT", "4100"}};

// Takes the first list by value and appends to that copy, so the shared constants stay unchanged
// and calls can be nested: cat(cat(head, session), level).
Strings cat(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Compares whole vectors rather than looking for single flags, so an extra, missing or reordered
// argument fails the row. Rows also pin how L4 is handled, which levels are refused, and that a
// check run ignores the level it is given.
TEST(Builtin, InvocationTable) {
  // Each configured MCP server adds an "mcp__" entry after the built-in tools, at every level.
  const Strings claude_l1 = {"--permission-mode", "default", "--allowedTools",
                             "Read,Grep,Glob,mcp__parlox,mcp__browser"};
  // L2 gains Edit and Write but still names Bash as disallowed. At L3 Bash moves into the allowed
  // list and the disallowed option disappears altogether.
  const Strings claude_l2 = {
      "--permission-mode", "acceptEdits",
      "--allowedTools",    "Read,Grep,Glob,Edit,Write,mcp__parlox,mcp__browser",
      "--disallowedTools", "Bash"};
  const Strings claude_l3 = {"--permission-mode", "acceptEdits", "--allowedTools",
                             "Read,Grep,Glob,Edit,Write,Bash,mcp__parlox,mcp__browser"};
  // "-y" is passed at every level, so the limits rest on the two tool lists: what L1 leaves out of
  // "--tools" it also names under "--disallowedTools".
  const Strings buddy_l1 = {"--tools", "Read,Grep,Glob,ToolSearch,DeferExecuteTool",
                            "--disallowedTools", "Bash,Edit,Write", "-y"};
  const Strings buddy_l2 = {"--tools", "Read,Grep,Glob,Edit,Write,ToolSearch,DeferExecuteTool",
                            "--disallowedTools", "Bash", "-y"};
  // With Bash granted nothing is left to disallow, so the option is dropped rather than passed
  // with an empty list.
  const Strings buddy_l3 = {"--tools", "Read,Grep,Glob,Edit,Write,Bash,ToolSearch,DeferExecuteTool",
                            "-y"};
  // Mode and level are separate parameters because the policy file does not always carry the run's
  // own level: the L4 row expects "yolo" with L3.toml. "/st" is the state directory from
  // run_values.
  auto gemini_level = [](const char* mode, const char* level) {
    return Strings{"--approval-mode", mode, "--admin-policy",
                   std::string("/st/.gemini/parlox-policies/") + level + ".toml"};
  };
  // Used for both L1 and L2, as hermes has no narrower setting in between. L3 and L4 share the
  // next list, which adds the terminal toolset and "--yolo".
  const Strings hermes_l1 = {"-t", "file,parlox,browser"};
  const Strings hermes_l3 = {"-t", "file,terminal,parlox,browser", "--yolo"};
  const Strings hermes_new = cat(kHermesHead, {"--max-turns", "30"});
  // Unlike claude, hermes keeps its turn limit when a session is resumed.
  const Strings hermes_resume = cat(kHermesHead, {"--max-turns", "30", "--resume", "S"});
  // An empty last field means the row must succeed. Check rows deliberately carry varied levels,
  // for instance L4 for gemini and L3 for claude, and still expect the narrow check arguments.
  const InvocationCase cases[] = {
      {"gemini new L1",
       "gemini",
       Mode::kNew,
       Level::kL1,
       cat(cat(kGeminiHead, {"--session-id", "S"}), gemini_level("default", "L1")),
       kGeminiEnv,
       {}},
      {"gemini new L2",
       "gemini",
       Mode::kNew,
       Level::kL2,
       cat(cat(kGeminiHead, {"--session-id", "S"}), gemini_level("auto_edit", "L2")),
       kGeminiEnv,
       {}},
      {"gemini resume L3",
       "gemini",
       Mode::kResume,
       Level::kL3,
       cat(cat(kGeminiHead, {"--resume", "S"}), gemini_level("yolo", "L3")),
       kGeminiEnv,
       {}},
      {"gemini new L4 takes the L3 policy",
       "gemini",
       Mode::kNew,
       Level::kL4,
       cat(cat(kGeminiHead, {"--session-id", "S"}), gemini_level("yolo", "L3")),
       kGeminiEnv,
       {}},
      {"gemini check in the fixed session under the L1 policy",
       "gemini",
       Mode::kCheck,
       Level::kL4,
       cat(cat(kGeminiHead, {"--session-id", "parlox-apc"}), gemini_level("default", "L1")),
       kGeminiEnv,
       {}},
      {"hermes new L1",
       "hermes",
       Mode::kNew,
       Level::kL1,
       cat(hermes_new, hermes_l1),
       kHermesEnv,
       {}},
      {"hermes new L2 as L1",
       "hermes",
       Mode::kNew,
       Level::kL2,
       cat(hermes_new, hermes_l1),
       kHermesEnv,
       {}},
      {"hermes new L3",
       "hermes",
       Mode::kNew,
       Level::kL3,
       cat(hermes_new, hermes_l3),
       kHermesEnv,
       {}},
      {"hermes resume L4",
       "hermes",
       Mode::kResume,
       Level::kL4,
       cat(hermes_resume, hermes_l3),
       kHermesEnv,
       {}},
      {"hermes resume L1",
       "hermes",
       Mode::kResume,
       Level::kL1,
       cat(hermes_resume, hermes_l1),
       kHermesEnv,
       {}},
      {"hermes check with the todo toolset only",
       "hermes",
       Mode::kCheck,
       Level::kL3,
       cat(kHermesHead, {"-t", "todo"}),
       kHermesEnv,
       {}},
      {"opencode new L1", "opencode", Mode::kNew, Level::kL1, kOpencodeNew, kOpencodeEnv, {}},
      {"opencode new L2", "opencode", Mode::kNew, Level::kL2, kOpencodeNew, kOpencodeEnv, {}},
      {"opencode new L3", "opencode", Mode::kNew, Level::kL3, kOpencodeNew, kOpencodeEnv, {}},
      {"opencode resume L4",
       "opencode",
       Mode::kResume,
       Level::kL4,
       kOpencodeResume,
       kOpencodeEnv,
       {}},
      {"opencode check", "opencode", Mode::kCheck, Level::kL1, kOpencodeNew, kOpencodeEnv, {}},
      {"claude new L1", "claude", Mode::kNew, Level::kL1, cat(kClaudeNew, claude_l1), {}, {}},
      {"claude new L2", "claude", Mode::kNew, Level::kL2, cat(kClaudeNew, claude_l2), {}, {}},
      {"claude new L3", "claude", Mode::kNew, Level::kL3, cat(kClaudeNew, claude_l3), {}, {}},
      {"claude resume L4 as L3",
       "claude",
       Mode::kResume,
       Level::kL4,
       cat(kClaudeResume, claude_l3),
       {},
       {}},
      {"claude check",
       "claude",
       Mode::kCheck,
       Level::kL3,
       {"-p", "P", "--output-format", "json", "--max-turns", "1", "--tools", ""},
       {},
       {}},
      {"codebuddy new L1",
       "codebuddy",
       Mode::kNew,
       Level::kL1,
       cat(kBuddyNew, buddy_l1),
       kBuddyEnv,
       {}},
      {"codebuddy new L2",
       "codebuddy",
       Mode::kNew,
       Level::kL2,
       cat(kBuddyNew, buddy_l2),
       kBuddyEnv,
       {}},
      {"codebuddy resume L3",
       "codebuddy",
       Mode::kResume,
       Level::kL3,
       cat(kBuddyResume, buddy_l3),
       kBuddyEnv,
       {}},
      {"codebuddy new L4 as L3",
       "codebuddy",
       Mode::kNew,
       Level::kL4,
       cat(kBuddyNew, buddy_l3),
       kBuddyEnv,
       {}},
      {"codebuddy check",
       "codebuddy",
       Mode::kCheck,
       Level::kL1,
       {"-p", "P", "--output-format", "json", "--tools", ""},
       kBuddyEnv,
       {}},
      {"workbuddy new L2",
       "workbuddy",
       Mode::kNew,
       Level::kL2,
       cat(kBuddyNew, buddy_l2),
       kWorkEnv,
       {}},
      {"workbuddy resume L4",
       "workbuddy",
       Mode::kResume,
       Level::kL4,
       cat(kBuddyResume, buddy_l3),
       kWorkEnv,
       {}},
      {"codex new L1", "codex", Mode::kNew, Level::kL1, cat(kCodexNew, kNoPlugins), {}, {}},
      {"codex new L4", "codex", Mode::kNew, Level::kL4, cat(kCodexNew, kNoPlugins), {}, {}},
      {"codex resume L3",
       "codex",
       Mode::kResume,
       Level::kL3,
       cat(kCodexResume, kNoPlugins),
       {},
       {}},
      {"codex check", "codex", Mode::kCheck, Level::kL2, kCodexCheck, {}, {}},
      {"codex L2 unsupported",
       "codex",
       Mode::kNew,
       Level::kL2,
       {},
       {},
       TemplateError::unsupported_level("codex", "L2")},
      {"metered-api new L1", "metered-api", Mode::kNew, Level::kL1, kCodexNew, {}, {}},
      {"metered-api L3 unsupported",
       "metered-api",
       Mode::kNew,
       Level::kL3,
       {},
       {},
       TemplateError::unsupported_level("metered-api", "L3")},
      {"vexo-bot resume L4", "vexo-bot", Mode::kResume, Level::kL4, kCodexResume, {}, {}},
      {"vexo-bot L1 unsupported",
       "vexo-bot",
       Mode::kResume,
       Level::kL1,
       {},
       {},
       TemplateError::unsupported_level("vexo-bot", "L1")},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise all point at the same lines.
    SCOPED_TRACE(c.name);
    auto t = template_(c.runtime, kParlox);
    // Has to be fatal: the next line dereferences the template. An ASSERT returns from the whole
    // test, so later rows are not run after such a failure.
    ASSERT_TRUE(t.has_value());
    auto inv = t->invocation(c.mode, c.level, run_values(), {});
    // Refusal rows end here. Without the continue, the checks below would read the value of a
    // failed result.
    if (c.error) {
      ASSERT_FALSE(inv.has_value());
      EXPECT_EQ(inv.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(inv.has_value()) << inv.error().display();
    EXPECT_EQ(inv->args, c.args);
    EXPECT_EQ(inv->env, c.env);
    // The prompt travels in the argument vector for every row, so nothing may be sent on standard
    // input.
    EXPECT_EQ(inv->stdin_text, std::nullopt);
  }
  // The rows compare error objects; this pins the wording a person sees.
  EXPECT_EQ(TemplateError::unsupported_level("codex", "L2").display(),
            "runtime codex does not support level L2");
}

// Ties each runtime name to the program it starts. The two can differ: workbuddy starts codebuddy,
// and the two derived runtimes start internal programs.
TEST(Builtin, Programs) {
  struct Case {
    const char* runtime;
    const char* program;
  };
  const Case cases[] = {{"claude", "claude"},
                        {"codex", "codex"},
                        {"gemini", "gemini"},
                        {"hermes", "hermes"},
                        {"opencode", "opencode"},
                        {"openclaw", "openclaw"},
                        {"codebuddy", "codebuddy"},
                        {"workbuddy", "codebuddy"},
                        {"metered-api", "vemod-internal-metered-api"},
                        {"vexo-bot", "vemod-internal-vexo-bot"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    auto t = template_(c.runtime, kParlox);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->name, c.runtime);
    EXPECT_EQ(t->program, c.program);
    // Check mode gives a valid invocation for every name, even vexo-bot, which refuses L1 for a
    // resumed session. A check run therefore does not depend on the level being supported.
    auto inv = t->invocation(Mode::kCheck, Level::kL1, run_values(), {});
    ASSERT_TRUE(inv.has_value());
    EXPECT_EQ(inv->program, c.program);
  }
}

// Lookup neither trims, folds case nor matches by prefix: a trailing space, a capital letter, an
// inner space, an empty name and "gemini-x" all find nothing.
TEST(Builtin, LookupIsExact) {
  for (const char* name : {"claude ", "Claude", "", "cl aude", "gemini-x"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(template_(name, kParlox).has_value());
  }
}

// Checks that L4 is L3 under another name wherever L3 exists, and what happens when a requested
// level is not available.
TEST(Builtin, LevelsAndTrustedExecution) {
  for (const char* name : {"claude", "codex", "gemini", "hermes", "opencode", "openclaw",
                           "codebuddy", "workbuddy", "metered-api", "vexo-bot"}) {
    SCOPED_TRACE(name);
    auto t = *template_(name, kParlox);
    // The guard is needed because not every runtime has L3: at() would throw for the missing entry
    // in metered-api and vexo-bot.
    if (t.supports(Level::kL3)) {
      EXPECT_EQ(t.level_args.at(Level::kL4), t.level_args.at(Level::kL3));
    }
    // The same rule for settings files. A template may have no such file, or one that does not
    // vary by level, and both are skipped.
    if (t.include_config && t.include_config->levels.contains(Level::kL3)) {
      EXPECT_EQ(t.include_config->levels.at(Level::kL4), t.include_config->levels.at(Level::kL3));
    }
  }
  auto bot = *template_("vexo-bot", kParlox);
  EXPECT_FALSE(bot.supports(Level::kL3));
  // highest_supported searches downward only. vexo-bot supports L4, but with L3 as the ceiling
  // there is nothing at or below it, so the answer is empty instead of L4.
  EXPECT_EQ(bot.highest_supported(Level::kL3), std::nullopt);
  EXPECT_EQ(template_("metered-api", kParlox)->highest_supported(Level::kL4), Level::kL1);
  // codex refuses L2, so a ceiling of L2 falls back to L1.
  EXPECT_EQ(template_("codex", kParlox)->highest_supported(Level::kL2), Level::kL1);
}

// The two derived runtimes share codex's output reading, image input, hosts, key variables and
// model handling, but must not look for its program, copy its login or set its home. Comparing
// with codex_t keeps the test valid when those shared fields change.
TEST(Builtin, DerivedTemplatesDropCodexHomeButKeepTheRest) {
  auto codex_t = *template_("codex", kParlox);
  for (const char* name : {"metered-api", "vexo-bot"}) {
    SCOPED_TRACE(name);
    auto t = *template_(name, kParlox);
    EXPECT_TRUE(t.candidates.empty());
    EXPECT_TRUE(t.seeds.empty());
    EXPECT_FALSE(t.config_home_env.has_value());
    EXPECT_EQ(t.result, codex_t.result);
    EXPECT_EQ(t.images, codex_t.images);
    EXPECT_EQ(t.mcp_delivery, McpDelivery::kOverrides);
    EXPECT_EQ(t.hosts, codex_t.hosts);
    EXPECT_EQ(t.key_env, codex_t.key_env);
    EXPECT_EQ(t.model, codex_t.model);
    // The codex completed-turn fallback belongs to the name "codex" alone.
    const std::string turn =
        "{\"type\":\"turn.started\"}\n"
        "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"Hi\"}}\n"
        "{\"type\":\"turn.completed\"}\n";
    // The same output goes through both templates, so a difference can only come from the
    // template. Neither call has a result file, which leaves the agent message as the sole
    // possible answer.
    EXPECT_EQ(t.extract_result(turn, std::nullopt).text, std::nullopt);
    EXPECT_EQ(codex_t.extract_result(turn, std::nullopt).text, "Hi");
  }
}

// The brand decides only the server name in the command; the program path, home and address come
// from the values.
TEST(Builtin, McpInstallCommandsFollowTheBrand) {
  // Just the three values the registration commands use; the others keep their defaults.
  Values v;
  v.parlox = "/bin/px";
  v.home = "/h";
  v.address = "a.b@n";
  struct Case {
    const char* name;
    const parlox_proto::brand::Brand* brand;
    const char* runtime;
    Strings add;
    // Empty when the runtime has no removal command, as for codex.
    std::optional<Strings> remove;
    Env env;
  };
  // Registration has its own environment, separate from kBuddyEnv used for runs: no port is
  // needed, as no run is started.
  const Env buddy_env = {{"CODEBUDDY_CREDENTIALS_IN_MEMORY", "1"},
                         {"CODEBUDDY_FORCE_HEADLESS_BUNDLE", "1"}};
  const Case cases[] = {
      {"claude",
       &kParlox,
       "claude",
       {"mcp", "add", "--scope", "user", "parlox", "--", "/bin/px", "--home", "/h", "mcp",
        "--agent", "a.b@n"},
       Strings{"mcp", "remove", "--scope", "user", "parlox"},
       {}},
      {"claude second brand",
       &kVemo,
       "claude",
       {"mcp", "add", "--scope", "user", "vemo", "--", "/bin/px", "--home", "/h", "mcp", "--agent",
        "a.b@n"},
       Strings{"mcp", "remove", "--scope", "user", "vemo"},
       {}},
      {"codebuddy",
       &kParlox,
       "codebuddy",
       {"mcp", "add", "--scope", "user", "parlox", "--", "/bin/px", "--home", "/h", "mcp",
        "--agent", "a.b@n"},
       Strings{"mcp", "remove", "--scope", "user", "parlox"},
       buddy_env},
      {"codex has no removal",
       &kVemo,
       "codex",
       {"mcp", "add", "vemo", "--", "/bin/px", "--home", "/h", "mcp", "--agent", "a.b@n"},
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers. The outer one says whether the runtime registers by command at
    // all, the inner one whether the values were enough to fill the commands in.
    auto commands = template_(c.runtime, *c.brand)->mcp_install_commands(v);
    ASSERT_TRUE(commands.has_value());
    ASSERT_TRUE(commands->has_value());
    const auto& got = **commands;
    EXPECT_EQ(got.add.args, c.add);
    EXPECT_EQ(got.add.env, c.env);
    // Registration is done by the same program that serves the runs.
    EXPECT_EQ(got.add.program, template_(c.runtime, *c.brand)->program);
    // Compared first, so a removal that is present on one side only still fails although the block
    // below is then skipped.
    EXPECT_EQ(got.remove.has_value(), c.remove.has_value());
    if (got.remove && c.remove) {
      EXPECT_EQ(got.remove->args, *c.remove);
      EXPECT_EQ(got.remove->env, c.env);
    }
  }
  // workbuddy starts the codebuddy program but is registered by an entry in a file, so the outer
  // layer is empty even with all values supplied.
  auto work = *template_("workbuddy", kParlox);
  EXPECT_FALSE(work.mcp_install_commands(v).has_value());
  EXPECT_EQ(work.mcp_install_file, (McpInstallFile{"~/.workbuddy/mcp.json", "mcpServers"}));
  EXPECT_THAT(work.login_env, ElementsAre("CODEBUDDY_API_KEY"));
  EXPECT_TRUE(work.auth_dirs.empty());
  EXPECT_EQ(work.skills_dir, "~/.workbuddy/skills");
  // Without the values the registration command needs, the error names the first missing one.
  EXPECT_EQ(*template_("codex", kParlox)->mcp_install_commands(Values{}),
            std::unexpected(TemplateError::missing_value("parlox")));
}

// Pins fields that do not show up in an invocation. Several are compared with another template
// instead of a literal, which states that the runtimes must agree.
TEST(Builtin, FieldsOtherComponentsRead) {
  auto claude = *template_("claude", kParlox);
  EXPECT_EQ(claude.skills_dir, "~/.claude/skills");
  EXPECT_EQ(claude.config_home_env, "CLAUDE_CONFIG_DIR");
  EXPECT_FALSE(claude.needs_local_port());
#if defined(__linux__)
  // Linux keeps claude's login in a file, lent to each run like codex's.
  EXPECT_EQ(claude.seeds,
            (std::vector<Seed>{{"~/.claude/.credentials.json", ".credentials.json", true,
                                Renewal{{"/claudeAiOauth/accessToken",
                                         "/claudeAiOauth/refreshToken", "/claudeAiOauth/expiresAt"},
                                        {}}}}));
#else
  // On other platforms there is no login file to lend, so the expected list depends on where the
  // test is built.
  EXPECT_TRUE(claude.seeds.empty());
#endif
  auto buddy = *template_("codebuddy", kParlox);
  // Matches the SERVER__PORT entry in codebuddy's environment; claude's invocations use no port.
  EXPECT_TRUE(buddy.needs_local_port());
  EXPECT_EQ(buddy.skills_dir, "~/.codebuddy/skills");
  EXPECT_EQ(buddy.config_home_env, "CODEBUDDY_CONFIG_DIR");
  EXPECT_THAT(buddy.auth_dirs,
              ElementsAre("~/Library/Application Support/CodeBuddyExtension/Data/Public/auth"));
  // codebuddy's output is read by claude's rules, so a change to claude's result locators affects
  // both.
  EXPECT_EQ(buddy.result, claude.result);
  EXPECT_EQ(buddy.model, claude.model);
  EXPECT_TRUE(buddy.seeds.empty());
  auto codex_t = *template_("codex", kParlox);
  // The renewal names places in auth.json by JSON pointer, in two separate lists; account_id
  // stands alone in the second. Moving a pointer from one list to the other fails the comparison.
  EXPECT_EQ(codex_t.seeds, (std::vector<Seed>{{"~/.codex/auth.json", "auth.json", true,
                                               Renewal{{"/tokens/id_token", "/tokens/access_token",
                                                        "/tokens/refresh_token", "/last_refresh"},
                                                       {"/tokens/account_id"}}}}));
  EXPECT_EQ(codex_t.health, (std::vector<Strings>{{"--version"}, {"login", "status"}}));
  EXPECT_EQ(codex_t.images, (ImageInput{ImageInput::Kind::kArgument, "-i"}));
  // Only the number of entries is checked here and on the next line, so replacing one path or host
  // with another passes.
  EXPECT_EQ(codex_t.candidates.size(), 1u);
  EXPECT_EQ(codex_t.hosts.size(), 3u);
}

// Settings from the owner's config text are passed on as "-c" overrides, rewritten without spaces
// around the equals sign: model_reasoning_effort = "high" becomes model_reasoning_effort="high".
// The model name comes separately and goes first.
TEST(Builtin, CodexModelArguments) {
  auto spec = *template_("codex", kParlox)->model;
  EXPECT_THAT(
      spec.launch_args("model_reasoning_effort = \"high\"\nservice_tier = \"flex\"\n", "gpt-5"),
      ElementsAre("-m", "gpt-5", "-c", "model_reasoning_effort=\"high\"", "-c",
                  "service_tier=\"flex\""));
  // A key below a table header belongs to that table, here x, and is not taken for the top-level
  // setting. With no model given either, no arguments remain.
  EXPECT_THAT(spec.launch_args("[x]\nmodel_reasoning_effort = \"high\"\n", std::nullopt),
              ElementsAre());
}

// Runs sample outputs through the templates: a single JSON document for claude and a stream of
// JSON lines for codex.
TEST(Builtin, ReadsRecordedOutputs) {
  auto claude = *template_("claude", kParlox);
  auto got = claude.extract_result(
      R"({"type":"result","result":"done","session_id":"s1","usage":{"input_tokens":10,"output_tokens":3},"num_turns":2})",
      std::nullopt);
  // The fields are, in order, answer text, session id, input tokens, output tokens and number of
  // turns.
  EXPECT_EQ(got, (result::Extracted{"done", "s1", 10, 3, 2}));

  auto codex_t = *template_("codex", kParlox);
  // Holds two threads on purpose, to show that later events win: the session is th2 and the usage
  // 80 and 4, not the first turn's 120 and 9 or the sum of 200 and 13.
  const std::string stream =
      "{\"type\":\"thread.started\",\"thread_id\":\"th1\"}\n"
      "{\"type\":\"turn.started\"}\n"
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":120,\"output_tokens\":9}}\n"
      "{\"type\":\"thread.started\",\"thread_id\":\"th2\"}\n"
      "{\"type\":\"turn.started\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"fallback\"}}\n"
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":80,\"output_tokens\":4}}\n";
  // A non-empty result file takes precedence over the agent message in the stream, and its final
  // newline is removed. The stream carries no turn count, so that field stays empty.
  EXPECT_EQ(codex_t.extract_result(stream, "from file\n"),
            (result::Extracted{"from file", "th2", 80, 4, std::nullopt}));
  // An empty result file counts as no answer, so the text falls back to the agent message of the
  // completed turn.
  EXPECT_EQ(codex_t.extract_result(stream, "").text, "fallback");
  // A failed turn at the end withdraws the fallback: the earlier message must not be reported as
  // the answer of a run that failed.
  EXPECT_EQ(codex_t.extract_result(stream + "{\"type\":\"turn.failed\"}\n", std::nullopt).text,
            std::nullopt);
}

}  // namespace
}  // namespace parlox_runtime::builtin
