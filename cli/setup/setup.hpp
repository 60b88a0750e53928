// `setup`, the installation wizard: connects the home to a node, makes the machine known to the
// owner (sign-in, or pairing with a machine already signed in), picks a runtime, registers an Agent
// for it (new, or taken over), optionally with mutual L1 grants, sets up a workspace and installs
// the daemon as a login service. On a machine that already has Agents it first refreshes their
// skills and, unless another runtime is wanted, only offers a restart. Questions go to the
// terminal's error stream, the summary to its output.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"
#include "cli/setup/context.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::setup {

// The whole wizard. Errors: the called steps' texts, "配置里没有要连接的节点", "接替一个已有的
// Agent 要先登录，不能用配对码。", "节点没有给出注册令牌", the explained node refusals and the
// questions' read texts. A failed workspace entry or service installation only warns.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> setup(
    std::filesystem::path home, SetupArgs args, const Context& ctx);

// The command as the dispatcher runs it, with this process's streams, mode and program.
[[nodiscard]] std::expected<void, std::string> run_setup(const std::filesystem::path& home,
                                                         SetupArgs args,
                                                         boost::asio::io_context* runtime);

}  // namespace parlox::setup
