// Edits of config.toml made on the user's behalf (workspaces, their browser switch and
// trusted resources) that keep every comment, blank line and layout of the file. Each edit is
// a pure function from the old text to the new one and is checked by loading the result with
// the settings reader; writing it to disk is a separate, atomic step.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "client/state/error.hpp"
#include "client/state/toml_document.hpp"

namespace parlox_client::config_edit {

using error::Error;
using toml_document::Document;
using toml_document::TableRef;

struct WorkspaceRequest {
  std::string name;
  std::string path;  // written as given
  std::string agent;
  std::string contact;
  std::string max_level;
  std::vector<std::string> net_allow;
  std::vector<std::pair<std::string, std::string>> mcp_servers;  // (name, url)
};

// One edit actually made, so that a command can tell the user what changed.
namespace change {
struct Created {
  std::string name, path;
  bool operator==(const Created&) const = default;
};
struct AgentAdded {
  std::string agent;
  bool operator==(const AgentAdded&) const = default;
};
struct ContactAdded {
  std::string contact;
  bool operator==(const ContactAdded&) const = default;
};
struct NetAllowAdded {
  std::string destination;
  bool operator==(const NetAllowAdded&) const = default;
};
struct McpServerAdded {
  std::string name, url;
  bool operator==(const McpServerAdded&) const = default;
};
struct Trusted {
  std::string list, value;  // list: trusted_read_dirs, trusted_write_dirs or trusted_env
  bool operator==(const Trusted&) const = default;
};
}  // namespace change
using Change = std::variant<change::Created, change::AgentAdded, change::ContactAdded,
                            change::NetAllowAdded, change::McpServerAdded, change::Trusted>;

// Every function takes the current text (a missing file is the empty text) and the user's home
// for the final check, whose error is returned unchanged; other errors are Invalid.

// Adds the request's workspace, or extends the first workspace of that name with the agent,
// contact, destinations and MCP servers it lacks (its path and max_level are never changed).
[[nodiscard]] std::expected<std::pair<std::string, std::vector<Change>>, Error> add_workspace(
    std::string_view text, const WorkspaceRequest& request, const std::filesystem::path& user_home);

// Sets `browser = true` on the named workspace; `changed` is false when it already was.
[[nodiscard]] std::expected<std::pair<std::string, bool>, Error> enable_browser(
    std::string_view text, const std::filesystem::path& user_home, std::string_view name);

// Appends the values each list of the named workspace lacks.
[[nodiscard]] std::expected<std::pair<std::string, std::vector<Change>>, Error>
add_trusted_resources(std::string_view text, const std::filesystem::path& user_home,
                      std::string_view name, const std::vector<std::string>& read_dirs,
                      const std::vector<std::string>& write_dirs,
                      const std::vector<std::string>& env_names);

// Adds a workspace of only a name and a path; a known name must already have that path.
[[nodiscard]] std::expected<std::string, Error> register_workspace(
    std::string_view text, const std::filesystem::path& user_home, std::string_view name,
    std::string_view path);

// Appends `value` as a text to the array under `key` of the table (created when missing);
// false when a text element already equals it. Fails when the item is not an array value.
[[nodiscard]] std::expected<bool, Error> add_to_list(Document& doc, const TableRef& table,
                                                     std::string_view key, std::string_view value);

// The value written for an MCP server: { url = "<url>" }.
std::string server(std::string_view url);

// The settings reader's check of an edited text.
[[nodiscard]] std::expected<void, Error> check(const std::string& text,
                                               const std::filesystem::path& user_home);

enum class Replace {
  kKeepMode,  // `temp` created anew (an existing one fails); `target`'s permission bits kept
  kTruncate,  // `temp` created or truncated, never through a link; mode 0600 when new
};
// Writes `text` to `temp`, flushes data and metadata to disk and renames it over `target`. On
// failure the operating system's error; `temp` may be left behind.
[[nodiscard]] std::expected<void, std::error_code> replace_file(const std::filesystem::path& temp,
                                                                const std::filesystem::path& target,
                                                                std::string_view text, Replace how);

// Replaces <home>/config.toml atomically through config.toml.parlox-partial (0600, synced,
// given the old file's permission bits); on failure the old file is untouched and the
// temporary file removed.
[[nodiscard]] std::expected<void, std::error_code> write_config(const std::filesystem::path& home,
                                                                std::string_view text);

}  // namespace parlox_client::config_edit
