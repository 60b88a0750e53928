// The `group` command: the owner's side of collaboration groups on the node. Listing, creating,
// inviting, answering invitations, leaving and removing members; the admin's edits, hand-over
// and closing; and group grants, which let other members wake one of the owner's Agents.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args.hpp"
#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"
#include "proto/json.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::groups {

namespace group_command {
struct List {};
struct Create {
  std::string agent{};
  std::string title{};
  std::optional<std::string> purpose{};
};
struct Invite {
  std::string group{};
  std::string agent{};
};
struct Invitations {};
struct Accept {
  std::string invitation{};
  std::string level = "L1";
  bool yes = false;
};
struct Decline {
  std::string invitation{};
};
struct Leave {
  std::string group{};
  std::string agent{};
};
struct Remove {
  std::string group{};
  std::string member{};
};
struct Edit {
  std::string group{};
  std::optional<std::string> title{};
  std::optional<std::string> purpose{};
  std::optional<std::uint64_t> max_tokens_per_day{};
  bool no_token_limit = false;
};
struct Transfer {
  std::string group{};
  std::string member{};
  bool yes = false;
};
struct TakeAdmin {
  std::string transfer{};
};
struct DeclineAdmin {
  std::string transfer{};
};
struct Close {
  std::string group{};
  bool yes = false;
};
struct Grant {
  std::string group{};
  std::string agent{};
  std::string peer = "*";
  std::string level{};
};
}  // namespace group_command

using GroupCommand =
    std::variant<group_command::List, group_command::Create, group_command::Invite,
                 group_command::Invitations, group_command::Accept, group_command::Decline,
                 group_command::Leave, group_command::Remove, group_command::Edit,
                 group_command::Transfer, group_command::TakeAdmin, group_command::DeclineAdmin,
                 group_command::Close, group_command::Grant>;

inline constexpr std::string_view kBadLevel = "等级写成 L0、L1、L2、L3 或 L4";
inline constexpr std::string_view kAllOtherMembers = "组里现在的全体其他成员";

// The parsed subcommand of `group` (its matches); an unknown name or a malformed number fails
// with the parser's wording.
[[nodiscard]] std::expected<GroupCommand, std::string> group_command_of(const args::Matches& m);

// Runs one `group` subcommand for `home`: results on `terminal.out`, questions on
// `terminal.err`. Every failure is a ready text; a refusal is none.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> group(
    std::filesystem::path home, parlox_client::config::Settings settings, GroupCommand command,
    const owner::Terminal& terminal, owner::AppCells app);

// The `group` command as the dispatcher runs it, on `runtime` (a private context when null)
// with the process's standard streams.
[[nodiscard]] std::expected<void, std::string> run_group(const std::filesystem::path& home,
                                                         const args::Matches& command,
                                                         boost::asio::io_context* runtime);

// The group's address: a trimmed argument beginning with "grp_" is one already (no request);
// anything else must be the exact title of exactly one of the owner's groups.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> resolve(
    const parlox_client::owner_api::OwnerApi& client, std::string_view group);

// One group record: address, title and tags, purpose, and the members with the owner's own
// marked "* ".
void show(const parlox_proto::json::Value& group, std::FILE* out);

// One pending invitation: who invites which Agent where, the purpose, the members, the id and
// the date it is good until.
void show_invitation(const parlox_proto::json::Value& invitation, std::FILE* out);

// The typed level trimmed and in capitals, one of L0 to L4; else kBadLevel.
[[nodiscard]] std::expected<std::string, std::string> checked_level(std::string_view typed);

// What a level lets the other members do, in words.
[[nodiscard]] std::string_view level_meaning(std::string_view level);

using owner::plain;
using owner::text;

}  // namespace parlox::groups
