// One change of config.toml made while another process may be changing it too: the daemon's
// remote workspace commands and the workspace commands edit the same file, so every
// read-edit-write here holds workspace-management.lock, as they do.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::join {

// Given the current text (empty only when the file is missing): the new text, nothing to leave
// the file as it is, or a ready error text.
using ConfigEdit =
    std::function<std::expected<std::optional<std::string>, std::string>(const std::string&)>;

// Reads config.toml of `home` under the lock, applies `edit`, checks the result with the
// settings reader and replaces the file. A file that exists but cannot be read is never taken
// for an empty one: read_config's text. The edit's own text is returned unchanged; a lock,
// check or write failure is `failure` followed by the reason.
[[nodiscard]] std::expected<void, std::string> edit_config(const std::filesystem::path& home,
                                                           std::string_view failure,
                                                           const ConfigEdit& edit);

}  // namespace parlox::join
