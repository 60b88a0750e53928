/*
 * Pins the canonical text byte for byte: number layout, string escapes, member order, and
 * independence from how the wire text was spelled. Tables of cases go through `format_number` or
 * `canonicalize` and are compared with literal expected text. Two tests also use `json::parse`,
 * one to read generated numbers back and one to compare two spellings of the same document. Values
 * are otherwise built by hand, which allows cases the parser refuses, such as repeated keys.
 */
#include "proto/jcs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "testkit/expected_matchers.hpp"

namespace parlox_proto::jcs {
namespace {

using json::Array;
using json::Object;
using json::Value;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;

// Gives the double with exactly this IEEE 754 bit pattern, so that a case can pick the direct
// neighbour of a value without depending on how a decimal literal rounds.
double bits(std::uint64_t b) { return std::bit_cast<double>(b); }

TEST(JcsNumber, EcmascriptLayout) {
  struct Case {
    const char* name;
    double number;
    std::string text;
  };
  // The layout changes at set decimal exponents: 1e20 is written out in full but 1e21 is not, and
  // 0.000001 stays plain but 1e-7 does not. The neighbours just below 1e21 and 1e-6 check that
  // each switch happens at exactly that double.
  const Case cases[] = {
      {"negative zero", -0.0, "0"},
      {"one point zero", 1.0, "1"},
      {"-(2^53)", -9007199254740992.0, "-9007199254740992"},
      {"1e21", 1e21, "1e+21"},
      {"1e20", 1e20, "100000000000000000000"},
      {"0.000001", 0.000001, "0.000001"},
      {"1e-7", 1e-7, "1e-7"},
      {"2.5e2", 2.5e2, "250"},
      {"1.5e-3", 1.5e-3, "0.0015"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"0.1 + 0.2", 0.1 + 0.2, "0.30000000000000004"},
      {"4.50", 4.50, "4.5"},
      {"2e-3", 2e-3, "0.002"},
      {"1e-27", 1e-27, "1e-27"},
      {"1e30", 1e30, "1e+30"},
      {"negative fraction", -1.25, "-1.25"},
      // RFC 8785 appendix B, by bit pattern.
      {"-5e-324", bits(0x8000000000000001), "-5e-324"},
      {"largest double", bits(0x7fefffffffffffff), "1.7976931348623157e+308"},
      {"most negative double", bits(0xffefffffffffffff), "-1.7976931348623157e+308"},
      {"2^68", bits(0x4430000000000000), "295147905179352830000"},
      {"below 1e23", bits(0x44b52d02c7e14af5), "9.999999999999997e+22"},
      {"1e23", bits(0x44b52d02c7e14af6), "1e+23"},
      {"above 1e23", bits(0x44b52d02c7e14af7), "1.0000000000000001e+23"},
      {"below 1e21 by two", bits(0x444b1ae4d6e2ef4e), "999999999999999700000"},
      {"below 1e21 by one", bits(0x444b1ae4d6e2ef4f), "999999999999999900000"},
      {"exactly 1e21", bits(0x444b1ae4d6e2ef50), "1e+21"},
      {"below 1e-6", bits(0x3eb0c6f7a0b5ed8c), "9.999999999999997e-7"},
      {"exactly 1e-6", bits(0x3eb0c6f7a0b5ed8d), "0.000001"},
      {"third a", bits(0x41b3de4355555553), "333333333.3333332"},
      {"third b", bits(0x41b3de4355555554), "333333333.33333325"},
      {"third c", bits(0x41b3de4355555555), "333333333.3333333"},
      {"third d", bits(0x41b3de4355555556), "333333333.3333334"},
      {"third e", bits(0x41b3de4355555557), "333333333.33333343"},
      {"small negative", bits(0xbecbf647612f3696), "-0.0000033333333333333333"},
      {"large fraction", bits(0x43143ff3c1cb0959), "1424953923781206.2"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    EXPECT_THAT(format_number(c.number), IsOkAndHolds(c.text));
  }
}

TEST(JcsNumber, NonFiniteIsTheOnlyError) {
  for (const double d : {std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_THAT(format_number(d), HasError(Error{}));
    // The bad number sits two containers deep, so the failure has to travel up through both
    // instead of leaving partial text.
    EXPECT_THAT(canonicalize(Value(Object{{"a", Array{1, d}}})), HasError(Error{}));
  }
  EXPECT_EQ(Error{}.display(), "non-finite number cannot be canonicalized");
}

// Every number the strict parser accepts reads back from its canonical text to itself.
TEST(JcsNumber, RoundTripsThroughTheParser) {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;  // fixed seed
  for (int i = 0; i < 20000; ++i) {
    // A xorshift generator. Its state must not be zero, because zero maps to itself; a non-zero
    // state stays non-zero, since each step can be undone.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double d = bits(state);
    // The parser refuses magnitudes above 2^53, so these could not read back. Random exponents put
    // roughly half of the patterns there.
    if (!std::isfinite(d) || std::fabs(d) > 9007199254740992.0) {
      continue;
    }
    const auto text = format_number(d);
    ASSERT_TRUE(text.has_value());
    const auto back = json::parse(*text);
    ASSERT_TRUE(back.has_value()) << *text;
    ASSERT_EQ(*back->if_number(), d) << *text;
  }
}

TEST(JcsString, MinimalEscapes) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  // DEL is expected raw because it lies above the range of control characters that must be
  // escaped. The NUL case passes a length of 2, since a plain literal would end at its NUL byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"U+001F, tab, DEL", "\x1F\t\x7F", "\"\\u001f\\t\x7F\""},
      {"slash unescaped", "a/b", R"("a/b")"},
      {"short escapes", "\b\f\n\r\"\\", R"("\b\f\n\r\"\\")"},
      {"other controls", std::string("\x01\x00", 2), R"("\u0001\u0000")"},
      // RFC 8785 section 3.2.2.2.
      {"rfc example", "\xE2\x82\xAC$\x0F\nA'B\"\\\\\"/",
       "\"\xE2\x82\xAC$\\u000f\\nA'B\\\"\\\\\\\\\\\"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(canonicalize(Value(c.input)), IsOkAndHolds(c.text));
  }
}

TEST(JcsObject, SortsKeysByUtf16Units) {
  struct Case {
    const char* name;
    Value input;
    std::string text;
  };
  // U+1F600 is the pair D83D DE00 in UTF-16 and so sorts before U+FFFD, although its UTF-8 bytes
  // (F0...) are greater than EF BF BD; sorting by bytes would fail here. The duplicate key cases
  // need a stable sort.
  const Case cases[] = {
      {"prefix first", Object{{"b", 1}, {"a", 2}, {"aa", 3}}, R"({"a":2,"aa":3,"b":1})"},
      {"supplementary before U+FFFD", Object{{"\xEF\xBF\xBD", 1}, {"\xF0\x9F\x98\x80", 2}},
       "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBF\xBD\":1}"},
      // RFC 8785 section 3.2.3.
      {"rfc example",
       Object{{"\xE2\x82\xAC", "Euro Sign"},
              {"\r", "Carriage Return"},
              {"\xEF\xAC\xB3", "Hebrew Letter Dalet With Dagesh"},
              {"1", "One"},
              {"\xF0\x9F\x98\x80", "Emoji: Grinning Face"},
              {"\xC2\x80", "Control"},
              {"\xC3\xB6", "Latin Small Letter O With Diaeresis"}},
       "{\"\\r\":\"Carriage Return\",\"1\":\"One\",\"\xC2\x80\":\"Control\",\"\xC3\xB6\":"
       "\"Latin Small Letter O With Diaeresis\",\"\xE2\x82\xAC\":\"Euro Sign\",\"\xF0\x9F\x98\x80"
       "\":\"Emoji: Grinning Face\",\"\xEF\xAC\xB3\":\"Hebrew Letter Dalet With Dagesh\"}"},
      {"nested and empty containers",
       Object{{"z", Array{Object{}, Array{}, nullptr, true, false}},
              {"y", Object{{"b", ""}, {"a", 0.5}}}},
       R"({"y":{"a":0.5,"b":""},"z":[{},[],null,true,false]})"},
      {"hand-built duplicate keys keep input order", Object{{"k", 2}, {"a", 0}, {"k", 1}},
       R"({"a":0,"k":2,"k":1})"},
      {"already in order, nested", Object{{"a", Object{{"c", 1}, {"d", 2}}}, {"b", 1}},
       R"({"a":{"c":1,"d":2},"b":1})"},
      {"adjacent duplicate keys keep input order", Object{{"a", 1}, {"a", 0}, {"b", 2}},
       R"({"a":1,"a":0,"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(canonicalize(c.input), IsOkAndHolds(c.text));
  }
}

TEST(JcsObject, WireSpacingAndOrderDoNotChangeTheText) {
  const auto a = json::parse(R"({ "b" : [ 1.50, 2e0 ], "a" : { "y":null, "x":"\u00e9" } })");
  const auto b = json::parse(R"({"a":{"x":"é","y":null},"b":[1.5,2]})");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_THAT(canonicalize(*a),
              IsOkAndHolds(std::string(R"({"a":{"x":"é","y":null},"b":[1.5,2]})")));
  // Two equal errors would also compare equal; the check above rules that out.
  EXPECT_EQ(canonicalize(*a), canonicalize(*b));
}

}  // namespace
}  // namespace parlox_proto::jcs
