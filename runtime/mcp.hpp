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
