// Result extraction of a codex run (JSON Lines, no result file, so the completed-turn text is
// read too) on a 16 MiB output, against a plain parse of every line of the same bytes:
// MB/s of each, then the ratio plain / extraction (how many times slower extraction is).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bench/ratio_reporter.hpp"
#include "proto/brand.hpp"
#include "runtime/builtin.hpp"

namespace {

// 16u << 20 is 16,777,216 bytes, the exact length of the text from output(), which main checks
// before measuring.
constexpr std::size_t kSize = 16u << 20;

// A long codex session: turns of reasoning, command runs with output and agent messages,
// deterministic content, cut at a line end just below 16 MiB and padded to it exactly.
const std::string& output() {
  // Built once, on the first call. main makes that call before any benchmark starts, so the timed
  // loops don't pay for generating the text.
  static const std::string text = [] {
    std::string out =
        R"({"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"})"
        "\n";
    for (int turn = 0;; ++turn) {
      std::string block = R"({"type":"turn.started"})"
                          "\n";
      // Ids stay distinct across turns because i stays below 10: turn 3 with i = 2 gives item_32
      // and item_32c, while the turn's message is item_3m.
      for (int i = 0; i < 6; ++i) {
        block += fmt::format(
            R"({{"type":"item.completed","item":{{"id":"item_{}","type":"reasoning","text":"**Checking the build** I need to look at step {} of the module \"store\" before changing it."}}}})"
            "\n",
            turn * 10 + i, i);
        // In a raw string the \n stays two characters, a JSON escape, so each event keeps to one
        // line. Doubled braces are how fmt writes a single one.
        block += fmt::format(
            R"({{"type":"item.completed","item":{{"id":"item_{}c","type":"command_execution","command":"bash -lc 'make test JOBS=3'","aggregated_output":"[{}/40] Building CXX object runtime/CMakeFiles/parlox_runtime.dir/result.cpp.o\n100% tests passed, 0 tests failed out of {}\n","exit_code":0,"status":"completed"}}}})"
            "\n",
            turn * 10 + i, i, 120 + i);
      }
      block += fmt::format(
          R"({{"type":"item.completed","item":{{"id":"item_{}m","type":"agent_message","text":"Turn {} is done: the store keeps its API, all tests pass. \u00e9\u4e2d"}}}})"
          "\n",
          turn, turn);
      block += fmt::format(
          R"({{"type":"turn.completed","usage":{{"input_tokens":{},"cached_input_tokens":{},"output_tokens":{}}}}})"
          "\n",
          12000 + turn, 9000 + turn, 300 + turn);
      // Whole turns are added or none, so no event is cut in half and the subtraction below can't
      // wrap under zero.
      if (out.size() + block.size() > kSize) {
        break;
      }
      out += block;
    }
    // The padding forms empty lines, which BM_PlainParse skips without parsing.
    out.append(kSize - out.size(), '\n');
    return out;
  }();
  return text;
}

void BM_Extract(benchmark::State& state) {
  const std::string& text = output();
  // The template is fetched outside the loop, so only extraction is timed.
  const auto codex = *parlox_runtime::builtin::template_("codex", parlox_proto::brand::kParlox);
  for (auto _ : state) {
    auto extracted = codex.extract_result(text, std::nullopt);
    benchmark::DoNotOptimize(extracted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_PlainParse(benchmark::State& state) {
  const std::string& text = output();
  for (auto _ : state) {
    std::size_t events = 0;
    std::string_view rest = text;
    while (!rest.empty()) {
      auto end = rest.find('\n');
      auto line = rest.substr(0, end);
      // With false as the last argument a malformed line yields a discarded value instead of an
      // exception, and isn't counted.
      if (!line.empty() && !nlohmann::json::parse(line, nullptr, false).is_discarded()) {
        ++events;
      }
      // Without a final newline end is npos, and npos + 1 would wrap to 0, leaving rest unchanged
      // and the loop endless.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const auto codex = *parlox_runtime::builtin::template_("codex", parlox_proto::brand::kParlox);
  // An extraction that gives up early would look fast, so text, session id and input tokens must
  // all be found first.
  const auto check = codex.extract_result(output(), std::nullopt);
  if (output().size() != kSize || !check.text || !check.session_id || !check.input_tokens) {
    std::fprintf(stderr, "benchmark output does not read as a completed codex run\n");
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double extract = reporter.rate("BM_Extract");
  const double plain = reporter.rate("BM_PlainParse");
  // Also keeps the division from a zero rate. Plain at 600 MB/s and extraction at 400 give 1.50:
  // extraction takes one and a half times as long.
  if (extract > 0 && plain > 0) {
    std::printf(
        "16 MiB JSON Lines: extraction %.1f MB/s, plain parse %.1f MB/s, ratio %.2f "
        "(target at most 2)\n",
        extract / 1e6, plain / 1e6, plain / extract);
  }
  return EXIT_SUCCESS;
}
