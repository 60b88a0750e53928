#include "client/async/parking.hpp"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

namespace parlox_client::async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// A parked completion handler with its type erased. Completion goes to the handler's own
// executor by post, never inline, so it is safe under the mutex.
class Parking::Handler {
 public:
  template <class H>
  explicit Handler(H h)
      : slot_(asio::get_associated_cancellation_slot(h)),
        impl_(std::make_unique<Impl<H>>(std::move(h))) {}

  [[nodiscard]] asio::cancellation_slot slot() const { return slot_; }

  // `ready` tells the waiter that its predicate held (and may have taken something); otherwise
  // it was only woken and checks again.
  void complete(error_code ec, bool ready) && { impl_->complete(ec, ready); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(error_code ec, bool ready) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H h)
        : handler(std::move(h)),
          // Counts the waiter's executor as busy while it is parked, as Asio's own operations do.
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void complete(error_code ec, bool ready) override {
      asio::post(work, asio::append(std::move(handler), ec, ready));
    }
    H handler;
    asio::any_io_executor work;
  };

  asio::cancellation_slot slot_;
  std::unique_ptr<Base> impl_;
};

struct Parking::Parked {
  std::uint64_t key;
  Handler handler;
};

namespace {

// Lives in the waiter's cancellation slot. It can be called after the wait completed (a race
// cancels every branch), so it holds the list weakly and finds its waiter by key.
class CancelParked {
 public:
  using Cancel = void (*)(Parking&, std::uint64_t);
  CancelParked(std::weak_ptr<Parking> parking, std::uint64_t key, Cancel cancel)
      : parking_(std::move(parking)), key_(key), cancel_(cancel) {}

  void operator()(asio::cancellation_type_t type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    if (auto parking = parking_.lock()) {
      cancel_(*parking, key_);
    }
  }

 private:
  std::weak_ptr<Parking> parking_;
  std::uint64_t key_;
  Cancel cancel_;
};

}  // namespace

Parking::Parking() = default;
Parking::~Parking() = default;

asio::awaitable<void> Parking::wait(Predicate ready) {
  // A coroutine that turned throw_if_cancelled off (a quiet branch of `race`) handles its
  // cancellation itself: the wait then ends without throwing, and without parking once the
  // cancellation has come (nothing would wake it).
  const bool quiet = !(co_await asio::this_coro::throw_if_cancelled());
  const auto token = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    {
      auto held = lock();
      if (ready()) {
        co_return;
      }
    }
    if (quiet && (co_await asio::this_coro::cancellation_state).cancelled() !=
                     asio::cancellation_type::none) {
      co_return;
    }
    const auto [ec, ready_now] =
        co_await asio::async_initiate<decltype(token), void(error_code, bool)>(
            [this, ready](auto h) { park(Handler(std::move(h)), ready); }, token);
    if (ec) {
      if (quiet) {
        co_return;
      }
      throw boost::system::system_error(ec);
    }
    if (ready_now) {
      co_return;
    }
  }
}

void Parking::park(Handler handler, Predicate ready) {
  auto held = lock();
  if (ready()) {
    // Let go of the mutex first: the completion may resume the waiter on another thread at
    // once, and the waiter may then drop the last reference to this object.
    held.unlock();
    std::move(handler).complete({}, true);
    return;
  }
  const std::uint64_t key = next_key_++;
  if (auto slot = handler.slot(); slot.is_connected()) {
    slot.emplace<CancelParked>(weak_from_this(), key,
                               [](Parking& p, std::uint64_t k) { p.cancel(k); });
  }
  parked_.push_back(Parked{key, std::move(handler)});
}

void Parking::cancel(std::uint64_t key) {
  auto held = lock();
  auto it =
      std::find_if(parked_.begin(), parked_.end(), [key](const Parked& p) { return p.key == key; });
  if (it == parked_.end()) {
    return;
  }
  Parked parked = std::move(*it);
  parked_.erase(it);
  std::move(parked.handler).complete(asio::error::operation_aborted, false);
}

void Parking::wake_all_locked() {
  std::vector<Parked> woken;
  woken.swap(parked_);
  for (Parked& p : woken) {
    std::move(p.handler).complete({}, false);
  }
}

}  // namespace parlox_client::async::detail
