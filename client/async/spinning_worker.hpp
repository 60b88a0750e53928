// `SpinningWorker`: one thread of its own that runs what is posted to its executor and, after
// each burst of work, keeps looking for more for a short while before it goes to sleep (see
// `SpinningLoop`). Callers that post a job, await its answer and post the next one soon after
// (the store's statements) find the worker still awake.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "client/async/spinning_loop.hpp"

namespace parlox_client::async {

class SpinningWorker {
 public:
  using executor_type = boost::asio::io_context::executor_type;

  // How long the worker keeps looking for work after its queue ran empty, while work comes
  // often.
  static constexpr std::chrono::microseconds kDefaultSpin = SpinningLoop::kDefaultSpin;

  explicit SpinningWorker(std::chrono::microseconds spin = kDefaultSpin);
  SpinningWorker(const SpinningWorker&) = delete;
  SpinningWorker& operator=(const SpinningWorker&) = delete;
  // Joins: what is still queued runs first.
  ~SpinningWorker();

  executor_type get_executor() noexcept { return context_.get_executor(); }
  bool running_in_this_thread() noexcept {
    return context_.get_executor().running_in_this_thread();
  }

  // Lets the queue run empty, then ends the thread and waits for it.
  void join();

 private:
  boost::asio::io_context context_{1};
  SpinningLoop loop_;
  boost::asio::executor_work_guard<executor_type> guard_;
  std::thread thread_;
};

}  // namespace parlox_client::async
