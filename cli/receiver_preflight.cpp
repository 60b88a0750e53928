/*
 * Opens the home as a client, fetches the outbox of the Agent, runs the preflight through it and
 * prints the reply as pretty JSON. A second function runs the coroutine to its end for callers
 * that are not coroutines themselves.
 */
#include "cli/receiver_preflight.hpp"

#include <fmt/format.h>

#include <utility>

#include "cli/daemon.hpp"
#include "cli/local/home.hpp"
#include "cli/mcp_server.hpp"

namespace parlox::agents {

using Outcome = std::expected<void, std::string>;

boost::asio::awaitable<Outcome> receiver_preflight(std::filesystem::path home,
                                                   agent_command::ReceiverPreflight command,
                                                   std::FILE* out) {
  auto opened = co_await open(std::move(home));
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto& [client, settings] = *opened;
  // Once the client is open, failures are stored here instead of returned at once, so each path
  // still reaches the close of the store below. It starts as success, which the printing branch
  // leaves unchanged.
  Outcome outcome;
  if (auto outbox = co_await client.outbox(command.address); !outbox) {
    outcome = std::unexpected(outbox.error().display());
  } else if (auto reply =
                 co_await outbox->receiver_preflight(*settings.node, std::move(command.purpose));
             !reply) {
    outcome = std::unexpected(reply.error().display());
  } else {
    fmt::print(out, "{}\n", mcp::pretty(*reply));
    std::fflush(out);
  }
  co_await client.store().close();
  co_return outcome;
}

Outcome run_receiver_preflight(const std::filesystem::path& home,
                               const agent_command::ReceiverPreflight& command, std::FILE* out,
                               boost::asio::io_context* runtime) {
  return local::run_on(runtime, receiver_preflight(home, command, out));
}

}  // namespace parlox::agents
