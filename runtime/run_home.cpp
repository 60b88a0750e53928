/*
 * Builds the texts of a run's private home by walking the owner's YAML and dotenv text line by
 * line, without building a YAML tree. derived_config cuts out the wanted sections and adds the
 * generated blocks after them. derived_env looks in the taken sections for the variables the run
 * needs, then filters the dotenv lines by name, so the sections must be taken first. setting_value
 * is the line reader shared by derived_env and url_hosts; no state is kept between calls.
 */
#include "runtime/run_home.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "runtime/include_config.hpp"
#include "runtime/text.hpp"

namespace parlox_runtime::run_home {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, since an empty search text matches everywhere.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) != list.end()) {
    return false;
  }
  list.push_back(std::move(value));
  return true;
}

// A line at column 0 that is neither blank, a comment, a list item nor a document marker
// starts a new top-level entry.
bool starts_entry(std::string_view line) {
  if (line.empty()) {
    return false;
  }
  const char c = line.front();
  if (c == ' ' || c == '\t' || c == '#') {
    return false;
  }
  // A leading "-" is a list item belonging to the section above, except in "---", which begins a
  // new document and so must end the section.
  return c != '-' || line.starts_with("---");
}

// from_chars stops at the first character that is no digit, so the end has to be compared: "8080x"
// parses as 8080 but is refused. "0", "65536" and a number too large for `unsigned` are refused
// too; leading zeros are accepted.
std::optional<std::uint16_t> port_number(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 ||
      value > 65535 || !std::isdigit(static_cast<unsigned char>(text.front()))) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

bool env_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '_';
  });
}

// "{PROVIDER}" of the provider table: the provider in upper case, other characters than
// ASCII letters and digits as "_".
std::string provider_word(std::string_view provider) {
  std::string out;
  for (unsigned char c : provider) {
    out.push_back(std::isalnum(c) != 0 ? static_cast<char>(std::toupper(c)) : '_');
  }
  return out;
}

// "*_KEY" and "A_*" both accept "A_KEY", and a lone "*" accepts every name. With stars at both
// ends the first is the wildcard and the last is compared literally.
bool allows(const std::vector<std::string>& allowed, std::string_view name) {
  return std::any_of(allowed.begin(), allowed.end(), [name](std::string_view pattern) {
    if (pattern.starts_with('*')) {
      return name.ends_with(pattern.substr(1));
    }
    if (pattern.ends_with('*')) {
      return name.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return name == pattern;
  });
}

std::vector<std::string> allowed_names(const EnvFile& file, std::string_view taken_yaml) {
  std::vector<std::string> allowed(file.names.begin(), file.names.end());
  const auto& rows = file.provider_vars;
  text::for_each_line(taken_yaml, [&](std::string_view line) {
    for (const auto& setting : file.setting_names) {
      // The setting's value is itself a variable name: with "k" among the setting names, the line
      // "k: A_KEY" allows A_KEY.
      if (auto value = setting_value(line, setting)) {
        add_unique(allowed, std::move(*value));
      }
    }
    auto provider = file.provider_key ? setting_value(line, *file.provider_key) : std::nullopt;
    if (!provider) {
      return;
    }
    auto row = rows.find(*provider);
    if (row == rows.end()) {
      row = rows.find("*");
    }
    if (row == rows.end()) {
      return;
    }
    // Copied, so the table's entry keeps its placeholder for the next provider. For the provider
    // "my-ai", "{PROVIDER}_KEY" becomes "MY_AI_KEY".
    for (std::string name : row->second) {
      replace_all(name, "{PROVIDER}", provider_word(*provider));
      add_unique(allowed, std::move(name));
    }
  });
  return allowed;
}

}  // namespace

std::string home_file_content(const HomeFile& file, std::string_view cwd, std::string_view home) {
  const auto written = [&](std::string_view dir) {
    if (!file.path.ends_with(".json")) {
      return std::string(dir);
    }
    // Escapes the directory by dumping it as a JSON string and cutting off the quotes: C:\a
    // becomes C:\\a. With `replace`, invalid UTF-8 turns into U+FFFD, where the default handler
    // would throw.
    std::string quoted = include_config::json(std::string(dir))
                             .dump(-1, ' ', false, include_config::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
  };
  const std::pair<std::string_view, std::string> values[] = {{"{cwd}", written(cwd)},
                                                             {"{home}", written(home)}};
  // One pass: a value is inserted as it is and never scanned for the other placeholder.
  std::string out;
  std::string_view rest = file.content;
  while (!rest.empty()) {
    const auto hit = std::find_if(std::begin(values), std::end(values),
                                  [&](const auto& v) { return rest.starts_with(v.first); });
    if (hit != std::end(values)) {
      out += hit->second;
      rest.remove_prefix(hit->first.size());
    } else {
      out.push_back(rest.front());
      rest.remove_prefix(1);
    }
  }
  return out;
}

std::string taken_sections(std::string_view owner_yaml, const Strings& keys) {
  std::string out;
  bool taking = false;
  text::for_each_line(owner_yaml, [&](std::string_view line) {
    if (starts_entry(line)) {
      auto key = mcp::keyed(line);
      // An unwanted key or a "---" or "..." marker switches taking off. Lines that start no entry
      // keep the current state, so those before the first entry are dropped.
      taking = !line.starts_with("---") && !line.starts_with("...") && key &&
               std::find(keys.begin(), keys.end(), key->second) != keys.end();
    }
    if (taking) {
      out.append(line).push_back('\n');
    }
  });
  return out;
}

std::expected<std::string, std::string> derived_config(const Template& t,
                                                       std::string_view owner_yaml,
                                                       const Env& run_env,
                                                       const mcp::Servers& servers) {
  if (!t.home_config) {
    return std::string();
  }
  std::string out = taken_sections(owner_yaml, t.home_config->keys);
  out.append(t.home_config->appended);
  if (t.name == "hermes") {
    auto value = run_env.find("VEMO_HERMES_PORT");
    auto port = value == run_env.end() ? std::nullopt : port_number(value->second);
    if (!port) {
      return std::unexpected("Hermes requires a private gateway port");
    }
    // The parts are joined as they are, so the text before this block has to end with a line feed,
    // or "webapp:" would land on its last line. taken_sections sees to that for its part;
    // `appended` has to bring its own.
    out.append("webapp:\n  enabled: true\n  host: 127.0.0.1\n  port: ")
        .append(std::to_string(*port))
        .push_back('\n');
  }
  if (t.mcp_delivery == template_::McpDelivery::kOwnConfig) {
    out.append(mcp::yaml_block(servers));
  }
  return out;
}

std::string derived_env(const EnvFile& file, std::string_view owner_env,
                        std::string_view taken_yaml) {
  const auto allowed = allowed_names(file, taken_yaml);
  std::string out;
  text::for_each_line(owner_env, [&](std::string_view line) {
    auto rest = text::trim_start(line);
    if (rest.starts_with("export ")) {
      rest.remove_prefix(7);
    }
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) {
      return;
    }
    auto name = text::trim(rest.substr(0, eq));
    // A comment such as "# A=1" gives the name "# A", which env_name refuses. A kept line goes out
    // as written, with its "export" and spacing.
    if (env_name(name) && allows(allowed, name)) {
      out.append(line).push_back('\n');
    }
  });
  return out;
}

std::vector<std::string> url_hosts(const Strings& url_keys, std::string_view yaml) {
  std::vector<std::string> hosts;
  text::for_each_line(yaml, [&](std::string_view line) {
    for (const auto& key : url_keys) {
      if (auto url = setting_value(line, key)) {
        if (auto host = include_config::https_host(*url)) {
          add_unique(hosts, std::move(*host));
        }
      }
    }
  });
  return hosts;
}

std::optional<std::string> setting_value(std::string_view line, std::string_view name) {
  auto rest = text::trim_start(line);
  if (rest.starts_with("- ")) {
    // Indentation and the list dash are dropped, so a key matches at any depth, whatever section
    // holds it.
    rest = text::trim_start(rest.substr(2));
  }
  auto key = mcp::keyed(rest);
  if (!key || key->second != name) {
    return std::nullopt;
  }
  // Cuts at the first colon, so later ones stay in the value: "a: b:c" gives "b:c".
  auto value = text::trim(rest.substr(rest.find(':') + 1));
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    // A quoted value ends at the next quote of the same kind, and what follows is dropped; an
    // unclosed one gives nothing. In an unquoted value a "#" needs a space before it to start a
    // comment: "a#b #c" gives "a#b".
    auto close = value.find(value.front(), 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    value = value.substr(1, close - 1);
  } else if (auto comment = value.find(" #"); comment != std::string_view::npos) {
    value = text::trim(value.substr(0, comment));
  }
  if (value.empty()) {
    return std::nullopt;
  }
  return std::string(value);
}

}  // namespace parlox_runtime::run_home
