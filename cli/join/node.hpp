// Which node a home belongs to: `join` and setup name it once, as a domain or a full WebSocket
// address, and it is recorded as the [node] entry of config.toml; a home never moves to a second
// node.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::join {

// The example domain of the help and refusal texts.
inline constexpr std::string_view kExampleDomain = "node.example.com";

// The WebSocket address of a node text: a "wss://" or "ws://" address as given (trimmed);
// otherwise a domain, an "https://" in front and a path behind it ignored, given as
// "wss://{domain}/v0/ws". Refused (not a domain of ASCII letters, digits, ".", "-" and ":" with
// at least one "."): "{text} 不像一个节点的域名，例如 node.example.com".
[[nodiscard]] std::expected<std::string, std::string> node_address(std::string_view text);

// Makes sure the home names a node: without `node`, one must already be configured; with it,
// the configured one must be the same address, or, when there is none, [node] is appended to
// config.toml (the home created, 0700). Errors: the settings' text, "要加入哪个节点？…",
// node_address's, "这个本地目录已经连着另一个节点（{domain}）。…", "写不了 {home}：{why}".
[[nodiscard]] std::expected<void, std::string> ensure_node(const std::filesystem::path& home,
                                                           std::optional<std::string> node);

}  // namespace parlox::join
