/*
 * Writes MCP server sets as a JSON value, as override arguments and as YAML, and puts one server
 * into an existing YAML text. In the text forms values are written as compact JSON, which also
 * reads as YAML flow values. The edit does not parse YAML: it cuts the text into lines, reads each
 * through `keyed`, and joins the untouched lines around the new ones, so their bytes are kept.
 */
#include "runtime/mcp.hpp"

#include <algorithm>

#include "runtime/text.hpp"

namespace parlox_runtime::mcp {
namespace {

using nlohmann::json;

// Compact JSON; names and values are not validated here, so invalid UTF-8 is replaced
// rather than thrown on.
std::string compact(const json& v) {
  // An indent of -1 keeps the output on one line, and line breaks inside strings are escaped, so a
  // value cannot spill out of its YAML line.
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

json env_object(const std::map<std::string, std::string>& env) {
  // Starting from an object makes an empty environment {} instead of null.
  json out = json::object();
  for (const auto& [k, v] : env) {
    out[k] = v;
  }
  return out;
}

bool plain_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The server's lines at indent `in`, each followed by `nl`; the name line has `in` once and the
// fields twice.
std::string server_lines(std::string_view name_text, const Server& server, std::string_view in,
                         std::string_view nl) {
  std::string out;
  auto line = [&](std::string_view indent, std::string_view body) {
    out.append(indent).append(body).append(nl);
  };
  // Doubling keeps the fields deeper than the name for any indent but an empty one, which
  // `yaml_with_server` refuses before calling.
  const std::string two = std::string(in) + std::string(in);
  line(in, std::string(name_text) + ":");
  if (const auto* s = std::get_if<Stdio>(&server)) {
    line(two, "command: " + compact(s->command));
    line(two, "args: " + compact(s->args));
    if (!s->env.empty()) {
      line(two, "env: " + compact(env_object(s->env)));
    }
  } else {
    line(two, "url: " + compact(std::get<Http>(server).url));
  }
  return out;
}

std::string_view without_breaks(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return line;
}

// The pieces are views into `text` and joined in order give it back exactly: "a\nb" becomes "a\n"
// and "b". Only the last piece can lack a line feed.
std::vector<std::string_view> split_keeping_breaks(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto n = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return lines;
}

bool starts_dash(std::string_view line) { return text::trim_start(line).starts_with('-'); }

std::string join(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    out.append(lines[i]);
  }
  return out;
}

}  // namespace

json config_file(const Servers& servers) {
  json entries = json::object();
  for (const auto& [name, server] : servers) {
    if (const auto* s = std::get_if<Stdio>(&server)) {
      // A braced list of pairs that each start with a string becomes a JSON object, not an array.
      entries[name] = json{{"args", s->args}, {"command", s->command}, {"env", env_object(s->env)}};
    } else {
      entries[name] = json{{"type", "http"}, {"url", std::get<Http>(server).url}};
    }
  }
  return json{{"mcpServers", std::move(entries)}};
}

std::vector<std::string> override_args(const Servers& servers) {
  std::vector<std::string> args;
  // Adds two arguments per setting. A variable A with value 1 on server px gives "-c" and
  // `mcp_servers.px.env.A="1"`, quoted because the value is a string.
  auto pair = [&args](const std::string& name, std::string_view suffix, const json& value) {
    args.emplace_back("-c");
    args.push_back("mcp_servers." + name + std::string(suffix) + "=" + compact(value));
  };
  for (const auto& [name, server] : servers) {
    if (const auto* s = std::get_if<Stdio>(&server)) {
      pair(name, ".command", s->command);
      pair(name, ".args", s->args);
      for (const auto& [var, value] : s->env) {
        pair(name, ".env." + var, value);
      }
    } else {
      pair(name, ".url", std::get<Http>(server).url);
    }
  }
  return args;
}

std::string yaml_block(const Servers& servers) {
  // A key line with nothing under it would read as null in YAML.
  if (servers.empty()) {
    return {};
  }
  std::string out = "mcp_servers:\n";
  for (const auto& [name, server] : servers) {
    out += server_lines(compact(name), server, "  ", "\n");
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> keyed(std::string_view line) {
  line = without_breaks(line);
  auto rest = text::trim_start(line);
  if (rest.empty() || rest.starts_with('#')) {
    return std::nullopt;
  }
  std::string indent(line.substr(0, line.size() - rest.size()));
  auto colon = rest.find(':');
  // A line without a colon yields an empty key, not nothing, so the caller can tell it from a
  // blank or comment line and refuse it.
  if (colon == std::string_view::npos) {
    return std::pair(std::move(indent), std::string());
  }
  auto key = text::trim(rest.substr(0, colon));
  // The length check keeps a lone quote from counting as its own closing partner, which would make
  // `key.size() - 2` wrap around.
  if (key.size() > 1 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front()) {
    key = key.substr(1, key.size() - 2);
  }
  return std::pair(std::move(indent), std::string(key));
}

// Finds the top-level key, takes the lines up to the next top-level key as its block, and splits
// the block into entries by indent. It then replaces the entry called `name` or adds one after the
// block's last content line.
YamlEdit yaml_with_server(std::string_view text, std::string_view key, std::string_view name,
                          const Server& server) {
  // A single "\r\n" anywhere makes all added lines end that way.
  const std::string_view nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string name_text = plain_name(name) ? std::string(name) : compact(std::string(name));
  const std::string key_line = std::string(key) + ":" + std::string(nl);
  const auto lines = split_keeping_breaks(text);

  // An unindented list item is not top level: YAML lets a list sit at its key's own indent, so
  // such a line belongs to the block above.
  auto top_level = [&](std::size_t i) {
    auto k = keyed(lines[i]);
    return k && k->first.empty() && !lines[i].starts_with('-');
  };
  std::size_t at = 0;
  while (at < lines.size() && !(top_level(at) && keyed(lines[at])->second == key)) {
    ++at;
  }
  if (at == lines.size()) {
    std::string out(text);
    if (!out.empty() && !out.ends_with('\n')) {
      out.append(nl);
    }
    return Changed{out + key_line + server_lines(name_text, server, "  ", nl)};
  }

  auto value = without_breaks(lines[at]);
  auto colon = value.find(':');
  value = colon == std::string_view::npos ? std::string_view() : value.substr(colon + 1);
  // Cuts off a trailing comment: "{} # none" leaves "{}". Without " #" the search gives npos and
  // the whole value is kept.
  value = text::trim(value.substr(0, value.find(" #")));
  if (value == "{}") {
    return Changed{join(lines, 0, at) + key_line + server_lines(name_text, server, "  ", nl) +
                   join(lines, at + 1, lines.size())};
  }
  if (!value.empty()) {
    return Unusual{std::string(key)};
  }

  std::size_t end = at + 1;
  while (end < lines.size() && !top_level(end)) {
    ++end;
  }
  // Indexes of the block's lines other than blanks and comments.
  std::vector<std::size_t> children;
  for (std::size_t i = at + 1; i < end; ++i) {
    if (keyed(lines[i])) {
      children.push_back(i);
    }
  }
  std::string indent = children.empty() ? "  " : keyed(lines[children.front()])->first;
  // An empty indent here means an unindented list item, since any other unindented line with
  // content would have ended the block. Tabs are refused too.
  if (indent.empty() || indent.find_first_not_of(' ') != std::string::npos) {
    return Unusual{std::string(key)};
  }
  std::vector<std::size_t> entries;  // positions in `children`
  for (std::size_t c = 0; c < children.size(); ++c) {
    auto [child_indent, child_key] = *keyed(lines[children[c]]);
    // Deeper lines are fields of the entry above them.
    if (child_indent.size() > indent.size()) {
      continue;
    }
    // Catches lines indented less than the first entry, or equally far but with other characters,
    // as well as list items and lines without a key.
    if (child_indent != indent || child_key.empty() || starts_dash(lines[children[c]])) {
      return Unusual{std::string(key)};
    }
    entries.push_back(c);
  }

  const std::string new_lines = server_lines(name_text, server, indent, nl);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    if (keyed(lines[children[entries[e]]])->second != name) {
      continue;
    }
    // The entry runs to the last content line before the next entry. With entries at children 0
    // and 3, replacing the first covers children 0 to 2; comments and blank lines after child 2
    // stay.
    std::size_t next = e + 1 < entries.size() ? entries[e + 1] : children.size();
    std::size_t first = children[entries[e]];
    std::size_t last = children[next - 1];
    std::string replacement = new_lines;
    // The replaced entry ended the text without a line break, so the new one does too.
    if (!lines[last].ends_with('\n')) {
      replacement.resize(replacement.size() - nl.size());
    }
    return Changed{join(lines, 0, first) + replacement + join(lines, last + 1, lines.size())};
  }

  // Adding after the last content line leaves comments and blank lines that precede the next key
  // where they were. An empty block gets the entry right below its key.
  std::size_t anchor = children.empty() ? at : children.back();
  std::string out = join(lines, 0, anchor + 1);
  if (!out.ends_with('\n')) {
    out.append(nl);
  }
  return Changed{out + new_lines + join(lines, anchor + 1, lines.size())};
}

}  // namespace parlox_runtime::mcp
