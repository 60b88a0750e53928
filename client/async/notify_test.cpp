#include "client/async/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/async/race.hpp"
#include "client/async/strand.hpp"
#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using parlox_testkit::run_async;

TEST(Notify, PermitsBeforeTheWaitCountAsOne) {
  Notify n;
  n.notify();
  n.notify();
  run_async([&]() -> asio::awaitable<void> { co_await n.wait(); });
  EXPECT_FALSE(n.try_acquire());
}

TEST(Notify, ReadyTakesNothing) {
  Notify n;
  n.notify();
  run_async([&]() -> asio::awaitable<void> {
    co_await n.ready();
    co_await n.ready();
  });
  EXPECT_TRUE(n.try_acquire());
  EXPECT_FALSE(n.try_acquire());
}

TEST(Notify, WaitSuspendsUntilNotified) {
  Notify n;
  bool notified = false;
  bool seen_after_wait = false;
  run_async([&]() -> asio::awaitable<void> {
    auto waiter = [&]() -> asio::awaitable<void> {
      co_await n.wait();
      seen_after_wait = notified;
    };
    auto notifier = [&]() -> asio::awaitable<void> {
      // Let the waiter park first.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      notified = true;
      n.notify();
    };
    co_await (waiter() && notifier());
  });
  EXPECT_TRUE(seen_after_wait);
  EXPECT_FALSE(n.try_acquire());
}

// Two coroutines hand a turn back and forth on a multi-threaded context; a lost wake-up
// would leave both waiting forever.
TEST(Notify, PingPongAcrossThreadsLosesNoWake) {
  constexpr int kRounds = 2000;
  Notify ping;
  Notify pong;
  std::atomic<int> served{0};
  run_async(
      [&]() -> asio::awaitable<void> {
        auto server = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            co_await ping.wait();
            served.fetch_add(1);
            pong.notify();
          }
        };
        auto client = [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            ping.notify();
            co_await pong.wait();
          }
        };
        co_await (server() && client());
      },
      4);
  EXPECT_EQ(served.load(), kRounds);
}

// Rounds of a race between a branch that is done at once and a wait whose permit is already
// stored; counts the rounds whose permit went missing.
asio::awaitable<void> play_rounds(int& rounds, int& lost) {
  for (; rounds < 300; ++rounds) {
    Notify n;
    n.notify();
    auto done_at_once = []() -> asio::awaitable<void> { co_return; };
    auto r = co_await race(done_at_once(), n.wait());
    // The wait that won took the permit; a wait that lost must have left it stored.
    if (n.try_acquire() != (r.index() == 0)) {
      ++lost;
    }
  }
}

// A wait that takes the permit while another branch of the same race finishes first must give
// it back: the loser's result is dropped, so a permit it kept would be lost.
TEST(Notify, WaitThatLosesARaceKeepsThePermit) {
  struct Case {
    const char* name;
    int threads;
  };
  for (const Case c : {Case{"one thread", 1}, Case{"four threads", 4}}) {
    SCOPED_TRACE(c.name);
    int lost = 0;
    int rounds = 0;
    run_async(
        [&]() -> asio::awaitable<void> {
          // Races run on a strand, as every link does on the multi-threaded runtime.
          auto strand = new_strand(co_await asio::this_coro::executor);
          co_await asio::co_spawn(strand, play_rounds(rounds, lost), asio::use_awaitable);
        },
        c.threads);
    EXPECT_EQ(rounds, 300);
    EXPECT_EQ(lost, 0);
  }
}

// A wait cancelled while parked (it lost a race) must leave the notify as it was: a notify
// given afterwards, while nobody waits, is kept for the next wait. (Asio's channel, used as a
// doorbell, drops exactly that one.)
TEST(Notify, ANotifyAfterACancelledWaitIsKept) {
  Notify n;
  int winner = -1;
  run_async([&]() -> asio::awaitable<void> {
    auto strand = new_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
          auto later = []() -> asio::awaitable<void> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          };
          auto r = co_await race(quiet(n.ready()), later());
          winner = static_cast<int>(r.index());
        },
        asio::use_awaitable);
  });
  ASSERT_EQ(winner, 1);
  n.notify();
  EXPECT_TRUE(n.try_acquire());
}

// A waiter sleeping on a timer of its own is told of each notify through the waker, which runs
// once the permit is stored (so the waiter woken by it finds the permit), until it is removed.
TEST(Notify, TheWakerHearsOfEachNotifyAfterThePermitIsStored) {
  Notify n;
  int calls = 0;
  int found_permit = 0;
  n.set_waker([&] {
    ++calls;
    found_permit += n.try_acquire() ? 1 : 0;
  });
  n.notify();
  n.notify();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(found_permit, 2);
  n.set_waker(nullptr);
  n.notify();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(n.try_acquire());
}

}  // namespace
}  // namespace parlox_client::async
