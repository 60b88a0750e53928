// `race`: runs several awaitables at once and yields the result of the first to finish; the
// others are cancelled and awaited before `race` returns. Branches start from a random one each
// time, so no branch wins every tie. A branch that finishes in the same instant as the winner
// has its result dropped: race waits that take nothing (`Notify::ready`, `changed`, `ready` of
// the channels, timers) and take the value after. The branches run on the caller's executor,
// which must be a strand when the runtime has several threads (every link runs on its own):
// there a loser is cancelled only between its steps and two branches never run at once. Usage:
//   auto r = co_await race(notify.ready(), stop.changed());   // std::variant<monostate, bool>
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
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

namespace detail {

// A random index in [0, n), from a per-thread generator.
std::size_t race_start(std::size_t n);

template <std::size_t I, class V, class T>
boost::asio::awaitable<std::optional<V>> race_branch(boost::asio::awaitable<T> branch) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(branch);
    co_return V(std::in_place_index<I>);
  } else {
    co_return V(std::in_place_index<I>, co_await std::move(branch));
  }
}

template <class V, class... T, std::size_t... I>
std::vector<boost::asio::awaitable<std::optional<V>>> race_branches(
    std::index_sequence<I...>, boost::asio::awaitable<T>... branches) {
  std::vector<boost::asio::awaitable<std::optional<V>>> out;
  out.reserve(sizeof...(T));
  (out.push_back(race_branch<I, V>(std::move(branches))), ...);
  return out;
}

}  // namespace detail

// Yields the first branch's result as the alternative of its position; rethrows the exception
// of a winning branch that threw. Cancelling the race cancels every branch.
template <class... T>
boost::asio::awaitable<std::variant<RaceValue<T>...>> race(boost::asio::awaitable<T>... branches) {
  static_assert(sizeof...(T) >= 2, "a race needs two branches");
  using V = std::variant<RaceValue<T>...>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto tagged = detail::race_branches<V>(std::index_sequence_for<T...>{}, std::move(branches)...);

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
  co_return std::move(*values[winner]);
}

}  // namespace parlox_client::async
