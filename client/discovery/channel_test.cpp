/*
 * Feeds messages, notices and link events to a channel and reads the resulting rows back from the
 * store. The channel has no responder, so no worker changes a row or takes the wake permit between
 * the step and the check. Messages and notices run inside a transaction, as they do on the link,
 * while going online and a failed send run outside one. The fake node keeps the calls it gets,
 * which shows what was reported and what was not.
 */
#include "client/discovery/channel.hpp"

#include <gtest/gtest.h>

#include "client/discovery/channel_fixture.hpp"

namespace parlox_client::discovery_channel {
namespace {

using nlohmann::json;
using parlox_testkit::kEngineAgent;

class Channels : public ChannelFixture {
 protected:
  void SetUp() override { start(false); }
};

TEST_F(Channels, AStrangersDiscoveryTextRecordsTheNextTurn) {
  struct Case {
    const char* name;
    int seq;
    std::uint8_t hop;
    inbound::PeerKey key;
    std::optional<int> hop_recorded;  // none: no row
  };
  const Case cases[] = {
      {"turn 3 records turn 4", 3, 4, inbound::PeerKey::kKnown, 5},
      {"hop 255 stays 255", 1, 255, inbound::PeerKey::kFirstSeen, 255},
      {"turn 7 records nothing", 7, 0, inbound::PeerKey::kKnown, std::nullopt},
      {"a changed key records nothing", 2, 0, inbound::PeerKey::kChanged, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own session, so its query cannot see another case's rows. Counting from 10
    // keeps the ids equally long.
    const std::string session = "thr_01HZZZZZZZZZZZZZZZZZZZZZ" + std::to_string(10 + n++);
    const auto message = home_.incoming(discovery_text(c.seq, c.hop, session), c.key);
    // The delivery has to succeed even where no turn is recorded: declining a turn is not an
    // error.
    ASSERT_TRUE(deliver(message).has_value());
    const auto rows =
        home_.rows("SELECT seq, cause, hop, state FROM discovery_inbox WHERE session=?", {session});
    if (!c.hop_recorded) {
      EXPECT_TRUE(rows.empty());
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    // The row is for the answer, not the text received: text 3 at hop 4 gives turn 4 at hop 5,
    // with the incoming message's id as the cause.
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{std::to_string(c.seq + 1), message.envelope.id.to_string(),
                                        std::to_string(*c.hop_recorded), "pending"}));
  }
}

TEST_F(Channels, ATurnIsRolledBackWithItsDelivery) {
  const auto message = home_.incoming(discovery_text(0));
  auto got = home_.in_transaction([&](store::Transaction& tx) -> store::Async<void> {
    auto recorded = co_await channel_->on_message(tx, message);
    EXPECT_TRUE(recorded.has_value());
    // `on_message` has succeeded and written its row by now; the error returned here makes the
    // whole transaction roll back, as a later failure in the link would.
    co_return std::unexpected(error::Error::invalid("the link gives up"));
  });
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(turns().empty());
  // The worker was woken all the same; it finds nothing.
  EXPECT_TRUE(channel_->inbox()->wake.try_acquire());
}

TEST_F(Channels, ATextWithoutDiscoveryRecordsNothing) {
  auto body = parlox_proto::json::parse(R"({"parts":[{"kind":"text","text":"hi"}]})");
  ASSERT_TRUE(
      deliver(home_.incoming(parlox_testkit::PeerMessage("text", *body).in_thread(kSession)))
          .has_value());
  EXPECT_TRUE(turns().empty());
}

TEST_F(Channels, NoticesMoveRowsAsTheStateTableSays) {
  struct Step {
    const char* name;
    const char* kind;
    std::string session;
    std::string detail;
    std::vector<std::string> want;  // turns of kSession afterwards
  };
  // The steps share one session and build on each other, so their order matters and each `want`
  // lists all its rows so far. Turn 8 has a cause and gets as far as `record`, which drops it for
  // its range. After the closure, the row at -1 is what keeps turn 4 out.
  const Step steps[] = {
      {"ready 0 without cause records the opening",
       "discovery.ready",
       kSession,
       R"({"seq":0})",
       {"0:pending"}},
      {"ready 2 without cause records nothing",
       "discovery.ready",
       kSession,
       R"({"seq":2})",
       {"0:pending"}},
      {"ready with a cause records",
       "discovery.ready",
       kSession,
       R"({"seq":2,"cause":"msg_1","hop":3})",
       {"0:pending", "2:pending"}},
      {"ready for turn 8 records nothing",
       "discovery.ready",
       kSession,
       R"({"seq":8,"cause":"msg_2"})",
       {"0:pending", "2:pending"}},
      {"an unknown kind does nothing",
       "discovery.other",
       kSession,
       R"({"seq":4,"cause":"m"})",
       {"0:pending", "2:pending"}},
      {"closed marks pending turns",
       "discovery.closed",
       kSession,
       "{}",
       {"-1:closed", "0:closed", "2:closed"}},
      {"closed twice keeps one marker",
       "discovery.closed",
       kSession,
       "{}",
       {"-1:closed", "0:closed", "2:closed"}},
      {"ready after closure records nothing",
       "discovery.ready",
       kSession,
       R"({"seq":4,"cause":"msg_3"})",
       {"-1:closed", "0:closed", "2:closed"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(apply(notice(s.kind, s.session, s.detail)).has_value());
    EXPECT_EQ(turns(), s.want);
  }
  EXPECT_EQ(channel_->inbox()->closed.get(), std::optional<std::string>(kSession));
}

// Closing a session ends turns in 'pending' and 'waiting'. A queued turn already has its reply in
// the outbox, and a stopped one is no longer in line, so both keep their state. The marker sorts
// first because its seq is -1.
TEST_F(Channels, ClosedKeepsQueuedAndStoppedTurns) {
  for (auto [seq, st] : {std::pair{0, "queued"}, {1, "stopped"}, {2, "waiting"}}) {
    home_.execute("INSERT INTO discovery_inbox(agent,session,seq,state) VALUES(?,?,?,?)",
                  {kEngineAgent, kSession, seq, st});
  }
  ASSERT_TRUE(apply(notice("discovery.closed", kSession)).has_value());
  EXPECT_EQ(turns(), (std::vector<std::string>{"-1:closed", "0:queued", "1:stopped", "2:closed"}));
}

TEST_F(Channels, RetryReopensAParkedTurnAndDropsAFailedExecution) {
  // Gives a turn all three of its rows, so that each retry shows which of them it removes.
  const auto put = [&](int seq, const char* inbox_state, const char* phase) {
    home_.execute("INSERT INTO discovery_inbox(agent,session,seq,state) VALUES(?,?,?,?)",
                  {kEngineAgent, kSession, seq, inbox_state});
    home_.execute(
        "INSERT INTO discovery_execution(agent,session,seq,attempt_id,phase) VALUES(?,?,?,'A',?)",
        {kEngineAgent, kSession, seq, phase});
    home_.execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,?,'{}')",
                  {kEngineAgent, kSession, seq});
  };
  // Turn 0 loses its failed execution and output but stays 'queued', a state the retry does not
  // reopen. Turn 1 loses both and becomes pending. Turn 2 also becomes pending, yet keeps both, as
  // its execution has not failed.
  put(0, "queued", "failed");
  put(1, "stopped", "failed");
  put(2, "stopped", "running");
  for (int seq : {0, 1, 2}) {
    ASSERT_TRUE(apply(notice("discovery.retry", kSession, R"({"seq":)" + std::to_string(seq) + "}"))
                    .has_value());
  }
  EXPECT_EQ(turns(), (std::vector<std::string>{"0:queued", "1:pending", "2:pending"}));
  // The one execution and the one output left are those of turn 2.
  EXPECT_EQ(home_.scalar("SELECT count(*) FROM discovery_execution"), 1);
  EXPECT_EQ(home_.scalar("SELECT count(*) FROM discovery_outputs"), 1);
  // A retry for a turn without a row records it.
  ASSERT_TRUE(apply(notice("discovery.retry", kOther, R"({"seq":3,"cause":"msg_9","hop":261})"))
                  .has_value());
  // The hop of 261 is cut to eight bits: 261 - 256 = 5.
  EXPECT_EQ(home_.rows("SELECT seq, cause, hop FROM discovery_inbox WHERE session=?", {kOther}),
            (std::vector<std::vector<std::string>>{{"3", "msg_9", "5"}}));
}

TEST_F(Channels, OnlineWithoutResponderReopensWithoutTheNode) {
  for (auto [seq, st] : {std::pair{0, "waiting"}, {1, "stopped"}, {2, "stopped"}, {3, "queued"}}) {
    home_.execute("INSERT INTO discovery_inbox(agent,session,seq,state) VALUES(?,?,?,?)",
                  {kEngineAgent, kSession, seq, st});
  }
  // This cached reply is all that sets turn 1 apart from turn 2: both are stopped, but turn 1 has
  // something to send. It has no execution row, so nothing marks the reply as failed.
  home_.execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,1,'{}')",
                {kEngineAgent, kSession});
  ASSERT_TRUE(online().has_value());
  EXPECT_EQ(turns(), (std::vector<std::string>{"0:pending", "1:pending", "2:stopped", "3:queued"}));
  // No failure report is outstanding, and without a responder the channel does not ask the node to
  // resume.
  EXPECT_TRUE(discovery_.calls().empty());
  EXPECT_TRUE(channel_->inbox()->wake.try_acquire());
}

TEST_F(Channels, AFinalRefusalOfAReplySettlesItsUsage) {
  // The same reply object is cached and queued, so the envelope in the outbox and the stored
  // output both belong to attempt "A0".
  const json reply = running_turn("pending", 30, 8);
  home_.execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,0,?)",
                {kEngineAgent, kSession, reply.dump()});
  home_.run([&]() -> boost::asio::awaitable<void> {
    auto queued =
        co_await queue(*channel_->inbox(), outbox(), Turn{kSession, 0, std::nullopt, 0}, reply);
    EXPECT_TRUE(queued.has_value());
  });
  // The refusal refers to the message by this id, and the channel uses it to find the envelope
  // again.
  const std::string id = home_.rows("SELECT id FROM outbox")[0][0];

  const auto refuse = [&](const char* code) {
    home_.run([&]() -> boost::asio::awaitable<void> {
      co_await channel_->on_send_failed(id, error::NodeError{std::nullopt, code, "", 400});
    });
  };
  // The transient code comes first, while the node has no calls yet: it must leave the reply
  // unsettled. The second refusal of the same message is final and brings exactly one report.
  refuse("rate_limited");
  EXPECT_TRUE(discovery_.calls("fail").empty());
  refuse("recipient_blocked");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "usage");
  // The counts are those of the reply, 30 and 8, so the node learns what the unsent answer really
  // used.
  EXPECT_EQ(fails[0].body["input_tokens"], 30);
  EXPECT_EQ(fails[0].body["output_tokens"], 8);
  // Settling reports the usage but does not put the turn back in line.
  EXPECT_EQ(state(0), "queued");
}

}  // namespace
}  // namespace parlox_client::discovery_channel
