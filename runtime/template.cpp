/*
 * Turns a runtime's template and the values of one run into processes to start, with their
 * arguments, standard input and environment. Run, server and MCP commands pass through
 * `substitute`, which scans a text once and finds names in a fixed table; plugin commands use
 * plain text replacement. Failures travel back as TemplateError values, and the first one ends the
 * operation without a partial result. The remaining functions answer questions about a template or
 * read model settings out of configuration text. The Template methods are const and keep nothing
 * between calls, so they need no particular order.
 */
#include "runtime/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "runtime/text.hpp"

namespace parlox_runtime::template_ {
namespace {

using text::trim;

// Decides whether a brace group must resolve or is ordinary text. "{foo}" qualifies and fails
// later if unknown, while "{}", "{PROVIDER}" and JSON such as "{"a":1}" do not and are kept.
bool is_placeholder_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Absence is passed on, so an unset number fails as a missing value just like an unset string.
// Zero is a present value and becomes "0".
std::optional<std::string> decimal(const auto& number) {
  if (!number) {
    return std::nullopt;
  }
  return std::to_string(*number);
}

// The value of a known placeholder: nullopt inside means "known but absent"; an outer nullopt
// means the name is not a placeholder at all.
std::optional<std::optional<std::string>> lookup(std::string_view name, const Values& v,
                                                 const Context& c) {
  using Getter = std::optional<std::string> (*)(const Values&, const Context&);
  // The array size must be raised together with the rows. "level" and "mcp_tools" come from the
  // Context, the others from the Values. "mcp_tools" is never absent: without servers or a pattern
  // it inserts empty text.
  static constexpr std::array<std::pair<std::string_view, Getter>, 16> kTable{{
      {"home", [](const Values& v, const Context&) { return v.home; }},
      {"level", [](const Values&, const Context& c) { return c.level; }},
      {"prompt", [](const Values& v, const Context&) { return v.prompt; }},
      {"parlox", [](const Values& v, const Context&) { return v.parlox; }},
      {"secret", [](const Values& v, const Context&) { return v.secret; }},
      {"scratch", [](const Values& v, const Context&) { return v.scratch; }},
      {"address", [](const Values& v, const Context&) { return v.address; }},
      {"workspace", [](const Values& v, const Context&) { return v.workspace; }},
      {"state_dir", [](const Values& v, const Context&) { return v.state_dir; }},
      {"mcp_tools",
       [](const Values&, const Context& c) { return std::optional<std::string>(c.mcp_tools); }},
      {"max_turns", [](const Values& v, const Context&) { return decimal(v.max_turns); }},
      {"timeout_s", [](const Values& v, const Context&) { return decimal(v.timeout_s); }},
      {"session_id", [](const Values& v, const Context&) { return v.session_id; }},
      {"mcp_config", [](const Values& v, const Context&) { return v.mcp_config; }},
      {"local_port", [](const Values& v, const Context&) { return decimal(v.local_port); }},
      {"result_file", [](const Values& v, const Context&) { return v.result_file; }},
  }};
  for (const auto& [key, get] : kTable) {
    if (key == name) {
      return get(v, c);
    }
  }
  return std::nullopt;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again and the loop ends. `from` must not be empty, since empty text matches at every position.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  replace_all(text, from, to);
  return text;
}

std::string mcp_tools_text(const std::optional<std::string>& pattern, const Strings& servers) {
  std::string out;
  if (!pattern) {
    return out;
  }
  // Each entry starts with a comma so the text can directly follow an existing list: pattern
  // "x_{server}" with servers a and b gives ",x_a,x_b".
  for (const auto& server : servers) {
    out += ',';
    out += replaced(*pattern, "{server}", server);
  }
  return out;
}

// Substitutes every argument in order into `out`; the first failure is returned.
std::optional<TemplateError> substitute_all(std::span<const std::string> args, const Values& values,
                                            const Context& context, Strings& out) {
  for (const auto& arg : args) {
    auto s = substitute(arg, values, context);
    // One input argument gives exactly one output argument, even when the value holds spaces.
    // After a failure `out` still holds the earlier arguments, so callers must discard it, as
    // those here do by returning the error.
    if (!s) {
      return s.error();
    }
    out.push_back(std::move(*s));
  }
  return std::nullopt;
}

// Only the values are substituted; variable names are copied as written. With several bad values,
// the first in key order is reported.
std::expected<Env, TemplateError> substitute_env(const Env& env, const Values& values,
                                                 const Context& context) {
  Env out;
  for (const auto& [key, value] : env) {
    auto s = substitute(value, values, context);
    if (!s) {
      return std::unexpected(s.error());
    }
    out.emplace(key, std::move(*s));
  }
  return out;
}

bool mentions_port(const Strings& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    return a.find("{local_port}") != std::string::npos;
  });
}

}  // namespace

TemplateError TemplateError::unsupported_level(std::string runtime, std::string level) {
  return {Kind::kUnsupportedLevel, std::move(runtime), std::move(level)};
}
TemplateError TemplateError::missing_value(std::string name) {
  return {Kind::kMissingValue, std::move(name), {}};
}
TemplateError TemplateError::unknown_placeholder(std::string name) {
  return {Kind::kUnknownPlaceholder, std::move(name), {}};
}

std::string TemplateError::display() const {
  switch (kind) {
    case Kind::kUnsupportedLevel:
      return fmt::format("runtime {} does not support level {}", name, level);
    case Kind::kMissingValue:
      // In the format string "{{" and "}}" print single braces and the inner "{}" takes the name,
      // so "home" appears as {home}.
      return fmt::format("the template uses {{{}}} but no value was given for it", name);
    case Kind::kUnknownPlaceholder:
      return fmt::format("the template uses an unknown placeholder {{{}}}", name);
  }
  // Reached only if `kind` holds a number outside the enumeration.
  return {};
}

// Works left to right with `pos` at the first byte not yet copied. For "a{home}b" with home "/h"
// it appends "a", then "/h", moves `pos` to "b" and copies that tail after the loop.
std::expected<std::string, TemplateError> substitute(std::string_view text, const Values& values,
                                                     const Context& context) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto open = text.find('{', pos);
    if (open == std::string_view::npos) {
      break;
    }
    auto close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      // An opening brace that is never closed is no error; the tail copy below keeps it as text.
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto name = text.substr(open + 1, close - open - 1);
    if (is_placeholder_name(name)) {
      auto found = lookup(name, values, context);
      // The outer optional tells an unknown name from a known one, the inner one a set value from
      // an unset one. They are tested in this order because the inner one exists only for known
      // names.
      if (!found) {
        return std::unexpected(TemplateError::unknown_placeholder(std::string(name)));
      }
      if (!*found) {
        return std::unexpected(TemplateError::missing_value(std::string(name)));
      }
      out.append(**found);
    } else {
      // The group ends at the first "}", so an inner "{" belongs to it: in "{x {home}" the whole
      // text is kept and home is not inserted.
      out.append(text.substr(open, close - open + 1));
    }
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::expected<Invocation, TemplateError> Template::invocation(
    Mode mode, Level level, const Values& values, std::span<const std::string> extra) const {
  const Strings* mode_args = &check_args;
  const Strings* level_list = nullptr;
  Context context;
  if (mode == Mode::kNew || mode == Mode::kResume) {
    auto found = level_args.find(level);
    if (found == level_args.end()) {
      return std::unexpected(
          TemplateError::unsupported_level(name, std::string(level_word(level))));
    }
    mode_args = mode == Mode::kNew ? &new_args : &resume_args;
    // Points into this template's map, which stays unchanged during the call, so the spans built
    // below remain valid.
    level_list = &found->second;
    context.level = std::string(level_word(level));
  }
  // Must be set before the arguments are walked, since any of them may contain "{mcp_tools}".
  context.mcp_tools = mcp_tools_text(mcp_tool_pattern, values.mcp_servers);

  Invocation inv{program, {}, std::nullopt, {}};
  bool routed_prompt = false;
  std::span<const std::string> lists[] = {
      *mode_args,
      level_list ? std::span<const std::string>(*level_list) : std::span<const std::string>(),
      extra};
  for (auto list : lists) {
    for (const auto& arg : list) {
      // Only an argument that is exactly "{prompt}" moves to standard input; "--p={prompt}" is
      // still filled in place. With `stdin_prompt` "-", the arguments "run", "{prompt}" become
      // "run", "-". With an empty `stdin_prompt` the argument disappears.
      if (stdin_prompt && arg == "{prompt}") {
        routed_prompt = true;
        if (!stdin_prompt->empty()) {
          inv.args.push_back(*stdin_prompt);
        }
        continue;
      }
      if (auto err = substitute_all(std::span(&arg, 1), values, context, inv.args)) {
        return std::unexpected(*err);
      }
    }
  }
  // The routed prompt bypassed `substitute`, so its absence is checked here and gives the same
  // error. An empty prompt is present and yields empty standard input rather than none.
  if (routed_prompt) {
    if (!values.prompt) {
      return std::unexpected(TemplateError::missing_value("prompt"));
    }
    inv.stdin_text = *values.prompt;
  }
  auto env_values = substitute_env(env, values, context);
  if (!env_values) {
    return std::unexpected(env_values.error());
  }
  inv.env = std::move(*env_values);
  return inv;
}

std::optional<std::expected<Invocation, TemplateError>> Template::server_invocation(
    const Values& values) const {
  if (!server) {
    return std::nullopt;
  }
  // No level is set here, so "{level}" in the server arguments or in the shared `env` fails as a
  // missing value, while "{mcp_tools}" becomes empty text.
  const Context context;
  Invocation inv{program, {}, std::nullopt, {}};
  if (auto err = substitute_all(server->args, values, context, inv.args)) {
    return std::unexpected(*err);
  }
  auto env_values = substitute_env(env, values, context);
  if (!env_values) {
    return std::unexpected(env_values.error());
  }
  inv.env = std::move(*env_values);
  return inv;
}

// Lets a caller learn beforehand whether `Values::local_port` must be set, as substitution fails
// without it. The `extra` arguments given to `invocation` are not covered.
bool Template::needs_local_port() const {
  if (mentions_port(new_args) || mentions_port(resume_args) || mentions_port(check_args)) {
    return true;
  }
  for (const auto& [lvl, args] : level_args) {
    if (mentions_port(args)) {
      return true;
    }
  }
  if (server && mentions_port(server->args)) {
    return true;
  }
  return std::any_of(env.begin(), env.end(), [](const auto& kv) {
    return kv.second.find("{local_port}") != std::string::npos;
  });
}

bool Template::supports(Level level) const { return level_args.contains(level); }

std::optional<Level> Template::highest_supported(Level level) const {
  // upper_bound finds the first level above the requested one, so its predecessor is the answer.
  // With levels 1 and 3 supported, asking for 2 lands on 3 and steps back to 1; asking for 0 lands
  // on begin(), where no predecessor exists. An empty map also ends there.
  auto it = level_args.upper_bound(level);
  if (it == level_args.begin()) {
    return std::nullopt;
  }
  return std::prev(it)->first;
}

std::optional<std::expected<McpInstallCommands, TemplateError>> Template::mcp_install_commands(
    const Values& values) const {
  if (!mcp_install) {
    return std::nullopt;
  }
  const Context context;
  McpInstallCommands out;
  // An empty list leaves `remove` unset, so the caller is not handed a command consisting of the
  // bare program. An error in either command discards both.
  if (!mcp_install->remove_args.empty()) {
    Invocation remove{program, {}, std::nullopt, mcp_install->env};
    if (auto err = substitute_all(mcp_install->remove_args, values, context, remove.args)) {
      return std::unexpected(*err);
    }
    out.remove = std::move(remove);
  }
  out.add = Invocation{program, {}, std::nullopt, mcp_install->env};
  if (auto err = substitute_all(mcp_install->add_args, values, context, out.add.args)) {
    return std::unexpected(*err);
  }
  return out;
}

std::optional<std::vector<std::pair<Invocation, bool>>> Template::plugin_install_commands(
    std::string_view market_dir) const {
  if (!plugin_install) {
    return std::nullopt;
  }
  std::vector<std::pair<Invocation, bool>> out;
  for (const auto& step : plugin_install->steps) {
    Invocation inv{program, {}, std::nullopt, plugin_install->env};
    // Copies the argument because the template is const and the replacements edit in place. Unlike
    // `substitute`, other brace names are left as they are and cannot fail.
    for (auto arg : step.args) {
      replace_all(arg, "{market_dir}", market_dir);
      replace_all(arg, "{marketplace}", plugin_install->marketplace);
      replace_all(arg, "{plugin}", plugin_install->plugin);
      inv.args.push_back(std::move(arg));
    }
    out.emplace_back(std::move(inv), step.flag);
  }
  return out;
}

result::Extracted Template::extract_result(std::string_view output,
                                           std::optional<std::string_view> result_file) const {
  if (name == "codex") {
    return result::extract_with_codex_text(result, output, result_file);
  }
  return result.extract(output, result_file);
}

Strings ModelSpec::launch_args(std::optional<std::string_view> config,
                               std::optional<std::string_view> model) const {
  Strings out;
  std::optional<std::string> candidate;
  // A given model wins outright: if it is not a plain setting, the model arguments are left out
  // and the configuration's model is not tried instead.
  if (model) {
    candidate = std::string(*model);
  } else if (config) {
    candidate = top_level_string(*config, config_key);
  }
  if (candidate && plain_setting(*candidate)) {
    for (const auto& arg : args) {
      out.push_back(replaced(arg, "{model}", *candidate));
    }
  }
  if (config) {
    for (const auto& setting : settings) {
      auto value = top_level_string(*config, setting.key);
      // A missing or unsuitable value drops all arguments of that setting together, so no option
      // is left without its value. Other settings are unaffected.
      if (value && plain_setting(*value)) {
        for (const auto& arg : setting.args) {
          out.push_back(replaced(arg, "{value}", *value));
        }
      }
    }
  }
  return out;
}

std::optional<std::string> top_level_string(std::string_view config, std::string_view key) {
  std::size_t pos = 0;
  while (pos <= config.size()) {
    auto end = config.find('\n', pos);
    auto line =
        config.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // The size plus one ends the loop after a last line without a newline; stopping at the size
    // itself would allow one more, empty pass.
    pos = end == std::string_view::npos ? config.size() + 1 : end + 1;
    line = trim(line);
    // Keys after a table header belong to that table, so the search stops even if the same key
    // follows.
    if (line.starts_with('[')) {
      return std::nullopt;
    }
    auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) {
      continue;
    }
    auto value = trim(line.substr(eq + 1));
    // The first line with the key decides. An unquoted value such as `key = 5` ends the search
    // with nothing, and later lines are not consulted.
    if (value.empty() || (value[0] != '"' && value[0] != '\'')) {
      return std::nullopt;
    }
    // Only the same quote character closes the value, so "it's" keeps its apostrophe. Whatever
    // follows the closing quote is ignored, and "" gives an empty string, not nothing.
    auto close = value.find(value[0], 1);
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    return std::string(value.substr(1, close - 1));
  }
  return std::nullopt;
}

// Braces are among the excluded characters, so a model value put into the `extra` arguments cannot
// be taken for a placeholder by `substitute`. Empty text is refused too, which keeps `launch_args`
// from passing an empty model.
bool plain_setting(std::string_view text) {
  if (text.empty() || text.size() > 100) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
  });
}

}  // namespace parlox_runtime::template_
