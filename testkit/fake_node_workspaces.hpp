// The fake node's remote workspace side: a queue of commands that the next poll
// (POST /v0/workspaces/poll) hands out once, and the completion bodies that arrive at
// POST /v0/workspaces/complete, each with whether its signature checked out. It installs
// itself as the fake node's handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/fake_node.hpp"

namespace parlox_testkit {

class FakeWorkspaceQueue {
 public:
  struct Completion {
    std::string body;
    bool signature_ok = false;
  };

  explicit FakeWorkspaceQueue(FakeNode& node);

  // Queues a command object (JSON text) for the next poll.
  void push(std::string command);
  // Waits until `n` completions have arrived and returns them all.
  std::vector<Completion> wait_for(std::size_t n);
  std::size_t polls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> queued_;
  std::vector<Completion> completions_;
  std::size_t polls_ = 0;
};

}  // namespace parlox_testkit
