// The folders config.toml names (workspaces, a runtime's read_dirs) whose path goes through a
// link where a run's folders may have none: below the owner's home, or anywhere outside it. A
// workspace like that is refused at every run, so the owner is told where they look (`status`,
// the daemon's start-up log) which folder it is and the real path to write in its place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "client/state/config.hpp"

namespace parlox_client::config_links {

struct Linked {
  enum class Kind : std::uint8_t { kWorkspace, kReadDir };
  Kind kind = Kind::kWorkspace;
  std::string owner;           // the workspace's name, or the runtime's
  std::filesystem::path path;  // as configured, "~" expanded
  std::filesystem::path real;  // where it leads
  friend bool operator==(const Linked&, const Linked&) = default;
};

// `path` as the owner writes it in config.toml: "~/rest" when it lies under `user_home` as
// written or under the home's real path, else unchanged.
[[nodiscard]] std::string written(const std::filesystem::path& path,
                                  const std::filesystem::path& user_home);

// Each configured workspace (in file order), then each runtime's read folder, whose path named
// by the home's real path (`~` standing for it: links above the home are the owner's) still
// meets a link on the way, and which leads to an existing folder. Reads the file system.
[[nodiscard]] std::vector<Linked> find(const config::Settings& settings,
                                       const std::filesystem::path& user_home);

// Logs a warning for each of `found`, naming the real path to write in its place.
void log_found(const std::vector<Linked>& found, const std::filesystem::path& user_home);

}  // namespace parlox_client::config_links
