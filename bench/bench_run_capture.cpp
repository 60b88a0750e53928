// A run's output capture and result extraction: the stand-in runtime (named claude) writes
// 100 MiB of JSON Lines and 1 MiB on standard error; the attempt's captures keep 16 MiB and
// 64 KiB of it and the template extracts the answer. The baseline pipes the same program's
// output into `cat >/dev/null`. Prints MB/s of both, the ratio (ours / baseline) and the peak
// resident memory of this process, which the capture limits bound.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/bare_sqlite.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/launch/process.hpp"
#include "client/tasks/attempt.hpp"
#include "runtime/builtin.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = parlox_client::process;
namespace tasks = parlox_client::tasks;

constexpr std::size_t kMiB = 100;
// 100 << 20 is 104,857,600 bytes, the standard output of one run. Both benchmarks count this
// figure per iteration, leaving out standard error, so their rates can be compared.
constexpr std::int64_t kBytes = static_cast<std::int64_t>(kMiB) << 20;

// The stand-in copied under the runtime's name.
fs::path runtime(const fs::path& dir) {
  const fs::path claude = dir / "claude";
  // Copies only when the folder has no such file yet, since copy_file fails on an existing target.
  if (!fs::exists(claude)) {
    fs::copy_file(PARLOX_FAKE_RUNTIME, claude);
  }
  return claude;
}

parlox_client::platform::Command command(const std::string& program, const fs::path& dir) {
  parlox_client::platform::Command c(program);
  // Gives "huge:100", so the amount asked of the program and kBytes both follow from kMiB.
  c.env("FAKE_RUNTIME_SCENARIO", "huge:" + std::to_string(kMiB));
  c.env("TMPDIR", dir.string());
  return c;
}

void BM_CaptureAndExtract(benchmark::State& state) {
  const auto dir = parlox_bench::bench_dir("bench-run-capture");
  const auto program = runtime(dir);
  const auto tmpl = *parlox_runtime::builtin::template_("claude");
  asio::io_context io;
  std::int64_t bytes = 0;
  // This only queues the coroutine; io.run() below drives it. The lambda holds locals by
  // reference, which is sound because run() returns before they go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        for (auto _ : state) {
          auto child = process::Child::spawn(
              command(program.string(), dir),
              {process::Stdio::kNull, process::Stdio::kPipe, process::Stdio::kPipe});
          if (!child) {
            state.SkipWithError("cannot start the runtime");
            co_return;
          }
          process::GuardedChild guarded(std::move(*child));
          // Both captures must start before the wait. The output is far larger than a pipe holds,
          // so with no reader the child would block on a write and never exit.
          auto out =
              process::Capture::spawn(ex, guarded.child().take_stdout(), tasks::kStdoutLimit);
          auto err =
              process::Capture::spawn(ex, guarded.child().take_stderr(), tasks::kStderrLimit);
          co_await guarded.child().wait();
          // Comes before the finish calls, as a leftover descendant holding a pipe's write end
          // would delay the end of input they look for.
          guarded.tree().kill(guarded.child());
          const std::string text = co_await std::move(out).finish(std::chrono::seconds(2));
          const std::string errors = co_await std::move(err).finish(std::chrono::seconds(2));
          auto got = tmpl.extract_result(text, std::nullopt);
          benchmark::DoNotOptimize(got);
          benchmark::DoNotOptimize(errors.size());
          // Counts everything the child wrote, not just the part kept, because the capture has to
          // read it all.
          bytes += kBytes;
        }
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(bytes);
  fs::remove_all(dir);
}

void BM_CatToDevNull(benchmark::State& state) {
  const auto dir = parlox_bench::bench_dir("bench-run-cat");
  const auto program = runtime(dir);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto c = command("/bin/sh", dir);
    // The argument after the script becomes $0, so the shell runs the program by its path without
    // the path being pasted into the script text.
    c.args({"-c", "\"$0\" 2>/dev/null | cat >/dev/null", program.string()});
    auto done = c.output();
    if (!done || !done->success()) {
      state.SkipWithError("the shell pipeline failed");
      break;
    }
    bytes += kBytes;
  }
  state.SetBytesProcessed(bytes);
  fs::remove_all(dir);
}

// Real time is used because much of the work happens in child processes. Both settings become part
// of the benchmark's name, so main's lookup strings must change with them.
BENCHMARK(BM_CaptureAndExtract)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatToDevNull)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  const auto [ours, baseline] =
      parlox_bench::run_pair(argc, argv, "BM_CaptureAndExtract/iterations:3/real_time",
                             "BM_CatToDevNull/iterations:3/real_time");
  // RUSAGE_SELF leaves the child processes out. On Linux ru_maxrss is in KiB, so dividing by 1024
  // gives MiB: 51,200 prints as 50.0. It is the peak of the whole process, across both benchmarks.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  if (ours > 0 && baseline > 0) {
    std::printf(
        "100 MiB of JSON Lines and 1 MiB on stderr: capture and extraction %.1f MB/s, cat to "
        "/dev/null %.1f MB/s, ratio %.2f; peak resident memory %.1f MiB (capture limits 16 MiB "
        "and 64 KiB)\n",
        ours / 1e6, baseline / 1e6, ours / baseline, static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return EXIT_SUCCESS;
}
