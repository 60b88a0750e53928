// config.toml as written: the raw records that the TOML reader fills, with every key's TOML
// type checked and nothing else. Settings::parse resolves and validates them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/state/config_metering.hpp"

namespace parlox_client::config {

using Texts = std::vector<std::string>;

struct RawKeys {
  std::optional<std::string> store;
};

struct RawService {
  std::optional<std::string> health_check_interval;
};

struct RawArchive {
  std::optional<std::string> attachments_retention;
};

struct RawNode {
  std::string url;
  std::optional<std::string> domain;
  std::optional<std::string> api_url;
};

struct RawWake {
  std::optional<std::string> level;
  std::optional<std::string> workspace;
  std::optional<std::uint8_t> max_hop;
};

struct RawPeer {
  std::optional<std::string> on_peer_change;
  std::optional<RawWake> wake_on_text;
};

struct RawAgent {
  std::optional<UsageValidation> usage_validation;
  std::optional<ModelCallBudget> model_call_budget;
  std::string address;
  std::optional<std::string> runtime;
  std::optional<std::string> model;
  std::optional<std::string> max_level;
  std::optional<std::uint64_t> max_concurrency;
  std::optional<std::uint64_t> queue_limit;
  std::optional<std::string> default_timeout;
  std::optional<std::uint32_t> default_max_turns;
  std::optional<std::string> input_timeout;
  std::optional<std::string> session_idle_release;
  std::map<std::string, RawPeer> peer;  // ascending byte order of the peer address
};

struct RawMcpServer {
  std::string url;
};

struct RawWorkspace {
  std::string name;
  std::string path;
  Texts agents;
  Texts contacts;
  std::optional<std::string> max_level;
  Texts net_allow;
  Texts trusted_read_dirs;
  Texts trusted_write_dirs;
  Texts trusted_env;
  std::map<std::string, RawMcpServer> mcp_servers;  // ascending name order
  bool browser = false;
};

struct RawRuntime {
  std::optional<std::string> bin;
  Texts read_dirs;
  Texts net_allow;
};

struct RawSettings {
  std::optional<RawKeys> keys;
  std::optional<RawService> service;
  std::optional<RawArchive> archive;
  std::optional<RawNode> node;
  std::vector<RawAgent> agent;
  std::vector<RawWorkspace> workspace;
  std::map<std::string, RawRuntime> runtime;  // ascending name order
};

// Reads `text` as TOML into the raw records. Fails with the reader's own message (without the
// "config.toml: " prefix) on a syntax error, a value of the wrong type or range, a missing
// required key, or an unknown key in `wake_on_text`, `usage_validation` or
// `model_call_budget`. Other unknown keys are ignored.
[[nodiscard]] std::expected<RawSettings, std::string> read_raw(std::string_view text);

}  // namespace parlox_client::config
