// The one-use enrollment token an Agent registers with, fetched from the owner API with the
// saved session: for `agent add` without a token, the outbound-only registration and
// `agent token`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/helpers.hpp"
#include "client/state/config.hpp"

namespace parlox::owner {

inline constexpr std::string_view kTokenHint = "（也可以用 --token 给出一个已经生成好的注册令牌）";

// POSTs the enrollment-token endpoint (no body) and gives the reply's "token" unchanged.
// Errors: the owner API client's text with "\n" and kTokenHint appended (no session, no node);
// the node's refusal through `explain`; another request failure's text; "节点没有给出注册令牌"
// when "token" is not a JSON string.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> enrollment_token(
    std::filesystem::path home, parlox_client::config::Settings settings, AppCells app);
// The same with App mode as start-up recorded it.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> enrollment_token(
    std::filesystem::path home, parlox_client::config::Settings settings);

}  // namespace parlox::owner
