// Duration texts and "~" expansion as config.toml writes them: "90s", "+2h", "30d", "0m";
// "~" and "~/..." for the user's home directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace parlox_client::config {

// Whole seconds; unsigned so that every u64 second count written in the file fits.
using Duration = std::chrono::duration<std::uint64_t>;

// An optional '+', one or more ASCII digits, then exactly one lower-case unit d, h, m or s.
// The number and the product in seconds must fit in 64 unsigned bits. Anything else (signs
// other than '+', blanks, fractions, combined or upper-case units, a bare number, an empty
// text) is nothing.
std::optional<Duration> duration(std::string_view text);

// "~" is `user_home`; "~/rest" is `user_home` joined with "rest" ("~/" alone gives the home
// followed by a separator); any other text, "~user" and "" included, is the path unchanged.
std::filesystem::path expand(std::string_view text, const std::filesystem::path& user_home);

}  // namespace parlox_client::config
