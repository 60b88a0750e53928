// The `friend` command: finding people, friend requests, the friend list with aliases, and
// what friends' Agents may ask of the owner's: the default level, a level per friend and rules
// per Agent. Everything lives on the node; what widens access is confirmed in the native
// window first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"
#include "cli/explain.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/endpoints.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"
#include "proto/json.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::friends {

// `friend` is a keyword: the friend's user name is `friend_name` throughout.
namespace friend_command {
struct Default {
  std::optional<std::string> level{};
};
struct Inherit {
  std::string friend_name{};
};
struct Search {
  std::string query{};
};
struct Add {
  std::string who{};
  std::string level = "L1";
  std::optional<std::string> note{};
  bool yes = false;
};
struct Requests {};
struct Accept {
  std::string request{};
  std::string level = "L1";
  std::optional<std::string> alias{};
  bool yes = false;
};
struct Decline {
  std::string request{};
};
struct List {};
struct Level {
  std::string friend_name{};
  std::string level{};
};
struct Alias {
  std::string friend_name{};
  std::string name{};
};
struct Remove {
  std::string friend_name{};
  bool yes = false;
};
struct Exclude {
  std::string agent{};
  std::optional<std::string> from{};
};
struct Only {
  std::string agent{};
  std::string friend_name{};
  std::vector<std::string> with{};
};
struct Reset {
  std::string agent{};
  std::optional<std::string> friend_name{};
};
}  // namespace friend_command

using FriendCommand =
    std::variant<friend_command::Default, friend_command::Inherit, friend_command::Search,
                 friend_command::Add, friend_command::Requests, friend_command::Accept,
                 friend_command::Decline, friend_command::List, friend_command::Level,
                 friend_command::Alias, friend_command::Remove, friend_command::Exclude,
                 friend_command::Only, friend_command::Reset>;

inline constexpr std::string_view kBadLevel = "等级写成 L1、L2、L3 或 L4";

// The parsed subcommand of `friend` (its matches); an unknown name fails with the parser's
// wording.
[[nodiscard]] std::expected<FriendCommand, std::string> friend_command_of(const args::Matches& m);

// Runs one `friend` subcommand for `home` (the body of the `friend` command): results on
// `terminal.out`, questions on `terminal.err`. Every failure is a ready text; a refusal is none.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run(
    std::filesystem::path home, parlox_client::config::Settings settings, FriendCommand command,
    const owner::Terminal& terminal, owner::AppCells app);

// The `friend` command as the dispatcher runs it, on `runtime` (a private context when null)
// with the process's standard streams.
[[nodiscard]] std::expected<void, std::string> run_friend(const std::filesystem::path& home,
                                                          const args::Matches& command,
                                                          boost::asio::io_context* runtime);

// The people the node finds for `query` (trimmed, encoded), in its order.
[[nodiscard]] boost::asio::awaitable<std::expected<parlox_proto::json::Array, std::string>> search(
    const parlox_client::owner_api::OwnerApi& client, std::string_view query);

// The first incoming (or, without `incoming`, outgoing) request whose id, or requester (or
// addressee), equals `request` trimmed; else the text that points to `friend requests`.
[[nodiscard]] boost::asio::awaitable<std::expected<parlox_proto::json::Value, std::string>>
find_request(const parlox_client::owner_api::OwnerApi& client, std::string_view request,
             bool incoming);

// One person as a line: user name, name, nickname and where the two stand.
[[nodiscard]] std::string describe_person(const parlox_proto::json::Value& person);

// The typed level trimmed and in capitals, one of L1 to L4; else kBadLevel.
[[nodiscard]] std::expected<std::string, std::string> checked_level(std::string_view typed);

// What a level lets friends' Agents do, in words.
[[nodiscard]] std::string_view meaning(std::string_view level);

// One of the owner's Agents: a text with "@" is taken as its address without asking the node;
// a name must be the name of exactly one of the owner's Agents.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> my_agent(
    const parlox_client::owner_api::OwnerApi& client, std::string_view agent);

using owner::plain;
using owner::endpoints::url_encode;

}  // namespace parlox::friends
