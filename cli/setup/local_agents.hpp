// What setup learns of this machine before it asks anything: the Agents already registered in
// the home, and whether a daemon answers on the home's socket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace parlox::setup {

struct LocalAgent {
  std::string address;
  std::string runtime;
  friend bool operator==(const LocalAgent&, const LocalAgent&) = default;
};

// The Agents of state.db in address order. A home without state.db gives none and the file is
// not created; a store that cannot be opened or read gives none too.
[[nodiscard]] boost::asio::awaitable<std::vector<LocalAgent>> local_agents(
    std::filesystem::path home);

// Whether something accepts a connection on parloxd.sock in the home.
[[nodiscard]] boost::asio::awaitable<bool> daemon_running(std::filesystem::path home);

}  // namespace parlox::setup
