#include "client/async/spinning_worker.hpp"

#include <algorithm>
#include <thread>

namespace parlox_client::async {

using Clock = std::chrono::steady_clock;

namespace {

// Work counts as coming often from 100 bursts in a quarter of a second (400 a second) on.
constexpr std::chrono::milliseconds kWindow{250};
constexpr int kBusyBursts = 100;

}  // namespace

SpinningWorker::SpinningWorker(std::chrono::microseconds spin)
    : spin_(spin), guard_(context_.get_executor()), thread_([this] { loop(); }) {}

SpinningWorker::~SpinningWorker() { join(); }

void SpinningWorker::join() {
  guard_.reset();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.join();
  }
}

void SpinningWorker::loop() {
  // Looking for more work pays only while work comes often: after a lone job or a short run of
  // them (an idle daemon's passes) it costs the whole window for nothing. So the worker looks
  // only while work came in many bursts over the last quarter of a second; a new worker starts
  // out looking, as a process that has just started is busy.
  int bursts = 0;
  bool busy = true;
  auto window_end = Clock::now() + kWindow;
  // poll() runs what is ready without blocking; with no work left (the guard gone, the queue
  // empty) it stops the context, which ends the loop.
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      continue;
    }
    const auto ended = Clock::now();
    if (++bursts, ended >= window_end) {
      busy = bursts >= kBusyBursts;
      bursts = 0;
      window_end = ended + kWindow;
    }
    std::size_t ran = 0;
    if (busy) {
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
  }
}

}  // namespace parlox_client::async
