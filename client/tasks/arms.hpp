// The arms every waiting step of an attempt races against, looked at in a fixed order on every
// wake-up: the task's cancel notification, the engine's stop flag, then the run's deadline. A
// step is run inside `guard`; the outcome of a step lost to an arm is `lost_outcome`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "client/async/notify.hpp"
#include "client/async/race.hpp"
#include "client/async/watch.hpp"
#include "client/tasks/outcome.hpp"

namespace parlox_client::tasks {

class Inner;

// How a guarded step was lost: to a cancellation (or the engine's stop) or to the deadline.
enum class Lost : std::uint8_t { kCanceled, kDeadline };

class Arms {
 public:
  Arms(Inner& engine, std::shared_ptr<async::Notify> cancel,
       std::chrono::steady_clock::time_point deadline);

  // Which arm is ready now, in the fixed order; nothing when none is.
  std::optional<Lost> ready();

  // `step` raced against the arms; the arm that is ready once the race ends wins over the
  // step, whatever finished first. Must be awaited on a strand.
  template <class T>
  boost::asio::awaitable<std::variant<Lost, T>> guard(boost::asio::awaitable<T> step) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(remaining());
    auto r = co_await async::race(cancel_->ready(), stopped(),
                                  timer.async_wait(boost::asio::use_awaitable), std::move(step));
    if (auto lost = ready()) {
      co_return *lost;
    }
    switch (r.index()) {
      case 0:
      case 1:
        co_return Lost::kCanceled;
      case 2:
        co_return Lost::kDeadline;
      default:
        co_return std::move(std::get<3>(r));
    }
  }

  // Completes once the engine's stop flag is true.
  boost::asio::awaitable<void> stopped();
  // The time left until the deadline; zero once it has passed.
  std::chrono::steady_clock::duration remaining() const;
  async::Notify& cancel() { return *cancel_; }

 private:
  Inner& engine_;
  std::shared_ptr<async::Notify> cancel_;
  async::Watch<bool>::Receiver stop_;
  std::chrono::steady_clock::time_point deadline_;
};

// Whole milliseconds on the engine's monotonic clock since `start`.
std::int64_t millis_since(const Inner& engine, std::chrono::steady_clock::time_point start);

// The outcome of a step lost to an arm: "canceled" with nothing set, or the time-out failure
// carrying `millis`. `woke` (the runtime had started) also keeps `millis` on a cancellation.
Outcome lost_outcome(Lost lost, std::int64_t millis, bool woke);

}  // namespace parlox_client::tasks
