/*
 * Decides from the environment and the file system whether a runtime's credentials are present,
 * without starting it. `logged_in_by_env` asks the process environment first, then the dotenv
 * file, then the credential files, and one match is enough. Paths go through `expand`, and a path
 * that cannot be expanded counts as no match.
 */
#include "client/state/health.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>

#include "client/state/platform.hpp"

namespace parlox_client::health {
namespace {

namespace fs = std::filesystem;

using platform::trim_space;

// Quotes need not pair up and may be mixed: `"'x'` becomes x, and `' v '` keeps its inner blanks.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '\'' || s.front() == '"')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == '\'' || s.back() == '"')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether one dotenv line sets one of `names` to a non-empty value.
bool line_sets(std::string_view line, const std::vector<std::string>& names) {
  line = trim_space(line);
  // Seven bytes are "export" and its blank; a repeated prefix is removed as well, so "export
  // export A=x" sets A.
  while (line.starts_with("export ")) {
    line.remove_prefix(7);
  }
  line = trim_space(line);
  const std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return false;
  }
  const std::string_view name = trim_space(line.substr(0, eq));
  if (std::ranges::find(names, name) == names.end()) {
    return false;
  }
  // A value of nothing but quotes, such as `''`, trims to empty and counts as not set.
  return !trim_quotes(trim_space(line.substr(eq + 1))).empty();
}

bool dotenv_sets(const fs::path& file, const std::vector<std::string>& names) {
  const auto read = platform::read_file(file);
  if (!read) {
    return false;
  }
  const std::string& text = *read;
  // The lossy conversion changes invalid UTF-8, so a difference from the original bytes reveals
  // it.
  if (platform::utf8_lossy(text) != text) {
    return false;  // not a text file
  }
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    // An empty assignment does not end the scan; a later line may still set the variable.
    if (line_sets(line, names)) {
      return true;
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return false;
}

}  // namespace

std::optional<fs::path> expand(std::string_view path) {
  if (path.size() >= 2 && path.starts_with("~/")) {
    const auto home = platform::home_var();
    if (!home) {
      return std::nullopt;
    }
    // Both leading bytes must go: joining with "/rest" would discard HOME, since an absolute right
    // side replaces the left.
    return fs::path(*home) / path.substr(2);
  }
  return fs::path(path);
}

bool logged_in_by_env(const parlox_runtime::template_::Template& tmpl) {
  if (tmpl.login_env.empty() && tmpl.login_files.empty()) {
    return true;
  }
  bool found = std::ranges::any_of(tmpl.login_env, [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v != nullptr && *v != '\0';
  });
  // The dotenv file is read just when the environment had no match.
  if (!found && tmpl.env_file) {
    if (const auto file = expand(tmpl.env_file->user_file)) {
      found = dotenv_sets(*file, tmpl.login_env);
    }
  }
  for (const std::string& f : tmpl.login_files) {
    if (const auto p = expand(f)) {
      std::error_code ec;
      // The `error_code` overload turns a file system error into no match instead of an exception.
      if (fs::is_regular_file(*p, ec)) {
        return true;
      }
    }
  }
  return found;
}

}  // namespace parlox_client::health
