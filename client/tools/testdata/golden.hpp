// The tools.list goldens, written by hand from the catalogue's text, and the step that turns
// their readable layout into the compact wire form.
#pragma once

#include <string>
#include <string_view>

namespace parlox_client::tools::golden {

inline constexpr std::string_view kToolsFirstBrand =
#include "client/tools/testdata/tools_list_parlox.inc"
    ;

inline constexpr std::string_view kToolsSecondBrand =
#include "client/tools/testdata/tools_list_vemo.inc"
    ;

// `pretty` without the white space outside strings.
inline std::string minified(std::string_view pretty) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (const char c : pretty) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace parlox_client::tools::golden
