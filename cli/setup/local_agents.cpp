/*
 * Reads two facts about a home directory: the agents in its store and whether its socket accepts a
 * connection. Trouble with the store gives the same empty list as a home without agents, so a
 * caller can't tell the two apart.
 */
#include "cli/setup/local_agents.hpp"

#include <system_error>

#include "client/daemon/daemon.hpp"
#include "client/state/store.hpp"
#include "client/tools/ipc.hpp"

namespace parlox::setup {

namespace fs = std::filesystem;

boost::asio::awaitable<std::vector<LocalAgent>> local_agents(fs::path home) {
  std::vector<LocalAgent> out;
  const fs::path db = home / "state.db";
  std::error_code ec;
  // An error from the check counts as absent, so opening is tried just on a file seen to exist.
  if (!fs::exists(db, ec)) {
    co_return out;
  }
  auto store = co_await parlox_client::store::Store::open(db);
  if (!store) {
    co_return out;
  }
  auto agents = co_await store->agents();
  // Closed before the result is looked at, so a failed read closes the store too.
  co_await store->close();
  if (agents) {
    for (const auto& agent : *agents) {
      out.push_back(LocalAgent{agent.address, agent.runtime});
    }
  }
  co_return out;
}

boost::asio::awaitable<bool> daemon_running(fs::path home) {
  co_return co_await parlox_client::ipc::listening(home /
                                                   std::string(parlox_client::daemon::kSocketName));
}

}  // namespace parlox::setup
