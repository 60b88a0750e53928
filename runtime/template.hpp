// The template of one agent runtime: everything that differs between runtimes, as data
// (programs, arguments per mode and grant level, environment, private-home files, MCP and
// plugin registration, health checks, result rules), and the pure operations that turn a
// template and one run's values into the processes to start.
// The namespace is `template_` because `template` is a C++ keyword.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/message.hpp"
#include "runtime/include_config.hpp"
#include "runtime/result.hpp"

namespace parlox_runtime::template_ {

using Level = parlox_proto::message::Level;
using parlox_proto::message::level_word;

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

// One process to start.
struct Invocation {
  std::string program;
  Strings args;
  std::optional<std::string> stdin_text;  // the prompt, when the template passes it that way
  Env env;
  friend bool operator==(const Invocation&, const Invocation&) = default;
};

// How a run learns its MCP servers.
enum class McpDelivery : std::uint8_t {
  kConfigFile = 0,  // mcp.json in the scratch directory, named by "{mcp_config}"
  kOverrides = 1,   // "-c" override arguments
  kOwnConfig = 2,   // written into the runtime's own configuration in the private home
};

// How viewable image attachments reach the runtime.
struct ImageInput {
  enum class Kind : std::uint8_t { kReadFromPath, kNotSupported, kArgument };
  Kind kind = Kind::kNotSupported;
  std::string argument;  // kArgument: given before each image's path, e.g. "-i"
  friend bool operator==(const ImageInput&, const ImageInput&) = default;
};

// What renewing a login changes in its file, as JSON pointers ("/a/b"; a component "*" stands
// for every member at that place). A run can write its copy of the file: only these members
// ever go back to the owner's file.
struct Renewal {
  Strings tokens;    // the renewed members (tokens and their times)
  Strings accounts;  // members naming the login's account, which a renewal keeps
  friend bool operator==(const Renewal&, const Renewal&) = default;
};

// An owner file copied into the private runtime home.
struct Seed {
  std::string from;        // owner path, "~/" allowed
  std::string to;          // inside the private home
  bool sync_back = false;  // a login file: a renewal during the run is written back
  Renewal renewal = {};    // with `sync_back`: what of the copy a renewal may change
  friend bool operator==(const Seed&, const Seed&) = default;
};

// A symbolic link made in the private runtime home.
struct Link {
  std::string name;    // inside the private home
  std::string target;  // "~/" allowed
  friend bool operator==(const Link&, const Link&) = default;
};

// A file generated into the private home; "{cwd}" in `content` stands for the run directory,
// "{home}" for the private home itself.
struct HomeFile {
  std::string path;
  std::string content;
  friend bool operator==(const HomeFile&, const HomeFile&) = default;
};

// A configuration file derived from the owner's own one.
struct HomeConfig {
  std::string file;       // name in the private home
  std::string user_file;  // the owner's file, "~/" allowed
  Strings keys;           // top-level keys taken over
  std::string appended;   // added at the end
  friend bool operator==(const HomeConfig&, const HomeConfig&) = default;
};

// A dotenv file derived from the owner's own one.
struct EnvFile {
  std::string file;                         // path in the private home
  std::string user_file;                    // the owner's dotenv file, "~/" allowed
  Strings names;                            // variables taken over
  Strings setting_names;                    // runtime settings whose values name further variables
  std::optional<std::string> provider_key;  // the setting that names a model provider
  // provider -> its variables; the row "*" serves every other provider, with "{PROVIDER}"
  // standing for the provider's name.
  std::map<std::string, Strings> provider_vars;
  friend bool operator==(const EnvFile&, const EnvFile&) = default;
};

struct ModelCatalog {
  std::string url;   // address of the JSON catalogue
  std::string file;  // name in the private home
  std::string env;   // variable that names the file to the runtime
  friend bool operator==(const ModelCatalog&, const ModelCatalog&) = default;
};

// The runtime's long-running local server, started beside a run.
struct ServerSpec {
  Strings args;
  friend bool operator==(const ServerSpec&, const ServerSpec&) = default;
};

// Registration of this program as MCP server through the runtime's own command line.
struct McpInstall {
  Strings add_args;
  Strings remove_args;  // empty: the runtime has no removal command
  Env env;              // used unchanged, no placeholders
  friend bool operator==(const McpInstall&, const McpInstall&) = default;
};

// Registration of this program as MCP server by editing a file of the runtime.
struct McpInstallFile {
  std::string file;  // "~/" allowed
  std::string key;   // the member or key that holds the servers
  friend bool operator==(const McpInstallFile&, const McpInstallFile&) = default;
};

struct McpInstallCommands {
  Invocation add;
  std::optional<Invocation> remove;
  friend bool operator==(const McpInstallCommands&, const McpInstallCommands&) = default;
};

struct PluginStep {
  Strings args;  // "{market_dir}", "{marketplace}", "{plugin}"
  bool flag = false;
  friend bool operator==(const PluginStep&, const PluginStep&) = default;
};

struct PluginInstall {
  std::string dir_name;  // made under `plugins` in this program's home
  std::string marketplace;
  std::string plugin;
  std::vector<PluginStep> steps;
  Env env;
  friend bool operator==(const PluginInstall&, const PluginInstall&) = default;
};

// One model setting read from the runtime's configuration: its key and the arguments that
// carry it ("{value}").
struct ModelSetting {
  std::string key;
  Strings args;
  friend bool operator==(const ModelSetting&, const ModelSetting&) = default;
};

// How a run selects the model.
struct ModelSpec {
  Strings args;            // contain "{model}"
  std::string config_key;  // top-level key of the runtime's configuration; may be empty
  std::vector<ModelSetting> settings;
  std::optional<std::string> config_file;  // the runtime's own configuration, "~/" allowed

  // The model arguments of a run: the given model, else the configuration's `config_key`,
  // when it passes `plain_setting`; then every setting found in `config` as a plain value.
  // Without both a model and a configuration text the list is empty.
  Strings launch_args(std::optional<std::string_view> config,
                      std::optional<std::string_view> model) const;

  friend bool operator==(const ModelSpec&, const ModelSpec&) = default;
};

// The values of one run; each placeholder fails with MissingValue when its value is absent.
struct Values {
  std::optional<std::string> prompt;
  std::optional<std::string> workspace;
  std::optional<std::string> scratch;
  std::optional<std::string> session_id;
  std::optional<std::string> mcp_config;
  std::optional<std::string> result_file;
  std::optional<std::string> address;
  std::optional<std::string> parlox;  // the path of this program
  std::optional<std::string> home;    // this program's home directory
  std::optional<std::string> state_dir;
  Strings mcp_servers;  // names of the MCP servers the run may use
  std::optional<std::string> secret;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::uint32_t> max_turns;
  std::optional<std::uint16_t> local_port;
};

// The calling operation's part of a substitution: the MCP tools text and the level name.
struct Context {
  std::string mcp_tools;
  std::optional<std::string> level;
};

struct TemplateError {
  enum class Kind : std::uint8_t { kUnsupportedLevel, kMissingValue, kUnknownPlaceholder };
  Kind kind;
  std::string name;   // the placeholder name, or the runtime name for kUnsupportedLevel
  std::string level;  // kUnsupportedLevel only

  static TemplateError unsupported_level(std::string runtime, std::string level);
  static TemplateError missing_value(std::string name);
  static TemplateError unknown_placeholder(std::string name);

  // "runtime codex does not support level L2",
  // "the template uses {level} but no value was given for it",
  // "the template uses an unknown placeholder {x}".
  std::string display() const;

  friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

// Any other number behaves as kCheck.
enum class Mode : std::uint8_t { kNew = 0, kResume = 1, kCheck = 2 };

struct Template {
  std::string name;     // the catalogue key, as stored for an Agent
  std::string program;  // a bare name looked up on PATH, or a path
  Strings candidates;   // absolute paths tried in order when `program` is not on PATH
  Strings new_args;
  Strings resume_args;
  Strings check_args;
  std::map<Level, Strings> level_args;  // a missing level is not supported
  std::optional<std::string> stdin_prompt;
  bool resume_in_same_run_dir = false;
  std::optional<Strings> credentials_export;
  std::optional<ModelCatalog> model_catalog;
  std::optional<ServerSpec> server;
  Env env;  // values may hold placeholders
  McpDelivery mcp_delivery = McpDelivery::kConfigFile;
  std::optional<std::string> mcp_tool_pattern;  // "{server}" stands for a server's name
  result::ResultSpec result;
  ImageInput images;
  std::optional<std::string> config_home_env;
  std::vector<Seed> seeds;
  std::optional<HomeConfig> home_config;
  std::optional<EnvFile> env_file;
  std::optional<include_config::IncludeConfig> include_config;
  Strings empty_files;
  std::vector<HomeFile> home_files;
  Strings home_dirs;
  std::vector<Link> links;
  Strings read_paths;
  Strings lock_paths;  // a component "*" stands for every existing entry there
  Strings auth_dirs;
  Strings deny_write_paths;
  std::vector<Strings> health;  // each run as `program` with these arguments
  std::optional<McpInstall> mcp_install;
  Strings login_env;
  Strings login_files;
  std::optional<McpInstallFile> mcp_install_file;
  std::optional<PluginInstall> plugin_install;
  std::optional<std::string> skills_dir;
  std::optional<include_config::AllowInConfig> allow_in_config;
  std::optional<ModelSpec> model;
  Strings url_keys;
  Strings hosts;
  Strings key_env;

  // The process of one run. kNew and kResume need `level` in `level_args` (else
  // UnsupportedLevel, before anything else) and add its arguments after the mode's; kCheck
  // has no level arguments and no "{level}". `extra` (MCP overrides, model and image
  // arguments) come last and are substituted like the template's own.
  [[nodiscard]] std::expected<Invocation, TemplateError> invocation(
      Mode mode, Level level, const Values& values, std::span<const std::string> extra) const;

  // The runtime's local server; nothing when the template has none.
  [[nodiscard]] std::optional<std::expected<Invocation, TemplateError>> server_invocation(
      const Values& values) const;

  // Whether "{local_port}" occurs in any argument list, the server arguments or an env value.
  bool needs_local_port() const;

  bool supports(Level level) const;
  // The greatest supported level not above `level`.
  std::optional<Level> highest_supported(Level level) const;

  // The commands that register this program as the runtime's MCP server; nothing when the
  // template has no `mcp_install`.
  [[nodiscard]] std::optional<std::expected<McpInstallCommands, TemplateError>>
  mcp_install_commands(const Values& values) const;

  // The plugin installation steps with their flags; nothing without `plugin_install`.
  std::optional<std::vector<std::pair<Invocation, bool>>> plugin_install_commands(
      std::string_view market_dir) const;

  // `result.extract`, then for the runtime named exactly "codex" reading lines and a result
  // file, the completed-turn text of the event stream when no text was found.
  result::Extracted extract_result(std::string_view output,
                                   std::optional<std::string_view> result_file) const;

  friend bool operator==(const Template&, const Template&) = default;
};

// Replaces every placeholder ("{" lower-case letters and "_" "}") of `text`; other brace groups
// are kept. Values are inserted as they are and never scanned again.
[[nodiscard]] std::expected<std::string, TemplateError> substitute(std::string_view text,
                                                                   const Values& values,
                                                                   const Context& context);

// The value of a top-level `key = "..."` (or '...') line before the first table header of a
// runtime's configuration text; nothing for an unquoted or unclosed value. No escapes.
std::optional<std::string> top_level_string(std::string_view config, std::string_view key);

// True when `text` is 1 to 100 bytes of ASCII letters, digits and "-./:@_": safe to put onto a
// runtime's command line or into its configuration unquoted.
bool plain_setting(std::string_view text);

}  // namespace parlox_runtime::template_
