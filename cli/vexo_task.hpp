// `vexo-task`: the desktop App's cloud bot identity as a sender. `send` dispatches one task in
// its name through the App account's daemon and waits briefly for the result; `result` looks
// the result up again. Both go through the daemon's agent tools over its socket, checking
// around every call that the App still has the account it had at start. Output is compact JSON,
// one value per line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/args.hpp"
#include "client/state/desktop_bridge.hpp"

namespace parlox::vexo_task {

inline constexpr std::string_view kUseTheApp = "请使用 Vemo App 提供的入口";
inline constexpr std::string_view kNotEnabled = "当前 Vemo 账号未启用此 Vexo Bot 身份";
inline constexpr std::string_view kGoneBefore = "Vemo App 已退出或切换账号";
inline constexpr std::string_view kGoneAfter = "账号已切换或退出，请在原账号查看任务记录";

struct Send {
  std::string to;
  std::string title;
  std::string text;
  std::string level = "L1";
  std::optional<std::string> workspace;
  std::optional<std::string> thread;
};
struct Result {
  std::string thread;
  std::string task;
};
using Action = std::variant<Send, Result>;

// The action of the parsed subcommand (`send` or `result` with its options).
[[nodiscard]] std::expected<Action, std::string> action(const args::Matches& m);

struct Options {
  int polls = 12;
  std::chrono::milliseconds pause{2'000};  // after every poll without the result
};

// Runs the action for the bot `identity` of the App account `active` under the App data root
// `root` (both null outside App mode, which fails with kUseTheApp before touching a file).
// Failures are the texts the command line prints.
boost::asio::awaitable<std::expected<void, std::string>> run(
    std::string identity, const std::filesystem::path* root,
    const parlox_client::desktop_bridge::Active* active, Action action, std::FILE* out,
    Options options = {});

}  // namespace parlox::vexo_task
