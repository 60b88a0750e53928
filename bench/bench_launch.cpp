// Child processes and confined starts. Capture: a child writing 200 MiB through a run with the
// 16 MiB output limit, against the same child writing to the null device (the ratio shows
// whether the child was ever held up; the peak resident memory is printed beside the limit).
// Sandbox start: a confined `true` (launcher, proxy, bubblewrap) against a plain spawn of
// `true`; the daemon pays the difference once per run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/ratio_reporter.hpp"
#include "client/launch/process.hpp"
#include "client/launch/sandboxed.hpp"
#include "sandbox/bwrap.hpp"
#include "testkit/async_run.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = parlox_client::process;
using namespace std::chrono_literals;

// 200 * 1,048,576 = 209,715,200, the same count that writer() spells out in its shell command. The
// two must change together, or the reported rates are wrong.
constexpr std::int64_t kWritten = 200LL << 20;
constexpr std::size_t kLimit = 16u << 20;

// Gives false both when the run yields no result and when the child ends without success. The
// captured output is dropped.
bool run(const parlox_client::platform::Command& c, std::size_t limit) {
  auto done = parlox_testkit::run_async(
      [&]() { return process::run_to_end(c, std::nullopt, 120s, limit); }, 2);
  return done && done->success;
}

// The suffix goes into the shell's command text: empty, the bytes go to the child's standard
// output; with a redirection, the shell sends them elsewhere. Either way the child is started
// through the same run().
parlox_client::platform::Command writer(const char* to) {
  parlox_client::platform::Command c("/bin/sh");
  c.arg("-c").arg(std::string("head -c 209715200 /dev/zero") + to);
  return c;
}

// The child writes 12.5 times the limit, and the run must still end in success to be counted.
void BM_Capture(benchmark::State& state) {
  for (auto _ : state) {
    if (!run(writer(""), kLimit)) {
      state.SkipWithError("run failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kWritten);
  // Linux gives ru_maxrss in KiB, so 51,200 becomes 50 MiB. It is the highest value since this
  // process started and does not include the children, which is why an earlier benchmark with a
  // larger footprint would show up here.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_NullDevice(benchmark::State& state) {
  for (auto _ : state) {
    if (!run(writer(" > /dev/null"), kLimit)) {
      state.SkipWithError("run failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kWritten);
}

void BM_ConfinedTrue(benchmark::State& state) {
  asio::io_context ctx;
  // Keeps ctx.run() from returning while the context has nothing to do, so the thread is there for
  // the launcher's work throughout the loop.
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  auto launcher = parlox_client::sandboxed::Sandboxed::for_current_user(ctx.get_executor());
  // A missing sandbox is handled with a branch, not an early return: the thread below must still
  // be joined, since destroying a joinable std::thread terminates the program.
  if (!launcher || launcher->backend() != parlox_client::sandboxed::Backend::kBubblewrap) {
    state.SkipWithError("no Linux sandbox on this machine");
  } else {
    const fs::path dir = fs::temp_directory_path() / "parlox-bench-start";
    fs::create_directories(dir / "tmp");
    parlox_client::sandboxed::Launch l;
    l.program = "/bin/true";
    l.workspace = dir;
    l.run_dir = dir;
    l.tmp_dir = dir / "tmp";
    l.level = 2;
    for (auto _ : state) {
      // The command is built anew for each start, so its preparation is part of the measured time.
      auto launched = launcher->command(l);
      if (!launched || !run(launched->command, 1024)) {
        state.SkipWithError("confined run failed");
        break;
      }
    }
    fs::remove_all(dir);
  }
  // One "byte" per start turns the byte rate into starts per second, which main converts back into
  // milliseconds.
  state.SetBytesProcessed(state.iterations());
  // The guard has to go first; joining before that would wait forever, as run() would not return.
  work.reset();
  runner.join();
}

void BM_PlainTrue(benchmark::State& state) {
  for (auto _ : state) {
    if (!run(parlox_client::platform::Command("/bin/true"), 1024)) {
      state.SkipWithError("run failed");
    }
  }
  state.SetBytesProcessed(state.iterations());
}

// Capture is registered first, so its peak memory is read before the other benchmarks have run.
// The fixed counts become part of the names ("/iterations:5/real_time") and must match the lookups
// in main.
BENCHMARK(BM_Capture)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NullDevice)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfinedTrue)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTrue)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // This program stands in for ours inside the sandbox.
  if (argc >= 2 && argv[1] == parlox_sandbox::bwrap::kForwardCommand) {
    return parlox_sandbox::bwrap::forward_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double capture = reporter.rate("BM_Capture/iterations:5/real_time");
  const double null_device = reporter.rate("BM_NullDevice/iterations:5/real_time");
  if (capture > 0 && null_device > 0) {
    std::printf(
        "200 MiB captured with the 16 MiB limit: %.0f MiB/s, to the null device %.0f "
        "MiB/s, ratio %.4f\n",
        capture / (1 << 20), null_device / (1 << 20), capture / null_device);
  }
  const double confined = reporter.rate("BM_ConfinedTrue/iterations:30/real_time");
  const double plain = reporter.rate("BM_PlainTrue/iterations:30/real_time");
  // The rates are starts per second, so the ratio of times is the inverse of the ratio of rates.
  // With 50 confined and 500 plain starts per second this prints 20.00 ms, 2.00 ms and 10.00.
  if (confined > 0 && plain > 0) {
    std::printf("start of a confined true: %.2f ms, plain %.2f ms, ratio %.2f\n", 1000 / confined,
                1000 / plain, plain / confined);
  }
  return 0;
}
