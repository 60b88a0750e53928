// The `owner` command: signing in and out, the profile friends see, the contacts bound to the
// account and access codes; and `widen`, the native consent in front of every owner-API
// request that lets others do more.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"
#include "proto/json.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::owner {

namespace owner_command {
struct Login {
  std::optional<std::string> phone{};
  std::optional<std::string> email{};
  std::optional<std::string> username{};
  std::optional<std::string> first_name{};
  std::optional<std::string> last_name{};
  std::optional<std::string> nickname{};
  std::optional<std::string> code{};
};
struct Profile {
  std::optional<std::string> first_name{};
  std::optional<std::string> last_name{};
  std::optional<std::string> nickname{};
  std::optional<std::string> searchable{};  // "on" or "off"
};
struct Logout {};
struct Show {};
struct Invite {
  std::optional<std::string> phone{};
  std::optional<std::string> email{};
};
struct LoginCode {};
struct Totp {
  std::optional<std::string> code{};
};
struct StepUp {
  std::optional<std::string> code{};
};
struct Bind {
  std::optional<std::string> phone{};
  std::optional<std::string> email{};
  std::optional<std::string> code{};
};
}  // namespace owner_command

using OwnerCommand =
    std::variant<owner_command::Login, owner_command::Profile, owner_command::Logout,
                 owner_command::Show, owner_command::Invite, owner_command::LoginCode,
                 owner_command::Totp, owner_command::StepUp, owner_command::Bind>;

// The parsed subcommand of `owner` (its matches) as a command; an unknown name fails with the
// parser's wording.
[[nodiscard]] std::expected<OwnerCommand, std::string> owner_command_of(const args::Matches& m);

// Runs one `owner` subcommand for `home`: results on `terminal.out`, questions and access-code
// instructions on `terminal.err`; in App mode (`app`) the client is bound to the App's
// account. Every failure is a ready text.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> owner(
    std::filesystem::path home, parlox_client::config::Settings settings, OwnerCommand command,
    const Terminal& terminal, AppCells app);

// The `owner` command as the dispatcher runs it: the home's settings, then `owner` on
// `runtime` (a private context when null) with the process's standard streams, the calling
// thread waiting.
[[nodiscard]] std::expected<void, std::string> run_owner(const std::filesystem::path& home,
                                                         const args::Matches& command,
                                                         boost::asio::io_context* runtime);

// Shows `review` in the native consent window. Allowed: a copy of `client` (same node, session
// and connection pool) to send the confirmed request with; refused: nothing; the window's
// failure: its text.
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::optional<parlox_client::owner_api::OwnerApi>, std::string>>
widen(std::string review, const parlox_client::owner_api::OwnerApi& client,
      const Terminal& terminal);

// POST /v0/owner/access-codes with `body` (none: no body and no content type); the record.
// "not_found" gives the fixed text for a node without access codes; other failures `explain`.
[[nodiscard]] boost::asio::awaitable<std::expected<parlox_proto::json::Value, std::string>>
access_code(const parlox_client::owner_api::OwnerApi& client,
            std::optional<parlox_proto::json::Value> body);

// The instructions that go with an access code, on `err`: for the owner's own login code when
// `for_owner`, else for an invite or for a login code of someone the owner invited.
void explain_access_code(const parlox_client::config::Settings& settings,
                         const parlox_proto::json::Value& record, bool for_owner, std::FILE* err);

// A profile record ("name", "nickname", "searchable") as up to three lines on `out`.
void print_profile(const parlox_proto::json::Value& profile, std::FILE* out);
// One line per element of the record's "identities": kind label and value.
void print_identities(const parlox_proto::json::Value& record, std::FILE* out);

}  // namespace parlox::owner
