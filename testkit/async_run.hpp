// Test helper: runs a coroutine to completion on a fresh io_context and returns its value.
//   auto v = parlox_testkit::run_async([&]() -> asio::awaitable<int> { co_return 1; });
// With `threads` > 1 the context runs on that many threads, to shake out races.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// ASSERT_* for the body of a test coroutine (gtest's own `return`, which a coroutine cannot):
// the failure is recorded and the coroutine ends.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "Expected true: " << #cond; \
    co_return;                                   \
  }
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_THAT(value, matcher)     \
  if (!::testing::Value(value, matcher)) { \
    EXPECT_THAT(value, matcher);           \
    co_return;                             \
  }

namespace parlox_testkit {

namespace detail {
template <class Executor, class F>
auto run_on(boost::asio::io_context& ctx, const Executor& executor, F&& make, int threads) {
  auto result = boost::asio::co_spawn(executor, std::forward<F>(make), boost::asio::use_future);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) {
    extra.emplace_back([&ctx] { ctx.run(); });
  }
  ctx.run();
  for (auto& t : extra) {
    t.join();
  }
  return result.get();
}
}  // namespace detail

template <class F>
auto run_async(F&& make, int threads = 1) {
  boost::asio::io_context ctx(threads);
  return detail::run_on(ctx, ctx.get_executor(), std::forward<F>(make), threads);
}

// `run_async` with the coroutine on a strand of the context, as the program runs every link,
// engine and connection: for code whose contract asks for a strand (`race`, for one).
template <class F>
auto run_async_on_strand(F&& make, int threads) {
  boost::asio::io_context ctx(threads);
  return detail::run_on(ctx, boost::asio::make_strand(ctx.get_executor()), std::forward<F>(make),
                        threads);
}

}  // namespace parlox_testkit
