/*
 * Runs the strict JSON parser and its companions over tables of named inputs, reporting a failure
 * under its row's name. Refusals are pinned to both a code and a byte offset, so the reported
 * position is part of the contract. The two predicates that foretell what the parser does, one on
 * raw text and one on a built value, are compared with the parser itself, the second by way of the
 * canonical writer.
 */
#include "proto/json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "proto/jcs.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_proto::json {

// GoogleTest finds this by argument-dependent lookup on Error, so it must stay in Error's own
// namespace, outside the unnamed one below.
void PrintTo(const Error& e, std::ostream* os) { *os << e.display(); }

namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;

// Depth 2 gives [[]]. The bracket that opens level n sits at offset n - 1, so level 65 starts at
// offset 64.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, RefusesWithCodeAndOffset) {
  struct Case {
    const char* name;
    std::string input;
    Code code;
    std::size_t offset;
  };
  // Offsets depend on the fault. A misspelt literal, a number out of range and a repeated key are
  // reported where that token starts, a malformed number where it breaks: [1.e5] fails at 3, the
  // e. A bad hex digit is reported at the digit, but a lone high surrogate at its own escape, even
  // when the next escape is what reveals it. Bad UTF-8 wins over a fault earlier in the text: [1,]
  // then a space and 0x80 reports 5, not 3.
  const Case cases[] = {
      {"empty input", "", Code::kUnexpectedEnd, 0},
      {"only a space", " ", Code::kUnexpectedEnd, 1},
      {"two values", "1 2", Code::kTrailingData, 2},
      {"value then junk", "{}  x", Code::kTrailingData, 4},
      {"byte order mark", "\xEF\xBB\xBF{}", Code::kUnexpectedToken, 0},
      {"trailing comma in array", "[1,]", Code::kUnexpectedToken, 3},
      {"trailing comma in object", "{\"a\":1,}", Code::kUnexpectedToken, 7},
      {"missing colon", "{\"a\" 1}", Code::kUnexpectedToken, 5},
      {"unquoted key", "{a:1}", Code::kUnexpectedToken, 1},
      {"array missing comma", "[1 2]", Code::kUnexpectedToken, 3},
      {"unclosed array", "[1", Code::kUnexpectedEnd, 2},
      {"unclosed object", "{\"a\":1", Code::kUnexpectedEnd, 6},
      {"object ends after key", "{\"a\"", Code::kUnexpectedEnd, 4},
      {"object ends after comma", "{\"a\":1,", Code::kUnexpectedEnd, 7},
      {"unknown start byte", "+1", Code::kUnexpectedToken, 0},
      {"leading zero", "01", Code::kInvalidNumber, 1},
      {"lone minus", "-", Code::kInvalidNumber, 1},
      {"minus then letter", "-a", Code::kInvalidNumber, 1},
      {"dot without digits", "1.", Code::kInvalidNumber, 2},
      {"dot then letter", "[1.e5]", Code::kInvalidNumber, 3},
      {"exponent without digits", "1e+", Code::kInvalidNumber, 3},
      {"bare exponent", "1E", Code::kInvalidNumber, 2},
      {"integer 2^53 + 1", "9007199254740993", Code::kNumberOutOfRange, 0},
      {"integer with 17 digits", "10000000000000000", Code::kNumberOutOfRange, 0},
      {"huge exponent", "1e300", Code::kNumberOutOfRange, 0},
      {"overflow to infinity", "[-1e400]", Code::kNumberOutOfRange, 1},
      {"fraction above 2^53", "9007199254740994.0", Code::kNumberOutOfRange, 0},
      {"truncated true", "tru", Code::kUnexpectedEnd, 0},
      {"misspelt true", "trux", Code::kUnexpectedToken, 0},
      {"misspelt null", "nul1", Code::kUnexpectedToken, 0},
      {"literal then junk", "nullx", Code::kTrailingData, 4},
      {"duplicate key", "{\"a\":1,\"a\":2}", Code::kDuplicateKey, 7},
      {"duplicate key via escape", "{\"a\":1,\"\\u0061\":2}", Code::kDuplicateKey, 7},
      {"unterminated string", "\"abc", Code::kUnexpectedEnd, 4},
      {"string ends after backslash", "\"a\\", Code::kUnexpectedEnd, 3},
      {"escaped NUL", "\"ab\\u0000\"", Code::kNulCharacter, 3},
      {"raw tab", "\"a\tb\"", Code::kControlCharacter, 2},
      {"raw NUL", std::string("\"a\0\"", 4), Code::kControlCharacter, 2},
      {"escaped U+FFFE", "\"\\uFFFE\"", Code::kNoncharacter, 1},
      {"escaped U+FDD0", "\"x\\ufdd0\"", Code::kNoncharacter, 2},
      {"escaped U+10FFFF", "\"\\uDBFF\\uDFFF\"", Code::kNoncharacter, 1},
      {"raw U+FFFF", "\"a\xEF\xBF\xBF\"", Code::kNoncharacter, 2},
      {"raw U+FDEF", "\"\xEF\xB7\xAF\"", Code::kNoncharacter, 1},
      {"raw U+1FFFE", "\"\xF0\x9F\xBF\xBE\"", Code::kNoncharacter, 1},
      {"high surrogate alone", "\"\\uD800\"", Code::kLoneSurrogate, 1},
      {"high surrogate at end", "\"\\uD800", Code::kLoneSurrogate, 1},
      {"high surrogate then letter escape", "\"\\uD800\\u0041\"", Code::kLoneSurrogate, 1},
      {"high surrogate then high", "\"\\uD800\\uD800\"", Code::kLoneSurrogate, 1},
      {"low surrogate alone", "\"a\\uDC00\"", Code::kLoneSurrogate, 2},
      {"malformed second escape", "\"\\uD800\\u00G0\"", Code::kInvalidEscape, 11},
      {"unknown escape letter", "\"\\x\"", Code::kInvalidEscape, 1},
      {"escaped single quote", "\"\\'\"", Code::kInvalidEscape, 1},
      {"non-hex digit", "\"\\u12g4\"", Code::kInvalidEscape, 5},
      {"short \\u at end", "\"\\u12", Code::kUnexpectedEnd, 5},
      {"65 nested arrays", nested_arrays(65), Code::kTooDeep, 64},
      {"65 nested objects",
       [] {
         std::string s;
         for (int i = 0; i < 65; ++i) {
           // Each level adds five bytes, so the brace of level 65 stands at 64 * 5 = 320.
           s += "{\"k\":";
         }
         return s + "1" + std::string(65, '}');
       }(),
       Code::kTooDeep, 64 * 5},
      {"bad UTF-8 lead", "\"a\xFF\"", Code::kInvalidUtf8, 2},
      {"bad UTF-8 after value", "{} \xC3", Code::kInvalidUtf8, 3},
      {"bad UTF-8 beats earlier fault", "[1,] \x80", Code::kInvalidUtf8, 5},
      {"overlong encoding", "\"\xC0\xAF\"", Code::kInvalidUtf8, 1},
      {"encoded surrogate", "\"\xED\xA0\x80\"", Code::kInvalidUtf8, 1},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", Code::kInvalidUtf8, 1},
      {"truncated sequence", "\"ab\xE2\x82\"", Code::kInvalidUtf8, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse(c.input), HasError(Error{c.code, c.offset}));
  }
}

TEST(JsonNesting, AgreesWithTheStrictReadersLimit) {
  struct Case {
    const char* name;
    std::string input;
    bool within;
  };
  // One JSON string with 100 brackets each way, then an escaped quote and another bracket before
  // the real closing quote. Counted as structure, they would exceed 64.
  const std::string deep_text = "\"" + nested_arrays(100) + "\\\"[\"";
  // In the last row, a depth allowed to fall to -3 would peak at 62 after 65 openings and pass;
  // held at zero, it reaches 65.
  const Case cases[] = {
      {"64 nested arrays", nested_arrays(64), true},
      {"65 nested arrays", nested_arrays(65), false},
      {"brackets and an escaped quote inside strings", "[" + deep_text + "]", true},
      {"closing brackets do not go below the top", "]]]" + nested_arrays(65), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nesting_within(c.input), c.within);
    // Only accepted rows are parsed: the one starting with ]]] is not JSON at all, so its refusal
    // would say nothing about depth.
    if (c.within) {
      EXPECT_THAT(parse(c.input), IsOk());
    }
  }
  EXPECT_FALSE(nesting_within(nested_arrays(3), 2));
}

TEST(JsonParse, ReadsValues) {
  struct Case {
    const char* name;
    std::string input;
    Value expected;
  };
  // Integers and fractions differ at the edge: 9007199254740993 is refused in the table above,
  // while the same number with .0 lies midway between two doubles, rounds to the even one, 2^53,
  // and is accepted. A magnitude too small for a double becomes zero, whereas overflow is an
  // error. Objects compare in member order, so the last row would fail if keys came back sorted.
  const Case cases[] = {
      {"empty object with spaces", "{}  ", Value(Object{})},
      {"literals", " [true,false,null] ", Value(Array{true, false, nullptr})},
      {"negative 2^53", "-9007199254740992", Value(-9007199254740992.0)},
      {"2^53 + 1 with a fraction", "9007199254740993.0", Value(9007199254740992.0)},
      {"underflow to zero", "1e-400", Value(0.0)},
      {"smallest subnormal", "5e-324", Value(5e-324)},
      {"exponent forms", "[1E2,1e+2,100e-0,0.5]", Value(Array{100, 100, 100, 0.5})},
      {"escapes", R"("\"\\\/\b\f\n\r\t")", Value("\"\\/\b\f\n\r\t")},
      {"surrogate pair", R"("\uD83D\uDE00")", Value("\xF0\x9F\x98\x80")},
      {"raw multibyte and DEL", "\"\xC3\xA9\xE4\xB8\xAD\x7F\"", Value("\xC3\xA9\xE4\xB8\xAD\x7F")},
      {"members in document order", R"({"b":1,"a":{"c":[]}})",
       Value(Object{{"b", 1}, {"a", Object{{"c", Array{}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse(c.input), IsOkAndHolds(c.expected));
  }
}

TEST(JsonParse, NegativeZeroKeepsItsSign) {
  for (const char* text : {"-0", "-0.0", "-1e-400"}) {
    SCOPED_TRACE(text);
    const auto v = parse(text);
    ASSERT_THAT(v, IsOk());
    ASSERT_NE(v->if_number(), nullptr);
    EXPECT_EQ(*v->if_number(), 0.0);
    // Negative zero equals 0.0, so the line above passes for either sign and only signbit tells
    // them apart. The third input gets there by underflow.
    EXPECT_TRUE(std::signbit(*v->if_number()));
  }
}

TEST(JsonParse, SixtyFourLevelsNest) { EXPECT_THAT(parse(nested_arrays(64)), IsOk()); }

TEST(JsonParse, ManyKeysCheckedForDuplicates) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) {
    text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  // The text ends with a comma here, so the next key's opening quote lands at this offset, where a
  // repeated key is reported.
  const std::size_t repeat_offset = text.size();
  EXPECT_THAT(parse(text + "\"k3\":0}"), HasError(Error{Code::kDuplicateKey, repeat_offset}));
  EXPECT_THAT(parse(text + "\"k40\":0}"), IsOk());
}

Value nested_array_value(int depth) {
  Value v = Array{};
  // The empty array above is already level 1, so depth - 1 wraps reach the requested depth.
  for (int i = 1; i < depth; ++i) {
    v = Array{std::move(v)};
  }
  return v;
}

Object numbered_keys(int count) {
  Object members;
  for (int i = 0; i < count; ++i) {
    members.push_back({"k" + std::to_string(i), i});
  }
  return members;
}

TEST(JsonReadsBack, AgreesWithReadingTheCanonicalText) {
  struct Case {
    const char* name;
    Value value;
    bool reads;
  };
  Object repeated_late = numbered_keys(20);
  // The repeat is the 21st member, 13 places after the first k7.
  repeated_late.push_back({"k7", 0});
  // Strings holding a NUL get an explicit length, since building them from a bare literal would
  // stop at the NUL. 9007199254740994 is 2^53 + 2, the next double above the limit, so no
  // representable value lies between the accepted and refused rows.
  const Case cases[] = {
      {"escaped controls, DEL and multibyte",
       Object{{"t", "a\n\t\x01\x1F\x7F\xC3\xA9\xF0\x9F\x98\x80\"\\"}, {"n", nullptr}}, true},
      {"numbers at the limits", Array{9007199254740992.0, -9007199254740992.0, 0.5, 0, -0.0}, true},
      {"64 nested arrays", nested_array_value(64), true},
      {"many distinct keys", numbered_keys(20), true},
      {"NUL in a string", Array{std::string("a\0b", 3)}, false},
      {"NUL in a key", Object{{std::string("k\0", 2), 1}}, false},
      {"noncharacter U+FFFE", Array{"\xEF\xBF\xBE"}, false},
      {"noncharacter U+FDD0 in a key", Object{{"\xEF\xB7\x90", 1}}, false},
      {"noncharacter U+10FFFF", Array{"\xF4\x8F\xBF\xBF"}, false},
      {"truncated UTF-8", Array{"\xC3"}, false},
      {"encoded surrogate", Array{"\xED\xA0\x80"}, false},
      {"a key twice in a small object", Object{{"a", 1}, {"b", 2}, {"a", 3}}, false},
      {"a key twice in a large object", repeated_late, false},
      {"beyond 2^53", Array{9007199254740994.0}, false},
      {"beyond -2^53 deep inside", Object{{"a", Array{Object{{"b", -9007199254740994.0}}}}}, false},
      {"65 nested arrays", nested_array_value(65), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reads_back(c.value), c.reads);
    auto text = jcs::canonicalize(c.value);
    // The writer must accept the refused values too, broken UTF-8 and 65 levels included, or there
    // is no text to parse.
    ASSERT_THAT(text, IsOk());
    auto reread = parse(*text);
    EXPECT_EQ(reread.has_value(), c.reads);
    if (reread) {
      // Success alone is not enough: writing the reread value must give the same text, so nothing
      // the writer expresses was lost.
      EXPECT_EQ(jcs::canonicalize(*reread), text);
    }
  }
  // Text may read a number this near zero back as zero, so it is left to the reader.
  EXPECT_FALSE(reads_back(Array{5e-324}));
}

TEST(JsonValue, GetFindsFirstMemberOnlyInObjects) {
  const Value object(Object{{"a", 1}, {"b", "x"}, {"a", 2}});
  ASSERT_NE(object.get("a"), nullptr);
  EXPECT_EQ(*object.get("a"), Value(1));
  EXPECT_EQ(object.get("c"), nullptr);
  EXPECT_EQ(Value(Array{Object{{"a", 1}}}).get("a"), nullptr);
  EXPECT_EQ(Value("a").get("a"), nullptr);
}

TEST(JsonError, Display) {
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ((Error{Code::kDuplicateKey, 17}).display(), "duplicate_key at byte 17");
  EXPECT_EQ((Error{Code::kNumberOutOfRange, 0}).display(), "number_out_of_range at byte 0");
  EXPECT_EQ(code_word(Code::kInvalidUtf8), "invalid_utf8");
  EXPECT_EQ(code_word(Code::kTooDeep), "too_deep");
}

}  // namespace
}  // namespace parlox_proto::json
