/*
 * Tests the text rules directly, without a verdict or JSON around them. The first tests cover
 * splitting and trimming, the table of limits runs both validators on the same inputs, and the
 * last table follows drafts through `render`. Many inputs are Chinese or use Unicode spaces, so
 * code that worked on bytes instead of characters would fail.
 */
#include "business/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo_business {
namespace {

// Repeating a character of several bytes tells the two ways of counting apart: 2,000 copies of "聊"
// are 6,000 bytes but still within the limit.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  return out;
}

TEST(Facts, OneTrimmedFactPerNonEmptyLineInOrder) {
  // Mixes the cases in one input: a blank line, a leading tab, and an ideographic space before the
  // last break.
  EXPECT_EQ(facts("  做独立咖啡烘焙 \r\n\r\n\t十年采购经验  \r\n 在杭州\u3000\r\n"),
            (std::vector<std::string>{"做独立咖啡烘焙", "十年采购经验", "在杭州"}));
  EXPECT_TRUE(facts(" \n\r\n").empty());
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim("\u3000\u00a0 你好 \u2028\t"), "你好");
  EXPECT_EQ(trim("\u200b你好"), "\u200b你好");  // a zero-width space is not white space
}

TEST(ValidateText, Limits) {
  struct Case {
    const char* name;
    std::string text;
    bool text_ok;
    bool note_ok;
  };
  // The two flags differ only for lengths from 401 to 2,000 characters; the other rules are
  // shared. The case with surrounding space has exactly 400 letters, so counting the space would
  // refuse it as a note.
  const Case cases[] = {
      {"2000 characters", repeat("聊", 2000), true, false},
      {"2001 characters", repeat("聊", 2001), false, false},
      {"400 characters", repeat("记", 400), true, true},
      {"401 characters", repeat("记", 401), true, false},
      {"surrounding space is not counted", "  " + repeat("a", 400) + "\n ", true, true},
      {"empty", "", false, false},
      {"blank", " \u3000\n", false, false},
      {"opens with a brace", "{\"a\":1}", false, false},
      {"opens with a bracket after space", "  [1] 好", false, false},
      {"three backquotes", "看看 ``` 这个", false, false},
      {"two backquotes", "看看 `` 这个", true, true},
      {"carriage return", "第一行\r\n第二行", false, false},
      {"tab and line feed", "第一行\n\t第二行", true, true},
      {"C1 control", "好\u0085的", false, false},
      {"DEL", "好\x7f的", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_text(c.text), c.text_ok);
    EXPECT_EQ(validate_note(c.text), c.note_ok);
  }
}

TEST(Render, SelfReferenceClauses) {
  struct Case {
    const char* name;
    std::string draft;
    std::string want;  // empty: refused with "invalid_text"
  };
  // The cases come in contrasting pairs. "我是" with an agent word loses its clause, while without
  // one it stays; a greeting followed by a mark is looked past, while "你好我在帮林晓问问" is kept whole
  // because its first clause starts with the greeting. In "，我在帮你看看" the first mark is at position
  // 0, so the clause is empty and nothing is dropped.
  const Case cases[] = {
      {"greeting, helper clause and question", "你好，我在帮林晓找合作伙伴，你们做冷链吗？",
       "你们做冷链吗？"},
      {"bare agent clause is refused", "我是代理", ""},
      {"agent clause with nothing after it", "  我是林晓的代理。 ", ""},
      {"我是 without agent words stays", "我是做咖啡烘焙的，你们用什么豆子？",
       "我是做咖啡烘焙的，你们用什么豆子？"},
      {"greeting and ordinary clause keep the greeting", "您好！看到你在做跨境物流，挺巧的",
       "您好！看到你在做跨境物流，挺巧的"},
      {"agent in any letter case", "我是 Lin 的 AGENT, 想问问你的近况", "想问问你的近况"},
      {"我是 with 帮", "我是来帮忙问问的！你最近忙吗", "你最近忙吗"},
      {"我这边帮 prefix", "您好,我这边帮老板打听一下\n你们还招人吗", "你们还招人吗"},
      {"helper words later in the draft do not count", "最近挺忙的，我在帮朋友搬家",
       "最近挺忙的，我在帮朋友搬家"},
      {"empty head", "，我在帮你看看", "，我在帮你看看"},
      {"greeting without a mark is not stripped", "你好我在帮林晓问问", "你好我在帮林晓问问"},
      {"invalid result", "好```", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(c.draft);
    if (c.want.empty()) {
      // Asserted first, because `error()` may be read only when there is no value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), "invalid_text");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace vemo_business
