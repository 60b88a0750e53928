/*
 * Checks how `CodexAdapter` turns the runtime's JSON lines into usage observations and which
 * orders of lines it refuses. `Sequences` runs a table of short inputs, each through a fresh
 * adapter, and compares only what the last line gave. `StateAcrossTurns` keeps one adapter over
 * two turns and looks at its accessors between lines. Both use `feed`, which folds the adapter's
 * three kinds of answer into one string.
 */
#include "client/market/codex_adapter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace parlox_client::metering {
namespace {

constexpr const char* kThread = R"({"type":"thread.started","thread_id":"abc"})";
constexpr const char* kStarted = R"({"type":"turn.started"})";
constexpr const char* kCompleted =
    R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":3}})";

// Feeds the lines and returns the outcome of the last one: "" for nothing, the event id for an
// observation, "error: <text>" for an error. Earlier lines must not fail.
std::string feed(CodexAdapter& a, const std::vector<std::string>& lines) {
  // Only the last answer survives: an error does not stop the loop and a later line overwrites it,
  // so a case has to put the line under test at the end.
  std::string last;
  for (const auto& line : lines) {
    auto r = a.event(line);
    if (!r) {
      last = "error: " + r.error().display();
    } else {
      // A line can succeed and still carry no observation, so the result is tested twice, first
      // for an error and then for an empty optional.
      last = *r ? (*r)->event_id : "";
    }
  }
  return last;
}

TEST(CodexAdapter, Sequences) {
  // An id of this length is refused with the same text as an empty or a numeric one.
  const std::string long_id(129, 'a');
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string last;
  };
  // An event id is the session id, a colon and the number of the turn, so the third turn of `abc`
  // gives `abc:3`. A repeated completion gives `abc:1` again and not a new number.
  const Case cases[] = {
      {"first turn of session abc", {kThread, kStarted, kCompleted}, "abc:1"},
      {"crlf line",
       {kThread, std::string(kStarted) + "\r", std::string(kCompleted) + "\r"},
       "abc:1"},
      {"third turn",
       {kThread, kStarted, kCompleted, kStarted, kCompleted, kStarted, kCompleted},
       "abc:3"},
      {"completed repeated", {kThread, kStarted, kCompleted, kCompleted}, "abc:1"},
      {"usage before thread", {kStarted, kCompleted}, "error: usage has no active turn"},
      {"usage before turn", {kThread, kCompleted}, "error: usage has no active turn"},
      {"overlapping", {kThread, kStarted, kStarted}, "error: overlapping turns"},
      {"thread id 129 bytes",
       {R"({"type":"thread.started","thread_id":")" + long_id + R"("})"},
       "error: missing session ID"},
      {"empty thread id",
       {R"({"type":"thread.started","thread_id":""})"},
       "error: missing session ID"},
      {"numeric thread id",
       {R"({"type":"thread.started","thread_id":7})"},
       "error: missing session ID"},
      {"same thread again", {kThread, kThread, kStarted, kCompleted}, "abc:1"},
      {"other thread",
       {kThread, R"({"type":"thread.started","thread_id":"abd"})"},
       "error: session changed within an attempt"},
      {"item.completed", {kThread, R"({"type":"item.completed","item":{}})"}, ""},
      {"array line", {"[1,2]"}, ""},
      {"kind instead of type", {R"({"kind":"turn.started"})"}, ""},
      {"type not a string", {R"({"type":5})"}, ""},
      {"not json", {"{oops"}, "error: invalid JSONL from metered runtime"},
      {"error event",
       {kThread, R"({"type":"error","message":"x"})"},
       "error: runtime failed before complete usage"},
      {"turn.failed",
       {kThread, kStarted, R"({"type":"turn.failed"})"},
       "error: runtime failed before complete usage"},
      {"usage without cached",
       {kThread, kStarted,
        R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}})"},
       "error: missing or invalid token count"},
      {"cached above input",
       {kThread, kStarted,
        R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":2,"output_tokens":1}})"},
       "error: cached input exceeds inclusive input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CodexAdapter a;
    EXPECT_EQ(feed(a, c.lines), c.last);
  }
}

TEST(CodexAdapter, StateAcrossTurns) {
  CodexAdapter a;
  feed(a, {kThread, kStarted});
  EXPECT_TRUE(a.active());
  EXPECT_FALSE(a.complete());
  auto r = a.event(kCompleted);
  ASSERT_TRUE(r && *r);
  // The order is input, cached input, output, which is 10, 4 and 3 in `kCompleted`.
  EXPECT_EQ((*r)->counts, (Counts{10, 4, 3}));
  EXPECT_TRUE(a.complete());
  feed(a, {kStarted});
  EXPECT_FALSE(a.completed());
  EXPECT_TRUE(a.active());
  // The count goes up when a turn starts, not when it completes: the second turn is still open
  // here.
  EXPECT_EQ(a.turns(), 2u);
  // A refused usage report leaves the turn open.
  EXPECT_FALSE(a.event(R"({"type":"turn.completed","usage":{}})"));
  EXPECT_TRUE(a.active());
  EXPECT_EQ(a.session(), "abc");
}

}  // namespace
}  // namespace parlox_client::metering
