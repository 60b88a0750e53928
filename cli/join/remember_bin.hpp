// The program of a runtime that was found outside PATH, kept as `bin` of its [runtime.<name>]
// table in config.toml so that the daemon and the hook-up later run the same program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace parlox::join {

// `text` with `bin` as the runtime's program: an existing `bin` line of a [runtime.<name>]
// table replaced in place, a line added to such a table, or, without one, "\n[runtime.<name>]
// \nbin = ...\n" appended on a line of its own. Every other byte stays. Refused (the parser's
// text) when the table is written in a form that has no line of its own to edit.
[[nodiscard]] std::expected<std::string, std::string> with_bin(const std::string& text,
                                                               std::string_view runtime,
                                                               std::string_view bin);

// `with_bin` applied to config.toml of `home` under workspace-management.lock and checked by
// the settings reader before it is written. Errors: read_config's text for an unreadable file,
// else "写不了配置：{why}".
[[nodiscard]] std::expected<void, std::string> remember_bin(const std::filesystem::path& home,
                                                            std::string_view runtime,
                                                            std::string_view bin);

}  // namespace parlox::join
