/*
 * Runs the failure functions against a test store and a scripted discovery node. Each test puts
 * execution rows in a chosen phase, calls one of the functions, and then checks both sides: what
 * the row holds and which "fail" reports the node received. Replies queued on the node stand for
 * refusals; with none queued, the tests rely on the node accepting the report. The confirming test
 * needs neither side, as it works on JSON records alone.
 */
#include "client/discovery/failure.hpp"

#include <gtest/gtest.h>

#include "client/discovery/discovery_fixture.hpp"
#include "testkit/captured_log.hpp"

namespace parlox_client::discovery_agent {
namespace {

using nlohmann::json;

class Failures : public DiscoveryFixture {
 protected:
  // `claim` and `failure` default to NULL. That matters because the retry pass selects only rows
  // where both are set, so a test of retrying has to give them or let `fail` write them.
  void put_execution(int seq, const std::string& attempt, const std::string& phase,
                     std::optional<std::string> claim = std::nullopt,
                     std::optional<std::string> failure = std::nullopt) {
    execute(
        "INSERT INTO discovery_execution(agent,session,seq,attempt_id,phase,claim,failure) "
        "VALUES(?,?,?,?,?,?,?)",
        {metering::kTestAgent, kSession, seq, attempt, phase, claim, failure});
  }
  // Runs the coroutine to its end; since `fail` has no success value, tests look at the error it
  // returns.
  std::expected<void, Error> fail_turn(Failure f) {
    return run_async([&]() { return fail(*agent_, f); });
  }
  std::expected<void, Error> retry() {
    return run_async([&]() { return retry_failure_reports(*agent_); });
  }
  // The parse throws on text that is not JSON, so this serves only rows with a readable record.
  json failure(int seq) {
    return json::parse(value("SELECT failure FROM discovery_execution WHERE session=? AND seq=?",
                             {kSession, seq}));
  }
};

TEST_F(Failures, AnUnclaimedFailureIsRecordedButNeverSent) {
  put_execution(0, "A0", "claiming");
  auto got = fail_turn({kSession, 0, "A0", kNotStarted, "没有启动", {}, {}, false});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "没有启动");
  EXPECT_EQ(value("SELECT phase FROM discovery_execution"), "failed");
  // The claim is still NULL, which is why the retry below has nothing to send.
  EXPECT_EQ(value("SELECT claim FROM discovery_execution"), "<null>");
  EXPECT_FALSE(failure(0).contains("settlement_confirmed"));
  ASSERT_TRUE(retry().has_value());
  EXPECT_TRUE(discovery_.calls().empty());
}

TEST_F(Failures, AClaimedFailureIsReportedAndConfirmed) {
  // No claim is stored here, so the "{}" checked below comes from the COALESCE in `fail`.
  put_execution(0, "A0", "running");
  auto got =
      fail_turn({kSession, 0, "A0", kNotStarted, std::string(kRuntimeMissing), {}, {}, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), std::string(kRuntimeMissing) + "；本回合预留已释放");
  EXPECT_EQ(value("SELECT claim FROM discovery_execution"), "{}");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  // Compares the whole body: counts that were not given must appear as null and not be left out.
  EXPECT_EQ(fails[0].body, (json{{"op", "fail"},
                                 {"session", kSession},
                                 {"seq", 0},
                                 {"attempt_id", "A0"},
                                 {"outcome", "not_started"},
                                 {"input_tokens", nullptr},
                                 {"output_tokens", nullptr}}));
  EXPECT_EQ(failure(0)["settlement_confirmed"], true);
  EXPECT_EQ(failure(0)["retryable"], true);
  // The record is settled by now, so this pass must leave the number of reports at one.
  ASSERT_TRUE(retry().has_value());
  EXPECT_EQ(discovery_.calls("fail").size(), 1u);
}

TEST_F(Failures, AnotherAttemptIsStale) {
  put_execution(0, "A0", "running");
  // The row belongs to "A0", so the update for "B1" matches nothing: the phase must stay "running"
  // and no report may go out.
  auto got = fail_turn({kSession, 0, "B1", kUnknown, "x", {}, {}, true});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "stale failure attempt");
  EXPECT_EQ(value("SELECT phase FROM discovery_execution"), "running");
  EXPECT_TRUE(discovery_.calls().empty());
}

TEST_F(Failures, ARefusedReportStaysPendingUntilRetried) {
  put_execution(0, "A0", "running");
  // Just one refusal is queued, so the first send fails and the one made by `retry` gets through.
  discovery_.queue_reply("fail", parlox_testkit::error_reply(503, "unavailable", ""));
  auto got = fail_turn({kSession, 0, "A0", kUsage, "用完了", 3, 4, true});
  ASSERT_FALSE(got.has_value());
  // The owner's message is held back here: the node's own error is returned while the report is
  // pending.
  EXPECT_EQ(got.error().kind(), Error::Kind::kNode);
  EXPECT_FALSE(failure(0).contains("settlement_confirmed"));
  ASSERT_TRUE(retry().has_value());
  // The suffix appears only now, after the second send was accepted; the counts 3 and 4 belong to
  // the stored report that was sent twice.
  EXPECT_EQ(failure(0)["message"], "用完了；已按真实用量结算");
  EXPECT_EQ(discovery_.calls("fail").size(), 2u);
}

TEST_F(Failures, ConfirmingAppendsTheSuffixOnce) {
  struct Case {
    const char* name;
    json record;
    std::string message;
  };
  // Two outcomes add a suffix, "unknown" adds none, and a record without a message falls back to
  // the default text before its suffix.
  const Case cases[] = {
      {"not started",
       {{"report", {{"outcome", "not_started"}}},
        {"message", "Agent 程序不可用，尚未调用模型；请检查安装路径后重试"}},
       "Agent 程序不可用，尚未调用模型；请检查安装路径后重试；本回合预留已释放"},
      {"usage", {{"report", {{"outcome", "usage"}}}, {"message", "m"}}, "m；已按真实用量结算"},
      {"unknown", {{"report", {{"outcome", "unknown"}}}, {"message", "m"}}, "m"},
      {"missing message",
       {{"report", {{"outcome", "usage"}}}},
       "Agent 执行已停止；已按真实用量结算"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json once = confirmed_failure(c.record);
    EXPECT_EQ(once["message"], c.message);
    EXPECT_EQ(once["settlement_confirmed"], true);
    // Confirming a confirmed record must change nothing, or repeated passes would lengthen the
    // message.
    EXPECT_EQ(confirmed_failure(once), once);
  }
}

TEST_F(Failures, RetryPassesOverPausedAndStopsAtADamagedRecord) {
  // A record as it looks before settlement. Its report names no outcome, so confirming it leaves
  // the message at "m".
  const auto pending = [](const std::string& attempt) {
    return json{{"report", {{"op", "fail"}, {"attempt_id", attempt}}},
                {"message", "m"},
                {"retryable", true}}
        .dump();
  };
  put_execution(0, "A0", "failed", "{}", pending("A0"));
  put_execution(1, "A1", "failed", "{}", pending("A1"));
  // The refusal meets the first report; that row stays pending, and the confirmed second row
  // proves the pass went on.
  discovery_.queue_reply("fail", parlox_testkit::error_reply(409, "discovery_paused", ""));
  ASSERT_TRUE(retry().has_value());
  EXPECT_FALSE(failure(0).contains("settlement_confirmed"));
  EXPECT_EQ(failure(1)["settlement_confirmed"], true);

  // Claimed and failed like the others, so the pass selects it, but its text cannot be parsed.
  put_execution(2, "A2", "failed", "{}", "not json");
  parlox_testkit::CapturedLog log;
  auto stopped = retry();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().display(), "invalid failure record");
  const std::string logged = log.text();
  EXPECT_NE(logged.find("a stored discovery failure record is damaged"), std::string::npos);
  EXPECT_TRUE(logged.starts_with("warning")) << logged;
}

TEST_F(Failures, SettlingACachedReply) {
  // No cached reply exists yet, which counts as success with nothing sent.
  ASSERT_TRUE(
      run_async([&]() { return settle_cached_failure(*agent_, kSession, 0, "A0"); }).has_value());
  EXPECT_TRUE(discovery_.calls().empty());

  put_execution(0, "A0", "running", "{\"execute\":true}");
  execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,?,?)",
          {metering::kTestAgent, kSession, 0,
           json{{"attempt_id", "A0"}, {"input_tokens", 12}, {"output_tokens", 6}}.dump()});
  // "B9" does not match the cached attempt and must do nothing; "A0" does match. Together they may
  // produce exactly one report.
  for (const char* other : {"B9", "A0"}) {
    ASSERT_TRUE(run_async([&]() {
                  return settle_cached_failure(*agent_, kSession, 0, other);
                }).has_value());
  }
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "usage");
  EXPECT_EQ(fails[0].body["input_tokens"], 12);
  EXPECT_EQ(failure(0)["message"], "回复未能送达，真实用量已保存；已按真实用量结算");
  // Settling reads the cached reply but does not delete it.
  EXPECT_EQ(value("SELECT count(*) FROM discovery_outputs"), "1");
}

TEST_F(Failures, RecoveryFailsOnlyRunningTurnsWithoutAReply) {
  put_execution(0, "A0", "running", "{}");
  put_execution(1, "A1", "running", "{}");
  // Even an empty completion keeps turn 0 out of recovery, since only the row's existence is
  // tested.
  execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,?,'{}')",
          {metering::kTestAgent, kSession, 0});
  ASSERT_TRUE(run_async([&]() { return recover_executions(*agent_); }).has_value());
  EXPECT_EQ(value("SELECT phase FROM discovery_execution WHERE seq=0"), "running");
  EXPECT_EQ(value("SELECT phase FROM discovery_execution WHERE seq=1"), "failed");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "unknown");
  // The counts of an interrupted run are not known, so they go out as null and the turn is marked
  // as not retryable.
  EXPECT_TRUE(fails[0].body["input_tokens"].is_null());
  EXPECT_EQ(failure(1)["retryable"], false);
  EXPECT_EQ(failure(1)["message"], "上次执行被中断，用量待确认；保留预留，不会重复执行");
}

}  // namespace
}  // namespace parlox_client::discovery_agent
