// Usage events recorded per second by the metering journal (two store hops per event: the
// session and replay reads, then one transaction with the signed event, the run row and the
// session total) against the bare single-row SQLite transaction on the same disk. The two
// alternate in pairs (ABBA); the median ratio of the pairs (journal / bare) is printed, on disk
// and on tmpfs.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bare_sqlite.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/market/journal.hpp"
#include "testkit/agent_store.hpp"

namespace {

namespace asio = boost::asio;
using parlox_client::config::UsageValidation;
using parlox_client::metering::Counts;
using parlox_client::metering::Journal;
using parlox_client::store::Store;

void BM_Journal(benchmark::State& state, const std::filesystem::path& root) {
  const auto dir = parlox_bench::bench_dir("bench-journal", root);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await Store::open(dir / "state.db");
        auto key = parlox_proto::keys::SigningKey::generate();
        if (!store || !key) {
          state.SkipWithError("cannot open the store");
          co_return;
        }
        auto journal = co_await Journal::start(
            *store, parlox_testkit::identity_of("alice.ann@node.example", *key), "task-1",
            "gpt-bench", UsageValidation{1'000'000'000, 1, 1, 1, 60});
        if (!journal) {
          state.SkipWithError("cannot start the journal");
          co_return;
        }
        std::uint64_t turn = 0;
        for (auto _ : state) {
          ++turn;
          auto r = co_await journal->record_cumulative("thr_1:" + std::to_string(turn),
                                                       Counts{turn * 100, turn * 10, turn});
          if (!r) {
            state.SkipWithError(r.error().display().c_str());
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

void BM_BareSqlite(benchmark::State& state, const std::filesystem::path& root) {
  parlox_bench::bare_sqlite_commits(state, "PERSIST", root);
}

}  // namespace

int main(int argc, char** argv) {
  parlox_bench::run_alternated(argc, argv, "usage events, journal / bare SQLite transaction",
                               "BM_Journal", BM_Journal, "BM_BareSqlite", BM_BareSqlite,
                               /*pairs=*/4, /*min_time=*/1.0, /*target=*/0);
  return EXIT_SUCCESS;
}
