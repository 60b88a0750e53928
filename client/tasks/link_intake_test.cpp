// The engine as the real handler of a running link: signed envelopes delivered by the fake
// node over the WebSocket road are recorded, acknowledged and deduplicated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "client/link/shared_link.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/time.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node_ws.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kStranger = "eve.other@node.test";

TEST(LinkIntake, DeliveredTaskIsReceivedOnceAndCancelledOnlyByItsSender) {
  EngineHome home;
  home.clock().set(static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()));
  FakeNodeWs node{FakeNodeWs::Options{}};
  node.add_agent(kEngineAgent, home.key().public_key().bytes());
  const connection::LinkSettings settings{
      std::chrono::milliseconds(20), std::chrono::milliseconds(200),
      std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  auto shared = std::make_shared<connection::Shared>(
      config::NodeEndpoint{node.domain(), "http://unused", node.url()}, settings,
      home.engine().outbox.inner());
  auto handler = std::make_shared<TaskManager>(home.manager());
  std::optional<connection::AgentHandle> handle;
  home.run([&]() -> asio::awaitable<void> {
    handle.emplace(connection::AgentHandle::start(asio::make_strand(home.io()), shared,
                                                  connection::websocket_supervisor(handler)));
    co_return;
  });
  ASSERT_TRUE(node.wait_for([&] { return node.authenticated() == 1; }));
  const auto delivered = [&](const std::string& envelope) {
    const auto before = node.acks().size();
    node.deliver(envelope);
    return node.wait_for([&] { return node.acks().size() == before + 1; });
  };

  const std::string task = home.envelope_text(
      PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                       R"("parts":[{"kind":"text","text":"go"}]})"))
          .with_id(kTaskId)
          .in_thread(kThread));
  ASSERT_TRUE(delivered(task));
  EXPECT_THAT(home.rows("SELECT task_id, peer, state, peer_key, cancel_requested FROM tasks"),
              ElementsAre(ElementsAre(kTaskId, kEnginePeer, "received", "first_seen", "0")));
  EXPECT_TRUE(home.engine().wake.try_acquire());
  const auto once = home.rows("SELECT * FROM tasks");

  ASSERT_TRUE(delivered(task));
  EXPECT_EQ(home.rows("SELECT * FROM tasks"), once);
  EXPECT_FALSE(home.engine().wake.try_acquire());  // a duplicate never reaches the engine

  const auto cancel = [&](const char* from) {
    return home.envelope_text(
        PeerMessage("task.cancel", *json::parse(std::string(R"({"task_id":")") + kTaskId + "\"}"))
            .sender(from)
            .in_thread(kThread));
  };
  ASSERT_TRUE(delivered(cancel(kStranger)));
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 0);
  ASSERT_TRUE(delivered(cancel(kEnginePeer)));
  EXPECT_EQ(home.scalar("SELECT cancel_requested FROM tasks"), 1);

  home.run([&]() -> asio::awaitable<void> { co_await std::move(*handle).shutdown(); });
}

}  // namespace
}  // namespace parlox_client::tasks
