/*
 * Checks the pure helpers for usage totals, token sums, hops, dates and text cuts, largely through
 * tables of inputs and expected results placed at the edges of their ranges. The tests share no
 * state, so their order does not matter.
 */
#include "client/tasks/outcome.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace parlox_client::tasks {
namespace {

namespace json = parlox_proto::json;

// Two rounds give 10 + 5 = 15 input tokens, and the output tokens missing from the stored text
// count as 0. The string "3", -4 and 1.5 also count as 0, so that total equals the current values.
TEST(TotalUsage, SumsTheFourCountersAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> current;
    std::optional<std::string> total;
  };
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
      {"first round", std::nullopt, R"({"input_tokens":10})", R"({"input_tokens":10})"},
      {"no current", R"({"turns":2})", std::nullopt, R"({"turns":2})"},
      {"stored not JSON", "{oops", R"({"turns":1})", R"({"turns":1})"},
      {"two rounds", R"({"input_tokens":10})", R"({"input_tokens":5,"output_tokens":2})",
       R"({"input_tokens":15,"output_tokens":2})"},
      {"bad stored counters count zero", R"({"turns":"3","duration_ms":-4,"input_tokens":1.5})",
       R"({"turns":1,"duration_ms":2,"input_tokens":3})",
       R"({"turns":1,"duration_ms":2,"input_tokens":3})"},
      {"other members stay as stored", R"({"runtime":"codex","turns":1})",
       R"({"runtime":"claude","model":"m","turns":1})", R"({"runtime":"codex","turns":2})"},
      {"capped at 2^53", R"({"turns":9007199254740992})", R"({"turns":9007199254740992})",
       R"({"turns":9007199254740992})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::Value> current;
    if (c.current) {
      // Dereferenced unchecked, so this column must hold valid JSON; only the stored text may be
      // broken, as it is passed on as a string.
      current = *json::parse(*c.current);
    }
    std::optional<json::Value> expected;
    if (c.total) {
      expected = *json::parse(*c.total);
    }
    EXPECT_EQ(total_usage(c.stored, current), expected);
  }
}

// Plain addition would wrap the largest unsigned value plus 2 round to 1; saturating first lets
// the signed cap apply instead.
TEST(TokenSum, SaturatesThenCapsAtTheSignedLimit) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t input;
    std::uint64_t output;
    std::int64_t want;
  } cases[] = {
      {"plain", 11, 7, 18},
      {"just the signed limit", kSignedMax - 1, 1, kSignedMax},
      {"above the signed limit", kSignedMax, 1, kSignedMax},
      {"unsigned overflow", kMax, 2, kSignedMax},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(token_sum(c.input, c.output), c.want);
  }
}

// Values from 254 up give 255 without an addition, so INT64_MAX cannot overflow, and a negative
// hop starts again at 1.
TEST(NextHop, StaysWithinOneTo255) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 1}, {4, 5}, {254, 255}, {255, 255}, {1'000, 255}, {-3, 1}, {INT64_MAX, 255}};
  for (const auto& [hop, next] : cases) {
    EXPECT_EQ(next_hop(hop), next) << hop;
  }
}

TEST(DayOf, IsTheUtcDateOrEmpty) {
  EXPECT_EQ(day_of(1'772'600'767'000), "2026-03-04");
  EXPECT_EQ(day_of(0), "1970-01-01");
  // This is the last millisecond of the year 9999; one more would need a five-digit year and gives
  // an empty string.
  EXPECT_EQ(day_of(253'402'300'799'999), "9999-12-31");
  EXPECT_EQ(day_of(253'402'300'800'000), "");
  EXPECT_EQ(day_of(-1), "");
}

TEST(Tail, CutsOnACharacterBoundary) {
  EXPECT_EQ(tail("short", 10), "short");
  EXPECT_EQ(tail("abcdef", 3), "def");
  // "界" is three bytes: a cut two bytes into the text starts at the next whole character.
  EXPECT_EQ(tail("界界界", 7), "界界");
  EXPECT_EQ(tail("界界界", 9), "界界界");
  // The cut falls on byte 1, and bytes 1 and 2 are both continuation bytes, so nothing is left.
  EXPECT_EQ(tail("界", 2), "");
}

TEST(Head, CutsOnACharacterBoundary) {
  EXPECT_EQ(head("short", 10), "short");
  EXPECT_EQ(head("abcdef", 3), "abc");
  // Byte 7 is inside the third character, so the end moves back to 6 and keeps two whole
  // characters.
  EXPECT_EQ(head("界界界", 7), "界界");
  EXPECT_EQ(head("界界界", 9), "界界界");
  EXPECT_EQ(head("界", 2), "");
}

TEST(OutcomeFailed, CarriesOnlyReasonAndText) {
  const Outcome out = Outcome::failed("timeout", "too slow");
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "timeout");
  EXPECT_EQ(out.text, "too slow");
  EXPECT_TRUE(out.parts.empty());
  EXPECT_FALSE(out.usage || out.runtime_session_id || out.verdict);
  EXPECT_FALSE(out.woke || out.resume_failed || out.in_progress);
  EXPECT_EQ(out.tokens + out.millis, 0);
}

}  // namespace
}  // namespace parlox_client::tasks
