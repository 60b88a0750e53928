// One committed transaction of a single-row insert: through Store (lease, BEGIN on the worker
// thread, INSERT, COMMIT, lease handed back) against the same statements on a bare SQLite
// connection with the same pragmas. The two alternate in pairs (ABBA); the median ratio of
// the pairs (Store / bare) is printed, on disk and on tmpfs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench/bare_sqlite.hpp"
#include "bench/ratio_reporter.hpp"
#include "bench/runtime_threads.hpp"
#include "client/state/store.hpp"

namespace {

namespace asio = boost::asio;
using parlox_client::store::Params;
using parlox_client::store::Store;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS bench (id INTEGER PRIMARY KEY, v TEXT NOT NULL)";
constexpr const char* kInsert = "INSERT INTO bench (v) VALUES (?)";

// Transactions are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_Store(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-store", root);
  asio::io_context io{1};  // hinted as the daemon's runtime is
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
  parlox_bench::RuntimeThreads(io, /*busy_at_first=*/false).join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}

void BM_BareSqlite(benchmark::State& state, const std::filesystem::path& root) {
  parlox_bench::bare_sqlite_commits(state, "PERSIST", root);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(argc, argv, "committed single-row transactions, Store / bare SQLite",
                               "BM_Store", BM_Store, "BM_BareSqlite", BM_BareSqlite,
                               /*pairs=*/4, /*min_time=*/1.0, /*target=*/0);
  return EXIT_SUCCESS;
}
