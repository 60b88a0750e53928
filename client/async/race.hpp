// `race`: runs several awaitables at once and yields the result of the first to finish; the
// others are cancelled and awaited before `race` returns. Branches start from a random one each
// time, so no branch wins every tie. A branch that finishes in the same instant as the winner
// has its result dropped: race waits that take nothing (`Notify::ready`, `changed`, `ready` of
// the channels, timers) and take the value after. The branches run on the caller's executor,
// which must be a strand when the runtime has several threads (every link runs on its own):
// there a loser is cancelled only between its steps and two branches never run at once. A
// branch marked `quiet` ends without an exception when it loses. Usage:
//   auto r = co_await race(quiet(notify.ready()), quiet(stop.changed()));
//   // r: std::variant<monostate, bool>
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace parlox_client::async {

// What a branch contributes to the result: its value, or std::monostate for awaitable<void>.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// A branch that is one wait of a primitive that can end quietly when cancelled: the waits that
// take nothing of `Notify`, `Oneshot` and `Watch` (`ready`, `changed`, `wait_for`) and
// coroutines that only await one of them. When it loses, it ends without throwing (exceptions
// cost microseconds each, several per loser, on every turn of a busy loop). A branch that
// starts other operations must not be marked: those would no longer be stopped by the
// cancellation. Timers and channels awaited with as_tuple throw nothing and need no mark.
template <class T>
struct Quiet {
  boost::asio::awaitable<T> wait;
};

template <class T>
Quiet<T> quiet(boost::asio::awaitable<T> wait) {
  return Quiet<T>{std::move(wait)};
}

namespace detail {

// A random index in [0, n), from a per-thread generator.
std::size_t race_start(std::size_t n);

template <class B>
struct Branch;
template <class T>
struct Branch<boost::asio::awaitable<T>> {
  using type = T;
  static constexpr bool kQuiet = false;
  static boost::asio::awaitable<T> take(boost::asio::awaitable<T>& b) { return std::move(b); }
};
template <class T>
struct Branch<Quiet<T>> {
  using type = T;
  static constexpr bool kQuiet = true;
  static boost::asio::awaitable<T> take(Quiet<T>& b) { return std::move(b.wait); }
};

// Nothing when a quiet branch ended because it was cancelled.
template <std::size_t I, class V, bool Quiet, class T>
boost::asio::awaitable<std::optional<V>> race_branch(boost::asio::awaitable<T> branch) {
  if constexpr (Quiet) {
    // The primitive sees this and ends its wait quietly when cancelled.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
  }
  std::optional<V> out;
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    out.emplace(std::in_place_index<I>);
  } else {
    out.emplace(std::in_place_index<I>, co_await std::move(branch));
  }
  if constexpr (Quiet) {
    auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      out.reset();
    }
  }
  co_return out;
}

template <class V, class... B, std::size_t... I>
std::vector<boost::asio::awaitable<std::optional<V>>> race_branches(std::index_sequence<I...>,
                                                                    B... branches) {
  std::vector<boost::asio::awaitable<std::optional<V>>> out;
  out.reserve(sizeof...(B));
  (out.push_back(race_branch<I, V, Branch<B>::kQuiet>(Branch<B>::take(branches))), ...);
  return out;
}

}  // namespace detail

// Yields the first branch's result as the alternative of its position; rethrows the exception
// of a winning branch that threw. Cancelling the race cancels every branch; the race then
// throws operation_aborted, quiet branches or not. Branches are `awaitable<T>` or `Quiet<T>`.
template <class... B>
boost::asio::awaitable<std::variant<RaceValue<typename detail::Branch<B>::type>...>> race(
    B... branches) {
  static_assert(sizeof...(B) >= 2, "a race needs two branches");
  using V = std::variant<RaceValue<typename detail::Branch<B>::type>...>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto tagged = detail::race_branches<V>(std::index_sequence_for<B...>{}, std::move(branches)...);

  using Op = decltype(boost::asio::co_spawn(ex, std::move(tagged[0]), boost::asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tagged.size());
  const std::size_t start = detail::race_start(tagged.size());
  for (std::size_t k = 0; k < tagged.size(); ++k) {
    ops.push_back(boost::asio::co_spawn(ex, std::move(tagged[(start + k) % tagged.size()]),
                                        boost::asio::deferred));
  }
  auto [order, errors, values] =
      co_await boost::asio::experimental::make_parallel_group(std::move(ops))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::deferred);
  const std::size_t winner = order.front();
  if (errors[winner]) {
    std::rethrow_exception(errors[winner]);
  }
  if (!values[winner]) {
    // Only a cancelled race lets a cancelled quiet branch finish first.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return std::move(*values[winner]);
}

}  // namespace parlox_client::async
