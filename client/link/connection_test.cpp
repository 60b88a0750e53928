#include "client/link/connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/async/strand.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
using parlox_testkit::run_async;

std::shared_ptr<Shared> make_shared_state() {
  auto key = std::make_shared<parlox_proto::keys::SigningKey>(
      parlox_proto::keys::SigningKey::from_seed(parlox_proto::keys::Seed{3}));
  auto outbox = std::make_shared<OutboxInner>(
      parlox_testkit::identity_of("alice.ann@node.example", *key), store::Store{});
  return std::make_shared<Shared>(
      config::NodeEndpoint{"node.example", "https://node.example", "wss://node.example/v0/ws"},
      LinkSettings{}, std::move(outbox));
}

// A supervisor that goes online, waits for the stop flag and publishes the final state.
asio::awaitable<void> online_until_stopped(std::shared_ptr<Shared> shared) {
  auto stop = shared->stop_watch.subscribe();
  shared->state_watch.send(state::Online{});
  co_await stopped(stop);
  shared->state_watch.send(state::Stopped{});
}

TEST(AgentHandle, FollowsTheStateAndShutdownWaitsForTheTask) {
  auto shared = make_shared_state();
  std::vector<State> seen;
  run_async(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto handle = AgentHandle::start(ex, shared, online_until_stopped);
        auto states = handle.subscribe();
        seen.push_back(states.get_and_mark());
        auto online = co_await states.wait_for(
            [](const State& s) { return std::holds_alternative<state::Online>(s); });
        CO_ASSERT_TRUE(online.has_value());
        seen.push_back(*online);
        co_await std::move(handle).shutdown();
        // The task has finished: its last state is there for every receiver.
        seen.push_back(states.get_and_mark());
      },
      3);
  ASSERT_EQ(seen.size(), 3u);
  // The first value is Connecting or, if the task ran first, already Online.
  EXPECT_TRUE(seen[0] == State(state::Connecting{}) || seen[0] == State(state::Online{}));
  EXPECT_EQ(seen[1], State(state::Online{}));
  EXPECT_EQ(seen[2], State(state::Stopped{}));
}

TEST(AgentHandle, ShutdownOfATaskThatThrowsStillCompletes) {
  auto shared = make_shared_state();
  run_async([&]() -> asio::awaitable<void> {
    auto failing = [](std::shared_ptr<Shared>) -> asio::awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    };
    auto handle = AgentHandle::start(co_await asio::this_coro::executor, shared, failing);
    co_await std::move(handle).shutdown();
  });
  EXPECT_TRUE(shared->stop_watch.get());
}

// Given the plain executor of a multi-threaded runtime, the link still runs on a strand: its
// races and primitives are only sound on one.
TEST(AgentHandle, RunsTheLinkOnAStrandOfItsOwn) {
  auto shared = make_shared_state();
  bool on_strand = false;
  run_async(
      [&]() -> asio::awaitable<void> {
        // A coroutine lambda: its captures must outlive the start call.
        auto check = [&on_strand](std::shared_ptr<Shared>) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          co_await asio::post(ex, asio::use_awaitable);
          on_strand = ex.target<async::Strand>() != nullptr;
        };
        auto handle = AgentHandle::start(co_await asio::this_coro::executor, shared, check);
        co_await std::move(handle).shutdown();
      },
      4);
  EXPECT_TRUE(on_strand);
}

TEST(StatusReporter, ReplacesTheSlotAndWakesTheLink) {
  auto shared = make_shared_state();
  EXPECT_EQ(shared->status(), ReportedStatus{});
  StatusReporter reporter(shared);
  reporter.report("busy", std::nullopt, 3);
  reporter.report("degraded", "paused", std::nullopt);
  EXPECT_EQ(shared->status(), (ReportedStatus{"degraded", "paused", std::nullopt}));
  // Two reports before anyone waited: one stored wake.
  EXPECT_TRUE(shared->outbox->wake.try_acquire());
  EXPECT_FALSE(shared->outbox->wake.try_acquire());
}

TEST(Resolve, WithoutAWaiterTheOutcomeIsDropped) {
  auto shared = make_shared_state();
  resolve(*shared, "msg_unknown", Accepted{"msg_unknown", "online", std::nullopt});
  postpone(*shared, "msg_unknown", Postponed{"rate_limited", "", 1});
  EXPECT_TRUE(shared->outbox->waiters.empty());

  // A waiter whose sender gave up (receivers dropped) is still resolved and removed.
  auto [acc_tx, acc_rx] = async::Oneshot<Outcome>::channel();
  auto [post_tx, post_rx] = async::Oneshot<Postponed>::channel();
  shared->outbox->waiters.emplace("msg_1", Waiter{std::move(acc_tx), std::move(post_tx)});
  {
    auto gone = std::move(acc_rx);
  }
  resolve(*shared, "msg_1", NodeError{std::nullopt, "not_friends", "", 403});
  EXPECT_TRUE(shared->outbox->waiters.empty());
  EXPECT_TRUE(post_rx.closed());  // the postponement channel closed without a value
}

TEST(Stopped, CompletesWhenTheStopWatchGoes) {
  auto stop = std::make_unique<async::Watch<bool>>(false);
  auto rx = stop->subscribe();
  run_async([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto drop = [&]() -> asio::awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      stop.reset();
    };
    co_await (stopped(rx) && drop());
  });
  EXPECT_EQ(stop, nullptr);
}

}  // namespace
}  // namespace parlox_client::connection
