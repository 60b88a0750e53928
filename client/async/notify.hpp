// `Notify`: a wake-up with a single stored permit. A notify given while nobody waits is kept
// for the next wait, and several notifies before that wait count as one. Waits may run on any
// thread of the runtime; `ready` takes nothing and is the form to race against other events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

namespace parlox_client::async {

namespace detail {
class Parking;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  Notify(Notify&&) noexcept = default;
  Notify& operator=(Notify&&) noexcept = default;

  // Stores the permit (if not stored already), wakes the waiters and calls the waker.
  void notify();

  // Calls `waker` (outside the lock, on the notifying thread) after every notify from now on,
  // for a waiter that sleeps on something else (a timer of its own) and is woken by a notify
  // too, more cheaply than by racing `ready` against its timer; an empty function removes it.
  void set_waker(std::function<void()> waker);

  // Takes the stored permit; false when there is none.
  [[nodiscard]] bool try_acquire();

  // Completes once a permit is stored, without taking it.
  boost::asio::awaitable<void> ready();

  // Waits for the permit and takes it. Throws operation_aborted when cancelled; a cancelled
  // wait takes nothing. Safe as a branch of `race` (which runs its branches on one strand): a
  // wait that took the permit and then learns it lost the race gives the permit back.
  boost::asio::awaitable<void> wait();

 private:
  struct State;
  static void give_permit(State& state);
  std::shared_ptr<State> state_;
};

}  // namespace parlox_client::async
