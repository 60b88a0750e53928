/*
 * Reads durations written as a whole number and one unit letter, giving seconds, and expands a
 * leading "~" in paths. Neither function reports why a text is unusual: `duration` returns nothing
 * for bad input, and `expand` passes other text through.
 */
#include "client/state/config_duration.hpp"

#include <limits>

namespace parlox_client::config {

std::optional<Duration> duration(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
  }
  if (text.size() < 2) {
    return std::nullopt;
  }
  std::uint64_t unit = 0;
  switch (text.back()) {
    case 'd':
      unit = 86'400;
      break;
    case 'h':
      unit = 3'600;
      break;
    case 'm':
      unit = 60;
      break;
    case 's':
      unit = 1;
      break;
    default:
      return std::nullopt;
  }
  text.remove_suffix(1);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently to a small number.
    if (n > (kMax - digit) / 10) {
      return std::nullopt;
    }
    n = n * 10 + digit;
  }
  // "2h" gives 2 * 3600 = 7200; a product beyond 64 bits is refused.
  if (n > kMax / unit) {
    return std::nullopt;
  }
  return Duration(n * unit);
}

std::filesystem::path expand(std::string_view text, const std::filesystem::path& user_home) {
  if (text == "~") {
    return user_home;
  }
  // "~bob/x" doesn't match and stays a relative path.
  if (text.size() >= 2 && text.starts_with("~/")) {
    return user_home / text.substr(2);
  }
  return std::filesystem::path(text);
}

}  // namespace parlox_client::config
