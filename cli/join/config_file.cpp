/*
 * Makes one pass of reading, editing, checking and writing config.toml under the workspace lock,
 * and stops at the first failure.
 */
#include "cli/join/config_file.hpp"

#include "cli/helpers.hpp"
#include "client/state/config_edit.hpp"
#include "client/state/workspaces.hpp"

namespace parlox::join {

std::expected<void, std::string> edit_config(const std::filesystem::path& home,
                                             std::string_view failure, const ConfigEdit& edit) {
  auto user = owner::user_home();
  if (!user) {
    return std::unexpected(user.error());
  }
  // Held in a local until return, so it spans reading through writing; locking after the read
  // could overwrite another process's change.
  auto lock = parlox_client::workspaces::lock_management(home);
  if (!lock) {
    return std::unexpected(std::string(failure) + lock.error().message());
  }
  auto text = owner::read_config(home);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto edited = edit(*text);
  if (!edited) {
    return std::unexpected(edited.error());
  }
  // No new text means no change: the file is neither checked nor rewritten.
  if (!*edited) {
    return {};
  }
  if (auto checked = parlox_client::config_edit::check(**edited, *user); !checked) {
    return std::unexpected(std::string(failure) + checked.error().display());
  }
  if (auto written = parlox_client::config_edit::write_config(home, **edited); !written) {
    return std::unexpected(std::string(failure) + written.error().message());
  }
  return {};
}

}  // namespace parlox::join
