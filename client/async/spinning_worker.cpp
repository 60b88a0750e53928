#include "client/async/spinning_worker.hpp"

#include <algorithm>
#include <thread>

namespace parlox_client::async {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::microseconds kOfferEvery{25};
// Work counts as coming often from 100 bursts in a quarter of a second (400 a second) on.
constexpr std::chrono::milliseconds kWindow{250};
constexpr int kBusyBursts = 100;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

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

void SpinningWorker::stop_from_inside() {
  context_.stop();
  guard_.reset();
  thread_.detach();
}

void SpinningWorker::loop() {
  // Looking for more work pays only where it finds some soon and often: after a lone job or a
  // short run of them (an idle daemon's passes), or when the answers come back slower than the
  // window (a loaded machine), it costs the CPU for nothing. So the worker looks only while
  // work came in many bursts over the last quarter of a second and each of its last two bursts
  // began within the window after the one before ended.
  int caught = 0;
  int bursts = 0;
  bool busy = false;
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
    if (busy && caught >= 2) {
      // Between looks the CPU is told it spins; the scheduler is offered the thread only now
      // and then, as each offer is a call into the kernel.
      const auto until = ended + spin_;
      for (auto offer = ended + kOfferEvery; !context_.stopped();) {
        for (int i = 0; i < 32; ++i) {
          cpu_relax();
        }
        if ((ran = context_.poll()) > 0) {
          break;
        }
        const auto now = Clock::now();
        if (now >= until) {
          break;
        }
        if (now >= offer) {
          std::this_thread::yield();
          offer = now + kOfferEvery;
        }
      }
    }
    if (ran == 0 && !context_.stopped()) {
      context_.run_one();
    }
    caught = Clock::now() - ended < spin_ ? std::min(caught + 1, 2) : 0;
  }
}

}  // namespace parlox_client::async
