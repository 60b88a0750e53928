// The desktop App's cloud bot ("vexo-bot"), reached over the HTTP service the App offers on a
// Unix-domain socket in the account's home: `run` hands it one piece of work and takes back
// its plain-text answer, `ready` asks whether it is reachable. Each call builds its own client
// with no proxy, no redirects and no retries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "client/link/http_client.hpp"
#include "client/state/error.hpp"
#include "proto/json.hpp"

namespace parlox_client::vexo_bot {

inline constexpr std::size_t kMaxReply = 131'072;
inline constexpr std::chrono::milliseconds kReadyLimit{2'000};

// "vexo.sock" in `dir` when its metadata can be read, else "vexo-bot.sock" there (even when
// that is missing too).
std::filesystem::path socket_path(const std::filesystem::path& dir);

// The whole seconds of `limit`, never less than 1.
std::uint64_t timeout_s(std::chrono::milliseconds limit);

// An HTTP client bound to the bot's socket in `dir` whose requests take at most `limit`.
// Error: Invalid "无法连接 Vexo Bot 连接器".
[[nodiscard]] std::expected<http::Client, error::Error> client(const std::filesystem::path& dir,
                                                               std::chrono::milliseconds limit);

// POSTs `request` (an object; "timeout_s" is set from `limit`) to "/run" and gives the bot's
// answer text, untrimmed. Errors: Network "Vexo Bot 连接中断或超时，请在 Bot 中核对执行记录"
// (no connection, lost, or out of time), Network "无法读取 Bot 结果"; Invalid "Bot
// 结果超过限制" (over kMaxReply bytes), "Bot 结果不是文本" (not UTF-8), "Vexo Bot 未完成任务
// ({status}) {body}" for any status but 200 or a blank body.
boost::asio::awaitable<std::expected<std::string, error::Error>> run(
    std::filesystem::path dir, parlox_proto::json::Value request, std::chrono::milliseconds limit);

// Whether GET "/ready" answers 200 within kReadyLimit.
boost::asio::awaitable<bool> ready(std::filesystem::path dir);

}  // namespace parlox_client::vexo_bot
