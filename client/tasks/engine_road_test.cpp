// The road of a received task through a running engine and link against the fake node: the
// grants come from the node's contact list, the task is admitted ("submitted"), started
// ("working") and attempted, and its result is queued, signed and accepted by the node; also
// for a "metered-api" Agent, whose task is answered by the fake model provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include "client/link/shared_link.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/sign.hpp"
#include "proto/time.hpp"
#include "runtime/builtin.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_chat.hpp"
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

// Becomes the message id of the delivered task. The engine takes it over as the task id, so
// run_task expects it back as body.task_id in each reply, and the budget query of the second test
// looks it up again.
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

// A running engine and link against the fake node, the peer granted L1 on the node.
class EngineRoad : public testing::Test {
 protected:
  // One key pair serves both fakes: the Agent is registered with the same public key on the HTTP
  // and on the WebSocket side, and run_task later verifies the sent envelopes against it. The
  // contact reply is registered here because the link asks for it while start() is still waiting.
  EngineRoad() {
    home_.clock().set(static_cast<std::int64_t>(parlox_proto::time::Timestamp::now().millis()));
    http_.add_agent(kEngineAgent, home_.key().public_key().bytes());
    ws_.add_agent(kEngineAgent, home_.key().public_key().bytes());
    http_.on("GET", "/v0/contacts",
             FakeNode::Reply{200,
                             std::string(R"({"contacts":[{"address":")") + kEnginePeer +
                                 R"(","granted_by_me":{"authorization_model":"owner_friend_v2",)"
                                 R"("level":"L1","status":"active"}}]})",
                             {{"content-type", "application/json"}}});
  }
  // The scheduler is asked to stop before its loop is joined, since join waits for that loop to
  // end. The manager stops next and the link goes last, so it is still there while the tasks wind
  // down. The check on loop_ also covers link_: start() fills link_ first, so a set loop_ means
  // that both are there.
  ~EngineRoad() override {
    if (!loop_) {
      return;
    }
    home_.manager().request_stop();
    home_.run([&]() -> asio::awaitable<void> {
      co_await loop_->join();
      co_await home_.manager().stop();
      co_await std::move(*link_).shutdown();
    });
  }

  // Starts the link and the scheduler and waits until the node's grants are mirrored.
  void start() {
    // ASSERT_ macros can be used below because start() returns void; run_task returns a value and
    // therefore has to use EXPECT_.
    const connection::LinkSettings settings{
        std::chrono::milliseconds(20), std::chrono::milliseconds(200),
        std::chrono::milliseconds(2'000), std::chrono::milliseconds(2'000)};
    // The link is given the outbox of the engine itself, not one of its own. That is how a reply
    // queued by a finishing task reaches the node without the test passing it on.
    auto shared = std::make_shared<connection::Shared>(
        config::NodeEndpoint{ws_.domain(), http_.api(), ws_.url()}, settings,
        home_.engine().outbox.inner());
    auto handler = std::make_shared<TaskManager>(home_.manager());
    home_.run([&]() -> asio::awaitable<void> {
      link_.emplace(connection::AgentHandle::start(asio::make_strand(home_.io()), shared,
                                                   connection::websocket_supervisor(handler)));
      co_return;
    });
    // Started after the link, so that the destructor can take a set loop_ as proof that the link
    // exists too.
    loop_.emplace(home_.manager().start(home_.io().get_executor()));
    ASSERT_TRUE(ws_.wait_for([&] { return ws_.authenticated() == 1; }));
    // The start-up refresh mirrored the node's contact list.
    ASSERT_TRUE(ws_.wait_for([&] {
      // The row must be there before a task is delivered: the task asks for L1, and the peer holds
      // that level only through the mirrored contact.
      return home_.scalar("SELECT count(*) FROM grants_cache WHERE owner_friend_v2 = 1") == 1;
    }));
  }

  // Delivers an L1 task asking "go" and waits until its three replies were accepted; gives
  // the envelopes sent, each checked against the Agent's key and addressed to the peer.
  std::vector<json::Value> run_task() {
    ws_.deliver(home_.envelope_text(
        PeerMessage("task", *json::parse(R"({"title":"t","required_level":"L1",)"
                                         R"("parts":[{"kind":"text","text":"go"}]})"))
            .with_id(kTaskId)
            .in_thread(kThread)));
    // Two waits are needed. Three sends show that the node has received the replies, but the
    // outbox row of the last one may still be there; an empty outbox shows that they are settled.
    // The count is compared with >=, so a fourth message does not hang the wait and shows up in
    // the callers' ElementsAre instead.
    EXPECT_TRUE(ws_.wait_for([&] { return ws_.sends().size() >= 3; }));
    EXPECT_TRUE(ws_.wait_for([&] { return home_.scalar("SELECT count(*) FROM outbox") == 0; }));
    std::vector<json::Value> sent;
    for (const auto& s : ws_.sends()) {
      auto envelope = json::parse(s.envelope);
      EXPECT_TRUE(envelope.has_value());
      // A send that does not parse is recorded as a failure and skipped, because the checks below
      // dereference the envelope.
      if (!envelope) {
        continue;
      }
      EXPECT_THAT(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, *envelope,
                                             home_.key().public_key()),
                  IsOk());
      EXPECT_EQ(*envelope->get("to"), json::Value(kEnginePeer));
      EXPECT_EQ(*envelope->get("thread"), json::Value(kThread));
      EXPECT_EQ(*envelope->get("body")->get("task_id"), json::Value(kTaskId));
      // Moved out last, after the checks have read the envelope.
      sent.push_back(std::move(*envelope));
    }
    return sent;
  }
  // Joins type and state into one string, for example "task.update working", so that a test can
  // compare the whole sequence at once. Each body must have a string "state": a plain "text" reply
  // has none and cannot be passed here.
  static std::vector<std::string> kinds(const std::vector<json::Value>& sent) {
    std::vector<std::string> out;
    for (const auto& envelope : sent) {
      out.push_back(*envelope.get("type")->if_string() + " " +
                    *envelope.get("body")->get("state")->if_string());
    }
    return out;
  }

  // Declared before home_, whose initializer calls http_.api(). Members are destroyed in reverse
  // order, so the fake nodes also outlive the engine and the link that talk to them.
  FakeNode http_;
  FakeNodeWs ws_{FakeNodeWs::Options{}};
  EngineHome home_{"", 4, http_.api()};
  std::optional<connection::AgentHandle> link_;
  std::optional<JoinHandle> loop_;
};

// The attempt is replaced by a scripted one, so no runtime is launched. Template and options are
// set before start(), as the scheduler may read them once it runs.
TEST_F(EngineRoad, ReceivedTaskEndsInAResultTheNodeAccepts) {
  home_.engine().tmpl.level_args = {{Level::kL1, {}}};
  auto attempt = HeldAttempt::create(false);
  Outcome answer;
  // Text outside ASCII, so that the comparison at the end also shows that it passes through
  // storage, signing and parsing unchanged. No state is set: the expected "completed" is the
  // default of Outcome.
  answer.text = "已完成";
  answer.woke = true;
  attempt->set_outcomes({answer});
  home_.engine().options.attempt = attempt->attempt();
  start();
  const auto sent = run_task();
  EXPECT_THAT(kinds(sent),
              ElementsAre("task.update submitted", "task.update working", "task.result completed"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(*sent.back().get("body")->get("parts"),
            *json::parse(R"([{"kind":"text","text":"已完成"}])"));
  EXPECT_THAT(home_.rows("SELECT state, reason FROM tasks"),
              ElementsAre(ElementsAre("completed", "NULL")));
  // The contact list may be requested more than once and among other requests, so one request with
  // a good signature is enough.
  bool signed_contacts = false;
  for (const auto& request : http_.requests()) {
    signed_contacts = signed_contacts || (request.target == "/v0/contacts" && request.signature_ok);
  }
  EXPECT_TRUE(signed_contacts);
}

TEST_F(EngineRoad, AMeteredApiAgentAnswersWithTheProvidersConfirmedUsage) {
  // Declared first and so destroyed last of these locals: SSL_CERT_FILE points at a file in this
  // directory for as long as the guard below is in place.
  parlox_testkit::TempDir trust;
  const auto ca = parlox_testkit::make_test_ca();
  parlox_testkit::EnvGuard trusted("SSL_CERT_FILE", trust.write("ca.pem", ca.ca_cert_pem).c_str());
  // The budget below holds the name of this variable, not the key. The fake provider is given the
  // same key value as the variable.
  parlox_testkit::EnvGuard key("PARLOX_TEST_ROAD_KEY", "sk-or-v1-road");
  parlox_testkit::FakeChat chat(ca, "sk-or-v1-road");
  home_.engine().tmpl = *parlox_runtime::builtin::template_("metered-api");
  home_.engine().agent_settings.model_call_budget =
      config::ModelCallBudget{"PARLOX_TEST_ROAD_KEY", 1'000, 100, 10, 400, 1'000, false};
  // Sends the model call to the local fake, whose certificate is accepted through the CA file set
  // above.
  home_.engine().options.model_provider.origin = chat.origin();
  start();
  const auto sent = run_task();
  EXPECT_THAT(kinds(sent),
              ElementsAre("task.update submitted", "task.update working", "task.result completed"));
  ASSERT_FALSE(sent.empty());
  const auto& body = *sent.back().get("body");
  EXPECT_EQ(*body.get("parts"), *json::parse(R"([{"kind":"text","text":"hello"}])"));
  const auto& usage = *body.get("usage");
  EXPECT_EQ(*usage.get("runtime"), json::Value("metered-api"));
  EXPECT_EQ(*usage.get("turns"), json::Value(1));
  EXPECT_EQ(*usage.get("input_tokens"), json::Value(1000));
  EXPECT_EQ(*usage.get("output_tokens"), json::Value(50));
  ASSERT_EQ(chat.requests().size(), 1u);
  // The body is searched as raw JSON text, where a line break is written as a backslash and an n;
  // hence the doubled backslashes. "t" is the title of the task and "go" the text of its part, as
  // run_task sends them.
  EXPECT_THAT(chat.requests()[0].body, testing::HasSubstr("Current task:\\nt\\ngo"));
  // The budget entry of the run has to be closed as well, not just the task row.
  EXPECT_THAT(home_.rows("SELECT status FROM model_budget_runs WHERE task_id = ?", {kTaskId}),
              ElementsAre(ElementsAre("completed")));
}

}  // namespace
}  // namespace parlox_client::tasks
