// One scheduling pass with nothing to do over a table holding 10,000 final rows, against the
// same pass over an empty table. Every step of a pass reads rows by state, so the indexes must
// keep it flat. Prints passes per second and the time ratio (final rows / empty), target 1.5
// or less.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/ratio_reporter.hpp"
#include "client/tasks/scheduling.hpp"
#include "client/tasks/task_manager.hpp"
#include "testkit/engine_home.hpp"

namespace {

namespace asio = boost::asio;
using parlox_testkit::EngineHome;

constexpr const char* kFinalRows =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
    "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, reason, hop, created_at, "
    "ended_at) SELECT 'final-' || i, ?, 'peer' || (i % 50) || '.other@node.test', 'thr', 'in', "
    "CASE i % 4 WHEN 0 THEN 'completed' WHEN 1 THEN 'failed' WHEN 2 THEN 'rejected' "
    "ELSE 'canceled' END, NULL, 0, i, i FROM n";

// Passes are counted as "bytes" so the shared ratio reporter can read the rate.
void BM_Pass(benchmark::State& state) {
  EngineHome home("", 2);
  if (state.range(0) > 0) {
    home.execute(kFinalRows, {std::int64_t{state.range(0)}, parlox_testkit::kEngineAgent});
  }
  for (auto _ : state) {
    home.run([&]() -> asio::awaitable<void> {
      auto passed =
          co_await parlox_client::tasks::tick(home.manager().inner(), home.io().get_executor());
      if (!passed) {
        std::fprintf(stderr, "pass failed: %s\n", passed.error().display().c_str());
        std::abort();
      }
    });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Pass)->Arg(10'000)->Arg(0)->MinTime(1.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto [full, empty] = parlox_bench::run_pair(
      argc, argv, "BM_Pass/10000/min_time:1.000/real_time", "BM_Pass/0/min_time:1.000/real_time");
  if (full > 0 && empty > 0) {
    std::printf(
        "scheduling pass: %.0f passes/s over 10,000 final rows, %.0f over none; "
        "time ratio %.2f (target 1.5 or less)\n",
        full, empty, empty / full);
  }
  return 0;
}
