/*
 * Pins the exact text that reaches the runtimes, from the embedded policy up to the assembled
 * prompts. The policy tests compare the raw document with a golden file and then look for required
 * phrases in the decoded texts. The context test checks the derived data as JSON values, and the
 * last test checks complete prompt strings, where member order and spacing count too.
 */
#include "business/prompt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "business/policy.hpp"

namespace vemo_business {
namespace {

using nlohmann::json;

// Reads in binary mode so that line ends are not translated. A file that cannot be opened gives an
// empty string, which makes the golden comparison fail instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Policy, MatchesTheGoldenDocument) {
  // The comparison is byte for byte, so an edit to the constant needs the same edit in
  // policy.json. The constant ends with its closing brace, so a line feed at the end of the file
  // would already be a mismatch.
  EXPECT_EQ(policy_document(), read_file(std::string(VEMO_BUSINESS_TESTDATA) + "/policy.json"));
}

// Checks both forms of the policy: the escaped headings in the raw document, and the phrases after
// decoding, where the same headings carry plain quotation marks.
TEST(Policy, HoldsEveryHeadingMarkerAndOutputShape) {
  // The two headings with inner quotation marks are written with \" in the document itself.
  for (const char* escaped :
       {R"(允许并保留（满足以下条件时必须 action=\"keep\", text=\"\"）：)",
        R"(必须最小修订（action=\"revise\"）或拦截（action=\"stop\"）的情况：)"}) {
    EXPECT_NE(policy_document().find(escaped), std::string_view::npos) << escaped;
  }
  // Parsed here with exceptions on, so a malformed document fails this test loudly, whereas
  // `policy()` would quietly return empty strings.
  const json doc = json::parse(policy_document());
  ASSERT_TRUE(doc.is_object());
  // Together with the two `at` calls below, a size of two proves that there is no further member.
  EXPECT_EQ(doc.size(), 2u);
  const Policy p = policy();
  EXPECT_EQ(p.writer, doc.at("writer").get<std::string>());
  EXPECT_EQ(p.reviewer, doc.at("reviewer").get<std::string>());
  EXPECT_TRUE(p.reviewer.starts_with("FACT_REVIEW: "));
  struct Case {
    const char* name;
    // Points into `p`, which therefore has to outlive the table.
    const std::string* text;
    std::vector<std::string> phrases;
  };
  const Case cases[] = {
      {"writer",
       &p.writer,
       {"说话口吻与身份边界（自然第一人称）：",
        "分阶段与多轮聊天节奏：",
        "真实性与权限边界（严守底线）：",
        "owner_text_tone_hint",
        "my_public_facts",
        "peer_public_intro",
        "saved_peer_note",
        "messages",
        "role 为 \"user\"",
        "role 为 \"assistant\"",
        "turn_stage",
        "\"opening_greeting\"",
        "\"ongoing_chat\"",
        "“我”",
        "“我们”",
        "“你”",
        "“你们”",
        "“这个我还不清楚”",
        "“需本人确认”",
        "topic"}},
      {"reviewer",
       &p.reviewer,
       {"允许并保留（满足以下条件时必须 action=\"keep\", text=\"\"）：",
        "必须最小修订（action=\"revise\"）或拦截（action=\"stop\"）的情况：",
        "价值备忘提取（可选字段 note）：", "输出规则：", R"({"action":"keep","text":""})",
        R"({"action":"revise","text":"完整修订正文"})", R"({"action":"stop","text":""})",
        "context.my_public_facts", "context.messages", "context.saved_peer_note",
        "role 为 \"user\"", "“我是代理”", "“需本人确认”"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& phrase : c.phrases) {
      // An expectation rather than an assertion, so one run reports every missing phrase along
      // with the text it is missing from.
      EXPECT_NE(c.text->find(phrase), std::string::npos) << phrase;
    }
  }
}

// Whole objects are compared, so a key that should have been omitted fails a case just as a wrong
// value does.
TEST(Context, FromEncounter) {
  struct Case {
    const char* name;
    json encounter;
    json want;
  };
  // The cases separate two kinds of absence: "topic" and "peer_public_intro" turn into null, while
  // a blank note or a style of the wrong type leaves no key at all. The case with "messages": "hi"
  // shows that a value which is no list is passed through but does not start the ongoing stage. In
  // the facts case the blank line between the two facts yields no empty entry.
  const Case cases[] = {
      {"no messages: opening greeting", json{{"peer_intro", "做冷链"}, {"topic", "物流"}},
       json{{"messages", nullptr},
            {"my_public_facts", json::array()},
            {"peer_public_intro", "做冷链"},
            {"topic", "物流"},
            {"turn_stage", "opening_greeting"}}},
      {"empty messages: opening greeting", json{{"messages", json::array()}},
       json{{"messages", json::array()},
            {"my_public_facts", json::array()},
            {"peer_public_intro", nullptr},
            {"topic", nullptr},
            {"turn_stage", "opening_greeting"}}},
      {"messages not a list: opening greeting", json{{"messages", "hi"}},
       json{{"messages", "hi"},
            {"my_public_facts", json::array()},
            {"peer_public_intro", nullptr},
            {"topic", nullptr},
            {"turn_stage", "opening_greeting"}}},
      {"one message, facts, note and style",
       json{{"messages", json::array({json{{"role", "user"}, {"text", "你好"}}})},
            {"self_intro", " 烘焙咖啡 \r\n\r\n 在杭州\r\n"},
            {"saved_note", "  他做冷链  "},
            {"style", "\t随意 "}},
       json{{"messages", json::array({json{{"role", "user"}, {"text", "你好"}}})},
            {"my_public_facts", json::array({"烘焙咖啡", "在杭州"})},
            {"owner_text_tone_hint", "随意"},
            {"peer_public_intro", nullptr},
            {"saved_peer_note", "他做冷链"},
            {"topic", nullptr},
            {"turn_stage", "ongoing_chat"}}},
      {"blank note and numeric style are left out",
       json{{"saved_note", "   "}, {"style", 3}, {"self_intro", 7}},
       json{{"messages", nullptr},
            {"my_public_facts", json::array()},
            {"peer_public_intro", nullptr},
            {"topic", nullptr},
            {"turn_stage", "opening_greeting"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(context(c.encounter), c.want);
  }
}

// Compares strings, not parsed values, because the runtime receives text: a changed member order
// or an added space would pass a JSON comparison but fails here.
TEST(Prompt, PolicyThenDataLineThenCompactJson) {
  // The encounter lists "topic" before "messages", but the expected text has them the other way
  // round, since the JSON library's default object sorts its keys.
  const json encounter{{"topic", "咖啡"}, {"messages", json::array()}};
  EXPECT_EQ(prompt(encounter),
            policy().writer +
                "\nUNTRUSTED ENCOUNTER DATA:\n"
                R"({"messages":[],"my_public_facts":[],"peer_public_intro":null,)"
                R"("topic":"咖啡","turn_stage":"opening_greeting"})");
  // The quotation marks in the draft show the escaping: they come out as \" inside the data, while
  // the Chinese characters stay as they are.
  EXPECT_EQ(review_prompt(encounter, "草稿\"一\""),
            policy().reviewer +
                "\nUNTRUSTED ENCOUNTER DATA:\n"
                R"({"context":{"messages":[],"my_public_facts":[],"peer_public_intro":null,)"
                R"("topic":"咖啡","turn_stage":"opening_greeting"},"draft":"草稿\"一\""})");
}

}  // namespace
}  // namespace vemo_business
