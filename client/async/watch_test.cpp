/*
 * Checks how receivers follow a `Watch`: which values they see, when a wait ends and what a closed
 * channel gives back. Values go in through `send` and come out through receivers made by
 * `subscribe`, with the waiting parts run as coroutines under `run_async`. Waiters and senders are
 * joined with `&&`, so the expectations run after both sides have finished.
 */
#include "client/async/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using parlox_testkit::run_async;

// Queues the rest of the caller behind what its executor already holds, which gives waiters
// started earlier a turn to reach their wait before a send.
asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(Watch, ReceiverSeesOnlyTheLatestUnseenValue) {
  Watch<int> w(1);
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.get(), 1);
  w.send(2);
  w.send(3);
  EXPECT_TRUE(rx.has_changed());
  // Completes without waiting: two sends took the version from 0 to 2, while the receiver has
  // still seen 0.
  EXPECT_TRUE(run_async([&]() -> asio::awaitable<bool> { co_return co_await rx.changed(); }));
  // changed() marks nothing; reading with get_and_mark does.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.get_and_mark(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, SendWakesEveryWaitingReceiver) {
  Watch<int> w(0);
  auto a = w.subscribe();
  auto b = w.subscribe();
  int got_a = 0;
  int got_b = 0;
  run_async([&]() -> asio::awaitable<void> {
    auto follow = [](Watch<int>::Receiver& rx, int& out) -> asio::awaitable<void> {
      if (co_await rx.changed()) {
        out = rx.get_and_mark();
      }
    };
    auto sender = [&]() -> asio::awaitable<void> {
      co_await yield();
      w.send(7);
    };
    co_await (follow(a, got_a) && follow(b, got_b) && sender());
  });
  EXPECT_EQ(got_a, 7);
  EXPECT_EQ(got_b, 7);
}

TEST(Watch, WaitForChecksTheCurrentValueAndEndsOnClose) {
  auto w = std::make_unique<Watch<bool>>(false);
  auto rx = w->subscribe();
  std::optional<bool> first;
  std::optional<bool> second;
  bool changed_after_close = true;
  run_async([&]() -> asio::awaitable<void> {
    auto waiter = [&]() -> asio::awaitable<void> {
      first = co_await rx.wait_for([](bool stop) { return stop; });
      // `wait_for` tests the predicate and not the version, so a value already marked seen still
      // satisfies it.
      second = co_await rx.wait_for([](bool stop) { return stop; });  // already true
    };
    auto sender = [&]() -> asio::awaitable<void> {
      co_await yield();
      w->send(true);
    };
    co_await (waiter() && sender());
    w.reset();
    // Both waits left version 1 marked seen, so after the close nothing is unseen and the result
    // is false.
    changed_after_close = co_await rx.changed();
  });
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_EQ(second, std::optional<bool>(true));
  EXPECT_FALSE(changed_after_close);

  // A receiver shares ownership of the state, so it can still be read after its `Watch` is
  // destroyed. Here 1 fails the predicate and the channel is closed, so the wait ends empty.
  Watch<int>::Receiver orphan = [] {
    Watch<int> gone(1);
    return gone.subscribe();
  }();
  auto never = run_async([&]() -> asio::awaitable<std::optional<int>> {
    co_return co_await orphan.wait_for([](int v) { return v == 2; });
  });
  EXPECT_EQ(never, std::nullopt);
}

}  // namespace
}  // namespace parlox_client::async
