// The built-in runtime catalogue: a runtime's name, as stored for an Agent or chosen during
// setup, to a fresh Template of that runtime. Builders are plain functions returning a new
// value on every call; the brand's MCP server name is read each time one runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/brand.hpp"
#include "runtime/template.hpp"

namespace parlox_runtime::builtin {

using parlox_proto::brand::Brand;
using parlox_runtime::template_::Strings;
using parlox_runtime::template_::Template;

// The folders under the owner's home ("~/" names it) where the runtimes keep their own logins,
// keys and settings.
inline constexpr std::string_view kOwnFolders[] = {
    "~/.claude",   "~/.codex",           "~/.gemini",
    "~/.hermes",   "~/.codebuddy",       "~/.workbuddy",
    "~/.openclaw", "~/.config/opencode", "~/.local/share/opencode"};

// The built-in template of `name` (exact, case-sensitive), built under the process's brand;
// nothing for an unknown name. (`template` itself is a C++ keyword.)
std::optional<Template> template_(std::string_view name);
// The same under the given brand.
std::optional<Template> template_(std::string_view name, const Brand& brand);

// The claude-style template, used for claude and as the base of codebuddy.
Template claude_like(std::string_view name, std::string_view program, std::string_view home_hint,
                     const Brand& brand);
Template codebuddy(const Brand& brand);
Template workbuddy(const Brand& brand);
Template codex(const Brand& brand);
// The runtimes whose private home receives a configuration derived from the owner's own.
Template gemini(const Brand& brand);
Template hermes();
Template opencode(const Brand& brand);
Template openclaw(const Brand& brand);

// Per hermes model provider, the variables of the owner's dotenv file a run may receive; the
// row "*" serves every provider without a row, "{PROVIDER}" standing for its name.
std::map<std::string, Strings> hermes_provider_vars();

// The last step of every builder: trusted execution (L4) runs with L3's arguments and, for a
// rendered configuration, L3's fragment.
Template trusted(Template t);

// `words`, then "--" and the command that starts this program's stdio MCP server for an
// Agent: "{parlox}" "--home" "{home}" "mcp" "--agent" "{address}".
Strings mcp_add(std::vector<std::string_view> words);

}  // namespace parlox_runtime::builtin
