// The daemon's start-up and ordinary stop with 1, 10 and 50 Agents against the fake node
// (every link authenticated before the start counts as done), against starting and stopping
// the same number of bare node links; and the real program idling with 10 connected Agents:
// resident memory and CPU over an idle window (PARLOX_BENCH_IDLE_S seconds, default 60),
// against the same program idling with no Agent. Prints the growth from 1 to 50 Agents per
// Agent (1 or less is linear or better) and the idle figures, with where the resident memory of
// the 10-Agent daemon lies (its own file, shared libraries, heap and stacks) and its threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/proc_memory.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/async/strand.hpp"
#include "client/daemon/client.hpp"
#include "client/daemon/daemon.hpp"
#include "client/link/shared_link.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_launcher.hpp"
#include "testkit/threaded_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using parlox_client::Client;
using parlox_client::daemon::Daemon;
using parlox_proto::keys::SigningKey;

std::string address(int i) { return "agent-" + std::to_string(i) + ".owner@node.test"; }

// One home with `n` registered Agents and the fake node that knows them.
struct Home {
  explicit Home(int n) {
    for (int i = 1; i <= n; ++i) {
      keys.push_back(SigningKey::generate().value());
      ws.add_agent(address(i), keys.back().public_key().bytes());
      http.add_agent(address(i), keys.back().public_key().bytes());
    }
    rt.run([&]() -> asio::awaitable<void> {
      auto client = co_await Client::open(dir.path(), settings());
      for (int i = 0; i < n; ++i) {
        (void)client->keys().save(keys[i]);
        (void)co_await parlox_testkit::add_agent(client->store(), address(i + 1), keys[i]);
      }
      co_await client->store().close();
    });
    std::ofstream(dir.path() / "config.toml")
        << "[node]\nurl = \"" << ws.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http.api() << "\"\n\n[keys]\nstore = \"file\"\n";
  }
  parlox_client::config::Settings settings() const {
    parlox_client::config::Settings s;
    s.node = parlox_client::config::NodeEndpoint{ws.domain(), http.api(), ws.url()};
    return s;
  }
  parlox_testkit::ThreadedRuntime rt{4};
  parlox_testkit::TempDir dir;
  parlox_testkit::FakeNodeWs ws{parlox_testkit::FakeNodeWs::Options{}};
  parlox_testkit::FakeNode http;
  std::vector<SigningKey> keys;
};

Home& home_of(int n) {
  static std::map<int, std::unique_ptr<Home>> homes;
  auto& h = homes[n];
  if (!h) {
    h = std::make_unique<Home>(n);
  }
  return *h;
}

void BM_DaemonStartStop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home& h = home_of(n);
  double total_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const int before = h.ws.authenticated();
    auto daemon =
        h.rt.run([&]() -> asio::awaitable<std::expected<Daemon, parlox_client::error::Error>> {
          auto client = co_await Client::open(h.dir.path(), h.settings());
          parlox_client::daemon::StartOptions o;
          o.launchers = [] { return std::make_unique<parlox_testkit::RecordingLauncher>(); };
          co_return co_await Daemon::start(h.rt.executor(), std::move(*client), h.settings(), o);
        });
    if (!daemon) {
      state.SkipWithError("start-up failed");
      return;
    }
    h.ws.wait_for([&] { return h.ws.authenticated() >= before + n; });
    h.rt.run([&]() -> asio::awaitable<void> { co_await Daemon::shutdown(std::move(*daemon)); });
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

// A handler that records nothing.
class NullHandler final : public parlox_client::connection::Handler {
  using Tx = parlox_client::store::Transaction;
  using Ok = std::expected<void, parlox_client::error::Error>;

 public:
  parlox_client::store::Async<void> on_message(Tx&,
                                               const parlox_client::inbound::Incoming&) override {
    co_return Ok{};
  }
  parlox_client::store::Async<void> on_notice(Tx&, const parlox_client::inbound::Notice&) override {
    co_return Ok{};
  }
  parlox_client::store::Async<void> on_online() override { co_return Ok{}; }
  parlox_client::store::Async<void> on_sent(Tx&, std::string_view,
                                            const parlox_client::connection::Accepted&) override {
    co_return Ok{};
  }
  asio::awaitable<void> on_send_failed(std::string, parlox_client::error::NodeError) override {
    co_return;
  }
};

// The same links alone: one opening of the home and one link per Agent; no engines, tools,
// polls or socket.
void BM_BareLinksStartStop(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Home& h = home_of(n);
  auto handler = std::make_shared<NullHandler>();
  double total_ms = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    const int before = h.ws.authenticated();
    std::optional<Client> client;
    std::vector<parlox_client::connection::AgentHandle> links;
    h.rt.run([&]() -> asio::awaitable<void> {
      auto opened = co_await Client::open(h.dir.path(), h.settings());
      client.emplace(std::move(*opened));
      for (int i = 1; i <= n; ++i) {
        auto outbox = co_await client->outbox(address(i));
        auto shared = std::make_shared<parlox_client::connection::Shared>(
            client->node().endpoint(), parlox_client::connection::LinkSettings{}, outbox->inner());
        links.push_back(parlox_client::connection::AgentHandle::start(
            parlox_client::async::new_strand(h.rt.executor()), shared,
            parlox_client::connection::websocket_supervisor(handler)));
      }
    });
    h.ws.wait_for([&] { return h.ws.authenticated() >= before + n; });
    h.rt.run([&]() -> asio::awaitable<void> {
      for (auto& link : links) {
        co_await std::move(link).shutdown();
      }
      co_await client->store().close();
    });
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_DaemonStartStop)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_BareLinksStartStop)
    ->Arg(1)
    ->Arg(10)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Resident memory (KiB) and CPU time (clock ticks) of a process.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) {
      utime = std::stol(field);
    }
    if (i == 15) {
      stime = std::stol(field);
    }
  }
  return utime + stime;
}

long threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) {
      return std::strtol(line.c_str() + 8, nullptr, 10);
    }
  }
  return -1;
}

struct Idle {
  long rss_kib = -1;
  double cpu_percent = -1;
  long threads = -1;
  parlox_bench::MemoryMap map;
};

// The real daemon on a home with `n` Agents, idle for `seconds` once every link is up.
Idle idle_daemon(int n, int seconds) {
  Home& h = home_of(n);
  const int before = h.ws.authenticated();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = PARLOX_PROGRAM, home_text = h.dir.path().string();
  std::string home_opt = "--home", cmd = "daemon", flag = "--until-stdin-closes";
  std::vector<char*> argv{program.data(), home_opt.data(), home_text.data(),
                          cmd.data(),     flag.data(),     nullptr};
  std::string home_env = "HOME=" + h.dir.path().string(), path_env = "PATH=/usr/bin:/bin";
  std::vector<char*> envp{home_env.data(), path_env.data(), nullptr};
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (spawned != 0) {
    ::close(fds[1]);
    return {};
  }
  h.ws.wait_for([&] { return h.ws.authenticated() >= before + n; }, std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let start-up settle
  const long ticks0 = cpu_ticks(pid);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const long ticks1 = cpu_ticks(pid);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::error_code ec;
  const fs::path canonical = fs::canonical(program, ec);
  Idle out{rss_kib(pid),
           100.0 * static_cast<double>(ticks1 - ticks0) /
               static_cast<double>(::sysconf(_SC_CLK_TCK)) / wall,
           threads(pid),
           parlox_bench::memory_map(pid, (ec ? fs::path(program) : canonical).string())};
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const char* name : {"BM_DaemonStartStop", "BM_BareLinksStartStop"}) {
    const std::string base(name);
    const double one = reporter.counter(base + "/1/real_time", "ms");
    const double ten = reporter.counter(base + "/10/real_time", "ms");
    const double fifty = reporter.counter(base + "/50/real_time", "ms");
    std::printf(
        "%s: 1 agent %.1f ms, 10 agents %.1f ms, 50 agents %.1f ms; growth per agent "
        "from 1 to 50: %.2f (1 or less is linear or better)\n",
        name, one, ten, fifty, one > 0 ? fifty / (50 * one) : 0.0);
  }
  const double ours = reporter.counter("BM_DaemonStartStop/50/real_time", "ms");
  const double bare = reporter.counter("BM_BareLinksStartStop/50/real_time", "ms");
  std::printf("ratio at 50 agents (daemon / bare links): %.2f\n", bare > 0 ? ours / bare : 0.0);
  const char* idle_env = std::getenv("PARLOX_BENCH_IDLE_S");
  const int seconds = idle_env != nullptr ? std::atoi(idle_env) : 60;
  if (seconds > 0) {
    const Idle none = idle_daemon(0, seconds);
    const Idle ten = idle_daemon(10, seconds);
    std::printf(
        "idle daemon over %d s: 10 agents %ld KiB resident, %.3f%% of one core; "
        "no agents %ld KiB, %.3f%% (targets: 15 MB or less, under 1%%)\n",
        seconds, ten.rss_kib, ten.cpu_percent, none.rss_kib, none.cpu_percent);
    for (const auto* idle : {&none, &ten}) {
      const auto& m = idle->map;
      std::printf(
          "  %s: Rss %ld KiB (Pss %ld): program %ld, shared libraries %ld, heap and anonymous "
          "(arenas, thread stacks) %ld, main stack %ld; %ld threads\n",
          idle == &ten ? "10 agents" : "no agents", m.rss, m.pss, m.program, m.libraries, m.heap,
          m.stack, idle->threads);
    }
    std::string largest;
    for (std::size_t i = 0; i < ten.map.by_library.size() && i < 8; ++i) {
      largest += fmt::format("{}{} {}", i == 0 ? "" : ", ", ten.map.by_library[i].second,
                             ten.map.by_library[i].first);
    }
    std::printf("  largest libraries (KiB): %s\n", largest.c_str());
  }
  return 0;
}
