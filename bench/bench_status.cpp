// `parlox status` from start to exit on a home with 50 Agents and 10,000 rows each in the outbox,
// the threads and the archive index, against the sqlite3 shell running the same queries on that
// state.db, alternated in pairs (ABBA); the median ratio of the pairs is printed (the target is
// at most twice the shell's time). Then the program's bare start: `parlox --version` against
// `sqlite3 -version`, alternated run by run, with the median wall and processor time of each
// (the target is under 20 ms of wall time), and the same medians for status and the shell.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/ratio_reporter.hpp"
#include "client/state/platform.hpp"
#include "client/state/store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace {

namespace fs = std::filesystem;
using parlox_client::platform::command;

constexpr int kAgents = 50;
constexpr int kRows = 10'000;

struct Home {
  parlox_testkit::TempDir dir;
  fs::path home = dir.path() / "home";
  std::string queries;  // what status asks of state.db, as one shell script
};

// Made once for the process, and its folder removed at its exit.
Home& home() {
  static const std::unique_ptr<Home> made = [] {
    auto h = std::make_unique<Home>();
    h->dir.write("home/config.toml", "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\n");
    parlox_testkit::run_async([&]() -> boost::asio::awaitable<void> {
      auto store = co_await parlox_client::store::Store::open(h->home / "state.db");
      if (store) {
        co_await store->close();
      }
    });
    const std::string fill = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {0} - 1) "
        "INSERT INTO agents (address, runtime, kid, key_ref, created_at) "
        "SELECT printf('a%02d.o@node.test', i), 'codex', 'k', 'file:k', 1 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1) "
        "INSERT INTO archive_index (agent, id, direction, peer, thread, type, at, file, offset, "
        "length, unread) SELECT printf('a%02d.o@node.test', i % {0}), 'm' || i, 'in', "
        "'p' || (i % 7), 't', 'text', i, 'f', 0, 1, i % 2 FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1) "
        "INSERT INTO threads (agent, thread, peer, title, created_at, last_activity_at) SELECT "
        "printf('a%02d.o@node.test', i % {0}), 't' || i, 'p' || (i % 7), 'title', i, i FROM n;"
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < {1} - 1) "
        "INSERT INTO outbox (id, agent, envelope, status, created_at) SELECT 'o' || i, "
        "printf('a%02d.o@node.test', i % {0}), '{{}}', CASE i % 3 WHEN 0 THEN 'failed' ELSE "
        "'pending' END, 1 FROM n;",
        kAgents, kRows);
    auto filled = command("sqlite3").arg((h->home / "state.db").string()).arg(fill).output();
    if (!filled || !filled->success()) {
      std::fprintf(stderr, "cannot fill state.db: %s\n", filled ? filled->err.c_str() : "spawn");
      std::abort();
    }
    h->queries =
        "SELECT address, runtime, kid, paused, outbound_only FROM agents ORDER BY address;BEGIN;";
    for (int i = 0; i < kAgents; ++i) {
      const std::string agent = fmt::format("'a{:02}.o@node.test'", i);
      h->queries += fmt::format(
          "SELECT count(*), min(at) FROM archive_index WHERE agent = {0} AND unread = 1;"
          "SELECT count(*) FROM outbox WHERE agent = {0} AND status = 'pending';",
          agent);
    }
    h->queries +=
        "COMMIT;SELECT agent, peer, kid, pending_kid, pending_since FROM peers WHERE pending_kid "
        "IS NOT NULL ORDER BY peer, agent;";
    return h;
  }();
  return *made;
}

void BM_ParloxStatus(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    auto run = command(PARLOX_BIN)
                   .args({"status", "--home", h.home.string()})
                   .env("HOME", h.dir.path().string())
                   .output();
    if (!run || !run->success()) {
      state.SkipWithError("parlox status failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations());
}

void BM_SqliteShell(benchmark::State& state) {
  Home& h = home();
  for (auto _ : state) {
    auto run = command("sqlite3").arg((h.home / "state.db").string()).arg(h.queries).output();
    if (!run || !run->success()) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations());
}

// Wall and processor time (user and system, of the child alone) of one run of a program.
struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
};

double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

std::optional<Sample> sample(const parlox_client::platform::Command& run) {
  const double cpu_before = children_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  auto out = run.output();
  const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  if (!out || !out->success()) {
    return std::nullopt;
  }
  return Sample{wall.count(), children_cpu_ms() - cpu_before};
}

double median(std::vector<double> v) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs `ours` and `baseline` alternately (ABBA) `runs` times each and prints the median wall and
// processor milliseconds of both and the median of the pairs' wall ratios, beside `target_ms`
// (ours' wall time) or `target_ratio` when above 0.
void print_medians(const std::string& what, const parlox_client::platform::Command& ours,
                   const parlox_client::platform::Command& baseline, int runs, double target_ms,
                   double target_ratio) {
  std::vector<double> wall[2];
  std::vector<double> cpu[2];
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    std::optional<Sample> got[2];
    for (int k = 0; k < 2; ++k) {
      const int which = (i % 2 == 0) ? k : 1 - k;
      got[which] = sample(which == 0 ? ours : baseline);
    }
    if (!got[0] || !got[1]) {
      std::printf("%s: a run failed\n", what.c_str());
      return;
    }
    for (int k = 0; k < 2; ++k) {
      wall[k].push_back(got[k]->wall_ms);
      cpu[k].push_back(got[k]->cpu_ms);
    }
    ratios.push_back(got[0]->wall_ms / got[1]->wall_ms);
  }
  std::printf(
      "%s, median of %d alternated runs: %.2f ms wall, %.2f ms cpu; baseline %.2f ms "
      "wall, %.2f ms cpu; median ratio %.2f",
      what.c_str(), runs, median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]),
      median(ratios));
  if (target_ms > 0) {
    std::printf(" (target under %.0f ms wall)", target_ms);
  }
  if (target_ratio > 0) {
    std::printf(" (target %.2f)", target_ratio);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto pairs = parlox_bench::register_alternated(
      "BM_ParloxStatus", BM_ParloxStatus, "BM_SqliteShell", BM_SqliteShell, /*pairs=*/6, "",
      [](benchmark::internal::Benchmark* b) {
        b->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
      });
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Rates: runs a second. At most twice the shell's time is at least half its rate.
  parlox_bench::print_ratios(reporter, "parlox status / sqlite3 shell, runs a second", pairs, 0.5);

  Home& h = home();
  print_medians("parlox --version / sqlite3 -version", command(PARLOX_BIN).arg("--version"),
                command("sqlite3").arg("-version"), 101, 20, 0);
  print_medians("parlox status / sqlite3 shell",
                command(PARLOX_BIN)
                    .args({"status", "--home", h.home.string()})
                    .env("HOME", h.dir.path().string()),
                command("sqlite3").arg((h.home / "state.db").string()).arg(h.queries), 41, 0, 2);
  return 0;
}
