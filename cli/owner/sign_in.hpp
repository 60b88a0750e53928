// The owner's sign-in: with a code the owner already has, or with one the node mails or texts
// (or, on a node without mail and SMS, an invite or login code typed at the first question).
// A new account is asked its user name and names once each. Questions are asked only while
// standard input is a terminal; otherwise the run fails with the option to add.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "proto/json.hpp"

namespace parlox::owner {

inline constexpr std::string_view kNoSessionToken = "节点没有给出会话令牌";

// Whether the node's public policies say it signs owners in with invite and login codes
// ("policies"."access_codes" is true). Every failure reads as false.
[[nodiscard]] boost::asio::awaitable<bool> hands_out_access_codes(
    const parlox_client::owner_api::OwnerApi& client);

// The contact of `--phone` or `--email` (exactly one): `contact`'s object, its texts passing
// through. An e-mail without "@": "这不像一个邮箱"; both or neither: "用 --phone 或 --email
// 给出一种联系方式".
[[nodiscard]] std::expected<parlox_proto::json::Value, std::string> given_contact(
    const std::optional<std::string>& phone, const std::optional<std::string>& email);

// What the owner gave besides the contact.
struct SignInOptions {
  std::optional<std::string> code{};
  std::optional<std::string> username{};
  std::optional<std::string> first_name{};
  std::optional<std::string> last_name{};
  std::optional<std::string> nickname{};
};

// Signs in with `contact` and saves the session token in `home` (replacing any earlier one);
// gives the node's verify reply. Errors are ready texts: the instructions for a run that is
// not on a terminal, the node's refusal through `explain`, kNoSessionToken for a reply whose
// "session_token" is not a session token (the old file is kept), "没能保存登录状态：" + the
// system's text, and the texts of `ask`.
[[nodiscard]] boost::asio::awaitable<std::expected<parlox_proto::json::Value, std::string>> sign_in(
    std::filesystem::path home, const parlox_client::owner_api::OwnerApi& client,
    parlox_proto::json::Value contact, SignInOptions options, const Terminal& terminal);

}  // namespace parlox::owner
