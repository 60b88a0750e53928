// The confined start of a runtime: its version command launched as a level-1 run, a runtime that
// starts on the host but not confined reported once with the setting that fixes it, kept for
// `status`, and given no tasks; the probes' confined run bounded by its limit.
#include "client/tasks/confined_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "client/tasks/admission.hpp"
#include "client/tasks/task_manager.hpp"
#include "testkit/async_run.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_proto::message::Level;
using parlox_testkit::EngineHome;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using testing::HasSubstr;

// The part of the warning that names the setting; counting it in the log tells how often the owner
// was told.
constexpr const char* kFix = "`[runtime.codex] read_dirs`";

// Runs the whole health check, host part and confined part, and reads the resulting problem under
// the mutex that guards it.
std::optional<std::string> check(EngineHome& home) {
  home.run([&]() -> asio::awaitable<void> { co_await check_health(home.engine()); });
  std::lock_guard held(home.engine().health_mutex);
  return home.engine().health.problem;
}

// A codex engine whose runtime answers every host check.
void codex(EngineHome& home) {
  // Two health commands, so the tests can tell that the confined run takes the first one and
  // leaves `login status` to the host.
  auto& t = home.engine().tmpl;
  t.name = "codex";
  t.program = "/opt/npm/bin/codex";
  t.health = {{"--version"}, {"login", "status"}};
}

// Counts occurrences by searching again one character after each hit, so overlapping ones would
// count too.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Follows one finding through its life: reported, repeated without a second warning, used to
// reject a task, and removed once the confined run passes.
TEST(ConfinedCheck, ARuntimeThatStartsOnlyOnTheHostIsReportedOnceAndTakesNoTasks) {
  parlox_testkit::CapturedLog log;
  EngineHome home;
  codex(home);
  // The template supports level 1 and the peer is granted it, so the rejection further down is
  // about the runtime and not about the level.
  home.engine().tmpl.level_args = {{Level::kL1, {}}};
  home.put_grant(kEnginePeer, 1);
  home.engine().runtime_read_dirs = {"/opt/npm/lib"};
  // Two of these failures go to the two checks and the third to the check that evaluating the task
  // brings about; after that the confined run passes. The first output spans two lines, so that
  // the log assertion can show the break and the indent turned into one space.
  home.probes().script_confined(
      {{CheckResult::kFailed,
        "Error: Missing optional dependency @openai/codex-linux-x64\n    at main (codex.js:1)\n"},
       {CheckResult::kFailed, "again"},
       {CheckResult::kFailed, "and again"}});

  EXPECT_EQ(check(home), "runtime_missing");
  EXPECT_EQ(read_finding(home.home(), kEngineAgent),
            (ConfinedFinding{"codex", "/opt/npm/bin/codex", {"/opt/npm/lib"}, std::nullopt}));
  // The pass counter is advanced before a repeated check; the two confined runs counted below show
  // that the second check really ran.
  home.engine().pass.fetch_add(1);
  EXPECT_EQ(check(home), "runtime_missing");
  EXPECT_EQ(home.probes().confined().size(), 2u);
  const std::string text = log.text();
  // The second failure equals the stored one, so check_confined_start returns before it logs and
  // the count stays at one.
  EXPECT_EQ(count(text, kFix), 1u) << text;
  // The output on the line of the event, from its start.
  EXPECT_THAT(text, HasSubstr("output=Error: Missing optional dependency @openai/codex-linux-x64 "
                              "at main (codex.js:1)\n"));

  // A task that arrives now is refused: the runtime cannot take it.
  parlox_testkit::PeerMessage message(
      "task", *parlox_proto::json::parse(
                  R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"go"}]})"));
  message.with_id("msg_01HZZZZZZZZZZZZZZZZZZZZZZ1");
  ASSERT_TRUE(home.deliver(home.incoming(message)).has_value());
  auto row = home.row("msg_01HZZZZZZZZZZZZZZZZZZZZZZ1");
  ASSERT_TRUE(row.has_value());
  // Another pass, so the evaluation meets the third scripted failure instead of relying on the
  // earlier check.
  home.engine().pass.fetch_add(1);
  home.run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await evaluate(home.engine(), *row)).has_value());
  });
  EXPECT_THAT(home.rows("SELECT state, reason FROM tasks WHERE task_id = ?",
                        {"msg_01HZZZZZZZZZZZZZZZZZZZZZZ1"}),
              testing::ElementsAre(testing::ElementsAre("rejected", "runtime_unavailable")));

  // Once it starts confined (the owner added the folder) the finding goes.
  home.engine().pass.fetch_add(1);
  // The scripted failures are used up, so this run passes. The verdict changes from failing to not
  // failing, which takes the file away as well as the problem.
  EXPECT_EQ(check(home), std::nullopt);
  EXPECT_EQ(read_finding(home.home(), kEngineAgent), std::nullopt);
  EXPECT_FALSE(fs::exists(*finding_file(home.home(), kEngineAgent)));
}

// A read folder of the runtime in a workspace that a task swapped for a link: the health check
// launches nothing, the runtime takes no tasks, and the finding names the folder for `status`;
// told once however often it is checked. Put right, the finding goes.
TEST(ConfinedCheck, AReadFolderSwappedForALinkInAWorkspaceIsNamedAndTakesNoTasks) {
  parlox_testkit::CapturedLog log;
  EngineHome home;
  codex(home);
  parlox_testkit::TempDir dir;
  // The temporary directory is resolved first, so the one link in the path is the link the test
  // makes itself.
  const fs::path code = fs::canonical(dir.path()) / "code";
  const fs::path docs = code / "docs";
  fs::create_directories(docs);
  fs::create_directories(dir.path() / "canary");
  config::Workspace workspace;
  workspace.name = "code";
  workspace.path = code;
  // Places the read folder inside a workspace, where a task could have replaced it.
  home.engine().settings.workspaces.push_back(workspace);
  home.engine().runtime_read_dirs = {docs};
  // With a real folder the check passes and makes one confined run, the baseline for the count
  // after the swap.
  EXPECT_EQ(check(home), std::nullopt);
  EXPECT_EQ(home.probes().confined().size(), 1u);

  // The same path now leads to `canary`, outside the workspace, while the configured read folder
  // is unchanged.
  fs::remove(docs);
  fs::create_directory_symlink(dir.path() / "canary", docs);
  // Both rounds give the same verdict and the same refused folder, so the second one leaves the
  // log as it was.
  for (int i = 0; i < 2; ++i) {
    home.engine().pass.fetch_add(1);
    EXPECT_EQ(check(home), "runtime_missing");
  }
  const auto finding = read_finding(home.home(), kEngineAgent);
  ASSERT_TRUE(finding.has_value());
  EXPECT_EQ(finding->refused, docs.string());
  // The folder appears twice in the finding: as a configured read folder and as the refused one.
  EXPECT_EQ(finding->read_dirs, std::vector<std::string>{docs.string()});
  // Still the one run from before the swap: a refused folder is found before anything is launched.
  EXPECT_EQ(home.probes().confined().size(), 1u);
  EXPECT_EQ(count(log.text(), "a read folder was refused at the health check"), 1u) << log.text();

  // A real directory at the same path is enough to clear the finding; no setting has to change.
  fs::remove(docs);
  fs::create_directories(docs);
  home.engine().pass.fetch_add(1);
  EXPECT_EQ(check(home), std::nullopt);
  EXPECT_EQ(read_finding(home.home(), kEngineAgent), std::nullopt);
}

// Checks both ends of the path: what the launcher is asked for, and what the probe is then told to
// run, where and for how long.
TEST(ConfinedCheck, TheVersionCommandIsLaunchedAsALevelOneRunInAFolderRemovedAfter) {
  EngineHome home;
  codex(home);
  auto& engine = home.engine();
  // One fixed value and one with a placeholder; the launch below carries `FIXED` and drops `RUN`.
  engine.tmpl.env = {{"FIXED", "1"}, {"RUN", "{task_id}"}};
  engine.tmpl.read_paths = {"~/.config/codex-extra"};
  engine.runtime_read_dirs = {"/opt/npm/lib"};
  // An odd limit, so that finding the same number at the probe shows it came from the options.
  engine.options.confined_limit = std::chrono::milliseconds(1'234);
  EXPECT_EQ(check(home), std::nullopt);

  const auto launches = home.launcher().launches();
  ASSERT_EQ(launches.size(), 1u);
  const Launch& l = launches[0];
  EXPECT_EQ(l.invocation.program, "/opt/npm/bin/codex");
  EXPECT_EQ(l.invocation.args, std::vector<std::string>{"--version"});
  EXPECT_EQ(l.invocation.env, (std::map<std::string, std::string>{{"FIXED", "1"}}));
  EXPECT_EQ(l.level, 1);
  EXPECT_EQ(l.read_dirs, std::vector<fs::path>{"/opt/npm/lib"});
  EXPECT_EQ(l.read_paths, std::vector<std::string>{"~/.config/codex-extra"});
  // The folder's own name holds a generated id, so the parent is compared instead.
  EXPECT_EQ(l.dir.parent_path(), home.home() / "scratch" / kEngineAgent);
  EXPECT_EQ(l.tmp, l.dir / "tmp");
  // The launch record still names the folder after the check has deleted it.
  EXPECT_FALSE(fs::exists(l.dir));

  const auto ran = home.probes().confined();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].command.args, std::vector<std::string>{"--version"});
  // The probe must start the command in the launch's folder, or the run would work outside the one
  // that is cleaned up.
  EXPECT_EQ(ran[0].dir, l.dir);
  EXPECT_EQ(ran[0].limit, std::chrono::milliseconds(1'234));
}

// Each case ends without a confined run, for a different reason. Host problems and an empty health
// list leave no finding, while a launch the launcher refuses does.
TEST(ConfinedCheck, WhatDecidesWithoutAConfinedRunAndARefusedLaunch) {
  using R = CheckResult;
  // `host` scripts the host's answers in order, and an empty list lets them pass; `setup` runs
  // after the engine has become a codex one, so it can override that.
  struct Case {
    const char* name;
    std::vector<R> host;
    std::function<void(EngineHome&)> setup;
    std::optional<std::string> problem;
    std::size_t confined_runs;
  };
  const auto nothing = [](EngineHome&) {};
  const std::vector<Case> cases = {
      {"missing on the host: no confined run", {R::kNotStarted}, nothing, "runtime_missing", 0},
      {"logged out on the host: no confined run",
       {R::kPassed, R::kFailed},
       nothing,
       "auth_expired",
       0},
      {"no check command to run",
       {},
       [](EngineHome& h) { h.engine().tmpl.health.clear(); },
       std::nullopt,
       0},
      {"the launcher refuses the run",
       {},
       [](EngineHome& h) { h.launcher().refuse("bad path"); },
       "runtime_missing",
       0},
  };
  // A new home for each case, so that no stored verdict or finding carries over to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parlox_testkit::CapturedLog log;
    EngineHome home;
    codex(home);
    home.probes().script(c.host);
    c.setup(home);
    EXPECT_EQ(check(home), c.problem);
    EXPECT_EQ(home.probes().confined().size(), c.confined_runs);
    // The case is picked out by its name, so the string here must match the one in the table.
    const bool refused = std::string_view(c.name) == "the launcher refuses the run";
    EXPECT_EQ(read_finding(home.home(), kEngineAgent).has_value(), refused);
    // The launcher's message takes the place of command output in the warning, with the `sandbox:
    // ` prefix its error display adds.
    EXPECT_EQ(count(log.text(), "output=sandbox: bad path"), refused ? 1u : 0u);
  }
}

// A folder that cannot be made says nothing about the runtime, so the check is skipped with its
// own warning and the absent finding stays absent.
TEST(ConfinedCheck, ACheckFolderThatCannotBeMadeIsNoFindingAgainstTheRuntime) {
  parlox_testkit::CapturedLog log;
  EngineHome home;
  codex(home);
  // Where the check's folder and its temporary folder belong, a file stands.
  fs::create_directories(home.home() / "scratch");
  // A plain file stands where the Agent's scratch directory should be, so creating the folders
  // beneath it must fail.
  std::ofstream(home.home() / "scratch" / kEngineAgent) << "not a folder";
  EXPECT_EQ(check(home), std::nullopt);
  EXPECT_TRUE(home.probes().confined().empty());
  EXPECT_EQ(read_finding(home.home(), kEngineAgent), std::nullopt);
  EXPECT_EQ(count(log.text(), kFix), 0u) << log.text();
  EXPECT_THAT(log.text(), HasSubstr("cannot make the folder for the runtime's sandbox check"));
}

// Covers addresses that cannot be file names, texts that are not complete findings, and a link in
// place of the file.
TEST(ConfinedCheck, AFindingFileIsReadOnlyWhenItIsOneOfOurs) {
  parlox_testkit::TempDir dir;
  EXPECT_EQ(finding_file(dir.path(), "../x"), std::nullopt);
  EXPECT_EQ(finding_file(dir.path(), ".."), std::nullopt);
  const fs::path file = *finding_file(dir.path(), kEngineAgent);
  fs::create_directories(file.parent_path());
  // The first text has one line where two are needed; the other two lack the final newline, even
  // though the last of them names both runtime and program.
  for (const char* text : {"codex\n", "codex\n/opt/codex\n/opt/npm", "codex\n/opt/codex"}) {
    SCOPED_TRACE(text);
    std::ofstream(file) << text;
    EXPECT_EQ(read_finding(dir.path(), kEngineAgent), std::nullopt);
  }
  // The smallest change that makes a finding valid is the closing newline; lines after the second
  // become read folders in file order.
  std::ofstream(file) << "codex\n/opt/codex\n/opt/npm\n/opt/node\n";
  EXPECT_EQ(read_finding(dir.path(), kEngineAgent),
            (ConfinedFinding{"codex", "/opt/codex", {"/opt/npm", "/opt/node"}, std::nullopt}));
  // The `refused ` line is taken out of the list of read folders and loses its prefix.
  std::ofstream(file) << "codex\n/opt/codex\n/opt/npm\nrefused /w/docs\n";
  EXPECT_EQ(read_finding(dir.path(), kEngineAgent),
            (ConfinedFinding{"codex", "/opt/codex", {"/opt/npm"}, "/w/docs"}));
  // The link's target holds a valid finding, so getting nothing back shows that the link itself is
  // not followed.
  fs::remove(file);
  fs::create_symlink(dir.path() / "elsewhere", file);
  std::ofstream(dir.path() / "elsewhere") << "codex\n/opt/codex\n";
  EXPECT_EQ(read_finding(dir.path(), kEngineAgent), std::nullopt);
}

// Runs real commands through the system's probes, with a limit short enough for the hanging one to
// be ended by it.
TEST(SystemProbes, AConfinedRunPassesFailsWithItsOutputOrIsEndedAtItsLimit) {
  auto probes = system_probes();
  parlox_testkit::TempDir dir;
  struct Case {
    const char* name;
    Command command;
    CheckResult result;
    std::string output;
  };
  // The kept output is the first 1,000 bytes. The second command writes a 26-byte line and then
  // 2,000 times `x`, so 974 of them remain. The first command checks its folder against `$0` and
  // expects `HOME` to be absent, because the child gets just the environment it was given.
  const std::vector<Case> cases = {
      {"exit 0 in its folder, from its own environment",
       {"/bin/sh",
        {"-c", "test \"$(pwd -P)\" = \"$0\" && test \"$ONLY\" = yes && test -z \"$HOME\""},
        {{"ONLY", "yes"}}},
       CheckResult::kPassed,
       ""},
      {"exit 1 with the start of its error output",
       {"/bin/sh",
        {"-c",
         "echo 'Error: Cannot find module' >&2; head -c 2000 /dev/zero | tr '\\0' x >&2; "
         "exit 1"},
        {}},
       CheckResult::kFailed,
       "Error: Cannot find module\n" + std::string(1'000 - 26, 'x')},
      {"a version command that hangs",
       {"/bin/sh", {"-c", "sleep 60"}, {}},
       CheckResult::kFailed,
       ""},
      {"no such program", {"/parlox-no-such-program", {}, {}}, CheckResult::kNotStarted, ""},
  };
  // Copied, because the first case is completed below with a path that exists only at run time.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // With `sh -c`, the argument after the script becomes `$0`. The path is canonical because the
    // script compares it with `pwd -P`, which resolves links.
    if (c.command.args.size() == 2 && c.result == CheckResult::kPassed) {
      c.command.args.push_back(fs::canonical(dir.path()).string());
    }
    const auto started = std::chrono::steady_clock::now();
    const auto got = parlox_testkit::run_async([&]() -> asio::awaitable<ConfinedRun> {
      co_return co_await probes->run_confined(c.command, dir.path(),
                                              std::chrono::milliseconds(300));
    });
    EXPECT_EQ(got.result, c.result);
    // For a program that cannot be started the result alone is checked, not the text that comes
    // with it.
    if (c.result != CheckResult::kNotStarted) {
      EXPECT_EQ(got.output, c.output);
    }
    // Far below the minute the hanging command would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

}  // namespace
}  // namespace parlox_client::tasks
