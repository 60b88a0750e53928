// The texts a private runtime home receives from a template's home values: generated files
// with the run directory filled in, a YAML configuration derived from the owner's own, a
// dotenv file holding only the owner's variables a run may see, and the base-URL hosts of a
// YAML configuration. Pure functions; reading the owner's files, writing the home and making
// its directories belong to the home preparation.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/mcp.hpp"
#include "runtime/template.hpp"

namespace parlox_runtime::run_home {

using template_::Env;
using template_::EnvFile;
using template_::HomeFile;
using template_::Strings;
using template_::Template;

// The file's content with every "{cwd}" replaced by `cwd` and every "{home}" by `home` (the
// run's private home), in one pass; in a file whose name ends in ".json" the directories are
// written JSON-escaped, without the enclosing quotes.
std::string home_file_content(const HomeFile& file, std::string_view cwd,
                              std::string_view home = {});

// The owner's top-level YAML sections whose key is one of `keys`, in file order: a key line at
// column 0 and every indented, list, comment or blank line after it; each line ended by a line
// feed.
std::string taken_sections(std::string_view owner_yaml, const Strings& keys);

// The run's configuration for a template with a `home_config`: the taken sections of the
// owner's file, the template's `appended` text, for hermes the "webapp" block on the port in
// the run environment's VEMO_HERMES_PORT, and, for own-config MCP delivery, the servers' YAML
// block. Fails with "Hermes requires a private gateway port" when hermes has no valid port.
// A template without `home_config` gives the empty text.
[[nodiscard]] std::expected<std::string, std::string> derived_config(const Template& t,
                                                                     std::string_view owner_yaml,
                                                                     const Env& run_env,
                                                                     const mcp::Servers& servers);

// The lines of the owner's dotenv text that assign a variable the run may receive: the
// file's `names`, the values of its `setting_names` settings and the provider variables of
// the providers its `provider_key` settings name, both settings read from `taken_yaml` (the
// sections the derived configuration takes over). A name beginning or ending with "*"
// matches every variable ending or beginning with the rest. Each kept line ends with a line
// feed.
std::string derived_env(const EnvFile& file, std::string_view owner_env,
                        std::string_view taken_yaml);

// The hosts of the HTTPS base URLs that the YAML text sets under any of `url_keys`, in
// order, without duplicates.
std::vector<std::string> url_hosts(const Strings& url_keys, std::string_view yaml);

// The scalar value of a `name: value` line (also as a list item "- name: value"), quotes and
// a trailing comment removed; nothing for another key or an empty value.
std::optional<std::string> setting_value(std::string_view line, std::string_view name);

}  // namespace parlox_runtime::run_home
