// The text the owner reads before a batch of grants is applied: every item's caller, executor,
// level, times, wake and daily limits and workspaces in fixed words, or a refusal when the batch
// holds something the text could not state. The same text is printed and shown in the consent
// window, so the owner never confirms what the text does not say.
#pragma once

#include <expected>
#include <string>

#include "proto/json.hpp"

namespace parlox::grant_review {

inline constexpr std::size_t kMaxItems = 10;
inline constexpr std::size_t kMaxChars = 16000;

// The review text of `batch` ({"grants": [item, ...]}), without a final line feed. Items that
// differ only in "agent" are shown as one block listing every executor; otherwise each item
// is numbered. Refusals, the first that applies: "缺少授权清单", "每批需要 1–10 项授权",
// "授权格式无效", "当前客户端无法展示授权字段 {key}，请升级客户端后重试。" (the first unknown key
// in byte order), "授权缺少 {level|peer|agent}", "无法展示未知授权等级", "工作区名称无效",
// "授权清单过长，请拆成更小的批次后确认。" (more than 16,000 characters). Pure.
[[nodiscard]] std::expected<std::string, std::string> summary(
    const parlox_proto::json::Value& batch);

}  // namespace parlox::grant_review
