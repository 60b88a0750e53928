// `parlox status` from start to exit on a home with 50 Agents and 10,000 rows each in the outbox,
// the threads and the archive index, against the sqlite3 shell running the same queries on that
// state.db, alternated in pairs (ABBA); the median ratio of the pairs is printed (the target is
// at most twice the shell's time).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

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

Home& home() {
  static Home* made = [] {
    auto* h = new Home;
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
  return 0;
}
