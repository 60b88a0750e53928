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
// A thread that has run work this long without the queue running empty calls a waiting one in.
constexpr std::chrono::microseconds kShareAfter{100};
// A thread waiting aside comes back by itself after this long, so a handler that runs long holds
// the rest of the work back only that long; each return costs a wake, a few hundred a second.
constexpr std::chrono::milliseconds kLongestAside{10};
// A thread asleep in the context comes back to the loop after this long at most.
constexpr std::chrono::seconds kLongestSleep{1};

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

std::size_t SpinningLoop::run_ready() {
  std::size_t ran = 0;
  auto started = Clock::time_point{};
  while (context_.poll_one() > 0) {
    if (++ran == 1) {
      started = Clock::now();
    } else if (const auto now = Clock::now(); now - started >= kShareAfter) {
      call_one_in();
      started = now;
    }
  }
  return ran;
}

void SpinningLoop::wait_aside() {
  std::unique_lock held(aside_mutex_);
  if (!looking_.load(std::memory_order_acquire)) {
    return;
  }
  ++waiting_aside_;
  aside_.wait_for(held, kLongestAside, [&] { return called_in_ > 0 || context_.stopped(); });
  --waiting_aside_;
  if (called_in_ > 0) {
    --called_in_;
  }
}

void SpinningLoop::call_one_in() {
  std::lock_guard held(aside_mutex_);
  if (waiting_aside_ > called_in_) {
    ++called_in_;
    aside_.notify_one();
  }
}

void SpinningLoop::release_all() {
  std::lock_guard held(aside_mutex_);
  aside_.notify_all();
}

void SpinningLoop::run() {
  // Looking for more work pays only while work comes often: after a lone job or a short run of
  // them (an idle daemon's passes) it costs the whole window for nothing. poll_one() runs what
  // is ready without blocking; with no work left it stops the context, which ends the loop.
  while (!context_.stopped()) {
    if (run_ready() > 0) {
      continue;
    }
    const auto ended = Clock::now();
    if (busy_after_burst(ended)) {
      if (!looking_.exchange(true, std::memory_order_acquire)) {
        const auto until = ended + spin_;
        std::size_t ran = 0;
        while (!context_.stopped() && Clock::now() < until) {
          std::this_thread::yield();
          if ((ran = context_.poll_one()) > 0) {
            break;
          }
        }
        looking_.store(false, std::memory_order_release);
        looked(ran > 0, Clock::now());
        if (ran > 0) {
          continue;
        }
      } else {
        // Called in or back from a long wait: run what is ready (what a long handler on the
        // looking thread holds back), then wait aside again, or look in the stead of a thread
        // that went back to work or to sleep.
        wait_aside();
        continue;
      }
    }
    // Asleep in the context, a thread is woken by any work from outside, also by work another
    // thread then takes first, and it would wait on inside for more. The wait ends now and then
    // so that, once work comes often, it can go and wait aside instead.
    if (!context_.stopped()) {
      context_.run_one_for(kLongestSleep);
    }
  }
  // A thread waiting aside would otherwise notice the stop only when its wait runs out.
  release_all();
}

}  // namespace parlox_client::async
