// `Oneshot<T>`: a channel for exactly one value. The sender sends once or is dropped, which
// closes the channel; the receiver waits for the value or the close. `ready` takes nothing and
// is the form to race; `try_take` then takes the value.
//   auto [tx, rx] = Oneshot<int>::channel();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "client/async/parking.hpp"

namespace parlox_client::async {

template <class T>
class Oneshot {
  struct State : detail::Parking {
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
  };

 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // Sends the value and closes the sender. False when the receiver is already gone (the
    // value is dropped).
    bool send(T value) && {
      auto state = std::move(state_);
      auto held = state->lock();
      state->sender_gone = true;
      state->wake_all_locked();
      if (state->receiver_gone) {
        return false;
      }
      state->value = std::move(value);
      return true;
    }

    // True when the receiver was dropped.
    [[nodiscard]] bool receiver_gone() const {
      auto held = state_->lock();
      return state_->receiver_gone;
    }

   private:
    friend class Oneshot;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (state_) {
        auto held = state_->lock();
        state_->sender_gone = true;
        state_->wake_all_locked();
      }
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        close();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Receiver() { close(); }

    // Completes once the value is there or the sender is gone; takes nothing. Throws
    // operation_aborted when cancelled.
    boost::asio::awaitable<void> ready() {
      std::shared_ptr<State> state = state_;
      co_await state->wait_until([&] { return state->sender_gone; });
    }

    // Takes the value if it has arrived.
    [[nodiscard]] std::optional<T> try_take() {
      auto held = state_->lock();
      return std::exchange(state_->value, std::nullopt);
    }

    // True once the sender has sent or gone and the value, if any, was taken.
    [[nodiscard]] bool closed() const {
      auto held = state_->lock();
      return state_->sender_gone && !state_->value;
    }

    // The value, or std::nullopt when the sender went without sending (or it was taken).
    boost::asio::awaitable<std::optional<T>> receive() {
      co_await ready();
      co_return try_take();
    }

   private:
    friend class Oneshot;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void close() {
      if (state_) {
        auto held = state_->lock();
        state_->receiver_gone = true;
        state_->value.reset();
      }
    }
    std::shared_ptr<State> state_;
  };

  [[nodiscard]] static std::pair<Sender, Receiver> channel() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace parlox_client::async
