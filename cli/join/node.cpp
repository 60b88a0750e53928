/*
 * Turns what a person typed for a node into a WebSocket address and ties a home to that one
 * address. The typed text is checked before anything is created on disk. The settings are then
 * looked at twice, once up front for a quick answer and again inside the edit of config.toml,
 * because the file can change in between.
 */
#include "cli/join/node.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "cli/helpers.hpp"
#include "cli/join/config_file.hpp"
#include "client/state/platform.hpp"
#include "proto/brand.hpp"

namespace parlox::join {
namespace {

bool domain_char(char c) {
  // The ":" lets a port through, as in "node.test.com:8443".
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == ':';
}

std::string other_node(std::string_view domain) {
  return fmt::format(
      "这个本地目录已经连着另一个节点（{}）。要接到别的节点，用 --home 另选一个本地目录", domain);
}

}  // namespace

std::expected<std::string, std::string> node_address(std::string_view text) {
  const std::string_view trimmed = parlox_client::platform::trim_space(text);
  // A full address skips the domain check and keeps its own port and path.
  if (trimmed.starts_with("wss://") || trimmed.starts_with("ws://")) {
    return std::string(trimmed);
  }
  std::string_view domain = trimmed;
  if (domain.starts_with("https://")) {
    domain.remove_prefix(8);
  }
  domain = domain.substr(0, domain.find('/'));
  const bool valid = !domain.empty() && domain.find('.') != std::string_view::npos &&
                     std::all_of(domain.begin(), domain.end(), domain_char);
  if (!valid) {
    return std::unexpected(fmt::format("{} 不像一个节点的域名，例如 {}", trimmed, kExampleDomain));
  }
  return fmt::format("wss://{}/v0/ws", domain);
}

std::expected<void, std::string> ensure_node(const std::filesystem::path& home,
                                             std::optional<std::string> node) {
  auto current = settings(home);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  if (!node) {
    if (current->node) {
      return {};
    }
    return std::unexpected(fmt::format("要加入哪个节点？把节点的域名写在后面，例如：{} join {}",
                                       parlox_proto::brand::current().cli, kExampleDomain));
  }
  auto address = node_address(*node);
  if (!address) {
    return std::unexpected(std::move(address.error()));
  }
  if (current->node) {
    if (current->node->url == *address) {
      return {};
    }
    return std::unexpected(other_node(current->node->domain));
  }
  const std::string failure = fmt::format("写不了 {}：", home.string());
  // The home has to exist before edit_config can work on the file inside it.
  if (auto made = parlox_client::create_private_dir(home); !made) {
    return std::unexpected(failure + made.error().message());
  }
  auto user = owner::user_home();
  if (!user) {
    return std::unexpected(std::move(user.error()));
  }
  return edit_config(
      home, failure,
      [&](const std::string& text) -> std::expected<std::optional<std::string>, std::string> {
        // Another command may have named a node since the settings were read.
        auto now = parlox_client::config::Settings::parse(text, *user);
        if (!now) {
          return std::unexpected(now.error().display());
        }
        if (now->node) {
          if (now->node->url == *address) {
            // No new text: the same address is already recorded, so a second [node] table must not
            // be added.
            return std::nullopt;
          }
          return std::unexpected(other_node(now->node->domain));
        }
        std::string out = text;
        // Without this line feed the header would join the last line, as in `store =
        // "file"[node]`, which is not valid TOML.
        if (!out.empty() && !out.ends_with('\n')) {
          out += '\n';
        }
        out += fmt::format("[node]\nurl = {}\n", owner::toml_string(*address));
        return out;
      });
}

}  // namespace parlox::join
