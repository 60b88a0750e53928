/*
 * Presents two fakes, one for HTTP and one for WebSocket, as a single node with one domain and one
 * set of Agents. The constructor installs a handler on the HTTP side that passes requests to
 * answer(), which takes two routes and returns nullopt for the rest. Registering an Agent reaches
 * both fakes and the owner map; contact lists are then computed per request from that map and the
 * grants, both guarded by mu_.
 */
#include "testkit/embedded_node.hpp"

#include <nlohmann/json.hpp>

namespace parlox_testkit {

namespace {

FakeNodeWs::Options relay_options(const std::string& domain) {
  FakeNodeWs::Options options;
  options.domain = domain;
  options.relay = true;
  return options;
}

// "agent.owner@domain" -> "owner".
std::string owner_of(const std::string& address) {
  const auto dot = address.find('.');
  const auto at = address.find('@');
  return dot == std::string::npos || at == std::string::npos || at < dot
             ? std::string()
             : address.substr(dot + 1, at - dot - 1);
}

nlohmann::json grant_object(const EmbeddedNode::Grant& grant) {
  nlohmann::json out = {{"authorization_model", "owner_friend_v2"},
                        {"in_force", true},
                        {"level", grant.level},
                        {"status", "active"}};
  // Tests whether a quota was given, not its value, so a quota of 0 is still written out.
  if (grant.wakes_per_hour) {
    out["max_wakes_per_hour"] = *grant.wakes_per_hour;
  }
  return out;
}

}  // namespace

EmbeddedNode::EmbeddedNode(std::string domain)
    : http_(FakeNode::Options{domain}), ws_(relay_options(domain)) {
  http_.set_handler([this](const FakeNode::Request& r) { return answer(r); });
}

std::string EmbeddedNode::config_section() const {
  return "[node]\nurl = \"" + url() + "\"\ndomain = \"" + domain() + "\"\napi_url = \"" + api() +
         "\"\n";
}

void EmbeddedNode::add_agent(const std::string& address,
                             const std::array<unsigned char, 32>& public_key) {
  http_.add_agent(address, public_key);
  ws_.add_agent(address, public_key);
  std::lock_guard lock(mu_);
  owners_[address] = owner_of(address);
}

void EmbeddedNode::grant(const std::string& granter, const std::string& grantee,
                         const std::string& level, std::optional<std::int64_t> wakes_per_hour) {
  std::lock_guard lock(mu_);
  // The pair is ordered, so each direction is its own grant. Granting again replaces level and
  // quota together: leaving the quota out clears an earlier one.
  grants_[{granter, grantee}] = Grant{level, wakes_per_hour};
}

std::optional<FakeNode::Reply> EmbeddedNode::answer(const FakeNode::Request& r) const {
  // Without a query, find gives npos and substr keeps the whole target.
  const std::string path = r.target.substr(0, r.target.find('?'));
  const bool contacts = r.method == "GET" && path == "/v0/contacts";
  const bool poll = r.method == "POST" && path == "/v0/workspaces/poll";
  if (!contacts && !poll) {
    return std::nullopt;
  }
  // The fake node has already refused a signature that does not check out.
  if (!r.is_signed) {
    return error_reply(401, "unauthorized", "a signed request is required");
  }
  if (poll) {
    return FakeNode::Reply{200, R"({"commands":[]})", {}};
  }
  std::lock_guard lock(mu_);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [address, owner] : owners_) {
    // The signer is left out of its own list.
    if (address == r.signer) {
      continue;
    }
    nlohmann::json contact = {{"address", address}, {"kind", "agent"}, {"owner", owner}};
    // Keys are (granter, grantee), so the two lookups swap the addresses. A contact without a
    // grant in a direction simply lacks that member.
    if (auto by_me = grants_.find({r.signer, address}); by_me != grants_.end()) {
      contact["granted_by_me"] = grant_object(by_me->second);
    }
    if (auto to_me = grants_.find({address, r.signer}); to_me != grants_.end()) {
      contact["granted_to_me"] = grant_object(to_me->second);
    }
    list.push_back(std::move(contact));
  }
  return FakeNode::Reply{200, nlohmann::json{{"contacts", std::move(list)}}.dump(), {}};
}

}  // namespace parlox_testkit
