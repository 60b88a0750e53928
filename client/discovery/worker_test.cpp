/*
 * Runs the worker against a fake node and a scripted responder, and checks the inbox rows, the
 * calls the node received, the outbox and the status file. Most tests start the worker, deliver
 * notices as the node would and poll with `eventually`, since the turns are answered in the
 * background. Two start without a worker, so that `queue` can be called on rows set up by hand or
 * the absence of a worker can be seen. What a test polls for matters: it waits on the last step of
 * a turn before it reads the earlier ones directly.
 */
#include "client/discovery/worker.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/discovery/channel_fixture.hpp"
#include "proto/jcs.hpp"

namespace parlox_client::discovery_channel {
namespace {

using nlohmann::json;
using parlox_testkit::FakeResponder;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;

// Each answered turn takes two responder outputs: the text for the peer, then a JSON action such
// as this one. The usage of both is added up in the reply.
constexpr const char* kKeep = R"({"action":"keep","text":""})";

// Gives the claim `seq` earlier messages: none for turn 0, two for turn 2. `queue` needs the peer,
// so a test erases it to make a turn fail.
json claim(int seq) {
  json messages = json::array();
  for (int i = 0; i < seq; ++i) {
    messages.push_back({{"role", "user"}, {"text", "嗯"}});
  }
  return {{"execute", true}, {"messages", messages}, {"peer", kEnginePeer}};
}

class Worker : public ChannelFixture {
 protected:
  // The worker may be rewriting the file at this moment. A missing or half-written file gives a
  // discarded value instead of an exception, which callers tell apart with `is_object`.
  json status() {
    std::ifstream in(status_path(home_.home(), identity()));
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }
  bool status_is(const std::string& s) {
    const json st = status();
    return st.is_object() && st.value("status", "") == s;
  }
};

TEST_F(Worker, AnsweredTurnsAreQueuedInOrderWithTheirStatus) {
  start(true);
  discovery_.set_claim(kOther, 0, claim(0));
  discovery_.set_claim(kSession, 1, claim(1));
  discovery_.set_claim(kSession, 2, claim(2));
  // Outputs are used up in the order of answering, not of recording: the first pair goes to turn 1
  // of kSession, the second to its turn 2, the third to kOther.
  responder_->script({FakeResponder::text("你好呀，我们也做生鲜", 10, 4),
                      FakeResponder::text(kKeep, 5, 1), FakeResponder::text("第二轮", 10, 4),
                      FakeResponder::text(kKeep, 5, 1), FakeResponder::text("第三轮", 10, 4),
                      FakeResponder::text(kKeep, 5, 1)});
  // Recorded in another order than they are answered (kSession sorts before kOther), in one
  // delivery so that the worker sees all three at once.
  const inbound::Notice ready[] = {
      notice("discovery.ready", kOther, R"({"seq":0})"),
      notice("discovery.ready", kSession,
             R"({"seq":2,"cause":"msg_01HBBBBBBBBBBBBBBBBBBBBBBB","hop":3})"),
      notice("discovery.ready", kSession,
             R"({"seq":1,"cause":"msg_01HAAAAAAAAAAAAAAAAAAAAAAA","hop":1})")};
  // With one transaction per notice the worker could pick kOther before the other rows exist, and
  // the expected order would depend on timing.
  ASSERT_TRUE(home_
                  .in_transaction([&](store::Transaction& tx) -> store::Async<void> {
                    for (const inbound::Notice& n : ready) {
                      if (auto done = co_await channel_->on_notice(tx, n); !done) {
                        co_return done;
                      }
                    }
                    co_return std::expected<void, error::Error>{};
                  })
                  .has_value());
  // kOther is answered last, so once it is queued the two turns of kSession must be finished too.
  ASSERT_TRUE(eventually([&] { return state(0, kOther) == "queued"; }));
  EXPECT_EQ(turns(), (std::vector<std::string>{"1:queued", "2:queued"}));
  std::vector<int> begun;
  for (const auto& c : discovery_.calls("begin")) {
    begun.push_back(c.body["seq"]);
  }
  EXPECT_EQ(begun, (std::vector<int>{1, 2, 0}));

  const auto bodies = home_.queued("text");
  ASSERT_EQ(bodies.size(), 3u);
  const auto first = json::parse(*parlox_proto::jcs::canonicalize(bodies[0]));
  // The attempt id is not known in advance, so it is taken from the first "begin" call, which
  // belongs to the same turn as the first body.
  const std::string attempt = discovery_.calls("begin")[0].body["attempt_id"];
  // The usage is the sum of the turn's two outputs: 10 + 5 = 15 input tokens and 4 + 1 = 5 output
  // tokens.
  EXPECT_EQ(
      first,
      (json{{"parts", json::array({{{"kind", "text"}, {"text", "你好呀，我们也做生鲜"}}})},
            {"discovery",
             {{"seq", 1}, {"input_tokens", 15}, {"output_tokens", 5}, {"attempt_id", attempt}}}}));
  // The lowest rowid is the message queued first, the reply to turn 1, so its links and hop come
  // from the notice with seq 1 although that was delivered last.
  const auto envelope = home_.rows("SELECT envelope FROM outbox ORDER BY rowid LIMIT 1");
  const json sent = json::parse(envelope[0][0]);
  EXPECT_EQ(sent["thread"], kSession);
  EXPECT_EQ(sent["reply_to"], "msg_01HAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(sent["cause"], "msg_01HAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(sent["hop"], 1);
  EXPECT_EQ(sent["to"], kEnginePeer);

  // The status file follows the row's move to 'queued'.
  ASSERT_TRUE(eventually([&] {
    const json st = status();
    return st.is_object() && st.value("session", "") == kOther;
  }));
  const json st = status();
  EXPECT_EQ(st["status"], kReplied);
  EXPECT_EQ(st["session"], kOther);
  EXPECT_EQ(st["seq"], 0);
  EXPECT_EQ(st["address"], kEngineAgent);
}

TEST_F(Worker, ASessionClosedMidTurnAbandonsIt) {
  start(true);
  discovery_.set_claim(kSession, 0, claim(0));
  // Far longer than the test should take, so the run is surely still going when the session
  // closes.
  responder_->set_delay(std::chrono::seconds(30));
  responder_->script({FakeResponder::text("太慢了", 1, 1)});
  ASSERT_TRUE(apply(notice("discovery.ready", kSession, R"({"seq":0})")).has_value());
  // The prompt shows that the run has begun; a closure before that would test a turn that was
  // never started.
  ASSERT_TRUE(eventually([&] { return responder_->prompts().size() == 1; }));
  ASSERT_TRUE(apply(notice("discovery.closed", kSession)).has_value());
  // The status is written after the row and the settlement are dealt with, so the checks below
  // need no polling.
  ASSERT_TRUE(eventually([&] {
    return status_is(std::string(kNotFinished) + "encounter closed; Agent execution canceled");
  }));
  // The notice closed the row, and the worker's move to 'stopped' applies to a 'pending' row
  // alone, so the closure stands.
  EXPECT_EQ(state(0), "closed");
  EXPECT_TRUE(home_.queued("text").empty());
  // The abandoned run is settled at once as interrupted.
  const auto fails = discovery_.calls("fail");
  // The responder gave no output, so there is no cached reply to settle with its usage. The single
  // report comes from the recovery of the interrupted execution.
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "unknown");
}

TEST_F(Worker, ATurnPastItsLimitStops) {
  WorkerOptions options;
  // The limit of 200 ms runs out long before the responder's 30 s delay. A deadline is not a
  // network error, so the row ends as 'stopped' and not as 'waiting'.
  options.turn_limit = std::chrono::milliseconds(200);
  start(true, options);
  discovery_.set_claim(kSession, 0, claim(0));
  responder_->set_delay(std::chrono::seconds(30));
  ASSERT_TRUE(apply(notice("discovery.ready", kSession, R"({"seq":0})")).has_value());
  ASSERT_TRUE(eventually([&] { return state(0) == "stopped"; }));
  // Polled separately, because the file is written after the row has moved.
  ASSERT_TRUE(eventually(
      [&] { return status_is(std::string(kNotFinished) + "Agent reply deadline reached"); }));
}

TEST_F(Worker, ANetworkFailureWaitsAndTheReconnectionSendsTheCachedReply) {
  start(true);
  json granted = claim(1);
  discovery_.set_claim(kSession, 1, granted);
  responder_->script(
      {FakeResponder::text("我们也做冷链", 3, 2),
       FakeResponder::text(
           R"({"action":"keep","text":"","note":"对方做冷链物流，和我们的生鲜配送有交集。"})", 2,
           1)});
  // One 503 for the first "note" call, which comes after the reply has been cached. The second
  // call, after the reconnection, goes through.
  discovery_.queue_reply("note", parlox_testkit::error_reply(503, "unavailable", ""));
  ASSERT_TRUE(apply(notice("discovery.ready", kSession,
                           R"({"seq":1,"cause":"msg_01HAAAAAAAAAAAAAAAAAAAAAAA"})"))
                  .has_value());
  ASSERT_TRUE(eventually([&] { return state(1) == "waiting"; }));
  EXPECT_TRUE(home_.queued("text").empty());

  ASSERT_TRUE(online().has_value());
  ASSERT_TRUE(eventually([&] { return state(1) == "queued"; }));
  EXPECT_EQ(discovery_.calls("resume").size(), 1u);
  EXPECT_EQ(discovery_.calls("note").size(), 2u);
  // The reply went out once and was never reported as failed.
  EXPECT_TRUE(discovery_.calls("fail").empty());
  EXPECT_EQ(home_.queued("text").size(), 1u);
  // Two prompts are what the first run alone needs, so the reconnection sent the cached reply
  // without asking the responder again.
  EXPECT_EQ(responder_->prompts().size(), 2u);
  EXPECT_TRUE(eventually([&] { return status_is(std::string(kReplied)); }));
}

// A cached reply is settled as failed exactly when its turn can no longer be sent, and a
// settled reply is never sent afterwards: the node hears one story per attempt.
TEST_F(Worker, AStoppedTurnsCachedReplyIsReportedOnceAndNotReopened) {
  start(true);
  // Without a peer the responder still runs and its reply is cached; it is `queue` that refuses
  // it. The turn therefore stops with usage to report.
  json no_peer = claim(0);
  no_peer.erase("peer");
  discovery_.set_claim(kSession, 0, no_peer);
  discovery_.set_claim(kOther, 0, claim(0));
  responder_->script({FakeResponder::text("你好呀", 3, 2), FakeResponder::text(kKeep, 2, 1),
                      FakeResponder::text("在吗", 3, 2), FakeResponder::text(kKeep, 2, 1)});
  ASSERT_TRUE(apply(notice("discovery.ready", kSession, R"({"seq":0})")).has_value());
  ASSERT_TRUE(
      eventually([&] { return status_is(std::string(kNotFinished) + "missing encounter peer"); }));
  EXPECT_EQ(state(0), "stopped");

  ASSERT_TRUE(online().has_value());
  // A later turn of a session that sorts after it: once that one is answered, the worker has
  // passed any turn the reconnection put back in line.
  ASSERT_TRUE(apply(notice("discovery.ready", kOther, R"({"seq":0})")).has_value());
  // kSession sorts before kOther. Had the reconnection made its turn pending again, the worker
  // would have picked it first, so this wait makes the checks below conclusive.
  ASSERT_TRUE(eventually([&] { return state(0, kOther) == "queued"; }));
  EXPECT_EQ(state(0), "stopped");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  // A cached reply is reported with its usage, 3 + 2 = 5 input tokens here, where an interrupted
  // run gives "unknown".
  EXPECT_EQ(fails[0].body["outcome"], "usage");
  EXPECT_EQ(fails[0].body["input_tokens"], 5);
  // The one text is the reply to kOther.
  EXPECT_EQ(home_.queued("text").size(), 1u);
}

TEST_F(Worker, AWaitingReplyWhoseSessionClosesIsReportedOnce) {
  start(true);
  discovery_.set_claim(kSession, 1, claim(1));
  responder_->script(
      {FakeResponder::text("我们也做冷链", 3, 2),
       FakeResponder::text(R"({"action":"keep","text":"","note":"对方做冷链物流。"})", 2, 1)});
  discovery_.queue_reply("note", parlox_testkit::error_reply(503, "unavailable", ""));
  ASSERT_TRUE(apply(notice("discovery.ready", kSession,
                           R"({"seq":1,"cause":"msg_01HAAAAAAAAAAAAAAAAAAAAAAA"})"))
                  .has_value());
  ASSERT_TRUE(eventually([&] { return state(1) == "waiting"; }));

  // No turn is pending after this notice, so the report has to come from the sweep the worker
  // makes before it sleeps.
  ASSERT_TRUE(apply(notice("discovery.closed", kSession)).has_value());
  ASSERT_TRUE(eventually([&] { return discovery_.calls("fail").size() == 1; }));
  const auto fails = discovery_.calls("fail");
  EXPECT_EQ(fails[0].body["outcome"], "usage");
  EXPECT_EQ(fails[0].body["seq"], 1);
  // 2 + 1 = 3 output tokens from the two scripted outputs.
  EXPECT_EQ(fails[0].body["output_tokens"], 3);
  // The node's answer is stored after it arrives; until then a new connection would rightly
  // send the report again.
  ASSERT_TRUE(eventually([&] {
    return home_.scalar(
               "SELECT count(*) FROM discovery_execution WHERE phase='failed' AND "
               "json_extract(failure,'$.settlement_confirmed')") == 1;
  }));

  ASSERT_TRUE(online().has_value());
  EXPECT_EQ(state(1), "closed");
  // The "resume" call shows that the reconnection has got that far, so the count of failure
  // reports is taken after it had its chance to send another.
  ASSERT_TRUE(eventually([&] { return discovery_.calls("resume").size() == 1; }));
  EXPECT_EQ(discovery_.calls("fail").size(), 1u);
  EXPECT_TRUE(home_.queued("text").empty());
}

TEST_F(Worker, AReplyForATurnNoLongerPendingOrWithoutPeerIsNotQueued) {
  // Without a worker nothing else touches the rows, so each state set by hand holds until `queue`
  // sees it.
  start(false);
  const json reply = running_turn("closed", 3, 2);
  home_.run([&]() -> boost::asio::awaitable<void> {
    auto queued =
        co_await queue(*channel_->inbox(), outbox(), Turn{kSession, 0, std::nullopt, 0}, reply);
    EXPECT_FALSE(queued.has_value());
    if (!queued) {
      EXPECT_EQ(queued.error().display(), "encounter closed before reply");
    }
    // The row is still 'closed' here, yet the error names the peer, because `queue` looks at the
    // peer before it reads the row.
    json no_peer = reply;
    no_peer.erase("peer");
    auto missing =
        co_await queue(*channel_->inbox(), outbox(), Turn{kSession, 0, std::nullopt, 0}, no_peer);
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().display(), "missing encounter peer");
    }
  });
  // Now the row passes the first check and the settled execution alone must stop the reply.
  home_.execute("UPDATE discovery_inbox SET state='pending'");
  home_.execute("UPDATE discovery_execution SET phase='failed'");
  home_.run([&]() -> boost::asio::awaitable<void> {
    auto settled =
        co_await queue(*channel_->inbox(), outbox(), Turn{kSession, 0, std::nullopt, 0}, reply);
    EXPECT_FALSE(settled.has_value());
    if (!settled) {
      EXPECT_EQ(settled.error().display(),
                "the turn's reply was settled as failed; it is not sent");
    }
  });
  // Covers all three refusals: none of them may leave a message behind.
  EXPECT_EQ(home_.scalar("SELECT count(*) FROM outbox"), 0);
}

// The notice is still recorded, so the turn stays 'pending' with nobody to answer it. The status
// file is written by the worker alone, hence none appears.
TEST_F(Worker, AnAgentWithoutResponderHasNoWorkerAndNoStatusFile) {
  start(false);
  EXPECT_FALSE(channel_->has_worker());
  ASSERT_TRUE(apply(notice("discovery.ready", kSession, R"({"seq":0})")).has_value());
  EXPECT_EQ(state(0), "pending");
  EXPECT_FALSE(std::filesystem::exists(status_path(home_.home(), identity())));
}

}  // namespace
}  // namespace parlox_client::discovery_channel
