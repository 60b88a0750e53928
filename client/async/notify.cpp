#include "client/async/notify.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "client/async/parking.hpp"

namespace parlox_client::async {

struct Notify::State : detail::Parking {
  bool permit = false;
  std::function<void()> waker;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

void Notify::give_permit(State& state) {
  auto held = state.lock();
  state.permit = true;
  state.wake_all_locked();
}

void Notify::notify() {
  std::function<void()> waker;
  {
    auto held = state_->lock();
    state_->permit = true;
    state_->wake_all_locked();
    waker = state_->waker;
  }
  if (waker) {
    waker();
  }
}

void Notify::set_waker(std::function<void()> waker) {
  auto held = state_->lock();
  state_->waker = std::move(waker);
}

bool Notify::try_acquire() {
  auto held = state_->lock();
  return std::exchange(state_->permit, false);
}

boost::asio::awaitable<void> Notify::ready() {
  // Keep the state alive across the wait even if this object is moved from meanwhile.
  std::shared_ptr<State> state = state_;
  co_await state->wait_until([&] { return state->permit; });
}

boost::asio::awaitable<void> Notify::wait() {
  std::shared_ptr<State> state = state_;
  // A race branch that finishes without ever suspending is handed to the race one step later,
  // and a permit taken in between is dropped with it when another branch finishes first. After
  // one suspension the take and the race's verdict happen in the same step on its strand.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // Taking the permit inside the predicate makes check and take one step under the mutex.
  bool took = false;
  co_await state->wait_until([&] { return took = std::exchange(state->permit, false); });
  // A race may have picked another branch while this one was taking the permit: give it back
  // rather than lose a wake-up. (A wait that ended quietly on cancellation took nothing.)
  auto cancel = co_await boost::asio::this_coro::cancellation_state;
  if (cancel.cancelled() != boost::asio::cancellation_type::none) {
    if (took) {
      give_permit(*state);
    }
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace parlox_client::async
