/*
 * Turns address text into its parts and back. Agent and group parsing share split_at_domain, which
 * settles the size, the single '@' and the domain; each parser then applies its own rule to what
 * stands before the '@'. Parsing works on views of the caller's text until a result is built,
 * which copies the names and the domain into strings.
 */
#include "proto/address.hpp"

namespace parlox_proto::address {
namespace {

bool is_name_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool is_label(std::string_view label) {
  // The empty test comes first because front() and back() on an empty view are undefined.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  for (const char c : label) {
    if (!is_name_byte(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_name(std::string_view text) {
  if (text.size() < 2 || text.size() > 32) {
    return false;
  }
  for (const char c : text) {
    if (!is_name_byte(c)) {
      return false;
    }
  }
  return true;
}

bool is_domain(std::string_view text) {
  if (text.empty() || text.size() > 253) {
    return false;
  }
  while (true) {
    const std::size_t dot = text.find('.');
    // Without a further dot, substr(0, npos) takes all that is left, so the last label is checked
    // before the loop ends. A trailing dot leaves an empty rest, which fails here on the next
    // round.
    if (!is_label(text.substr(0, dot))) {
      return false;
    }
    if (dot == std::string_view::npos) {
      return true;
    }
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_domain(
    std::string_view text) {
  if (text.size() > kMaxAddressSize) {
    return std::nullopt;
  }
  const std::size_t at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view domain = text.substr(at + 1);
  if (!is_domain(domain)) {
    return std::nullopt;
  }
  // Both views point into `text`, which must outlive them. The local part is unchecked and may be
  // empty: "@x" gives "" and "x".
  return std::pair{text.substr(0, at), domain};
}

std::optional<Address> Address::parse(std::string_view text) {
  const auto split = split_at_domain(text);
  if (!split) {
    return std::nullopt;
  }
  const auto [local, domain] = *split;
  const std::size_t dot = local.find('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view agent = local.substr(0, dot);
  const std::string_view owner = local.substr(dot + 1);
  if (!is_name(agent) || !is_name(owner)) {
    return std::nullopt;
  }
  return Address{std::string(agent), std::string(owner), std::string(domain)};
}

std::string Address::to_string() const { return agent + "." + owner + "@" + domain; }

std::optional<GroupAddress> GroupAddress::parse(std::string_view text) {
  const auto split = split_at_domain(text);
  if (!split) {
    return std::nullopt;
  }
  // The expected kind goes into the parse, so an id of another kind, such as "msg_", is refused.
  const auto id = id::Id::parse(id::Kind::kGrp, split->first);
  if (!id) {
    return std::nullopt;
  }
  return GroupAddress{*id, std::string(split->second)};
}

std::string GroupAddress::to_string() const { return id.to_string() + "@" + domain; }

std::optional<Recipient> Recipient::parse(std::string_view text) {
  if (text.size() > 3 && text.starts_with(id::prefix(id::Kind::kGrp))) {
    if (auto group = GroupAddress::parse(text)) {
      return Recipient{std::move(*group)};
    }
    return std::nullopt;
  }
  if (auto agent = Address::parse(text)) {
    return Recipient{std::move(*agent)};
  }
  return std::nullopt;
}

std::string Recipient::to_string() const {
  // An alternative added to the variant needs a to_string() that also returns std::string, or this
  // visit will not compile.
  return std::visit([](const auto& a) { return a.to_string(); }, value);
}

}  // namespace parlox_proto::address
