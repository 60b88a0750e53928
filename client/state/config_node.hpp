// The node's place as the [node] table of config.toml gives it, read by the node link, the
// node's HTTP client and the owner API client.
#pragma once

#include <string>
#include <string_view>

namespace parlox_client::config {

// Where the node is: its domain (the signature's authority and the registration proof's
// first text), the HTTP API base URL without a trailing slash, and the WebSocket URL.
struct NodeEndpoint {
  std::string domain;
  std::string api;
  std::string url;

  // "https" when `api` begins with "https://" (case-sensitive), else "http".
  std::string_view scheme() const;
  friend bool operator==(const NodeEndpoint&, const NodeEndpoint&) = default;
};

}  // namespace parlox_client::config
