/*
 * Checks the exact text of the `thread` command, first through its formatting functions and then
 * from a stored archive to captured output. The formatting tests build entries in memory and
 * compare whole blocks. The ThreadCommands tests fill a store in a temporary home with Agents,
 * messages and notices, then run `thread` over it. Each of these steps opens the client anew and
 * closes the store at its end, so a view depends on what earlier steps stored. Captured output
 * adds up over a test, and output() marks how far it has been read.
 */
#include "cli/threads.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/owner/owner_testing.hpp"
#include "proto/time.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"

namespace parlox::threads {
namespace {

namespace tc = thread_command;
using parlox_client::mailbox::Entry;
using parlox_proto::json::Value;
using parlox_proto::time::Timestamp;
using testing::HasSubstr;

using owner::testing_support::Captured;
using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;

constexpr const char* kAnn = "ann.me@n.test";
constexpr const char* kBen = "ben.me@n.test";
constexpr const char* kPeer = "bob.bb@n.test";
constexpr const char* kThr = "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr const char* kMsg = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAV";
// At 12 seconds past the minute, offsets of up to 47 seconds leave the printed minute unchanged,
// which is why most messages below show 08:30.
constexpr std::int64_t kAt = 1'777'624'212'000;  // 2026-05-01T08:30:12.000Z

// `body` is pasted in as raw JSON and has to be valid by itself. `created_at` is fixed at
// 08:30:00, so a printed 08:31 or 08:32 can only come from the time the message was recorded with.
std::string envelope(std::string_view type, std::string_view body, std::string_view from = kPeer,
                     std::string_view to = kAnn, std::string_view thread = kThr,
                     std::string_view id = kMsg) {
  return fmt::format(
      R"({{"v":"0.1","id":"{}","from":"{}","to":"{}","thread":"{}","hop":0,"type":"{}",)"
      R"("created_at":"2026-05-01T08:30:00.000Z","body":{}}})",
      id, from, to, thread, type, body);
}

// Fills the index columns in `row` and the JSON record independently, so a test can make them
// disagree or supply an envelope that does not parse. The record must still be valid JSON, because
// the parse result is dereferenced unchecked.
Entry entry_of(std::string direction, std::string type, const std::string& record) {
  Entry e;
  e.row.id = kMsg;
  e.row.direction = std::move(direction);
  e.row.peer = kPeer;
  e.row.thread = kThr;
  e.row.type = std::move(type);
  e.row.at = kAt;
  e.at = *Timestamp::from_millis(kAt);
  e.record = *parlox_proto::json::parse(record);
  return e;
}

// Puts the same type into the row and the envelope; the parties are the defaults of envelope, from
// kPeer to kAnn.
Entry received(std::string type, std::string_view body) {
  return entry_of("in", type, R"({"envelope":)" + envelope(type, body) + "}");
}

TEST(ThreadView, PlainTurnsControlsIntoBlanks) {
  struct Case {
    const char* name;
    const char* text;
    bool layout;
    const char* want;
  };
  // Only the control character itself is replaced: the escape becomes a blank while its "[0m"
  // stays as text. U+0085 and U+009F are C1 controls, and U+00A0 lies just past that range and
  // survives. Each control gives its own blank, so two spaces and two line feeds become four
  // blanks.
  const Case cases[] = {
      {"flat", "a\tb\nc\rd\x1b[0m\x7f", false, "a b c d [0m "},
      {"layout kept", "a\tb\nc\rd", true, "a\tb\nc d"},
      {"C1 controls", "x\u0085y\u009fz\u00a0", false, "x y z\u00a0"},
      {"runs are not collapsed", "a  \n\nb", false, "a    b"},
      {"bidirectional overrides", "evil\u202egnp.exe\u2066\n", true, "evil gnp.exe \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plain(c.text, c.layout), c.want);
  }
}

TEST(ThreadView, MinuteInUtc) {
  EXPECT_EQ(minute(kAt), "2026-05-01 08:30 UTC");
  EXPECT_EQ(minute(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(minute(-1), "?");
  // The first millisecond of the year 10000, just past the last time that a four-digit year can
  // express.
  EXPECT_EQ(minute(253'402'300'800'000), "?");
}

TEST(ThreadView, ShownMessages) {
  const std::string head = "2026-05-01 08:30 UTC  bob.bb@n.test → ann.me@n.test　";
  struct Case {
    const char* name;
    Entry entry;
    bool all;
    std::optional<std::string> want;
  };
  // In the first case the leading blanks and the tab stay, the escape becomes a blank, and the
  // trailing line feed with its two blanks is cut, leaving two lines. The data part prints "a"
  // before "b" although the input has them the other way round, which matches the sorted keys of
  // canonical JSON.
  const Case cases[] = {
      {"text of two lines ending with a line feed",
       received("text", R"({"parts":[{"kind":"text","text":"  hello\tthere\nbye\u001b[2J\n  "}]})"),
       false, head + "文字\n  │   hello\tthere\n  │ bye [2J"},
      {"task with fields and a data part",
       received(
           "task",
           R"({"title":"Fix\nit","required_level":"L2","parts":[{"kind":"data","data":{"b":1,"a":[2]}}]})"),
       false, head + "任务\n  标题：Fix it\n  等级：L2\n  [数据] {\"a\":[2],\"b\":1}"},
      {"progress is hidden",
       received("task.update", R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV","state":"working"})"),
       false, std::nullopt},
      {"progress with a note is still hidden",
       received(
           "task.update",
           R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV","state":"submitted","note":"queued"})"),
       false, std::nullopt},
      {"progress with --all",
       received("task.update", R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV","state":"working"})"),
       true, head + "进度\n  状态：working"},
      {"progress with a part is shown",
       received(
           "task.update",
           R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV","state":"working","parts":[{"kind":"text","text":"half"}]})"),
       false, head + "进度\n  状态：working\n  │ half"},
      {"probe result keys without a label",
       received(
           "probe.result",
           R"({"probe_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5FAV","ready":false,"missing":["busy","net_unreachable"]})"),
       false, head + "探测结果\n  ready：false\n  missing：busy, net_unreachable"},
      {"sent by this Agent",
       entry_of("out", "text",
                R"({"envelope":)" + envelope("text", R"({"parts":[]})", kAnn, kPeer) + "}"),
       false, "2026-05-01 08:30 UTC  ann.me@n.test → bob.bb@n.test　文字"},
      {"an envelope that no longer parses: header only, parties from the index",
       entry_of("in", "task", R"({"envelope":{"from":7,"body":"x"}})"), false,
       "2026-05-01 08:30 UTC  bob.bb@n.test → ann.me@n.test　任务"},
      {"another party's words reach the terminal flattened",
       entry_of("in", "odd\u001b]0;x\u0007type",
                R"({"envelope":{"from":"e\u001b[2Jve","to":"a\nb"}})"),
       false, "2026-05-01 08:30 UTC  e [2Jve → a b　odd ]0;x type"},
  };
  // The envelope with `"from":7` shows the fallback: a sender that is not a string is replaced by
  // the row's peer, and the absent `to` by the Agent passed in. In the last case the type comes
  // from the row and the parties from the envelope, and all three are flattened.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(kAnn, c.entry, c.all), c.want);
  }
}

TEST(ThreadView, FollowUpVerdicts) {
  struct Case {
    const char* name;
    const char* detail;
    const char* want;
  };
  // The title and the summary are flattened to one line, while the report keeps its line feeds and
  // the tab that opens its second line. A verdict that is not a string prints as nothing, and a
  // round count of 1.5 or none at all prints as 0.
  const Case cases[] = {
      {"everything",
       R"({"thread":"t","verdict":"needs_owner","title":"Re\tview","rounds_used":2,"max_rounds":3,
           "summary":"short\nsum","report":"line one\n\tline two\n"})",
       "2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：Re view\n"
       "  结论：需要你来判断（向对方发了 2 轮，最多 3 轮）\n  摘要：short sum\n"
       "  │ line one\n  │ \tline two"},
      {"in progress", R"({"verdict":"in_progress"})",
       "2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：\n"
       "  结论：又请对方补充了，还没完（向对方发了 0 轮，最多 0 轮）"},
      {"accepted, empty summary", R"({"verdict":"accepted","summary":"","rounds_used":1.5})",
       "2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：\n"
       "  结论：结果满足要求（向对方发了 0 轮，最多 0 轮）"},
      {"another word, no verdict text", R"({"verdict":"paused"})",
       "2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：\n"
       "  结论：paused（向对方发了 0 轮，最多 0 轮）"},
      {"verdict not text", R"({"verdict":1})",
       "2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：\n"
       "  结论：（向对方发了 0 轮，最多 0 轮）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(follow_up(kAnn, kAt, *parlox_proto::json::parse(c.detail)), c.want);
  }
}

// A home with two local Agents and their archive.
class ThreadCommands : public testing::Test {
 protected:
  parlox_client::config::Settings settings() const {
    return parlox_client::config::Settings::parse("[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\n",
                                                  home_.path())
        .value();
  }

  template <class F>
  auto with_client(F body) {
    // Capturing by reference works because the finished outcome is returned from here, so `body`
    // and the fixture outlive the coroutine.
    return parlox_testkit::run_async(
        [&]() -> boost::asio::awaitable<Outcome> {
          auto client = co_await parlox_client::Client::open(home_.path(), settings());
          if (!client) {
            co_return std::unexpected(client.error().display());
          }
          // Kept until the store is closed, so that a failing body also releases it before the
          // next call opens the same home.
          auto outcome = co_await body(*client);
          co_await client->store().close();
          co_return outcome;
        },
        2);
  }

  void SetUp() override {
    ASSERT_EQ(with_client([](parlox_client::Client& client) -> boost::asio::awaitable<Outcome> {
                // ben goes in before ann, so output in address order cannot come from the order of
                // insertion.
                for (const char* agent : {kBen, kAnn}) {
                  const parlox_client::store::Params p{std::string(agent)};
                  auto added = co_await client.store().execute(
                      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
                      "(?, 'codex', 'k', 'r', 0)",
                      p);
                  if (!added) {
                    co_return std::unexpected(added.error().display());
                  }
                }
                co_return Outcome{};
              }),
              kDone);
  }

  // Records a received message of `agent` at `at` seconds after kAt.
  void receive(const std::string& agent, const std::string& thread, const std::string& id,
               const std::string& type, const std::string& body, int at,
               const std::string& from = kPeer) {
    const std::string text = envelope(type, body, from, agent, thread, id);
    ASSERT_EQ(with_client([&](parlox_client::Client& client) -> boost::asio::awaitable<Outcome> {
                const Value env = *parlox_proto::json::parse(text);
                // Static, so the number keeps growing across calls and across tests in one
                // process; within a home no two messages share it, but a test cannot count on
                // starting at 1.
                static std::int64_t seq = 0;
                // The message holds a pointer to `env`, which therefore has to stay alive until
                // record_inbound has finished.
                parlox_client::mailbox::InboundMessage m{
                    &env,
                    text,
                    ++seq,
                    "agent",
                    "kid0000000000000",
                    "known",
                    Timestamp::from_millis(static_cast<std::uint64_t>(kAt + at * 1000))};
                auto mailbox = client.mailbox();
                // record_inbound works within a transaction that the caller owns. The commit below
                // makes the message visible to the client that the next step opens; an early
                // return on error skips it.
                auto tx = co_await client.store().begin();
                auto done = co_await mailbox->record_inbound(*tx, agent, m);
                if (!done) {
                  co_return std::unexpected(done.error().display());
                }
                auto committed = co_await tx->commit();
                if (!committed) {
                  co_return std::unexpected(committed.error().display());
                }
                co_return Outcome{};
              }),
              kDone);
  }

  // Writes the row with SQL directly, which lets a test store a `detail` that is not JSON. The
  // caller picks `seq` and gives `at` in seconds after kAt.
  void notice(const std::string& agent, int seq, const std::string& detail, int at) {
    ASSERT_EQ(with_client([&](parlox_client::Client& client) -> boost::asio::awaitable<Outcome> {
                const parlox_client::store::Params p{agent, std::int64_t{seq}, detail,
                                                     kAt + at * 1000};
                auto done = co_await client.store().execute(
                    "INSERT INTO notices (agent, seq, kind, peer, detail, at) VALUES (?, ?, "
                    "'follow_up', 'p', ?, ?)",
                    p);
                if (!done) {
                  co_return std::unexpected(done.error().display());
                }
                co_return Outcome{};
              }),
              kDone);
  }

  // Returns only success or the failure text; what the command printed is collected in out_.
  Outcome view(ThreadCommand command) {
    return with_client([&](parlox_client::Client& client) -> boost::asio::awaitable<Outcome> {
      co_return co_await thread(client, command, out_.get());
    });
  }

  // Returns everything captured since the test began, not just the last view. The size it records
  // lets a later check skip that part with `substr(out_text_seen_)`.
  std::string output() {
    std::string text = out_.text();
    out_text_seen_ = text.size();
    return text;
  }

  parlox_testkit::TempDir home_;
  Captured out_;
  std::size_t out_text_seen_ = 0;
};

// `text` is not escaped for JSON, so a line feed has to arrive as the two characters of its
// escape; callers write "first\\nline" for that.
std::string text_body(const std::string& text) {
  return R"({"parts":[{"kind":"text","text":")" + text + R"("}]})";
}

// Two padded digits keep each id at 26 characters after its prefix for n up to 99, and the ids
// differ only in those digits.
std::string thr(int n) { return fmt::format("thr_01ARZ3NDEKTSV4RRFFQ69G5F{:02}", n); }
std::string msg(int n) { return fmt::format("msg_01ARZ3NDEKTSV4RRFFQ69G5F{:02}", n); }

TEST_F(ThreadCommands, ListMergesAgentsNewestFirstInStableOrder) {
  // The offsets 0, 60, 120 and 120 alternate between the two Agents, so the expected order needs a
  // real merge and includes one tie.
  receive(kAnn, thr(1), msg(1), "text", text_body("first\\nline"), 0);
  receive(kBen, thr(2), msg(2), "task", R"({"title":"T\tx","required_level":"L1","parts":[]})", 60);
  receive(kAnn, thr(3), msg(3), "text", text_body("same time"), 120, "cat.cc@n.test");
  receive(kBen, thr(4), msg(4), "task.result",
          R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5F02","state":"completed","parts":[]})", 120);
  // The expected titles cover three sources: the first line of a text, the flattened title of a
  // task, and the placeholder for a thread that holds only a result.
  EXPECT_EQ(view(tc::List{}), kDone);
  // Equal times keep address order: ann before ben.
  EXPECT_EQ(output(),
            "2026-05-01 08:32 UTC  ann.me@n.test ⇄ cat.cc@n.test\n  same time　未读 1\n"
            "  查看：parlox thread show thr_01ARZ3NDEKTSV4RRFFQ69G5F03\n"
            "2026-05-01 08:32 UTC  ben.me@n.test ⇄ bob.bb@n.test\n  （没有标题）　未读 1\n"
            "  查看：parlox thread show thr_01ARZ3NDEKTSV4RRFFQ69G5F04\n"
            "2026-05-01 08:31 UTC  ben.me@n.test ⇄ bob.bb@n.test\n  T x　未读 1\n"
            "  查看：parlox thread show thr_01ARZ3NDEKTSV4RRFFQ69G5F02\n"
            "2026-05-01 08:30 UTC  ann.me@n.test ⇄ bob.bb@n.test\n  first　未读 1\n"
            "  查看：parlox thread show thr_01ARZ3NDEKTSV4RRFFQ69G5F01\n");
}

TEST_F(ThreadCommands, ListClampsItsLimitAndFilters) {
  receive(kAnn, thr(1), msg(1), "text", text_body("a"), 0);
  receive(kBen, thr(2), msg(2), "text", text_body("b"), 60);
  // A limit of 0 is raised to 1, so only the newest thread of both Agents together remains: ben's,
  // 60 seconds later than ann's.
  EXPECT_EQ(view(tc::List{.limit = 0}), kDone);
  EXPECT_EQ(output(),
            "2026-05-01 08:31 UTC  ben.me@n.test ⇄ bob.bb@n.test\n  b　未读 1\n"
            "  查看：parlox thread show thr_01ARZ3NDEKTSV4RRFFQ69G5F02\n");
  // The oversized limit is accepted and lowered, so what leaves ben out is the Agent filter alone.
  EXPECT_EQ(view(tc::List{.agent = kAnn, .limit = 10000}), kDone);
  EXPECT_THAT(out_.text().substr(out_text_seen_), HasSubstr("ann.me@n.test ⇄"));
  EXPECT_THAT(out_.text().substr(out_text_seen_), testing::Not(HasSubstr("ben.me")));
  // Called only to move the mark past the text checked above, so that the next comparison sees
  // nothing but the new output.
  output();
  EXPECT_EQ(view(tc::List{.peer = "nobody.x@n.test"}), kDone);
  EXPECT_EQ(out_.text().substr(out_text_seen_), "还没有会话。\n");
  EXPECT_EQ(view(tc::List{.agent = "zed.me@n.test"}),
            fails("本机没有 zed.me@n.test 这个 Agent。用 parlox agent list 查看"));
}

TEST_F(ThreadCommands, ListShowsAtMostFiveHundred) {
  // Inserts 501 threads, one more than the cap, directly into the table. Thread i was last active
  // at millisecond i, so thr_1 is the oldest and the one that must drop out.
  ASSERT_EQ(with_client([](parlox_client::Client& client) -> boost::asio::awaitable<Outcome> {
              auto done = co_await client.store().execute(
                  "INSERT INTO threads (agent, thread, peer, title, created_at, last_activity_at) "
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
                  "SELECT 'ann.me@n.test', 'thr_' || i, 'bob.bb@n.test', NULL, 0, i FROM n");
              if (!done) {
                co_return std::unexpected(done.error().display());
              }
              co_return Outcome{};
            }),
            kDone);
  EXPECT_EQ(view(tc::List{.limit = 10000}), kDone);
  const std::string text = output();
  std::size_t listed = 0;
  // The hint with this word is printed once per listed thread, so counting it counts the threads.
  for (std::size_t at = text.find("查看："); at != std::string::npos;
       at = text.find("查看：", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 500u);
  EXPECT_THAT(text, HasSubstr("thread show thr_501\n"));
  // The line feed in the pattern matters: without it, thr_10 or thr_100 would match as well.
  EXPECT_THAT(text, testing::Not(HasSubstr("thread show thr_1\n")));
}

TEST_F(ThreadCommands, ShowFindsOneThreadAndFoldsProgress) {
  receive(kAnn, thr(1), msg(1), "task",
          R"({"title":"Go","required_level":"L1","parts":[{"kind":"text","text":"do"}]})", 0);
  receive(kAnn, thr(1), msg(2), "task.update",
          R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5F01","state":"working"})", 1);
  receive(kAnn, thr(1), msg(3), "task.update",
          R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5F01","state":"submitted"})", 2);
  receive(kAnn, thr(1), msg(4), "task.result",
          R"({"task_id":"msg_01ARZ3NDEKTSV4RRFFQ69G5F01","state":"completed","parts":[]})", 3);
  // This second thread is one second newer than the last message of the first, which decides the
  // lookup by peer address at the end of the test.
  receive(kAnn, thr(2), msg(5), "text", text_body("other"), 4);
  // Only the first of the three notices may show up: the second belongs to the other thread and
  // the third is not JSON. The command has to succeed in spite of the broken one.
  notice(kAnn, 1, R"({"thread":"thr_01ARZ3NDEKTSV4RRFFQ69G5F01","verdict":"accepted"})", 5);
  notice(kAnn, 2, R"({"thread":"thr_01ARZ3NDEKTSV4RRFFQ69G5F02","verdict":"needs_owner"})", 6);
  notice(kAnn, 3, "{not json", 7);

  const std::string verdict =
      "\n2026-05-01 08:30 UTC  ann.me@n.test 的后台跟进会话　跟进结论\n  任务：\n"
      "  结论：结果满足要求（向对方发了 0 轮，最多 0 轮）\n";
  EXPECT_EQ(view(tc::Show{.thread = thr(1)}), kDone);
  // All four messages count in the heading although two are folded. The line about hidden messages
  // follows the last message and precedes the verdict.
  EXPECT_EQ(output(),
            "会话 thr_01ARZ3NDEKTSV4RRFFQ69G5F01（ann.me@n.test 这一侧的记录，最近 4 条）\n"
            "\n2026-05-01 08:30 UTC  bob.bb@n.test → ann.me@n.test　任务\n  标题：Go\n  等级：L1\n "
            " │ do\n"
            "\n2026-05-01 08:30 UTC  bob.bb@n.test → ann.me@n.test　结果\n  状态：completed\n"
            "\n（另有 2 条进度消息没有显示，加 --all 可以看到）\n" +
                verdict);

  // --all shows them; a limit of 0 reads the newest one message.
  EXPECT_EQ(view(tc::Show{.thread = thr(1), .all = true}), kDone);
  EXPECT_THAT(output(), HasSubstr("进度\n  状态：submitted\n"));
  // Raised to 1, the limit selects the newest message, the result, and not the task that opened
  // the thread.
  EXPECT_EQ(view(tc::Show{.thread = thr(1), .limit = 0}), kDone);
  EXPECT_THAT(output(), HasSubstr("（ann.me@n.test 这一侧的记录，最近 1 条）\n\n"
                                  "2026-05-01 08:30 UTC  bob.bb@n.test → ann.me@n.test　结果\n"));

  // By the peer's address: that Agent's most recent thread with it.
  EXPECT_EQ(view(tc::Show{.thread = kPeer}), kDone);
  EXPECT_THAT(output(), HasSubstr("会话 thr_01ARZ3NDEKTSV4RRFFQ69G5F02（ann.me@n.test"));
}

TEST_F(ThreadCommands, ShowRefusesSeveralOrNoCandidates) {
  // Both Agents hold the same thread id with the same peer, so neither the id nor the peer address
  // can tell them apart.
  receive(kAnn, thr(1), msg(1), "text", text_body("to ann"), 0);
  receive(kBen, thr(1), msg(2), "text", text_body("to ben"), 1);
  const std::string several =
      "本机有几个 Agent 都有这个会话（ann.me@n.test、ben.me@n.test）。用 --agent 说明看哪一个的";
  EXPECT_EQ(view(tc::Show{.thread = thr(1)}), fails(several));
  EXPECT_EQ(view(tc::Show{.thread = kPeer}), fails(several));
  // Naming the Agent leaves a single candidate, so the lookup that was refused above now succeeds
  // and prints ben's copy.
  EXPECT_EQ(view(tc::Show{.thread = kPeer, .agent = kBen}), kDone);
  EXPECT_THAT(output(), HasSubstr("│ to ben"));
  EXPECT_EQ(view(tc::Show{.thread = thr(9)}),
            fails("本机没有这个会话：thr_01ARZ3NDEKTSV4RRFFQ69G5F09。用 parlox thread list 查看"));
  // The Agent is checked before the thread is looked up, so the unknown Agent is what gets
  // reported although no thread with this peer exists either.
  EXPECT_EQ(view(tc::Show{.thread = "x@y", .agent = "nope"}),
            fails("本机没有 nope 这个 Agent。用 parlox agent list 查看"));
}

}  // namespace
}  // namespace parlox::threads
