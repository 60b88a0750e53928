/*
 * Runs complete reviewer answers through `reviewed_output` and checks the message and note that
 * come out, or that nothing does. Reading, fences, rendering and note checks are thus tested
 * together, without calling `read_review` directly. The size limit has a test of its own because
 * its inputs are built by length.
 */
#include "business/review.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vemo_business {
namespace {

TEST(ReviewedOutput, Verdicts) {
  // Chosen so that rendering is visible. The greeting goes, the clause beginning with "我在帮" goes,
  // and "你们做冷链吗？" remains, so a "keep" that sent the raw draft would fail.
  const std::string draft = "你好，我在帮林晓问问，你们做冷链吗？";
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::string> text;  // absent: refused
    std::optional<std::string> note;
  };
  // An empty `{}` in the third place means refusal; in the fourth it means that no note is
  // expected. A blank or null note leaves the message intact, whereas a numeric or invalid one
  // refuses the whole answer.
  const Case cases[] = {
      {"keep sends the rendered draft", R"({"action":"keep","text":""})", "你们做冷链吗？", {}},
      {"keep with a text is refused", R"({"action":"keep","text":"别的"})", {}, {}},
      {"revise sends the rendered revision",
       R"( {"action":"revise","text":"你们做冷链吗"} )",
       "你们做冷链吗",
       {}},
      {"revise with an invalid text", R"({"action":"revise","text":"[坏]"})", {}, {}},
      {"revise rendering to nothing", R"({"action":"revise","text":"我是代理"})", {}, {}},
      {"stop", R"({"action":"stop","text":""})", {}, {}},
      {"fence with json",
       "```json\n{\"action\":\"keep\",\"text\":\"\"}\n```",
       "你们做冷链吗？",
       {}},
      {"bare fence", "\n```\n{\"action\":\"keep\",\"text\":\"\"}\n```\n", "你们做冷链吗？", {}},
      {"unclosed fence", "```json\n{\"action\":\"keep\",\"text\":\"\"}", {}, {}},
      {"fourth member", R"({"action":"keep","text":"","extra":1})", {}, {}},
      {"unknown action", R"({"action":"skip","text":""})", {}, {}},
      {"missing text", R"({"action":"keep"})", {}, {}},
      {"duplicate member", R"({"action":"keep","text":"","text":""})", {}, {}},
      {"not JSON", "好的", {}, {}},
      {"note is trimmed and kept",
       R"({"action":"keep","text":"","note":"  对方做冷链，和我们的生鲜配送有交集。 "})",
       "你们做冷链吗？", "对方做冷链，和我们的生鲜配送有交集。"},
      {"null note", R"({"action":"keep","text":"","note":null})", "你们做冷链吗？", {}},
      {"blank note", R"({"action":"keep","text":"","note":"  "})", "你们做冷链吗？", {}},
      {"numeric note", R"({"action":"keep","text":"","note":3})", {}, {}},
      {"invalid note loses the message",
       R"({"action":"revise","text":"你们做冷链吗","note":"[对方做冷链]"})",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = reviewed_output(draft, c.answer);
    // An assertion, so the texts are compared only when both sides agree on whether there is a
    // result.
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (got) {
      EXPECT_EQ(got->text, *c.text);
      EXPECT_EQ(got->note, c.note);
    }
  }
}

TEST(ReviewedOutput, LengthCapComesBeforeReading) {
  const std::string keep = R"({"action":"keep","text":""})";
  // The verdict has 27 characters, so 16,357 spaces bring it to exactly 16,384 bytes. They would
  // be trimmed away later, which shows that the limit applies to the answer as received.
  std::string at_cap = keep + std::string(16'384 - keep.size(), ' ');
  EXPECT_TRUE(reviewed_output("好的呀", at_cap).has_value());
  // One more space is enough for refusal, although the verdict itself is unchanged.
  EXPECT_FALSE(reviewed_output("好的呀", at_cap + " ").has_value());
}

}  // namespace
}  // namespace vemo_business
