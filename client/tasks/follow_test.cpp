// The end of a follow-up run: the follow row, its session, the agreement, the peer's messages
// and the owner's "follow_up" notice, all in one transaction and never a message to the peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tasks/task_manager.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::kEngineStart;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;

// The outgoing task being watched; it is the default origin of each follow row.
constexpr const char* kWatched = "msg_01HZZZZZZZZZZZZZZZZZZZZZZW";
// The agreement row that holds the round count, kept distinct from kWatched so that a lookup in
// the wrong row shows.
constexpr const char* kRoot = "msg_01HZZZZZZZZZZZZZZZZZZZZZZR";
// Id of a follow row; the read-mark test also gives it to an archived message, since kMarkRead
// matches message ids against the row's task_id.
constexpr const char* kAnswer = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
// Must equal the report text in follow.cpp byte for byte; that constant is local to its file, so
// both have to change together.
constexpr const char* kUnfinished = "后台的跟进会话没有完成，对方的回音还在收件箱里，请直接查看。";

// Starts each test with one running outgoing task, its agreement, the root agreement and one older
// notice. Tests add follow rows with put_follow, end them with finish and then inspect the tables.
class FollowTest : public testing::Test {
 protected:
  void SetUp() override {
    // The watched outgoing task, its agreement and the root's round count.
    home_.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, hop, created_at) "
        "VALUES (?, ?, ?, ?, 'out', 'working', 0, 1)",
        {kWatched, kEngineAgent, kEnginePeer, kThread});
    // Both rows point at kRoot, but the watched one has 0 rounds and the root has 2. A notice that
    // says 2 therefore proves the count came from the root.
    for (const auto& [id, rounds] : {std::pair{kWatched, 0}, std::pair{kRoot, 2}}) {
      home_.execute(
          "INSERT INTO follow_ups (agent, task_id, root, peer, thread, instruction, max_rounds, "
          "rounds, level, title, created_at) VALUES (?, ?, ?, ?, ?, 'check', 4, ?, 'L1', "
          "'Fix the build', 1)",
          {kEngineAgent, id, kRoot, kEnginePeer, kThread, rounds});
    }
    // A positive number already in use: the first follow-up notice must still get -1, not 8 or 6.
    home_.execute(
        "INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES (?, 7, 'x', ?, '{}', 1)",
        {kEngineAgent, kEnginePeer});
  }

  // Adds an unfinished incoming row of kind 'follow' and returns it as read back from the
  // database. The envelope is filled so that a test can see it cleared at the end; passing no
  // origin gives a row without a watched task.
  TaskRow put_follow(const std::string& id, std::optional<std::string> origin = kWatched) {
    const std::string envelope = home_.envelope_text(
        PeerMessage("task.result", *json::parse(std::string(R"({"task_id":")") + kWatched +
                                                R"(","state":"completed","parts":[]})"))
            .with_id(id)
            .in_thread(kThread));
    home_.execute(
        "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, envelope, hop, "
        "kind, origin, created_at) VALUES (?, ?, ?, ?, 'in', 'working', ?, 1, 'follow', ?, 2)",
        {id, kEngineAgent, kEnginePeer, kThread, envelope, origin});
    return *home_.row(id);
  }

  // Goes through the engine's finish_once rather than calling finish_follow directly, so the
  // choice of path by row is exercised too. The result is carried out of the coroutine through the
  // captured variable.
  std::expected<void, error::Error> finish(const TaskRow& row, const Outcome& outcome) {
    std::expected<void, error::Error> out;
    home_.run([&]() -> boost::asio::awaitable<void> {
      out = co_await home_.engine().finish_once(row, outcome);
    });
    return out;
  }

  // The follow_up notices, newest first: seq and parsed detail.
  std::vector<std::pair<std::int64_t, json::Value>> notices() {
    std::vector<std::pair<std::int64_t, json::Value>> out;
    // Numbers fall with each notice, so descending order gives -1, -2, -3 and the latest one sits
    // at the back.
    for (const auto& row :
         home_.rows("SELECT seq, detail FROM notices WHERE kind = 'follow_up' ORDER BY seq DESC")) {
      out.emplace_back(std::stoll(row.at(0)), *json::parse(row.at(1)));
    }
    return out;
  }

  EngineHome home_;
};

// Leaves the state at its default, which these tests rely on being "completed". Setting woke lets
// the read marks be written.
Outcome completed(std::string text) {
  Outcome out;
  out.text = std::move(text);
  out.woke = true;
  return out;
}

// Runs four endings against the same agreement and compares the whole detail object, so an added
// or lost member fails as well.
TEST_F(FollowTest, VerdictSummaryAndReportFollowTheRunsEnd) {
  struct Case {
    const char* name;
    Outcome outcome;
    const char* verdict;
    const char* summary;
    std::string report;
  };
  Outcome accepted = completed("looks right");
  accepted.verdict = {"accepted", "builds now"};
  Outcome going = completed("still at it");
  // Set on purpose: in_progress has to win, and neither this word nor this summary may reach the
  // notice.
  going.verdict = {"accepted", "ignored"};
  going.in_progress = true;
  Outcome failed = Outcome::failed("runtime_error", "crashed");
  const Case cases[] = {
      {"recorded verdict", accepted, "accepted", "builds now", "looks right"},
      {"still in progress", going, "in_progress", "", "still at it"},
      {"failed run", failed, "needs_owner", "", kUnfinished},
      {"completed without verdict", completed("hm"), "needs_owner", "", "hm"},
  };
  std::int64_t seq = -1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Follow ids end in 2, 3, 4 and 5 as seq goes from -1 to -4, so each case ends a fresh row.
    const std::string id = std::string("msg_01HZZZZZZZZZZZZZZZZZZZZZZ") + std::to_string(-seq + 1);
    ASSERT_THAT(finish(put_follow(id), c.outcome), IsOk());
    const auto got = notices();
    // Notices pile up over the cases: one after the first, four after the last.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(-seq));
    EXPECT_EQ(got.back().first, seq);
    EXPECT_EQ(got.back().second, json::Value(json::Object{{"max_rounds", json::Value(4)},
                                                          {"report", json::Value(c.report)},
                                                          {"root", json::Value(kRoot)},
                                                          {"rounds_used", json::Value(2)},
                                                          {"summary", json::Value(c.summary)},
                                                          {"task_id", json::Value(kWatched)},
                                                          {"thread", json::Value(kThread)},
                                                          {"title", json::Value("Fix the build")},
                                                          {"verdict", json::Value(c.verdict)}}));
    // The end time is the test clock's start value, and the envelope has been cleared to NULL.
    EXPECT_THAT(home_.rows("SELECT state, ended_at, envelope FROM tasks WHERE task_id = ?", {id}),
                ElementsAre(ElementsAre(c.outcome.state, std::to_string(kEngineStart), "NULL")));
    --seq;
  }
  // None of the four endings may queue a message to the peer or add a daily usage row.
  EXPECT_EQ(home_.scalar("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(home_.scalar("SELECT count(*) FROM usage_daily"), 0);
}

TEST_F(FollowTest, AgreementClosesOnceTheWatchedTaskEnded) {
  // The watched task is still 'working' with no ended_at, so this run leaves the agreement open.
  ASSERT_THAT(finish(put_follow(kAnswer), completed("a")), IsOk());
  EXPECT_EQ(home_.rows("SELECT state FROM follow_ups WHERE task_id = ?", {kWatched}),
            (std::vector<std::vector<std::string>>{{"watching"}}));
  // Setting ended_at is what matters, because kClose does not look at the state. The agreement
  // then closes at the next follow-up run, not at this update.
  home_.execute("UPDATE tasks SET state = 'completed', ended_at = 5 WHERE task_id = ?", {kWatched});
  ASSERT_THAT(finish(put_follow("msg_01HZZZZZZZZZZZZZZZZZZZZZZ2"), completed("b")), IsOk());
  EXPECT_EQ(home_.rows("SELECT state FROM follow_ups WHERE task_id = ?", {kWatched}),
            (std::vector<std::vector<std::string>>{{"done"}}));
}

TEST_F(FollowTest, PeersMessagesAreMarkedReadOnlyWhenTheRuntimeRan) {
  for (const char* id :
       {kAnswer, "msg_01HZZZZZZZZZZZZZZZZZZZZZZ5", "msg_01HZZZZZZZZZZZZZZZZZZZZZZ6"}) {
    // The first two messages concern the watched task; the third has a NULL task_id and another
    // id, so neither half of the kMarkRead condition matches it.
    const bool about_watched = std::string_view(id) != "msg_01HZZZZZZZZZZZZZZZZZZZZZZ6";
    home_.execute(
        "INSERT INTO archive_index (agent, id, direction, peer, thread, type, task_id, at, file, "
        "offset, length, unread) VALUES (?, ?, 'in', ?, ?, 'task.update', ?, 1, 'f', 0, 1, 1)",
        {kEngineAgent, id, kEnginePeer, kThread,
         about_watched ? std::optional<std::string>(kWatched) : std::nullopt});
  }
  const TaskRow row = put_follow(kAnswer);
  // This outcome does not set woke, so all three messages must stay unread.
  Outcome never_ran = Outcome::failed("runtime_error", "no runtime");
  ASSERT_THAT(finish(row, never_ran), IsOk());
  EXPECT_EQ(home_.scalar("SELECT sum(unread) FROM archive_index"), 3);

  // Reopens the row; otherwise the next finish would count as a late outcome and be dropped before
  // the read marks.
  home_.execute("UPDATE tasks SET state = 'working' WHERE task_id = ?", {kAnswer});
  ASSERT_THAT(finish(row, completed("read it")), IsOk());
  EXPECT_THAT(
      home_.rows("SELECT id, unread FROM archive_index ORDER BY id"),
      ElementsAre(ElementsAre(kAnswer, "0"), ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ5", "0"),
                  ElementsAre("msg_01HZZZZZZZZZZZZZZZZZZZZZZ6", "1")));
}

// The row has no group address, so the session is stored under the peer. Usage must land on the
// task row as canonical JSON text.
TEST_F(FollowTest, SessionIsKeptUnderTheFollowRole) {
  Outcome out = completed("ok");
  out.runtime_session_id = "follow-sess";
  out.usage = *json::parse(R"({"turns":3})");
  ASSERT_THAT(finish(put_follow(kAnswer), out), IsOk());
  EXPECT_THAT(home_.rows("SELECT peer, thread, role, runtime_session_id FROM sessions"),
              ElementsAre(ElementsAre(kEnginePeer, kThread, "follow", "follow-sess")));
  EXPECT_THAT(home_.rows("SELECT usage FROM tasks WHERE task_id = ?", {kAnswer}),
              ElementsAre(ElementsAre(R"({"turns":3})")));
}

TEST_F(FollowTest, LongAnswerIsReportedByItsTail) {
  std::string answer;
  // The limit of 16,000 bytes falls inside a character, as 5,333 characters take 15,999 bytes and
  // the next would need 16,002. The report must therefore start at a whole character and be one
  // byte short of the limit.
  for (int i = 0; i < 6'667; ++i) {
    answer += "界";  // three bytes each: 20,001 bytes
  }
  ASSERT_THAT(finish(put_follow(kAnswer), completed(answer)), IsOk());
  const auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  const std::string* report = got[0].second.get("report")->if_string();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->size(), 15'999u);
  EXPECT_EQ(*report, answer.substr(answer.size() - 15'999));
}

TEST_F(FollowTest, MissingAgreementStillLeavesANotice) {
  // Without an origin the lookup finds no agreement. The run still ends and the owner is still
  // told, with empty strings and zeros in the detail.
  ASSERT_THAT(finish(put_follow(kAnswer, std::nullopt), completed("x")), IsOk());
  const auto got = notices();
  ASSERT_EQ(got.size(), 1u);
  const json::Value& detail = got[0].second;
  EXPECT_EQ(*detail.get("root"), json::Value(""));
  EXPECT_EQ(*detail.get("title"), json::Value(""));
  EXPECT_EQ(*detail.get("task_id"), json::Value(""));
  EXPECT_EQ(*detail.get("max_rounds"), json::Value(0));
  EXPECT_EQ(*detail.get("rounds_used"), json::Value(0));
}

TEST_F(FollowTest, AnEndedFollowRowGetsNoSecondNotice) {
  // The same snapshot is used twice and still says 'working' the second time, so the refusal must
  // come from the state stored in the database.
  const TaskRow row = put_follow(kAnswer);
  ASSERT_THAT(finish(row, completed("first")), IsOk());
  const auto before = home_.rows("SELECT * FROM tasks");
  // A late outcome is reported as success, yet the tasks table must be unchanged, including the
  // first state and reason.
  ASSERT_THAT(finish(row, Outcome::failed("interrupted", "again")), IsOk());
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(home_.rows("SELECT * FROM tasks"), before);
}

}  // namespace
}  // namespace parlox_client::tasks
