#include "client/async/spinning_loop.hpp"

#include <algorithm>
#include <thread>

namespace parlox_client::async {

namespace {

// Work counts as coming often from 100 bursts in a quarter of a second (400 a second) on.
constexpr std::chrono::milliseconds kWindow{250};
constexpr int kBusyBursts = 100;
// Looks are judged 20 at a time: when more of them ran out than found work, the threads rest
// from looking for a window, then twice as long each time it happens again, up to 4 s.
constexpr int kJudgedLooks = 20;
constexpr std::chrono::milliseconds kLongestRest{4000};

}  // namespace

SpinningLoop::SpinningLoop(boost::asio::io_context& context, std::chrono::microseconds spin,
                           bool busy_at_first)
    : context_(context),
      spin_(spin),
      busy_(busy_at_first),
      window_end_(Clock::now() + kWindow),
      rest_(kWindow) {}

bool SpinningLoop::busy_after_burst(Clock::time_point ended) {
  std::lock_guard held(window_mutex_);
  if (++bursts_, ended >= window_end_) {
    busy_ = bursts_ >= kBusyBursts;
    bursts_ = 0;
    window_end_ = ended + kWindow;
  }
  return busy_ && ended >= resting_until_;
}

void SpinningLoop::looked(bool found, Clock::time_point ended) {
  std::lock_guard held(window_mutex_);
  found_ += found ? 1 : 0;
  if (++looks_ < kJudgedLooks) {
    return;
  }
  if (2 * found_ < looks_) {
    resting_until_ = ended + rest_;
    rest_ = std::min<Clock::duration>(2 * rest_, kLongestRest);
  } else {
    rest_ = kWindow;
  }
  looks_ = 0;
  found_ = 0;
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
      looked(ran > 0, Clock::now());
    }
    if (ran == 0 && !context_.stopped()) {
      context_.run_one();
    }
  }
}

}  // namespace parlox_client::async
