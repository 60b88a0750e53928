// On a machine without Agents whose configuration chose no key store, setup keeps new Agent
// keys in files in the home rather than in the Keychain.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace parlox::setup {

// Appends "\n[keys]\nstore = \"file\"\n" to config.toml (after a line feed when the text does
// not end with one; a missing file counts as empty) unless the file already defines `keys` in
// any form, which is left as it is. The edit is made under the workspace-management lock and
// checked with the settings reader before it replaces the file. Errors: "读不了 config.toml：…"
// (also for a file that exists but cannot be read), the parser's text, "写不了配置：{}".
[[nodiscard]] std::expected<void, std::string> keep_keys_in_files(
    const std::filesystem::path& home);

}  // namespace parlox::setup
