/*
 * Turns the node's list of principals into Agents and their state into words for the terminal.
 * owned_agents fetches the reply and hands it to from_principals, which skips unusable elements
 * and keeps a field's default where a value is missing or has the wrong type. describe and name
 * then work on those fields alone, with no further request.
 */
#include "cli/owned_agents.hpp"

#include <fmt/format.h>

#include "cli/explain.hpp"
#include "cli/owner/endpoints.hpp"

namespace parlox::agents {

using parlox_proto::json::Value;

// The order of the tests is the rule: a revoked key hides the state, and outbound_only hides busy
// or degraded, since such an Agent takes no tasks.
std::string OwnedAgent::describe() const {
  if (!has_key) {
    return "密钥已吊销";
  }
  if (outbound_only) {
    return fmt::format("{}（仅发起）", state == "offline" ? "离线" : "在线");
  }
  if (state == "online") {
    return "在线";
  }
  if (state == "busy") {
    return "在线（正忙）";
  }
  if (state == "degraded") {
    return "在线（暂时接不了任务）";
  }
  if (state == "offline") {
    return last_seen ? "离线，最后在线 " + local_minute(*last_seen) : "离线，还没有上过线";
  }
  // A word the node added later reaches the terminal as text, never as control sequences.
  return owner::plain(state);
}

std::vector<OwnedAgent> from_principals(const Value& reply) {
  std::vector<OwnedAgent> agents;
  const Value* principals = reply.get("principals");
  const auto* list = principals == nullptr ? nullptr : principals->if_array();
  if (list == nullptr) {
    return agents;
  }
  // Null stands for both a missing member and one that is not a string, so callers treat the two
  // alike.
  const auto string_of = [](const Value& object, std::string_view key) -> const std::string* {
    const Value* member = object.get(key);
    return member == nullptr ? nullptr : member->if_string();
  };
  for (const Value& item : *list) {
    const std::string* kind = string_of(item, "kind");
    const std::string* address = string_of(item, "address");
    if (kind == nullptr || *kind != "agent" || address == nullptr) {
      continue;
    }
    OwnedAgent agent;
    agent.address = *address;
    if (const auto* runtime = string_of(item, "runtime")) {
      agent.runtime = *runtime;
    }
    // A value such as "y" is no bool and leaves the default false.
    if (const Value* outbound = item.get("outbound_only"); outbound && outbound->if_bool()) {
      agent.outbound_only = *outbound->if_bool();
    }
    if (const auto* state = string_of(item, "state")) {
      agent.state = *state;
    }
    // Null means revoked, a string is kept as the key id, and another type counts as a key with an
    // unknown id. A missing kid leaves has_key true.
    if (const Value* kid = item.get("kid")) {
      agent.has_key = !kid->is_null();
      if (const auto* text = kid->if_string()) {
        agent.kid = *text;
      }
    }
    if (const auto* seen = string_of(item, "last_seen")) {
      agent.last_seen = *seen;
    }
    agents.push_back(std::move(agent));
  }
  return agents;
}

boost::asio::awaitable<std::expected<std::vector<OwnedAgent>, parlox_client::error::Error>>
owned_agents(const parlox_client::owner_api::OwnerApi& client) {
  auto reply = co_await client.get(std::string(owner::endpoints::kPrincipals));
  if (!reply) {
    co_return std::unexpected(reply.error());
  }
  co_return from_principals(*reply);
}

std::string_view OwnedAgent::name() const {
  // Without a dot, find gives npos and substr takes the whole address. The view points into
  // `address`, so it must not outlive the Agent.
  return std::string_view(address).substr(0, address.find('.'));
}

std::string local_minute(std::string_view time) {
  constexpr std::size_t kMinute = 16;
  // In UTF-8 a byte of the form 10xxxxxx continues a character. If the 17th byte is one, as 0x97 &
  // 0xc0 == 0x80, cutting before it would split that character.
  const bool cut =
      time.size() == kMinute ||
      (time.size() > kMinute && (static_cast<unsigned char>(time[kMinute]) & 0xc0) != 0x80);
  if (!cut) {
    return std::string(time);
  }
  std::string out(time.substr(0, kMinute));
  for (char& c : out) {
    if (c == 'T') {
      c = ' ';
    }
  }
  return out + " UTC";
}

}  // namespace parlox::agents
