// What the daemon found about an Agent's runtime and keeps for `status` while it holds: a short
// text in <home>/<folder>/<agent>, written when it changes and removed when it no longer holds.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_client::tasks::standing {

// <home>/<folder>/<agent>; nothing for an address that cannot be a file name.
std::optional<std::filesystem::path> file(const std::filesystem::path& home,
                                          std::string_view folder, std::string_view agent);

// Keeps `text` in the file (a private one in a private folder), or removes the file when there
// is none. A failure is logged at warn level as `what` that cannot be kept.
void keep(const std::filesystem::path& home, std::string_view folder, const std::string& agent,
          const std::optional<std::string>& text, std::string_view what);

// The text kept, when the file is there, readable without a link on the way and no longer than
// `limit`.
std::optional<std::string> read(const std::filesystem::path& home, std::string_view folder,
                                std::string_view agent, std::size_t limit);

}  // namespace parlox_client::tasks::standing
