#include "client/launch/runtime_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/process_probe.hpp"

namespace parlox_client::runtime_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::ElementsAre;
using testing::HasSubstr;

// A stand-in for the relay of a confined server's port: a Unix socket that takes every
// connection and, as the relay does while nothing listens behind it, closes it without a byte;
// once the server `answers`, replies to each request with an HTTP status line; when it `holds`,
// reads the request and never replies.
class FakeRelay {
 public:
  enum class Mode : int { kClose, kAnswer, kHold };

  explicit FakeRelay(const fs::path& path, Mode mode = Mode::kClose)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)), mode_(mode) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRelay() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (const int held : held_) {
      ::close(held);
    }
  }
  void set(Mode mode) { mode_ = mode; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        return;
      }
      const Mode mode = mode_;
      if (mode == Mode::kClose) {
        ::close(c);
        continue;
      }
      std::string request;
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        request.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      if (mode == Mode::kHold) {
        held_.push_back(c);
        continue;
      }
      constexpr std::string_view kReply = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
      (void)!::write(c, kReply.data(), kReply.size());
      ::close(c);
    }
  }

  int fd_;
  std::atomic<Mode> mode_{Mode::kClose};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<int> held_;  // only the serving thread touches it until the join
  std::thread thread_;
};

// What the fake server does and what was done to it, shared with the test.
struct Script {
  std::optional<std::string> exit_status;  // exited() reports it from the first poll
  std::optional<int> listen_at_poll;       // the port starts accepting at this poll
  bool exits_on_term = true;
  std::string stderr_text;
  FakeRelay* relay = nullptr;  // takes `relay_mode` at `relay_at_poll`
  int relay_at_poll = 1;
  FakeRelay::Mode relay_mode = FakeRelay::Mode::kAnswer;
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
    if (script_.relay != nullptr && script_.polls == script_.relay_at_poll) {
      script_.relay->set(script_.relay_mode);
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
                                                ServerOptions options = {},
                                                std::optional<fs::path> port_socket = {}) {
    FakeSpawner spawner(script_, port_);
    return parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::expected<Running, std::string>> {
          co_return co_await start(spawner, platform::command(program).arg("serve"), dir_, port_,
                                   options, port_socket);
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
  EXPECT_EQ(ServerOptions{}.request_limit, std::chrono::milliseconds(100));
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

TEST_F(RuntimeServerTest, BehindARelaySocketOnlyTheServersAnswerMeansReady) {
  parlox_testkit::TempDir tmp;
  const fs::path socket = tmp.path() / "4100.sock";
  using Mode = FakeRelay::Mode;
  struct Case {
    std::string_view name;
    bool relay;
    std::optional<Mode> from_poll_3;
    bool ready;
    Mode before_poll_3 = Mode::kClose;  // the relay's connections before the third poll
    std::size_t requests = 1;           // requests that reached the server by then
  };
  const Case cases[] = {
      {"answers from the third poll", true, Mode::kAnswer, true},
      {"the relay never reaches the server", true, std::nullopt, false},
      {"the request is taken and never answered", true, Mode::kHold, false},
      {"no relay socket", false, std::nullopt, false},
      // As a server does that takes requests while it starts and never answers them.
      {"the first requests are never answered, a later one is", true, Mode::kAnswer, true,
       Mode::kHold, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{};
    std::optional<FakeRelay> relay;
    if (c.relay) {
      relay.emplace(socket, c.before_poll_3);
      script_.relay = &*relay;
      script_.relay_at_poll = 3;
      script_.relay_mode = c.from_poll_3.value_or(FakeRelay::Mode::kClose);
    }
    // The loopback port itself accepts from the first poll: it is not where readiness shows.
    script_.listen_at_poll = 1;
    ServerOptions options;
    // A server that becomes ready ends the wait early: its window leaves room for a slow
    // machine. An answer takes a moment; a held request is given up after the limit.
    options.ready_within = c.ready ? std::chrono::seconds(20) : std::chrono::seconds(1);
    options.request_limit = std::chrono::milliseconds(250);
    const auto began = std::chrono::steady_clock::now();
    auto running = start_now("server", options, socket);
    EXPECT_EQ(running.has_value(), c.ready);
    if (c.ready) {
      EXPECT_EQ(script_.polls, 3);
      const std::vector<std::string> requests(
          c.requests, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(relay->requests(), requests);
    } else {
      EXPECT_EQ(running.error(), "the runtime's server was not ready within 1 seconds: ");
      // A request left unanswered holds the wait no longer than the window.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500));
    }
    relay.reset();
    fs::remove(socket);
  }
}

// A confined server can write its ports folder: a link it puts there in place of its port's
// socket, to a socket of the host that answers every request, is never connected to, nor is a
// plain file taken for the socket. Refused once, told once, the server is never ready.
TEST_F(RuntimeServerTest, ALinkInThePortsFolderToAHostSocketReceivesNothing) {
  parlox_testkit::TempDir tmp;
  const fs::path ports = tmp.path() / "p-ports";
  fs::create_directories(ports);
  FakeRelay host(tmp.path() / "host.sock", FakeRelay::Mode::kAnswer);
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& socket)> plant;
  };
  const Case cases[] = {
      {"a link to the host socket",
       [&](const fs::path& socket) { fs::create_symlink(tmp.path() / "host.sock", socket); }},
      {"a relative link to the host socket",
       [&](const fs::path& socket) { fs::create_symlink("../host.sock", socket); }},
      {"a file", [&](const fs::path& socket) { std::ofstream(socket) << "HTTP/1.1 200 OK\r\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script{};
    const fs::path socket = ports / "4100.sock";
    c.plant(socket);
    script_.listen_at_poll = 1;  // the loopback port is not where readiness shows
    ServerOptions options;
    options.ready_within = std::chrono::seconds(1);
    parlox_testkit::CapturedLog log;
    auto running = start_now("server", options, socket);
    ASSERT_FALSE(running.has_value());
    EXPECT_EQ(running.error(), "the runtime's server was not ready within 1 seconds: ");
    EXPECT_TRUE(host.requests().empty()) << testing::PrintToString(host.requests());
    const std::string text = log.text();
    EXPECT_EQ(text.find("not followed"), text.rfind("not followed")) << text;
    EXPECT_NE(text.find("not followed"), std::string::npos) << text;
    fs::remove(socket);
  }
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
    asio::thread_pool blocking(1);
    auto text = parlox_testkit::run_async([&]() -> asio::awaitable<std::string> {
      co_return co_await running->stop(log, blocking.get_executor());
    });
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

// The same steps against a real process: a stand-in server started as a child of this
// process, reached on its loopback port with the secret it got through its environment.
class RealServerTest : public testing::Test {
 protected:
  // The stand-in server on `port_`, with the secret in its environment and `extra` arguments.
  platform::Command server(std::vector<std::string> extra = {}) const {
    auto command = platform::command(PARLOX_TEST_FAKE_SERVER)
                       .args({"--port", std::to_string(port_), "--pid-file", pid_file().string(),
                              "--child-pid-file", child_pid_file().string()})
                       .args(extra)
                       .env("FAKE_SERVER_SECRET", secret_);
    return command;
  }

  // Starts `command`, then runs `then` with the started server (when it started), all on one
  // multi-threaded event loop; the outcome of the start.
  template <typename Then>
  std::expected<void, std::string> start_then(platform::Command command, ServerOptions options,
                                              Then then) {
    return parlox_testkit::run_async(
        [&]() -> asio::awaitable<std::expected<void, std::string>> {
          ChildSpawner spawner(co_await asio::this_coro::executor);
          auto running = co_await start(spawner, std::move(command), tmp_.path(), port_, options);
          if (!running) {
            co_return std::unexpected(running.error());
          }
          co_await then(*running);
          co_return std::expected<void, std::string>();
        },
        2);
  }

  // The server's answer to one connection that sends `line`.
  static asio::awaitable<std::string> ask(std::uint16_t port, std::string line) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                  asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    std::string reply;
    boost::system::error_code ec;
    co_await asio::async_read(socket, asio::dynamic_buffer(reply),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return reply;
  }

  fs::path pid_file() const { return tmp_.path() / "server.pid"; }
  fs::path child_pid_file() const { return tmp_.path() / "child.pid"; }

  // Whether the server and the child it started in its group are both gone.
  void expect_group_gone() const {
    for (const auto& file : {pid_file(), child_pid_file()}) {
      SCOPED_TRACE(file.filename().string());
      const pid_t pid = parlox_testkit::read_pid(file);
      ASSERT_GT(pid, 0);
      EXPECT_TRUE(parlox_testkit::dead(pid));
    }
  }

  parlox_testkit::TempDir tmp_;
  std::uint16_t port_ = free_port();
  std::string secret_ = secret().value();
  asio::thread_pool blocking_{1};
};

TEST_F(RealServerTest, ReadyThroughThePollAnswersWithItsSecretAndStopsOnSigterm) {
  const fs::path log = tmp_.path() / "server.err";
  std::string ok;
  std::string denied;
  std::string text;
  // Listening only after 250 ms, the server is found by a later poll.
  auto started = start_then(server({"--listen-after", "250"}), ServerOptions{},
                            [&](Running& running) -> asio::awaitable<void> {
                              ok = co_await ask(port_, secret_ + "\n");
                              denied = co_await ask(port_, std::string(32, '0') + "\n");
                              text = co_await running.stop(log, blocking_.get_executor());
                            });
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(ok, "ok\n");
  EXPECT_EQ(denied, "denied\n");
  EXPECT_EQ(text, "stopped\n");
  std::ifstream in(log);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "stopped\n");
  expect_group_gone();
}

TEST_F(RealServerTest, AServerIgnoringSigtermIsKilledWithItsGroupAfterTheGrace) {
  ServerOptions options;
  options.term_grace = std::chrono::milliseconds(200);
  std::string text = "unset";
  auto started = start_then(server({"--ignore-term"}), options,
                            [&](Running& running) -> asio::awaitable<void> {
                              text = co_await running.stop(std::nullopt, blocking_.get_executor());
                            });
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(text, "");
  expect_group_gone();
}

TEST_F(RealServerTest, DroppingARunningServerKillsItsGroup) {
  auto started =
      start_then(server(), ServerOptions{}, [&](Running&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(started.has_value()) << started.error();
  expect_group_gone();
}

TEST_F(RealServerTest, AServerThatIsNeverReadyFailsTheStartWithItsGroupKilled) {
  struct Case {
    std::string_view name;
    platform::Command command;
    std::string want;
  };
  ServerOptions options;
  options.ready_within = std::chrono::seconds(1);
  const Case cases[] = {
      {"exits without its secret", server().env_remove("FAKE_SERVER_SECRET"),
       "the runtime's server exited (exit status: 1) before it was ready: no secret in the "
       "environment"},
      // Its standard error is kept to the first 64 KiB while the rest is drained.
      {"never listens", server({"--never-listen", "--stderr", "100000"}),
       "the runtime's server was not ready within 1 seconds: " + std::string(65536, 'x')},
  };
  // The port is held bound, never listening, while the servers do not listen on it: another
  // test's socket cannot take it meanwhile, nor can a try to connect meet itself (a loopback
  // connect whose ephemeral port happens to be the one it asks for).
  asio::io_context held_io;
  tcp::socket held(held_io);
  boost::system::error_code bound;
  held.open(tcp::v4(), bound);
  if (!bound) {
    held.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port_), bound);
  }
  ASSERT_FALSE(bound) << "port " << port_ << ": " << bound.message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(pid_file());
    fs::remove(child_pid_file());
    auto started = start_then(c.command, options, [](Running&) -> asio::awaitable<void> {
      ADD_FAILURE() << "the server was found ready";
      co_return;
    });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.want);
    expect_group_gone();
  }
  auto missing = start_then(platform::command((tmp_.path() / "missing").string()), options,
                            [](Running&) -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "the runtime's server did not start: No such file or directory");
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
