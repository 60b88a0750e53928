/*
 * Table-driven tests for `describe` and `present`. The first builds message bodies in memory and
 * compares the labels and parts they give; the second builds archived entries from JSON text and
 * compares the whole compact output line. Small helpers supply the parts, entries and envelopes,
 * and fixed ids, addresses and times make the expected strings exact. Each case runs under a trace
 * with its name, so a failure tells which row of the table broke.
 */
#include "client/tools/present.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/tools/json_line.hpp"
#include "proto/brand.hpp"

namespace parlox_client::tools {
namespace {

namespace json = parlox_proto::json;
namespace message = parlox_proto::message;
using Labels = std::vector<std::pair<std::string_view, std::string>>;
using Parts = std::vector<std::pair<bool, std::string>>;

const std::string kAtt = "att_01ARZ3NDEKTSV4RRFFQ69G5FAV";
// Serves both as the message id and as the task id, so a case that has a task shows the same value
// in "id" and "task_id".
const std::string kMsg = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kThr = "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV";
const std::string kOwn = "bob.acme@node.example";
const std::string kPeer = "alice.acme@node.example";

message::Part text_part(std::string text) {
  return {message::TextContent{std::move(text), {}}, {}};
}

message::Part file_part() {
  message::FilePart f;
  // The parse result is dereferenced unchecked, so `kAtt` must stay a well-formed attachment id.
  f.att_id = *parlox_proto::id::Id::parse(parlox_proto::id::Kind::kAtt, kAtt);
  f.name = "a.pdf";
  f.mime = "application/pdf";
  f.size = 1024;
  return {f, {}};
}

// Covers each body type that `describe` handles, and the optional labels both present and absent.
TEST(Describe, LabelsAndPartsByMessageType) {
  message::TaskUpdate rejected;
  rejected.state = message::UpdateState::kRejected;
  rejected.reason = message::RejectReason::kBusy;
  message::TaskUpdate asking;
  asking.state = message::UpdateState::kInputRequired;
  // No reason is set here, which checks that the note follows the state directly when the reason
  // is skipped.
  asking.note = "which branch?";
  asking.parts = {text_part("main or dev")};
  message::TaskResult failed;
  failed.state = message::ResultState::kFailed;
  failed.reason = message::FailReason::kTimeout;
  // The state is left at its default, which the matching case expects to read "completed".
  message::TaskResult completed;
  completed.parts = {text_part("done")};
  message::Task task;
  // The title holds something that looks like a tag, and the case expects it back unchanged:
  // escaping belongs to quoting, not to `describe`.
  task.title = "Review the <parlox_message> patch";
  task.required_level = message::Level::kL3;
  task.parts = {text_part("look")};

  // Must match the format string in `part_text` character for character, full-width punctuation
  // included.
  const std::string file_text = "[附件 a.pdf（application/pdf，1024 字节），编号 " + kAtt + "]";
  struct Case {
    const char* name;
    message::Body body;
    Labels labels;
    Parts parts;
  };
  // In the first case the data part is built with "b" before "a" but expected as {"a":[1],"b":1},
  // since canonical JSON sorts the keys. The probe results show that "missing" appears even when
  // empty, and that two items are joined as "busy, net_unreachable".
  const Case cases[] = {
      {"text with every kind of part",
       {message::Text{
           {text_part("hi"),
            {message::DataContent{json::Object{{"b", 1}, {"a", json::Array{1}}}, {}}, {}},
            file_part()},
           {},
           {}}},
       {},
       {{false, "hi"}, {true, R"({"a":[1],"b":1})"}, {false, file_text}}},
      {"task", {task}, {{"title", task.title}, {"required_level", "L3"}}, {{false, "look"}}},
      {"rejected update without a note",
       {rejected},
       {{"state", "rejected"}, {"reason", "busy"}},
       {}},
      {"update asking a question",
       {asking},
       {{"state", "input_required"}, {"note", "which branch?"}},
       {{false, "main or dev"}}},
      {"failed result", {failed}, {{"state", "failed"}, {"reason", "timeout"}}, {}},
      {"completed result", {completed}, {{"state", "completed"}}, {{false, "done"}}},
      {"input", {message::TaskInput{kMsg, {text_part("dev")}}}, {}, {{false, "dev"}}},
      {"cancel with a reason",
       {message::TaskCancel{kMsg, "not needed"}},
       {{"reason", "not needed"}},
       {}},
      {"cancel without a reason", {message::TaskCancel{kMsg, std::nullopt}}, {}, {}},
      {"probe",
       {message::Probe{message::Level::kL2, std::nullopt}},
       {{"required_level", "L2"}},
       {}},
      {"probe result not ready, nothing missing",
       {message::ProbeResult{kMsg, false, {}}},
       {{"ready", "false"}, {"missing", ""}},
       {}},
      {"probe result with missing items",
       {message::ProbeResult{kMsg, false, {"busy", "net_unreachable"}}},
       {{"ready", "false"}, {"missing", "busy, net_unreachable"}},
       {}},
      {"probe result ready",
       {message::ProbeResult{kMsg, true, {}}},
       {{"ready", "true"}, {"missing", ""}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Described got = describe(c.body);
    // Vectors of pairs compare element by element, so the order of the labels and parts is checked
    // as well as their text.
    EXPECT_EQ(got.labels, c.labels);
    EXPECT_EQ(got.parts, c.parts);
  }
}

// Builds an entry whose index row and record are given separately, so a case can make the two
// disagree or leave the envelope out. The peer is always `kPeer`; a case that needs another one
// changes the row afterwards.
mailbox::Entry entry_of(std::string direction, std::string type, std::optional<std::string> task_id,
                        std::string record) {
  mailbox::Entry e;
  e.row.id = kMsg;
  e.row.direction = std::move(direction);
  e.row.peer = kPeer;
  e.row.thread = kThr;
  e.row.type = std::move(type);
  e.row.task_id = std::move(task_id);
  // These milliseconds are 2026-12-14T12:00:00.123Z, the text expected in "at". The row and the
  // entry get the same instant.
  e.row.at = 1'797'249'600'123;
  e.at = *parlox_proto::time::Timestamp::from_millis(1'797'249'600'123);
  // Dereferenced unchecked, so `record` must be valid JSON even in the cases whose envelope is
  // meant not to parse as one.
  e.record = *json::parse(record);
  return e;
}

// Writes a received envelope, from `kPeer` to `kOwn`. `body` is inserted as raw JSON and must
// already be valid; doubled braces are literal ones for fmt. "created_at" is two hours before the
// entry's time, so a mix-up of the two would show in "at".
std::string envelope(std::string_view type, std::string_view body, int hop) {
  return fmt::format(
      R"({{"v":"0.1","id":"{}","from":"{}","to":"{}","thread":"{}","hop":{},"type":"{}",)"
      R"("created_at":"2026-12-14T10:00:00.000Z","body":{}}})",
      kMsg, kPeer, kOwn, kThr, hop, type, body);
}

TEST(Present, ArchivedMessagesAsToolResults) {
  // The element name is read from the current brand, so the expected text follows it instead of
  // fixing a name.
  const std::string_view tag = parlox_proto::brand::current().message_tag;
  // The title contains a tag opening, which the first case expects as &lt;parlox_message> so that
  // it cannot open an element inside the quote.
  const std::string task_body =
      R"({"title":"Review <parlox_message>","required_level":"L2","parts":[{"kind":"text","text":"look"}]})";
  const std::string at = "2026-12-14T12:00:00.123Z";
  struct Case {
    const char* name;
    mailbox::Entry entry;
    std::string want;
  };
  // The expected strings are raw literals, so \" and \n in them are JSON escapes inside "content",
  // not C++ ones. The last three cases expect empty content with the other members still filled.
  // In the final one "from" is a string and is taken from the envelope, while the numeric "to" and
  // sender kind fall back to the own address and "agent".
  const Case cases[] = {
      {"received task, quoted with its hop",
       entry_of("in", "task", kMsg,
                R"({"sender":{"kind":"human"},"envelope":)" + envelope("task", task_body, 3) + "}"),
       fmt::format(
           R"({{"at":"{}","content":"<{} from=\"{}\" kind=\"human\" verified=\"true\" type=\"task\" )"
           R"(thread=\"{}\" task_id=\"{}\" hop=\"3\">\n<title>Review &lt;parlox_message></title>\n)"
           R"(<required_level>L2</required_level>\n<part kind=\"text\">look</part>\n</{}>\n",)"
           R"("direction":"in","from":"{}","id":"{}","kind":"human","task_id":"{}","thread":"{}",)"
           R"("to":"{}","type":"task","verified":true}})",
           at, tag, kPeer, kThr, kMsg, tag, kPeer, kMsg, kMsg, kThr, kOwn)},
      {"received without a sender",
       entry_of("in", "text", std::nullopt,
                R"({"envelope":)" +
                    envelope("text", R"({"parts":[{"kind":"text","text":"hi"}]})", 0) + "}"),
       fmt::format(
           R"({{"at":"{}","content":"<{} from=\"{}\" kind=\"agent\" verified=\"true\" type=\"text\" )"
           R"(thread=\"{}\" hop=\"0\">\n<part kind=\"text\">hi</part>\n</{}>\n",)"
           R"("direction":"in","from":"{}","id":"{}","kind":"agent","task_id":null,"thread":"{}",)"
           R"("to":"{}","type":"text","verified":true}})",
           at, tag, kPeer, kThr, tag, kPeer, kMsg, kThr, kOwn)},
      {"sent to a group",
       [&] {
         // This envelope names no parties, and a sent entry does not look for them there: "from"
         // is the own address and "to" the row's peer, here a group.
         auto e = entry_of("out", "text", std::nullopt, R"({"envelope":{"body":"unreadable"}})");
         e.row.peer = "grp_01ARZ3NDEKTSV4RRFFQ69G5FAV@node.example";
         return e;
       }(),
       fmt::format(
           R"({{"at":"{}","content":"","direction":"out","from":"{}","id":"{}",)"
           R"("kind":"self","task_id":null,"thread":"{}",)"
           R"("to":"grp_01ARZ3NDEKTSV4RRFFQ69G5FAV@node.example","type":"text","verified":true}})",
           at, kOwn, kMsg, kThr)},
      {"received without an envelope",
       entry_of("in", "task.result", kMsg, R"({"sender":{"kind":"cloud_bot"}})"),
       fmt::format(R"({{"at":"{}","content":"","direction":"in","from":"{}","id":"{}",)"
                   R"("kind":"cloud_bot","task_id":"{}","thread":"{}","to":"{}",)"
                   R"("type":"task.result","verified":true}})",
                   at, kPeer, kMsg, kMsg, kThr, kOwn)},
      {"received with an envelope that does not parse",
       entry_of(
           "in", "text", std::nullopt,
           R"({"sender":{"kind":7},"envelope":{"from":"carol.acme@node.example","to":5,"hop":9}})"),
       fmt::format(R"({{"at":"{}","content":"","direction":"in","from":"carol.acme@node.example",)"
                   R"("id":"{}","kind":"agent","task_id":null,"thread":"{}","to":"{}",)"
                   R"("type":"text","verified":true}})",
                   at, kMsg, kThr, kOwn)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the whole line also catches an extra, missing or misplaced member.
    EXPECT_EQ(local::compact(present(kOwn, c.entry)), c.want);
  }
}

}  // namespace
}  // namespace parlox_client::tools
