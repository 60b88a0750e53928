// Strict wire-JSON parse against nlohmann-json on the same envelope-like texts (about 2 KB
// and 64 KiB): MB/s of each, then the ratio strict / nlohmann per size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "proto/json.hpp"

namespace {

// One signed envelope with a text body of `parts` parts, deterministic content.
std::string envelope(int seq, int parts) {
  std::string body_parts;
  for (int i = 0; i < parts; ++i) {
    body_parts += fmt::format(
        R"({{"kind":"text","text":"Part {} of the task description: refactor the module \"store\", keep the API, run the tests and report \u00e9 results.\nLine two with a tab\tand numbers {}."}}{})",
        i, i * 17 + seq, i + 1 < parts ? "," : "");
  }
  // The sequence number is padded to three digits (7 gives 007), so the id has the same length in
  // every envelope. Key and signature are fixed text, enough for parsing, which is all that is
  // measured.
  return fmt::format(
      R"({{"v":"0.1","id":"msg_01HZX3K6Q9W2M4B7C8D5E6F{:03}","type":"task","from":"coder.alice@node.example.net",)"
      R"("to":"reviewer.bob@node.example.net","thread":"thr_01HZX3K6Q9W2M4B7C8D5E6F7G8",)"
      R"("created_at":"2026-12-14T14:00:00.123Z","expires_at":"2026-12-15T14:00:00.123Z",)"
      R"("reply_to":null,"body":{{"title":"Refactor the store module","level":2,"priority":0.75,)"
      R"("limits":{{"max_runtime_s":3600,"max_output_bytes":1048576,"max_turns":40}},)"
      R"("mentions":["reviewer.bob@node.example.net","tester.carol@node.example.net"],)"
      R"("parts":[{}]}},"key":"ed25519:Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZmdoaWprbG0",)"
      R"("sig":"c2lnbmF0dXJlLWJ5dGVzLXNpZ25hdHVyZS1ieXRlcy1zaWduYXR1cmUtYnl0ZXMtc2lnbmF0dXJlLWJ5dGVzLXNpZ24"}})",
      seq % 1000, body_parts);
}

// About 2 KB: one envelope.
const std::string& small_text() {
  static const std::string text = envelope(1, 9);
  return text;
}

// 64 KiB: a batch of envelopes, as a reliable-inbox delivery carries them.
const std::string& large_text() {
  static const std::string text = [] {
    std::string items;
    // The size is tested before each append, so the loop ends with the first envelope that brings
    // the items to 63,488 bytes or more.
    for (int i = 0; items.size() < 65536 - 2048; ++i) {
      if (!items.empty()) {
        items.push_back(',');
      }
      items += envelope(i, 9);
    }
    // The batch id's length brings the text to 64 KiB exactly.
    const std::string head = R"({"batch":")";
    const std::string middle = R"(","items":[)";
    // The 2 stands for the closing "]}". With 65,000 bytes of items, fixed is 10 + 11 + 65,000 + 2
    // = 65,023 and the id gets 513 letters, 65,536 in all. The comparison keeps the unsigned
    // subtraction from wrapping; when nothing is left to fill, the id is one letter.
    const std::size_t fixed = head.size() + middle.size() + items.size() + 2;
    const std::string id(fixed < 65536 ? 65536 - fixed : 1, 'b');
    std::string batch = head + id + middle + items + "]}";
    return batch;
  }();
  return text;
}

const std::string& text_for(int which) { return which == 0 ? small_text() : large_text(); }

void BM_Strict(benchmark::State& state) {
  const std::string& text = text_for(static_cast<int>(state.range(0)));
  // The text is built before the loop. The parsed value is destroyed at the end of each iteration,
  // so the cost of freeing it counts as well, here and in the nlohmann loop.
  for (auto _ : state) {
    auto v = parlox_proto::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes", text.size()));
}

void BM_Nlohmann(benchmark::State& state) {
  const std::string& text = text_for(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes", text.size()));
}

// The argument picks the text and becomes the end of the name, as in "BM_Strict/0", by which main
// looks up the rate.
BENCHMARK(BM_Strict)->Arg(0)->Arg(1);
BENCHMARK(BM_Nlohmann)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // The timed loops do not look at the parse result, and a parser that rejects the text early
  // would seem very fast. Both must therefore accept both texts before anything is timed. The
  // false argument makes nlohmann return a discarded value instead of throwing.
  for (int which : {0, 1}) {
    const std::string& text = text_for(which);
    if (!parlox_proto::json::parse(text).has_value() ||
        nlohmann::json::parse(text, nullptr, false).is_discarded()) {
      std::fprintf(stderr, "benchmark text %d does not parse\n", which);
      return EXIT_FAILURE;
    }
  }
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The string serves twice: as the name's suffix and, through size[0] - '0', as the index of the
  // text. Rates of 300e6 and 100e6 print as 300.0, 100.0 and a ratio of 3.00.
  for (const char* size : {"0", "1"}) {
    const double strict = reporter.rate(std::string("BM_Strict/") + size);
    const double nlohmann = reporter.rate(std::string("BM_Nlohmann/") + size);
    if (strict > 0 && nlohmann > 0) {
      std::printf("%s (%zu bytes): strict %.1f MB/s, nlohmann %.1f MB/s, ratio %.2f\n",
                  size[0] == '0' ? "envelope" : "batch", text_for(size[0] - '0').size(),
                  strict / 1e6, nlohmann / 1e6, strict / nlohmann);
    }
  }
  return EXIT_SUCCESS;
}
