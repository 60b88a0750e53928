// The owner's session file, owner.session in the home directory: the node's session token as
// its exact bytes, mode 0600, written at sign-in and removed at sign-out. A file whose content
// is not a valid token reads as no session.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace parlox_client::owner_api {

// The node's owner-session token prefix (three lower-case letters and an underscore).
inline constexpr std::string_view kSessionPrefix = "ses_";
inline constexpr std::string_view kSessionFile = "owner.session";

// Whether `token` (already trimmed) is 4 to 127 bytes, starts with kSessionPrefix and holds only
// ASCII letters, digits, '-' and '_'.
bool valid_session_token(std::string_view token);

// The token in <home>/owner.session, trimmed of white space; nothing when the file is missing,
// unreadable, not UTF-8 or not a valid token.
std::optional<std::string> load_session(const std::filesystem::path& home);

// Replaces <home>/owner.session: the old file is removed first (so a file that others could read
// is not reused), then a new one is created exclusively with mode 0600 and the token's bytes
// written, flushed and synced. The token is written as given. The first failing step's error.
[[nodiscard]] std::expected<void, std::error_code> save_session(const std::filesystem::path& home,
                                                                std::string_view token);

// Removes <home>/owner.session; true when a file was removed.
bool clear_session(const std::filesystem::path& home);

// Removes <home>/owner.session: true when a file was removed, false when there was none, and
// the system's error when it is there but stays (so a sign-out never reports a session gone
// that is still on disk).
[[nodiscard]] std::expected<bool, std::error_code> remove_session(
    const std::filesystem::path& home);

}  // namespace parlox_client::owner_api
