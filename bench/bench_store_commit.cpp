// One committed transaction of a single-row insert: through Store (lease, BEGIN on the worker
// thread, INSERT, COMMIT, lease handed back) against the same statements on a bare SQLite
// connection with the same pragmas, in the same directory. Prints transactions per second and
// the ratio (Store / bare).
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.hpp"
#include "client/store.hpp"

namespace {

namespace asio = boost::asio;
using parlox_client::store::Params;
using parlox_client::store::Store;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
constexpr const char* kInsert = "INSERT INTO bench (v) VALUES (?)";

std::filesystem::path bench_dir() {
  // The working directory's disk, not a tmpfs: commits are fsynced.
  auto dir = std::filesystem::current_path() / ("bench-store-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Transactions are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_Store(benchmark::State& state) {
  const auto dir = bench_dir();
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await Store::open(dir / "store.db");
        if (!store || !co_await store->execute(kCreate)) {
          state.SkipWithError("cannot open the store");
          co_return;
        }
        for (auto _ : state) {
          auto tx = co_await store->begin();
          Params p{"row"};
          auto inserted = co_await tx->execute(kInsert, std::move(p));
          auto committed = co_await tx->commit();
          if (!tx || !inserted || !committed) {
            state.SkipWithError("transaction failed");
            break;
          }
        }
        co_await store->close();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

void BM_BareSqlite(benchmark::State& state) {
  const auto dir = bench_dir();
  sqlite3* db = nullptr;
  sqlite3_open_v2((dir / "bare.db").c_str(), &db,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db,
               "PRAGMA journal_mode = PERSIST; PRAGMA synchronous = FULL; "
               "PRAGMA foreign_keys = ON;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr);
  sqlite3_stmt* begin = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  for (auto _ : state) {
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, "row", 3, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    if (sqlite3_step(commit) != SQLITE_DONE) {
      state.SkipWithError("commit failed");
      break;
    }
    sqlite3_reset(commit);
  }
  for (sqlite3_stmt* s : {begin, insert, commit}) {
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_Store)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareSqlite)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double store = reporter.rate("BM_Store/min_time:2.000/real_time");
  const double bare = reporter.rate("BM_BareSqlite/min_time:2.000/real_time");
  if (store > 0 && bare > 0) {
    std::printf("committed single-row transactions: Store %.0f/s, bare SQLite %.0f/s, ratio %.2f\n",
                store, bare, store / bare);
  }
  return EXIT_SUCCESS;
}
