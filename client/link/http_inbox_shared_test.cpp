#include "client/link/http_inbox_shared.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "client/link/compose.hpp"
#include "client/link/outbox.hpp"
#include "client/link/shared_link.hpp"
#include "proto/base64url.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_inbox.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/recording_handler.hpp"

namespace parlox_client::connection {
namespace {

namespace asio = boost::asio;
using parlox_proto::keys::Seed;
using parlox_proto::keys::SigningKey;
using parlox_testkit::IsOk;
using testing::ElementsAre;
using testing::StartsWith;

constexpr const char* kAgent = "alice.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";

// A delivered item as the node hands it out: a message from the peer, sealed now, with its
// sender; the inbox adds the seq.
std::string peer_item(const SigningKey& peer, std::string* id) {
  compose::Draft draft(kAgent, "text",
                       *parlox_proto::json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})"));
  auto prepared = compose::prepare(kPeer, std::move(draft));
  *id = prepared->id;
  const auto sealed = compose::seal(prepared->value, peer, parlox_proto::time::Timestamp::now());
  EXPECT_THAT(sealed, IsOk());
  return R"({"envelope":)" + sealed.value_or("null") + R"(,"sender":{"kind":"agent","kid":")" +
         peer.kid() + R"(","pubkey":")" +
         parlox_proto::base64url::encode(peer.public_key().bytes()) + R"("}})";
}

// The whole road on a real link: the node refuses the WebSocket with "http_receiving_required",
// so the supervisor runs the reliable inbox through `SharedHttpLink`; a batch of two signed
// messages around a gap reaches the handler once in one transaction, is acknowledged once, the
// receiver status goes out and the link's published state becomes Online.
TEST(SharedHttpLink, HttpReceivingRequiredRunsTheReliableInboxOnARealLink) {
  const SigningKey key = SigningKey::from_seed(Seed{1});
  const SigningKey peer = SigningKey::from_seed(Seed{2});
  parlox_testkit::FakeNodeWs ws{parlox_testkit::FakeNodeWs::Options{}};
  ws.add_agent(kAgent, key.public_key().bytes());
  ws.refuse_auth("http_receiving_required");
  parlox_testkit::FakeNode http;
  http.add_agent(kAgent, key.public_key().bytes());
  parlox_testkit::FakeNodeInbox inbox;
  inbox.attach(http);
  std::string first, second;
  inbox.push_item(peer_item(peer, &first));
  inbox.push_gap("withdrawn");
  inbox.push_item(peer_item(peer, &second));

  parlox_testkit::TempDir dir;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto on_runtime = [&](auto body) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future).get();
  };

  store::Store store;
  on_runtime([&]() -> asio::awaitable<void> {
    auto opened = co_await store::Store::open(dir.path() / "state.db");
    EXPECT_THAT(opened, IsOk());
    store = *opened;
    EXPECT_THAT(co_await parlox_testkit::add_agent(store, kAgent, key), IsOk());
    EXPECT_THAT(co_await parlox_testkit::RecordingHandler::install(store), IsOk());
  });
  Outbox outbox(parlox_testkit::identity_of(kAgent, key), store);
  const LinkSettings settings{std::chrono::milliseconds(20), std::chrono::milliseconds(200),
                              std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  auto shared = std::make_shared<Shared>(config::NodeEndpoint{http.domain(), http.api(), ws.url()},
                                         settings, outbox.inner());
  auto handler = std::make_shared<parlox_testkit::RecordingHandler>();
  std::optional<AgentHandle> handle;
  on_runtime([&]() -> asio::awaitable<void> {
    handle.emplace(AgentHandle::start(io.get_executor(), shared, websocket_supervisor(handler)));
    co_return;
  });

  // A few cycles after the batch, so a second ack or a second processing would show.
  ASSERT_TRUE(ws.wait_for([&] { return inbox.pulled_cursors().size() >= 3; }));
  EXPECT_EQ(ws.authenticated(), 0);
  EXPECT_EQ(ws.auths().size(), 1u);  // the WebSocket is not tried again while HTTP runs
  EXPECT_THAT(handler->calls(), ElementsAre(StartsWith("message " + first),
                                            StartsWith("message " + second), "online"));
  EXPECT_THAT(inbox.ack_tokens(), ElementsAre("tok-1"));
  EXPECT_EQ(inbox.acked_seq(), 3);
  ASSERT_FALSE(inbox.receiver_statuses().empty());
  EXPECT_EQ(inbox.receiver_statuses().front(),
            R"({"generation":1,"queue":null,"reason":null,"state":"online"})");

  on_runtime([&]() -> asio::awaitable<void> {
    EXPECT_EQ(shared->state_watch.get(), State(state::Online{}));
    auto committed = co_await parlox_testkit::RecordingHandler::committed(store);
    EXPECT_THAT(committed, IsOk());
    EXPECT_THAT(committed.value_or(std::vector<std::string>{}),
                ElementsAre(StartsWith("message " + first), StartsWith("message " + second)));
    const store::Params agent{std::string(kAgent)};
    EXPECT_THAT(co_await parlox_testkit::scalar(
                    store, "SELECT last_seq FROM agents WHERE address = ?", agent),
                parlox_testkit::IsOkAndHolds(3));
    EXPECT_THAT(co_await parlox_testkit::scalar(store,
                                                "SELECT count(*) FROM reliable_batches "
                                                "WHERE acked = 1"),
                parlox_testkit::IsOkAndHolds(1));
    co_await std::move(*handle).shutdown();
    EXPECT_EQ(shared->state_watch.get(), State(state::Stopped{}));
    co_await store.close();
  });
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace parlox_client::connection
