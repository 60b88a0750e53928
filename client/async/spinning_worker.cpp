#include "client/async/spinning_worker.hpp"

#include <algorithm>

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
  // Looking for more work pays only while work comes often: after a lone job (an idle
  // daemon's pass) the worker goes to sleep at once, since each look-again costs a call into
  // the kernel and a look with nothing to find costs the whole window. The mean gap from the
  // end of one burst to the start of the next (kept over the last few) tells the two apart.
  const double hot = 4.0 * static_cast<double>(spin_.count());
  double mean_gap = hot * 1000;
  // poll() runs what is ready without blocking; with no work left (the guard gone, the queue
  // empty) it stops the context, which ends the loop.
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      continue;
    }
    const auto ended = Clock::now();
    std::size_t ran = 0;
    if (mean_gap < hot) {
      const auto until = ended + spin_;
      while (!context_.stopped() && Clock::now() < until) {
        std::this_thread::yield();
        if ((ran = context_.poll()) > 0) {
          break;
        }
      }
    }
    if (ran == 0 && !context_.stopped()) {
      context_.run_one();
    }
    const double gap = std::chrono::duration<double, std::micro>(Clock::now() - ended).count();
    mean_gap = 0.75 * mean_gap + 0.25 * std::min(gap, hot * 1000);
  }
}

}  // namespace parlox_client::async
