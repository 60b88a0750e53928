// The full receive-side verification of one signed envelope (strict parse, envelope checks,
// canonical JSON, Ed25519) against a bare crypto_sign_verify_detached over the same signed
// bytes: verifications per second of each and the ratio full / bare (target: 0.70 or more).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.hpp"
#include "proto/envelope.hpp"
#include "proto/jcs.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"

namespace {

namespace pp = parlox_proto;

// Built on first use from a fixed seed, so each run of the program signs and verifies with the
// same key. The static lives to the end of the program, which lets the benchmarks hold references
// into it.
const pp::keys::SigningKey& key() {
  static const pp::keys::SigningKey k = [] {
    pp::keys::Seed seed;
    seed.fill(7);
    return pp::keys::SigningKey::from_seed(seed);
  }();
  return k;
}

// A task envelope of about 2 KB, signed and written canonically, as it arrives on the wire.
const std::string& wire() {
  // Signed and serialised once, on the first call. That call comes from main before any benchmark
  // starts, so the cost falls outside the measurements.
  static const std::string text = [] {
    pp::json::Array parts;
    for (int i = 0; i < 8; ++i) {
      // The quotes, newline and tab make the parser and the canonical writer handle escapes as
      // well as plain text.
      parts.push_back(pp::json::Object{
          {"kind", "text"},
          {"text", fmt::format("Part {} of the task: refactor the module \"store\", keep the "
                               "API, run the tests and report results.\nLine two\twith {}.",
                               i, i * 17)}});
    }
    pp::json::Value envelope = pp::json::Object{
        {"v", "0.1"},
        {"id", "msg_01HZX3K6Q9W2M4B7C8D5E6F7G8"},
        {"from", "coder.alice@node.example.net"},
        {"to", "reviewer.bob@node.example.net"},
        {"thread", "thr_01HZX3K6Q9W2M4B7C8D5E6F7G8"},
        {"hop", 0},
        {"type", "task"},
        {"created_at", "2026-12-14T14:00:00.123Z"},
        {"expires_at", "2026-12-15T14:00:00.123Z"},
        {"body",
         pp::json::Object{{"title", "Refactor the store module"},
                          {"parts", parts},
                          {"required_level", "L2"},
                          {"limits", pp::json::Object{{"max_turns", 40}, {"timeout_s", 3600}}}}}};
    auto signed_value = pp::sign::sign(pp::sign::kEnvelopeDomain, envelope, key());
    return *pp::jcs::canonicalize(*signed_value);
  }();
  return text;
}

void BM_FullVerify(benchmark::State& state) {
  const std::string& text = wire();
  const pp::keys::PublicKey& pub = key().public_key();
  for (auto _ : state) {
    // Parsing is repeated in each iteration because it is part of the path being measured. If it
    // fails, the && leaves e untouched and ok is false.
    auto e = pp::envelope::parse(text);
    bool ok = e && pp::sign::verify(pp::sign::kEnvelopeDomain, e->raw, pub).has_value();
    if (!ok) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The rate is in envelope bytes so that the shared reporter can carry it; main divides by the
  // size again. At 2,000 bytes, 10,000 verifications a second are reported as 20,000,000 bytes and
  // turned back into 10,000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(fmt::format("{} bytes", text.size()));
}

void BM_BareVerify(benchmark::State& state) {
  // Parsing, building the signed bytes and extracting the signature happen once, ahead of the
  // loop, which leaves only the Ed25519 check to be timed.
  auto e = pp::envelope::parse(wire());
  const std::string input = *pp::sign::signing_input(pp::sign::kEnvelopeDomain, e->raw);
  const pp::keys::Signature sig = pp::sign::signature_info(e->raw)->signature;
  const pp::keys::PublicBytes& pub = key().public_key().bytes();
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(
        sig.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(), pub.data());
    // libsodium returns 0 for a valid signature and -1 otherwise.
    if (rc != 0) {
      state.SkipWithError("verification failed");
      break;
    }
    benchmark::DoNotOptimize(rc);
  }
  // Counted as the same envelope bytes as the full path, so both rates divide alike.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire().size()));
  // The label shows the length actually verified, which is not the size the byte rate is based on.
  state.SetLabel(fmt::format("{} signed bytes", input.size()));
}

// Registered without options, so the run names are the plain function names that main passes to
// the reporter.
BENCHMARK(BM_FullVerify);
BENCHMARK(BM_BareVerify);

}  // namespace

int main(int argc, char** argv) {
  // The order matters: libsodium must be initialised before wire() signs. A return of 1 only means
  // it was already initialised, hence the test for below 0.
  if (sodium_init() < 0 || wire().empty()) {
    std::fprintf(stderr, "cannot prepare the benchmark envelope\n");
    return EXIT_FAILURE;
  }
  benchmark::Initialize(&argc, argv);
  parlox_bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Envelopes per second: each verification counts the envelope's bytes once.
  const double size = static_cast<double>(wire().size());
  const double full = reporter.rate("BM_FullVerify") / size;
  const double bare = reporter.rate("BM_BareVerify") / size;
  // Either rate is 0 when its benchmark was filtered out, and then no ratio is printed. A ratio of
  // 0.70 means a full verification takes about 1.43 times as long as the bare one.
  if (full > 0 && bare > 0) {
    std::printf(
        "envelope (%zu bytes): full path %.0f verifications/s, bare Ed25519 %.0f/s, "
        "ratio %.2f (target 0.70)\n",
        wire().size(), full, bare, full / bare);
  }
  return EXIT_SUCCESS;
}
