/*
 * Turns a parsed batch of grants into the fixed Chinese review text, or into a refusal naming the
 * first thing that cannot be stated. Control runs from summary(), which checks the shape and keys
 * of every item before rendering, then chooses a grouped layout when all items match the first one
 * and a numbered layout otherwise. Both layouts end with scope_lines, so a limit reads the same in
 * either. The length limit is applied last, to the finished text. The helpers pass around pointers
 * and references into the batch instead of copies, so the batch must stay alive and unchanged
 * while the text is built.
 */
#include "cli/owner/grant_review.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/utf8.hpp"
#include "proto/validate.hpp"

namespace parlox::grant_review {
namespace {

using parlox_proto::json::Array;
using parlox_proto::json::Object;
using parlox_proto::json::Value;
using Refusal = std::unexpected<std::string>;

// A key listed here gets past unknown_key, so it must also be rendered by the blocks or by
// scope_lines. Unless it is printed per item, it must be compared in same_scope too, because a
// grouped block shows only the first item's values.
constexpr std::array<std::string_view, 10> kKnownKeys = {"agent",
                                                         "peer",
                                                         "level",
                                                         "not_before",
                                                         "expires_at",
                                                         "max_wakes_per_hour",
                                                         "max_tasks_per_day",
                                                         "max_tokens_per_day",
                                                         "max_minutes_per_day",
                                                         "workspaces"};

// The keys whose values must be equal for items to share one block ("agent" may differ; wakes
// are compared by their effective value).
constexpr std::array<std::string_view, 8> kScopeKeys = {"peer",
                                                        "level",
                                                        "not_before",
                                                        "expires_at",
                                                        "max_tasks_per_day",
                                                        "max_tokens_per_day",
                                                        "max_minutes_per_day",
                                                        "workspaces"};

// Used when an item gives no integer wake limit, both for display and for grouping, so a missing
// limit and an explicit 10 count as the same scope.
constexpr std::int64_t kDefaultWakes = 10;

struct LevelLabel {
  std::string_view code;
  std::string_view label;
};
// A level without an entry here is refused, so a new level needs its wording added before any
// batch with it can be confirmed.
constexpr std::array<LevelLabel, 5> kLevels = {{
    {"L0", "L0 · 仅发送文字消息"},
    {"L1", "L1 · 可派只读任务"},
    {"L2", "L2 · 可派任务并修改文件"},
    {"L3", "L3 · 可派任务、修改文件并执行命令"},
    {"L4",
     "L4 · 受信任执行：正常联网，使用工作区及已配置开发资源和凭据；自主修改、测试、提交、推送，"
     "无需逐项确认"},
}};

// Has static lifetime because member() returns a reference to it for an absent key. It is neither
// text, integer nor array, so callers treat absence and a wrong type alike.
const Value kNull;

// Scans in stored order, so the first entry wins if a key occurs twice.
const Value& member(const Object& item, std::string_view key) {
  for (const auto& m : item) {
    if (m.key == key) {
      return m.value;
    }
  }
  return kNull;
}

const std::string* text_of(const Object& item, std::string_view key) {
  return member(item, key).if_string();
}

// The full 64-bit range is allowed, so a negative limit such as -3 comes through and is displayed
// as given, while 2.5 yields nothing.
std::optional<std::int64_t> integer_of(const Object& item, std::string_view key) {
  return parlox_proto::validate::as_integer(member(item, key), INT64_MIN, INT64_MAX);
}

std::int64_t wakes_of(const Object& item) {
  return integer_of(item, "max_wakes_per_hour").value_or(kDefaultWakes);
}

// Rewrites the text without parsing it as a date: "2026-05-01T08:00:00.000Z" becomes "2026-05-01
// 08:00:00.000（UTC）". When the key holds no string, `otherwise` is returned.
std::string time_shown(const Object& item, std::string_view key, std::string_view otherwise) {
  const std::string* time = text_of(item, key);
  if (time == nullptr) {
    return std::string(otherwise);
  }
  std::string out = *time;
  std::replace(out.begin(), out.end(), 'T', ' ');
  while (!out.empty() && out.back() == 'Z') {
    out.pop_back();
  }
  return out + "（UTC）";
}

// Tests whether an integer is present, not whether it is nonzero: a limit of 0 prints as 0 with
// its unit, and only a missing or non-integer value reads as unlimited.
std::string limit_shown(const Object& item, std::string_view key, std::string_view unit) {
  const auto value = integer_of(item, key);
  return value ? fmt::format("{} {}", *value, unit) : std::string("不限");
}

// The first key of `item`, in byte order, that the text cannot show.
std::optional<std::string> unknown_key(const Object& item) {
  std::optional<std::string> first;
  for (const auto& m : item) {
    const bool known = std::find(kKnownKeys.begin(), kKnownKeys.end(), m.key) != kKnownKeys.end();
    // Keeping the smallest key makes the refusal independent of the order in the JSON: with both
    // "note" and "Note" present, "Note" is reported, since upper case sorts first in ASCII.
    if (!known && (!first || m.key < *first)) {
      first = m.key;
    }
  }
  return first;
}

// Apart from wakes, raw values are compared, so a missing workspace list and an empty one differ;
// scope_lines words those two differently, and grouping them would hide that.
bool same_scope(const Object& first, const Object& other) {
  for (std::string_view key : kScopeKeys) {
    if (!(member(first, key) == member(other, key))) {
      return false;
    }
  }
  return wakes_of(first) == wakes_of(other);
}

// The match is exact and case-sensitive, so "l1" is refused. The returned view points into kLevels
// and stays valid for the whole run.
std::expected<std::string_view, std::string> level_label(const Object& item) {
  const std::string* level = text_of(item, "level");
  if (level == nullptr) {
    return Refusal("授权缺少 level");
  }
  for (const LevelLabel& l : kLevels) {
    if (l.code == *level) {
      return l.label;
    }
  }
  return Refusal("无法展示未知授权等级");
}

// A value of another type is reported as missing, whereas an empty string passes. The pointer
// refers into `item`.
std::expected<const std::string*, std::string> required_text(const Object& item,
                                                             std::string_view key) {
  const std::string* value = text_of(item, key);
  if (value == nullptr) {
    return Refusal(fmt::format("授权缺少 {}", key));
  }
  return value;
}

// The lines every block ends with: times, wakes, daily limits and workspaces.
std::expected<std::string, std::string> scope_lines(const Object& item) {
  std::string out =
      fmt::format("   生效：{}\n   到期：{}\n", time_shown(item, "not_before", "立即生效"),
                  time_shown(item, "expires_at", "长期有效（不自动到期）"));
  out += fmt::format("   唤醒上限：每小时 {} 次\n", wakes_of(item));
  out += fmt::format("   每日上限：任务 {} · Token {} · 运行时长 {}\n",
                     limit_shown(item, "max_tasks_per_day", "次"),
                     limit_shown(item, "max_tokens_per_day", "个"),
                     limit_shown(item, "max_minutes_per_day", "分钟"));
  const Array* workspaces = member(item, "workspaces").if_array();
  std::string shown;
  // These two cases mean opposite things to the owner: no list places no extra limit on
  // workspaces, while an empty list allows none to be named.
  if (workspaces == nullptr) {
    shown = "不额外限制工作区名单";
  } else if (workspaces->empty()) {
    shown = "不允许指定工作区";
  } else {
    for (const Value& w : *workspaces) {
      const std::string* name = w.if_string();
      if (name == nullptr) {
        return Refusal("工作区名称无效");
      }
      shown += (shown.empty() ? "" : "、") + *name;
    }
  }
  out += fmt::format("   工作区：{}\n", shown);
  return out;
}

// Expects a non-empty list whose members all passed same_scope against the first. Level, peer and
// scope are therefore read from the first item alone, and only the agent is read from each.
std::expected<std::string, std::string> grouped_block(const std::vector<const Object*>& items) {
  const Object& first = *items.front();
  auto label = level_label(first);
  if (!label) {
    // The error is wrapped again because `label` holds a different value type from this function's
    // result; `scope` below has the same type and is returned directly.
    return Refusal(std::move(label.error()));
  }
  auto peer = required_text(first, "peer");
  if (!peer) {
    return Refusal(std::move(peer.error()));
  }
  std::string out = fmt::format("\n调用方：{}\n执行方（共 {} 个）：\n", **peer, items.size());
  for (const Object* item : items) {
    auto agent = required_text(*item, "agent");
    if (!agent) {
      return Refusal(std::move(agent.error()));
    }
    out += fmt::format("  • {}\n", **agent);
  }
  out += fmt::format("\n以下范围适用于上述每个执行方：\n   权限：{}\n", *label);
  auto scope = scope_lines(first);
  if (!scope) {
    return scope;
  }
  return out + *scope;
}

// The checks run level, peer, agent, then workspaces, which fixes the refusal reported when
// several apply: an item holding only "level":"L9" fails on the level, not on the missing peer.
std::expected<std::string, std::string> numbered_block(const Object& item, std::size_t number) {
  auto label = level_label(item);
  if (!label) {
    return Refusal(std::move(label.error()));
  }
  auto peer = required_text(item, "peer");
  if (!peer) {
    return Refusal(std::move(peer.error()));
  }
  auto agent = required_text(item, "agent");
  if (!agent) {
    return Refusal(std::move(agent.error()));
  }
  auto scope = scope_lines(item);
  if (!scope) {
    return scope;
  }
  return fmt::format("\n{}. 调用方：{}\n   执行方：{}\n   权限：{}\n", number, **peer, **agent,
                     *label) +
         *scope;
}

// Steps by the byte length that next_char reports, counting one per step, so "甲" adds one although
// it takes three bytes. The loop ends only if that length is at least 1.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); ++count) {
    at += args::next_char(text, at).second;
  }
  return count;
}

}  // namespace

std::expected<std::string, std::string> summary(const Value& batch) {
  const Value* grants = batch.get("grants");
  const Array* list = grants != nullptr ? grants->if_array() : nullptr;
  if (list == nullptr) {
    return Refusal("缺少授权清单");
  }
  // The lower bound also protects the code below, which uses items.front() and items.begin() + 1.
  if (list->empty() || list->size() > kMaxItems) {
    return Refusal("每批需要 1–10 项授权");
  }
  std::vector<const Object*> items;
  // All items are checked before any is rendered, so a malformed second item is reported ahead of
  // a missing level in the first.
  for (const Value& v : *list) {
    const Object* item = v.if_object();
    if (item == nullptr) {
      return Refusal("授权格式无效");
    }
    if (auto key = unknown_key(*item)) {
      return Refusal(fmt::format("当前客户端无法展示授权字段 {}，请升级客户端后重试。", *key));
    }
    items.push_back(item);
  }
  // Without the size test a single item would count as grouped, since all_of is true for an empty
  // range. Comparing each item with the first is enough to make them all alike.
  const bool grouped =
      items.size() >= 2 && std::all_of(items.begin() + 1, items.end(), [&](const Object* item) {
        return same_scope(*items.front(), *item);
      });

  std::string text =
      fmt::format("确认这 {} 项授权\n本次确认仅用于以下清单；整批生效。\n", items.size());
  if (grouped) {
    auto block = grouped_block(items);
    if (!block) {
      return block;
    }
    text += *block;
  } else {
    for (std::size_t i = 0; i < items.size(); ++i) {
      auto block = numbered_block(*items[i], i + 1);
      if (!block) {
        return block;
      }
      text += *block;
    }
  }
  text +=
      "\n任务仍受执行方已开放的工作区及本机权限约束。\n可随时在授权管理中撤销。取消则整批不生效。";
  // Header and footer count towards the limit, and a text of exactly kMaxChars still passes.
  if (characters(text) > kMaxChars) {
    return Refusal("授权清单过长，请拆成更小的批次后确认。");
  }
  return text;
}

}  // namespace parlox::grant_review
