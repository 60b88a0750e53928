#include "client/async/spinning_loop.hpp"

#include <thread>

namespace parlox_client::async {

namespace {

// Work counts as coming often from 100 bursts in a quarter of a second (400 a second) on.
constexpr std::chrono::milliseconds kWindow{250};
constexpr int kBusyBursts = 100;

}  // namespace

SpinningLoop::SpinningLoop(boost::asio::io_context& context, std::chrono::microseconds spin,
                           bool busy_at_first)
    : context_(context), spin_(spin), busy_(busy_at_first), window_end_(Clock::now() + kWindow) {}

bool SpinningLoop::busy_after_burst(Clock::time_point ended) {
  std::lock_guard held(window_mutex_);
  if (++bursts_, ended >= window_end_) {
    busy_ = bursts_ >= kBusyBursts;
    bursts_ = 0;
    window_end_ = ended + kWindow;
  }
  return busy_;
}

void SpinningLoop::run() {
  // Looking for more work pays only while work comes often: after a lone job or a short run of
  // them (an idle daemon's passes) it costs the whole window for nothing. poll() runs what is
  // ready without blocking; with no work left it stops the context, which ends the loop.
  while (!context_.stopped()) {
    if (context_.poll() > 0) {
      continue;
    }
    const auto ended = Clock::now();
    std::size_t ran = 0;
    if (busy_after_burst(ended) && !looking_.exchange(true, std::memory_order_acquire)) {
      const auto until = ended + spin_;
      while (!context_.stopped() && Clock::now() < until) {
        std::this_thread::yield();
        if ((ran = context_.poll()) > 0) {
          break;
        }
      }
      looking_.store(false, std::memory_order_release);
    }
    if (ran == 0 && !context_.stopped()) {
      context_.run_one();
    }
  }
}

}  // namespace parlox_client::async
