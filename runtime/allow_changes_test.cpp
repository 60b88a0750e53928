#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/include_config.hpp"

namespace parlox_runtime::include_config {
namespace {

using Changes = std::vector<std::pair<std::string, json>>;

AllowInConfig allow(std::vector<AllowEntry> entries) {
  return AllowInConfig{
      "~/.rt/config.json", std::move(entries), {"config", "set", "{path}", "{value}"}};
}

TEST(AllowChanges, EditsFollowTheFileAndTheEntries) {
  const std::string long_name(101, 'a');
  const std::string longest(100, 'b');
  struct Case {
    const char* name;
    std::vector<AllowEntry> entries;
    json config;
    std::string skill;
    Changes want;
  };
  const std::vector<Case> cases = {
      {"missing text is appended to a copy of the list",
       {{"tools.alsoAllow", "{skill}", std::nullopt}},
       json::parse(R"({"tools": {"alsoAllow": ["web", 3]}})"),
       "parlox",
       {{"tools.alsoAllow", json::parse(R"(["web", 3, "parlox"])")}}},
      {"a list that holds the text needs nothing (a second registration)",
       {{"tools.alsoAllow", "{skill}", std::nullopt}},
       json::parse(R"({"tools": {"alsoAllow": ["parlox"]}})"),
       "parlox",
       {}},
      {"a number equal in spirit is not the text",
       {{"a.list", "7", std::nullopt}},
       json::parse(R"({"a": {"list": [7]}})"),
       "parlox",
       {{"a.list", json::parse(R"([7, "7"])")}}},
      {"missing list with its guard present is created",
       {{"skills.allowBundled", "{skill}", "entries"}},
       json::parse(R"({"skills": {"entries": {}}})"),
       "parlox",
       {{"skills.allowBundled", json::parse(R"(["parlox"])")}}},
      {"missing list without the guard member is not created",
       {{"skills.allowBundled", "{skill}", "entries"}},
       json::parse(R"({"skills": {"other": 1}})"),
       "parlox",
       {}},
      {"missing list of an entry without guard is not created",
       {{"skills.allowBundled", "{skill}", std::nullopt}},
       json::parse(R"({"skills": {"entries": {}}})"),
       "parlox",
       {}},
      {"a list holding a text instead of an array is left alone",
       {{"tools.alsoAllow", "{skill}", "x"}},
       json::parse(R"({"tools": {"alsoAllow": "parlox", "x": 1}})"),
       "parlox",
       {}},
      {"missing parent gives nothing",
       {{"tools.alsoAllow", "{skill}", "x"}},
       json::parse(R"({"other": {}})"),
       "parlox",
       {}},
      {"star expands over valid member names in name order",
       {{"agents.*.tools.allow", "{skill}_*", std::nullopt}},
       json{{"agents",
             {{"c", {{"tools", {{"allow", json::array()}}}}},
              {"a", {{"tools", {{"allow", json::array()}}}}},
              {"b.x_y-z", {{"tools", {{"allow", json::array({"parlox_*"})}}}}},
              {"has blank", {{"tools", {{"allow", json::array()}}}}},
              {long_name, {{"tools", {{"allow", json::array()}}}}},
              {longest, {{"tools", {{"allow", json::array()}}}}}}}},
       "parlox",
       {{"agents.a.tools.allow", json::array({"parlox_*"})},
        {"agents." + longest + ".tools.allow", json::array({"parlox_*"})},
        {"agents.c.tools.allow", json::array({"parlox_*"})}}},
      {"star over three valid members gives three paths",
       {{"m.*.list", "v", "g"}},
       json::parse(R"({"m": {"z": {"g": 1}, "y": {"list": []}, "x": {"list": ["v"]}}})"),
       "parlox",
       {{"m.y.list", json::array({"v"})}, {"m.z.list", json::array({"v"})}}},
      {"star over anything but an object gives nothing",
       {{"m.*.list", "v", std::nullopt}},
       json::parse(R"({"m": [{"list": []}]})"),
       "parlox",
       {}},
      {"entries in order; the second brand's skill name",
       {{"b.list", "{skill}", std::nullopt}, {"a.list", "use {skill} {skill}", std::nullopt}},
       json::parse(R"({"a": {"list": []}, "b": {"list": []}})"),
       "vemo",
       {{"b.list", json::array({"vemo"})}, {"a.list", json::array({"use vemo vemo"})}}},
      {"a one-segment path stands at the root",
       {{"list", "{skill}", "guard"}},
       json::parse(R"({"guard": true})"),
       "parlox",
       {{"list", json::array({"parlox"})}}},
      {"a configuration that is not an object gives nothing",
       {{"list", "{skill}", "guard"}},
       json::parse(R"([1])"),
       "parlox",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allow(c.entries).changes(c.config, c.skill), c.want);
  }
}

}  // namespace
}  // namespace parlox_runtime::include_config
