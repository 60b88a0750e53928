// One Agent's remote workspace poll: fetches the workspace commands the node queues for it,
// applies each through `workspaces::complete` on a blocking thread and reports the result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "client/link/node.hpp"

namespace parlox_client::workspaces_poll {

struct PollOptions {
  std::chrono::milliseconds interval{3000};  // between the end of one cycle and the next poll
  std::function<std::uint64_t()> now_ms;     // the clock; the system clock when empty
};

// One Agent's polling task: POST /v0/workspaces/poll (signed, body "{}") at once and then
// `interval` after each cycle; each command of the answer, in order, is completed on a
// blocking thread and reported with POST /v0/workspaces/complete before the next starts. Poll
// and completion failures are dropped. The task never ends by itself: dropping the Poller (or
// `abort`) cancels it at its next wait and waits for it to end; never from the executor's own
// threads, and only while the executor runs.
class Poller {
 public:
  Poller(boost::asio::any_io_executor executor, node::Node node, node::Identity identity,
         std::filesystem::path home, PollOptions options = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  void abort();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Starts the polling task of one Agent.
std::unique_ptr<Poller> start(boost::asio::any_io_executor executor, node::Node node,
                              node::Identity identity, std::filesystem::path home,
                              PollOptions options = {});

}  // namespace parlox_client::workspaces_poll
