// Agent and group addresses. An agent address is "agent.owner@domain" (names of 2 to 32
// bytes of a-z, 0-9 and '-'; a node's DNS name; at most 320 bytes in all); a group address
// is "grp_<ULID>@domain". Each has one accepted text, and `to_string` gives exactly it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "proto/id.hpp"

namespace parlox_proto::address {

constexpr std::size_t kMaxAddressSize = 320;

// 2 to 32 bytes, each a-z, 0-9 or '-' (a hyphen may stand anywhere).
bool is_name(std::string_view text);

// 1 to 253 bytes of dot-separated labels, each 1 to 63 bytes of a-z, 0-9 and '-', not
// beginning or ending with '-'. No upper case, no empty label, no underscore.
bool is_domain(std::string_view text);

// The local part and the domain of `text`: refused when longer than 320 bytes, without an
// '@', with a second '@', or when the domain fails `is_domain`.
std::optional<std::pair<std::string_view, std::string_view>> split_at_domain(std::string_view text);

struct Address {
  std::string agent;
  std::string owner;
  std::string domain;

  // "agent.owner@domain", split at the first dot of the local part; both names must pass
  // `is_name` (so a second dot leaves an invalid owner).
  [[nodiscard]] static std::optional<Address> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const Address&, const Address&) = default;
};

struct GroupAddress {
  id::Id id;  // of kind grp_
  std::string domain;

  // "grp_<ULID>@domain".
  [[nodiscard]] static std::optional<GroupAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const GroupAddress&, const GroupAddress&) = default;
};

// The receiver of an envelope: an agent or a group.
struct Recipient {
  std::variant<Address, GroupAddress> value;

  // A text beginning with "grp_" is read only as a group address, any other only as an
  // agent address; a malformed group address is never retried as an agent address.
  [[nodiscard]] static std::optional<Recipient> parse(std::string_view text);
  std::string to_string() const;

  const Address* agent() const { return std::get_if<Address>(&value); }
  const GroupAddress* group() const { return std::get_if<GroupAddress>(&value); }
  friend bool operator==(const Recipient&, const Recipient&) = default;
};

}  // namespace parlox_proto::address
