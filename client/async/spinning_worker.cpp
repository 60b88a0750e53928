#include "client/async/spinning_worker.hpp"

namespace parlox_client::async {

SpinningWorker::SpinningWorker(std::chrono::microseconds spin)
    :  // A new worker starts out looking: its store has just been opened and is busy.
      loop_(context_, spin, /*busy_at_first=*/true),
      guard_(context_.get_executor()),
      thread_([this] { loop_.run(); }) {}

SpinningWorker::~SpinningWorker() { join(); }

void SpinningWorker::join() {
  guard_.reset();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

}  // namespace parlox_client::async
