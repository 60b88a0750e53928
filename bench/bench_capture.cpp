// The metered output capture over 256 MiB of JSON Lines with a usage report every 1,000 lines
// (each one a signed journal event), against a plain 8 KiB read loop over the same pipe fed
// the same way. Prints MB/s of both, the ratio (capture / plain) and the peak resident memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bare_sqlite.hpp"
#include "bench/proc_memory.hpp"
#include "bench/ratio_reporter.hpp"
#include "client/market/capture.hpp"
#include "testkit/agent_store.hpp"

namespace {

namespace asio = boost::asio;
using namespace parlox_client::metering;

// Two benchmarks drain the same generated stream from a pipe, and main compares their rates. In
// each, a separate thread writes the stream and closes its end, which is how the reader learns
// that the input is over. The capture side runs as one coroutine on an io_context driven by the
// calling thread, with a new journal per iteration; the plain side only reads and counts newlines.
// The memory figures leave the capture benchmark through two globals that main prints after both
// have run.
constexpr std::size_t kTotal = std::size_t{256} << 20;

// Resident memory just before the captures and the peak while they ran (KiB).
long g_rss_before = 0;
// Stays 0 when the high-water mark could not be reset, because the mark would then include memory
// used before the captures.
long g_rss_peak = 0;

// One turn of 1,000 lines: turn.started, 998 item lines and the turn's cumulative usage.
std::string block(std::uint64_t turn) {
  // Built once and reused. The JSON around the 60 characters of text brings the line to 128 bytes,
  // so a block is about 128 KB and the whole stream takes about 2,100 turns.
  static const std::string item =
      R"({"type":"item.completed","item":{"type":"agent_message","text":")" + std::string(60, 'x') +
      "\"}}\n";
  std::string out = "{\"type\":\"turn.started\"}\n";
  for (int i = 0; i < 998; ++i) {
    out += item;
  }
  // The totals grow with the turn number instead of restarting: turn 1 reports 100 input tokens
  // and 1 output token, turn 3 reports 300 and 3.
  out += R"({"type":"turn.completed","usage":{"input_tokens":)" + std::to_string(turn * 100) +
         R"(,"cached_input_tokens":0,"output_tokens":)" + std::to_string(turn) + "}}\n";
  return out;
}

// Writes 256 MiB of the turns into `fd` and closes it.
void feed(int fd, int session) {
  const std::string head =
      R"({"type":"thread.started","thread_id":"thr_)" + std::to_string(session) + "\"}\n";
  ::write(fd, head.data(), head.size());
  std::size_t sent = head.size();
  // Only whole blocks are sent, so the stream ends on a complete line and runs past kTotal by less
  // than one block.
  for (std::uint64_t turn = 1; sent < kTotal; ++turn) {
    const std::string b = block(turn);
    std::string_view rest = b;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      // With SIGPIPE ignored in main, a closed read end shows up here as -1 and ends the thread
      // early.
      if (n <= 0) {
        ::close(fd);
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    sent += b.size();
  }
  ::close(fd);
}

void BM_Capture(benchmark::State& state) {
  const auto dir = parlox_bench::bench_dir("bench-capture");
  asio::io_context io;
  std::size_t bytes = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await parlox_client::store::Store::open(dir / "state.db");
        auto key = parlox_proto::keys::SigningKey::generate();
        if (!store || !key) {
          state.SkipWithError("cannot open the store");
          co_return;
        }
        // Numbers both the task and the stream's thread id, so the second iteration journals
        // task-2 and reads thr_2.
        int run = 0;
        g_rss_before = parlox_bench::rss_kib();
        // Done after the store is open, so that the peak read behind the loop leaves out the cost
        // of opening it.
        const bool peak_reset = parlox_bench::reset_peak_rss();
        for (auto _ : state) {
          auto journal = co_await Journal::start(
              *store, parlox_testkit::identity_of("alice.ann@node.example", *key),
              "task-" + std::to_string(++run), "gpt-bench",
              parlox_client::config::UsageValidation{1'000'000'000'000, 1, 1, 1, 3600});
          int fds[2];
          if (!journal || ::pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("cannot start");
            break;
          }
          // A pipe holds far less than 256 MiB, so the writing has to go on beside the reading;
          // one thread doing both in turn would block on a full pipe.
          std::thread writer(feed, fds[1], run);
          auto capture =
              Capture::spawn(co_await asio::this_coro::executor, fds[0], std::move(*journal),
                             kTaskKeepLimit, {std::chrono::seconds(600), std::nullopt});
          // Awaited before the join, which blocks the only thread running the io_context: the
          // capture was given that executor, and the writer cannot end until the pipe is drained.
          auto result = co_await capture.finish();
          writer.join();
          if (result.failure) {
            state.SkipWithError(result.failure->c_str());
            break;
          }
          bytes += kTotal;
        }
        g_rss_peak = peak_reset ? parlox_bench::status_kib("VmHWM") : 0;
        co_await store->close();
      },
      asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  std::filesystem::remove_all(dir);
}

void BM_PlainRead(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    std::thread writer(feed, fds[1], 0);
    std::array<char, kCaptureReadSize> buffer{};
    std::size_t lines = 0;
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
      if (n <= 0) {
        break;
      }
      for (ssize_t i = 0; i < n; ++i) {
        lines += buffer[static_cast<std::size_t>(i)] == '\n';
      }
      bytes += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(lines);
    ::close(fds[0]);
    // The read end is already closed here, so a writer still blocked after a read error gets EPIPE
    // and returns instead of hanging the join.
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The fixed iteration count and the real-time setting become part of the reported name, which main
// looks up literally; changing either here means changing the strings there.
BENCHMARK(BM_Capture)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PlainRead)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not kill the writer
  const auto [capture, plain] = parlox_bench::run_pair(
      argc, argv, "BM_Capture/iterations:2/real_time", "BM_PlainRead/iterations:2/real_time");
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // A rate of zero on either side skips the report, which also keeps the ratio from dividing by
  // zero.
  if (capture > 0 && plain > 0) {
    std::printf(
        "256 MiB of JSON Lines: capture %.1f MB/s, plain 8 KiB reads %.1f MB/s, ratio %.2f\n"
        "resident memory: %.1f MiB before the captures, peak %.1f MiB while they ran (growth "
        "%.1f MiB, keep limit 16 MiB); whole-process peak %.1f MiB\n",
        capture / 1e6, plain / 1e6, capture / plain, static_cast<double>(g_rss_before) / 1024.0,
        static_cast<double>(g_rss_peak) / 1024.0,
        static_cast<double>(g_rss_peak - g_rss_before) / 1024.0,
        static_cast<double>(usage.ru_maxrss) / 1024.0);
  }
  return EXIT_SUCCESS;
}
