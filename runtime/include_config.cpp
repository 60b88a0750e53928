/*
 * Turns the owner's JSON configuration into the one a run gets, and works out which hosts the
 * configured model providers are reached at. Text is parsed strictly or, failing that, after
 * comments and trailing commas are removed. `render` then filters the owner's members, merges the
 * system's settings over them, fills in the run's paths and last adds servers and provider keys;
 * later steps rely on that order. `dialect` selects the member names and shapes where runtimes
 * differ. Dotted paths reach nested members throughout, and the `IncludeConfig` methods are const,
 * so results depend on the configuration and the arguments alone.
 */
#include "runtime/include_config.hpp"

#include <algorithm>
#include <cctype>

#include "proto/json.hpp"
#include "runtime/text.hpp"

namespace parlox_runtime::include_config {
namespace {

// The result has at least one element, even for an empty path, so `set` can use `segs.back()`
// without a check. "a.b" gives "a" and "b". The views point into `path`, which must outlive them.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = path.find('.');
    out.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) {
      return out;
    }
    path.remove_prefix(dot + 1);
  }
}

// The value at the dotted `path` of `root`, or null when a step is missing.
template <typename J>
J* follow(J& root, std::string_view path) {
  J* at = &root;
  for (auto seg : segments(path)) {
    // A path can't go through a string, number or array: "a.b" on {"a": 1} ends here with null.
    if (!at->is_object()) {
      return nullptr;
    }
    auto it = at->find(seg);
    if (it == at->end()) {
      return nullptr;
    }
    at = &*it;
  }
  // The pointer refers into `root` itself, so changes through it show there, and it must not be
  // used after its element is erased or replaced.
  return at;
}

// Calls `f(i)` for every index of `text` outside JSON strings and copies string bytes (with
// their escapes) to `out` itself. `f` returns how many bytes it consumed (at least one).
template <typename F>
void scan_outside_strings(std::string_view text, std::string& out, F&& f) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied as a pair, so the quote in \" doesn't end the string and a later "//"
      // in the same string isn't taken for a comment.
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      // The closing quote was already copied above, so `f` never sees it. A string left open runs
      // to the end of the text and is refused by the parser later.
      in_string = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    i += f(i);
  }
}

// `text` without "//" and "/* */" comments, each replaced by one blank; absent when a block
// comment is not closed.
std::optional<std::string> without_comments(std::string_view text) {
  std::string out;
  // The callback can't return an error, so it notes one here and consumes the rest of the text,
  // which ends the scan.
  bool broken = false;
  scan_outside_strings(text, out, [&](std::size_t i) -> std::size_t {
    if (broken || text[i] != '/' || i + 1 >= text.size() ||
        (text[i + 1] != '/' && text[i + 1] != '*')) {
      out.push_back(text[i]);
      return 1;
    }
    out.push_back(' ');
    if (text[i + 1] == '/') {
      auto lf = text.find('\n', i + 2);
      // The line feed isn't consumed and reaches the output as ordinary text. A comment on the
      // last line, with no line feed, runs to the end.
      return (lf == std::string_view::npos ? text.size() : lf) - i;
    }
    auto end = text.find("*/", i + 2);
    if (end == std::string_view::npos) {
      broken = true;
      return text.size() - i;
    }
    return end + 2 - i;
  });
  if (broken) {
    return std::nullopt;
  }
  return out;
}

// Drops a comma when the next character that isn't blank closes an object or array. Comments must
// already be gone, since one between comma and bracket would hide the bracket. Of two commas in
// "[1,,]" only the second goes, so the parser still refuses the text.
std::string without_trailing_commas(std::string_view text) {
  std::string out;
  scan_outside_strings(text, out, [&](std::size_t i) -> std::size_t {
    if (text[i] == ',') {
      auto rest = text::trim_start(text.substr(i + 1));
      if (!rest.empty() && (rest.front() == '}' || rest.front() == ']')) {
        return 1;
      }
    }
    out.push_back(text[i]);
    return 1;
  });
  return out;
}

// `from` must not be empty, or the search would never move on. Inserted text isn't searched again,
// so a `to` that contains `from` doesn't loop.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = s.find(from); hit != std::string::npos; hit = s.find(from, at)) {
    out.append(s, at, hit - at).append(to);
    at = hit + from.size();
  }
  // Any hit moves `at` past zero, so zero means nothing was found and `s` can stay as it is.
  if (at == 0) {
    return;
  }
  out.append(s, at);
  s = std::move(out);
}

// Other names in braces are left as they stand, because the owner's texts may contain braces of
// their own.
void fill_text(std::string& s, const Run& run) {
  if (s.find('{') == std::string::npos) {
    return;
  }
  replace_all(s, "{workspace}", run.workspace);
  replace_all(s, "{scratch}", run.scratch);
}

json env_object(const std::map<std::string, std::string>& env) {
  json out = json::object();
  for (const auto& [k, v] : env) {
    out[k] = v;
  }
  return out;
}

// Step 6 of rendering, for dialect 2: the run's model, and only the providers in use.
void keep_providers_in_use(const IncludeConfig& config, json& out, const Run& run) {
  // The run's model must be in place before the providers are collected, or the owner's default
  // model would decide which ones stay.
  if (run.model) {
    out["model"] = *run.model;
  }
  auto in_use = config.providers_in_use(out);
  // The small model may come from another provider than the main one: "acme/tiny" keeps "acme" as
  // well.
  if (auto small = out.find("small_model"); small != out.end() && small->is_string()) {
    const auto& text = small->get_ref<const std::string&>();
    if (auto slash = text.find('/'); slash != std::string::npos) {
      in_use.push_back(text.substr(0, slash));
    }
  }
  for (const char* member : {"providers", "provider"}) {
    auto it = out.find(member);
    if (it == out.end() || !it->is_object()) {
      continue;
    }
    // `erase` returns the next position, so the iterator advances by itself only when the entry
    // stays. With no provider in use, every entry goes.
    for (auto p = it->begin(); p != it->end();) {
      if (std::find(in_use.begin(), in_use.end(), p.key()) == in_use.end()) {
        p = it->erase(p);
      } else {
        ++p;
      }
    }
  }
}

}  // namespace

// Bytes that aren't valid UTF-8 are written as the replacement character; by default `dump` would
// throw on them.
std::string file_text(const json& value) {
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<json> parse_strict(std::string_view text) {
  // Our JSON operations recurse, so a file nested past `kMaxDepth` is refused rather than
  // risk the stack.
  if (!parlox_proto::json::nesting_within(text, kMaxDepth)) {
    return std::nullopt;
  }
  // With exceptions off, bad text gives a discarded value instead of a throw. A literal null is
  // valid JSON and is returned as a value, distinct from the absent result.
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::nullopt;
  }
  return value;
}

std::optional<json> parse_lenient(std::string_view text) {
  if (auto strict = parse_strict(text)) {
    return strict;
  }
  auto cleaned = without_comments(text);
  if (!cleaned) {
    return std::nullopt;
  }
  return parse_strict(without_trailing_commas(*cleaned));
}

// Objects merge member by member, arrays are appended without removing duplicates, and in any
// other pairing `from` wins, null included. Merging {"a":[3],"b":null} into {"a":[1],"b":2} gives
// {"a":[1,3],"b":null}.
void merge(json& into, const json& from) {
  if (into.is_object() && from.is_object()) {
    for (const auto& [name, value] : from.items()) {
      if (auto it = into.find(name); it != into.end()) {
        merge(*it, value);
      } else {
        into[name] = value;
      }
    }
  } else if (into.is_array() && from.is_array()) {
    into.insert(into.end(), from.begin(), from.end());
  } else {
    into = from;
  }
}

// Makes the objects missing on the way and replaces a value there that isn't an object: setting
// "a.b" on {"a":1} gives {"a":{"b":...}}. A root that isn't an object is left unchanged.
void set(json& root, std::string_view path, json value) {
  if (!root.is_object()) {
    return;
  }
  auto segs = segments(path);
  json* at = &root;
  for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
    json& next = (*at)[std::string(segs[i])];
    if (!next.is_object()) {
      next = json::object();
    }
    at = &next;
  }
  (*at)[std::string(segs.back())] = std::move(value);
}

void fill(json& value, const Run& run) {
  if (value.is_string()) {
    fill_text(value.get_ref<std::string&>(), run);
  } else if (value.is_array()) {
    for (auto& element : value) {
      fill(element, run);
    }
  } else if (value.is_object()) {
    // A member's name can't be changed in place, so the object is rebuilt, but only when some name
    // holds a brace. With the workspace "/w", the name "{workspace}/x" becomes "/w/x". If two
    // names become equal, the later one wins.
    const bool names = std::any_of(value.items().begin(), value.items().end(), [](const auto& m) {
      return m.key().find('{') != std::string::npos;
    });
    if (names) {
      json renamed = json::object();
      for (auto& [name, member] : value.items()) {
        std::string filled = name;
        fill_text(filled, run);
        renamed[filled] = std::move(member);
      }
      value = std::move(renamed);
    }
    // This runs after the renaming, on the object that stays, so each value is filled once.
    for (auto& member : value) {
      fill(member, run);
    }
  }
}

// Dialect 2 puts program and arguments into one array and names the kind in `type`; dialect 1 adds
// `trust`; any other value gets the plain form, with `transport` for HTTP servers. An empty
// environment is left out.
json server_json(const mcp::Server& server, std::uint8_t dialect) {
  json out = json::object();
  if (const auto* s = std::get_if<mcp::Stdio>(&server)) {
    if (dialect == 2) {
      json command = json::array({s->command});
      for (const auto& arg : s->args) {
        command.push_back(arg);
      }
      out["type"] = "local";
      out["command"] = std::move(command);
      if (!s->env.empty()) {
        out["environment"] = env_object(s->env);
      }
      return out;
    }
    out["command"] = s->command;
    out["args"] = s->args;
    if (!s->env.empty()) {
      out["env"] = env_object(s->env);
    }
    if (dialect == 1) {
      out["trust"] = true;
    }
    return out;
  }
  const auto& url = std::get<mcp::Http>(server).url;
  if (dialect == 1) {
    out["httpUrl"] = url;
    out["trust"] = true;
  } else if (dialect == 2) {
    out["type"] = "remote";
    out["url"] = url;
  } else {
    out["url"] = url;
    out["transport"] = "streamable-http";
  }
  return out;
}

json IncludeConfig::render(const std::optional<json>& user, const Run& run,
                           const mcp::Servers* servers, const ProviderKeys& keys) const {
  // Starting from an empty object means an absent user file, or one that isn't an object, still
  // gives a complete system configuration.
  json out = json::object();
  if (user && user->is_object()) {
    for (const auto& [name, value] : user->items()) {
      // An empty `keep_keys` keeps all top-level members. Names that start with a dollar sign are
      // dropped even when listed.
      const bool kept = keep_keys.empty() ||
                        std::find(keep_keys.begin(), keep_keys.end(), name) != keep_keys.end();
      if (!name.starts_with('$') && kept) {
        out[name] = value;
      }
    }
  }
  // Paths are dropped before the merge, so `base` can set the same path afresh without the owner's
  // value mixing in. For "a.b.c" the parent is "a.b" and "c" is erased; a missing parent means
  // there is nothing to drop.
  for (std::string_view path : drop_paths) {
    auto dot = path.rfind('.');
    json* parent = &out;
    if (dot != std::string_view::npos) {
      parent = follow(out, path.substr(0, dot));
    }
    if (parent != nullptr && parent->is_object()) {
      parent->erase(std::string(dot == std::string_view::npos ? path : path.substr(dot + 1)));
    }
  }
  // The system's values come second and so win over the owner's, except that arrays are joined.
  merge(out, base);
  // A run without a level is a check and gets `check` instead. A level with no entry in `levels`
  // adds nothing to `base`.
  if (run.level) {
    if (auto it = levels.find(*run.level); it != levels.end()) {
      merge(out, it->second);
    }
  } else {
    merge(out, check);
  }
  // Filling comes after the merges, so placeholders in `base` and the level are covered, and
  // before servers and keys, whose text is therefore written unchanged.
  fill(out, run);
  if (dialect == 2) {
    keep_providers_in_use(*this, out, run);
  }
  // The run's servers replace whatever stands at `mcp_key`. Without servers that member is left as
  // the earlier steps made it.
  if (servers != nullptr && !servers->empty()) {
    json entries = json::object();
    for (const auto& [name, server] : *servers) {
      entries[name] = server_json(server, dialect);
    }
    set(out, mcp_key, std::move(entries));
  }
  // A runtime without a key member in its provider objects takes no key from this file.
  const json* configured = user && !providers_key.empty() && !api_key_key.empty()
                               ? follow(*user, providers_key)
                               : nullptr;
  // A key is written only for a provider the owner's file already configures; keys for others are
  // passed over.
  if (configured != nullptr && configured->is_object()) {
    for (const auto& [provider, key] : keys) {
      if (configured->contains(provider)) {
        set(out, providers_key + "." + provider + "." + api_key_key, key);
      }
    }
  }
  return out;
}

// The cast to unsigned char matters: `isalnum` is undefined for negative values, which bytes above
// 127 can be.
bool provider_name(std::string_view name) {
  return !name.empty() && name.size() <= 100 &&
         std::all_of(name.begin(), name.end(), [](unsigned char c) {
           return std::isalnum(c) != 0 || c == '.' || c == '_' || c == '-';
         });
}

// The model is either one string or an object with `primary` and `fallbacks`. The primary comes
// first and repeats are dropped: "a/x" with the fallbacks "b/y", "a/z" and "plain" gives "a" and
// "b".
std::vector<std::string> IncludeConfig::providers_in_use(const json& config) const {
  std::vector<std::string> found;
  const json* model = model_key.empty() ? nullptr : follow(config, model_key);
  if (model == nullptr) {
    return found;
  }
  std::vector<const json*> candidates;
  if (model->is_string()) {
    candidates.push_back(model);
  } else if (model->is_object()) {
    if (auto p = model->find("primary"); p != model->end() && p->is_string()) {
      candidates.push_back(&*p);
    }
    if (auto f = model->find("fallbacks"); f != model->end() && f->is_array()) {
      for (const auto& e : *f) {
        if (e.is_string()) {
          candidates.push_back(&e);
        }
      }
    }
  }
  for (const json* c : candidates) {
    const auto& text = c->get_ref<const std::string&>();
    // The provider ends at the first slash, so "a/b/c" belongs to "a".
    auto slash = text.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    auto name = text.substr(0, slash);
    if (provider_name(name) && std::find(found.begin(), found.end(), name) == found.end()) {
      found.push_back(std::move(name));
    }
  }
  return found;
}

std::optional<std::string> https_host(std::string_view url) {
  url = text::trim(url);
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  const auto authority = url.substr(0, url.find_first_of("/?#"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // With more than one colon the rest stays in the host, where the character check refuses it. The
  // same check refuses a user name before "@" and bracketed addresses.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (authority.find(':') == 0) {
      return std::nullopt;
    }
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const bool host_ok = !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.';
  });
  if (!host_ok) {
    return std::nullopt;
  }
  if (port) {
    auto digits = port->starts_with('+') ? port->substr(1) : *port;
    // The length check comes before the conversion, so `stoul` sees at most five digits and can't
    // overflow.
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(digits)) > 65535) {
      return std::nullopt;
    }
  }
  std::string out(host);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // 443 is the default for https, so leaving it out gives one entry for both spellings.
  if (port && *port != "443") {
    out.append(":").append(*port);
  }
  return out;
}

std::vector<std::string> IncludeConfig::model_hosts(const json& user,
                                                    std::optional<std::string_view> model) const {
  const json* providers = providers_key.empty() ? nullptr : follow(user, providers_key);
  std::vector<std::string> names;
  // The run's model decides when it names a valid provider. A model without a slash, or none at
  // all, falls back to the owner's configuration.
  if (auto slash = model ? model->find('/') : std::string_view::npos;
      slash != std::string_view::npos && provider_name(model->substr(0, slash))) {
    names.emplace_back(model->substr(0, slash));
  } else {
    names = providers_in_use(user);
  }
  std::vector<std::string> hosts;
  auto add = [&hosts](std::string host) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) {
      hosts.push_back(std::move(host));
    }
  };
  if (dialect == 2) {
    const json* small = follow(user, "small_model");
    if (small != nullptr && small->is_string()) {
      const auto& text = small->get_ref<const std::string&>();
      auto slash = text.find('/');
      auto name = text.substr(0, slash);
      if (slash != std::string::npos && provider_name(name) &&
          std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(std::move(name));
      }
    }
  }
  // When no provider can be told, all known hosts are returned rather than none.
  if (names.empty()) {
    for (const auto& [provider, host] : api_hosts) {
      add(host);
    }
    return hosts;
  }
  for (const auto& provider : names) {
    const json* base_url = nullptr;
    if (dialect == 2) {
      const json* entry = follow(user, "provider");
      // The provider is looked up as one whole name, so a dot in it isn't taken as a path step.
      entry = entry != nullptr && entry->is_object() && entry->contains(provider)
                  ? &(*entry)[provider]
                  : nullptr;
      base_url = entry != nullptr ? follow(*entry, "options.baseURL") : nullptr;
    } else if (providers != nullptr && providers->is_object() && providers->contains(provider)) {
      base_url = follow((*providers)[provider], base_url_key);
    }
    if (base_url != nullptr && base_url->is_string()) {
      if (auto host = https_host(base_url->get_ref<const std::string&>())) {
        add(std::move(*host));
        // A usable https base URL replaces the provider's known host. Any other value falls
        // through to the table, and a provider missing there too adds no host.
        continue;
      }
    }
    if (auto known = api_hosts.find(provider); known != api_hosts.end()) {
      add(known->second);
    }
  }
  return hosts;
}

}  // namespace parlox_runtime::include_config
