// The records that describe a runtime's own JSON configuration file as rendered into a
// private runtime home (IncludeConfig, Run) and the allow-list edits registration makes in a
// runtime's configuration (AllowInConfig). JSON objects keep their members in name order.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "proto/message.hpp"

namespace parlox_runtime::include_config {

using Level = parlox_proto::message::Level;

struct IncludeConfig {
  std::string file;                    // relative to the runtime home, e.g. ".gemini/settings.json"
  std::string user_file;               // the owner's own file, "~/" allowed
  std::vector<std::string> keep_keys;  // top-level members taken over; empty: all
  std::vector<std::string> drop_paths;  // dotted paths removed from what was taken over
  std::vector<std::pair<std::string, std::string>> dirs;  // (variable, directory name)
  std::string mcp_key;                                    // dotted path of the MCP servers object
  std::string providers_key;  // dotted path of the providers object; may be empty
  std::string base_url_key;   // a provider's base URL inside its provider object
  std::string api_key_key;    // member of a provider object that receives its key
  std::string model_key;      // dotted path of the model setting
  std::optional<std::string> config_env;
  std::optional<std::string> preload;
  std::optional<std::string> store_path;
  nlohmann::json base = nlohmann::json::object();
  nlohmann::json check = nlohmann::json::object();
  std::map<Level, nlohmann::json> levels;
  std::map<std::string, std::string> api_hosts;  // provider -> API host
  std::uint8_t dialect = 0;                      // 0 openclaw, 1 gemini, 2 opencode

  friend bool operator==(const IncludeConfig&, const IncludeConfig&) = default;
};

// The values of one run that a rendered configuration file is filled with.
struct Run {
  std::string workspace;
  std::string scratch;
  std::optional<std::string> model;
  std::optional<Level> level;  // absent for the registration check run
};

struct AllowEntry {
  std::string path;   // dotted path to a list; "*" stands for every member of an object
  std::string value;  // "{skill}" stands for the skill name
  std::optional<std::string> guard;
  friend bool operator==(const AllowEntry&, const AllowEntry&) = default;
};

struct AllowInConfig {
  std::string file;  // "~/" allowed
  std::vector<AllowEntry> entries;
  std::vector<std::string> command;  // "{path}" and "{value}" placeholders
  friend bool operator==(const AllowInConfig&, const AllowInConfig&) = default;
};

}  // namespace parlox_runtime::include_config
