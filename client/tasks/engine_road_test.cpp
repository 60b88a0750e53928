// The road of a received task through a running engine and link against the fake node: the
// grants come from the node's contact list, the task is admitted ("submitted"), started
// ("working") and attempted, and its result is queued, signed and accepted by the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "client/link/shared_link.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_ws.hpp"
#include "testkit/held_attempt.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_proto::message::Level;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeNode;
using parlox_testkit::FakeNodeWs;
using parlox_testkit::HeldAttempt;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

TEST(EngineRoad, ReceivedTaskEndsInAResultTheNodeAccepts) {
  FakeNode http;
  FakeNodeWs ws{FakeNodeWs::Options{}};
  EngineHome home("", 4, http.api());
  home.clock().set(static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()));
  http.add_agent(kEngineAgent, home.key().public_key().bytes());
  ws.add_agent(kEngineAgent, home.key().public_key().bytes());
  http.on("GET", "/v0/contacts",
          FakeNode::Reply{200,
                          std::string(R"({"contacts":[{"address":")") + kEnginePeer +
                              R"(","granted_by_me":{"authorization_model":"owner_friend_v2",)"
                              R"("level":"L1","status":"active"}}]})",
                          {{"content-type", "application/json"}}});
  home.engine().tmpl.level_args = {{Level::kL1, {}}};
  auto attempt = HeldAttempt::create(false);
  Outcome answer;
  answer.text = "已完成";
  answer.woke = true;
  attempt->set_outcomes({answer});
  home.engine().options.attempt = attempt->attempt();

  const connection::LinkSettings settings{
      std::chrono::milliseconds(20), std::chrono::milliseconds(200),
      std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
  auto shared = std::make_shared<connection::Shared>(
      node::Endpoint{ws.domain(), http.api(), ws.url()}, settings, home.engine().outbox.inner());
  auto handler = std::make_shared<TaskManager>(home.manager());
  std::optional<connection::AgentHandle> link;
  home.run([&]() -> asio::awaitable<void> {
    link.emplace(connection::AgentHandle::start(asio::make_strand(home.io()), shared,
                                                connection::websocket_supervisor(handler)));
    co_return;
  });
  JoinHandle loop = home.manager().start(home.io().get_executor());
  ASSERT_TRUE(ws.wait_for([&] { return ws.authenticated() == 1; }));
  // The start-up refresh mirrored the node's contact list.
  ASSERT_TRUE(ws.wait_for([&] {
    return home.scalar("SELECT count(*) FROM grants_cache WHERE owner_friend_v2 = 1") == 1;
  }));

  ws.deliver(home.envelope_text(
      PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                       R"("parts":[{"kind":"text","text":"go"}]})"))
          .with_id(kTaskId)
          .in_thread(kThread)));
  ASSERT_TRUE(ws.wait_for([&] { return ws.sends().size() >= 3; }));
  ASSERT_TRUE(ws.wait_for([&] { return home.scalar("SELECT count(*) FROM outbox") == 0; }));

  std::vector<std::string> seen;
  for (const auto& sent : ws.sends()) {
    auto envelope = json::parse(sent.envelope);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_THAT(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope,
                                           home.key().public_key()),
                IsOk());
    EXPECT_EQ(*envelope->get("to"), json::Value(kEnginePeer));
    EXPECT_EQ(*envelope->get("thread"), json::Value(kThread));
    const auto& body = *envelope->get("body");
    EXPECT_EQ(*body.get("task_id"), json::Value(kTaskId));
    seen.push_back(*envelope->get("type")->if_string() + " " + *body.get("state")->if_string());
  }
  EXPECT_THAT(seen,
              ElementsAre("task.update submitted", "task.update working", "task.result completed"));
  const auto result = *json::parse(ws.sends().back().envelope);
  EXPECT_EQ(*result.get("body")->get("parts"),
            *json::parse(R"([{"kind":"text","text":"已完成"}])"));
  EXPECT_THAT(home.rows("SELECT state, reason FROM tasks"),
              ElementsAre(ElementsAre("completed", "NULL")));
  bool signed_contacts = false;
  for (const auto& request : http.requests()) {
    signed_contacts = signed_contacts || (request.target == "/v0/contacts" && request.signature_ok);
  }
  EXPECT_TRUE(signed_contacts);

  home.manager().request_stop();
  home.run([&]() -> asio::awaitable<void> {
    co_await loop.join();
    co_await home.manager().stop();
    co_await std::move(*link).shutdown();
  });
}

}  // namespace
}  // namespace parlox_client::tasks
