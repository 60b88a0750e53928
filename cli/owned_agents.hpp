// The owner's Agents as the node lists them (GET /v0/owner/principals), in the node's order,
// and their state in words.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/link/owner_api.hpp"
#include "proto/json.hpp"

namespace parlox::agents {

struct OwnedAgent {
  std::string address;
  std::string runtime;  // empty when the node gives none
  bool outbound_only = false;
  std::string state = "offline";
  std::optional<std::string> kid;        // absent unless the node gives a string
  bool has_key = true;                   // false only for "kid": null
  std::optional<std::string> last_seen;  // the node's time text

  // The state in words: "密钥已吊销", "在线（仅发起）", "在线（正忙）", "离线，最后在线 ..." and so
  // on; a state word the client does not know is shown as it is, flattened.
  [[nodiscard]] std::string describe() const;
  // The Agent's name: the address up to its first ".", or the whole address without one.
  [[nodiscard]] std::string_view name() const;
};

// The agents of a principals reply: elements of "principals" whose "kind" is "agent" and whose
// "address" is a string; a reply without that array gives none.
[[nodiscard]] std::vector<OwnedAgent> from_principals(const parlox_proto::json::Value& reply);

// Lists the owner's Agents; the owner API's error is left for the caller to explain.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::vector<OwnedAgent>, parlox_client::error::Error>>
owned_agents(const parlox_client::owner_api::OwnerApi& client);

// A node time cut to the minute: the first 16 bytes with "T" made a blank, then " UTC", when
// the text has at least 16 bytes and the 17th (if any) begins a character; else unchanged.
[[nodiscard]] std::string local_minute(std::string_view time);

}  // namespace parlox::agents
