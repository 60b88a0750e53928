/*
 * Checks that a Template named "codex" gets extra switches, and that a RegisteredAgent turns
 * failed health checks into the right texts and passes the restricted Template to its solver. The
 * helper `agent` wires a RegisteredAgent to fake probes, a recording launcher and a solver that
 * writes its arguments into a SolveLog. Each RegisteredAgent test then compares that log and the
 * returned value with what it expects.
 */
#include "client/discovery/responder.hpp"

#include <gtest/gtest.h>

#include "testkit/async_run.hpp"
#include "testkit/fake_probes.hpp"
#include "testkit/recording_launcher.hpp"

namespace parlox_client::discovery_agent {
namespace {

using parlox_client::tasks::CheckResult;

Template named(std::string name) {
  Template t;
  t.name = std::move(name);
  t.program = t.name;
  t.check_args = {"exec", "{prompt}"};
  return t;
}

// `named` supplies 2 arguments, so 36 means that 34 were added: 17 pairs, with "-c" at an even
// index and its value at the odd index after it. The last pair sits at 34 and 35.
TEST(Restricted, OnlyCodexGetsTheRestrictions) {
  const Template codex = restricted(named("codex"));
  ASSERT_EQ(codex.check_args.size(), 36u);
  EXPECT_EQ(codex.check_args[0], "exec");
  EXPECT_EQ(codex.check_args[2], "-c");
  EXPECT_EQ(codex.check_args[3], "features.shell_tool=false");
  EXPECT_EQ(codex.check_args[33], "features.code_mode_only=false");
  EXPECT_EQ(codex.check_args[34], "-c");
  EXPECT_EQ(codex.check_args[35], "web_search=\"disabled\"");
  for (std::size_t i = 2; i < 36; i += 2) {
    EXPECT_EQ(codex.check_args[i], "-c") << i;
  }
  // The match is exact: another case, a suffix or a leading space leaves the arguments just as
  // `named` built them.
  for (const char* other : {"claude", "Codex", "codex2", " codex"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(restricted(named(other)).check_args, named(other).check_args);
  }
}

// Records what the solver was asked to run.
struct SolveLog {
  int calls = 0;
  Template tmpl;
  std::chrono::milliseconds budget{0};
  std::optional<std::string> model;
};

// The solver holds a reference to `log`, so the log must outlive the returned agent. The tests
// declare it before the agent, which destroys it after the agent.
std::unique_ptr<RegisteredAgent> agent(std::shared_ptr<parlox_testkit::FakeProbes> probes,
                                       SolveLog& log) {
  Template tmpl = named("codex");
  tmpl.health = {{"--version"}, {"login", "status"}};
  Solve solve = [&log](const Template& t, const tasks::Launcher&, const std::filesystem::path&,
                       const std::optional<std::string>& model, std::string,
                       std::chrono::milliseconds budget) -> RunResult {
    ++log.calls;
    log.tmpl = t;
    log.budget = budget;
    log.model = model;
    Extracted out;
    out.text = "好";
    co_return out;
  };
  ResponderOptions options;
  options.probes = std::move(probes);
  return std::make_unique<RegisteredAgent>("/tmp", restricted(std::move(tmpl)),
                                           parlox_client::config::Settings{},
                                           std::make_unique<parlox_testkit::RecordingLauncher>(),
                                           std::string("gpt-x"), std::move(solve), options);
}

TEST(RegisteredAgent, PreflightTexts) {
  struct Case {
    const char* name;
    std::vector<CheckResult> script;
    std::optional<std::string_view> error;
  };
  // Scripted results line up with the two `health` entries: a failure of "--version" means the
  // runtime is missing, a failure of "login status" after a passed first check means logged out.
  const Case cases[] = {
      {"every check passes", {CheckResult::kPassed, CheckResult::kPassed}, std::nullopt},
      {"program missing", {CheckResult::kNotStarted}, kRuntimeMissing},
      {"first check fails", {CheckResult::kFailed}, kRuntimeMissing},
      {"logged out", {CheckResult::kPassed, CheckResult::kFailed}, kLoggedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto probes = std::make_shared<parlox_testkit::FakeProbes>();
    probes->script(c.script);
    SolveLog log;
    auto responder = agent(probes, log);
    auto got = parlox_testkit::run_async([&]() { return responder->preflight(); });
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), *c.error);
    } else {
      EXPECT_TRUE(got.has_value());
    }
    // Preflight must reach its verdict from the checks alone, without spending a solver run.
    EXPECT_EQ(log.calls, 0);
  }
}

TEST(RegisteredAgent, RespondRunsTheRestrictedTemplateWithTheTurnBudget) {
  SolveLog log;
  auto responder = agent(std::make_shared<parlox_testkit::FakeProbes>(), log);
  auto got = parlox_testkit::run_async([&]() { return responder->respond("prompt"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->text, "好");
  EXPECT_EQ(log.calls, 1);
  // Chrono compares across units, so the logged 180000 ms equals 180 s.
  EXPECT_EQ(log.budget, std::chrono::seconds(180));
  EXPECT_EQ(log.model, "gpt-x");
  EXPECT_EQ(log.tmpl.check_args.size(), 36u);
}

}  // namespace
}  // namespace parlox_client::discovery_agent
