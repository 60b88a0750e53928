// `Broadcast<T>`: a bounded channel whose every receiver gets every value sent after it
// subscribed. The channel keeps the last `capacity` values; a receiver that falls further
// behind is told how many it missed (`Lagged`) and continues with the oldest kept value. The
// channel closes when the last `Broadcast` copy is destroyed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>

#include "client/async/parking.hpp"

namespace parlox_client::async {

// Why a receive produced no value.
struct RecvError {
  enum class Kind {
    kEmpty,   // nothing new yet (only from try_recv)
    kLagged,  // `skipped` values were dropped before this receiver read them
    kClosed,  // every sender is gone and everything was read
  };
  Kind kind;
  std::uint64_t skipped = 0;
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

template <class T>
class Broadcast {
  struct State : detail::Parking {
    std::size_t capacity = 0;
    std::deque<T> kept;          // the newest values, at most `capacity`
    std::uint64_t next_seq = 0;  // the sequence number the next sent value gets
    std::size_t receivers = 0;
    bool closed = false;
    [[nodiscard]] std::uint64_t oldest_seq() const { return next_seq - kept.size(); }
  };
  // Closes the channel when the last sender copy goes.
  struct SenderToken {
    explicit SenderToken(std::shared_ptr<State> s) : state(std::move(s)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;
    std::shared_ptr<State> state;
    ~SenderToken() {
      auto held = state->lock();
      state->closed = true;
      state->wake_all_locked();
    }
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver& other) : state_(other.state_) {
      auto held = state_->lock();
      ++state_->receivers;
      next_ = other.next_;
    }
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (state_) {
        auto held = state_->lock();
        --state_->receivers;
      }
    }

    // The next value; kEmpty when there is none yet; kLagged (once) after missed values;
    // kClosed when every sender is gone and all kept values were read.
    [[nodiscard]] std::expected<T, RecvError> try_recv() {
      auto held = state_->lock();
      State& s = *state_;
      if (next_ < s.oldest_seq()) {
        const std::uint64_t skipped = s.oldest_seq() - next_;
        next_ = s.oldest_seq();
        return std::unexpected(RecvError{RecvError::Kind::kLagged, skipped});
      }
      if (next_ < s.next_seq) {
        T value = s.kept[next_ - s.oldest_seq()];
        ++next_;
        return value;
      }
      return std::unexpected(
          RecvError{s.closed ? RecvError::Kind::kClosed : RecvError::Kind::kEmpty});
    }

    // Completes once try_recv would return something other than kEmpty; takes nothing. Throws
    // operation_aborted when cancelled.
    boost::asio::awaitable<void> ready() {
      std::shared_ptr<State> state = state_;
      co_await state->wait_until([&] { return next_ != state->next_seq || state->closed; });
    }

    // The next value, waiting for it; kLagged or kClosed as try_recv, never kEmpty.
    boost::asio::awaitable<std::expected<T, RecvError>> recv() {
      for (;;) {
        co_await ready();
        auto got = try_recv();
        if (got || got.error().kind != RecvError::Kind::kEmpty) {
          co_return got;
        }
      }
    }

   private:
    friend class Broadcast;
    // The caller has counted this receiver under the lock.
    Receiver(std::shared_ptr<State> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}
    std::shared_ptr<State> state_;
    std::uint64_t next_;
  };

  // `capacity` must be at least 1.
  explicit Broadcast(std::size_t capacity) {
    auto state = std::make_shared<State>();
    state->capacity = capacity < 1 ? 1 : capacity;
    token_ = std::make_shared<SenderToken>(std::move(state));
  }

  // Sends the value to every current receiver; returns how many there are. With none the
  // value is dropped and 0 returned.
  std::size_t send(T value) {
    State& s = *token_->state;
    auto held = s.lock();
    if (s.receivers == 0) {
      return 0;
    }
    s.kept.push_back(std::move(value));
    if (s.kept.size() > s.capacity) {
      s.kept.pop_front();
    }
    ++s.next_seq;
    s.wake_all_locked();
    return s.receivers;
  }

  // A receiver that gets the values sent from now on.
  [[nodiscard]] Receiver subscribe() const {
    const std::shared_ptr<State>& state = token_->state;
    auto held = state->lock();
    ++state->receivers;
    return Receiver(state, state->next_seq);
  }

 private:
  std::shared_ptr<SenderToken> token_;
};

}  // namespace parlox_client::async
