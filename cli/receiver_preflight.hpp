// `agent receiver-preflight`: proves to the node that a local Agent can receive through the
// reliable HTTP inbox (storage intact, the Agent's key at hand) and prints the node's final
// answer. Changes nothing locally; the switch itself is approved separately.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

#include "cli/cli.hpp"

namespace boost::asio {
class io_context;
}

namespace parlox::agents {

// Opens `home` as a client, takes the Agent's outbox (its record, its key, the key's kid) and
// runs the preflight with the purpose; the node's final reply as pretty JSON and a line feed
// on `out`. Every failure is the text of the step that failed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> receiver_preflight(
    std::filesystem::path home, agent_command::ReceiverPreflight command, std::FILE* out);

// The command as the dispatcher runs it, on `runtime` (a private context when null).
[[nodiscard]] std::expected<void, std::string> run_receiver_preflight(
    const std::filesystem::path& home, const agent_command::ReceiverPreflight& command,
    std::FILE* out, boost::asio::io_context* runtime);

}  // namespace parlox::agents
