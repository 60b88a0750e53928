// The resolved, validated configuration of one home: `Settings`, made from the text of
// config.toml by `Settings::parse`, with per-agent settings, workspaces, the node endpoint and
// the user's runtime adjustments. Per-agent lookups and runtime customisation are in
// agent_settings.cpp.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/state/config_duration.hpp"
#include "client/state/config_metering.hpp"
#include "client/state/config_node.hpp"
#include "client/state/error.hpp"
#include "runtime/template.hpp"

namespace parlox_client::config {

enum class OnPeerChange : std::uint8_t { Notify, Pause };

enum class KeyStoreChoice : std::uint8_t { Keychain, File };

struct WakeOnText {
  std::optional<std::string> workspace;
  std::uint8_t level = 1;  // 1 to 4
  std::uint8_t max_hop = 0;
  friend bool operator==(const WakeOnText&, const WakeOnText&) = default;
};

struct AgentSettings {
  std::optional<UsageValidation> usage_validation;
  std::optional<ModelCallBudget> model_call_budget;
  std::optional<std::string> runtime;
  std::optional<std::string> model;
  std::uint8_t max_level = 1;
  std::uint64_t max_concurrency = 1;
  std::uint64_t queue_limit = 20;
  Duration default_timeout{10'800};
  Duration input_timeout{86'400};
  Duration session_idle_release{2'592'000};
  std::uint32_t default_max_turns = 30;
  std::map<std::string, OnPeerChange> on_peer_change;
  std::map<std::string, WakeOnText> wake_on_text;
  friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

struct Workspace {
  std::string name;
  std::filesystem::path path;
  std::vector<std::string> agents;
  std::vector<std::string> contacts;
  std::vector<std::string> net_allow;
  std::vector<std::filesystem::path> trusted_read_dirs;
  std::vector<std::filesystem::path> trusted_write_dirs;
  std::vector<std::string> trusted_env;
  std::map<std::string, std::string> mcp_servers;  // server name -> URL
  std::optional<std::uint8_t> max_level;
  bool browser = false;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

struct Settings {
  std::vector<Workspace> workspaces;
  std::optional<NodeEndpoint> node;
  std::optional<std::filesystem::path> program_path;  // filled by the daemon, never by parse
  std::optional<Duration> attachments_retention;      // "forever" is Duration::max()
  std::optional<Duration> health_check_interval;
  std::map<std::string, AgentSettings> agents;
  std::map<std::string, std::string> runtime_bins;
  std::map<std::string, std::vector<std::filesystem::path>> runtime_read_dirs;
  std::map<std::string, std::vector<std::string>> runtime_net_allow;
  std::optional<KeyStoreChoice> key_store;

  // Reads and validates the text of config.toml; "~" expands to `user_home`. The empty text
  // gives the all-defaults record. Every failure is an `Invalid` error whose text is
  // "config.toml: " and the first failed check's message, except a model-call budget's own
  // validation error, which is returned unchanged. Pure: reads no file, environment or clock.
  [[nodiscard]] static std::expected<Settings, error::Error> parse(
      std::string_view text, const std::filesystem::path& user_home);

  // A copy of the settings of the agent whose address equals `address` byte for byte, or the
  // defaults when there is none.
  AgentSettings agent(std::string_view address) const;

  // The template adjusted by [runtime.<name>] (program, hosts) and, under the desktop App, by
  // the device's own login files; beside it, that runtime's extra read directories. Reads the
  // environment (VEMO_DESKTOP_MANAGED, HOME, VEMO_WORKSPACE_USER_HOME, VEMO_DEVICE_CODEX_DIR,
  // PATH) and tests files at the moment of the call. Cannot fail.
  std::pair<parlox_runtime::template_::Template, std::vector<std::filesystem::path>> customize(
      parlox_runtime::template_::Template tmpl) const;

  // The first workspace, in file order, named `name` whose agents list holds `agent` and one
  // of whose contacts admits `peer` (exactly, by a "*.<namespace>@<domain>" pattern, or as
  // the given `group`). Comparisons are byte for byte.
  const Workspace* workspace_in(std::string_view agent, std::string_view peer,
                                std::optional<std::string_view> group, std::string_view name) const;

  // With `by_name`, the first workspace named `name` whatever its agents and contacts;
  // otherwise `workspace_in`.
  const Workspace* workspace_for_authorization(std::string_view agent, std::string_view peer,
                                               std::optional<std::string_view> group,
                                               std::string_view name, bool by_name) const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// Under the desktop App: points the codex template's login seed and model configuration at
// the device's files (HOME's own when present, else those in `codex_dir`). Does nothing for
// another template or a relative `codex_dir`.
void desktop_codex_login(parlox_runtime::template_::Template& tmpl, std::string_view home,
                         std::string_view codex_dir);

// Under the desktop App: rebases the hermes template's "~/" paths onto the workspace user's
// home (`user_home`) and its configuration onto HOME when HOME holds .hermes/config.yaml, and
// sets HERMES_HOME. Does nothing for another template or a relative `user_home`.
void desktop_hermes_runtime(parlox_runtime::template_::Template& tmpl, std::string_view home,
                            std::string_view user_home);

}  // namespace parlox_client::config
