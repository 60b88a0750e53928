// `spawn_held`: runs a coroutine on another execution context (a thread pool, a worker thread)
// and resumes the caller on its own executor with the result. Handing the coroutine over queues
// it and then wakes a thread of that context; the coroutine may already have finished, and the
// caller resumed on another thread and dropped its last reference to the context, before the
// handing-over thread is done waking. So that thread holds `keep` (whatever keeps the context
// alive) until the hand-over has returned; `keep` never travels with the work, so the context
// is never destroyed from one of its own threads by it.
//   auto n = co_await spawn_held(shared_pool, shared_pool->get_executor(), count());
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

namespace parlox_client::async {

// Whether the caller's cancellation reaches the spawned coroutine. Asio throws it out of that
// coroutine at its next await; work that must not end that way keeps it out.
enum class Cancellation { forwarded, kept_out };

namespace detail {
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
        if (c == Cancellation::kept_out) {
          asio::co_spawn(
              ex, std::move(spawned),
              asio::bind_cancellation_slot(asio::cancellation_slot(), std::move(handler)));
        } else {
          asio::co_spawn(ex, std::move(spawned), std::move(handler));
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

}  // namespace parlox_client::async
