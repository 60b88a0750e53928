// The thread history and prompt of a run over 51 archived records of about 20 KB each: the
// index query, the 51 archive reads, the selection, the presentation within the budget and
// the task prompt, against reading the same archive records raw (one read of the month file).
// Prints MB/s of both (archive bytes) and the ratio (ours / raw).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "client/tasks/history.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"
#include "runtime/prompt.hpp"
#include "testkit/engine_home.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
namespace tasks = parlox_client::tasks;
using parlox_testkit::EngineHome;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;

constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr int kRecords = 51;

// Shared by both benchmarks: the engine home holding the archived records, their size in bytes,
// and the archive file that the raw read opens.
struct Archive {
  EngineHome home;
  std::int64_t bytes = 0;
  fs::path file;

  Archive() {
    // Each record is archived in a transaction of its own. Adding the index 0 to 50 to 1000 keeps
    // the numeric suffix at four digits, so the ids have one length and sort in the order of
    // insertion.
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = "msg_01HZZZZZZZZZZZZZZZZZZZ" + std::to_string(1000 + i);
      // The fill letter changes with the record: 'a' for i = 0, 'z' for i = 25, then 'a' again for
      // i = 26. The text alone makes 51 * 20,000 = 1,020,000 bytes, a little less than the total
      // counted below.
      const std::string body =
          R"({"parts":[{"kind":"text","text":")" + std::string(20'000, 'a' + i % 26) + R"("}]})";
      const std::string envelope = home.envelope_text(
          PeerMessage("text", *json::parse(body)).with_id(id).in_thread(kThread));
      const std::string record = R"({"envelope":)" + envelope + "}";
      // One byte more than the record itself is counted for each record.
      bytes += static_cast<std::int64_t>(record.size() + 1);
      auto& engine = home.engine();
      auto done = home.in_transaction([&](parlox_client::store::Transaction& tx) {
        // Adding i to the clock gives the records rising times even when several are written
        // within the same millisecond.
        return engine.mailbox->index(tx, kEngineAgent,
                                     parlox_client::mailbox::IndexFields{
                                         id, "in", kEnginePeer, kThread, "text", std::nullopt,
                                         std::nullopt, home.clock().now_millis() + i, false},
                                     record);
      });
      // Nothing can be measured without the full archive, so a failed insert ends the whole
      // program before either rate is taken.
      if (!done) {
        std::fprintf(stderr, "cannot archive: %s\n", done.error().display().c_str());
        std::exit(1);
      }
    }
    // The last regular file visited is kept. Both benchmarks report the bytes of all records, so
    // the raw rate holds as long as the records share one file.
    for (const auto& entry : fs::recursive_directory_iterator(home.home() / "archive")) {
      if (entry.is_regular_file()) {
        file = entry.path();
      }
    }
  }
};

Archive& archive() {
  // Built on the first call and kept until the program exits. Both benchmarks call this before
  // their timed loop, so filling the archive is not in the measured time.
  static Archive a;
  return a;
}

void BM_HistoryAndPrompt(benchmark::State& state) {
  Archive& a = archive();
  tasks::TaskRow row;
  // Ends in a letter where the archived ids end in a digit, so the task is none of the archived
  // messages.
  row.task_id = "msg_01HZZZZZZZZZZZZZZZZZZZZZZZ";
  row.peer = kEnginePeer;
  row.thread = kThread;
  for (auto _ : state) {
    // Declared anew in each iteration, so a failed history query leaves it empty and the check
    // after the run notices; an older prompt cannot hide the failure.
    std::string prompt;
    a.home.run([&]() -> asio::awaitable<void> {
      auto got = co_await tasks::history(a.home.engine(), row, std::nullopt);
      if (!got) {
        co_return;
      }
      parlox_runtime::prompt::Message m;
      m.agent = kEngineAgent;
      m.from = kEnginePeer;
      m.kind = "agent";
      m.thread = kThread;
      m.task_id = row.task_id;
      m.level = 1;
      m.title = "t";
      m.run_dir = "/tmp/run";
      m.history = parlox_runtime::prompt::History{got->entries, got->truncated};
      prompt = parlox_runtime::prompt::task(m);
    });
    if (prompt.empty()) {
      state.SkipWithError("no prompt");
      break;
    }
    benchmark::DoNotOptimize(prompt);
  }
  // Counts the archive's bytes, not the prompt's, so that both rates have the same numerator and
  // their ratio compares time alone.
  state.SetBytesProcessed(state.iterations() * a.bytes);
}

void BM_ReadRaw(benchmark::State& state) {
  Archive& a = archive();
  for (auto _ : state) {
    std::ifstream in(a.file, std::ios::binary);
    // Opening the file, asking its size and zero-filling the buffer are all inside the timed loop,
    // as part of the raw read's cost.
    std::string raw(static_cast<std::size_t>(fs::file_size(a.file)), '\0');
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(state.iterations() * a.bytes);
}

// Wall time is used because the CPU time of the benchmark's own thread would leave out waiting. It
// also adds "/real_time" to the names, which main has to repeat.
BENCHMARK(BM_HistoryAndPrompt)->UseRealTime();
BENCHMARK(BM_ReadRaw)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const auto [ours, raw] =
      parlox_bench::run_pair(argc, argv, "BM_HistoryAndPrompt/real_time", "BM_ReadRaw/real_time");
  // With rates of 200e6 and 1000e6 bytes per second this prints 200.0, 1000.0 and a ratio of 0.20.
  // Nothing is printed unless both rates are above zero.
  if (ours > 0 && raw > 0) {
    std::printf(
        "51 archived records of about 20 KB: history and prompt %.1f MB/s, raw read %.1f MB/s, "
        "ratio %.2f\n",
        ours / 1e6, raw / 1e6, ours / raw);
  }
  return EXIT_SUCCESS;
}
