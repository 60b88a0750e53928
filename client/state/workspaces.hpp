// Remote workspace management: the node queues workspace commands ("list", "add", "remove")
// for a local Agent; a polling task per Agent (workspaces_poll.hpp) fetches them, and each is
// applied here to config.toml exactly once (a receipt kept in config.toml answers a repeated
// delivery). Commands of every Agent and process are serialised by
// workspace-management.lock. Texts shown to the owner are Chinese sentences.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/state/config.hpp"
#include "client/state/error.hpp"
#include "client/state/file_lock.hpp"
#include "client/state/toml_document.hpp"
#include "proto/json.hpp"

namespace parlox_client::workspaces {

using error::Error;
using parlox_proto::json::Value;

// Takes workspace-management.lock of `home`, waiting for another holder: every read-edit-write
// of config.toml's workspace list (and setup's other edits of the file) happens under it.
[[nodiscard]] std::expected<FileLock, std::error_code> lock_management(
    const std::filesystem::path& home);

inline constexpr std::string_view kExpired = "操作已过期，请重新发起";
inline constexpr std::string_view kInterrupted = "本机操作中断";
inline constexpr std::uint64_t kReceiptLifeMs = 86'400'000;

// The Invalid error holding a failure's display text.
template <typename E>
Error invalid(const E& e) {
  if constexpr (requires { e.message(); }) {
    return Error::invalid(e.message());
  } else if constexpr (requires { e.display(); }) {
    return Error::invalid(std::string(e.display()));
  } else {
    return Error::invalid(std::string(e));
  }
}

// The member `key` of `value` when it is a non-empty text without control characters;
// otherwise "缺少 {key}".
[[nodiscard]] std::expected<std::string, Error> text(const Value& value, std::string_view key);

// VEMO_WORKSPACE_USER_HOME, else HOME, else USERPROFILE (the first that is set, even empty);
// none: "找不到目标电脑的用户目录".
[[nodiscard]] std::expected<std::filesystem::path, Error> user_home();

// Applies one request to the parsed config.toml in `doc` (changed in place) and returns the
// result object {"ok": true, "workspaces": [...]}; an error is the command's failure.
[[nodiscard]] std::expected<Value, Error> apply(toml_document::Document& doc,
                                                const std::filesystem::path& home,
                                                const std::filesystem::path& user_home,
                                                const Value& request);

// Applies `request` under the exclusive lock, answering a repeated id from its receipt and
// refusing it once `now_ms` is not before `expires_at`; records the result as a receipt and
// replaces config.toml. A failure of the operation itself is a result with "ok": false (and is
// recorded); failures around it are errors and leave config.toml as it was.
[[nodiscard]] std::expected<Value, Error> execute_before(const std::filesystem::path& home,
                                                         const std::filesystem::path& user_home,
                                                         const Value& request,
                                                         std::uint64_t expires_at,
                                                         std::uint64_t now_ms);

// The settings as config.toml says now, expanded against HOME; a copy of `fallback` when there
// is no config.toml.
[[nodiscard]] std::expected<config::Settings, Error> current(const std::filesystem::path& home,
                                                             const config::Settings& fallback);

// One command of a poll answer to its completion body {"id": ..., "result": ...}: expired
// commands are refused, others go through `execute_before`; errors become {"error", "ok":
// false}.
Value complete(const std::filesystem::path& home, const Value& command, std::uint64_t now_ms);

}  // namespace parlox_client::workspaces
