/*
 * Runs one real link end to end against a fake node: an on-disk store, an outbox sealing with a
 * generated key, and a supervisor started through AgentHandle. The io_context runs on a background
 * thread, while the test thread hands it coroutine bodies and blocks for each. The agent row and
 * the node's copy of the public key are in place before the handle starts; the handle shuts down
 * before the store closes and the runtime ends.
 */
#include "client/link/shared_link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "client/link/outbox.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/null_handler.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::IsOk;
using parlox_testkit::NullHandler;

constexpr const char* kAgent = "alice.owner@node.test";

// The WebSocket road on a real link state: the proof, a composed and sealed message accepted
// by the node reaching its waiter, and a clean stop.
TEST(SharedLink, RunsTheWebSocketRoadOfARealLink) {
  FakeNodeWs node{FakeNodeWs::Options{}};
  const auto dir =
      std::filesystem::temp_directory_path() / ("parlox-shared-link-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto on_runtime = [&](auto body) {
    // Blocking in get() keeps `body` and its captures alive until the coroutine ends, and rethrows
    // what it throws. Called from the runner thread it would deadlock.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future).get();
  };

  store::Store store;
  on_runtime([&]() -> asio::awaitable<void> {
    auto opened = co_await store::Store::open(dir / "state.db");
    // EXPECT rather than ASSERT: a fatal assertion expands to a plain `return`, which a coroutine
    // does not allow.
    EXPECT_THAT(opened, IsOk());
    store = *opened;
    const store::Params agent{kAgent};
    EXPECT_THAT(co_await store.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                       "created_at) VALUES (?, 'claude', 'k', 'r', 0)",
                                       agent),
                IsOk());
  });
  auto key = std::make_shared<const parlox_proto::keys::SigningKey>(
      *parlox_proto::keys::SigningKey::generate());
  // Registered before the link starts, because the check of auths().front() needs the very first
  // attempt to be accepted.
  node.add_agent(kAgent, key->public_key().bytes());
  Outbox outbox(node::Identity{*parlox_proto::address::Address::parse(kAgent), key}, store);
  LinkSettings settings{std::chrono::milliseconds(20), std::chrono::milliseconds(200),
                        std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  auto shared = std::make_shared<Shared>(
      config::NodeEndpoint{node.domain(), "http://unused", node.url()}, settings, outbox.inner());
  auto handler = std::make_shared<NullHandler>();
  std::optional<AgentHandle> handle;
  on_runtime([&]() -> asio::awaitable<void> {
    handle.emplace(AgentHandle::start(io.get_executor(), shared, websocket_supervisor(handler)));
    co_return;
  });
  ASSERT_TRUE(node.wait_for([&] { return node.authenticated() == 1; }));
  EXPECT_TRUE(node.auths().front().accepted);

  std::optional<Outcome> verdict;
  on_runtime([&]() -> asio::awaitable<void> {
    compose::Draft draft("bob.other@node.test", "text",
                         *parlox_proto::json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})"));
    auto queued = co_await outbox.send_following(std::move(draft), std::nullopt);
    EXPECT_THAT(queued, IsOk());
    if (queued) {
      verdict = co_await outcome(std::move(*queued));
    }
  });
  ASSERT_TRUE(verdict.has_value());
  EXPECT_TRUE(std::holds_alternative<Accepted>(*verdict));
  EXPECT_EQ(handler->sent.load(), 1);
  EXPECT_EQ(node.sends().size(), 1u);

  on_runtime([&]() -> asio::awaitable<void> {
    // The state is read only once shutdown has completed, so Stopped must be published by then.
    // The store closes after the link that uses it.
    co_await std::move(*handle).shutdown();
    EXPECT_EQ(shared->state_watch.get(), State(state::Stopped{}));
    co_await store.close();
  });
  // Without the guard run() returns as soon as no work is left, which lets join() finish.
  work.reset();
  runner.join();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parlox_client::connection
