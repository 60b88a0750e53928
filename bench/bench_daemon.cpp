// The daemon's start-up and ordinary stop with 1, 10 and 50 Agents against the fake node
// (every link authenticated before the start counts as done), against starting and stopping
// the same number of bare node links. Prints the growth from 1 to 50 Agents per Agent (1 or
// less is linear or better). The real program's start-up and idle cost are bench_daemon_program's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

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

// Two benchmarks time a full start and stop for the same set of Agents, one through the daemon and
// one through bare links, and main turns their times into growth and ratio figures. Both take
// their home from a shared cache, so keys, database and fake nodes are built once per Agent count
// and reused. Each iteration notes how many authentications the fake node has counted, starts
// everything on the home's runtime, waits for the count to rise by the number of Agents, and shuts
// down. The mean time travels to main as a counter named "ms".
std::string address(int i) { return "agent-" + std::to_string(i) + ".owner@node.test"; }

// One home with `n` registered Agents and the fake node that knows them.
struct Home {
  // Key i - 1 belongs to address(i). The public half goes to both fake nodes first, then the
  // private half and the Agent's record go into the home.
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
      // The setup's client lets go of the database here, since each iteration opens the same home
      // again.
      co_await client->store().close();
    });
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(dir.path() / "config.toml")
        << "[node]\nurl = \"" << ws.url() << "\"\ndomain = \"node.test\"\napi_url = \""
        << http.api() << "\"\n\n[keys]\nstore = \"file\"\n";
  }
  // Built from the running fakes, with the same domain and URLs that the constructor writes to
  // config.toml.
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

// The library may call a benchmark function several times while it settles on an iteration count;
// the static map keeps those calls, and the other benchmark, from registering the Agents again.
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
    // The home outlives the iteration and the count keeps rising, so the wait needs a starting
    // point: with 10 Agents and 20 authentications so far, it ends at 30.
    const int before = h.ws.authenticated();
    auto daemon =
        h.rt.run([&]() -> asio::awaitable<std::expected<Daemon, parlox_client::error::Error>> {
          auto client = co_await Client::open(h.dir.path(), h.settings());
          parlox_client::daemon::StartOptions o;
          o.launchers = [] { return std::make_unique<parlox_testkit::RecordingLauncher>(); };
          co_return co_await Daemon::start(h.rt.executor(), std::move(*client), h.settings(), o);
        });
    // Leaving here sets no "ms" counter for this run.
    if (!daemon) {
      state.SkipWithError("start-up failed");
      return;
    }
    // The benchmark's own thread waits here while the links authenticate on the runtime's threads.
    h.ws.wait_for([&] { return h.ws.authenticated() >= before + n; });
    h.rt.run([&]() -> asio::awaitable<void> { co_await Daemon::shutdown(std::move(*daemon)); });
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  }
  // A mean per iteration, covering the opening of the client, the start, the wait for the links
  // and the shutdown.
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
}

// A handler that records nothing.
class NullHandler final : public parlox_client::connection::Handler {
  using Tx = parlox_client::store::Transaction;
  using Ok = std::expected<void, parlox_client::error::Error>;

 public:
  // Reports success without touching the transaction, as the other callbacks do with theirs, so
  // the handler adds next to nothing to a link's cost.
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
    // Declared outside the coroutine because the client is opened in one run and its store closed
    // in another. The links are declared after it and so are destroyed before it.
    std::optional<Client> client;
    std::vector<parlox_client::connection::AgentHandle> links;
    h.rt.run([&]() -> asio::awaitable<void> {
      auto opened = co_await Client::open(h.dir.path(), h.settings());
      client.emplace(std::move(*opened));
      for (int i = 1; i <= n; ++i) {
        // Each Agent gets its own outbox, shared state and strand; the handler is the one object
        // common to all links, which works because it holds no state.
        auto outbox = co_await client->outbox(address(i));
        auto shared = std::make_shared<parlox_client::connection::Shared>(
            client->node().endpoint(), parlox_client::connection::LinkSettings{}, outbox->inner());
        links.push_back(parlox_client::connection::AgentHandle::start(
            parlox_client::async::new_strand(h.rt.executor()), shared,
            parlox_client::connection::websocket_supervisor(handler)));
      }
    });
    h.ws.wait_for([&] { return h.ws.authenticated() >= before + n; });
    // Links are shut down one after another, and the store closes last, once no link that was
    // handed an outbox from this client is still running.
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

// Real time is what counts, as the work happens on the runtime's threads while the calling thread
// mostly waits. It also adds "/real_time" to the names, after the Agent count, and main relies on
// that form.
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

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const char* name : {"BM_DaemonStartStop", "BM_BareLinksStartStop"}) {
    const std::string base(name);
    // The lookup key repeats the registered name, for example "BM_DaemonStartStop/1/real_time".
    const double one = reporter.counter(base + "/1/real_time", "ms");
    const double ten = reporter.counter(base + "/10/real_time", "ms");
    const double fifty = reporter.counter(base + "/50/real_time", "ms");
    // Growth divides the time for 50 Agents by 50 times the time for one: 10 ms and 250 ms give
    // 250 / 500 = 0.50, while strictly linear growth to 500 ms gives 1.00. A missing or zero base
    // prints 0.00.
    std::printf(
        "%s: 1 agent %.1f ms, 10 agents %.1f ms, 50 agents %.1f ms; growth per agent "
        "from 1 to 50: %.2f (1 or less is linear or better)\n",
        name, one, ten, fifty, one > 0 ? fifty / (50 * one) : 0.0);
  }
  const double ours = reporter.counter("BM_DaemonStartStop/50/real_time", "ms");
  const double bare = reporter.counter("BM_BareLinksStartStop/50/real_time", "ms");
  // With 300 ms for the daemon and 200 ms for the bare links this prints 1.50; a zero baseline
  // prints 0.00 instead of dividing.
  std::printf("ratio at 50 agents (daemon / bare links): %.2f\n", bare > 0 ? ours / bare : 0.0);
  return 0;
}
