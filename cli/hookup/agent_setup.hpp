// `agent setup <ADDRESS>`: hooks an Agent of this machine up to its runtime again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/hookup/hookup.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox {

// Finds the Agent's record and runtime, checks the runtime as the daemon does (saying why it
// cannot take tasks; one missing or unusable has none of its own commands run) and runs the
// hook-up, which reports on `ctx.out`.
// Errors: the home's open and store texts, "本机没有 {} 这个 Agent。用 {} agent list 查看",
// "不认识运行时 {}".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> agent_setup(
    std::filesystem::path home, std::string address, HookContext ctx);

// The command's runner: this program, the mode and the skill taken from the process.
[[nodiscard]] std::expected<void, std::string> run_agent_setup(const std::filesystem::path& home,
                                                               std::string_view address,
                                                               std::FILE* out,
                                                               boost::asio::io_context* runtime);

}  // namespace parlox
