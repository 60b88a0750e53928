// `spawn_held`: runs a coroutine on another execution context (a thread pool, a worker thread)
// and resumes the caller on its own executor with the result. Handing the coroutine over queues
// it and then wakes a thread of that context; the coroutine may already have finished, and the
// caller resumed on another thread and dropped its last reference to the context, before the
// handing-over thread is done waking. So that thread holds `keep` (whatever keeps the context
// alive) until the hand-over has returned; `keep` never travels with the work, so the context
// is never destroyed from one of its own threads by it.
// A cancellation of the caller reaches the work on its own executor, through a signal that
// outlives both (Asio's co_spawn forwards it through a pointer into the caller's slot, which
// may be gone by the time the emit runs there); every hop to another executor goes through here.
// `spawn_held_after` chains a blocking step on one context to a coroutine on another without
// passing through the caller's thread in between.
//   auto n = co_await spawn_held(shared_pool, shared_pool->get_executor(), count());
//   auto m = co_await spawn_on(strand, count());
#pragma once

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace parlox_client::async {

// Whether the caller's cancellation reaches the spawned coroutine. Asio throws it out of that
// coroutine at its next await; work that must not end that way keeps it out.
enum class Cancellation { forwarded, kept_out };

namespace detail {

// Carries a caller's cancellation over to the executor the spawned coroutine runs on. Asio's
// own forwarding (co_spawn given a handler with a slot) posts a raw pointer to a signal that
// lives in the caller's slot, which the caller frees as it resumes with the result, perhaps
// before the posted emit runs. Here the spawned coroutine's slot is a signal of its own, shared
// by the caller's slot and every emit on its way, so it outlives them all. The signal is
// emitted only on `executor`.
template <class Executor>
class ForwardCancellation {
 public:
  ForwardCancellation(Executor executor, std::shared_ptr<boost::asio::cancellation_signal> signal)
      : executor_(std::move(executor)), signal_(std::move(signal)) {}
  void operator()(boost::asio::cancellation_type_t type) {
    boost::asio::dispatch(executor_, [signal = signal_, type] { signal->emit(type); });
  }

 private:
  Executor executor_;
  std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

// Owns `make` in its frame while what it made runs.
template <class F>
std::invoke_result_t<F&> call_kept(F make) {
  if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>) {
    co_await make();
  } else {
    co_return co_await make();
  }
}

// What runs on the second executor of `spawn_held_after`: the first step's exception or failure
// as it is, else the coroutine `then` makes.
template <class T, class R, class Then>
boost::asio::awaitable<T> after_first(std::exception_ptr thrown, std::optional<R> first,
                                      Then then) {
  if (thrown) {
    std::rethrow_exception(thrown);
  }
  if (!*first) {
    co_return T(std::unexpected(first->error()));
  }
  co_return co_await then();
}

template <class T>
struct SpawnedSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnedSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <class T, class Keep, class Executor>
boost::asio::awaitable<T> spawn_held(Keep keep, Executor executor, boost::asio::awaitable<T> work,
                                     Cancellation cancellation = Cancellation::forwarded) {
  namespace asio = boost::asio;
  auto handed = asio::async_initiate<decltype(asio::use_awaitable),
                                     typename detail::SpawnedSignature<T>::type>(
      [](auto handler, Keep held, Executor ex, asio::awaitable<T> spawned, Cancellation c) {
        auto caller = asio::get_associated_cancellation_slot(handler);
        if (c == Cancellation::kept_out || !caller.is_connected()) {
          asio::co_spawn(
              ex, std::move(spawned),
              asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        } else {
          auto signal = std::make_shared<asio::cancellation_signal>();
          caller.template emplace<detail::ForwardCancellation<Executor>>(ex, signal);
          asio::co_spawn(ex, std::move(spawned),
                         asio::bind_cancellation_slot(signal->slot(), std::move(handler)));
        }
        // Only now may `held` be the last reference.
        (void)held;
      },
      asio::use_awaitable, std::move(keep), std::move(executor), std::move(work), cancellation);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(handed);
  } else {
    co_return co_await std::move(handed);
  }
}

namespace detail {

// The caller's completion in `spawn_held_meanwhile`, given once both the spawned coroutine and
// the handing-over thread's own work are done, whichever ends last.
template <class Handler, class Outcome>
class JoinedCompletion {
 public:
  explicit JoinedCompletion(Handler handler) : handler_(std::move(handler)) {}

  // The spawned coroutine's outcome, delivered on the caller's executor.
  template <class... Args>
  void work_done(Args&&... args) {
    outcome_.emplace(std::forward<Args>(args)...);
    if (arrive()) {
      finish();
    }
  }
  // The handing-over thread is still inside the caller's initiation: were the caller resumed
  // from here, its coroutine would run inside its own suspension. It is resumed from a post.
  static void meanwhile_done(const std::shared_ptr<JoinedCompletion>& self) {
    if (self->arrive()) {
      boost::asio::post(boost::asio::get_associated_executor(self->handler_),
                        [self] { self->finish(); });
    }
  }

 private:
  bool arrive() { return left_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  void finish() { std::apply(std::move(handler_), std::move(*outcome_)); }

  Handler handler_;
  std::optional<Outcome> outcome_;
  std::atomic<int> left_{2};
};

template <class T>
struct SpawnedOutcome {
  using type = std::tuple<std::exception_ptr, T>;
};
template <>
struct SpawnedOutcome<void> {
  using type = std::tuple<std::exception_ptr>;
};

}  // namespace detail

// `spawn_held` that, once the work is queued on `executor`, runs `meanwhile()` on the
// handing-over thread: the caller's own work that the spawned coroutine may need only later
// (it waits for it on its own), done while that coroutine already runs. The caller resumes on
// its own executor once both are done, never while `meanwhile` still runs, whatever its
// executor. The caller's cancellation is kept out; `meanwhile` must not throw.
template <class T, class Keep, class Executor, class Meanwhile>
boost::asio::awaitable<T> spawn_held_meanwhile(Keep keep, Executor executor,
                                               boost::asio::awaitable<T> work,
                                               Meanwhile meanwhile) {
  namespace asio = boost::asio;
  auto handed = asio::async_initiate<decltype(asio::use_awaitable),
                                     typename detail::SpawnedSignature<T>::type>(
      [](auto handler, Keep held, Executor ex, asio::awaitable<T> spawned, Meanwhile also) {
        using Joined =
            detail::JoinedCompletion<decltype(handler), typename detail::SpawnedOutcome<T>::type>;
        auto caller_executor = asio::get_associated_executor(handler);
        auto joined = std::make_shared<Joined>(std::move(handler));
        asio::co_spawn(ex, std::move(spawned),
                       asio::bind_cancellation_slot(
                           asio::cancellation_slot(),
                           asio::bind_executor(caller_executor, [joined](auto&&... outcome) {
                             joined->work_done(std::forward<decltype(outcome)>(outcome)...);
                           })));
        also();
        Joined::meanwhile_done(joined);
        // Only now may `held` be the last reference.
        (void)held;
      },
      asio::use_awaitable, std::move(keep), std::move(executor), std::move(work),
      std::move(meanwhile));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(handed);
  } else {
    co_return co_await std::move(handed);
  }
}

// `spawn_held` after a blocking step: `first()` (returning a std::expected) runs on
// `first_executor`, and from that thread the coroutine `then()` makes is spawned on `executor`;
// the caller resumes on its own executor with its result. A waiting caller's thread is thus
// woken once, at the end, rather than once more between the two steps only to hand over again.
// When `first` fails or throws, that is the outcome and `then` is never called. The caller's
// executor counts as busy meanwhile; the caller's cancellation is kept out of both steps (the
// blocking one cannot be interrupted). `keep` is held as in `spawn_held`, until the hand-over
// from the first context to the second has returned.
template <class T, class Keep, class FirstExecutor, class First, class Executor, class Then>
boost::asio::awaitable<T> spawn_held_after(Keep keep, FirstExecutor first_executor, First first,
                                           Executor executor, Then then) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, T)>(
      [](auto handler, Keep held, FirstExecutor on_first, First step, Executor ex, Then next) {
        auto busy = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        asio::post(on_first, [handler = std::move(handler), busy = std::move(busy),
                              held = std::move(held), step = std::move(step), ex = std::move(ex),
                              next = std::move(next)]() mutable {
          using R = std::invoke_result_t<First&>;
          std::exception_ptr thrown;
          std::optional<R> done;
          try {
            done.emplace(step());
          } catch (...) {
            thrown = std::current_exception();
          }
          asio::co_spawn(
              ex, detail::after_first<T>(thrown, std::move(done), std::move(next)),
              asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
          // Only now may `held` be the last reference, and the caller's executor idle.
          (void)held;
          (void)busy;
        });
      },
      asio::use_awaitable, std::move(keep), std::move(first_executor), std::move(first),
      std::move(executor), std::move(then));
}

// `spawn_held` for an executor whose context outlives the caller (a strand of the runtime, a
// pool the caller owns): the work runs there, the caller resumes on its own executor.
template <class T, class Executor>
boost::asio::awaitable<T> spawn_on(Executor executor, boost::asio::awaitable<T> work,
                                   Cancellation cancellation = Cancellation::forwarded) {
  return spawn_held(nullptr, std::move(executor), std::move(work), cancellation);
}

// The same for a function that makes the work (a coroutine lambda), kept alive until the work
// is done.
template <class Executor, class F>
  requires std::is_invocable_v<F&>
std::invoke_result_t<F&> spawn_on(Executor executor, F make,
                                  Cancellation cancellation = Cancellation::forwarded) {
  return spawn_held(nullptr, std::move(executor), detail::call_kept(std::move(make)), cancellation);
}

}  // namespace parlox_client::async
