/*
 * Makes sure the home exists, takes the workspace-management lock in it and runs the caller's edit
 * before letting go.
 */
#include "cli/setup/config_lock.hpp"

#include <fmt/format.h>

#include <system_error>

#include "client/state/workspaces.hpp"

namespace parlox::setup {

namespace fs = std::filesystem;

std::expected<void, std::string> under_config_lock(
    const fs::path& home, const std::function<std::expected<void, std::string>()>& edit) {
  std::error_code ec;
  // An error from this check is not reported itself: `create_directories` sets `ec` anew.
  if (!fs::is_directory(home, ec)) {
    fs::create_directories(home, ec);
    if (ec) {
      return std::unexpected(fmt::format("建不了目录 {}：{}", home.string(), ec.message()));
    }
    fs::permissions(home, fs::perms::owner_all, ec);
  }
  auto lock = parlox_client::workspaces::lock_management(home);
  if (!lock) {
    return std::unexpected(lock.error().message());
  }
  // `lock` lives until the edit has returned.
  return edit();
}

}  // namespace parlox::setup
