// Hooking a runtime up to one of this machine's Agents: the skill text and its installation,
// the plugin for runtimes that take one, this program's MCP server entry (made with the
// runtime's own command line or written into its configuration file) and the runtime's
// allow-lists. Nothing here fails as a whole: what could not be done is printed with the way
// to finish it by hand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/brand.hpp"
#include "runtime/template.hpp"

namespace parlox {

using parlox_runtime::template_::Invocation;
using parlox_runtime::template_::Template;

// The SKILL.md text for `brand`; with `desktop_root` (App mode) the App section stands once
// before the "when to use" heading.
[[nodiscard]] std::string skill(const parlox_proto::brand::Brand& brand,
                                const std::filesystem::path* desktop_root);
// The same for this process's brand and mode.
[[nodiscard]] std::string skill();

// Writes the skill as <dir>/<server name>/SKILL.md ("~/" expanded, directories made); the
// written path or the error's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> install_skill(
    std::string_view skills_dir);

// The line of a failed child's output that best explains the failure: an "Error: ..." line,
// else the last line when it holds a letter or digit, else the last 12 lines joined; at most
// 300 characters. Nothing when no line has text.
[[nodiscard]] std::optional<std::string> last_words(std::string_view output);

inline constexpr std::chrono::steady_clock::duration kRuntimeCommandLimit =
    std::chrono::seconds(60);

// Runs one of a runtime's own commands (no shell, input from the null device, output
// captured) for at most `limit`; nothing on success, else the text that says why.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_quietly(
    Invocation invocation, std::chrono::steady_clock::duration limit = kRuntimeCommandLimit);

// What the MCP entry is built from.
struct Entry {
  std::string program;
  std::string home;
  std::string agent;
  bool app_mode = false;
};

// Puts this program's MCP server entry into the runtime's configuration file (JSON or YAML).
[[nodiscard]] std::expected<void, std::string> register_in_file(
    const Template& tpl, const parlox_runtime::template_::McpInstallFile& file, const Entry& entry);

// The allow-list step: one runtime command per edit still needed, stopping at the first that
// fails. Successes are printed on `out`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> allow_in_config(
    Template tpl, parlox_runtime::include_config::AllowInConfig allow, std::FILE* out,
    std::chrono::steady_clock::duration limit = kRuntimeCommandLimit);

// Writes marketplace.json, plugin.json and SKILL.md of the Agent's plugin under `root`.
[[nodiscard]] std::expected<void, std::string> write_plugin(
    const std::filesystem::path& root, const parlox_runtime::template_::PluginInstall& plugin,
    std::string_view program, std::string_view home, std::string_view agent,
    std::string_view skill_text);

// Whether the plugin under `root` is this Agent's and its SKILL.md differs from `skill_text`.
[[nodiscard]] bool stale_plugin(const std::filesystem::path& root,
                                const parlox_runtime::template_::PluginInstall& plugin,
                                std::string_view agent, std::string_view skill_text);

// Everything the hook-up needs besides the Agent: this program, the mode and where to print.
struct HookContext {
  std::string program;
  bool app_mode = false;
  std::string skill_text;
  std::FILE* out = stdout;
  std::chrono::steady_clock::duration limit = kRuntimeCommandLimit;
  // Set when the runtime's health check finds it missing or unusable: its own commands are not
  // run (what they print would be no reason), and this is the reason given instead.
  std::optional<std::string> unusable;
};

// Writes and installs the plugin through the runtime's own commands; prints the outcome.
boost::asio::awaitable<void> install_plugin(std::filesystem::path home, std::string agent,
                                            Template tpl, HookContext ctx);

// The whole hook-up of one Agent's runtime; prints what it did and how to finish by hand.
boost::asio::awaitable<void> hook_up(std::filesystem::path home, std::string agent, Template tpl,
                                     HookContext ctx);

}  // namespace parlox
