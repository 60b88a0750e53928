// The neutral description of the MCP servers a run may use, and the forms agent runtimes
// read them in: a JSON configuration file, "-c" override arguments, a YAML block, and an
// in-place edit of an existing YAML configuration. Pure text and value transformations.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace parlox_runtime::mcp {

// A server started as a child process speaking MCP over standard input and output.
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  friend bool operator==(const Stdio&, const Stdio&) = default;
};

// A server reached over streamable HTTP.
struct Http {
  std::string url;
  friend bool operator==(const Http&, const Http&) = default;
};

using Server = std::variant<Stdio, Http>;

// Server name -> server, visited in name order by every operation.
using Servers = std::map<std::string, Server>;

}  // namespace parlox_runtime::mcp

namespace parlox_runtime::mcp {

// {"mcpServers": {name: entry}}: a Stdio entry has "args", "command" and "env" (also when
// empty), an Http entry is {"type": "http", "url": url}. Members in name order.
nlohmann::json config_file(const Servers& servers);

// Per server, "-c" followed by `mcp_servers.<name>.<field>=<JSON value>`: command, args, then
// one per environment variable (Stdio), or url (Http). The name is written unchanged.
std::vector<std::string> override_args(const Servers& servers);

// "mcp_servers:\n" and, per server, its quoted name and its fields as compact JSON at two and
// four blanks; the empty text for an empty set.
std::string yaml_block(const Servers& servers);

// The result of inserting a server into a YAML configuration.
struct Changed {
  std::string text;  // the new full text
  friend bool operator==(const Changed&, const Changed&) = default;
};
// The servers key holds a value this edit does not touch; the file is to be left alone.
struct Unusual {
  std::string key;
  friend bool operator==(const Unusual&, const Unusual&) = default;
};
using YamlEdit = std::variant<Changed, Unusual>;

// `text` with the server `name` inserted under the top-level `key`, or replacing the entry of
// that name; every other line stays byte for byte and line breaks keep the file's style.
// Unusual when the key holds an inline value other than "{}", when its block is not a plain
// mapping indented with blanks, or when a line at the entry level is a list item or has no key.
YamlEdit yaml_with_server(std::string_view text, std::string_view key, std::string_view name,
                          const Server& server);

// One line as `yaml_with_server` reads it: (indent, key), or nothing for a blank or comment
// line. The key is the text before the first ":" (trimmed, one pair of enclosing quotes
// removed), or empty when there is no ":".
std::optional<std::pair<std::string, std::string>> keyed(std::string_view line);

}  // namespace parlox_runtime::mcp
