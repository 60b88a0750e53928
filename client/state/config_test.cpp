/*
 * Checks how config.toml text turns into Settings, and which message comes back when it does not.
 * Small TOML fragments are joined by agent() and workspace(), passed to Settings::parse with a
 * fixed home folder, and judged either by the parsed fields or by the string error_of returns.
 * Reader errors come first and the checks follow in a fixed order, so a case aimed at a late check
 * must pass the earlier ones. ModelCallBudget::validate is also called directly, which reaches its
 * limits without TOML. The tests share constants only, so they can run in any order.
 */
#include "client/state/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/expected_matchers.hpp"

namespace parlox_client::config {
namespace {

using parlox_testkit::IsOk;
using testing::HasSubstr;
using testing::StartsWith;

// Stands in for the user's home in each parse, so "~/src" has to come out as /home/ann/src
// whichever machine runs the test.
const std::filesystem::path kHome = "/home/ann";

// The smallest agent the reader accepts. It leaves the [[agent]] table open, so keys appended
// after it belong to this agent.
constexpr const char* kAgent = "[[agent]]\naddress = \"a.b@x.io\"\n";
// Opens a subtable: keys appended after it land in the budget, not in the agent. Agent keys such
// as model and runtime must therefore come before it in the text.
constexpr const char* kBudget =
    "[agent.model_call_budget]\ncredential_env = \"OPENROUTER_KEY\"\nbudget_microcredits = 10\n"
    "input_microcredits_per_million = 5\ncached_input_microcredits_per_million = 5\n"
    "output_microcredits_per_million = 5\nmax_output_tokens = 100\n";
// Opens a subtable in the same way. It leaves out max_usage_silence_s so that a case can append
// its own value without defining the key twice.
constexpr const char* kPolicy =
    "[agent.usage_validation]\nbudget_microcredits = 10\ninput_microcredits_per_million = 1\n"
    "cached_input_microcredits_per_million = 1\noutput_microcredits_per_million = 1\n";
// A model that the budget check accepts; MeteringTables parses it together with kBudget.
constexpr const char* kFlash = "model = \"deepseek/deepseek-v4.1-flash-1017\"\n";

// Each call starts a new [[agent]] element, so joining two results gives two agents with the same
// address.
std::string agent(const std::string& body) { return kAgent + body; }
std::string workspace(const std::string& body) {
  return "[[workspace]]\nname = \"w\"\npath = \"/srv/w\"\n" + body;
}

// Returns the marker "(parsed)" on success instead of failing, so a case that wrongly parses shows
// up as a readable mismatch in the caller's comparison. On failure it also requires the kind
// kInvalid, which gives that check to each test that uses it.
std::string error_of(const std::string& text) {
  auto s = Settings::parse(text, kHome);
  if (s) {
    return "(parsed)";
  }
  EXPECT_EQ(s.error().kind(), error::Error::Kind::kInvalid);
  return s.error().display();
}

// Every message of the checks, in check order, each from a minimal file.
TEST(ConfigParse, EveryCheckMessage) {
  // The text is a std::string because most cases join fragments at run time; the message is
  // compared whole, not by substring.
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Each text is valid up to the check it aims at. L5 and L0 fail differently: L5 is no level at
  // all, while L0 is a level that wake_on_text does not take. The silence of 3601 s is one above
  // the limit of 3600, and the [agent.x] table after it is an unknown key that the reader ignores.
  // The budget without a model fails its own validation although its runtime is right; with kFlash
  // it passes validation and then fails on runtime "codex". The metering bounds messages carry no
  // "config.toml: " prefix.
  const Case cases[] = {
      {"wake level text", agent("[agent.peer.\"p.q@x.io\".wake_on_text]\nlevel = \"l1\"\n"),
       "config.toml: wake_on_text level must be L0–L4"},
      {"wake level L5", agent("[agent.peer.\"p.q@x.io\".wake_on_text]\nlevel = \"L5\"\n"),
       "config.toml: wake_on_text level must be L0–L4"},
      {"wake level L0", agent("[agent.peer.\"p.q@x.io\".wake_on_text]\nlevel = \"L0\"\n"),
       "config.toml: wake_on_text level must be L1, L2, L3 or L4"},
      {"peer change word", agent("[agent.peer.\"p.q@x.io\"]\non_peer_change = \"Pause\"\n"),
       "config.toml: on_peer_change must be notify or pause"},
      {"model not plain", agent("model = \"gpt 4\"\n"),
       "config.toml: model of agent a.b@x.io is not a plain model name"},
      {"usage_validation bounds",
       agent(std::string(kPolicy) + "max_usage_silence_s = 3601\n" + "[agent.x]\n"),
       "invalid validation budget, rate or silence timeout"},
      {"usage_validation without model", agent(kPolicy),
       "config.toml: usage_validation requires an explicit model"},
      {"model_call_budget validation", agent(std::string("runtime = \"metered-api\"\n") + kBudget),
       "invalid model-call budget; M0 supports only fixed OpenRouter DeepSeek Flash text "
       "requests"},
      {"model_call_budget combination",
       agent(std::string(kFlash) + "runtime = \"codex\"\n" + kBudget),
       "config.toml: model_call_budget requires runtime=metered-api and cannot be combined with "
       "usage_validation"},
      {"agent max_level", agent("max_level = \"L5\"\n"), "config.toml: max_level must be L0–L4"},
      {"default_timeout", agent("default_timeout = \"2 h\"\n"),
       "config.toml: default_timeout must look like 30m, 90s or 2h"},
      {"input_timeout", agent("input_timeout = \"1.5h\"\n"),
       "config.toml: input_timeout must look like 30m, 90s or 2h"},
      {"session_idle_release", agent("session_idle_release = \"30\"\n"),
       "config.toml: session_idle_release must look like 30d, 12h or 90s"},
      {"workspace name", "[[workspace]]\nname = \"my ws\"\npath = \"/srv\"\n",
       "config.toml: workspace name \"my ws\" is not valid"},
      {"contact pattern", workspace("contacts = [\"*\"]\n"),
       "config.toml: workspace w has a contact pattern that is not `*.<namespace>@<domain>`"},
      {"workspace path", "[[workspace]]\nname = \"w\"\npath = \"srv/w\"\n",
       "config.toml: workspace w needs an absolute path"},
      {"trusted paths", workspace("trusted_write_dirs = [\"tmp\"]\n"),
       "config.toml: workspace w trusted paths must be absolute paths or start with ~/"},
      {"trusted_env", workspace("trusted_env = [\"PATH\", \"HOME\"]\n"),
       "config.toml: workspace w has an invalid or reserved trusted_env name: HOME"},
      {"workspace max_level", workspace("max_level = \"l2\"\n"),
       "config.toml: workspace max_level must be L0–L4"},
      {"mcp server name", workspace("[workspace.mcp_servers.browser]\nurl = \"http://x\"\n"),
       "config.toml: mcp server name \"browser\" must be 1-32 letters, digits, _ or -, and not "
       "\"parlox\", \"vemo\" or \"browser\""},
      {"node url", "[node]\nurl = \"https://node.x.io/v0/ws\"\n",
       "config.toml: [node] url must look like wss://node.example.com/v0/ws"},
      {"health_check_interval", "[service]\nhealth_check_interval = \"0s\"\n",
       "config.toml: [service] health_check_interval must look like 30m, 90s or 2h"},
      {"attachments_retention", "[archive]\nattachments_retention = \"Forever\"\n",
       "config.toml: [archive] attachments_retention must look like 30d or 12h, or be forever"},
      {"keys store", "[keys]\nstore = \"disk\"\n",
       "config.toml: [keys] store must be keychain or file"},
  };
  for (const Case& c : cases) {
    // The cases run in one loop, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.text), c.message);
  }
  // The dash of the level messages is U+2013.
  EXPECT_THAT(cases[0].message, HasSubstr("L0\xE2\x80\x93L4"));
}

// The reader's wording is not pinned here. A case asks only for the prefix, which the reader
// itself leaves out, and for a fragment that leads the user to the fault.
TEST(ConfigParse, ReaderErrorsCarryThePrefix) {
  struct Case {
    const char* name;
    std::string text;
    const char* mentions;
  };
  // The numbers are the first ones outside their fields: 4294967296 is 2^32 for a 32-bit field,
  // 256 is 2^8 for an 8-bit one, and -1 is below any unsigned field. The misspelt "levl" must be
  // reported rather than ignored, because wake_on_text, like the two metering tables, refuses
  // unknown keys.
  const Case cases[] = {
      {"syntax", "[[agent]\n", "line 1"},
      {"missing address", "[[agent]]\nmodel = \"x\"\n", "address"},
      {"negative integer", agent("max_concurrency = -1\n"), "max_concurrency"},
      {"u32 overflow", agent("default_max_turns = 4294967296\n"), "default_max_turns"},
      {"max_hop over 255", agent("[agent.peer.\"p.q@x.io\".wake_on_text]\nmax_hop = 256\n"),
       "max_hop"},
      {"wake extra key", agent("[agent.peer.\"p.q@x.io\".wake_on_text]\nlevl = \"L1\"\n"), "levl"},
      {"policy extra key", agent(std::string(kPolicy) + "budget = 1\n"), "budget"},
      {"budget extra key", agent(std::string(kBudget) + "review = true\n"), "review"},
      {"budget missing key", agent("[agent.model_call_budget]\ncredential_env = \"K\"\n"),
       "budget_microcredits"},
      {"number for text", agent("model = 4\n"), "model"},
      {"table for array", "[workspace]\nname = \"w\"\n", "workspace"},
      {"workspace path missing", "[[workspace]]\nname = \"w\"\n", "path"},
      {"node url missing", "[node]\ndomain = \"x.io\"\n", "url"},
      {"mcp url missing", workspace("[workspace.mcp_servers.m]\nuri = \"x\"\n"), "url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because two matchers look at the same message.
    const std::string e = error_of(c.text);
    EXPECT_THAT(e, StartsWith("config.toml: "));
    EXPECT_THAT(e, HasSubstr(c.mentions));
  }
}

// Each text holds two faults, and the message shows which check ran first. Reordering the checks
// in Settings::parse changes what users see and fails here.
TEST(ConfigParse, ChecksRunInOrder) {
  // The agent's max_level is checked before the workspace's name, wherever they stand.
  const std::string text =
      "[[workspace]]\nname = \"bad name\"\npath = \"/x\"\n" + agent("max_level = \"L9\"\n");
  // The workspace stands first in the text and its name has a space, yet the agent's level is the
  // fault reported.
  EXPECT_EQ(error_of(text), "config.toml: max_level must be L0–L4");
  // Within an agent, the peer table comes before the model.
  EXPECT_EQ(error_of(agent("model = \"a b\"\n[agent.peer.\"p.q@x.io\"]\non_peer_change = \"x\"\n")),
            "config.toml: on_peer_change must be notify or pause");
  // Reader errors come before every check.
  EXPECT_THAT(error_of(agent("max_level = \"L9\"\n") + "[keys]\nstore = 1\n"), HasSubstr("store"));
}

// An empty file is valid. Settings left out stay unset instead of being filled with a default, so
// callers can tell "not given" from a given value.
TEST(ConfigParse, EmptyTextGivesDefaults) {
  auto s = Settings::parse("", kHome);
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE(s->workspaces.empty());
  EXPECT_FALSE(s->node);
  EXPECT_FALSE(s->program_path);
  EXPECT_FALSE(s->attachments_retention);
  EXPECT_FALSE(s->health_check_interval);
  EXPECT_TRUE(s->agents.empty());
  EXPECT_TRUE(s->runtime_bins.empty());
  EXPECT_TRUE(s->runtime_read_dirs.empty());
  EXPECT_TRUE(s->runtime_net_allow.empty());
  EXPECT_FALSE(s->key_store);
}

// One agent gives only its address and shows the defaults; the other sets its fields to edge
// values. Both come from one text, so values leaking from one agent to the other would show too.
TEST(ConfigParse, AgentDefaultsAndValues) {
  auto s =
      Settings::parse(std::string(kAgent) +
                          "[[agent]]\naddress = \"c.d@x.io\"\nmax_concurrency = 0\n"
                          "queue_limit = 0\nmax_level = \"L3\"\ndefault_timeout = \"+2h\"\n"
                          "input_timeout = \"90s\"\nsession_idle_release = \"0m\"\n"
                          "default_max_turns = 4294967295\nruntime = \"codex\"\n"
                          "model = \"gpt-5.1:beta@x/y_z\"\n"
                          "[agent.peer.\"z.z@x.io\"]\non_peer_change = \"pause\"\n"
                          "[agent.peer.\"p.q@x.io\"]\non_peer_change = \"notify\"\n"
                          "wake_on_text = { level = \"L4\", workspace = \"w\", max_hop = 255 }\n"
                          "[agent.peer.\"r.s@x.io\".wake_on_text]\n",
                      kHome);
  ASSERT_THAT(s, IsOk());
  const AgentSettings& a = s->agents.at("a.b@x.io");
  // Ties the parser to the member defaults of AgentSettings. The literal numbers below then pin
  // those defaults, so changing one in the struct alone still fails here.
  EXPECT_EQ(a, AgentSettings{});
  EXPECT_EQ(a.max_level, 1);
  EXPECT_EQ(a.max_concurrency, 1u);
  EXPECT_EQ(a.queue_limit, 20u);
  // The durations are counted in seconds: 10800 is 3 hours, 86400 is 24 hours and 2592000 is 30
  // days.
  EXPECT_EQ(a.default_timeout.count(), 10'800u);
  EXPECT_EQ(a.default_max_turns, 30u);
  EXPECT_EQ(a.input_timeout.count(), 86'400u);
  EXPECT_EQ(a.session_idle_release.count(), 2'592'000u);

  const AgentSettings& c = s->agents.at("c.d@x.io");
  // The file says 0, and the parsed value is raised to 1. The queue limit below gets no such
  // floor: its 0 is kept.
  EXPECT_EQ(c.max_concurrency, 1u);
  EXPECT_EQ(c.queue_limit, 0u);
  EXPECT_EQ(c.max_level, 3);
  // Written as "+2h": a leading plus sign is accepted, and 2 * 3600 gives 7200.
  EXPECT_EQ(c.default_timeout.count(), 7'200u);
  EXPECT_EQ(c.input_timeout.count(), 90u);
  // "0m" is a valid release time, so zero must not be taken for a missing value.
  EXPECT_EQ(c.session_idle_release.count(), 0u);
  // 4294967295 is the largest 32-bit value; the reader test above covers the next number, which is
  // refused.
  EXPECT_EQ(c.default_max_turns, 4'294'967'295u);
  EXPECT_EQ(c.runtime, "codex");
  EXPECT_EQ(c.model, "gpt-5.1:beta@x/y_z");
  EXPECT_EQ(c.on_peer_change,
            (std::map<std::string, OnPeerChange>{{"p.q@x.io", OnPeerChange::Notify},
                                                 {"z.z@x.io", OnPeerChange::Pause}}));
  EXPECT_EQ(c.wake_on_text,
            (std::map<std::string, WakeOnText>{{"p.q@x.io", WakeOnText{"w", 4, 255}},
                                               {"r.s@x.io", WakeOnText{std::nullopt, 1, 0}}}));
}

// The later entry replaces the earlier one whole; nothing is merged. Level 3 and model "m" of the
// first are gone, and the level is back at its default of 1.
TEST(ConfigParse, LaterAgentWithSameAddressReplacesEarlier) {
  auto s = Settings::parse(
      agent("max_level = \"L3\"\nmodel = \"m\"\n") + agent("queue_limit = 2\n"), kHome);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->agents.size(), 1u);
  const AgentSettings& a = s->agents.at("a.b@x.io");
  EXPECT_EQ(a.max_level, 1);
  EXPECT_EQ(a.model, std::nullopt);
  EXPECT_EQ(a.queue_limit, 2u);
}

// Parses both metering tables at their accepted edges, one on each agent, then steps over the
// edges of the policy.
TEST(ConfigParse, MeteringTables) {
  auto s = Settings::parse(agent(std::string(kFlash) + "runtime = \"metered-api\"\n" + kBudget +
                                 "review_pass = true\n") +
                               "[[agent]]\naddress = \"c.d@x.io\"\nmodel = \"m\"\n" +
                               "[agent.usage_validation]\nbudget_microcredits = 9007199254740992\n"
                               "input_microcredits_per_million = 1000000000000\n"
                               "cached_input_microcredits_per_million = 1\n"
                               "output_microcredits_per_million = 1\nmax_usage_silence_s = 3600\n",
                           kHome);
  ASSERT_THAT(s, IsOk());
  // review_pass follows kBudget in the text, so it is read as a key of the budget table.
  const auto& budget = s->agents.at("a.b@x.io").model_call_budget;
  ASSERT_TRUE(budget);
  EXPECT_EQ(budget->credential_env, "OPENROUTER_KEY");
  EXPECT_EQ(budget->max_output_tokens, 100u);
  EXPECT_TRUE(budget->review_pass);
  const auto& policy = s->agents.at("c.d@x.io").usage_validation;
  ASSERT_TRUE(policy);
  // 9007199254740992 is 2^53, the largest budget accepted; the loop below shows that one more is
  // refused.
  EXPECT_EQ(policy->budget_microcredits, 9'007'199'254'740'992u);
  EXPECT_EQ(policy->max_usage_silence_s, 3'600u);

  // The policy's bounds, each one step outside.
  for (const char* bad :
       {"budget_microcredits = 9007199254740993", "input_microcredits_per_million = 0",
        "output_microcredits_per_million = 1000000000001", "max_usage_silence_s = 0"}) {
    SCOPED_TRACE(bad);
    // TOML forbids defining a key twice, so the policy's own line for the key is cut out before
    // the bad one is appended.
    std::string policy_text = kPolicy;
    // The key is the text up to the first space: "input_microcredits_per_million = 0" gives
    // "input_microcredits_per_million".
    const std::string key = std::string(bad).substr(0, std::string(bad).find(' '));
    // Takes the first match. The name of the input rate is also the tail of the cached_input key,
    // so the search finds the right line only because kPolicy lists the input rate before the
    // cached one. Keep that order.
    const std::size_t at = policy_text.find(key + " = ");
    // max_usage_silence_s is not in kPolicy, so for it nothing is cut and the line is simply
    // added.
    if (at != std::string::npos) {
      // The length runs from the key through its newline, hence the + 1; without it an empty line
      // would stay behind.
      policy_text.erase(at, policy_text.find('\n', at) - at + 1);
    }
    // The model goes before the policy text, which opens a subtable. With a model given, the
    // bounds are the only fault left.
    EXPECT_EQ(error_of(agent("model = \"m\"\n" + policy_text + bad + "\n")),
              "invalid validation budget, rate or silence timeout");
  }
  // Both tables on one agent: the combination message, after the budget passed.
  EXPECT_EQ(
      error_of(agent(std::string(kFlash) + "runtime = \"metered-api\"\n" + kPolicy + kBudget)),
      "config.toml: model_call_budget requires runtime=metered-api and cannot be combined "
      "with usage_validation");
}

// Starts from a budget that already touches several upper limits, then moves one field at a time
// over its edge.
TEST(ModelBudget, Validate) {
  // The budget and the output rate stand at 1000000000 and the output tokens at 4096, their
  // highest accepted values. The input and cached rates are both 10, which shows that a cached
  // rate equal to the input rate is allowed.
  const ModelCallBudget good{"OPENROUTER_API_KEY_2", 1'000'000'000, 10,   10,
                             1'000'000'000,          4'096,         false};
  EXPECT_THAT(good.validate(kBudgetModel), IsOk());
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(ModelCallBudget&);
  };
  // Most cases go one step past a limit: 129 characters against 128, 4097 tokens against 4096, and
  // a cached rate of 11 against an input rate of 10.
  const Case cases[] = {
      {"empty env", [](ModelCallBudget& c) { c.credential_env = ""; }},
      {"long env", [](ModelCallBudget& c) { c.credential_env = std::string(129, 'A'); }},
      {"lower env", [](ModelCallBudget& c) { c.credential_env = "Key"; }},
      {"budget", [](ModelCallBudget& c) { c.budget_microcredits = 1'000'000'001; }},
      {"no output", [](ModelCallBudget& c) { c.max_output_tokens = 0; }},
      {"much output", [](ModelCallBudget& c) { c.max_output_tokens = 4'097; }},
      {"free input", [](ModelCallBudget& c) { c.input_microcredits_per_million = 0; }},
      {"dear output",
       [](ModelCallBudget& c) { c.output_microcredits_per_million = 1'000'000'001; }},
      {"cached above input",
       [](ModelCallBudget& c) { c.cached_input_microcredits_per_million = 11; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case; otherwise an earlier bad field would make the later cases fail
    // for the wrong reason.
    ModelCallBudget changed = good;
    c.change(changed);
    EXPECT_FALSE(changed.validate(kBudgetModel).has_value());
  }
  // The budget itself is good here, so only the model can cause the failure. No model, a name
  // without the final "-1017" and a name in other letter case are all refused: the name must match
  // exactly.
  for (std::optional<std::string_view> model :
       {std::optional<std::string_view>(),
        std::optional<std::string_view>("deepseek/deepseek-v4.1-flash"),
        std::optional<std::string_view>("DeepSeek/deepseek-v4.1-flash-1017")}) {
    auto r = good.validate(model);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(),
              "invalid model-call budget; M0 supports only fixed OpenRouter DeepSeek Flash text "
              "requests");
  }
  // The opposite edges, set together: a name of 128 underscores, a budget of 0 and a single output
  // token. Zero is allowed for the budget although a zero input rate is not.
  ModelCallBudget edge = good;
  edge.credential_env = std::string(128, '_');
  edge.budget_microcredits = 0;
  edge.max_output_tokens = 1;
  EXPECT_THAT(edge.validate(kBudgetModel), IsOk());
}

// Two workspaces with the same name are both kept, in file order, unlike agents with the same
// address.
TEST(ConfigParse, Workspaces) {
  auto s = Settings::parse(
      "[[workspace]]\nname = \"A.b-c_9\"\npath = \"~\"\nagents = [\"a.b@x.io\"]\n"
      "contacts = [\"*.ann@node.x.io\", \"g@x\", \"Any Text\"]\nmax_level = \"L0\"\n"
      "net_allow = [\"api.x.io\"]\ntrusted_read_dirs = [\"~/src\", \"/opt\"]\n"
      "trusted_write_dirs = [\"~/\"]\ntrusted_env = [\"home\", \"_X1\"]\nbrowser = true\n"
      "[workspace.mcp_servers]\nz-1 = { url = \"http://z\" }\nA_b = { url = \"http://a\" }\n"
      "[[workspace]]\nname = \"A.b-c_9\"\npath = \"~/w\"\n",
      kHome);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(s->workspaces.size(), 2u);
  const Workspace& w = s->workspaces[0];
  // A lone "~" is the home folder itself, with no slash added.
  EXPECT_EQ(w.path, "/home/ann");
  // "Any Text" passes because only contacts with a star are held to the pattern form.
  EXPECT_EQ(w.contacts, (std::vector<std::string>{"*.ann@node.x.io", "g@x", "Any Text"}));
  EXPECT_EQ(w.max_level, 0);
  EXPECT_EQ(w.trusted_read_dirs, (std::vector<std::filesystem::path>{"/home/ann/src", "/opt"}));
  // "~/" keeps its trailing slash. Filesystem paths compare by component, so "/home/ann/" and
  // "/home/ann" would not be equal here.
  EXPECT_EQ(w.trusted_write_dirs, (std::vector<std::filesystem::path>{"/home/ann/"}));
  // The reserved names are matched by case: "home" is accepted while "HOME" is refused in
  // EveryCheckMessage.
  EXPECT_EQ(w.trusted_env, (std::vector<std::string>{"home", "_X1"}));
  EXPECT_EQ(w.mcp_servers,
            (std::map<std::string, std::string>{{"A_b", "http://a"}, {"z-1", "http://z"}}));
  EXPECT_TRUE(w.browser);
  EXPECT_EQ(s->workspaces[1].path, "/home/ann/w");
  // A workspace without a level stays unset rather than taking the agents' default of 1, and
  // differs from the explicit L0 of the first one, which is 0.
  EXPECT_EQ(s->workspaces[1].max_level, std::nullopt);
  EXPECT_FALSE(s->workspaces[1].browser);
}

// Asks only whether a text parses, which keeps the accepted and refused neighbours of a limit side
// by side.
TEST(ConfigParse, WorkspaceRules) {
  struct Case {
    const char* name;
    std::string body;  // after name "w" and path "/srv/w", or a whole workspace
    bool ok;
  };
  const Case cases[] = {
      {"name of 64", "[[workspace]]\nname = \"" + std::string(64, 'n') + "\"\npath = \"/x\"\n",
       true},
      {"name of 65", "[[workspace]]\nname = \"" + std::string(65, 'n') + "\"\npath = \"/x\"\n",
       false},
      {"empty name", "[[workspace]]\nname = \"\"\npath = \"/x\"\n", false},
      {"user-name tilde path", "[[workspace]]\nname = \"w\"\npath = \"~bob/x\"\n", false},
      {"lone star", workspace("contacts = [\"*\"]\n"), false},
      {"star without dot", workspace("contacts = [\"*ann@x.io\"]\n"), false},
      {"upper-case owner", workspace("contacts = [\"*.Ann@x.io\"]\n"), false},
      {"no domain", workspace("contacts = [\"*.ann\"]\n"), false},
      {"star elsewhere", workspace("contacts = [\"a.*@x.io\"]\n"), false},
      {"valid pattern", workspace("contacts = [\"*.ann-2@node.x.io\"]\n"), true},
      {"tilde trusted", workspace("trusted_read_dirs = [\"~/a\"]\n"), true},
      {"control char in trusted", workspace("trusted_read_dirs = [\"/a\\tb\"]\n"), false},
      {"c1 control in trusted", workspace("trusted_read_dirs = [\"/a\\u0085b\"]\n"), false},
      {"PARLOX_HOME", workspace("trusted_env = [\"PARLOX_HOME\"]\n"), false},
      {"hyphen env", workspace("trusted_env = [\"A-B\"]\n"), false},
      {"empty env", workspace("trusted_env = [\"\"]\n"), false},
      {"digit first env", workspace("trusted_env = [\"1A\"]\n"), false},
      {"mcp 32", workspace("[workspace.mcp_servers." + std::string(32, 'm') + "]\nurl = \"u\"\n"),
       true},
      {"mcp 33", workspace("[workspace.mcp_servers." + std::string(33, 'm') + "]\nurl = \"u\"\n"),
       false},
      {"mcp vemo", workspace("[workspace.mcp_servers.vemo]\nurl = \"u\"\n"), false},
      {"mcp dot", workspace("[workspace.mcp_servers.\"a.b\"]\nurl = \"u\"\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed part is evaluated only on a mismatch, so the second parse costs nothing when
    // the case passes, and otherwise prints the message or "(parsed)".
    EXPECT_EQ(Settings::parse(c.body, kHome).has_value(), c.ok) << error_of(c.body);
  }
}

TEST(ConfigParse, Node) {
  struct Case {
    const char* name;
    std::string table;
    NodeEndpoint want;
  };
  const Case cases[] = {
      {"wss with port",
       "url = \"wss://node.x.io:8443/v0/ws\"",
       {"node.x.io", "https://node.x.io:8443", "wss://node.x.io:8443/v0/ws"}},
      {"ws without path",
       "url = \"ws://127.0.0.1:9\"",
       {"127.0.0.1", "http://127.0.0.1:9", "ws://127.0.0.1:9"}},
      {"given domain and api",
       "url = \"wss://n/v0/ws\"\ndomain = \"D\"\napi_url = \"https://a//\"",
       {"D", "https://a", "wss://n/v0/ws"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Settings::parse("[node]\n" + c.table + "\n", kHome);
    ASSERT_THAT(s, IsOk());
    // Guards the dereferences below; a missing node ends the test here instead of reading an empty
    // optional.
    ASSERT_TRUE(s->node);
    EXPECT_EQ(s->node->domain, c.want.domain);
    EXPECT_EQ(s->node->api, c.want.api);
    EXPECT_EQ(s->node->url, c.want.url);
  }
  for (const char* url : {"https://n/v0/ws", "wss:///v0/ws", "node.x.io/v0/ws", "WSS://n"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(error_of(std::string("[node]\nurl = \"") + url + "\"\n"),
              "config.toml: [node] url must look like wss://node.example.com/v0/ws");
  }
}

TEST(ConfigParse, ServiceArchiveKeysAndRuntimes) {
  auto s = Settings::parse(
      "[service]\nhealth_check_interval = \"30m\"\n[archive]\nattachments_retention = \"0s\"\n"
      "[keys]\nstore = \"file\"\n[runtime.codex]\nbin = \"/opt/codex\"\nnet_allow = [\"b\", "
      "\"a\"]\n"
      "[runtime.hermes]\nread_dirs = [\"~/h\", \"/r\"]\n",
      kHome);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(s->health_check_interval, Duration(1'800));
  // Zero is a real retention here, distinct from unset, while health_check_interval refuses "0s".
  EXPECT_EQ(s->attachments_retention, Duration(0));
  EXPECT_EQ(s->key_store, KeyStoreChoice::File);
  EXPECT_EQ(s->runtime_bins, (std::map<std::string, std::string>{{"codex", "/opt/codex"}}));
  // Both list maps get an entry for each runtime named in the file, empty when the key is missing,
  // whereas runtime_bins above has one only where bin is given. The hosts keep their file order,
  // "b" before "a".
  EXPECT_EQ(s->runtime_net_allow, (std::map<std::string, std::vector<std::string>>{
                                      {"codex", {"b", "a"}}, {"hermes", {}}}));
  EXPECT_EQ(s->runtime_read_dirs, (std::map<std::string, std::vector<std::filesystem::path>>{
                                      {"codex", {}}, {"hermes", {"/home/ann/h", "/r"}}}));

  auto forever = Settings::parse(
      "[archive]\nattachments_retention = \"forever\"\n[keys]\nstore = \"keychain\"\n", kHome);
  ASSERT_THAT(forever, IsOk());
  // "forever" is stored as the largest duration, so code that does arithmetic on the retention
  // must handle that value first to avoid overflow.
  EXPECT_EQ(forever->attachments_retention, Duration::max());
  EXPECT_EQ(forever->key_store, KeyStoreChoice::Keychain);
}

}  // namespace
}  // namespace parlox_client::config
