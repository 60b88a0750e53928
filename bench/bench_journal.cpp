// Usage events recorded per second by the metering journal (two store hops per event: the
// session and replay reads, then one transaction with the signed event, the run row and the
// session total) against the bare single-row SQLite transaction on the same disk. Prints the
// rates and the ratio (journal / bare).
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
using parlox_client::metering::Counts;
using parlox_client::metering::Journal;
using parlox_client::metering::Policy;
using parlox_client::store::Store;

void BM_Journal(benchmark::State& state) {
  const auto dir = parlox_bench::bench_dir("bench-journal");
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
            "gpt-bench", Policy{1'000'000'000, 1, 1, 1, 60});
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

void BM_BareSqlite(benchmark::State& state) { parlox_bench::bare_sqlite_commits(state); }

BENCHMARK(BM_Journal)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareSqlite)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  const auto [journal, bare] = parlox_bench::run_pair(
      argc, argv, "BM_Journal/min_time:2.000/real_time", "BM_BareSqlite/min_time:2.000/real_time");
  if (journal > 0 && bare > 0) {
    std::printf("usage events: journal %.0f/s, bare SQLite transaction %.0f/s, ratio %.2f\n",
                journal, bare, journal / bare);
  }
  return EXIT_SUCCESS;
}
