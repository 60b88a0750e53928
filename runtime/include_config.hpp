// The records that describe a runtime's own JSON configuration file as rendered into a
// private runtime home (IncludeConfig, Run), the JSON operations rendering is built on, the
// model providers a configuration uses and their egress hosts, and the allow-list edits
// registration makes in a runtime's configuration (AllowInConfig). JSON objects keep their
// members in name order. Everything here is a pure function over values.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/message.hpp"
#include "runtime/mcp.hpp"

namespace parlox_runtime::include_config {

using Level = parlox_proto::message::Level;
using nlohmann::json;

// The values of one run that a rendered configuration file is filled with.
struct Run {
  std::string workspace;
  std::string scratch;
  std::optional<std::string> model;  // a provider name, "/" and a model name
  std::optional<Level> level;        // absent for the registration check run
};

// Provider name -> the key saved for it.
using ProviderKeys = std::map<std::string, std::string>;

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

  // The content of `file` for one run: the kept members of the owner's file (`user`, given
  // only when it could be read and parsed), less `drop_paths`, with `base` and the run's level
  // fragment (or `check`) merged over it, the run's directories filled in; for dialect 2 the
  // run's model and only the providers in use; the run's MCP servers at `mcp_key` (`servers`
  // null: not delivered through this file; an empty map writes nothing); each key of a
  // provider the owner configured at `providers_key`, in its `api_key_key` member.
  json render(const std::optional<json>& user, const Run& run, const mcp::Servers* servers,
              const ProviderKeys& keys) const;

  // The providers named by the model setting at `model_key`: a "provider/model" text, or an
  // object's "primary" text and "fallbacks" texts. Found order, no duplicates; a candidate
  // without "/" or with an invalid provider part gives none.
  std::vector<std::string> providers_in_use(const json& config) const;

  // The hosts a run using `user` (the owner's parsed file, or an empty object) and `model`
  // (the run's model) must reach: each provider's configured HTTPS base URL host, else its
  // known API host; every known API host when no provider is found.
  std::vector<std::string> model_hosts(const json& user,
                                       std::optional<std::string_view> model) const;

  friend bool operator==(const IncludeConfig&, const IncludeConfig&) = default;
};

// The text of a rendered file: JSON indented by two blanks. Text that is not valid UTF-8 (a
// run directory's name, say) is written with replacement characters instead of failing.
std::string file_text(const json& value);

// JSON as runtimes accept it: strict JSON, or else JSON with "//" and "/* */" comments and
// commas before "}" or "]". Absent when the text is not JSON even then (an unclosed block
// comment included), and also when it nests deeper than `kMaxDepth`.
std::optional<json> parse_lenient(std::string_view text);
inline constexpr int kMaxDepth = 512;

// Strict JSON: absent when the text is not JSON or nests deeper than `kMaxDepth`.
std::optional<json> parse_strict(std::string_view text);

// Objects are merged member by member, arrays appended; anything else replaces `into`.
void merge(json& into, const json& from);

// Sets the member at the dotted `path` of the object `root`, making every step an object;
// an empty path names the member with the empty name. Does nothing when `root` is not an
// object.
void set(json& root, std::string_view path, json value);

// Replaces "{workspace}" and then "{scratch}" in every text, member names included.
void fill(json& value, const Run& run);

// One MCP server entry in a runtime's dialect: 0 openclaw, 1 gemini (trusted), 2 opencode.
json server_json(const mcp::Server& server, std::uint8_t dialect);

// Whether `name` is 1 to 100 ASCII letters, digits, ".", "_" and "-".
bool provider_name(std::string_view name);

// The lower-case host of an "https://" URL, with ":" and the port when one other than "443"
// is written; absent for any other scheme, a host with other characters than letters, digits,
// "-" and ".", or a port outside 0 to 65535.
std::optional<std::string> https_host(std::string_view url);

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

  // The edits `config` still needs so that every entry's list holds its text ("{skill}"
  // replaced by `skill`): (concrete dotted path, whole new array), in entry order and then in
  // the order of the expanded paths. Defined in allow_changes.cpp.
  std::vector<std::pair<std::string, json>> changes(const json& config,
                                                    std::string_view skill) const;

  friend bool operator==(const AllowInConfig&, const AllowInConfig&) = default;
};

}  // namespace parlox_runtime::include_config
