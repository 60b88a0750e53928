// The owner's operations on one of their Agents that need no local state: issuing an
// enrollment token (an Agent registered on another machine) or a migration token (an existing
// Agent moved to another machine), revoking an Agent's key and deleting an Agent for good.
// Each is confirmed in the native window first; `--yes` never skips it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "cli/helpers.hpp"
#include "cli/owner/terminal.hpp"
#include "client/link/owner_api.hpp"
#include "client/state/config.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::agents {

// `address` itself when it is an Agent address; else "{address} 不是一个地址。地址形如
// codex.<你的用户名>@<节点域名>，用 {program} agent list --all 查看".
[[nodiscard]] std::expected<std::string, std::string> checked(std::string_view address);

// A one-use migration token for `address` (checked first). The node's refusal through
// `explain`; a reply without a string "token": "节点没有给出迁移令牌".
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> migration_token(
    const parlox_client::owner_api::OwnerApi& client, std::string address);

// `agent token` (with `moving`, the migration form): the token alone on `terminal.out`, what it
// is for on `terminal.err`. A refused window fails with "没有确认，没有发令牌".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> token(
    std::filesystem::path home, parlox_client::config::Settings settings,
    agent_command::Token command, const owner::Terminal& terminal, owner::AppCells app);

// `agent revoke`: a refused window prints "没有吊销。" and succeeds.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> revoke(
    std::filesystem::path home, parlox_client::config::Settings settings,
    agent_command::Revoke command, const owner::Terminal& terminal, owner::AppCells app);

// `agent delete`: a refused window prints "没有删除。" and succeeds.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> delete_agent(
    std::filesystem::path home, parlox_client::config::Settings settings,
    agent_command::Delete command, const owner::Terminal& terminal, owner::AppCells app);

// The three commands as the dispatcher runs them, on `runtime` (a private context when null).
[[nodiscard]] std::expected<void, std::string> run_token(const std::filesystem::path& home,
                                                         const agent_command::Token& command,
                                                         boost::asio::io_context* runtime);
[[nodiscard]] std::expected<void, std::string> run_revoke(const std::filesystem::path& home,
                                                          const agent_command::Revoke& command,
                                                          boost::asio::io_context* runtime);
[[nodiscard]] std::expected<void, std::string> run_delete(const std::filesystem::path& home,
                                                          const agent_command::Delete& command,
                                                          boost::asio::io_context* runtime);

}  // namespace parlox::agents
