/*
 * Checks `select_history` on hand-built mailbox entries, without reading a mailbox. The fixture
 * builds each entry with an index row and a matching envelope, because the filter reads both.
 * Expected values come from `tools::present`, the same call the code under test makes, so the
 * tests pin which messages are chosen and in what order, not how they are worded.
 */
#include "client/tasks/history.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/tools/present.hpp"
#include "proto/json.hpp"
#include "proto/time.hpp"
#include "testkit/engine_home.hpp"

namespace parlox_client::tasks {
namespace {

namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kGroup = "team@groups.node.test";

class HistoryTest : public testing::Test {
 protected:
  // One archived message of the thread: `text` in a body of `type`.
  mailbox::Entry entry(std::string id, std::string type, std::string text, std::int64_t at,
                       std::string peer = kEnginePeer, std::string direction = "in",
                       std::string state = "working") {
    // The text is pasted into the JSON unescaped, so test texts must not contain quotes or
    // backslashes; the parse result is dereferenced unchecked.
    std::string body = R"({"parts":[{"kind":"text","text":")" + text + R"("}])";
    if (type == "task.update") {
      body = R"({"task_id":"msg_01HZZZZZZZZZZZZZZZZZZZZZZ9","state":")" + state +
             R"(","parts":[{"kind":"text","text":")" + text + R"("}])";
    }
    // Closes the object for both forms above, which are left open after their parts.
    body += "}";
    const std::string envelope =
        home_.envelope_text(PeerMessage(type, *json::parse(body)).with_id(id).in_thread(kThread));
    mailbox::Entry e;
    // The filter takes id, direction, peer, type and time from this row, while the state of a
    // task.update is read from the envelope in the record, so both must describe the same message.
    e.row = mailbox::IndexRow{id, direction, peer, kThread, type, std::nullopt, at, "x", 0, 0};
    e.record = json::Value(json::Object{{"envelope", *json::parse(envelope)}});
    e.at = *parlox_proto::time::Timestamp::from_millis(static_cast<std::uint64_t>(at));
    return e;
  }
  static std::string content(const mailbox::Entry& e) {
    return *tools::present(kEngineAgent, e).get("content")->if_string();
  }
  TaskRow row(std::string task_id) {
    TaskRow r;
    r.task_id = std::move(task_id);
    r.peer = kEnginePeer;
    r.thread = kThread;
    return r;
  }
  // Pads to two digits, so ids keep one length for n from 0 to 99.
  static std::string id(int n) { return fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", n); }

  EngineHome home_;
};

// With message 5 being answered, 1 and 3 remain: 2 only reports progress, 4 has another peer, and
// 5 itself ends the walk before 6. The last check shows that `full` alone sets the truncated mark.
TEST_F(HistoryTest, KeepsWhatARuntimeShouldSeeUpToTheAnsweredMessage) {
  std::vector<mailbox::Entry> loaded{
      entry(id(1), "text", "hello", 1000),
      entry(id(2), "task.update", "progress", 2000, kEnginePeer, "in", "working"),
      entry(id(3), "task.update", "which one?", 3000, kEnginePeer, "in", "input_required"),
      entry(id(4), "text", "other peer", 4000, "carol.other@node.test"),
      entry(id(5), "task", "the task", 5000),
      entry(id(6), "text", "after the task", 6000),
  };
  auto got = select_history(kEngineAgent, row(id(5)), loaded, false, std::nullopt);
  EXPECT_THAT(got.entries, ElementsAre(content(loaded[0]), content(loaded[2])));
  EXPECT_FALSE(got.truncated);
  EXPECT_THAT(got.entries[1], HasSubstr("which one?"));
  EXPECT_TRUE(select_history(kEngineAgent, row(id(5)), loaded, true, std::nullopt).truncated);
}

// With `since` at 2000 the bound is exclusive: the message at 2000 is dropped, the outgoing one at
// 3000 is dropped for its direction, and only the one at 4000 stays. Id 9 is not in the list, so
// nothing stops the walk early.
TEST_F(HistoryTest, SinceKeepsOnlyLaterIncomingMessages) {
  std::vector<mailbox::Entry> loaded{
      entry(id(1), "text", "old", 1000),
      entry(id(2), "text", "exactly then", 2000),
      entry(id(3), "text", "mine", 3000, kEnginePeer, "out"),
      entry(id(4), "text", "new", 4000),
  };
  auto got = select_history(kEngineAgent, row(id(9)), loaded, false, 2000);
  EXPECT_THAT(got.entries, ElementsAre(content(loaded[3])));
}

// Once the row has a group address it replaces the peer in the filter, so a private message from
// that same peer in the thread is left out.
TEST_F(HistoryTest, AGroupThreadKeepsOnlyTheGroupsMessages) {
  std::vector<mailbox::Entry> loaded{
      entry(id(1), "text", "to the group", 1000, kGroup),
      entry(id(2), "text", "privately", 2000, kEnginePeer),
  };
  TaskRow r = row(id(9));
  r.group_addr = kGroup;
  EXPECT_THAT(select_history(kEngineAgent, r, loaded, false, std::nullopt).entries,
              ElementsAre(content(loaded[0])));
}

// Two texts of 9,000 bytes fit in the budget of 20,000, while a third would bring the total to at
// least 27,000, so the oldest is dropped.
TEST_F(HistoryTest, TheBudgetTakesTheNewestFirstAndMarksTheCut) {
  const std::string big(9'000, 'a');
  std::vector<mailbox::Entry> loaded{
      entry(id(1), "text", big, 1000),
      entry(id(2), "text", big, 2000),
      entry(id(3), "text", big, 3000),
  };
  auto got = select_history(kEngineAgent, row(id(9)), loaded, false, std::nullopt);
  EXPECT_THAT(got.entries, ElementsAre(content(loaded[1]), content(loaded[2])));
  EXPECT_TRUE(got.truncated);

  // The newest message alone exceeds the budget, which ends the walk at once: the small older one
  // is not taken in its place.
  const std::string huge(20'500, 'b');
  std::vector<mailbox::Entry> alone{entry(id(1), "text", "small", 500),
                                    entry(id(2), "text", huge, 1000)};
  auto none = select_history(kEngineAgent, row(id(9)), alone, false, std::nullopt);
  EXPECT_THAT(none.entries, IsEmpty());
  EXPECT_TRUE(none.truncated);
}

}  // namespace
}  // namespace parlox_client::tasks
