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
//   auto n = co_await spawn_held(shared_pool, shared_pool->get_executor(), count());
//   auto m = co_await spawn_on(strand, count());
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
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
