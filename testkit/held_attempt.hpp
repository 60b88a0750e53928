// Test helper: a task attempt that records each row it was given and its deadline, then waits
// until the test releases it (or the run is cancelled) and ends with the outcome the test set.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/tasks/task_manager.hpp"

namespace parlox_testkit {

class HeldAttempt : public std::enable_shared_from_this<HeldAttempt> {
 public:
  // The attempt for `EngineOptions::attempt`. With `held` false every attempt ends at once.
  static std::shared_ptr<HeldAttempt> create(bool held = true);
  parlox_client::tasks::Attempt attempt();

  // Lets every waiting and later attempt end.
  void release();
  // Later attempts wait again.
  void hold();
  // What the attempts end with (default: completed with the text "done").
  void set_outcomes(std::vector<parlox_client::tasks::Outcome> outcomes);
  // The task ids attempted so far, in order, and the deadlines they were given.
  std::vector<std::string> started() const;
  std::vector<std::chrono::steady_clock::time_point> deadlines() const;
  // How many attempts ended because their run was cancelled.
  int cancelled() const;

 private:
  explicit HeldAttempt(bool held);
  boost::asio::awaitable<parlox_client::tasks::Outcome> run(
      std::string task_id, std::chrono::steady_clock::time_point deadline,
      std::shared_ptr<parlox_client::async::Notify> cancel);

  mutable std::mutex mutex_;
  std::shared_ptr<parlox_client::async::Watch<bool>> released_;
  std::vector<parlox_client::tasks::Outcome> outcomes_;
  std::vector<std::string> started_;
  std::vector<std::chrono::steady_clock::time_point> deadlines_;
  int cancelled_ = 0;
};

}  // namespace parlox_testkit
