/*
 * Decides when a waiting step of an attempt has to give up and what outcome that leaves. ready()
 * ranks a cancel or an engine stop above the deadline, and lost_outcome turns its answer into the
 * task's result. Deadlines and start times passed in must come from the engine's monotonic clock,
 * because they are compared with it and subtracted from it.
 */
#include "client/tasks/arms.hpp"

#include <string>

#include "client/tasks/attempt.hpp"
#include "client/tasks/task_manager.hpp"

namespace parlox_client::tasks {

using SteadyClock = std::chrono::steady_clock;

Arms::Arms(Inner& engine, std::shared_ptr<async::Notify> cancel, SteadyClock::time_point deadline)
    : engine_(engine),
      cancel_(std::move(cancel)),
      stop_(engine.stop.subscribe()),
      deadline_(deadline) {}

std::optional<Lost> Arms::ready() {
  if (cancel_->try_acquire()) {
    cancel_->notify();  // only looked at: the permit stays for the driver's other readers
    return Lost::kCanceled;
  }
  if (stop_.get()) {
    return Lost::kCanceled;
  }
  if (engine_.options.monotonic() >= deadline_) {
    return Lost::kDeadline;
  }
  return std::nullopt;
}

boost::asio::awaitable<void> Arms::stopped() {
  co_await stop_.wait_for([](bool stopping) { return stopping; });
}

SteadyClock::duration Arms::remaining() const {
  const auto now = engine_.options.monotonic();
  // Not negative: 200 ms past the deadline gives zero, so a timer armed with it is due at once.
  return now >= deadline_ ? SteadyClock::duration::zero() : deadline_ - now;
}

std::int64_t millis_since(const Inner& engine, SteadyClock::time_point start) {
  const auto elapsed = engine.options.monotonic() - start;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

Outcome lost_outcome(Lost lost, std::int64_t millis, bool woke) {
  Outcome out;
  if (lost == Lost::kCanceled) {
    out.state = "canceled";
    out.text.clear();
  } else {
    out = Outcome::failed("timeout", std::string(kTimeoutText));
  }
  if (woke || lost == Lost::kDeadline) {
    out.millis = millis;
  }
  out.woke = woke;
  return out;
}

}  // namespace parlox_client::tasks
