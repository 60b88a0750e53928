// Quick tool calls on a local tool socket while 100 slow calls (a tool that waits) are
// outstanding, on the same connection and on 100 other connections, against the same stream of
// quick calls on an idle server. Prints the p99 round-trip latency of the quick calls in each
// case and the ratio loaded / idle (the target is 2 or less).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "client/async/notify.hpp"
#include "client/tools/local_server.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/tool_socket_client.hpp"

namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace local = parlox_client::local;
using parlox_testkit::ToolSocketClient;

constexpr int kThreads = 4;
constexpr int kSlowCalls = 100;
// The first 1,000 round trips run like the rest but are not recorded, so start-up effects stay out
// of the percentiles.
constexpr int kWarmUp = 1'000;
constexpr int kQuickCalls = 20'000;

// "parlox_slow" waits until released; "parlox_quick" answers at once.
class BenchTools final : public local::ToolSet {
 public:
  std::string_view agent() const override { return "bench.acme@node.example"; }
  std::string_view session() const override { return "task"; }
  json::Array specs() const override { return {}; }
  // Quick calls return without suspending. A call with the slow name holds its coroutine, not a
  // thread, at the co_await, so 100 of them can be outstanding on four threads.
  asio::awaitable<local::CallOutcome> call(std::string name, json::Value) override {
    if (name == "parlox_slow") {
      // Counted before the wait, so the count says how many slow calls have reached the tool, not
      // merely how many were sent.
      started.fetch_add(1);
      co_await release.ready();
    }
    co_return json::Object{{"ok", true}};
  }

  // Atomic because handlers may run on different threads of the context while quick_calls reads
  // the count.
  std::atomic<int> started{0};
  parlox_client::async::Notify release;
};

enum class Load { kIdle, kSameConnection, kSeparateConnections };

const std::string kQuick = R"({"id":1,"method":"tools.call","params":{"name":"parlox_quick"}})";
const std::string kSlow = R"({"id":2,"method":"tools.call","params":{"name":"parlox_slow"}})";
const std::string kHello = R"({"id":0,"method":"hello"})";

// Completes one hello round trip before handing the client over, so connection set-up and the
// first exchange stay outside the timed calls.
asio::awaitable<ToolSocketClient> bound_client(const std::filesystem::path& path) {
  auto client = co_await ToolSocketClient::open(path);
  if (!client || !co_await client->ask(kHello)) {
    throw std::runtime_error("cannot reach the tool socket");
  }
  co_return std::move(*client);
}

// The round-trip times of the quick calls, in microseconds, with the load in place.
asio::awaitable<std::vector<double>> quick_calls(std::filesystem::path path, Load load,
                                                 BenchTools& tools) {
  ToolSocketClient quick = co_await bound_client(path);
  // Declared at function level so the 100 loaded connections stay open until the last quick call
  // has been timed.
  std::vector<ToolSocketClient> others;
  if (load == Load::kSameConnection) {
    // All the slow calls go out as one newline-separated write on the connection the quick calls
    // will use. Their replies are never read here; they cannot get in among the quick replies
    // because the tool holds them until the release after the run.
    std::string burst;
    for (int i = 0; i < kSlowCalls; ++i) {
      burst += kSlow + "\n";
    }
    co_await quick.send(burst);
  } else if (load == Load::kSeparateConnections) {
    for (int i = 0; i < kSlowCalls; ++i) {
      others.push_back(co_await bound_client(path));
      co_await others.back().request(kSlow);
    }
  }
  asio::steady_timer poll(co_await asio::this_coro::executor);
  // Timing starts only once all 100 slow calls are inside the tool; otherwise the first samples
  // would be taken under a partial load. The idle case skips the loop at once, and the 1 ms timer
  // gives the thread back between looks.
  while (load != Load::kIdle && tools.started.load() < kSlowCalls) {
    poll.expires_after(std::chrono::milliseconds(1));
    co_await poll.async_wait(asio::use_awaitable);
  }
  std::vector<double> micros;
  micros.reserve(kQuickCalls);
  // Calls go strictly one after another, so a sample never includes queueing behind another quick
  // call. Of the 21,000 rounds, i from 1,000 to 20,999 are kept, which gives the 20,000 reserved
  // above.
  for (int i = 0; i < kWarmUp + kQuickCalls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = co_await quick.ask(kQuick);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!reply) {
      throw std::runtime_error("the tool socket closed");
    }
    if (i >= kWarmUp) {
      micros.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
  }
  co_return micros;
}

void BM_QuickCalls(benchmark::State& state, Load load) {
  parlox_testkit::TempDir dir;
  const std::filesystem::path path = dir.path() / "parloxd.sock";
  asio::io_context io(kThreads);
  // Keeps run() from returning in the threads below while nothing has been spawned yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&io] { io.run(); });
  }
  auto tools = std::make_shared<BenchTools>();
  if (auto server = local::LocalServer::start(io.get_executor(), path, local::One{tools});
      !server) {
    state.SkipWithError("cannot bind the tool socket");
  } else {
    std::vector<double> micros;
    for (auto _ : state) {
      // The coroutine runs on the context's threads while the benchmark thread blocks on the
      // future. The iteration's own time also covers connecting, loading and warm-up, so the
      // result is read from the percentile counters instead.
      micros = asio::co_spawn(io, quick_calls(path, load, *tools), asio::use_future).get();
    }
    std::sort(micros.begin(), micros.end());
    // Nearest-rank percentile over the sorted samples: for q = 0.99 and 20,000 samples the rank is
    // 19,800, so index 19,799 is taken and 200 samples lie above it.
    const auto at = [&](double q) {
      return micros[static_cast<std::size_t>(std::ceil(q * micros.size())) - 1];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }
  tools->release.notify();
  // The guard has to go before the joins: while it exists, run() does not return even with nothing
  // left to do, and the joins would never finish.
  work.reset();
  for (auto& t : threads) {
    t.join();
  }
}

// One iteration is enough because quick_calls loops by itself. Both options become part of the
// run's name, as "/iterations:1/real_time", which main spells out to find the counters.
BENCHMARK_CAPTURE(BM_QuickCalls, idle, Load::kIdle)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_QuickCalls, same_connection, Load::kSameConnection)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_QuickCalls, separate_connections, Load::kSeparateConnections)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Looks a run up by its full name; if the registration options change, this string must change
  // too, or the lookup yields 0 and the ratio is not printed.
  const auto p99 = [&](const char* load) {
    return reporter.counter(std::string("BM_QuickCalls/") + load + "/iterations:1/real_time",
                            "p99_us");
  };
  const double idle = p99("idle");
  for (const char* load : {"same_connection", "separate_connections"}) {
    // A run left out by a command-line filter reads as 0, so its line is skipped rather than
    // divided by zero.
    if (idle > 0 && p99(load) > 0) {
      std::printf(
          "quick calls with %d slow calls outstanding (%s): p99 %.1f us, idle %.1f us, "
          "ratio %.2f\n",
          kSlowCalls, load, p99(load), idle, p99(load) / idle);
    }
  }
  return EXIT_SUCCESS;
}
