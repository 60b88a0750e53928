// The executor of an Agent whose runtime is "vexo-bot": the desktop App's cloud bot works in a
// cloud workspace of its own, so only one-to-one plain-text tasks at L4 are handed to it, as
// one request over the App's bot socket; the bot's text is the answer. Never fails: every path
// ends in an outcome.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "client/tasks/arms.hpp"
#include "client/tasks/outcome.hpp"
#include "client/tasks/task_row.hpp"

namespace parlox_client::tasks {

class Inner;

inline constexpr std::string_view kBotRefusal =
    "云端 Vexo Bot 当前仅接受 L4 一对一文本任务，请使用 Bot 自己的云工作区。";

// Whether the bot may take `row` (parsed as `read`) for `engine`'s Agent: a one-to-one task at
// L4 of text parts only, with no workspace, output schema or turn limit, for an Agent with
// neither a usage-validation policy nor a model-call budget.
bool bot_may_take(const Inner& engine, const TaskRow& row, const Parsed& read);

// One attempt of `row` (parsed as `read`), begun at `start`; every wait is raced against `arms`.
boost::asio::awaitable<Outcome> bot_attempt(Inner& engine, const TaskRow& row, const Parsed& read,
                                            Arms& arms,
                                            std::chrono::steady_clock::time_point start);

}  // namespace parlox_client::tasks
