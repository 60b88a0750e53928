// Whether an agent runtime has credentials available without starting it: a listed variable
// in the environment or in the owner's dotenv file, or one of the runtime's credential files.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "runtime/template.hpp"

namespace parlox_client::health {

// "~/rest" (two or more bytes) becomes HOME joined with "rest", or nothing when HOME is unset
// or empty; any other text ("~" alone and "" included) is the path unchanged.
std::optional<std::filesystem::path> expand(std::string_view path);

// True when the template lists no credential variables and no credential files; otherwise
// when a listed variable is set non-empty in this process's environment or in the owner's
// dotenv file of the template's env file, or a listed credential file exists as a regular
// file. Unreadable files count as no match.
bool logged_in_by_env(const parlox_runtime::template_::Template& tmpl);

}  // namespace parlox_client::health
