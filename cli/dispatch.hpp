// Dispatch: the one runner that carries out each parsed command, given the start-up context.
// A command whose runner is not part of this build fails with "该命令尚未实现".
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/cli.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

inline constexpr std::string_view kNotImplemented = "该命令尚未实现";
inline constexpr std::string_view kAgentLimitWithdrawn =
    "已取消 Agent 单独授权。请使用 friend default 或 friend level 设置好友授权。";

// What start-up hands to dispatch.
struct DispatchContext {
  std::filesystem::path home;                  // absolute
  bool desktop = false;                        // App mode
  boost::asio::io_context* runtime = nullptr;  // where runners spawn their tasks
  std::FILE* out = stdout;                     // the dispatcher's own output
};

// A failed command: the text and the exit status. Status 1 failures are printed after the
// program name and ": "; status 2 ends start-up style, the text alone.
struct Failure {
  std::string text;
  int status = 1;
};

// Runs `command` to completion and gives its outcome.
[[nodiscard]] std::expected<void, Failure> dispatch(const DispatchContext& context,
                                                    Command command);

}  // namespace parlox
