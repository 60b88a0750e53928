/*
 * Builds commands from small run descriptions and checks them in two ways: by reading the
 * arguments, environment and errors, and by running the command and comparing what the child
 * printed or left on disk. The first fixture makes a throwaway tree with separate `home` and
 * `owner` folders and a thread that drives the executor the launcher gets. The second builds on it
 * and skips its tests where bubblewrap cannot confine a run, so whatever must start a confined
 * child uses that one. A launched run is moved into `run`, so checks on its command come before
 * that call.
 */
#include "client/launch/sandboxed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "client/launch/process.hpp"
#include "client/launch/runtime_server.hpp"
#include "sandbox/policy.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::sandboxed {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The map moves into the closure, so the lookup outlives the caller's argument. An absent name
// gives nothing while an empty value is still a value; the "HOME unset" and "HOME empty" cases
// rely on that difference.
host_execution::Lookup from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

// Splits each entry at its first "=", so "A=b=c" becomes A with the value "b=c". If a name came
// twice, the last entry would win.
std::map<std::string, std::string> env_of(const platform::Command& c) {
  std::map<std::string, std::string> out;
  for (const std::string& e : c.environment()) {
    const auto eq = e.find('=');
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

// `home` and `owner` are different folders, so a result shows which of the launcher's two homes it
// was built from.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "parlox-launch-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, which is why `tmpl` is not const. The
    // canonical form matters where the temporary folder is reached through a link: the launcher
    // reports real paths, and the expected ones are compared to them as text.
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    for (const char* d : {"home/x/a", "home/x/b", "home/x/real", "ws", "run/tmp", "owner"}) {
      fs::create_directories(root_ / d);
    }
    // `work_` keeps `run` from returning while there is nothing to do, so the thread is there when
    // a confined run's proxy needs it.
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    // The thread has to be joined before the fixture goes, since destroying a joinable std::thread
    // ends the process. The tree is removed last, once no handler can still be running.
    work_.reset();
    ctx_.stop();
    thread_.join();
    fs::remove_all(root_);
  }

  // `daemon` stands for the daemon's whole environment: by default not even PATH is set. `hidden`
  // and `own` stay empty here, so tests that need them construct Sandboxed themselves.
  Sandboxed launcher(Backend backend, std::map<std::string, std::string> daemon = {}) {
    SandboxedOptions options;
    options.bwrap.forwarder = PARLOX_TEST_FORWARDER;
    options.lookup = from(std::move(daemon));
    return Sandboxed(ctx_.get_executor(), root_ / "home", root_ / "owner", backend, options);
  }

  // A shell without arguments, so a test usually sets only `args`. Except for the folders and the
  // level, the fields keep their defaults.
  Launch launch(int level) const {
    Launch l;
    l.program = "/bin/sh";
    l.workspace = root_ / "ws";
    l.run_dir = root_ / "run";
    l.tmp_dir = root_ / "run/tmp";
    l.level = level;
    return l;
  }

  // Runs the command to its end in the run directory; its standard output.
  std::string run(Launched launched) {
    // `command` leaves the working directory to its caller. `launched` is taken by value, so its
    // guard, and with it the proxy, lives until the child has ended.
    launched.command.current_dir(root_ / "run");
    auto done = parlox_testkit::run_async(
        [&]() { return process::run_to_end(launched.command, std::nullopt, 20s, 1 << 16); });
    EXPECT_TRUE(done.has_value());
    // Standard error follows standard output, so a stray complaint from the child also fails an
    // exact comparison. Scripts that expect a refusal silence it themselves.
    return done ? done->stdout_text + done->stderr_text : "";
  }

  fs::path root_;
  asio::io_context ctx_;
  // Declared after `ctx_`, because its initializer takes that context's executor and members are
  // built in order of declaration.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread thread_;
};

TEST(Expand, TildeForms) {
  EXPECT_EQ(expand("~", "/h"), fs::path("/h"));
  EXPECT_EQ(expand("~/a/b", "/h"), fs::path("/h/a/b"));
  // Only a "~" alone or before a slash is the home; another user's "~bob" is left as text.
  EXPECT_EQ(expand("~bob/a", "/h"), fs::path("~bob/a"));
  EXPECT_EQ(expand("/abs", "/h"), fs::path("/abs"));
}

TEST_F(LauncherTest, LockPathsMatchStarDirectoriesAndDropLinks) {
  const fs::path x = root_ / "home/x";
  // `a/y.lock` is never created, so this link dangles. It must be dropped for being a link, while
  // the plain missing `a/y.lock` is still returned.
  fs::create_symlink(x / "a/y.lock", x / "b/y.lock");
  fs::create_directory_symlink(x / "real", x / "linked");
  // The star meets a, b, linked and real. `linked` is not followed and `b/y.lock` is a link, which
  // leaves a and real, in sorted order.
  EXPECT_EQ(lock_paths("~/x/*/y.lock", root_ / "home"),
            (std::vector<fs::path>{x / "a/y.lock", x / "real/y.lock"}));
  // A pattern without a last component names no file, and a missing folder before the star matches
  // nothing; both give an empty list rather than an error.
  EXPECT_TRUE(lock_paths("/", root_ / "home").empty());
  EXPECT_TRUE(lock_paths("~/missing/*/y.lock", root_ / "home").empty());
}

TEST_F(LauncherTest, ForCurrentUserReadsHomeAndTheAppsOwner) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> owner;  // nothing: no launcher
  };
  // The file has to exist, so that the case using it fails only on not being a folder.
  const std::string file = (root_ / "ws/file").string();
  std::ofstream(file) << "x";
  const Case cases[] = {
      {"HOME unset", {}, std::nullopt},
      {"HOME empty", {{"HOME", ""}}, std::nullopt},
      {"plain", {{"HOME", "/h"}}, fs::path("/h")},
      {"App with owner home",
       {{"HOME", "/h"},
        {"VEMO_DESKTOP_MANAGED", "1"},
        {"VEMO_WORKSPACE_USER_HOME", root_ / "owner"}},
       root_ / "owner"},
      {"App with relative owner home",
       {{"HOME", "/h"}, {"VEMO_DESKTOP_MANAGED", "1"}, {"VEMO_WORKSPACE_USER_HOME", "owner"}},
       fs::path("/h")},
      {"App with a file as owner home",
       {{"HOME", "/h"}, {"VEMO_DESKTOP_MANAGED", "1"}, {"VEMO_WORKSPACE_USER_HOME", file}},
       fs::path("/h")},
      {"not under the App",
       {{"HOME", "/h"},
        {"VEMO_DESKTOP_MANAGED", "0"},
        {"VEMO_WORKSPACE_USER_HOME", root_ / "owner"}},
       fs::path("/h")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxedOptions options;
    options.bwrap.forwarder = PARLOX_TEST_FORWARDER;
    options.lookup = from(c.env);
    auto s = Sandboxed::for_current_user(ctx_.get_executor(), options);
    // Stops here on a mismatch, before `c.owner` is read. The backend is not checked, because it
    // depends on what the machine running the test offers.
    ASSERT_EQ(s.has_value(), c.owner.has_value());
    if (s) {
      EXPECT_EQ(s->home(), fs::path("/h"));
      EXPECT_EQ(s->workspace_user_home(), *c.owner);
    }
  }
}

TEST_F(LauncherTest, HostRunGetsOnlyTheWhitelistedEnvironment) {
  Sandboxed s = launcher(Backend::kNone, {{"PATH", "/usr/bin:/bin"},
                                          {"LANG", "C.UTF-8"},
                                          {"OPENAI_API_KEY", "sk-daemon"},
                                          {"TRUSTED", "daemon"},
                                          {"SHELL", "/bin/bash"}});
  Launch l = launch(4);
  l.program = "/usr/bin/env";
  // UNSET_ONE is absent from the daemon's environment, so it must not appear in the result, not
  // even with an empty value.
  l.trusted_env = {"TRUSTED", "SHELL", "UNSET_ONE"};
  // The two pairs fare differently: SHELL replaces the daemon's value, while HOME loses to the
  // workspace owner's home, which a host run gets whatever the run asks for.
  l.env = {{"HOME", "/elsewhere"}, {"SHELL", "/bin/zsh"}, {"RUN", "1"}};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->guard, nullptr);
  const std::string owner = (root_ / "owner").string();
  const std::string tmp = (root_ / "run/tmp").string();
  // The whole map is compared, so one variable too many fails as well: OPENAI_API_KEY is neither
  // whitelisted nor named in `trusted_env` and must be missing. PATH is the daemon's value with
  // the owner's two tool folders and two fixed ones added after it.
  const std::map<std::string, std::string> expected = {
      {"HOME", owner},
      {"LANG", "C.UTF-8"},
      {"PATH", "/usr/bin:/bin:" + owner + "/.local/bin:" + owner +
                   "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"RUN", "1"},
      {"SHELL", "/bin/zsh"},  // a pair of the run replaces a passed-through variable
      {"TEMP", tmp},
      {"TMP", tmp},
      {"TMPDIR", tmp},
      {"TRUSTED", "daemon"},
      {"XDG_CONFIG_HOME", owner + "/.config"},
      {"XDG_DATA_HOME", owner + "/.local/share"},
  };
  EXPECT_EQ(env_of(launched->command), expected);
  // And on the host that is all the child sees.
  std::map<std::string, std::string> seen;
  // The child is `env`, which prints one pair per line. Equality with `expected` shows that
  // nothing from the test process's own environment leaks into the child.
  std::istringstream lines(run(std::move(*launched)));
  for (std::string line; std::getline(lines, line);) {
    seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(seen, expected);
}

// The previous fixture call with no backend succeeded at level 4; at level 2 the same launcher
// must return an error instead of a command that runs unconfined.
TEST_F(LauncherTest, ConfinedRunWithoutABackendIsRefused) {
  auto launched = launcher(Backend::kNone).command(launch(2));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(), "sandbox: no sandbox is implemented for this platform");
}

// The folders bound read-only into the run below `under`, from a bubblewrap command line.
std::vector<fs::path> read_only_below(const platform::Command& c, const fs::path& under) {
  const auto& args = c.arguments();
  std::vector<fs::path> out;
  // Each option looked for takes two operands, hence the two places kept free at the end. Adding
  // to `i` rather than subtracting from the size avoids wrapping around on a short list.
  for (std::size_t i = 0; i + 2 < args.size(); ++i) {
    // `--ro-bind` counts only when source and destination are the same path. `--ro-bind-fd` has a
    // descriptor number as its first operand, so only the destination can be looked at.
    const bool bound =
        (args[i] == "--ro-bind" && args[i + 1] == args[i + 2]) || args[i] == "--ro-bind-fd";
    if (bound && parlox_sandbox::policy::inside(args[i + 2], under)) {
      out.emplace_back(args[i + 2]);
    }
  }
  // Sorted because callers compare whole vectors: their expected lists must be in path order, and
  // a folder bound twice would show up as a mismatch.
  std::sort(out.begin(), out.end());
  return out;
}

// An npm-style install in the fake home: a launcher linked from `bin` into the package, whose
// `#!` line asks env for node; node lies under an nvm-style prefix.
struct NpmLayout {
  // `program` is the link a user would start, `package` the real folder it leads into.
  fs::path home, program, package, node_prefix;

  explicit NpmLayout(const fs::path& h) : home(h) {
    package = home / ".npm-global/lib/node_modules/@acme/tool";
    node_prefix = home / ".nvm/versions/node/v20";
    write(package / "bin/tool.js",
          "#!/usr/bin/env node\n"
          "cat \"$(dirname \"$0\")/../package.json\" "
          "\"$(dirname \"$0\")/../node_modules/dep/index.js\"\n");
    write(package / "package.json", R"({"name":"@acme/tool","bin":{"tool":"bin/tool.js"}})");
    write(package / "node_modules/dep/index.js", "dep-index\n");
    // A stand-in node that runs the script it is given as a shell script.
    write(node_prefix / "bin/node", "#!/bin/sh\nexec /bin/sh \"$@\"\n");
    write(home / "secret.txt", "owner-secret\n");
    program = home / ".npm-global/bin/tool";
    fs::create_directories(program.parent_path());
    // A relative target is resolved from the link's own folder, so ".." here is `.npm-global`.
    fs::create_symlink("../lib/node_modules/@acme/tool/bin/tool.js", program);
  }
  std::string path_var() const { return (node_prefix / "bin").string() + ":/usr/bin:/bin"; }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement. A script must be fully
    // written and closed before it is executed, as Linux refuses to execute a file still open for
    // writing.
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
  }
};

// Only the command line is read and no child is started, so this runs on the plain fixture,
// without the bubblewrap probe.
TEST_F(LauncherTest, AnInstalledRuntimeIsBoundAsInstalledAndNothingElseOfTheHome) {
  const fs::path home = root_ / "home";
  const NpmLayout npm(home);
  const fs::path program_home = root_ / "home/.parlox";
  // The same folder as the "~/.rt-state" that each case passes in `write_dirs`.
  const fs::path writable = home / ".rt-state";
  struct Case {
    const char* name;
    // Called in the loop just before the command is built. The cases share one tree, so files made
    // by earlier ones are still there for later ones.
    std::function<fs::path()> install;  // the program's path
    std::vector<fs::path> want;
  };
  const Case cases[] = {
      {"npm launcher linked into its package, node under nvm",
       [&] { return npm.program; },
       {npm.package, npm.node_prefix / "bin/node"}},
      {"a package installed under node's own prefix",
       [&] {
         // The package lies inside node's prefix, yet `want` holds the interpreter's file and the
         // package folder separately: the prefix as a whole is not bound.
         NpmLayout::write(npm.node_prefix / "lib/node_modules/own/cli.js", "#!/usr/bin/env node\n");
         NpmLayout::write(npm.node_prefix / "lib/node_modules/own/package.json",
                          R"({"bin":{"own":"cli.js"}})");
         fs::create_symlink("../lib/node_modules/own/cli.js", npm.node_prefix / "bin/own");
         return npm.node_prefix / "bin/own";
       },
       {npm.node_prefix / "bin/node", npm.node_prefix / "lib/node_modules/own"}},
      {"an interpreter named by its path",
       [&] {
         // No package.json lies above either file, so each is bound as a single file and not with
         // its folder.
         NpmLayout::write(home / "opt/rt/run", "#!" + (home / "opt/node/bin/node").string() + "\n");
         NpmLayout::write(home / "opt/node/bin/node", "#!/bin/sh\n");
         return home / "opt/rt/run";
       },
       {home / "opt/node/bin/node", home / "opt/rt/run"}},
      {"a native program without a package",
       [&] {
         // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF"
         // in one piece would read the E as part of the number.
         NpmLayout::write(home / ".local/share/rt/versions/1/rt",
                          "\x7f"
                          "ELF");
         fs::create_directories(home / ".local/bin");
         // The result names the target of this link; the link itself is not bound.
         fs::create_symlink(home / ".local/share/rt/versions/1/rt", home / ".local/bin/rt");
         NpmLayout::write(home / "package.json", "{}");  // the home's own is never reached
         return home / ".local/bin/rt";
       },
       {home / ".local/share/rt/versions/1/rt"}},
      {"a program right in the home is bound alone",
       [&] {
         // The package.json that the case before left in the home is still there. Taking it for
         // this program's package would bind the entire home.
         NpmLayout::write(home / "rt", "#!/bin/sh\n");
         return home / "rt";
       },
       {home / "rt"}},
      {"an interpreter whose prefix would be the home",
       [&] {
         // The folder above `bin` is the home itself, so only the file may be bound.
         NpmLayout::write(home / "bin/node", "#!/bin/sh\n");
         NpmLayout::write(home / "tools/rt", "#!" + (home / "bin/node").string() + "\n");
         return home / "tools/rt";
       },
       {home / "bin/node", home / "tools/rt"}},
      {"an interpreter in the program home is not offered",
       [&] {
         // `program_home` is in `hidden`, so the script is bound without its interpreter. The
         // launcher still returns a command rather than an error.
         NpmLayout::write(program_home / "bin/node", "#!/bin/sh\n");
         NpmLayout::write(home / "a/rt", "#!" + (program_home / "bin/node").string() + "\n");
         return home / "a/rt";
       },
       {home / "a/rt"}},
      {"an interpreter in a folder the run can write is not offered",
       [&] {
         NpmLayout::write(writable / "bin/node", "#!/bin/sh\n");
         NpmLayout::write(home / "b/rt", "#!" + (writable / "bin/node").string() + "\n");
         return home / "b/rt";
       },
       {home / "b/rt"}},
      {"a program a run can write is not read",
       [&] {
         NpmLayout::write(writable / "pkg/package.json", "{}");
         // Neither file here may decide what is bound. Had the `#!` line been read, node would be
         // in `want`; had package.json counted, the whole `pkg` folder would be.
         NpmLayout::write(writable / "pkg/bin/rt", "#!" + (npm.node_prefix / "bin/node").string());
         return writable / "pkg/bin/rt";
       },
       {writable / "pkg/bin/rt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxedOptions options;
    options.bwrap.forwarder = PARLOX_TEST_FORWARDER;
    options.lookup = from({{"PATH", npm.path_var()}});
    options.hidden = {program_home};
    Sandboxed s(ctx_.get_executor(), home, root_ / "owner", Backend::kBubblewrap, options);
    Launch l = launch(1);
    l.program = c.install().string();
    l.write_dirs = {"~/.rt-state"};
    // Made before `command` is called, so the writable folder exists from the first case on; in
    // later rounds this does nothing.
    fs::create_directories(writable);
    auto launched = s.command(l);
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    EXPECT_EQ(read_only_below(launched->command, home), c.want);
  }
}

// For tests that need a confined child. The probe makes a real trial run, so these are skipped on
// machines where bubblewrap is missing or not permitted.
class ConfinedLauncher : public LauncherTest {
 protected:
  void SetUp() override {
    // The base part comes first even if the test is then skipped: TearDown still runs after a skip
    // and joins the thread started here.
    LauncherTest::SetUp();
    parlox_sandbox::bwrap::Options options;
    options.forwarder = PARLOX_TEST_FORWARDER;
    if (!parlox_sandbox::bwrap::probe(options)) {
      GTEST_SKIP() << "bubblewrap cannot confine a run here; the Linux sandbox is unavailable";
    }
  }
};

TEST_F(ConfinedLauncher, EnvironmentPrecedenceOfTheSandboxedLevels) {
  Sandboxed s = launcher(Backend::kBubblewrap,
                         {{"PATH", "/usr/bin:/bin"}, {"TRUSTED", "daemon"}, {"SECRET", "no"}});
  Launch l = launch(2);
  l.trusted_env = {"TRUSTED"};
  // A passed-through variable replaces a pair of the run and a proxy variable alike.
  l.env = {{"HOME", "/run-home"}, {"TMPDIR", "/run-tmp"}, {"TRUSTED", "run"}, {"RUN", "1"}};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  EXPECT_NE(launched->guard, nullptr);
  auto env = env_of(launched->command);
  // Unlike on the host, the run's own HOME and TMPDIR stand here. TRUSTED goes the other way round
  // too: the daemon's value beats the run's pair.
  EXPECT_EQ(env["HOME"], "/run-home");
  EXPECT_EQ(env["TMPDIR"], "/run-tmp");
  EXPECT_EQ(env["TRUSTED"], "daemon");
  EXPECT_EQ(env["RUN"], "1");
  EXPECT_EQ(env["TERM"], "dumb");
  // `count` is used because `env[...]` would insert the missing name. TMP is absent since only a
  // host run gets it besides TMPDIR.
  EXPECT_EQ(env.count("SECRET"), 0u);
  EXPECT_EQ(env.count("TMP"), 0u);
  // Only the start is compared, as the proxy's port differs from run to run.
  EXPECT_TRUE(env["HTTPS_PROXY"].starts_with("http://127.0.0.1:"));
}

TEST_F(ConfinedLauncher, WorkspaceIsReadableAtL1AndWritableAtL2) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  for (const int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    Launch l = launch(level);
    // One file per level, so a file written at level 2 cannot make the check for another level
    // pass.
    const fs::path target = root_ / "ws" / ("level" + std::to_string(level));
    // The first argument after the script becomes `$0`, which spares quoting the path. The braces
    // matter: a failed redirection is reported by the shell itself, and only the group's
    // `2>/dev/null` silences that.
    l.args = {"-c", "{ echo x > \"$0\"; } 2>/dev/null && echo wrote || echo refused",
              target.string()};
    auto launched = s.command(l);
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    EXPECT_EQ(run(std::move(*launched)), level == 1 ? "refused\n" : "wrote\n");
    // Looked up from outside the sandbox: a write has to reach the real workspace, not a copy that
    // vanishes with the run.
    EXPECT_EQ(fs::exists(target), level != 1);
  }
}

// A run may swap a folder of its private home for a link between two runs: the launcher makes
// the folder anew (the link's target untouched) and binds that folder by its descriptor. A
// workspace reached through a link is refused rather than followed.
TEST_F(ConfinedLauncher, ARunHomeFolderSwappedForALinkIsMadeAnewAndAWorkspaceLinkRefused) {
  const fs::path own = root_ / "prog";
  const fs::path backups = own / "runtimes/a/b/backups";
  // Only the parent is made, because the link below takes the place of the last folder.
  fs::create_directories(backups.parent_path());
  std::ofstream(root_ / "owner/secret.txt") << "owner-secret";
  fs::create_directory_symlink(root_ / "owner", backups);
  SandboxedOptions options;
  options.bwrap.forwarder = PARLOX_TEST_FORWARDER;
  options.lookup = from({{"PATH", "/usr/bin:/bin"}});
  options.hidden = {own};
  options.own = own;
  Sandboxed s(ctx_.get_executor(), root_ / "home", root_ / "owner", Backend::kBubblewrap, options);
  Launch l = launch(2);
  l.write_dirs = {backups.string()};
  // If the link were followed, `cat` would print the secret in front of "wrote". The semicolon
  // lets the script go on after `cat` fails, which is the expected course.
  l.args = {"-c", "cat \"$0/secret.txt\" 2>/dev/null; echo w > \"$0/new\" && echo wrote",
            backups.string()};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  EXPECT_FALSE(launched->command.passed().empty());
  EXPECT_EQ(run(std::move(*launched)), "wrote\n");
  // `symlink_status` does not follow links, so a link to a folder would fail here where plain
  // `is_directory` on the path would pass.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(backups)));
  EXPECT_TRUE(fs::exists(backups / "new"));
  EXPECT_FALSE(fs::exists(root_ / "owner/new"));
  EXPECT_TRUE(fs::exists(root_ / "owner/secret.txt"));

  // This link lies outside `own`, so it is not replaced by a new folder: the launch fails and
  // names the path as it was given.
  fs::create_directory_symlink(root_ / "ws", root_ / "ws-link");
  l = launch(1);
  l.workspace = root_ / "ws-link";
  launched = s.command(l);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(),
            "sandbox: " + (root_ / "ws-link").string() +
                ": a link or something other than a folder is in its place");
}

// A read folder in a workspace that a task swapped for a link is refused by the launcher itself,
// whoever asks for the run; one reached through the owner's own link elsewhere is bound at its
// real path and read.
TEST_F(ConfinedLauncher, AReadFolderIsReachedThroughNoLinkInAFolderARunCanWrite) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  const fs::path code = root_ / "code";
  fs::create_directories(code / "docs");
  std::ofstream(code / "docs/readme") << "shared-docs";
  std::ofstream(root_ / "owner/secret.txt") << "owner-secret";
  // This link lies outside `run_writable`, so it may be followed. The script reads through
  // `code/docs`, not through the link, which shows that the folder was bound at its real path.
  fs::create_directory_symlink(code / "docs", root_ / "docs-link");
  Launch l = launch(1);
  l.run_writable = {code};
  l.read_paths = {root_ / "docs-link"};
  l.args = {"-c", "cat \"$0/readme\" \"$0/secret.txt\" 2>/dev/null", (code / "docs").string()};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  EXPECT_EQ(run(std::move(*launched)), "shared-docs");

  fs::remove_all(code / "docs");
  fs::create_directory_symlink(root_ / "owner", code / "docs");
  // The swapped folder is tried directly and through the outer link, which was accepted above and
  // now leads into the swapped one. Both errors name the path that was asked for, not the place
  // where the bad link was met.
  for (const fs::path& p : {code / "docs", root_ / "docs-link"}) {
    SCOPED_TRACE(p.string());
    l.read_paths = {p};
    launched = s.command(l);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(
        launched.error().display(),
        "sandbox: " + p.string() + ": a link or something other than a folder is in its place");
  }
}

TEST_F(ConfinedLauncher, ProgramLinkedOnPathRunsItsRealTarget) {
  const fs::path bin = root_ / "home/x/real/bin";
  fs::create_directories(bin);
  std::ofstream(bin / "fake-runtime") << "#!/bin/sh\necho \"ran $0\"\n";
  fs::permissions(bin / "fake-runtime", fs::perms::owner_all);
  fs::create_directories(root_ / "path");
  fs::create_symlink(bin / "fake-runtime", root_ / "path/fake-runtime");
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", ((root_ / "path").string() + ":" + old_path).c_str(), 1);
  // The lookup's PATH lacks the `path` folder on purpose: the bare program name is found through
  // the PATH of this process, set just above.
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  Launch l = launch(2);
  l.program = "fake-runtime";
  // PATH is put back right after this call and before any assertion can leave the test, so a
  // failure does not carry the changed value into other tests.
  auto launched = s.command(l);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  // The real file's directory (inside the hidden owner's home) is readable for it.
  EXPECT_EQ(run(std::move(*launched)), "ran " + (bin / "fake-runtime").string() + "\n");
}

TEST_F(ConfinedLauncher, ARunReachesThePortItsServerServesFromANetworkOfItsOwn) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  std::ofstream(root_ / "ws" / "hello.txt") << "shared-port-ok";
  const fs::path ports = root_ / "ports";
  fs::create_directory(ports);
  fs::permissions(ports, fs::perms::owner_all);
  // Binding to port 0 lets the system pick a free port. The acceptor is closed when the lambda
  // returns, which leaves the number free for the server.
  const std::uint16_t port = [] {
    asio::io_context io;
    return asio::ip::tcp::acceptor(io, {asio::ip::address_v4::loopback(), 0})
        .local_endpoint()
        .port();
  }();

  Launch server = launch(2);
  server.program = "/usr/bin/python3";
  server.args = {"-m",        "http.server", std::to_string(port),   "--bind",
                 "127.0.0.1", "--directory", (root_ / "ws").string()};
  server.ports = {port};
  // The flag is true for the side that serves the port and false for the side that connects. Both
  // name the same folder, where the socket joining their two networks lies.
  server.shared_ports = parlox_sandbox::bwrap::SharedPorts{ports, true};
  auto served = s.command(server);
  ASSERT_TRUE(served.has_value()) << served.error().display();
  ASSERT_EQ(served->served_ports.size(), 1u);
  const fs::path socket = served->served_ports.at(port);
  EXPECT_EQ(socket.parent_path(), ports);

  Launch client = launch(2);
  // `--noproxy '*'` keeps curl from sending this loopback request to the egress proxy named in its
  // environment. `-f` turns an HTTP error into empty output, so an error page cannot be mistaken
  // for the file.
  client.args = {"-c",
                 "curl -sf --noproxy '*' http://127.0.0.1:" + std::to_string(port) + "/hello.txt"};
  client.ports = {port};
  client.shared_ports = parlox_sandbox::bwrap::SharedPorts{ports, false};
  auto reaching = s.command(client);
  ASSERT_TRUE(reaching.has_value()) << reaching.error().display();
  EXPECT_TRUE(reaching->served_ports.empty());

  // Ready means the server answered through the socket, so the run's one request succeeds.
  auto output = parlox_testkit::run_async([&]() -> asio::awaitable<std::string> {
    runtime_server::ChildSpawner spawner(co_await asio::this_coro::executor);
    auto running =
        co_await runtime_server::start(spawner, served->command, root_ / "run", port, {}, socket);
    // An ASSERT macro contains a plain `return`, which a coroutine does not allow, so the failure
    // is recorded here and the early exit follows by hand.
    EXPECT_TRUE(running.has_value()) << running.error();
    if (!running) {
      co_return std::string();
    }
    reaching->command.current_dir(root_ / "run");
    auto done = co_await process::run_to_end(reaching->command, std::nullopt, 20s, 1 << 16);
    // The server is ended only after the client has finished, since the client's request depends
    // on it.
    co_await running->finish();
    co_return done ? done->stdout_text + done->stderr_text : std::string("did not start");
  });
  EXPECT_EQ(output, "shared-port-ok");

  // On the host both share the machine's loopback: nothing is served apart.
  Launch on_host = server;
  // `ports` and `shared_ports` are still set in this copy, so the checks show that a host run
  // ignores them.
  on_host.level = 4;
  auto plain = s.command(on_host);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(plain->served_ports.empty());
  EXPECT_EQ(plain->command.program(), "/usr/bin/python3");
}

TEST_F(ConfinedLauncher, BadPathIsTheSandboxsText) {
  Sandboxed s = launcher(Backend::kBubblewrap);
  Launch l = launch(2);
  // A read folder that does not exist fails the launch instead of being left out. The expected
  // wording is taken from the system's error code, so it follows the platform's own text.
  l.extra_read = {root_ / "missing"};
  auto launched = s.command(l);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(),
            "sandbox: " + (root_ / "missing").string() + ": " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ConfinedLauncher, MissingTemporaryFolderIsRefusedNotThrown) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  // Set only now, after SetUp has made its tree: `temp_directory_path` throws when TMPDIR names no
  // folder, and SetUp calls it as well.
  parlox_testkit::EnvGuard tmpdir("TMPDIR", (root_ / "missing").c_str());
  // Declared outside the macro so the later checks can read it, and filled with an error that
  // lacks the "sandbox: " prefix, so a call that threw could not pass for a refusal.
  std::expected<Launched, error::Error> launched =
      std::unexpected(error::Error::invalid("not called"));
  EXPECT_NO_THROW(launched = s.command(launch(2)));
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().display().starts_with("sandbox: ")) << launched.error().display();
}

TEST_F(ConfinedLauncher, AMissingLockFileIsMadeSoTheRunCanWriteIt) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  Launch l = launch(2);
  // The lock lies outside the workspace and the run folder and is in no `write_dirs` entry, so the
  // child can write it only because of this pattern.
  l.lock_files = {"~/x/*/.install.lock"};
  const fs::path lock = root_ / "home/x/a/.install.lock";
  ASSERT_FALSE(fs::exists(lock));
  l.args = {"-c", "{ echo held > \"$0\"; } 2>/dev/null && echo wrote || echo refused",
            lock.string()};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  EXPECT_EQ(run(std::move(*launched)), "wrote\n");
  std::ifstream in(lock);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "held");
  // Exactly read and write for the owner: the file made for the run must be open to nobody else.
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfinedLauncher, AnNpmInstalledRuntimeRunsAndReadsItsPackageButNotTheHome) {
  const NpmLayout npm(root_ / "home");
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", npm.path_var()}});
  Launch l = launch(1);
  l.program = npm.program.string();
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  // package.json was written without a final newline, so "dep-index" follows its closing brace
  // directly.
  EXPECT_EQ(run(std::move(*launched)), R"({"name":"@acme/tool","bin":{"tool":"bin/tool.js"}})"
                                       "dep-index\n");

  // The same launch is used again, now with the secret's path as the program's argument, which the
  // rewritten script reads as `$1`.
  l.args = {(root_ / "home/secret.txt").string()};
  NpmLayout::write(npm.package / "bin/tool.js", "#!/usr/bin/env node\ncat \"$1\" 2>&1 || true\n");
  launched = s.command(l);
  ASSERT_TRUE(launched.has_value()) << launched.error().display();
  // The text matters: "No such file" rather than "Permission denied" means the rest of the home is
  // not there at all for the run.
  EXPECT_EQ(run(std::move(*launched)),
            "cat: " + (root_ / "home/secret.txt").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace parlox_client::sandboxed
