#include "client/launch/sandboxed.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/launch/process.hpp"
#include "client/launch/runtime_server.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::sandboxed {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

host_execution::Lookup from(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
}

std::map<std::string, std::string> env_of(const platform::Command& c) {
  std::map<std::string, std::string> out;
  for (const std::string& e : c.environment()) {
    const auto eq = e.find('=');
    out[e.substr(0, eq)] = e.substr(eq + 1);
  }
  return out;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "parlox-launch-XXXXXX").string();
    root_ = fs::canonical(::mkdtemp(tmpl.data()));
    for (const char* d : {"home/x/a", "home/x/b", "home/x/real", "ws", "run/tmp", "owner"}) {
      fs::create_directories(root_ / d);
    }
    thread_ = std::thread([this] { ctx_.run(); });
  }
  void TearDown() override {
    work_.reset();
    ctx_.stop();
    thread_.join();
    fs::remove_all(root_);
  }

  Sandboxed launcher(Backend backend, std::map<std::string, std::string> daemon = {}) {
    SandboxedOptions options;
    options.bwrap.forwarder = PARLOX_TEST_FORWARDER;
    options.lookup = from(std::move(daemon));
    return Sandboxed(ctx_.get_executor(), root_ / "home", root_ / "owner", backend, options);
  }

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
    launched.command.current_dir(root_ / "run");
    auto done = parlox_testkit::run_async(
        [&]() { return process::run_to_end(launched.command, std::nullopt, 20s, 1 << 16); });
    EXPECT_TRUE(done.has_value());
    return done ? done->stdout_text + done->stderr_text : "";
  }

  fs::path root_;
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
  std::thread thread_;
};

TEST(Expand, TildeForms) {
  EXPECT_EQ(expand("~", "/h"), fs::path("/h"));
  EXPECT_EQ(expand("~/a/b", "/h"), fs::path("/h/a/b"));
  EXPECT_EQ(expand("~bob/a", "/h"), fs::path("~bob/a"));
  EXPECT_EQ(expand("/abs", "/h"), fs::path("/abs"));
}

TEST_F(LauncherTest, LockPathsMatchStarDirectoriesAndDropLinks) {
  const fs::path x = root_ / "home/x";
  fs::create_symlink(x / "a/y.lock", x / "b/y.lock");
  fs::create_directory_symlink(x / "real", x / "linked");
  EXPECT_EQ(lock_paths("~/x/*/y.lock", root_ / "home"),
            (std::vector<fs::path>{x / "a/y.lock", x / "real/y.lock"}));
  EXPECT_TRUE(lock_paths("/", root_ / "home").empty());
  EXPECT_TRUE(lock_paths("~/missing/*/y.lock", root_ / "home").empty());
}

TEST_F(LauncherTest, ForCurrentUserReadsHomeAndTheAppsOwner) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> owner;  // nothing: no launcher
  };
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
  l.trusted_env = {"TRUSTED", "SHELL", "UNSET_ONE"};
  l.env = {{"HOME", "/elsewhere"}, {"SHELL", "/bin/zsh"}, {"RUN", "1"}};
  auto launched = s.command(l);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->guard, nullptr);
  const std::string owner = (root_ / "owner").string();
  const std::string tmp = (root_ / "run/tmp").string();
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
  std::istringstream lines(run(std::move(*launched)));
  for (std::string line; std::getline(lines, line);) {
    seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(LauncherTest, ConfinedRunWithoutABackendIsRefused) {
  auto launched = launcher(Backend::kNone).command(launch(2));
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(), "sandbox: no sandbox is implemented for this platform");
}

class ConfinedLauncher : public LauncherTest {
 protected:
  void SetUp() override {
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
  EXPECT_EQ(env["HOME"], "/run-home");
  EXPECT_EQ(env["TMPDIR"], "/run-tmp");
  EXPECT_EQ(env["TRUSTED"], "daemon");
  EXPECT_EQ(env["RUN"], "1");
  EXPECT_EQ(env["TERM"], "dumb");
  EXPECT_EQ(env.count("SECRET"), 0u);
  EXPECT_EQ(env.count("TMP"), 0u);
  EXPECT_TRUE(env["HTTPS_PROXY"].starts_with("http://127.0.0.1:"));
}

TEST_F(ConfinedLauncher, WorkspaceIsReadableAtL1AndWritableAtL2) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  for (const int level : {1, 2, 3}) {
    SCOPED_TRACE(level);
    Launch l = launch(level);
    const fs::path target = root_ / "ws" / ("level" + std::to_string(level));
    l.args = {"-c", "{ echo x > \"$0\"; } 2>/dev/null && echo wrote || echo refused",
              target.string()};
    auto launched = s.command(l);
    ASSERT_TRUE(launched.has_value()) << launched.error().display();
    EXPECT_EQ(run(std::move(*launched)), level == 1 ? "refused\n" : "wrote\n");
    EXPECT_EQ(fs::exists(target), level != 1);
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
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  Launch l = launch(2);
  l.program = "fake-runtime";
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
  server.shared_ports = parlox_sandbox::bwrap::SharedPorts{ports, true};
  auto served = s.command(server);
  ASSERT_TRUE(served.has_value()) << served.error().display();
  ASSERT_EQ(served->served_ports.size(), 1u);
  const fs::path socket = served->served_ports.at(port);
  EXPECT_EQ(socket.parent_path(), ports);

  Launch client = launch(2);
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
    EXPECT_TRUE(running.has_value()) << running.error();
    if (!running) {
      co_return std::string();
    }
    reaching->command.current_dir(root_ / "run");
    auto done = co_await process::run_to_end(reaching->command, std::nullopt, 20s, 1 << 16);
    co_await running->finish();
    co_return done ? done->stdout_text + done->stderr_text : std::string("did not start");
  });
  EXPECT_EQ(output, "shared-port-ok");

  // On the host both share the machine's loopback: nothing is served apart.
  Launch on_host = server;
  on_host.level = 4;
  auto plain = s.command(on_host);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(plain->served_ports.empty());
  EXPECT_EQ(plain->command.program(), "/usr/bin/python3");
}

TEST_F(ConfinedLauncher, BadPathIsTheSandboxsText) {
  Sandboxed s = launcher(Backend::kBubblewrap);
  Launch l = launch(2);
  l.extra_read = {root_ / "missing"};
  auto launched = s.command(l);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().display(),
            "sandbox: " + (root_ / "missing").string() + ": " +
                std::make_error_code(std::errc::no_such_file_or_directory).message());
}

TEST_F(ConfinedLauncher, MissingTemporaryFolderIsRefusedNotThrown) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  parlox_testkit::EnvGuard tmpdir("TMPDIR", (root_ / "missing").c_str());
  std::expected<Launched, error::Error> launched =
      std::unexpected(error::Error::invalid("not called"));
  EXPECT_NO_THROW(launched = s.command(launch(2)));
  ASSERT_FALSE(launched.has_value());
  EXPECT_TRUE(launched.error().display().starts_with("sandbox: ")) << launched.error().display();
}

TEST_F(ConfinedLauncher, AMissingLockFileIsMadeSoTheRunCanWriteIt) {
  Sandboxed s = launcher(Backend::kBubblewrap, {{"PATH", "/usr/bin:/bin"}});
  Launch l = launch(2);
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
  EXPECT_EQ(fs::status(lock).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace parlox_client::sandboxed
