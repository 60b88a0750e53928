/*
 * Checks the exact text that compact gives for a table of values, from scalars to nested objects.
 */
#include "client/tools/json_line.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace parlox_client::local {
namespace {

namespace json = parlox_proto::json;

TEST(JsonLine, CompactWithMembersInByteOrder) {
  struct Case {
    const char* name;
    json::Value value;
    std::string want;
  };
  const Case cases[] = {
      {"scalars", json::Array{nullptr, true, false, 7, -1.5, 1e21, "x"},
       R"([null,true,false,7,-1.5,1e+21,"x"])"},
      {"escapes", json::Value("a\"b\\c\n\x01\t/é"), "\"a\\\"b\\\\c\\n\\u0001\\t/é\""},
      {"nested objects sorted at every level",
       json::Object{{"z", json::Object{{"b", 1}, {"a", 2}}},
                    {"a", json::Array{json::Object{{"y", 1}, {"x", 2}}}}},
       R"({"a":[{"x":2,"y":1}],"z":{"a":2,"b":1}})"},
      // Canonical JSON would put U+10000 (a surrogate pair) before U+E000; bytes do not.
      {"byte order, not UTF-16 order",
       json::Object{{"\xF0\x90\x80\x80", 1}, {"\xEE\x80\x80", 2}, {"B", 3}, {"a", 4}},
       "{\"B\":3,\"a\":4,\"\xEE\x80\x80\":2,\"\xF0\x90\x80\x80\":1}"},
      {"repeated keys keep their order", json::Object{{"k", 2}, {"a", 0}, {"k", 1}},
       R"({"a":0,"k":2,"k":1})"},
      {"non-finite number", json::Array{std::numeric_limits<double>::infinity()}, "[null]"},
      {"empty containers", json::Object{{"a", json::Array{}}, {"b", json::Object{}}},
       R"({"a":[],"b":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is byte for byte, so added white space or another member order fails the
    // case.
    EXPECT_EQ(compact(c.value), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::local
