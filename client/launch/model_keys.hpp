// The model API keys an agent runtime keeps in a state database of its own, read without ever
// writing or creating that database, for the providers the owner's runtime configuration uses.
// Also the "~/" expansion every owner path of a template goes through.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/state/error.hpp"
#include "runtime/include_config.hpp"

namespace parlox_client::model_keys {

using nlohmann::json;
using parlox_runtime::include_config::IncludeConfig;

// Provider name -> saved key.
using Keys = std::map<std::string, std::string>;

// "~/x" joined to HOME (nothing when HOME is unset or empty); any other text as written, the
// empty text giving the empty path.
std::optional<std::filesystem::path> expand(std::string_view text);

// The keys saved for the providers the owner's configuration (`user_file`) uses, from the
// runtime's key store (`store_path`). Empty whenever a piece is missing or unreadable; only a
// database failure is logged ("cannot read the runtime's model keys"). Blocking file and
// database work: call it off the event loop.
Keys load(const IncludeConfig& config);

// The rows "authProfiles.store" and "authProfiles.state" of the key store at `path`, opened
// read-only (a missing file is an error, never created); a missing row or a text that is not
// JSON is null.
[[nodiscard]] std::expected<std::pair<json, json>, error::Error> read(
    const std::filesystem::path& path);

// Per provider, the key of its "api_key" profile with a non-empty key: the one "lastGood"
// names when it is a candidate, else the first by profile id.
Keys pick(const std::vector<std::string>& providers, const json& store, const json& state);

}  // namespace parlox_client::model_keys
