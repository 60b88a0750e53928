// Outbound-only registration in two steps: `agent add --outbound-only` saves a key, begins at the
// node and prints the challenge as one JSON line; the owner's desktop session answers it and
// `agent complete` submits the answer, stores the Agent with a receipt (a repeat with the same
// answer succeeds from the receipt) and hooks the runtime up; `agent cancel-registration`
// drops a registration never submitted, with its key.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/registration.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

// `path` as one POSIX shell word: in single quotes, each single quote written as '"'"'.
[[nodiscard]] std::string shell_quoted(std::string_view path);

// Begin: the JSON line on `ctx.out`, the instructions on `ctx.err`. Errors: "不认识运行时 {}",
// the open and token texts, the client's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> begin_outbound(
    std::filesystem::path home, std::optional<std::string> token, std::string name,
    std::string runtime, bool no_setup, SettleContext ctx);

// Complete: "答案不是有效 JSON：{}" before anything is opened; the client's errors; "运行时模板
// 不存在" after the Agent was stored when its runtime has no template.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> complete_outbound(
    std::filesystem::path home, std::string registration_id, std::string answer, SettleContext ctx);

[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> cancel_outbound(
    std::filesystem::path home, std::string registration_id);

[[nodiscard]] std::expected<void, std::string> run_agent_complete(const std::filesystem::path& home,
                                                                  agent_command::Complete args,
                                                                  boost::asio::io_context* runtime);
[[nodiscard]] std::expected<void, std::string> run_agent_cancel(
    const std::filesystem::path& home, agent_command::CancelRegistration args,
    boost::asio::io_context* runtime);

}  // namespace parlox
