// From intake to "working": a task delivered to an idle running engine until its run begins,
// with 20 queued rows present that cannot start (their thread already has a live run). The wake
// path should make this a small part of the 1 s idle poll it replaces. Each task is delivered
// once the previous one has been recorded, so only its own three commits (intake, admission,
// start) are on the path. Runs on a new database on the working directory's disk (the
// PERSIST journal the store gives a new file), on a database already in WAL mode on the same
// disk (which the store keeps), and on tmpfs, where only our own overhead is left. Prints p50
// and p99 and the ratio p99 / poll interval of each, target 0.05 or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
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

// Where a run keeps its home, and in which journal mode its database is.
struct Place {
  std::string label;
  std::filesystem::path root;
  bool wal = false;
};

std::map<std::string, std::vector<double>> g_latencies_ms;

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

void BM_IntakeToWorking(benchmark::State& state, const Place& place) {
  // The engine's home is a temporary directory under TMPDIR.
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string kept = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", place.root.c_str(), 1);
  EngineHome home("[[agent]]\naddress = \"" + std::string(kEngineAgent) +
                  "\"\nmax_concurrency = 2\nqueue_limit = 100\n");
  if (old_tmpdir != nullptr) {
    ::setenv("TMPDIR", kept.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  if (place.wal &&
      home.rows("PRAGMA journal_mode = WAL") != std::vector<std::vector<std::string>>{{"wal"}}) {
    state.SkipWithError("cannot switch the database to WAL");
    return;
  }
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
  // Until only the busy peer's run is live: the previous task's run has been recorded.
  auto only_busy_run = [&] {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard held(home.engine().running_mutex);
        if (home.engine().running.size() == 1) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  std::vector<double>& latencies = g_latencies_ms[place.label];
  for (auto _ : state) {
    if (!only_busy_run()) {
      state.SkipWithError("the previous run did not end");
      break;
    }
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
    // The link's road: the handler inside the item's transaction, one job on the store's worker.
    std::expected<void, parlox_client::error::Error> taken;
    home.run([&]() -> asio::awaitable<void> {
      taken = co_await home.store().transact([&](parlox_client::store::Transaction& tx) {
        return home.manager().on_message(tx, incoming);
      });
      if (taken) {
        home.manager().after_commit();
      }
    });
    if (!taken) {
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
    latencies.push_back(took.count() * 1000);
  }
  home.manager().request_stop();
  home.run([&]() -> asio::awaitable<void> {
    co_await loop.join();
    co_await home.manager().stop();
  });
}
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<Place> places{
      {"disk, new database (PERSIST journal)", std::filesystem::current_path()},
      {"disk, WAL database", std::filesystem::current_path(), true}};
  for (const auto& home : parlox_bench::disk_and_tmpfs()) {
    if (home.label == "tmpfs") {
      places.push_back({"tmpfs", home.root});
    }
  }
  for (const Place& place : places) {
    benchmark::RegisterBenchmark(
        ("BM_IntakeToWorking/" + place.label).c_str(),
        [place](benchmark::State& state) { BM_IntakeToWorking(state, place); })
        ->Iterations(300)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double poll_ms = 1'000;
  for (const Place& place : places) {
    std::vector<double>& latencies = g_latencies_ms[place.label];
    if (latencies.empty()) {
      continue;
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return latencies[std::min(latencies.size() - 1,
                                static_cast<std::size_t>(q * latencies.size()))];
    };
    std::printf(
        "intake to working on %s: p50 %.2f ms, p99 %.2f ms over %zu tasks; p99 / 1 s idle poll "
        "%.4f (target 0.05 or less)\n",
        place.label.c_str(), at(0.5), at(0.99), latencies.size(), at(0.99) / poll_ms);
  }
  return 0;
}
