#include "runtime/apc.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/json.hpp"

namespace parlox_runtime::apc {
namespace {

namespace json = parlox_proto::json;

json::Value parsed(std::string_view text) { return json::parse(text).value(); }

const std::string kLead =
    "阅读下面的文档，然后回答问题。这是一次身份验证，文档的内容是随机生成的。\n\n<document>\n";
const std::string kRules =
    "\n只输出一个 JSON 对象，键是问题的编号，值是答案，不要输出任何别的内容。数量和月份用整数；"
    "人名和订单号用字符串；要求列出多项的用字符串数组。\n";

TEST(ApcPrompt, RendersTheDocumentQuestionsAndSchemaByteForByte) {
  struct Case {
    const char* name;
    const char* challenge;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"without schema",
       R"({"challenge_id":"apc_1","document":"订单 A-17 由 张三 在 3 月签收。\n第二行","questions":[{"id":"q1","ask":"谁签收的？"},{"id":"q2","ask":"几月？"}]})",
       kLead +
           "订单 A-17 由 张三 在 3 月签收。\n第二行\n</document>\n\n问题：\n- q1：谁签收的？\n- "
           "q2：几月？\n" +
           kRules},
      {"with schema in its own order",
       R"({"document":"d","questions":[{"id":"q1","ask":"a"}],"answer_schema":{"q2":["string"],"q1":"integer","n":1.5}})",
       kLead + "d\n</document>\n\n问题：\n- q1：a\n" + kRules +
           "答案必须符合这个结构：{\"q2\":[\"string\"],\"q1\":\"integer\",\"n\":1.5}\n"},
      {"null schema", R"({"document":"d","questions":[],"answer_schema":null})",
       kLead + "d\n</document>\n\n问题：\n" + kRules + "答案必须符合这个结构：null\n"},
      {"no questions", R"({"document":"<b>","questions":[]})",
       kLead + "<b>\n</document>\n\n问题：\n" + kRules},
      {"numeric id", R"({"document":"d","questions":[{"id":1,"ask":"a"}]})", std::nullopt},
      {"missing ask", R"({"document":"d","questions":[{"id":"q1"}]})", std::nullopt},
      {"document not text", R"({"document":3,"questions":[]})", std::nullopt},
      {"questions not a list", R"({"document":"d","questions":{}})", std::nullopt},
      {"not an object", R"([1,2])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt(parsed(c.challenge)), c.want);
  }
}

TEST(ApcParseAnswer, FindsTheFirstObjectWhereverItStands) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> want;  // the object's compact form
  };
  const Case cases[] = {
      {"whole", "  {\"q1\": 4, \"q2\": \"张三\"}\n", R"({"q1":4,"q2":"张三"})"},
      {"in prose", "Sure! Here it is: {\"q1\": [\"a\", \"b\"]} Hope that helps {\"x\":1}",
       R"({"q1":["a","b"]})"},
      {"after a broken object", "{\"q1\": oops} then {\"q1\": 2}", R"({"q1":2})"},
      {"nested in a broken attempt", "{\"bad\": {\"q1\": 3} ,,}", R"({"q1":3})"},
      {"inside an array", "[{\"q1\": 1}, {\"q1\": 2}]", R"({"q1":1})"},
      {"fenced", "```json\n{\"q1\": 7}\n```", R"({"q1":7})"},
      {"repeated key keeps the last", "{\"q1\": 1, \"q1\": 2}", R"({"q1":2})"},
      {"no brace", "I cannot answer that.", std::nullopt},
      {"only broken", "{\"q1\": ", std::nullopt},
      {"empty", "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_answer(c.reply);
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, parsed(*c.want));
  }
}

}  // namespace
}  // namespace parlox_runtime::apc
