#include "client/launch/runtime_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/builtin.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::runtime_home {
namespace {

using RunValues = parlox_runtime::include_config::Run;
using parlox_testkit::CapturedLog;
using parlox_testkit::EnvGuard;
using parlox_testkit::TempDir;
using testing::HasSubstr;
using testing::Not;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

std::set<std::string> gateway_dirs() {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/tmp")) {
    if (e.path().filename().string().starts_with("vm-")) {
      out.insert(e.path().string());
    }
  }
  return out;
}

// A fresh owner home (HOME) and a run home below a separate daemon home.
class RuntimeHomeTest : public testing::Test {
 protected:
  RuntimeHomeTest()
      : owner_(tmp_.path() / "owner"),
        run_home_(tmp_.path() / "daemon/runtimes/agent/peer"),
        home_var_("HOME", owner_.c_str()) {
    fs::create_directories(owner_);
    fs::create_directories(workspace_);
  }

  Template builtin(std::string_view name) {
    auto t = parlox_runtime::builtin::template_(name);
    EXPECT_TRUE(t.has_value()) << name;
    return t.value_or(Template{});
  }

  std::expected<RuntimeHome, error::Error> prepare_for(
      const Template& t, Env& env, const parlox_runtime::include_config::ProviderKeys& keys = {}) {
    return prepare(t, run_home_, env, nullptr, run_, keys, lent_);
  }

  TempDir tmp_;
  fs::path owner_;
  fs::path run_home_;
  fs::path workspace_ = tmp_.path() / "work";
  RunValues run_{(tmp_.path() / "work").string(), (tmp_.path() / "scratch").string(), std::nullopt,
                 std::nullopt};
  std::shared_ptr<Lent> lent_ = std::make_shared<Lent>();
  EnvGuard home_var_;
};

// The owner's login file each built-in runtime lends to its runs here, below HOME, and the
// copy's name in the run home that the runtime's home variable points at.
struct LoginFile {
  const char* runtime;
  const char* owner;
  const char* copy;
  const char* home_env;
  const char* login;    // a login as the runtime writes it
  const char* renewed;  // the same login renewed
};

std::vector<LoginFile> login_files() {
  std::vector<LoginFile> out = {
      {"codex", ".codex/auth.json", "auth.json", "CODEX_HOME",
       R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"old","account_id":"a"}})",
       R"({"OPENAI_API_KEY":null,"tokens":{"access_token":"renewed","account_id":"a"}})"}};
#if defined(__linux__)
  out.push_back({"claude", ".claude/.credentials.json", ".credentials.json", "CLAUDE_CONFIG_DIR",
                 R"({"claudeAiOauth":{"accessToken":"old","expiresAt":1}})",
                 R"({"claudeAiOauth":{"accessToken":"renewed","expiresAt":2}})"});
#endif
  return out;
}

TEST(RuntimeHomeInside, NamesNeverLeaveTheBase) {
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"x", "/b/x"},       {"a/x", "/b/a/x"},      {"../x", "/b/x"},
      {"/etc/x", "/b/x"},  {"./x", "/b/x"},        {"", std::nullopt},
      {"/", std::nullopt}, {"a/..", std::nullopt}, {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = inside("/b", c.name);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->string(), *c.want);
    } else {
      EXPECT_FALSE(got.has_value()) << *got;
    }
  }
}

TEST_F(RuntimeHomeTest, WithoutAHomeVariableNothingIsMade) {
  Template t;
  t.name = "plain";
  t.home_dirs = {"backups"};
  t.seeds = {{"~/.plain/auth.json", "auth.json", true}};
  tmp_.write("owner/.plain/auth.json", "login");
  Env env;
  auto home = prepare_for(t, env);
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->writable, std::vector<std::string>{(run_home_ / "backups").string()});
  EXPECT_TRUE(home->hosts.empty());
  EXPECT_TRUE(home->seeded.empty());
  EXPECT_TRUE(home->created.empty());
  EXPECT_TRUE(env.empty());
  EXPECT_FALSE(fs::exists(run_home_));
}

TEST_F(RuntimeHomeTest, ConcurrentRunsShareOneCopyUntilTheLastGivesItBack) {
  tmp_.write("owner/.codex/auth.json", R"({"token":"t1"})");
  const Template t = builtin("codex");
  const fs::path copy = run_home_ / "auth.json";
  Env env1, env2;
  auto first = prepare_for(t, env1);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(env1.at("CODEX_HOME"), run_home_.string());
  EXPECT_EQ(mode_of(run_home_), 0700u);
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_EQ(slurp(copy), R"({"token":"t1"})");

  // The owner's file changes before the second run: the existing copy is reused untouched.
  tmp_.write("owner/.codex/auth.json", R"({"token":"t2"})");
  auto second = prepare_for(t, env2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(lent_->count(copy), 2u);
  EXPECT_EQ(slurp(copy), R"({"token":"t1"})");

  first->finish();
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(lent_->count(copy), 1u);
  first->finish();  // a second call does nothing
  EXPECT_EQ(lent_->count(copy), 1u);

  second.value() = RuntimeHome();  // dropping the home finishes it
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(lent_->count(copy), 0u);
  EXPECT_EQ(slurp(owner_ / ".codex/auth.json"), R"({"token":"t2"})");
}

TEST_F(RuntimeHomeTest, EachLoginFileIsLentToTheRunAndARenewalWrittenBackWhole) {
  for (const auto& login : login_files()) {
    SCOPED_TRACE(login.runtime);
    const fs::path owner = tmp_.write(fs::path("owner") / login.owner, login.login);
    fs::permissions(owner, fs::perms::owner_read | fs::perms::owner_write);
    Env env;
    auto home = prepare_for(builtin(login.runtime), env);
    ASSERT_TRUE(home.has_value()) << home.error();
    EXPECT_EQ(env.at(login.home_env), run_home_.string());
    const fs::path copy = run_home_ / login.copy;
    EXPECT_EQ(slurp(copy), login.login);
    EXPECT_EQ(mode_of(copy), 0600u);

    // The runtime renews its login in the run home; the run's end writes it back by renaming
    // a whole new file into place, so the owner never sees half a login.
    std::ofstream(copy, std::ios::trunc) << login.renewed;
    const ino_t before = inode_of(owner);
    home->finish();
    EXPECT_EQ(slurp(owner), login.renewed);
    EXPECT_NE(inode_of(owner), before);
    EXPECT_EQ(mode_of(owner), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
    for (const auto& e : fs::directory_iterator(owner.parent_path())) {
      EXPECT_THAT(e.path().string(), Not(HasSubstr("parlox-partial")));
    }
  }
}

#if defined(__linux__)
// claude is lent its login as a file: its own file tools are denied that copy, by its real path,
// and the settings that deny it; a run that rewrites the settings finds them again at the next.
TEST_F(RuntimeHomeTest, ClaudesFileToolsAreDeniedItsLoginCopy) {
  tmp_.write("owner/.claude/.credentials.json", R"({"claudeAiOauth":{"accessToken":"a"}})");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Env env;
    auto home = prepare_for(builtin("claude"), env);
    ASSERT_TRUE(home.has_value()) << home.error();
    const auto settings = nlohmann::json::parse(slurp(run_home_ / "settings.json"));
    const std::string at = fs::canonical(run_home_).string();
    EXPECT_EQ(
        settings["permissions"]["deny"],
        nlohmann::json({"Read(/" + at + "/.credentials.json)",
                        "Edit(/" + at + "/.credentials.json)", "Edit(/" + at + "/settings.json)"}));
    home->finish();
    std::ofstream(run_home_ / "settings.json", std::ios::trunc) << "{}";
  }
}
#endif

// Logins of one shape, told apart by their token.
constexpr const char* kA = R"({"token":"A"})";
constexpr const char* kB = R"({"token":"B"})";
constexpr const char* kB2 = R"({"token":"B2"})";
constexpr const char* kC = R"({"token":"C"})";
// Their renewal is the token.
const parlox_runtime::template_::Renewal kTokenRenews{{"/token"}, {}};

TEST_F(RuntimeHomeTest, SyncActsOnADifferenceSeenTwiceAndTheOwnerWins) {
  struct Case {
    std::string_view name;
    std::string owner, copy;
    bool write_back;
    std::vector<bool> calls;  // the `final` flag of each call
    std::string want_owner, want_copy;
    std::string_view logged;  // empty: nothing logged
  };
  const Case cases[] = {
      {"a renewed copy seen once waits", kA, kB, true, {false}, kA, kB, ""},
      {"a renewed copy seen twice is written back",
       kA,
       kB,
       true,
       {false, false},
       kB,
       kB,
       "the other copy of the login file was updated"},
      {"the final sync writes back at once",
       kA,
       kB,
       true,
       {true},
       kB,
       kB,
       "the other copy of the login file was updated"},
      {"without write-back a renewed copy stays in the home", kA, kB, false, {true}, kA, kB, ""},
      {"both sides changed: the owner's side wins",
       kC,
       kB,
       true,
       {true},
       kC,
       kC,
       "changed on both sides during a task"},
      {"an owner change reaches the copy",
       kC,
       kA,
       false,
       {false, false},
       kC,
       kC,
       "the other copy of the login file was updated"},
      {"an empty copy is never propagated", kA, "", true, {true}, kA, "", ""},
      {"an empty owner file is never propagated", "", kB, true, {true}, "", kB, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    const fs::path owner = dir.write("owner.json", c.owner);
    fs::create_directories(dir.path() / "home");
    const fs::path copy = dir.write("home/auth.json", c.copy);
    Seeded s{owner, copy, kA, std::nullopt, c.write_back, dir.path() / "home", kTokenRenews};
    for (bool final : c.calls) {
      s.sync(final);
    }
    EXPECT_EQ(slurp(owner), c.want_owner);
    EXPECT_EQ(slurp(copy), c.want_copy);
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
    if (c.want_owner == c.want_copy) {
      EXPECT_EQ(s.baseline, c.want_owner);
      EXPECT_FALSE(s.pending.has_value());
    }
  }
}

TEST_F(RuntimeHomeTest, APairThatChangesBetweenCallsStartsOver) {
  TempDir dir;
  const fs::path owner = dir.write("owner.json", kA);
  fs::create_directories(dir.path() / "home");
  const fs::path copy = dir.write("home/auth.json", kB);
  Seeded s{owner, copy, kA, std::nullopt, true, dir.path() / "home", kTokenRenews};
  s.sync(false);
  dir.write("home/auth.json", kB2);
  s.sync(false);
  EXPECT_EQ(slurp(owner), kA);
  s.sync(false);
  EXPECT_EQ(slurp(owner), kB2);
}

// Two runs share one copy: the renewal one of them writes back is no change on both sides for
// the other, which leaves the runtime's own members in the copy and says nothing.
TEST_F(RuntimeHomeTest, ARenewalTakenByOneRunSharingTheCopyIsInStepForTheOther) {
  TempDir dir;
  const std::string old_login = R"({"token":"A","kept":1})";
  const std::string renewed = R"({"token":"B","kept":1,"added":null})";
  const fs::path owner = dir.write("owner.json", old_login);
  const fs::path copy = dir.write("home/auth.json", renewed);
  const auto seeded = [&] {
    return Seeded{owner, copy, old_login, std::nullopt, true, dir.path() / "home", kTokenRenews};
  };
  Seeded first = seeded();
  Seeded second = seeded();
  CapturedLog log;
  first.sync(true);
  EXPECT_EQ(slurp(owner), R"({"token":"B","kept":1})");
  for (int tick = 0; tick < 3; ++tick) {
    second.sync(false);
    first.sync(false);
  }
  second.sync(true);
  first.sync(true);
  EXPECT_EQ(slurp(copy), renewed);
  EXPECT_EQ(slurp(owner), R"({"token":"B","kept":1})");
  EXPECT_EQ(occurrences(log.text(), "the runtime renewed its login"), 1u) << log.text();
  EXPECT_THAT(log.text(), Not(HasSubstr("changed on both sides")));
}

TEST_F(RuntimeHomeTest, ALinkPlantedInPlaceOfTheLoginCopyIsRefused) {
  const fs::path secret = tmp_.write("outside/id_ed25519", "PRIVATE KEY");
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& copy)> plant;
  };
  const Case cases[] = {
      {"a link to a file outside the home",
       [&](const fs::path& copy) { fs::create_symlink(secret, copy); }},
      {"a FIFO", [&](const fs::path& copy) { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }},
      {"a file over the size limit",
       [&](const fs::path& copy) { std::ofstream(copy) << std::string(kMaxLoginFile + 1, 'x'); }},
  };
  for (const auto& login : login_files()) {
    const fs::path owner = tmp_.write(fs::path("owner") / login.owner, "owner-login");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(login.runtime) + ": " + std::string(c.name));
      CapturedLog log;
      Env env;
      auto home = prepare_for(builtin(login.runtime), env);
      ASSERT_TRUE(home.has_value()) << home.error();
      const fs::path copy = run_home_ / login.copy;
      fs::remove(copy);
      c.plant(copy);
      // A run's wait loop syncs every tick; the refusal is told once for the whole run.
      for (int tick = 0; tick < 5; ++tick) {
        home->seeded.at(0).sync(false);
      }
      home->finish();
      EXPECT_EQ(slurp(owner), "owner-login");
      EXPECT_EQ(slurp(secret), "PRIVATE KEY");
      EXPECT_FALSE(fs::exists(fs::symlink_status(copy)));
      EXPECT_EQ(occurrences(log.text(), "the runtime's login copy is not a plain file"), 1u)
          << log.text();
      EXPECT_LE(occurrences(log.text(), "it was not followed"), 1u) << log.text();
      EXPECT_THAT(log.text(), HasSubstr("file=" + copy.string()));
      EXPECT_THAT(log.text(), Not(HasSubstr("login file was updated")));
    }
  }
}

// A run writes its login copy as it likes: of a renewal of the owner's login (the same account)
// only the renewed members go back to the owner's file, once, and anything else is refused, told
// once per run; a copy that renews nothing leaves the owner's file as it is.
TEST_F(RuntimeHomeTest, OnlyTheRenewedMembersOfTheOwnersLoginAreWrittenBack) {
  const std::string claude =
      R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-old","refreshToken":"sk-ant-ort01-old",)"
      R"("expiresAt":1700000000000,"scopes":["user:inference"],"subscriptionType":"pro"}})";
  const std::string codex =
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"id-old","access_token":"at-old",)"
      R"("refresh_token":"rt-old","account_id":"acct-owner"},"last_refresh":"2026-01-01"})";
  const std::string hermes =
      R"({"version":1,"active_provider":"openai-codex","providers":{"openai-codex":{"tokens":)"
      R"({"access_token":"at-old","refresh_token":"rt-old","account_id":"acct-owner"},)"
      R"("last_refresh":"2026-01-01","auth_mode":"chatgpt"}}})";
  const auto with = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string claude_renewed =
      with(with(claude, "oat01-old", "oat01-new"), "1700000000000", "1800000000000");
  enum class Outcome { kWritten, kRefused, kNothing };
  struct Case {
    std::string name;
    std::string runtime;
    std::string owner, copy;
    Outcome outcome;
    std::string want;  // kWritten: the owner's file after
  };
  const Case cases[] = {
      {"claude: a renewed token", "claude", claude, claude_renewed, Outcome::kWritten,
       claude_renewed},
      {"claude: a renewal that adds a member gives its tokens alone", "claude", claude,
       with(claude_renewed, R"("subscriptionType")", R"("rateLimitTier":null,"subscriptionType")"),
       Outcome::kWritten, claude_renewed},
      {"claude: a login of the run's own choosing", "claude", claude,
       R"({"claudeAiOauth":{"accessToken":"ATTACKER"}})", Outcome::kRefused},
      {"claude: a failed renewal that empties the token", "claude", claude,
       with(claude, "sk-ant-oat01-old", ""), Outcome::kRefused},
      {"claude: one member more and nothing renewed", "claude", claude,
       with(claude, R"("subscriptionType")", R"("x":1,"subscriptionType")"), Outcome::kNothing},
      {"claude: not JSON", "claude", claude, "ATTACKER", Outcome::kRefused},
      {"codex: renewed tokens of the same account", "codex", codex,
       with(with(codex, "at-old", "at-new"), "2026-01-01", "2026-02-01"), Outcome::kWritten,
       with(with(codex, "at-old", "at-new"), "2026-01-01", "2026-02-01")},
      {"codex: another account", "codex", codex,
       with(with(codex, "at-old", "at-x"), "acct-owner", "acct-x"), Outcome::kRefused},
      {"codex: another key and nothing renewed", "codex", codex,
       with(codex, "null", R"("sk-proj-peer")"), Outcome::kNothing},
      {"hermes: renewed tokens of the same account", "hermes", hermes,
       with(hermes, "at-old", "at-new"), Outcome::kWritten, with(hermes, "at-old", "at-new")},
      {"hermes: another account", "hermes", hermes,
       with(with(hermes, "at-old", "at-x"), "acct-owner", "acct-x"), Outcome::kRefused},
      {"an owner file that is no JSON object takes nothing back", "claude", "plain-token",
       claude_renewed, Outcome::kRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    const fs::path owner = dir.write("owner/auth.json", c.owner);
    const fs::path copy = dir.write("home/auth.json", c.copy);
    Seeded s{owner,
             copy,
             c.owner,
             std::nullopt,
             true,
             dir.path() / "home",
             builtin(c.runtime).seeds.at(0).renewal};
    s.label = {"runner.owner@node.test", "tsk_1", "bob.other@node.test"};
    // Ticks of the wait loop, then the run's end.
    for (int tick = 0; tick < 4; ++tick) {
      s.sync(false);
    }
    s.sync(true);
    EXPECT_EQ(slurp(owner), c.outcome == Outcome::kWritten ? c.want : c.owner);
    EXPECT_EQ(slurp(copy), c.copy);
    const std::string text = log.text();
    EXPECT_THAT(text, Not(HasSubstr("ATTACKER")));
    EXPECT_THAT(text, Not(HasSubstr("oat01")));
    if (c.outcome == Outcome::kWritten) {
      EXPECT_EQ(occurrences(text, "info the runtime renewed its login"), 1u) << text;
      EXPECT_THAT(text, HasSubstr("agent=runner.owner@node.test"));
      EXPECT_THAT(text, HasSubstr("task=tsk_1"));
      EXPECT_THAT(text, HasSubstr("peer=bob.other@node.test"));
    } else if (c.outcome == Outcome::kRefused) {
      EXPECT_EQ(occurrences(text, "it was not written back"), 1u) << text;
      EXPECT_THAT(text, HasSubstr("task=tsk_1"));
      EXPECT_THAT(text, Not(HasSubstr("login file was updated")));
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

TEST_F(RuntimeHomeTest, HermesWithoutAValidGatewayPortFailsAndGivesEverythingBack) {
  tmp_.write("owner/.hermes/auth.json", "login");
  const Template t = builtin("hermes");
  for (std::optional<std::string> port :
       {std::optional<std::string>(), std::optional<std::string>("0"),
        std::optional<std::string>("abc"), std::optional<std::string>("70000")}) {
    SCOPED_TRACE(port.value_or("(absent)"));
    Env env;
    if (port) {
      env["VEMO_HERMES_PORT"] = *port;
    }
    auto home = prepare_for(t, env);
    ASSERT_FALSE(home.has_value());
    EXPECT_EQ(home.error().display(), "Hermes requires a private gateway port");
    EXPECT_FALSE(fs::exists(run_home_ / "auth.json"));
    EXPECT_FALSE(fs::exists(run_home_ / ".env"));
    EXPECT_EQ(lent_->count(run_home_ / "auth.json"), 0u);
    ASSERT_TRUE(env.contains("XDG_RUNTIME_DIR"));
    EXPECT_FALSE(fs::exists(env.at("XDG_RUNTIME_DIR")));
  }
}

TEST_F(RuntimeHomeTest, HermesGetsItsGatewayDerivedFilesAndHosts) {
  tmp_.write("owner/.hermes/auth.json", "login");
  tmp_.write("owner/.hermes/config.yaml",
             "model:\n  provider: custom\n  base_url: \"https://API.Example.com:8443/v1\"\n"
             "secrets:\n  token: abc\n");
  tmp_.write("owner/.hermes/.env",
             "OPENAI_API_KEY=sk-1\nexport CUSTOM_API_KEY=sk-2\nPATH=/evil\nOTHER=x\n");
  fs::create_directories(owner_ / ".hermes/installs");
  Env env{{"VEMO_HERMES_PORT", "4242"}};
  const auto before = gateway_dirs();
  auto home = prepare_for(builtin("hermes"), env);
  ASSERT_TRUE(home.has_value()) << home.error();
  ASSERT_TRUE(home->gateway.has_value());
  const fs::path gateway = *home->gateway;
  EXPECT_EQ(gateway, fs::canonical(gateway));
  EXPECT_EQ(mode_of(gateway), 0700u);
  // Other test processes make and remove gateways of their own in /tmp at the same time, so
  // only this run's directory is followed.
  EXPECT_FALSE(before.contains(gateway.string()));
  EXPECT_TRUE(gateway_dirs().contains(gateway.string()));
  EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), gateway.string());
  EXPECT_EQ(env.at("HERMES_HOME"), run_home_.string());
  EXPECT_EQ(home->writable, (std::vector<std::string>{(run_home_ / "backups").string(),
                                                      run_home_.string(), gateway.string()}));
  EXPECT_EQ(home->socket_dirs, (std::vector<fs::path>{run_home_, gateway}));
  EXPECT_EQ(home->hosts, std::vector<std::string>{"api.example.com:8443"});

  const std::string config = slurp(run_home_ / "config.yaml");
  EXPECT_THAT(config, HasSubstr("base_url"));
  EXPECT_THAT(config, Not(HasSubstr("secrets")));
  EXPECT_THAT(config, HasSubstr("webapp:\n  enabled: true\n  host: 127.0.0.1\n  port: 4242\n"));
  EXPECT_EQ(mode_of(run_home_ / "config.yaml"), 0600u);
  const std::string dotenv = slurp(run_home_ / ".env");
  EXPECT_THAT(dotenv, Not(HasSubstr("PATH=")));
  EXPECT_THAT(dotenv, Not(HasSubstr("OTHER=")));
  EXPECT_EQ(mode_of(run_home_ / ".env"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(run_home_ / ".no-bundled-skills"));
  EXPECT_TRUE(fs::is_symlink(run_home_ / "installs"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_home_ / "tools")));  // no target directory
  for (const auto& e : fs::directory_iterator(run_home_)) {
    EXPECT_THAT(e.path().string(), Not(HasSubstr("parlox-partial")));
  }

  home->finish();
  EXPECT_FALSE(fs::exists(gateway));
  EXPECT_FALSE(gateway_dirs().contains(gateway.string()));
  for (const char* gone : {"config.yaml", ".env", "auth.json"}) {
    EXPECT_FALSE(fs::exists(run_home_ / gone)) << gone;
  }
  EXPECT_TRUE(fs::exists(run_home_ / ".no-bundled-skills"));
  EXPECT_TRUE(fs::is_symlink(run_home_ / "installs"));
}

TEST_F(RuntimeHomeTest, IncludedConfigurationIsRenderedPrivatelyFromTheCommentedOwnerFile) {
  tmp_.write("owner/.config/opencode/opencode.jsonc",
             "{\n  // the owner's model\n  \"model\": \"anthropic/claude-x\",\n}\n");
  Env env;
  auto home = prepare_for(builtin("opencode"), env, {{"anthropic", "sk-ant-1"}});
  ASSERT_TRUE(home.has_value()) << home.error();
  const fs::path file = run_home_ / "config/opencode/opencode.json";
  ASSERT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_THAT(slurp(file), HasSubstr("anthropic/claude-x"));
  EXPECT_THAT(home->hosts, testing::Contains("api.anthropic.com"));
  EXPECT_EQ(env.at("XDG_CONFIG_HOME"), (run_home_ / "config").string());
  EXPECT_EQ(env.at("XDG_DATA_HOME"), run_home_.string());
  EXPECT_TRUE(fs::is_directory(run_home_ / "state"));
  EXPECT_THAT(home->created, testing::Contains(file));
  home->finish();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(RuntimeHomeTest, HomeFilesCarryTheWorkspaceAndAreNotRewrittenUnchanged) {
  const fs::path ws = tmp_.path() / "work \"q\"";
  fs::create_directories(ws);
  run_.workspace = ws.string();
  const Template t = builtin("gemini");
  Env env;
  auto first = prepare_for(t, env);
  ASSERT_TRUE(first.has_value()) << first.error();
  const fs::path projects = run_home_ / ".gemini/projects.json";
  EXPECT_THAT(slurp(projects), HasSubstr("work \\\"q\\\""));
  EXPECT_EQ(slurp(run_home_ / ".gemini/tmp/parlox/.project_root"), fs::canonical(ws).string());
  const ino_t inode = inode_of(projects);
  first->finish();
  EXPECT_TRUE(fs::exists(projects));  // home files stay between runs
  Env env2;
  auto second = prepare_for(t, env2);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(inode_of(projects), inode);
}

TEST_F(RuntimeHomeTest, ReplaceWritesPrivatelyAndLeavesNoTemporaryFile) {
  const fs::path dir = tmp_.path() / "files";
  fs::create_directories(dir);
  // A link planted at the temporary name is removed, never written through.
  const fs::path outside = tmp_.write("outside.txt", "outside");
  fs::create_symlink(outside, dir / "auth.parlox-partial");
  ASSERT_TRUE(replace(dir / "auth.json", "new").has_value());
  EXPECT_EQ(slurp(dir / "auth.json"), "new");
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(slurp(outside), "outside");
  ASSERT_TRUE(replace(dir / "config", "c").has_value());
  EXPECT_EQ(slurp(dir / "config"), "c");
  // A rename that fails (a non-empty directory in the way) leaves no temporary file.
  tmp_.write("files/busy.json/inner", "x");
  EXPECT_FALSE(replace(dir / "busy.json", "y").has_value());
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_THAT(e.path().string(), Not(HasSubstr("parlox-partial")));
  }
}

TEST_F(RuntimeHomeTest, LinksPointIntoTheOwnersDirectoriesAndAreKept) {
  fs::create_directories(owner_ / ".kit/tools");
  Template t;
  t.name = "kit";
  t.config_home_env = "KIT_HOME";
  t.links = {{"sub/tools", "~/.kit/tools"}, {"absent", "~/.kit/none"}};
  fs::create_directories(run_home_);
  tmp_.write("daemon/runtimes/agent/peer/tools", "a file in the way");
  Env env;
  auto first = prepare_for(t, env);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(fs::is_symlink(run_home_ / "tools"));
  EXPECT_EQ(fs::read_symlink(run_home_ / "tools"), owner_ / ".kit/tools");
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_home_ / "absent")));
  struct stat before{};
  ASSERT_EQ(::lstat((run_home_ / "tools").c_str(), &before), 0);
  auto second = prepare_for(t, env);
  ASSERT_TRUE(second.has_value()) << second.error();
  struct stat after{};
  ASSERT_EQ(::lstat((run_home_ / "tools").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(RuntimeHomeTest, ClearStaleRemovesCredentialFilesLeftByACrashedRun) {
  const Template t = builtin("hermes");
  const fs::path target = tmp_.write("outside/keep.txt", "keep");
  for (const char* name : {"auth.json", ".env", "sessions/x"}) {
    tmp_.write(fs::path("daemon/runtimes/agent/peer") / name, "left");
  }
  fs::create_symlink(target, run_home_ / "config.yaml");
  CapturedLog log;
  clear_stale(t, run_home_);
  for (const char* gone : {"auth.json", ".env", "config.yaml"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(run_home_ / gone))) << gone;
    EXPECT_THAT(log.text(), HasSubstr("file=" + (run_home_ / gone).string()));
  }
  EXPECT_TRUE(fs::exists(run_home_ / "sessions/x"));
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_THAT(log.text(), HasSubstr("left behind by an earlier run"));
  clear_stale(t, tmp_.path() / "missing");  // nothing there: no failure
}

// A run can replace every folder of its home with a link to a folder of the owner's: neither
// clearing what it left, nor the next preparation, nor the end of that run reaches through it.
TEST_F(RuntimeHomeTest, FoldersOfTheRunHomeReplacedByLinksLeadNowhere) {
  tmp_.write("owner/.gemini/settings.json", R"({"model":{"name":"m"}})");
  tmp_.write("owner/.gemini/.env", "GEMINI_API_KEY=owner-key\n");
  tmp_.write("owner/.claude/.credentials.json", "claude login");
  tmp_.write("owner/.hermes/auth.json", "hermes login");
  tmp_.write("owner/.codex/auth.json", "codex login");
  for (const char* name : {"gemini", "claude", "codex", "hermes", "opencode"}) {
    SCOPED_TRACE(name);
    run_home_ = tmp_.path() / "daemon/runtimes" / name;
    const fs::path outside = tmp_.path() / "outside" / name;
    fs::create_directories(outside);
    const Template t = builtin(name);
    Env env{{"VEMO_HERMES_PORT", "4242"}};
    auto first = prepare_for(t, env);
    ASSERT_TRUE(first.has_value()) << first.error();
    // The run moves each folder out and leaves a link to it: the outside folders hold what the
    // daemon would write again, and a canary.
    auto plant = [&] {
      for (const auto& e : fs::directory_iterator(run_home_)) {
        if (e.is_directory() && !e.is_symlink()) {
          const fs::path away = outside / e.path().filename();
          if (fs::exists(away)) {
            fs::remove_all(e.path());
          } else {
            fs::rename(e.path(), away);
            std::ofstream(away / "canary") << "canary";
          }
          fs::create_directory_symlink(away, e.path());
        }
      }
    };
    plant();
    const auto before = parlox_testkit::tree(outside);
    first->finish();
    EXPECT_EQ(parlox_testkit::tree(outside), before);
    clear_stale(t, run_home_);
    EXPECT_EQ(parlox_testkit::tree(outside), before);
    Env env2{{"VEMO_HERMES_PORT", "4242"}};
    auto second = prepare_for(t, env2);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(parlox_testkit::tree(outside), before);
    plant();
    second->finish();
    EXPECT_EQ(parlox_testkit::tree(outside), before);
  }
}

}  // namespace
}  // namespace parlox_client::runtime_home
