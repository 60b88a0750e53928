// The owner API's paths, written once. Fixed paths are constants; a path that carries a value
// typed by the owner or taken from a reply is built by `path`, which percent-encodes the value
// so that it stays one segment of the endpoint it was meant for.
#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace parlox::owner::endpoints {

inline constexpr std::string_view kPolicies = "/.well-known/parlox";
inline constexpr std::string_view kLoginCode = "/v0/owner/login/code";
inline constexpr std::string_view kLoginVerify = "/v0/owner/login/verify";
inline constexpr std::string_view kMe = "/v0/owner/me";
inline constexpr std::string_view kProfile = "/v0/owner/profile";
inline constexpr std::string_view kAccessCodes = "/v0/owner/access-codes";
inline constexpr std::string_view kContactsCode = "/v0/owner/contacts/code";
inline constexpr std::string_view kContactsVerify = "/v0/owner/contacts/verify";
inline constexpr std::string_view kEnrollmentTokens = "/v0/owner/enrollment-tokens";
inline constexpr std::string_view kPrincipals = "/v0/owner/principals";
inline constexpr std::string_view kPairings = "/v0/pairings";
inline constexpr std::string_view kPairingsPoll = "/v0/pairings/poll";
inline constexpr std::string_view kGrants = "/v0/owner/grants";
inline constexpr std::string_view kGrantsPreview = "/v0/owner/grants/preview";
inline constexpr std::string_view kGrantsBatch = "/v0/owner/grants/batch";
inline constexpr std::string_view kFriendRequests = "/v0/owner/friend-requests";
inline constexpr std::string_view kFriends = "/v0/owner/friends";
inline constexpr std::string_view kDefaultLevel = "/v0/owner/authorization/default";
inline constexpr std::string_view kFriendRules = "/v0/owner/friend-rules";
inline constexpr std::string_view kFriendRulesReset = "/v0/owner/friend-rules/reset";
inline constexpr std::string_view kGroups = "/v0/owner/groups";
inline constexpr std::string_view kGroupInvitations = "/v0/owner/group-invitations";

// The peer segment of a group grant that covers every other member: already encoded.
inline constexpr std::string_view kAllMembers = "%2A";

// `value` as one path segment: every byte other than an unreserved character, a sub-delimiter,
// ":" or "@" written as "%" and two upper-case hexadecimal digits, so addresses and identifiers
// stay as they are. An empty value, "." and ".." would name another endpoint and are refused
// with a ready text.
[[nodiscard]] std::expected<std::string, std::string> segment(std::string_view value);

// `pattern` with each "{}" replaced by the next value as a segment (see `segment`); the
// pattern's own text is used as it is. The first refused value's text.
[[nodiscard]] std::expected<std::string, std::string> path(
    std::string_view pattern, std::initializer_list<std::string_view> values);

// `text` for a query string: every byte other than an ASCII letter, a digit, "-", ".", "_" or
// "~" written as "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string url_encode(std::string_view text);

// The people search: "/v0/owner/people?q=" and the trimmed text, `url_encode`d.
[[nodiscard]] std::string people(std::string_view query);

// The parameterised endpoints of the table; each fails only as `path` does.
using Built = std::expected<std::string, std::string>;
[[nodiscard]] Built migration_tokens(std::string_view address);
[[nodiscard]] Built revoke_key(std::string_view address);
[[nodiscard]] Built principal(std::string_view address);
[[nodiscard]] Built pairing(std::string_view code);
[[nodiscard]] Built pairing_approve(std::string_view code);
[[nodiscard]] Built pairing_deny(std::string_view code);
[[nodiscard]] Built grant(std::string_view agent, std::string_view peer);
[[nodiscard]] Built friend_request_accept(std::string_view id);
[[nodiscard]] Built friend_request_decline(std::string_view id);
[[nodiscard]] Built friend_of(std::string_view username);
[[nodiscard]] Built group(std::string_view group);
[[nodiscard]] Built group_invite(std::string_view group);
[[nodiscard]] Built group_invitation_accept(std::string_view invitation);
[[nodiscard]] Built group_invitation_decline(std::string_view invitation);
[[nodiscard]] Built group_member(std::string_view group, std::string_view member);
[[nodiscard]] Built group_admin_transfers(std::string_view group);
[[nodiscard]] Built admin_transfer_accept(std::string_view transfer);
[[nodiscard]] Built admin_transfer_decline(std::string_view transfer);
[[nodiscard]] Built group_close(std::string_view group);
// Without `peer`, the grant covers every other member (kAllMembers).
[[nodiscard]] Built group_grant(std::string_view group, std::string_view agent,
                                std::optional<std::string_view> peer);

}  // namespace parlox::owner::endpoints
