// The condition variable under the async primitives: a mutex that guards the owner's state and
// a list of parked coroutines. A coroutine waits until a predicate, checked under the mutex,
// holds; the owner changes its state under the same mutex and wakes every parked coroutine,
// which re-checks. A parked wait honours per-operation cancellation (as `race` requests it).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace parlox_client::async::detail {

class Parking : public std::enable_shared_from_this<Parking> {
 public:
  Parking();
  ~Parking();
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // Locks the mutex that guards both this list and the owner's state.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // Completes once `ready()` returns true; `ready` is called with the mutex held and must not
  // lock it. Completes at once, without suspending, when it already holds. Throws
  // boost::system::system_error (operation_aborted) when the wait is cancelled, unless the
  // awaiting coroutine turned `this_coro::throw_if_cancelled` off: then the wait ends
  // normally, without the predicate holding (the coroutine checks its cancellation state).
  // The object must be owned by a std::shared_ptr.
  template <class Ready>
  boost::asio::awaitable<void> wait_until(Ready ready) {
    co_await wait(Predicate(ready));
  }

  // With the mutex held: resumes every parked coroutine so that it checks its predicate again.
  void wake_all_locked();

 private:
  // A non-owning reference to the predicate, which lives in the waiting coroutine's frame.
  class Predicate {
   public:
    template <class F>
    explicit Predicate(F& f)
        : object_(&f), call_([](void* o) { return static_cast<bool>((*static_cast<F*>(o))()); }) {}
    bool operator()() const { return call_(object_); }

   private:
    void* object_;
    bool (*call_)(void*);
  };
  struct Parked;
  class Handler;

  boost::asio::awaitable<void> wait(Predicate ready);
  void park(Handler handler, Predicate ready);
  void cancel(std::uint64_t key);

  mutable std::mutex mutex_;
  std::vector<Parked> parked_;
  std::uint64_t next_key_ = 0;
};

}  // namespace parlox_client::async::detail
