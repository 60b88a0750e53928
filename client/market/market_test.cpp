/*
 * Tests how a market job is checked and turned into messages, and how request bodies, failure
 * texts, answers and usage records are written. Everything works on values in memory. The job
 * helper builds a permit that read_job accepts for kMe, and the refusal cases each spoil a fresh
 * copy of it. Many results are compared as exact text, so member order and spacing count as part
 * of the expected output.
 */
#include "client/market/market.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace parlox_client::market {
namespace {

using nlohmann::json;

constexpr std::string_view kMe = "me@node.test";

// A valid free job for kMe. With the default empty tool list it is a text job, and with kCadTool
// as its one tool it is a CAD job.
json job(json card_tools = json::array()) {
  return json{
      {"id", "exe1"},
      {"lease", "L1"},
      {"executor", kMe},
      {"free", true},
      {"ttl_seconds", 180},
      {"card",
       {{"model", kModel}, {"runtime", "metered-api"}, {"tools", card_tools}, {"title", "写作"}}},
      {"history", json::array()},
      {"prompt", "写一首诗"}};
}

TEST(MarketRequest, BodiesAreCompactWithSortedMembers) {
  EXPECT_EQ(request_body("claim", json::object()), R"({"data":{},"kind":"claim"})");
  EXPECT_EQ(
      request_body("ready", ready_data(false)),
      R"({"data":{"adapter":"metered-api-v1","model":"deepseek/deepseek-v4.1-flash-1017","tools":[]},"kind":"ready"})");
  EXPECT_EQ(ready_data(true)["tools"], json::array({"cadquery-dxf-v1"}));
  // The members are given as lease, then id, and come out as id, then lease, because the JSON
  // library keeps object members sorted by name.
  EXPECT_EQ(request_body("status", json{{"lease", "L"}, {"id", "E"}}),
            R"({"data":{"id":"E","lease":"L"},"kind":"status"})");
}

TEST(MarketJob, PermitMismatchesFail) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string_view error;
  };
  // Each row changes one thing. The value 180.0 is refused though it compares equal to 180 in the
  // JSON library, so the type counts as well as the number. A second tool is refused even beside
  // the known CAD tool.
  const Case cases[] = {
      {"no id", [](json& j) { j.erase("id"); }, "missing market run"},
      {"numeric lease", [](json& j) { j["lease"] = 7; }, "missing execution lease"},
      {"other executor", [](json& j) { j["executor"] = "other@node.test"; },
       "unsupported market execution permit"},
      {"not free", [](json& j) { j["free"] = false; }, "unsupported market execution permit"},
      {"free as text", [](json& j) { j["free"] = "true"; }, "unsupported market execution permit"},
      {"ttl 120", [](json& j) { j["ttl_seconds"] = 120; }, "unsupported market execution permit"},
      {"ttl 180.0", [](json& j) { j["ttl_seconds"] = 180.0; },
       "unsupported market execution permit"},
      {"other model", [](json& j) { j["card"]["model"] = "other/model"; },
       "unsupported market execution permit"},
      {"other runtime", [](json& j) { j["card"]["runtime"] = "codex"; },
       "unsupported market execution permit"},
      {"second tool", [](json& j) { j["card"]["tools"] = json::array({kCadTool, "shell"}); },
       "unsupported market execution permit"},
      {"history not a list", [](json& j) { j["history"] = json::object(); },
       "invalid order history"},
      {"turn without prompt", [](json& j) { j["history"] = json::array({{{"result", "r"}}}); },
       "invalid order prompt"},
      {"turn without result", [](json& j) { j["history"] = json::array({{{"prompt", "p"}}}); },
       "invalid order result"},
      {"no prompt", [](json& j) { j.erase("prompt"); }, "missing prompt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json j = job();
    c.edit(j);
    auto got = read_job(j, kMe);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
  }
}

TEST(MarketJob, BuildsTheMessagesInOrder) {
  auto empty = read_job(job(), kMe);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_FALSE(empty->cad);
  ASSERT_EQ(empty->messages.size(), 2u);
  EXPECT_EQ(empty->messages[0]["role"], "system");
  const std::string system = empty->messages[0]["content"];
  // A text job's system message ends with the card exactly as it is dumped, title and tools
  // included.
  EXPECT_TRUE(system.ends_with("Service description: " + job()["card"].dump())) << system;
  EXPECT_EQ(empty->messages[1], (json{{"role", "user"}, {"content", "写一首诗"}}));

  json j = job(json::array({kCadTool}));
  j["history"] = json::array({{{"prompt", "p1"}, {"result", "r1"}}});
  auto cad = read_job(j, kMe);
  ASSERT_TRUE(cad.has_value()) << cad.error();
  EXPECT_TRUE(cad->cad);
  // One system message, two for the single past turn and one for the new prompt make four.
  ASSERT_EQ(cad->messages.size(), 4u);
  // For a CAD job the fixed instruction is the whole system message, so the card's text does not
  // enter it.
  EXPECT_EQ(cad->messages[0]["content"], cad_instruction());
  EXPECT_EQ(cad->messages[1], (json{{"role", "user"}, {"content", "p1"}}));
  EXPECT_EQ(cad->messages[2], (json{{"role", "assistant"}, {"content", "r1"}}));
  EXPECT_EQ(cad->messages[3]["content"], "写一首诗");
}

TEST(MarketJob, CadInstructionHasItsFixedFrame) {
  const std::string_view text = cad_instruction();
  // Counts bytes. A change to the instruction's wording has to be repeated here.
  EXPECT_EQ(text.size(), 579u);
  EXPECT_TRUE(text.starts_with("You control a fixed DXF extrusion tool."));
  EXPECT_TRUE(text.ends_with("Do not guess or claim arbitrary drawing reconstruction."));
}

TEST(MarketRecord, FailureTextsAndAnswer) {
  // A text job gets its general failure text even when the error is one that a CAD job would
  // quote.
  EXPECT_EQ(failure_text(false, invalid(std::string(market_cad::kDrawingMismatch))), kTextFailed);
  EXPECT_EQ(failure_text(true, invalid(std::string(market_cad::kDrawingMismatch))),
            "建模未完成。图纸完整性校验失败");
  // This error is built in the same way as the mismatch above, yet its text is replaced by the
  // general one with a hint. Being an invalid error is thus not enough for a text to reach the
  // customer.
  EXPECT_EQ(failure_text(true, invalid("market order stopped or lease expired")),
            std::string(kCadFailed) + std::string(kCadHint));
  EXPECT_EQ(failure_text(true, error::Error::network("断开")),
            std::string(kCadFailed) + std::string(kCadHint));
  EXPECT_EQ(cad_answer(market_cad::Parameters{12, std::nullopt}, json{{"z", 1}, {"a", 2}}),
            "已生成 STEP、STL 模型及预览图。单位：毫米。\n建模参数：{\"height_mm\":12,"
            "\"hole_diameter_mm\":null}\n模型检查：{\"a\":2,\"z\":1}");
}

TEST(MarketRecord, SumsObservedUsageAndWritesSortedMembers) {
  // Input adds up to 900 + 10 = 910, with -5 left out. Output stays at 100, since 1.5 and "x" are
  // not whole counts. A bad member is skipped alone: the last entry's input still counts beside
  // its unusable output.
  auto usage = observed_usage({R"({"counts":{"input":900,"output":100}})",
                               R"({"counts":{"input":-5,"output":1.5}})",
                               R"({"counts":{"input":10,"output":"x"}})"});
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(*usage, (std::pair<std::uint64_t, std::uint64_t>{910, 100}));
  // Evidence that is not JSON fails the whole sum, unlike a single bad count.
  auto broken = observed_usage({"{"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().display(), "invalid usage evidence");

  Job j{"exe1", "L1", false, {}, {}};
  // The id and lease come from the job, and no artifacts are written as an empty list, not null. A
  // failed run still reports its token usage.
  EXPECT_EQ(
      record(j, false, "t", {}, 900, 100).dump(),
      R"({"artifacts":[],"id":"exe1","lease":"L1","result":"t","success":false,)"
      R"("usage":{"billable":false,"input_tokens":900,"model":"deepseek/deepseek-v4.1-flash-1017","output_tokens":100}})");
}

}  // namespace
}  // namespace parlox_client::market
