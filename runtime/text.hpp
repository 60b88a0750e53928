// Small text helpers shared by the runtime adapters: Unicode white-space trimming and
// splitting a captured output into lines.
#pragma once

#include <string_view>

namespace parlox_runtime::text {

// `s` without the Unicode white space (White_Space property) at both ends.
std::string_view trim(std::string_view s);
// `s` without the Unicode white space at its start.
std::string_view trim_start(std::string_view s);

// Calls `f(line)` for every line of `s`, split at line feeds, with one carriage return before
// a line feed dropped; a final line without a line feed counts, an empty tail does not.
template <typename F>
void for_each_line(std::string_view s, F&& f) {
  while (!s.empty()) {
    auto end = s.find('\n');
    auto line = s.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    f(line);
    if (end == std::string_view::npos) {
      break;
    }
    s.remove_prefix(end + 1);
  }
}

}  // namespace parlox_runtime::text
