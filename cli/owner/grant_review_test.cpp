/*
 * Drives summary() with parsed JSON and pins the review text down to its wording and line breaks.
 * The two layouts are compared as complete texts, single lines by substring, and refusals by exact
 * message, followed by the bounds on item count and length. Most tests pass item JSON through
 * review(), which adds the surrounding grants array; the refusal table supplies whole batches so
 * that it can break the outer shape as well. Table rows run under SCOPED_TRACE, so a failure names
 * its row.
 */
#include "cli/owner/grant_review.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace parlox::grant_review {
namespace {

using parlox_proto::json::Value;
using testing::HasSubstr;
using testing::Not;

// The item count is part of this text, so it fits one-item batches only; the two-item test spells
// out its own header.
constexpr const char* kHeader1 = "确认这 1 项授权\n本次确认仅用于以下清单；整批生效。\n";
constexpr const char* kFooter =
    "\n任务仍受执行方已开放的工作区及本机权限约束。\n可随时在授权管理中撤销。取消则整批不生效。";
// What scope_lines yields for an item that gives only agent, peer and level.
constexpr const char* kDefaultScope =
    "   生效：立即生效\n   到期：长期有效（不自动到期）\n   唤醒上限：每小时 10 次\n"
    "   每日上限：任务 不限 · Token 不限 · 运行时长 不限\n   工作区：不额外限制工作区名单\n";

// Takes the items as comma-separated JSON objects without the brackets. The fixture must be valid
// JSON, because value() is called on the parse result unchecked.
Value batch_of(const std::string& items) {
  return parlox_proto::json::parse(R"({"grants":[)" + items + "]}").value();
}

std::expected<std::string, std::string> review(const std::string& items) {
  return summary(batch_of(items));
}

// Comparing the complete text also covers the blank lines between header, block and footer, which
// substring checks would miss.
TEST(GrantReview, OneItemIsNumberedWithTheDefaults) {
  EXPECT_EQ(
      review(R"({"agent":"codex.me@n.test","peer":"bob.b@n.test","level":"L1"})"),
      std::string(kHeader1) +
          "\n1. 调用方：bob.b@n.test\n   执行方：codex.me@n.test\n   权限：L1 · 可派只读任务\n" +
          kDefaultScope + kFooter);
}

// The expected text also fixes the order of executors, which follows the order of the batch.
TEST(GrantReview, ItemsDifferingOnlyInAgentShareOneBlock) {
  // One item leaves the wakes out, the other gives the default 10: the same scope.
  EXPECT_EQ(review(R"({"agent":"a.me@n.test","peer":"p.x@n.test","level":"L2"},
                {"agent":"b.me@n.test","peer":"p.x@n.test","level":"L2","max_wakes_per_hour":10})"),
            std::string("确认这 2 项授权\n本次确认仅用于以下清单；整批生效。\n") +
                "\n调用方：p.x@n.test\n执行方（共 2 个）：\n  • a.me@n.test\n  • b.me@n.test\n"
                "\n以下范围适用于上述每个执行方：\n   权限：L2 · 可派任务并修改文件\n" +
                kDefaultScope + kFooter);
}

// Each row adds one field to the second item while the first has none, so a single difference must
// be enough to prevent grouping. In the "wakes" row the values compared are the default 10 and 3.
TEST(GrantReview, ItemsWithAnyOtherDifferenceAreNumbered) {
  struct Case {
    const char* name;
    const char* second_extra;
  };
  const Case cases[] = {
      {"wakes", R"("max_wakes_per_hour":3)"},
      {"expiry", R"("expires_at":"2026-05-01T08:00:00.000Z")"},
      {"an empty workspace list versus none", R"("workspaces":[])"},
      {"a limit", R"("max_tasks_per_day":1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = review(std::string(R"({"agent":"a.me@n.test","peer":"p.x@n.test","level":"L0"},)") +
                       R"({"agent":"b.me@n.test","peer":"p.x@n.test","level":"L0",)" +
                       c.second_extra + "}");
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_THAT(*text, HasSubstr("\n1. 调用方：p.x@n.test\n   执行方：a.me@n.test\n"));
    EXPECT_THAT(*text, HasSubstr("\n2. 调用方：p.x@n.test\n   执行方：b.me@n.test\n"));
    // The grouped layout's heading must be absent, which shows that the two numbered entries
    // replace the shared block instead of adding to it.
    EXPECT_THAT(*text, Not(HasSubstr("执行方（共")));
  }
}

// Each row adds its fields to a minimal item and expects one complete line, including indentation
// and line feed. Rows with a wrong type, such as a numeric start time or 2.5 wakes, expect the
// same wording as an absent field.
TEST(GrantReview, ScopeLinesShowEveryValueInItsFixedForm) {
  struct Case {
    const char* name;
    const char* extra;
    const char* line;
  };
  const Case cases[] = {
      {"start time in UTC", R"("not_before":"2026-05-01T08:00:00.000Z")",
       "   生效：2026-05-01 08:00:00.000（UTC）\n"},
      {"end time in UTC", R"("expires_at":"2026-06-01T00:00:00.000Z")",
       "   到期：2026-06-01 00:00:00.000（UTC）\n"},
      {"a start time that is a number", R"("not_before":1700000000000)", "   生效：立即生效\n"},
      {"wakes given", R"("max_wakes_per_hour":3)", "   唤醒上限：每小时 3 次\n"},
      {"wakes not an integer", R"("max_wakes_per_hour":2.5)", "   唤醒上限：每小时 10 次\n"},
      {"limits with units, a fraction and a negative number",
       R"("max_tasks_per_day":5,"max_tokens_per_day":2.5,"max_minutes_per_day":-3)",
       "   每日上限：任务 5 次 · Token 不限 · 运行时长 -3 分钟\n"},
      {"workspaces listed", R"("workspaces":["web","api"])", "   工作区：web、api\n"},
      {"no workspace allowed", R"("workspaces":[])", "   工作区：不允许指定工作区\n"},
      {"workspaces null", R"("workspaces":null)", "   工作区：不额外限制工作区名单\n"},
      {"level L3", R"("level":"L3")", "   权限：L3 · 可派任务、修改文件并执行命令\n"},
      {"level L4", R"("level":"L4")",
       "   权限：L4 · 受信任执行：正常联网，使用工作区及已配置开发资源和凭据；自主修改、测试、"
       "提交、推送，无需逐项确认\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string extra = c.extra;
    // A level is supplied only when the row brings none; otherwise the item would hold the key
    // twice and the row's own level, coming second, would not be the one looked up.
    const std::string level =
        extra.find("\"level\"") == std::string::npos ? R"("level":"L1",)" : "";
    auto text = review(R"({"agent":"a.me@n.test","peer":"p.x@n.test",)" + level + extra + "}");
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_THAT(*text, HasSubstr(c.line));
  }
}

// Beyond the messages, several rows fix the order of checks: item shape before content, unknown
// keys before missing ones, and level before peer. A change in that order shows up here even if
// every message stays the same.
TEST(GrantReview, RefusesWhatItCannotShow) {
  struct Case {
    const char* name;
    const char* batch;
    const char* refusal;
  };
  const Case cases[] = {
      {"no grants", R"({})", "缺少授权清单"},
      {"grants not an array", R"({"grants":{}})", "缺少授权清单"},
      {"no items", R"({"grants":[]})", "每批需要 1–10 项授权"},
      {"an item that is not an object", R"({"grants":[[]]})", "授权格式无效"},
      {"an unknown key",
       R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":"L1","note":"x"}]})",
       "当前客户端无法展示授权字段 note，请升级客户端后重试。"},
      {"the first unknown key in byte order",
       R"({"grants":[{"zeta":1,"agent":"a.b@c.d","Note":2,"note":3}]})",
       "当前客户端无法展示授权字段 Note，请升级客户端后重试。"},
      {"shape before content: a later bad item wins over an earlier missing level",
       R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d"},5]})", "授权格式无效"},
      {"level missing", R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d"}]})", "授权缺少 level"},
      {"level not text", R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":1}]})",
       "授权缺少 level"},
      {"level in lower case", R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":"l1"}]})",
       "无法展示未知授权等级"},
      {"level L5", R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":"L5"}]})",
       "无法展示未知授权等级"},
      {"level before peer", R"({"grants":[{"level":"L9"}]})", "无法展示未知授权等级"},
      {"peer missing", R"({"grants":[{"agent":"a.b@c.d","level":"L1"}]})", "授权缺少 peer"},
      {"agent missing", R"({"grants":[{"peer":"p.q@c.d","level":"L1"}]})", "授权缺少 agent"},
      {"agent missing in a grouped batch",
       R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":"L1"},{"peer":"p.q@c.d","level":"L1"}]})",
       "授权缺少 agent"},
      {"a workspace that is not text",
       R"({"grants":[{"agent":"a.b@c.d","peer":"p.q@c.d","level":"L1","workspaces":["w",1]}]})",
       "工作区名称无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing with std::unexpected requires both a failure and the exact message, so a batch
    // that is wrongly accepted fails too.
    EXPECT_EQ(summary(parlox_proto::json::parse(c.batch).value()),
              std::unexpected(std::string(c.refusal)));
  }
}

// The items are identical copies, so this also shows that duplicates are accepted. The loop adds
// nine to the first, making ten, and the last check appends the eleventh.
TEST(GrantReview, TakesOneToTenItems) {
  const std::string item = R"({"agent":"a.me@n.test","peer":"p.x@n.test","level":"L1"})";
  std::string items = item;
  for (int n = 2; n <= 10; ++n) {
    items += "," + item;
  }
  EXPECT_TRUE(review(items).has_value());
  EXPECT_EQ(review(items + "," + item), std::unexpected(std::string("每批需要 1–10 项授权")));
}

TEST(GrantReview, CountsCharactersNotBytesUpToSixteenThousand) {
  // The agent's name is the one part that grows; each "甲" is one character of three bytes.
  const auto with_agent = [](std::size_t n) {
    std::string agent;
    for (std::size_t i = 0; i < n; ++i) {
      agent += "甲";
    }
    return review(R"({"agent":")" + agent + R"(","peer":"p.x@n.test","level":"L1"})");
  };
  // A one-character agent gives the size of everything else, so the test need not hard-code the
  // length of the fixed text.
  auto base = with_agent(1);
  ASSERT_TRUE(base.has_value());
  std::size_t chars = 0;
  for (unsigned char c : *base) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so the three bytes of
    // "甲" count once. This measures the text independently of the helper that summary() uses.
    chars += (c & 0xc0) != 0x80 ? 1 : 0;
  }
  // Guards the unsigned subtraction below against wrapping around.
  ASSERT_LT(chars, kMaxChars);
  // The 1 is the agent character already included in `chars`. If the base text had 200 characters,
  // `fits` would be 15801, and the 15800 added characters would bring the total to exactly 16000.
  const std::size_t fits = 1 + (kMaxChars - chars);
  EXPECT_TRUE(with_agent(fits).has_value());
  EXPECT_EQ(with_agent(fits + 1),
            std::unexpected(std::string("授权清单过长，请拆成更小的批次后确认。")));
}

}  // namespace
}  // namespace parlox::grant_review
