/*
 * Builds the owner API's request paths from fixed patterns and outside values. The named endpoint
 * functions hand their pattern and values to `path`, which passes each value through `segment` for
 * refusal or encoding; the people search goes through `url_encode` instead, with a stricter set of
 * kept characters. Both encoders share `percent_encode` and differ only in the predicate they give
 * it. Nothing here keeps state.
 */
#include "cli/owner/endpoints.hpp"

#include <fmt/format.h>

#include "cli/explain.hpp"
#include "client/state/platform.hpp"

namespace parlox::owner::endpoints {
namespace {

// Explicit ASCII ranges keep the result independent of the locale, which `std::isalnum` would not
// be.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// "/", "?", "#" and "%" are absent from the kept set: the first three would end the segment, and a
// kept "%" would let a typed "%2F" pass as an encoded slash. It becomes "%252F" instead.
bool segment_char(unsigned char c) {
  constexpr std::string_view kKept = "!$&'()*+,;=:@";
  return unreserved(c) || kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

template <typename Keep>
std::string percent_encode(std::string_view text, Keep keep) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // `char` may be signed, so without the cast a byte such as 0xC3 could be negative and format
    // wrongly. The UTF-8 bytes of "é" become "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> segment(std::string_view value) {
  // Encoding cannot help with the dot names, since "." is a kept character and they would come out
  // unchanged.
  if (value.empty() || value == "." || value == "..") {
    return std::unexpected(fmt::format("“{}”不能用在请求路径里", plain(value)));
  }
  return percent_encode(value, segment_char);
}

std::expected<std::string, std::string> path(std::string_view pattern,
                                             std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t at = 0;;) {
    const std::size_t hole = pattern.find("{}", at);
    // Surplus values are ignored, and with too few values the remaining "{}" stays in the result,
    // so the counts must match at the call.
    if (hole == std::string_view::npos || next == values.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, hole - at));
    auto piece = segment(*next++);
    if (!piece) {
      return std::unexpected(std::move(piece.error()));
    }
    out += *piece;
    // The search resumes in the pattern, not in the output, so inserted text is not scanned for
    // holes. With values "a" and "b/c", "/v0/owner/grants/{}/{}" gives "/v0/owner/grants/a/b%2Fc".
    at = hole + 2;
  }
}

std::string url_encode(std::string_view text) { return percent_encode(text, unreserved); }

std::string people(std::string_view query) {
  // Here "&", "+" and "=" are encoded too, so the text cannot add a second query parameter: "a&b"
  // becomes "a%26b".
  return "/v0/owner/people?q=" + url_encode(parlox_client::platform::trim_space(query));
}

Built migration_tokens(std::string_view address) {
  return path("/v0/owner/principals/{}/migration-tokens", {address});
}
Built revoke_key(std::string_view address) {
  return path("/v0/owner/principals/{}/revoke-key", {address});
}
Built principal(std::string_view address) { return path("/v0/owner/principals/{}", {address}); }
Built pairing(std::string_view code) { return path("/v0/owner/pairings/{}", {code}); }
Built pairing_approve(std::string_view code) {
  return path("/v0/owner/pairings/{}/approve", {code});
}
Built pairing_deny(std::string_view code) { return path("/v0/owner/pairings/{}/deny", {code}); }
Built grant(std::string_view agent, std::string_view peer) {
  return path("/v0/owner/grants/{}/{}", {agent, peer});
}
Built friend_request_accept(std::string_view id) {
  return path("/v0/owner/friend-requests/{}/accept", {id});
}
Built friend_request_decline(std::string_view id) {
  return path("/v0/owner/friend-requests/{}/decline", {id});
}
Built friend_of(std::string_view username) { return path("/v0/owner/friends/{}", {username}); }
Built group(std::string_view group) { return path("/v0/owner/groups/{}", {group}); }
Built group_invite(std::string_view group) {
  return path("/v0/owner/groups/{}/invitations", {group});
}
Built group_invitation_accept(std::string_view invitation) {
  return path("/v0/owner/group-invitations/{}/accept", {invitation});
}
Built group_invitation_decline(std::string_view invitation) {
  return path("/v0/owner/group-invitations/{}/decline", {invitation});
}
Built group_member(std::string_view group, std::string_view member) {
  return path("/v0/owner/groups/{}/members/{}", {group, member});
}
Built group_admin_transfers(std::string_view group) {
  return path("/v0/owner/groups/{}/admin-transfers", {group});
}
Built admin_transfer_accept(std::string_view transfer) {
  return path("/v0/owner/group-admin-transfers/{}/accept", {transfer});
}
Built admin_transfer_decline(std::string_view transfer) {
  return path("/v0/owner/group-admin-transfers/{}/decline", {transfer});
}
Built group_close(std::string_view group) { return path("/v0/owner/groups/{}/close", {group}); }
// The pattern ends in "/" so that the last segment can be appended by hand. `kAllMembers` is
// already encoded and must bypass `segment`, which would turn "%2A" into "%252A". An empty `peer`
// string is refused, not taken to mean everyone; only an absent one does that.
Built group_grant(std::string_view group, std::string_view agent,
                  std::optional<std::string_view> peer) {
  auto head = path("/v0/owner/groups/{}/grants/{}/", {group, agent});
  if (!head || !peer) {
    return head ? *head + std::string(kAllMembers) : head;
  }
  auto tail = segment(*peer);
  if (!tail) {
    return std::unexpected(std::move(tail.error()));
  }
  return *head + *tail;
}

}  // namespace parlox::owner::endpoints
