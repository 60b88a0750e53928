// The update gate: desktop-update.lock, which work that must not overlap an update of the
// program takes shared, and whoever performs the update takes exclusively. Taking it never
// waits; what a refused taker does is its own decision.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "client/state/file_lock.hpp"

namespace parlox_client::update_gate {

inline constexpr std::string_view kLockFile = "desktop-update.lock";

// Opens <dir>/desktop-update.lock (created 0600 when missing) and tries, without waiting, to
// lock the whole file: exclusive when `exclusive`, else shared. The held lock lasts until the
// returned value is dropped; nothing when another process holds a conflicting lock; the
// operating system's error for any other failure.
[[nodiscard]] std::expected<std::optional<FileLock>, std::error_code> lock(
    const std::filesystem::path& dir, bool exclusive);

}  // namespace parlox_client::update_gate
