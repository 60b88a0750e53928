/*
 * Checks which values a receiver sees, how overflow is reported and how closing ends a read loop.
 * Two tests poll with try_recv, so the order of sends and subscriptions alone decides each result.
 * The last awaits a receiving and a sending coroutine together.
 */
#include "client/async/broadcast.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <expected>
#include <vector>

#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::run_async;
using testing::ElementsAre;

RecvError lagged(std::uint64_t n) { return {RecvError::Kind::kLagged, n}; }
const RecvError kEmpty{RecvError::Kind::kEmpty};
const RecvError kClosed{RecvError::Kind::kClosed};

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  Broadcast<int> b(8);
  EXPECT_EQ(b.send(0), 0u);  // nobody listens: dropped
  auto early = b.subscribe();
  EXPECT_EQ(b.send(1), 1u);
  auto late = b.subscribe();
  // The copy starts at the read position of `late` and counts as a receiver itself, so the next
  // send returns 3.
  auto copy = late;
  EXPECT_EQ(b.send(2), 3u);
  EXPECT_THAT(early.try_recv(), IsOkAndHolds(1));
  EXPECT_THAT(early.try_recv(), IsOkAndHolds(2));
  EXPECT_THAT(early.try_recv(), HasError(kEmpty));
  EXPECT_THAT(late.try_recv(), IsOkAndHolds(2));
  EXPECT_THAT(copy.try_recv(), IsOkAndHolds(2));
}

TEST(Broadcast, SlowReceiverIsToldHowManyItMissed) {
  Broadcast<int> b(2);
  auto rx = b.subscribe();
  for (int i = 1; i <= 5; ++i) {
    b.send(i);
  }
  // The kept values 4 and 5 have sequence numbers 3 and 4; the receiver still stands at 0, so it
  // missed 3 - 0 = 3 and moves on to 3.
  EXPECT_THAT(rx.try_recv(), HasError(lagged(3)));
  EXPECT_THAT(rx.try_recv(), IsOkAndHolds(4));
  EXPECT_THAT(rx.try_recv(), IsOkAndHolds(5));
  EXPECT_THAT(rx.try_recv(), HasError(kEmpty));
}

TEST(Broadcast, ReceiverWaitsThenDrainsAndSeesTheClose) {
  auto b = std::make_unique<Broadcast<int>>(4);
  auto rx = b->subscribe();
  std::vector<int> got;
  // recv never returns kEmpty, so the final check fails unless the loop stored its error.
  RecvError end{RecvError::Kind::kEmpty};
  run_async([&]() -> asio::awaitable<void> {
    auto receiver = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) {
          end = r.error();
          co_return;
        }
        got.push_back(*r);
      }
    };
    auto sender = [&]() -> asio::awaitable<void> {
      // Gives the receiver a chance to wait first; `rx` is already subscribed, so either order
      // yields 1, 2.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      b->send(1);
      b->send(2);
      b.reset();  // the last sender goes: the channel closes after what was kept
    };
    co_await (receiver() && sender());
  });
  EXPECT_THAT(got, ElementsAre(1, 2));
  EXPECT_EQ(end, kClosed);
}

}  // namespace
}  // namespace parlox_client::async
