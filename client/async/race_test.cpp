#include "client/async/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "client/async/notify.hpp"
#include "client/async/oneshot.hpp"
#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using parlox_testkit::run_async;

asio::awaitable<int> later(Notify& n, int v) {
  co_await n.ready();
  co_return v;
}

TEST(Race, FirstToFinishWinsAndLosersTakeNothing) {
  Notify a;
  Notify b;
  Notify c;
  b.notify();
  auto r = run_async([&]() -> asio::awaitable<std::variant<std::monostate, int, std::monostate>> {
    co_return co_await race(a.wait(), later(b, 42), c.wait());
  });
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 42);
  // The cancelled waits are gone: a later permit stays stored for the next wait.
  a.notify();
  EXPECT_TRUE(a.try_acquire());
  EXPECT_FALSE(c.try_acquire());
}

TEST(Race, WinnerThatThrowsIsRethrown) {
  Notify never;
  auto boom = []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  EXPECT_THROW(run_async([&]() -> asio::awaitable<void> { co_await race(boom(), never.wait()); }),
               std::runtime_error);
}

TEST(Race, CancellingAnOuterRaceCancelsTheInnerOne) {
  Notify a;
  Notify b;
  auto [tx, rx] = Oneshot<int>::channel();
  auto r = parlox_testkit::run_async_on_strand(
      [&]() -> asio::awaitable<
                std::variant<std::variant<std::monostate, std::monostate>, std::monostate>> {
        auto send_later = [&]() -> asio::awaitable<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          std::move(tx).send(1);
        };
        co_return co_await race(race(a.wait(), b.wait()), [&]() -> asio::awaitable<void> {
          co_await send_later();
          co_await rx.ready();
        }());
      },
      3);
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(rx.try_take(), std::optional<int>(1));
  a.notify();
  EXPECT_TRUE(a.try_acquire());
}

}  // namespace
}  // namespace parlox_client::async
