/*
 * Opens a home, reads the agent rows from its store and starts the daemon only if the given
 * address is among them and no row lacks the outbound-only mark. Once the home is open, each
 * refusal before `Daemon::start` closes the store first; the start itself takes over client and
 * settings by move. A launcher is looked up only when the options bring none.
 */
#include "cli/outbound_daemon.hpp"

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "cli/daemon.hpp"
#include "cli/helpers.hpp"
#include "client/daemon/sandboxed_launcher.hpp"

namespace parlox {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::expected<parlox_client::daemon::Daemon, std::string>> outbound_daemon(
    fs::path home, std::string agent, parlox_client::daemon::StartOptions options) {
  auto opened = co_await open(std::move(home));
  if (!opened) {
    co_return std::unexpected(std::move(opened.error()));
  }
  auto& [client, settings] = *opened;
  auto agents = co_await client.store().agents();
  if (!agents) {
    co_await client.store().close();
    co_return std::unexpected(agents.error().display());
  }
  // With no rows `all_outbound` stays true, so it is `found` that refuses an empty home.
  bool found = false;
  bool all_outbound = true;
  for (const auto& row : *agents) {
    found = found || (row.address == agent && row.outbound_only);
    all_outbound = all_outbound && row.outbound_only;
  }
  if (!found || !all_outbound) {
    co_await client.store().close();
    co_return std::unexpected(std::string(kNotOutboundOnlyHome));
  }
  const auto executor = co_await asio::this_coro::executor;
  if (!options.launchers) {
    auto launcher = co_await find_launcher(executor, client.home());
    if (!launcher) {
      co_await client.store().close();
      co_return std::unexpected(std::string(kNoHome));
    }
    // The factory owns the launcher it found, so it can be called repeatedly after this coroutine
    // ends.
    options.launchers = [launcher = std::move(*launcher)] {
      return std::make_unique<parlox_client::daemon::SandboxedLauncher>(launcher);
    };
  }
  auto started = co_await parlox_client::daemon::Daemon::start(executor, std::move(client),
                                                               std::move(settings), options);
  if (!started) {
    co_return std::unexpected(started.error().display());
  }
  co_return std::move(*started);
}

}  // namespace parlox
