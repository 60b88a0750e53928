/*
 * Checks how race() settles when one branch finishes first, when a branch throws, when races nest,
 * and when the race itself is cancelled. The result is a variant whose index names the winning
 * branch, with monostate standing in for a void one. Most tests then probe the Notify, Oneshot or
 * Watch objects left behind, because a cancelled branch must not have consumed a permit or marked
 * a value as seen.
 */
#include "client/async/race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <stdexcept>

#include "client/async/notify.hpp"
#include "client/async/oneshot.hpp"
#include "client/async/watch.hpp"
#include "testkit/async_run.hpp"

namespace parlox_client::async {
namespace {

namespace asio = boost::asio;
using parlox_testkit::run_async;

// Holds the Notify by reference, so it must outlive the coroutine. The int result makes this
// branch distinguishable from void ones in the variant.
asio::awaitable<int> later(Notify& n, int v) {
  co_await n.ready();
  co_return v;
}

TEST(Race, FirstToFinishWinsAndLosersTakeNothing) {
  Notify a;
  Notify b;
  Notify c;
  // Notified before the race starts, so only the middle branch can complete and index 1 is
  // certain.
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
    // Unreachable, but it makes the lambda a coroutine: the throw then happens when race awaits
    // the branch, not while its arguments are being built.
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
          // Goes once through the executor before sending, so handlers already queued get their
          // turn first.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          std::move(tx).send(1);
        };
        // The closure is a temporary that lives until the whole co_await expression ends, which
        // keeps its captures valid while the branch runs.
        co_return co_await race(race(a.wait(), b.wait()), [&]() -> asio::awaitable<void> {
          co_await send_later();
          co_await rx.ready();
        }());
      },
      3);
  EXPECT_EQ(r.index(), 1u);
  // Awaiting ready() left the value in the channel, so it can still be taken here.
  EXPECT_EQ(rx.try_take(), std::optional<int>(1));
  a.notify();
  EXPECT_TRUE(a.try_acquire());
}

// A wait that notes whether it came back normally (a thrown cancellation skips the note).
asio::awaitable<void> noted(asio::awaitable<void> wait, bool& returned) {
  co_await std::move(wait);
  returned = true;
}

TEST(Race, QuietLosersEndWithoutThrowingAndMarkNothing) {
  Notify never;
  Notify winner;
  Watch<bool> flag(false);
  auto rx = flag.subscribe();
  flag.send(false);  // a value the receiver has not seen, which does not satisfy its wait
  winner.notify();
  bool quiet_returned = false;
  bool watch_returned = false;
  bool loud_returned = false;
  auto on_flag = [&]() -> asio::awaitable<void> {
    co_await rx.wait_for([](bool v) { return v; });
    watch_returned = true;
  };
  auto r = parlox_testkit::run_async_on_strand(
      [&]() -> asio::awaitable<std::variant<std::monostate, int, std::monostate, std::monostate>> {
        co_return co_await race(quiet(noted(never.ready(), quiet_returned)),
                                quiet(later(winner, 7)), quiet(on_flag()),
                                noted(never.ready(), loud_returned));
      },
      3);
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 7);
  EXPECT_TRUE(quiet_returned);
  EXPECT_TRUE(watch_returned);
  EXPECT_FALSE(loud_returned);  // an unmarked loser still ends by its exception
  // The cancelled wait_for returned without marking the false value as seen.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(never.try_acquire());
}

TEST(Race, CancelledRaceOfQuietBranchesStillThrows) {
  Notify a;
  Notify b;
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(io, race(quiet(a.ready()), quiet(b.ready())),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, auto) {
                   error = e;
                   done = true;
                 }));
  io.poll();  // both branches are parked
  EXPECT_FALSE(done);
  // A spawned coroutine reacts only to terminal cancellation by default.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(done);
  // Rethrowing a null exception_ptr is undefined, so the test must stop here if none arrived.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

}  // namespace
}  // namespace parlox_client::async
