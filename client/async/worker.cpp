/*
 * Drives one io_context on one thread, polling for up to `keep_looking_` when the queue runs dry
 * and then blocking, until the context is stopped.
 */
#include "client/async/worker.hpp"

namespace parlox_client::async {

// The thread has to start last, since `loop` uses the other members at once.
Worker::Worker(std::chrono::microseconds keep_looking)
    : keep_looking_(keep_looking), guard_(context_.get_executor()), thread_([this] { loop(); }) {}

Worker::~Worker() { join(); }

void Worker::join() {
  // With the guard gone the context stops itself once no work is left, and that ends `loop`; while
  // the guard is held, an idle thread just sleeps.
  guard_.reset();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Worker::stop_and_detach() {
  context_.stop();
  thread_.detach();
}

void Worker::loop() {
  using Clock = std::chrono::steady_clock;
  while (!context_.stopped()) {
    if (context_.poll_one() > 0) {
      continue;
    }
    bool found = false;
    const auto until = Clock::now() + keep_looking_;
    while (!found && !context_.stopped() && Clock::now() < until) {
      found = context_.poll_one() > 0;
    }
    if (!found) {
      context_.run_one();  // sleeps until the next job, or returns at once when stopped
    }
  }
}

}  // namespace parlox_client::async
