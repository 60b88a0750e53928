#include "client/async/spinning_worker.hpp"

namespace parlox_client::async {

using Clock = std::chrono::steady_clock;

SpinningWorker::SpinningWorker(std::chrono::microseconds spin)
    : spin_(spin), guard_(context_.get_executor()), thread_([this] { loop(); }) {}

SpinningWorker::~SpinningWorker() { join(); }

void SpinningWorker::join() {
  guard_.reset();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void SpinningWorker::stop_from_inside() {
  context_.stop();
  guard_.reset();
  thread_.detach();
}

void SpinningWorker::loop() {
  // poll() runs what is ready without blocking; with no work left (the guard gone, the queue
  // empty) it stops the context, which ends the loop.
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      continue;
    }
    const auto until = Clock::now() + spin_;
    std::size_t ran = 0;
    while (!context_.stopped() && Clock::now() < until) {
      std::this_thread::yield();
      if ((ran = context_.poll()) > 0) {
        break;
      }
    }
    if (ran == 0 && !context_.stopped()) {
      context_.run_one();
    }
  }
}

}  // namespace parlox_client::async
