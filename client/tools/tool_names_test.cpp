/*
 * Exercises both directions of the brand mapping: specs rewritten for a listing, and called names
 * brought back to the internal form. The listing tests parse JSON text, run `branded` on it and
 * compare the result as compact text, so a change in any member or in the order of specs shows up.
 * The name test needs no JSON and compares strings directly.
 */
#include "client/tools/tool_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "client/tools/json_line.hpp"

namespace parlox_client::tools {
namespace {

namespace json = parlox_proto::json;
using parlox_proto::brand::kParlox;
using parlox_proto::brand::kVemo;

// `text` must parse to a JSON array, since both results are dereferenced directly. The array is
// copied into the return value before the parsed temporary is destroyed.
json::Array specs_of(std::string_view text) { return *json::parse(text)->if_array(); }

std::string text_of(json::Array specs) { return local::compact(json::Value(std::move(specs))); }

TEST(ToolNames, BrandedRewritesNamesDescriptionsAndTopLevelPropertyDescriptions) {
  // Written without spaces and with sorted keys, the form `text_of` is expected to give, so it can
  // be compared with the output directly.
  const std::string catalogue =
      R"([{"description":"Parlox sends it; then parlox_wait, or ask parloxd.",)"
      R"("inputSchema":{"properties":{)"
      R"("files":{"description":"parlox_files","items":{"description":"parlox_x","type":"string"},"type":"array"},)"
      R"("follow_up":{"description":"Parlox follow-up","properties":{"n":{"description":"Parlox and parlox_wait","type":"integer"}},"required":["n"],"type":"object"},)"
      R"("op":{"enum":["parlox_a"],"type":"string"},)"
      R"("to":{"description":"rules of parlox_send_task; see parlox.example","type":"string"}},)"
      R"("required":["parlox_req"],"type":"object"},"name":"parlox_send"}])";
  // The first brand's own words must come back unchanged.
  EXPECT_EQ(text_of(branded(specs_of(catalogue), kParlox)), catalogue);
  // The description of "follow_up" changes, but that of "n" one level deeper does not, nor do
  // those under "items" or the strings in "enum" and "required". The host name parlox.example
  // stays too, although parlox_send_task in the same string is rewritten.
  EXPECT_EQ(
      text_of(branded(specs_of(catalogue), kVemo)),
      R"([{"description":"Vemo sends it; then vemo_wait, or ask vemod.",)"
      R"("inputSchema":{"properties":{)"
      R"("files":{"description":"vemo_files","items":{"description":"parlox_x","type":"string"},"type":"array"},)"
      R"("follow_up":{"description":"Vemo follow-up","properties":{"n":{"description":"Parlox and parlox_wait","type":"integer"}},"required":["n"],"type":"object"},)"
      R"("op":{"enum":["parlox_a"],"type":"string"},)"
      R"("to":{"description":"rules of vemo_send_task; see parlox.example","type":"string"}},)"
      R"("required":["parlox_req"],"type":"object"},"name":"vemo_send"}])");
}

TEST(ToolNames, BrandedKeepsOrderAndFillsMissingSchemaMembers) {
  struct Case {
    const char* name;
    const char* specs;
    const char* want;
  };
  // In the first row `branded` appends "inputSchema" after "name", yet the expected text has it
  // first because the keys are compared in sorted order. The rows with 5 and "parlox_z" show that
  // entries which are not objects are passed over, even when they hold a brand word.
  const Case cases[] = {
      {"no input schema", R"([{"name":"parlox_a"}])",
       R"([{"inputSchema":{"properties":null},"name":"vemo_a"}])"},
      {"schema without properties", R"([{"inputSchema":{"type":"object"},"name":"b"}])",
       R"([{"inputSchema":{"properties":null,"type":"object"},"name":"b"}])"},
      {"schema not an object", R"([{"inputSchema":"x","name":3}])",
       R"([{"inputSchema":"x","name":3}])"},
      {"not an object, order kept",
       R"([5,{"description":"Parlox","inputSchema":{"properties":{}}},"parlox_z"])",
       R"([5,{"description":"Vemo","inputSchema":{"properties":{}}},"parlox_z"])"},
      {"empty list", "[]", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of(branded(specs_of(c.specs), kVemo)), c.want);
  }
}

TEST(ToolNames, InternalName) {
  struct Case {
    const char* name;
    // Held by reference, so a row must name a brand that outlives the table.
    const parlox_proto::brand::Brand& brand;
    const char* called;
    const char* want;
  };
  // The bare prefix "vemo_" leaves an empty rest and so gives "parlox_", whereas an empty name has
  // no prefix and stays empty. Under the first brand "vemo_send" is just an unknown name and
  // passes through.
  const Case cases[] = {
      {"second brand name", kVemo, "vemo_send", "parlox_send"},
      {"internal name under the second brand", kVemo, "parlox_send", "parlox_send"},
      {"bare second-brand prefix", kVemo, "vemo_", "parlox_"},
      {"prefix is case-sensitive", kVemo, "Vemo_send", "Vemo_send"},
      {"empty under the second brand", kVemo, "", ""},
      {"second brand name under the first", kParlox, "vemo_send", "vemo_send"},
      {"first brand name", kParlox, "parlox_send", "parlox_send"},
      {"empty under the first brand", kParlox, "", ""},
      {"unprefixed", kParlox, "send", "send"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal_name(c.called, c.brand), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::tools
