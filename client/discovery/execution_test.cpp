/*
 * Checks `prepare` from the outside. Tests script the node's claim and the runtime's answers, or
 * insert rows as an earlier run would have left them, and then compare the result, the stored rows
 * and the requests and prompts that the fakes recorded. For a turn with two scripted answers, the
 * first goes to the writer and the second to the reviewer. What was not called matters as much as
 * the result, since a turn that may have run must not run again. Fakes keep their records within a
 * test, so tests with several turns compare counts before and after or use separate sessions.
 */
#include "client/discovery/execution.hpp"

#include <gtest/gtest.h>

#include "business/policy.hpp"
#include "client/discovery/discovery_fixture.hpp"

namespace parlox_client::discovery_agent {
namespace {

using nlohmann::json;
using parlox_testkit::FakeResponder;

// Rendering shortens this text to its last clause, so a test can tell the raw answer from the
// rendered draft.
constexpr const char* kDraft = "你好，我在帮林晓问问，你们做冷链吗？";
// A review that accepts the draft: the empty text does not blank the reply, the rendered draft is
// used.
constexpr const char* kKeep = R"({"action":"keep","text":""})";

class Prepare : public DiscoveryFixture {
 protected:
  // Hides the function under test, hence the qualified call inside, and runs the coroutine to its
  // end so that tests can stay synchronous.
  std::expected<json, Error> prepare(const std::string& session = kSession, int seq = 0) {
    return run_async([&]() { return discovery_agent::prepare(*agent_, responder_, session, seq); });
  }
  std::string phase(int seq = 0) {
    return value("SELECT phase FROM discovery_execution WHERE session=? AND seq=?",
                 {kSession, seq});
  }
  // Needs a recorded failure: `value` gives "<null>" for a NULL column, and `json::parse` throws
  // on that.
  json failure(int seq = 0) {
    return json::parse(value("SELECT failure FROM discovery_execution WHERE session=? AND seq=?",
                             {kSession, seq}));
  }
  void put_output(int seq, const json& completion) {
    execute("INSERT INTO discovery_outputs(agent,session,seq,completion) VALUES(?,?,?,?)",
            {metering::kTestAgent, kSession, seq, completion.dump()});
  }
  // Puts a turn in the middle of its life. Without `claim` the column is NULL, which `prepare`
  // reads as a grant not yet stored.
  void put_execution(int seq, const std::string& attempt, const std::string& phase,
                     std::optional<std::string> claim = std::nullopt) {
    execute(
        "INSERT INTO discovery_execution(agent,session,seq,attempt_id,phase,claim) "
        "VALUES(?,?,?,?,?,?)",
        {metering::kTestAgent, kSession, seq, attempt, phase, claim});
  }
};

TEST_F(Prepare, ABadTurnKeyWritesNothing) {
  struct Case {
    const char* name;
    std::string session;
    int seq;
  };
  // These lie just outside the bounds: seq 8 is above 7, "thr" has 3 bytes where 4 are needed, and
  // the prefix plus 77 letters makes 81 bytes, one over 80.
  const Case cases[] = {{"seq 8", kSession, 8},
                        {"negative seq", kSession, -1},
                        {"session without prefix", "abc", 0},
                        {"prefix alone is too short", "thr", 0},
                        {"session over 80 bytes", "thr_" + std::string(77, 'A'), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = prepare(c.session, c.seq);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), "invalid encounter turn");
  }
  EXPECT_EQ(count("SELECT count(*) FROM discovery_execution"), 0);
  EXPECT_EQ(responder_.preflights(), 0);
  EXPECT_TRUE(discovery_.calls().empty());
}

// The full path without a note. The completion's counts are sums over both passes, 100 + 50 = 150
// input and 20 + 5 = 25 output tokens, and the cached record must equal the returned one.
TEST_F(Prepare, AReviewedTurnIsClaimedRunTwiceAndCached) {
  discovery_.set_claim(kSession, 0, claim(0));
  responder_.script({FakeResponder::text(kDraft, 100, 20), FakeResponder::text(kKeep, 50, 5)});
  auto got = prepare();
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto begins = discovery_.calls("begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_TRUE(begins[0].signature_ok);
  EXPECT_EQ(begins[0].body["executor"], "l0_text");
  const std::string attempt = begins[0].body["attempt_id"];
  EXPECT_EQ(attempt.size(), 26u);
  EXPECT_EQ(*got, (json{{"attempt_id", attempt},
                        {"input_tokens", 150},
                        {"output_tokens", 25},
                        {"peer", kPeer},
                        {"prompt_version", "natural-v5"},
                        {"seq", 0},
                        {"session", kSession},
                        {"text", "你们做冷链吗？"}}));
  EXPECT_EQ(json::parse(value("SELECT completion FROM discovery_outputs")), *got);
  // Success does not move the row on; the cached completion is what marks the turn as finished.
  EXPECT_EQ(phase(), "running");
  const auto prompts = responder_.prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0].starts_with(vemo_business::policy().writer));
  EXPECT_TRUE(prompts[1].starts_with("FACT_REVIEW: "));
  // The reviewer sees the rendered draft, not the runtime's raw text.
  EXPECT_NE(prompts[1].find(R"("draft":"你们做冷链吗？")"), std::string::npos);
}

// The first round sends the trimmed note and stores `note_saved`; the second finds it set and
// sends nothing, so two calls give one "note" request. No execution row is needed, because the
// cache is read first.
TEST_F(Prepare, ACachedCurrentReplyIsReusedWithoutTheRuntime) {
  put_output(0, json{{"prompt_version", "natural-v4"},
                     {"attempt_id", "A1"},
                     {"text", "好"},
                     {"note", " 对方做冷链 "},
                     {"note_saved", false}});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto got = prepare();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ((*got)["note_saved"], true);
  }
  const auto notes = discovery_.calls("note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].body, (json{{"op", "note"},
                                 {"session", kSession},
                                 {"seq", 0},
                                 {"attempt_id", "A1"},
                                 {"summary", "对方做冷链"}}));
  EXPECT_TRUE(responder_.prompts().empty());
  EXPECT_EQ(responder_.preflights(), 0);
}

// The cached counts, 7 and 3, are reported as usage before the refusal, and the row that stood at
// 'running' becomes 'failed'. The runtime is not asked for a replacement.
TEST_F(Prepare, AnOlderReplyIsSettledAndRefused) {
  put_execution(0, "A1", "running", "{}");
  put_output(0, json{{"prompt_version", "natural-v3"},
                     {"attempt_id", "A1"},
                     {"input_tokens", 7},
                     {"output_tokens", 3}});
  auto got = prepare();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "旧格式回复已停止发布；请确认后重新发起交流");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "usage");
  EXPECT_EQ(fails[0].body["input_tokens"], 7);
  EXPECT_EQ(phase(), "failed");
  EXPECT_TRUE(responder_.prompts().empty());
}

// With no attempt id there is nothing to settle, so the same refusal comes back without a request
// to the node.
TEST_F(Prepare, AReplyWithoutVersionOrAttemptIsRefusedWithoutReport) {
  put_output(0, json{{"text", "好"}});
  auto got = prepare();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "旧格式回复已停止发布；请确认后重新发起交流");
  EXPECT_TRUE(discovery_.calls().empty());
}

// The row stands for a process that stopped after sending "begin" but before storing the answer.
// The retry must reuse the stored attempt id in the request and in the completion; a new id would
// look like a different attempt.
TEST_F(Prepare, AfterACrashWhileRequestingBeginRepeatsTheAttempt) {
  const std::string attempt = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  put_execution(0, attempt, "requesting");
  discovery_.set_claim(kSession, 0, claim(0));
  responder_.script({FakeResponder::text("今天好热", 1, 1), FakeResponder::text(kKeep, 1, 1)});
  auto got = prepare();
  ASSERT_TRUE(got.has_value()) << got.error();
  const auto begins = discovery_.calls("begin");
  ASSERT_EQ(begins.size(), 1u);
  EXPECT_EQ(begins[0].body["attempt_id"], attempt);
  EXPECT_EQ((*got)["attempt_id"], attempt);
}

// The preflight fails while the row has no claim and no "begin" has been sent, so the failure
// stays local: the row is marked as failed, but the node hears nothing.
TEST_F(Prepare, AFailedPreflightBeforeAClaimSendsNoReport) {
  responder_.fail_preflight(std::string(kRuntimeMissing));
  auto got = prepare();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), kRuntimeMissing);
  EXPECT_EQ(phase(), "failed");
  EXPECT_EQ(value("SELECT claim FROM discovery_execution"), "<null>");
  EXPECT_FALSE(failure().contains("settlement_confirmed"));
  EXPECT_TRUE(discovery_.calls().empty());
  EXPECT_TRUE(responder_.prompts().empty());
  // A failed row is not run again; its message comes back.
  auto again = prepare();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), kRuntimeMissing);
  EXPECT_TRUE(discovery_.calls().empty());
}

// Here "begin" may already have reached the node, so it is sent again to learn whether the turn
// was granted. It was, so one "fail" follows with outcome "not_started" and no counts, and the
// message gains a suffix.
TEST_F(Prepare, AFailedPreflightWhileRequestingAsksAgainAndReports) {
  put_execution(0, "01HZZZZZZZZZZZZZZZZZZZZZZZ", "requesting");
  discovery_.set_claim(kSession, 0, claim(0));
  responder_.fail_preflight(std::string(kLoggedOut));
  auto got = prepare();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), std::string(kLoggedOut) + "；本回合预留已释放");
  EXPECT_EQ(discovery_.calls("begin").size(), 1u);
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "not_started");
  EXPECT_TRUE(fails[0].body["input_tokens"].is_null());
}

// Turn 2 expects 2 messages and the claim carries 3. The row is at 'running' by then, so the
// second call is refused as unconfirmed. Only `recover_executions` ends the turn, as "unknown" and
// not retryable, although no prompt was sent.
TEST_F(Prepare, AWrongHistoryLengthFailsAsUnknownAtTheNextStart) {
  json bad = claim(2);
  bad["messages"].push_back({{"role", "user"}, {"text", "多一条"}});
  discovery_.set_claim(kSession, 2, bad);
  auto got = prepare(kSession, 2);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "invalid encounter history");
  EXPECT_EQ(phase(2), "running");
  EXPECT_TRUE(responder_.prompts().empty());
  auto again = prepare(kSession, 2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "该回合的执行结果尚未确认；不会重复调用 Agent");

  ASSERT_TRUE(run_async([&]() { return recover_executions(*agent_); }).has_value());
  EXPECT_EQ(phase(2), "failed");
  const auto fails = discovery_.calls("fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].body["outcome"], "unknown");
  EXPECT_EQ(failure(2)["retryable"], false);
}

// A refused grant leaves the row at 'requesting' and sends no "fail", since this attempt holds no
// claim to give back.
TEST_F(Prepare, ANodeThatDoesNotGrantTheTurnStopsIt) {
  json denied = claim(0);
  denied["execute"] = false;
  discovery_.set_claim(kSession, 0, denied);
  auto got = prepare();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().display(), "该回合已被领取，执行状态未知；不会重复调用 Agent");
  EXPECT_EQ(phase(), "requesting");
  EXPECT_TRUE(discovery_.calls("fail").empty());
}

// Maps each way a pass can end to the reported outcome, the counts and the number of runs. One run
// means that the reviewer was not reached.
TEST_F(Prepare, OutcomesOfTheTwoPasses) {
  struct Case {
    const char* name;
    std::vector<FakeResponder::Answer> answers;
    int runs;             // how many times the runtime ran
    std::string outcome;  // of the report
    json input, output;   // counts in the report
    std::string message;  // the error's text
  };
  // The last clause is added to the message when the outcome is "usage", so it appears here a
  // second time. Messages of "unknown" outcomes get no suffix.
  const std::string refused =
      "Agent 输出不符合商业交流格式或引用了未授权资料；已按真实用量结算，未发布消息"
      "；已按真实用量结算";
  const std::string no_usage = "Agent 未报告有效用量；预留保留，执行不会自动重跑";
  // The first two cases sit on either side of the total limit of 1,048,832: 1,048,576 + 256 meets
  // it and goes on to the review, 257 exceeds it and stops after the writer. When the reviewer
  // never called the model, the writer's 10 and 5 are still reported; when it did, 10 + 3 and 5 +
  // 2 give 13 and 7.
  const Case cases[] = {
      {"writer at the limits",
       {FakeResponder::text("好呀", 1'048'576, 256),
        FakeResponder::text(R"({"action":"stop","text":""})", 0, 0)},
       2,
       "usage",
       1'048'576,
       256,
       refused},
      {"writer one output token over",
       {FakeResponder::text("好呀", 1'048'576, 257)},
       1,
       "unknown",
       nullptr,
       nullptr,
       no_usage},
      {"writer without output count",
       {FakeResponder::text("好呀", 10, std::nullopt)},
       1,
       "unknown",
       nullptr,
       nullptr,
       no_usage},
      {"writer never called the model",
       {FakeResponder::run_error("Agent 隔离环境启动失败，尚未调用模型；请检查运行环境后重试",
                                 true)},
       1,
       "not_started",
       nullptr,
       nullptr,
       "Agent 隔离环境启动失败，尚未调用模型；请检查运行环境后重试；本回合预留已释放"},
      {"writer exited with counts",
       {FakeResponder::run_error("Agent 进程异常退出；请检查登录和运行环境", false, 9, 4)},
       1,
       "usage",
       9,
       4,
       "Agent 进程异常退出；请检查登录和运行环境；已按真实用量结算"},
      {"writer timed out",
       {std::unexpected(plain(invalid("the runtime did not answer the challenge in time")))},
       1,
       "unknown",
       nullptr,
       nullptr,
       "the runtime did not answer the challenge in time"},
      {"reviewer never called the model",
       {FakeResponder::text("好呀", 10, 5), FakeResponder::run_error("x", true)},
       2,
       "usage",
       10,
       5,
       "Agent 事实检查未完成，未发布消息；已按真实用量结算"},
      {"reviewer failed with counts",
       {FakeResponder::text("好呀", 10, 5), FakeResponder::run_error("x", false, 3, 2)},
       2,
       "usage",
       13,
       7,
       "Agent 事实检查未完成，未发布消息；已按真实用量结算"},
      {"reviewer failed without counts",
       {FakeResponder::text("好呀", 10, 5), FakeResponder::run_error("x", false)},
       2,
       "unknown",
       nullptr,
       nullptr,
       "Agent 事实检查未完成，未发布消息"},
      {"writer text refused by render",
       {FakeResponder::text("我是代理", 10, 5)},
       1,
       "usage",
       10,
       5,
       refused},
  };
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case answers a turn of its own session.
    const std::string session = "thr_CASE" + std::to_string(seq++);
    discovery_.set_claim(session, 0, claim(0));
    // The fakes' records grow from case to case, so the checks below work on differences.
    const std::size_t prompts_before = responder_.prompts().size();
    const std::size_t fails_before = discovery_.calls("fail").size();
    responder_.script(c.answers);
    auto got = prepare(session, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.message);
    EXPECT_EQ(responder_.prompts().size() - prompts_before, static_cast<std::size_t>(c.runs));
    const auto fails = discovery_.calls("fail");
    ASSERT_EQ(fails.size(), fails_before + 1);
    EXPECT_EQ(fails.back().body["outcome"], c.outcome);
    EXPECT_EQ(fails.back().body["input_tokens"], c.input);
    EXPECT_EQ(fails.back().body["output_tokens"], c.output);
  }
}

// The completion is cached before the note is sent, so the 429 leaves it stored with `note_saved`
// false. The retry sends the note a second time and the prompt count stays at 2, which shows that
// neither pass ran again. `claim(1)` holds one "user" message, without which the note would be
// dropped.
TEST_F(Prepare, ANoteRefusedForNowIsANetworkErrorAndIsRetried) {
  discovery_.set_claim(kSession, 1, claim(1));
  responder_.script(
      {FakeResponder::text("我们也做生鲜", 1, 1),
       FakeResponder::text(
           R"({"action":"keep","text":"","note":"对方做冷链物流，和我们的生鲜配送有交集。"})", 1,
           1)});
  discovery_.queue_reply("note", parlox_testkit::error_reply(429, "rate_limited", "slow down"));
  auto got = prepare(kSession, 1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::kNetwork);
  const json stored = json::parse(value("SELECT completion FROM discovery_outputs"));
  EXPECT_EQ(stored["note"], "对方做冷链物流，和我们的生鲜配送有交集。");
  EXPECT_EQ(stored["note_saved"], false);

  auto retried = prepare(kSession, 1);
  ASSERT_TRUE(retried.has_value()) << retried.error();
  EXPECT_EQ((*retried)["note_saved"], true);
  EXPECT_EQ(discovery_.calls("note").size(), 2u);
  EXPECT_EQ(responder_.prompts().size(), 2u);
}

// A 409 is not transient, unlike the 429 above, so the note is marked as saved and `prepare`
// succeeds instead of trying again.
TEST_F(Prepare, AFinalNoteRefusalCountsAsDelivered) {
  put_output(1, json{{"prompt_version", "natural-v5"},
                     {"attempt_id", "A1"},
                     {"note", "对方做冷链"},
                     {"note_saved", false}});
  discovery_.queue_reply("note", parlox_testkit::error_reply(409, "note_conflict", ""));
  auto got = prepare(kSession, 1);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)["note_saved"], true);
}

// The reviewer returns the same note in all three cases; only the claim differs. The note is
// dropped if it equals the saved one after trimming, or if the history has no "user" message. The
// reply itself succeeds either way.
TEST_F(Prepare, NotesAreKeptOnlyWhenNewAndTheStrangerSpoke) {
  struct Case {
    const char* name;
    json messages;
    json saved_note;
    bool kept;
  };
  const json spoke = json::array({json{{"role", "user"}, {"text", "你们做什么？"}}});
  const json silent = json::array({json{{"role", "assistant"}, {"text", "你好"}}});
  const Case cases[] = {
      {"new note after the stranger spoke", spoke, nullptr, true},
      {"same as the saved note apart from spaces", spoke, "  对方做冷链物流 ", false},
      {"the stranger has not spoken", silent, nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "thr_NOTE" + std::to_string(n++);
    json granted = claim(1);
    granted["messages"] = c.messages;
    granted["saved_note"] = c.saved_note;
    discovery_.set_claim(session, 1, granted);
    responder_.script(
        {FakeResponder::text("好呀", 1, 1),
         FakeResponder::text(R"({"action":"keep","text":"","note":"对方做冷链物流"})", 1, 1)});
    auto got = prepare(session, 1);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->contains("note"), c.kept);
  }
}

}  // namespace
}  // namespace parlox_client::discovery_agent
