// Runtime health: the ordered probe for every kind of runtime, the recorded problem and its
// re-probe at most once per scheduling pass, and the machine's own check commands and bot
// ready request.
#include "client/tasks/health.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "client/state/config.hpp"
#include "client/tasks/task_manager.hpp"
#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
using parlox_testkit::EngineHome;

// Runs one check to its end, then reads the problem under the mutex that check_health writes it
// under. The tests thus compare what the engine recorded, since check_health itself returns
// nothing.
std::optional<std::string> health_problem(EngineHome& home) {
  home.run([&]() -> asio::awaitable<void> { co_await check_health(home.engine()); });
  std::lock_guard held(home.engine().health_mutex);
  return home.engine().health.problem;
}

// Each row scripts the fake probes and the launcher, then compares the recorded code. Rows where
// several things are wrong at once pin the order of the steps in probe().
TEST(Health, OrderedProbeForEveryKindOfRuntime) {
  using R = CheckResult;
  struct Case {
    const char* name;
    const char* runtime;
    bool sandbox;
    std::vector<R> checks;  // answers of the check commands
    std::function<void(EngineHome&)> setup;
    std::optional<std::string> problem;
  };
  const auto nothing = [](EngineHome&) {};
  // A default section is enough: probe() asks the fake whether the credential is usable, so for
  // these rows the section only has to exist.
  const auto budget = [](EngineHome& h) {
    h.engine().agent_settings.model_call_budget = config::ModelCallBudget{};
  };
  // The three rows without a sandbox expect the same code because the launcher is asked before the
  // runtime's kind is looked at. The metered one has a budget, so nothing but the sandbox can be
  // its problem.
  const std::vector<Case> cases = {
      {"a healthy local runtime", "codex", true, {R::kPassed, R::kPassed}, nothing, std::nullopt},
      {"no sandbox, local", "codex", false, {}, nothing, "sandbox_unavailable"},
      {"no sandbox, bot", "vexo-bot", false, {}, nothing, "sandbox_unavailable"},
      {"no sandbox, metered", "metered-api", false, {}, budget, "sandbox_unavailable"},
      {"the program is missing", "codex", true, {R::kNotStarted}, nothing, "runtime_missing"},
      {"the first check fails or hangs", "codex", true, {R::kFailed}, nothing, "runtime_missing"},
      {"a later check fails or hangs",
       "codex",
       true,
       {R::kPassed, R::kFailed},
       nothing,
       "auth_expired"},
      {"no login variable set",
       "gemini",
       true,
       {R::kPassed, R::kPassed},
       [](EngineHome& h) { h.engine().tmpl.login_env = {"PARLOX_TEST_NO_SUCH_LOGIN_VAR"}; },
       "auth_expired"},
      {"no model key in the runtime's store",
       "openclaw",
       true,
       {R::kPassed, R::kPassed},
       [](EngineHome& h) {
         // runtime_check asks model_keys only when include_config has a store_path. Without these
         // two lines the false answer set below would never be consulted.
         h.engine().tmpl.include_config = parlox_runtime::include_config::IncludeConfig{};
         h.engine().tmpl.include_config->store_path = "~/.openclaw/state.sqlite";
         h.probes().set_model_keys(false);
       },
       "auth_expired"},
      {"the bot is not ready",
       "vexo-bot",
       true,
       {},
       [](EngineHome& h) { h.probes().set_bot_ready(false); },
       "runtime_missing"},
      {"the bot is ready", "vexo-bot", true, {}, nothing, std::nullopt},
      {"metered without a budget section", "metered-api", true, {}, nothing, "auth_expired"},
      {"metered without a usable key",
       "metered-api",
       true,
       {},
       [&](EngineHome& h) {
         // With the section present, the unusable credential is the one reason left for
         // "auth_expired"; without it this row would repeat the one above.
         budget(h);
         h.probes().set_model_credential(false);
       },
       "auth_expired"},
      {"metered with a key", "metered-api", true, {}, budget, std::nullopt},
      {"outbound-only skips every probe",
       "codex",
       false,
       {R::kNotStarted},
       [](EngineHome& h) { h.engine().outbound_only = true; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home;
    // probe() picks its branch by the template's name, so changing the name is enough to turn the
    // same engine into another kind of runtime.
    home.engine().tmpl.name = c.runtime;
    // The position decides the code: a failure of the first command is "runtime_missing", a
    // failure of the second "auth_expired" unless a login key stands in for it.
    home.engine().tmpl.health = {{"--version"}, {"login", "status"}};
    home.launcher().set_available(c.sandbox);
    home.probes().script(c.checks);
    // Runs last so that a row can override the template fields and probe answers set above.
    c.setup(home);
    EXPECT_EQ(health_problem(home), c.problem);
    // health_problem has released the mutex by now. This guard is declared after `home`, so it
    // lets go before the engine is destroyed.
    std::lock_guard held(home.engine().health_mutex);
    // Holds for healthy and outbound-only rows too: check_health stamps the time and clears
    // `recheck` whatever the probe found.
    EXPECT_TRUE(home.engine().health.checked_at.has_value());
    EXPECT_FALSE(home.engine().health.recheck);
  }
}

// The check commands run outside every sandbox: a runtime whose files a task could have changed
// (in a workspace, in the program home, or found through a link that leads there) is unusable
// with the fix that names the folder, nothing of it is run, and the problem is kept for status
// until the runtime is out of reach again.
TEST(Health, ARuntimeATaskCouldChangeIsNeverRunOutsideTheSandbox) {
  namespace fs = std::filesystem;
  const parlox_testkit::TempDir outside;
  // The resolved path serves both as the workspace in the configuration and as the folder expected
  // in the fix, so a link in the temporary folder's own path cannot make the two differ.
  const fs::path ws = fs::canonical(outside.path()) / "code";
  fs::create_directories(ws / "tools");
  // Both members are functions because each row gets its own EngineHome, whose folder is known
  // only inside the loop.
  struct Case {
    const char* name;
    std::function<std::string(EngineHome&)> program;  // the program the template names
    std::function<fs::path(EngineHome&)> folder;      // the folder the fix names
  };
  // Creates a script that would pass a version check if it were run, so its location is the only
  // ground for refusing it. The stream is a temporary and is closed at the end of its statement,
  // before the permissions change.
  const auto executable = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho 1.0\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  };
  const Case cases[] = {
      {"in a workspace", [&](EngineHome&) { return executable(ws / "tools/codex").string(); },
       [&](EngineHome&) { return ws; }},
      {"in the program home",
       [&](EngineHome& h) { return executable(h.home() / "bin/codex").string(); },
       [&](EngineHome& h) { return fs::canonical(h.home()); }},
      {"a link of the owner's into a workspace",
       [&](EngineHome&) {
         executable(ws / "tools/codex");
         // The link itself lies outside the workspace and only its target is inside, so a check
         // that looked at the named path alone would miss it.
         const fs::path link = fs::canonical(outside.path()) / "bin/codex";
         fs::create_directories(link.parent_path());
         // create_symlink throws when the name is taken; removing a name that does not exist is no
         // error.
         fs::remove(link);
         fs::create_symlink(ws / "tools/codex", link);
         return link.string();
       },
       [&](EngineHome&) { return ws; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHome home("[[workspace]]\nname = \"code\"\npath = \"" + ws.string() + "\"\n");
    // The program has to be made after the home, because one of the rows places it inside that
    // home.
    home.engine().tmpl.program = c.program(home);
    home.engine().tmpl.health = {{"--version"}, {"login", "status"}};
    EXPECT_EQ(health_problem(home), "runtime_missing");
    // runtime_check returns before its first command, but probe() still goes on to
    // check_confined_start with the code it found. Both lists are therefore checked: neither a
    // plain nor a confined run may have started.
    EXPECT_THAT(home.probes().checks(), testing::IsEmpty());
    EXPECT_THAT(home.probes().confined(), testing::IsEmpty());
    const auto note = standing_problem(home.home(), home.engine().agent);
    // An assertion that stops the test, because the next lines dereference the note.
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->code, "runtime_missing");
    EXPECT_THAT(note->fix,
                testing::HasSubstr("move the runtime out of " + c.folder(home).string()));

    // Installed elsewhere, it is checked again and healthy: the note goes.
    home.engine().tmpl.program = executable(fs::canonical(outside.path()) / "opt/codex").string();
    // The same engine is checked a second time, so this covers the change from a recorded problem
    // to none, which is what makes check_health drop the note.
    EXPECT_EQ(health_problem(home), std::nullopt);
    // Both entries come from this second check, one for each health command, since the list was
    // empty after the first.
    EXPECT_EQ(home.probes().checks().size(), 2u);
    EXPECT_EQ(standing_problem(home.home(), home.engine().agent), std::nullopt);
  }
}

// Compares the whole CheckCommand, so a missing or an extra environment variable fails the test
// just as a wrong argument does.
TEST(Health, CheckCommandsRunOnceEachWithTheFixedEnvironment) {
  EngineHome home;
  auto& tmpl = home.engine().tmpl;
  tmpl.program = "/opt/codex";
  tmpl.health = {{"--version"}, {"login", "status"}};
  // Values with a '{' are left out of a check's environment, as there is no task to fill them
  // from: FIXED stays and RUN is dropped.
  tmpl.env = {{"FIXED", "1"}, {"RUN", "{task_id}"}};
  // For a template named codex, an absolute seed source whose target is auth.json sets CODEX_HOME
  // to the source's folder, here /home/o/.codex.
  tmpl.seeds = {{"/home/o/.codex/auth.json", "auth.json", true}};
  // One answer is enough: the failed first command ends the check, so `login status` is never
  // asked. ElementsAre below would fail on a second entry.
  home.probes().script({CheckResult::kFailed});
  EXPECT_EQ(health_problem(home), "runtime_missing");
  const std::map<std::string, std::string> env{{"CODEX_HOME", "/home/o/.codex"}, {"FIXED", "1"}};
  EXPECT_THAT(home.probes().checks(),
              testing::ElementsAre(CheckCommand{"/opt/codex", {"--version"}, env}));
}

// unhealthy() compares the pass stored with the last check to the engine's current pass. The test
// moves that counter by hand and counts the probes that follow.
TEST(Health, RecordedProblemIsReProbedOncePerPass) {
  EngineHome home;
  // With a single check command each probe makes one call, so calls() counts probes.
  home.engine().tmpl.health = {{"--version"}};
  // Two failures cover the first check and the re-probe of the next pass. The third probe runs
  // past the script and is expected to pass.
  home.probes().script({CheckResult::kFailed, CheckResult::kFailed});
  EXPECT_EQ(health_problem(home), "runtime_missing");
  const auto ask = [&] {
    std::optional<std::string> out;
    home.run([&]() -> asio::awaitable<void> { out = co_await unhealthy(home.engine()); });
    return out;
  };
  // In the pass of the check, and again in it: no new probe.
  EXPECT_EQ(ask(), "runtime_missing");
  EXPECT_EQ(ask(), "runtime_missing");
  // Still the call made by health_problem: both questions fell into the pass that check had
  // recorded.
  EXPECT_EQ(home.probes().calls(), 1);
  // The next pass probes once; the runtime works again and is seen healthy at once.
  home.engine().pass.fetch_add(1);
  // The second probe takes the second scripted failure, so the problem stays.
  EXPECT_EQ(ask(), "runtime_missing");
  home.engine().pass.fetch_add(1);
  EXPECT_EQ(ask(), std::nullopt);
  // With no problem recorded, unhealthy() returns before it looks at the pass, so this question
  // adds no call to the three counted below.
  EXPECT_EQ(ask(), std::nullopt);
  EXPECT_EQ(home.probes().calls(), 3);
}

// What `status` shows while the daemon runs: the problem of the last check with its fix, kept
// from the first check on (replacing what an earlier daemon left) and gone once healthy.
TEST(Health, TheProblemIsKeptForStatusWhileItHolds) {
  // Both variables are pinned because runtime_check reads the real environment. A CODEX_API_KEY
  // set on the machine running the test would let the failed login check count as passed, and no
  // problem would be recorded.
  parlox_testkit::EnvGuard openai("OPENAI_API_KEY", "sk-test");
  parlox_testkit::EnvGuard codex("CODEX_API_KEY", nullptr);
  EngineHome home;
  home.engine().tmpl.name = "codex";
  // login_keys narrows this list to CODEX_API_KEY for codex. OPENAI_API_KEY is then a key that is
  // set but not taken as a login, which is the case login_fix words a fix for.
  home.engine().tmpl.key_env = {"OPENAI_API_KEY", "CODEX_API_KEY"};
  home.engine().tmpl.health = {{"--version"}, {"login", "status"}};
  const auto kept = [&] { return standing_problem(home.engine().home, home.engine().agent); };
  const auto file = home.engine().home / "health" / home.engine().agent;
  std::filesystem::create_directories(file.parent_path());
  // Plays the file of an earlier daemon: a code line and an empty fix line. In these 17 characters
  // the first newline is at 15 and the second at 16, the last position, so standing_problem
  // accepts it with an empty fix.
  std::ofstream(file) << "runtime_missing\n\n";
  ASSERT_EQ(kept(), (RuntimeProblem{"runtime_missing", ""}));

  home.probes().script({CheckResult::kPassed, CheckResult::kPassed});
  // The engine had no problem before and has none now, so the result alone is no change. The old
  // file goes because `checked_at` was still unset, which makes the first check write its result
  // in any case.
  EXPECT_EQ(health_problem(home), std::nullopt);
  EXPECT_EQ(kept(), std::nullopt);

  home.probes().script({CheckResult::kPassed, CheckResult::kFailed});
  // From here on the file follows changes only: healthy to "auth_expired" writes it, and the
  // return to healthy below removes it.
  EXPECT_EQ(health_problem(home), "auth_expired");
  const auto problem = kept();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(problem->code, "auth_expired");
  EXPECT_THAT(problem->fix, testing::HasSubstr("set CODEX_API_KEY"));

  home.probes().script({CheckResult::kPassed, CheckResult::kPassed});
  EXPECT_EQ(health_problem(home), std::nullopt);
  EXPECT_EQ(kept(), std::nullopt);
}

// Covers the three outcomes of paused_on: false, true, and an error when the query finds no row.
TEST(Health, PausedReadsTheAgentsRow) {
  EngineHome home;
  const auto paused_now = [&] {
    std::expected<bool, error::Error> out;
    home.run([&]() -> asio::awaitable<void> { out = co_await paused(home.engine()); });
    return out;
  };
  // Comparing an expected with a plain bool is true only when it holds that value, so a failed
  // read cannot pass for "not paused".
  EXPECT_EQ(paused_now(), false);
  home.execute("UPDATE agents SET paused = 1");
  EXPECT_EQ(paused_now(), true);
  // SQLite would otherwise be able to refuse the delete because of rows that refer to the agent.
  home.execute("PRAGMA foreign_keys = OFF");
  home.execute("DELETE FROM agents");
  EXPECT_FALSE(paused_now().has_value());
}

// Starts real processes through system_probes(), unlike the engine tests above, which script their
// answers.
TEST(SystemProbes, CheckCommandsPassFailHangOrNeverStart) {
  auto probes = system_probes();
  struct Case {
    const char* name;
    CheckCommand command;
    CheckResult result;
    std::string output = {};
  };
  // The hanging row expects kFailed and the missing program kNotStarted; runtime_check treats the
  // two differently for a later command, where only a failure can be excused by a login key.
  const std::vector<Case> cases = {
      {"exit 0", {"/bin/sh", {"-c", "exit 0"}, {}}, CheckResult::kPassed},
      {"exit 3", {"/bin/sh", {"-c", "exit 3"}, {}}, CheckResult::kFailed},
      {"the added variable is seen",
       {"/bin/sh", {"-c", "test \"$PROBE_VALUE\" = yes"}, {{"PROBE_VALUE", "yes"}}},
       CheckResult::kPassed},
      {"no such program", {"parlox-no-such-program", {}, {}}, CheckResult::kNotStarted},
      {"hangs past the limit", {"/bin/sh", {"-c", "sleep 30"}, {}}, CheckResult::kFailed},
      {"prints its version",
       {"/bin/sh", {"-c", "echo 1.19.5; echo noise >&2"}, {}},
       CheckResult::kPassed,
       "1.19.5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto got = parlox_testkit::run_async([&]() -> asio::awaitable<CheckRun> {
      // The limit is far below the 30 seconds the hanging row sleeps, so that row returns in time
      // only if the child is not waited for to its end.
      co_return co_await probes->run_check(c.command, std::chrono::milliseconds(300));
    });
    EXPECT_EQ(got.result, c.result);
    // An exact match: the line's newline is kept, and the "noise" written to standard error must
    // not appear.
    EXPECT_EQ(got.output, c.output);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
}

// A program at `path` that answers `--version` with `version` and exit status `version_exit`,
// fails `login status` saying "Not logged in" (codex as a user with only an API key has it) and
// fails everything else.
std::string fake_cli(parlox_testkit::TempDir& dir, const std::string& name,
                     const std::string& version, int version_exit) {
  // The name carries the version and the exit status, so rows that share one folder but differ in
  // these get scripts of their own.
  const auto path = dir.write(name + "-" + version + "-" + std::to_string(version_exit),
                              "#!/bin/sh\n"
                              "if [ \"$1\" = --version ]; then echo " +
                                  version + "; exit " + std::to_string(version_exit) +
                                  "; fi\n"
                                  "if [ \"$1 $2\" = \"login status\" ]; then echo 'Not logged "
                                  "in'; exit 1; fi\n"
                                  "exit 2\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path.string();
}

// Runs runtime_check with real processes and real environment variables. `login status` of the
// fake program always fails, so whether a row is healthy depends on the key variable alone once
// `--version` has passed.
TEST(SystemProbes, AKeyVariableStandsInForTheLoginOfACodexNeverLoggedInOnlyWhenCodexTakesIt) {
  parlox_testkit::TempDir dir;
  struct Case {
    const char* name;
    const char* variable;  // set to `value`; the other key variable stays unset
    const char* value;
    int version_exit;
    bool exported_keys;
    std::optional<std::string> problem;
    const char* fix;  // a part of the fix; empty: none
  };
  // An empty variable counts as unset. An exit status of 1 fails the first command, which no key
  // excuses. With exported keys, key_reaches_run is false and login_fix stays empty, so the last
  // row gets the code without a fix.
  const Case cases[] = {
      {"no key", "OPENAI_API_KEY", nullptr, 0, false, "auth_expired", ""},
      {"OPENAI_API_KEY, which `codex exec` does not take as a login", "OPENAI_API_KEY", "sk-test",
       0, false, "auth_expired",
       "`codex exec` does not take OPENAI_API_KEY as a login: set CODEX_API_KEY"},
      {"CODEX_API_KEY", "CODEX_API_KEY", "sk-test", 0, false, std::nullopt, ""},
      {"an empty key", "CODEX_API_KEY", "", 0, false, "auth_expired", ""},
      {"a key does not stand in for the program", "CODEX_API_KEY", "sk-test", 1, false,
       "runtime_missing", ""},
      {"keys exported per run are not handed on whole", "CODEX_API_KEY", "sk-test", 0, true,
       "auth_expired", ""},
  };
  auto probes = system_probes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parlox_testkit::EnvGuard openai("OPENAI_API_KEY", nullptr);
    parlox_testkit::EnvGuard codex("CODEX_API_KEY", nullptr);
    // Must come after the two guards that clear the variables, since it sets one of them again; a
    // null value leaves it unset.
    parlox_testkit::EnvGuard key(c.variable, c.value);
    // A copy of the built-in template, so the changes made for one row do not reach the next.
    auto tmpl = *parlox_runtime::builtin::template_("codex");
    tmpl.program = fake_cli(dir, "codex", "codex-cli 0.177.3", c.version_exit);
    if (c.exported_keys) {
      // key_reaches_run and login_fix look only at whether this is set, not at the words in it.
      tmpl.credentials_export = parlox_runtime::template_::Strings{"auth", "export"};
    }
    const auto got =
        parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<RuntimeProblem>> {
          // The home is a subfolder beside the script, not its parent. A program inside the home
          // would be refused as "runtime_missing" before any command ran.
          co_return co_await runtime_check(tmpl, *probes, std::chrono::seconds(20),
                                           dir.path() / "home", config::Settings{});
        });
    EXPECT_EQ(got ? std::optional(got->code) : std::nullopt, c.problem);
    if (got) {
      if (*c.fix == '\0') {
        EXPECT_EQ(got->fix, "");
      } else {
        EXPECT_THAT(got->fix, testing::HasSubstr(c.fix));
      }
    }
  }
}

TEST(SystemProbes, AnOpencodeOlderThanTwoIsUnusableWithItsFix) {
  parlox_testkit::TempDir dir;
  struct Case {
    const char* version;  // what `opencode --version` prints
    std::optional<std::string> problem;
  };
  // The number is the first run of digits in the line: "v1.0.0" gives 1, "0.5.29" gives 0, and
  // "opencode 12.1" gives 12, not 1. A line without digits, such as "dev", is let through.
  const Case cases[] = {
      {"1.19.5", "runtime_missing"},   {"v1.0.0", "runtime_missing"},
      {"0.5.29", "runtime_missing"},   {"2.0.0", std::nullopt},
      {"opencode 12.1", std::nullopt}, {"dev", std::nullopt},  // nothing to tell by
  };
  auto probes = system_probes();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto tmpl = *parlox_runtime::builtin::template_("opencode");
    // The exit status is 0 because the version is looked at only after the first command has
    // passed; a failure would give the same code without this fix.
    tmpl.program = fake_cli(dir, "opencode", c.version, 0);
    const auto got =
        parlox_testkit::run_async([&]() -> asio::awaitable<std::optional<RuntimeProblem>> {
          co_return co_await runtime_check(tmpl, *probes, std::chrono::seconds(20),
                                           dir.path() / "home", config::Settings{});
        });
    EXPECT_EQ(got ? std::optional(got->code) : std::nullopt, c.problem);
    if (got) {
      EXPECT_THAT(got->fix, testing::HasSubstr("install opencode 2 or later"));
    }
  }
}

// A bot socket that answers one request with `status_line`.
class FakeBot {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, even if accept has not been reached yet.
  FakeBot(const std::filesystem::path& path, std::string status_line) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the structure is zeroed, so the path
    // stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, status_line = std::move(status_line)] {
      // Serves a single connection. A negative result is also how the thread ends when the
      // destructor shuts the socket down before a client came.
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      char buffer[512];
      (void)::recv(client, buffer, sizeof buffer, 0);
      const std::string reply = status_line + "\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  // The shutdown wakes a thread still waiting in accept, without which join could block forever.
  // The descriptor is closed only after the join, so the thread never uses a closed or reused
  // number.
  ~FakeBot() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// ask_bot reads the four characters from position 8 of the status line: " 200" in "HTTP/1.1 200
// OK" counts as ready, " 503" does not.
TEST(SystemProbes, BotReadyOnlyOnStatus200) {
  auto probes = system_probes();
  struct Case {
    const char* name;
    const char* socket;  // nullptr: no socket at all
    const char* status;
    bool ready;
  };
  // The fallback name is tried only when vexo.sock does not exist, so the second row creates
  // nothing but vexo-bot.sock. In the last row neither exists and the connection fails.
  const std::vector<Case> cases = {
      {"200 on vexo.sock", "vexo.sock", "HTTP/1.1 200 OK", true},
      {"200 on the fallback socket", "vexo-bot.sock", "HTTP/1.1 200 OK", true},
      {"503", "vexo.sock", "HTTP/1.1 503 Service Unavailable", false},
      {"no socket", nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row keeps an earlier row's socket file from being found. The bot is
    // declared after it and so is stopped before the folder object is destroyed.
    parlox_testkit::TempDir dir;
    std::optional<FakeBot> bot;
    if (c.socket != nullptr) {
      bot.emplace(dir.path() / c.socket, c.status);
    }
    const bool ready = parlox_testkit::run_async([&]() -> asio::awaitable<bool> {
      co_return co_await probes->bot_ready(dir.path(), std::chrono::milliseconds(2'000));
    });
    EXPECT_EQ(ready, c.ready);
  }
}

}  // namespace
}  // namespace parlox_client::tasks
