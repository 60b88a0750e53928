#include "client/launch/runtime_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <set>

#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox_client::runtime_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ElementsAre;
using testing::HasSubstr;

// What the fake server does and what was done to it, shared with the test.
struct Script {
  std::optional<std::string> exit_status;  // exited() reports it from the first poll
  std::optional<int> listen_at_poll;       // the port starts accepting at this poll
  bool exits_on_term = true;
  std::string stderr_text;
  // Filled in by the fake.
  int polls = 0;
  std::vector<std::string> events;
  std::optional<fs::path> dir;
  std::optional<fs::path> command_dir;
  std::size_t stderr_limit = 0;
  std::vector<std::string> args;
};

class FakeProcess final : public Process {
 public:
  FakeProcess(Script& script, std::uint16_t port) : script_(script), port_(port) {}
  std::optional<std::string> exited() override {
    ++script_.polls;
    if (script_.listen_at_poll && script_.polls == *script_.listen_at_poll) {
      acceptor_.emplace(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    }
    return script_.exit_status;
  }
  void terminate() override { script_.events.push_back("SIGTERM"); }
  asio::awaitable<bool> wait_for(Duration limit) override {
    script_.events.push_back(
        "wait " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    co_return script_.exits_on_term;
  }
  void kill_group() override { script_.events.push_back("kill group"); }
  asio::awaitable<std::string> finish_stderr(Duration grace) override {
    script_.events.push_back(
        "stderr " +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()));
    co_return script_.stderr_text;
  }

 private:
  Script& script_;
  std::uint16_t port_;
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
};

class FakeSpawner final : public Spawner {
 public:
  FakeSpawner(Script& script, std::uint16_t port) : script_(script), port_(port) {}
  std::expected<std::unique_ptr<Process>, std::error_code> spawn(
      const platform::Command& command, const fs::path& dir, std::size_t stderr_limit) override {
    if (command.program() == "missing") {
      return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    script_.dir = dir;
    script_.stderr_limit = stderr_limit;
    script_.args = command.arguments();
    return std::make_unique<FakeProcess>(script_, port_);
  }

 private:
  Script& script_;
  std::uint16_t port_;
};

// A loopback port nobody listens on.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

class RuntimeServerTest : public testing::Test {
 protected:
  std::expected<Running, std::string> start_now(std::string program = "server",
                                                ServerOptions options = {}) {
    FakeSpawner spawner(script_, port_);
    return parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::expected<Running, std::string>> {
          co_return co_await start(spawner, platform::command(program).arg("serve"), dir_, port_,
                                   options);
        },
        2);
  }

  Script script_;
  std::uint16_t port_ = free_port();
  fs::path dir_ = "/run/dir";
};

TEST_F(RuntimeServerTest, AServerIsReadyAtTheFirstPollItsPortAccepts) {
  script_.listen_at_poll = 3;
  auto running = start_now();
  ASSERT_TRUE(running.has_value()) << running.error();
  EXPECT_EQ(script_.polls, 3);
  EXPECT_EQ(script_.dir, dir_);
  EXPECT_EQ(script_.stderr_limit, 65536u);
  EXPECT_THAT(script_.args, ElementsAre("serve"));
  EXPECT_TRUE(script_.events.empty());
}

TEST_F(RuntimeServerTest, StartFailuresCarryTheirTextAndStopTheServer) {
  struct Case {
    std::string_view name;
    std::string program;
    std::optional<std::string> exit_status;
    std::string stderr_text;
    std::string want;
    bool killed;
  };
  const Case cases[] = {
      {"cannot spawn", "missing", std::nullopt, "",
       "the runtime's server did not start: No such file or directory", false},
      {"exits before it is ready", "server", "exit status: 1", "  bad config line 3\n",
       "the runtime's server exited (exit status: 1) before it was ready: bad config line 3", true},
      {"never listens", "server", std::nullopt, "\nstill booting\n",
       "the runtime's server was not ready within 1 seconds: still booting", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{};
    script_.exit_status = c.exit_status;
    script_.stderr_text = c.stderr_text;
    ServerOptions options;
    options.ready_within = std::chrono::seconds(1);
    auto running = start_now(c.program, options);
    ASSERT_FALSE(running.has_value());
    EXPECT_EQ(running.error(), c.want);
    if (c.killed) {
      EXPECT_THAT(script_.events, ElementsAre("kill group", "stderr 2000"));
    }
  }
  EXPECT_EQ(ServerOptions{}.ready_within, std::chrono::seconds(30));
  EXPECT_EQ(ServerOptions{}.poll, std::chrono::milliseconds(100));
}

TEST_F(RuntimeServerTest, NeverReadyPollsEveryIntervalUntilTheWindowCloses) {
  ServerOptions options;
  options.ready_within = std::chrono::milliseconds(500);
  auto running = start_now("server", options);
  ASSERT_FALSE(running.has_value());
  // Polls at 0, 100, ..., 500 ms; a slow machine may fit fewer in the window.
  EXPECT_GE(script_.polls, 2);
  EXPECT_LE(script_.polls, 7);
}

TEST_F(RuntimeServerTest, StopSendsSigtermWaitsThenKillsTheGroupAndKeepsStderr) {
  parlox_testkit::TempDir tmp;
  for (bool exits_on_term : {true, false}) {
    SCOPED_TRACE(exits_on_term ? "exits on SIGTERM" : "ignores SIGTERM");
    script_ = Script{};
    script_.listen_at_poll = 1;
    script_.exits_on_term = exits_on_term;
    script_.stderr_text = "served 3 requests\n";
    auto running = start_now();
    ASSERT_TRUE(running.has_value()) << running.error();
    const fs::path log = tmp.path() / "server.err";
    auto text = parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::string> { co_return co_await running->stop(log); });
    EXPECT_EQ(text, "served 3 requests\n");
    EXPECT_THAT(script_.events, ElementsAre("SIGTERM", "wait 3000", "kill group", "stderr 2000"));
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "served 3 requests\n");
    auto again = parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::string> { co_return co_await running->finish(); });
    EXPECT_EQ(again, "");
  }
}

TEST_F(RuntimeServerTest, DroppingARunningServerKillsItsGroup) {
  script_.listen_at_poll = 1;
  {
    auto running = start_now();
    ASSERT_TRUE(running.has_value()) << running.error();
  }
  EXPECT_THAT(script_.events, ElementsAre("kill group"));
}

TEST(RuntimeServerSecret, FreshThirtyTwoHexCharactersEachTime) {
  auto a = secret();
  auto b = secret();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const auto& s : {*a, *b}) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    })) << s;
  }
}

// Other local users can read a process's arguments: the server's secret must only ever travel
// in the environment of the built-in runtimes that have a server.
TEST(RuntimeServerSecret, BuiltInServersGetTheSecretOnlyThroughTheEnvironment) {
  for (const char* name : {"opencode", "hermes"}) {
    SCOPED_TRACE(name);
    auto t = parlox_runtime::builtin::template_(name);
    ASSERT_TRUE(t.has_value());
    parlox_runtime::template_::Values values;
    values.secret = secret().value();
    values.local_port = 4321;
    values.state_dir = "/state";
    values.workspace = "/ws";
    values.scratch = "/scratch";
    values.prompt = "hi";
    values.max_turns = 3;
    values.session_id = "s";
    auto server = t->server_invocation(values);
    ASSERT_TRUE(server.has_value() && server->has_value());
    auto run = t->invocation(parlox_runtime::template_::Mode::kNew,
                             parlox_runtime::template_::Level::kL3, values, {});
    ASSERT_TRUE(run.has_value()) << run.error().display();
    for (const auto* inv : {&**server, &*run}) {
      for (const auto& arg : inv->args) {
        EXPECT_THAT(arg, testing::Not(HasSubstr(*values.secret)));
      }
    }
    if (std::string_view(name) == "opencode") {
      EXPECT_EQ((*server)->env.at("OPENCODE_SERVER_PASSWORD"), *values.secret);
    }
  }
}

}  // namespace
}  // namespace parlox_client::runtime_server
