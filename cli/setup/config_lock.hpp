// The lock that orders every edit of config.toml's workspace list: `workspace add` and a
// running daemon's remote workspace commands hold workspace-management.lock in the home while
// they read, edit and write the file, so setup's own edits hold it too.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace parlox::setup {

// Runs `edit` while holding the lock (waiting for another holder). The home is created (0700)
// when missing, since the lock file lives in it. Errors: "建不了目录 {home}：{why}", the lock's
// system text, or `edit`'s own.
[[nodiscard]] std::expected<void, std::string> under_config_lock(
    const std::filesystem::path& home,
    const std::function<std::expected<void, std::string>()>& edit);

}  // namespace parlox::setup
