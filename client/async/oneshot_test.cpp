/*
 * Takes a one-value channel through its possible endings: a value received, a sender dropped
 * without sending, and a receiver dropped before the send.
 */
#include "client/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using parlox_testkit::run_async;

TEST(Oneshot, ValueReachesAWaitingReceiver) {
  auto [tx, rx] = Oneshot<std::string>::channel();
  std::optional<std::string> got;
  run_async([&]() -> asio::awaitable<void> {
    auto receiver = [&]() -> asio::awaitable<void> { got = co_await rx.receive(); };
    auto sender = [&]() -> asio::awaitable<void> {
      // Yields once so that the receiver can park first and `send` has to wake it.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_TRUE(std::move(tx).send("accepted"));
    };
    co_await (receiver() && sender());
  });
  EXPECT_EQ(got, std::optional<std::string>("accepted"));
  EXPECT_TRUE(rx.closed());
}

TEST(Oneshot, DroppedSenderClosesWithoutValue) {
  auto [tx, rx] = Oneshot<int>::channel();
  {
    // Ends the sender's life early: `gone` closes the channel at the brace, while the moved-from
    // `tx` holds no state and closes nothing later.
    auto gone = std::move(tx);
  }
  auto got =
      run_async([&]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
  EXPECT_EQ(got, std::nullopt);
}

TEST(Oneshot, ReadyTakesNothing) {
  auto [tx, rx] = Oneshot<int>::channel();
  EXPECT_TRUE(std::move(tx).send(5));
  run_async([&]() -> asio::awaitable<void> { co_await rx.ready(); });
  // The sender is gone, but the stored 5 keeps `closed` false until `try_take` empties the slot.
  EXPECT_FALSE(rx.closed());
  EXPECT_EQ(rx.try_take(), std::optional<int>(5));
  EXPECT_EQ(rx.try_take(), std::nullopt);
}

TEST(Oneshot, SendToADroppedReceiverFails) {
  auto [tx, rx] = Oneshot<int>::channel();
  {
    auto gone = std::move(rx);
  }
  // Must come before `send`, which moves the state out of `tx` and leaves `receiver_gone` a null
  // pointer to lock through.
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(std::move(tx).send(1));
}

}  // namespace
}  // namespace parlox_client::async
