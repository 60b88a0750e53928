// From intake to "working": a task delivered to a running engine until its run begins, with 20
// queued rows present that cannot start (their thread already has a live run). The wake path
// should make this a small part of the 1 s idle poll it replaces. Prints p50 and p99 and the
// ratio p99 / poll interval, target 0.05 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "client/tasks/task_manager.hpp"
#include "proto/json.hpp"
#include "testkit/engine_home.hpp"

namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
namespace tasks = parlox_client::tasks;
using parlox_testkit::EngineHome;
using parlox_testkit::kEngineAgent;
using parlox_testkit::PeerMessage;

constexpr const char* kBusyPeer = "bob.other@node.test";
constexpr const char* kSender = "carol.other@node.test";
constexpr const char* kBusyThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

// When the last run of the sender began.
struct Started {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t runs = 0;
  std::chrono::steady_clock::time_point at;
};

std::vector<double> g_latencies_ms;

asio::awaitable<tasks::Outcome> attempt(std::string peer, std::shared_ptr<Started> started,
                                        std::shared_ptr<parlox_client::async::Notify> cancel) {
  if (peer == kBusyPeer) {
    co_await cancel->ready();  // holds its thread until the engine stops
  } else {
    std::lock_guard held(started->mutex);
    ++started->runs;
    started->at = std::chrono::steady_clock::now();
    started->changed.notify_all();
  }
  tasks::Outcome done;
  done.text = "ok";
  co_return done;
}

std::string task_envelope(EngineHome& home, const char* from, std::optional<std::string> thread) {
  PeerMessage message("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                           R"("parts":[{"kind":"text","text":"go"}]})"));
  message.sender(from);
  message.thread = std::move(thread);
  return home.envelope_text(message);
}

void BM_IntakeToWorking(benchmark::State& state) {
  EngineHome home("[[agent]]\naddress = \"" + std::string(kEngineAgent) +
                  "\"\nmax_concurrency = 2\nqueue_limit = 100\n");
  home.engine().tmpl.level_args = {{parlox_proto::message::Level::kL1, {}}};
  for (const char* peer : {kBusyPeer, kSender}) {
    home.put_grant(peer, 1, true, "max_wakes_per_hour = 1000000000");
  }
  auto started = std::make_shared<Started>();
  home.engine().options.attempt = [started](tasks::Inner&, const tasks::TaskRow& row, auto,
                                            std::shared_ptr<parlox_client::async::Notify> cancel) {
    return attempt(row.peer, started, std::move(cancel));
  };
  // One live run of the busy peer's thread, then 20 queued rows in that thread.
  for (int i = 0; i <= 20; ++i) {
    const std::string envelope = task_envelope(home, kBusyPeer, kBusyThread);
    auto parsed = json::parse(envelope);
    const std::string id = *parsed->get("id")->if_string();
    home.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, level, "
        "created_at) VALUES (?, ?, ?, ?, 'in', 'queued', ?, 0, 1, ?)",
        {id, kEngineAgent, kBusyPeer, kBusyThread, envelope, std::int64_t{i}});
  }
  tasks::JoinHandle loop = home.manager().start(home.io().get_executor());
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard held(home.engine().running_mutex);
    if (home.engine().running.size() == 1) {
      break;
    }
  }
  for (auto _ : state) {
    const auto incoming = home.incoming(
        PeerMessage(
            "task",
            *json::parse(
                R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"go"}]})"))
            .sender(kSender));
    std::uint64_t before = 0;
    {
      std::lock_guard held(started->mutex);
      before = started->runs;
    }
    const auto sent = std::chrono::steady_clock::now();
    if (!home.deliver(incoming)) {
      state.SkipWithError("the intake failed");
      break;
    }
    std::unique_lock held(started->mutex);
    if (!started->changed.wait_for(held, std::chrono::seconds(5),
                                   [&] { return started->runs > before; })) {
      state.SkipWithError("the task did not start");
      break;
    }
    const std::chrono::duration<double> took = started->at - sent;
    state.SetIterationTime(took.count());
    g_latencies_ms.push_back(took.count() * 1000);
  }
  home.manager().request_stop();
  home.run([&]() -> asio::awaitable<void> {
    co_await loop.join();
    co_await home.manager().stop();
  });
}
BENCHMARK(BM_IntakeToWorking)->Iterations(300)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_latencies_ms.empty()) {
    return 0;
  }
  std::sort(g_latencies_ms.begin(), g_latencies_ms.end());
  const auto at = [&](double q) {
    return g_latencies_ms[std::min(g_latencies_ms.size() - 1,
                                   static_cast<std::size_t>(q * g_latencies_ms.size()))];
  };
  const double poll_ms = 1'000;
  std::printf(
      "intake to working: p50 %.2f ms, p99 %.2f ms over %zu tasks; p99 / 1 s idle poll "
      "%.4f (target 0.05 or less)\n",
      at(0.5), at(0.99), g_latencies_ms.size(), at(0.99) / poll_ms);
  return 0;
}
