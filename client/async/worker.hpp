// `Worker`: one thread of its own that runs what is posted to its executor, in order. After
// each job it keeps looking for the next one for a short while before it goes to sleep: a job
// that follows soon (the next statement of a busy caller) then finds it awake. Waking a
// sleeping thread costs tens of microseconds on a virtual machine, as much as a small SQLite
// commit, and the callers that keep a worker busy post their jobs one after another.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

namespace parlox_client::async {

class Worker {
 public:
  explicit Worker(std::chrono::microseconds keep_looking = std::chrono::microseconds(200));
  // Runs what is still queued, then ends the thread.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  boost::asio::io_context::executor_type get_executor() { return context_.get_executor(); }
  bool running_in_this_thread() const { return context_.get_executor().running_in_this_thread(); }

  // Runs what is still queued, then waits for the thread to end. Not from the worker itself.
  void join();
  // From the worker itself, when its owner goes away there: drops what is queued and lets the
  // thread end on its own; the object must then be leaked, not destroyed.
  void stop_and_detach();

 private:
  void loop();

  const std::chrono::microseconds keep_looking_;
  mutable boost::asio::io_context context_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace parlox_client::async
