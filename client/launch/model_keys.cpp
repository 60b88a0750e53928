/*
 * Finds saved API keys in three steps: load() works out from the owner's JSON configuration which
 * providers are in use, read() fetches two JSON rows from the runtime's SQLite store, and pick()
 * chooses one key per provider from them. Every step treats missing or malformed data as no keys,
 * and a database error is the one failure that gets logged.
 */
#include "client/launch/model_keys.hpp"

#include <system_error>

#include "client/state/log.hpp"
#include "client/state/platform.hpp"
#include "client/state/sqlite_connection.hpp"

namespace parlox_client::model_keys {
namespace {

constexpr std::string_view kModule = "parlox_client::model_keys";

// The result points into `object` and is valid as long as that stays unchanged. Anything but an
// object, JSON null included, has no members, so callers can pass a missing row straight in.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) {
    return nullptr;
  }
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, std::string_view name) {
  const json* m = member(object, name);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

std::optional<std::filesystem::path> expand(std::string_view text) {
  if (!text.starts_with("~/")) {
    return std::filesystem::path(text);
  }
  auto home = platform::home_var();
  if (!home) {
    return std::nullopt;
  }
  return std::filesystem::path(*home) / text.substr(2);
}

std::expected<std::pair<json, json>, error::Error> read(const std::filesystem::path& path) {
  store::ConnectionOptions options;
  options.read_only = true;
  auto conn = store::Connection::open(path, options);
  if (!conn) {
    return std::unexpected(conn.error());
  }
  // Keeps two kinds of failure apart: a failed query is returned as an error, while a missing row,
  // an SQL NULL, a value that cannot be had as text or a text that does not parse becomes JSON
  // null.
  auto row = [&](std::string_view key) -> std::expected<json, error::Error> {
    auto found = (*conn)->query_optional(
        "SELECT value_json FROM config_machine_state WHERE state_key = ?", {key});
    if (!found) {
      return std::unexpected(found.error());
    }
    if (!*found) {
      return json(nullptr);
    }
    auto text = (*found)->get<std::optional<std::string>>("value_json");
    if (!text || !*text) {
      return json(nullptr);
    }
    json parsed = json::parse(**text, nullptr, false);
    return parsed.is_discarded() ? json(nullptr) : parsed;
  };
  auto store = row("authProfiles.store");
  if (!store) {
    return std::unexpected(store.error());
  }
  auto state = row("authProfiles.state");
  if (!state) {
    return std::unexpected(state.error());
  }
  return std::pair{std::move(*store), std::move(*state)};
}

// Candidates are pointers into `store`; a key is copied once it is chosen.
Keys pick(const std::vector<std::string>& providers, const json& store, const json& state) {
  Keys keys;
  const json* profiles = member(store, "profiles");
  if (profiles == nullptr || !profiles->is_object()) {
    return keys;
  }
  const json* last_good = member(state, "lastGood");
  for (const auto& provider : providers) {
    // nlohmann's object keeps its members in byte order of the id.
    std::vector<std::pair<const std::string*, const std::string*>> candidates;
    for (const auto& [id, profile] : profiles->items()) {
      const std::string* p = text_member(profile, "provider");
      const std::string* type = text_member(profile, "type");
      const std::string* key = text_member(profile, "key");
      if (p != nullptr && *p == provider && type != nullptr && *type == "api_key" &&
          key != nullptr && !key->empty()) {
        candidates.emplace_back(&id, key);
      }
    }
    if (candidates.empty()) {
      continue;
    }
    // The first candidate stands unless "lastGood" names another. With a -> ka and b -> kb,
    // "lastGood" b gives kb; a name that is no candidate, such as an oauth profile, leaves ka.
    auto chosen = candidates.front();
    if (const std::string* good = last_good ? text_member(*last_good, provider) : nullptr) {
      for (const auto& c : candidates) {
        if (*c.first == *good) {
          chosen = c;
        }
      }
    }
    keys[provider] = *chosen.second;
  }
  return keys;
}

Keys load(const IncludeConfig& config) {
  auto user = expand(config.user_file);
  if (!config.store_path) {
    return {};
  }
  auto store_path = expand(*config.store_path);
  if (!user || !store_path) {
    return {};
  }
  auto text = platform::read_file(*user);
  if (!text) {
    return {};
  }
  json parsed = json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    return {};
  }
  auto providers = config.providers_in_use(parsed);
  std::error_code ec;
  // A store that does not exist is an ordinary case and ends here in silence; passed on to read()
  // it would come back as an error and be logged as a warning. The error_code form keeps the check
  // from throwing.
  if (providers.empty() || !std::filesystem::is_regular_file(*store_path, ec)) {
    return {};
  }
  auto rows = read(*store_path);
  if (!rows) {
    log::event(spdlog::level::warn, kModule, "cannot read the runtime's model keys",
               {log::field("error", rows.error().display())});
    return {};
  }
  return pick(providers, rows->first, rows->second);
}

}  // namespace parlox_client::model_keys
