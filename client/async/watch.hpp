// `Watch<T>`: one value that its owner replaces and many receivers follow; a receiver sees only
// the latest value. `changed` waits for a value the receiver has not marked seen (it takes
// nothing, so it is safe to race); `get_and_mark` reads the value and marks it seen. When the
// `Watch` is destroyed, waiting receivers are told the channel closed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "client/async/parking.hpp"

namespace parlox_client::async {

template <class T>
class Watch {
  struct State : detail::Parking {
    explicit State(T v) : value(std::move(v)) {}
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

 public:
  class Receiver {
   public:
    // A copy of the latest value; marks nothing.
    [[nodiscard]] T get() const {
      auto held = state_->lock();
      return state_->value;
    }

    // A copy of the latest value, which is marked seen.
    [[nodiscard]] T get_and_mark() {
      auto held = state_->lock();
      seen_ = state_->version;
      return state_->value;
    }

    // True when a value was sent that this receiver has not marked seen.
    [[nodiscard]] bool has_changed() const {
      auto held = state_->lock();
      return state_->version != seen_;
    }

    // Completes with true once there is a value not yet marked seen (at once if there is one),
    // with false when the `Watch` is gone and every value was seen. Marks nothing. Throws
    // operation_aborted when cancelled.
    boost::asio::awaitable<bool> changed() {
      std::shared_ptr<State> state = state_;
      const std::uint64_t seen = seen_;
      co_await state->wait_until([&] { return state->version != seen || state->closed; });
      auto held = state->lock();
      co_return state->version != seen;
    }

    // Completes with the first value for which `pred(value)` holds, checking the current value
    // first; with std::nullopt when the `Watch` is gone and the last value does not satisfy it.
    // Marks the value seen. `pred` is called under the channel's lock and must be quick.
    // Throws operation_aborted when cancelled, unless it ends quietly (see Parking::wait).
    template <class Pred>
    boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
      std::shared_ptr<State> state = state_;
      co_await state->wait_until(
          [&] { return state->closed || pred(std::as_const(state->value)); });
      auto held = state->lock();
      const bool holds = pred(std::as_const(state->value));
      if (!holds && !state->closed) {
        co_return std::nullopt;  // a quiet wait that was cancelled marks nothing
      }
      seen_ = state->version;
      if (holds) {
        co_return state->value;
      }
      co_return std::nullopt;
    }

   private:
    friend class Watch;
    Receiver(std::shared_ptr<State> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<State> state_;
    std::uint64_t seen_;
  };

  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  ~Watch() {
    if (state_) {
      auto held = state_->lock();
      state_->closed = true;
      state_->wake_all_locked();
    }
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&&) = delete;

  // Replaces the value and wakes every receiver, whether or not any listens.
  void send(T value) {
    auto held = state_->lock();
    state_->value = std::move(value);
    ++state_->version;
    state_->wake_all_locked();
  }

  // A copy of the current value.
  [[nodiscard]] T get() const {
    auto held = state_->lock();
    return state_->value;
  }

  // A receiver that has already seen the current value.
  [[nodiscard]] Receiver subscribe() const {
    auto held = state_->lock();
    return Receiver(state_, state_->version);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace parlox_client::async
