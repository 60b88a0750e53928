// Whether this machine takes over one of the owner's existing Agents (a new or broken computer:
// the Agent keeps its address, contacts and grants and moves here) instead of registering a
// new one. Asked only of a signed-in owner; lists and messages go to the terminal's error
// stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "cli/owned_agents.hpp"
#include "cli/owner/terminal.hpp"

namespace parlox::setup {

// The Agent to take over, if any, from the owner's Agents in the node's order:
// - `--take-over`: the Agent with exactly that address, without a question (else "你名下没有
//   {}。用 {} agent list --all 查看");
// - `--name`: none, without a question;
// - otherwise a menu of the Agents without a key, and of those with a key, of `runtime` and not
//   among `local` addresses; none without a question when the menu would be empty. Three wrong
//   numbers (or three declined online warnings) give "没有定下来。重新执行 {} setup".
// A question's read error is returned.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<agents::OwnedAgent>, std::string>>
choose_takeover(std::vector<agents::OwnedAgent> owned, std::string runtime,
                std::vector<std::string> local, SetupArgs args, const owner::Terminal& terminal);

}  // namespace parlox::setup
