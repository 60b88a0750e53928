/*
 * Exercises Mailbox end to end against a real state.db and real archive files in a temporary
 * folder. The fixture runs an io_context on a thread of its own; the test thread hands it
 * coroutines through `run` and blocks until they finish, so steps given to separate `run` calls
 * happen in the order written. Most tests record messages through `receive`, one committed
 * transaction each, then look at the result through the Mailbox readers, direct queries on the
 * store, or the files themselves. The tests of title_of and task_of are pure and use no fixture.
 */
#include "client/state/mailbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "testkit/expected_matchers.hpp"

namespace parlox_client::mailbox {
namespace {

namespace asio = boost::asio;
using parlox_proto::time::Timestamp;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::ElementsAre;
using testing::Optional;

// Names both the row that SetUp inserts into agents and the folder under archive/, so the tests
// build file paths from it too.
constexpr const char* kAgent = "alice.owner@node.test";
constexpr const char* kPeer = "bob.other@node.test";

// Text that does not parse is recorded as a failure and gives JSON null, so the caller goes on
// with a value it can use.
Value parse(std::string_view text) {
  auto v = parlox_proto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The parse result is dereferenced unchecked, so `text` must be a valid timestamp.
std::int64_t millis(const char* text) {
  return static_cast<std::int64_t>(Timestamp::parse(text)->millis());
}

// A fresh home with a migrated state.db holding one agent row.
class MailboxTest : public testing::Test {
 protected:
  // The order matters: the folder must exist before state.db is opened in it, and the store must
  // be open before Mailbox takes it by value.
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("parlox-mailbox-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by a run that never reached TearDown is
    // cleared first.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    run([&]() -> asio::awaitable<void> {
      auto store = co_await store::Store::open(dir_ / "state.db");
      // EXPECT rather than ASSERT, here and in the other coroutines: a failing ASSERT does a plain
      // `return`, which a coroutine may not contain.
      EXPECT_THAT(store, IsOk());
      store_ = *store;
      const store::Params agent{kAgent};
      EXPECT_THAT(co_await store_.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                          "created_at) VALUES (?, 'claude', 'k', 'r', 0)",
                                          agent),
                  IsOk());
    });
    mailbox_ = std::make_unique<Mailbox>(dir_ / "archive", store_);
  }
  // The store is closed while the runtime still runs, since closing is itself a coroutine on it.
  // Dropping the work guard then lets `io_.run()` return; joining before that would block forever.
  // The folder goes last, when nothing on the runtime can still be using it.
  void TearDown() override {
    run([&]() -> asio::awaitable<void> { co_await store_.close(); });
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

  // Runs `body` on the fixture's runtime, which the store stays bound to, and waits for it.
  template <class F>
  void run(F body) {
    // `get()` blocks until the coroutine is done and rethrows what it threw, which is why
    // capturing `body` and the caller's locals by reference is sound. Never call this from the
    // runtime's own thread: it is the only one, and would wait for itself.
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await body(); }, asio::use_future)
        .get();
  }

  // Declaration order is start order. The thread calls `io_.run()` as soon as it is constructed,
  // so the context and the work guard must come before it; without the guard, `run()` would find
  // no work and return at once.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread thread_{[this] { io_.run(); }};

  // An envelope object of the given type and body, received (or sent) at `at`.
  static std::string envelope(const std::string& id, const std::string& type,
                              const std::string& body, const std::string& thread = "thr_1",
                              const std::string& to = kAgent, const std::string& from = kPeer) {
    // Members are written in ascending key order because the same text is passed on as the
    // canonical form. `body` is inserted as raw JSON, and the other arguments are not escaped, so
    // they must hold no quotes or backslashes.
    return R"({"body":)" + body + R"(,"from":")" + from + R"(","id":")" + id + R"(","thread":")" +
           thread + R"(","to":")" + to + R"(","type":")" + type + R"("})";
  }

  // Records one message and commits it, so a later read sees it. `at` becomes received_at and so
  // picks the monthly file.
  void receive(const std::string& text, const char* at, std::int64_t seq = 1) {
    const Value env = parse(text);
    // Points at `env` and `text` without copying them; both outlive the recording because `run`
    // waits for it.
    InboundMessage m{
        &env, text, seq, "agent", "kid0000000000000", "first_seen", Timestamp::parse(at)};
    run([&]() -> asio::awaitable<void> {
      auto tx = co_await store_.begin();
      EXPECT_THAT(co_await mailbox_->record_inbound(*tx, kAgent, m), IsOk());
      EXPECT_THAT(co_await tx->commit(), IsOk());
    });
  }

  // Taking marks the messages read, so a second call with the same scope does not return them
  // again. A failed take is reported and gives an empty list.
  std::vector<std::string> taken_ids(Scope scope) {
    std::vector<std::string> ids;
    run([&]() -> asio::awaitable<void> {
      auto got = co_await mailbox_->take_unread(kAgent, scope, 50);
      EXPECT_THAT(got, IsOk());
      for (const auto& e : got.value_or(std::vector<Entry>{})) {
        ids.push_back(e.row.id);
      }
    });
    return ids;
  }

  std::filesystem::path dir_;
  // An empty handle until SetUp assigns the opened store.
  store::Store store_;
  std::unique_ptr<Mailbox> mailbox_;
};

// A text body that counts as unread and gives a new thread the title "hi".
const std::string kText = R"({"parts":[{"kind":"text","text":"hi"}]})";

TEST_F(MailboxTest, AppendsMonthlyFilesWithExactOffsets) {
  const std::string a = envelope("msg_a", "text", kText);
  const std::string b = envelope("msg_b", "text", kText);
  const std::string c = envelope("msg_c", "text", kText);
  // The first two messages are one millisecond apart across a month's end, so they land in
  // different files; the third shares the second's file and shows how offsets advance.
  receive(a, "2026-10-31T23:59:59.999Z", 7);
  receive(b, "2026-11-01T00:00:00.000Z", 8);
  receive(c, "2026-11-02T00:00:00.000Z", 9);

  const auto agent_dir = dir_ / "archive" / kAgent;
  struct stat st{};
  ASSERT_EQ(::stat(agent_dir.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((agent_dir / "2026-11.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The envelope text `a` must appear byte for byte as the last member. Neither this string nor
  // the indexed length counts the newline that ends the line.
  const std::string first_line =
      R"({"direction":"in","at":"2026-10-31T23:59:59.999Z","seq":7,"sender":{"kind":"agent",)"
      R"("kid":"kid0000000000000"},"peer_key":"first_seen","envelope":)" +
      a + "}";
  std::ifstream october(agent_dir / "2026-10.jsonl");
  std::string line;
  std::getline(october, line);
  EXPECT_EQ(line, first_line);

  run([&]() -> asio::awaitable<void> {
    auto rows =
        co_await store_.query("SELECT id, file, offset, length FROM archive_index ORDER BY id");
    EXPECT_THAT(rows, IsOk());
    // The checks below index three rows, so a wrong count has to end the coroutine here.
    if (!rows || rows->size() != 3) {
      ADD_FAILURE() << "three rows expected";
      co_return;
    }
    auto col = [&](int i, const char* name) { return (*rows)[i].get<std::int64_t>(name).value(); };
    EXPECT_EQ((*rows)[0].get<std::string>("file").value(), "2026-10.jsonl");
    EXPECT_EQ(col(0, "offset"), 0);
    EXPECT_EQ(col(0, "length"), static_cast<std::int64_t>(first_line.size()));
    EXPECT_EQ((*rows)[1].get<std::string>("file").value(), "2026-11.jsonl");
    EXPECT_EQ(col(1, "offset"), 0);
    // The extra 1 is the newline between the two records.
    EXPECT_EQ(col(2, "offset"), col(1, "offset") + col(1, "length") + 1);
    // Each row reads back its own message.
    auto entry = co_await mailbox_->entry(kAgent, "msg_c");
    EXPECT_THAT(entry, IsOk());
    // Two layers are tested before use: the expected, for a failed read, and the optional, for an
    // id that is not indexed.
    if (entry && *entry) {
      EXPECT_EQ(*(**entry).envelope().get("id")->if_string(), "msg_c");
      EXPECT_EQ((**entry).at.to_string(), "2026-11-02T00:00:00.000Z");
    }
  });
}

// Under the usual umask 022 the home, archive/ and the agent's folder, when the archive makes
// them, are all private.
TEST_F(MailboxTest, DirectoriesItCreatesArePrivate) {
  // A folder made with the default mode 0777 would come out as 0755 under this mask, so 0700 shows
  // that the archive sets the mode itself. The mask belongs to the whole process, hence it is
  // restored before any assertion can leave the test.
  const mode_t before = ::umask(022);
  Mailbox fresh(dir_ / "home" / "archive", store_);
  auto offset = fresh.append(kAgent, "2026-10.jsonl", "{}");
  ::umask(before);
  ASSERT_THAT(offset, IsOk());
  for (const auto& dir :
       {dir_ / "home", dir_ / "home" / "archive", dir_ / "home" / "archive" / kAgent}) {
    SCOPED_TRACE(dir.string());
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // A folder removed after an append is made again, as private, by the next one.
  std::filesystem::remove_all(dir_ / "home" / "archive");
  const mode_t again = ::umask(022);
  // The mailbox remembers which folders it has made private; this append checks that the memory
  // does not stand in for a folder that is gone.
  offset = fresh.append(kAgent, "2026-10.jsonl", "{}");
  ::umask(again);
  // Offset 0 because the file was deleted with its folder and starts anew.
  ASSERT_THAT(offset, IsOkAndHolds(0));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "home" / "archive" / kAgent).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(MailboxTitle, TakesTheFirstTrimmedLine) {
  struct Case {
    const char* name;
    const char* type;
    std::string body;
    std::optional<std::string> want;
  };
  const std::string hundred(100, 'x');
  // An empty title and no title are different results: blank text gives "", while a body without a
  // text part, or another message type, gives none. In the first case, cutting at the line feed
  // leaves "  Hello\r", and trimming removes both the spaces and the carriage return.
  const Case cases[] = {
      {"text first line", "text", R"({"parts":[{"kind":"text","text":"  Hello\r\nworld"}]})",
       "Hello"},
      {"task cut to 80", "task", R"({"title":")" + hundred + R"(","parts":[]})",
       std::string(80, 'x')},
      {"first text part wins", "text",
       R"({"parts":[{"kind":"data","data":1},{"kind":"text","text":"second"}]})", "second"},
      {"file only", "text", R"({"parts":[{"kind":"file","att_id":"att_1"}]})", std::nullopt},
      {"blank text", "text", R"({"parts":[{"kind":"text","text":"   "}]})", ""},
      {"other type", "task.result", R"({"task_id":"msg_1","parts":[]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_of(c.type, parse(c.body)), c.want);
  }
  // 80 scalar values, not 80 bytes.
  std::string han;
  for (int i = 0; i < 90; ++i) {
    han += "\xE4\xB8\xAD";  // U+4E2D
  }
  auto title = title_of("task", parse(R"({"title":")" + han + R"("})"));
  // Each character takes 3 bytes, so 80 of the 90 are 240 bytes. A cut at 80 bytes would fall
  // inside the 27th character.
  EXPECT_THAT(title, Optional(han.substr(0, 80 * 3)));
}

TEST(MailboxTaskOf, FollowsTheMessageType) {
  // The same body, with a task_id, goes to each type, so the type alone decides: "task" ignores it
  // in favour of the message's own id, and "text" yields none despite it.
  const Value body = parse(R"({"task_id":"msg_task"})");
  EXPECT_EQ(task_of("task", body, "msg_self"), "msg_self");
  for (const char* type : {"task.update", "task.result", "task.input", "task.cancel"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(task_of(type, body, "msg_self"), "msg_task");
  }
  for (const char* type : {"text", "probe", "probe.result"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(task_of(type, body, "msg_self"), std::nullopt);
  }
}

TEST_F(MailboxTest, TakesUnreadByScopeOnce) {
  receive(envelope("msg_t1", "task", R"({"title":"do it","parts":[]})", "thr_a"),
          "2026-10-01T00:00:00.000Z");
  receive(envelope("msg_u1", "task.update", R"({"task_id":"msg_t1","state":"working"})", "thr_a"),
          "2026-10-01T00:00:01.000Z");
  receive(envelope("msg_in", "task.input", R"({"task_id":"msg_t1","parts":[]})", "thr_a"),
          "2026-10-01T00:00:02.000Z");
  receive(envelope("msg_x", "text", kText, "thr_b"), "2026-10-01T00:00:03.000Z");

  // With no thread in the scope, the task id alone selects. The task matches by its own id and the
  // update by its body's task_id; msg_in belongs to the task as well but was never unread.
  EXPECT_THAT(taken_ids({std::nullopt, "msg_t1"}), ElementsAre("msg_t1", "msg_u1"));
  EXPECT_THAT(taken_ids({std::nullopt, "msg_t1"}), ElementsAre());
  // task.input never enters unread; the other thread's text is still there.
  run([&]() -> asio::awaitable<void> {
    auto unread = co_await mailbox_->unread(kAgent);
    EXPECT_THAT(unread, IsOk());
    EXPECT_EQ(unread->count, 1);
    EXPECT_EQ(unread->earliest_at, millis("2026-10-01T00:00:03.000Z"));
    EXPECT_THAT(unread->peers, ElementsAre(kPeer));
  });
  EXPECT_THAT(taken_ids({"thr_b", std::nullopt}), ElementsAre("msg_x"));
}

TEST_F(MailboxTest, DamagedLineFailsTakeAndLeavesEverythingUnread) {
  receive(envelope("msg_1", "text", kText), "2026-10-01T00:00:00.000Z");
  receive(envelope("msg_2", "text", kText), "2026-10-01T00:00:01.000Z");
  {
    // Opening for both in and out keeps the contents, where out alone would truncate the file.
    // Replacing the opening brace with one other byte breaks the first line's JSON but shifts no
    // offset, so msg_2 stays readable. The block closes the file, and so flushes it, before the
    // take.
    std::fstream f(dir_ / "archive" / kAgent / "2026-10.jsonl",
                   std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('#');
  }
  run([&]() -> asio::awaitable<void> {
    const Scope all;
    auto got = co_await mailbox_->take_unread(kAgent, all, 50);
    EXPECT_FALSE(got.has_value());
    if (got) {
      co_return;
    }
    EXPECT_EQ(got.error().display(), "the archive entry for msg_1 is damaged");
    auto unread = co_await mailbox_->unread(kAgent);
    // msg_2 counts too: one unreadable line must keep the whole batch from being marked read.
    EXPECT_EQ(unread->count, 2);
  });
}

TEST_F(MailboxTest, IndexRowBeyondItsFileIsRefusedBeforeAnythingIsRead) {
  receive(envelope("msg_1", "text", kText), "2026-10-01T00:00:00.000Z");
  struct Case {
    const char* name;
    std::int64_t offset;
    std::int64_t length;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Each case defeats a simpler check. Offset 1 with the file's size as length ends one byte too
  // far; 1 + kMax overflows if the two are added; -1 + 10 gives 9, which lies inside the file, so
  // the sign needs a test of its own.
  const std::vector<Case> cases = {
      {"a length far beyond the file", 0, kMax},
      {"a length one byte past the end", 1, 0},  // 0: the file's size, filled in below
      {"an offset past the end", kMax - 1, 1},
      {"offset and length that overflow together", 1, kMax},
      {"a negative offset", -1, 10},
  };
  const auto size = static_cast<std::int64_t>(
      std::filesystem::file_size(dir_ / "archive" / kAgent / "2026-10.jsonl"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      // Only the index row changes; the file stays intact, so the refusal can come only from
      // comparing the row with the file.
      EXPECT_THAT(co_await store_.execute(
                      "UPDATE archive_index SET offset = ?, length = ? WHERE id = 'msg_1'",
                      {c.offset, c.length == 0 ? size : c.length}),
                  IsOk());
      auto got = co_await mailbox_->read_thread(kAgent, "thr_1", 10);
      EXPECT_FALSE(got.has_value());
      if (!got) {
        EXPECT_EQ(got.error().display(), "cannot read the archive: unexpected end of file");
      }
    });
  }
}

TEST_F(MailboxTest, ThreadsKeepFirstTitleAndNewestActivity) {
  // The later message is received first. The title therefore follows arrival ("first", not
  // "older"), while the older message must not move the thread's last activity back.
  receive(envelope("msg_2", "text", R"({"parts":[{"kind":"text","text":"first"}]})"),
          "2026-10-02T00:00:00.000Z");
  receive(envelope("msg_1", "text", R"({"parts":[{"kind":"text","text":"older"}]})"),
          "2026-10-01T00:00:00.000Z");
  receive(envelope("msg_g", "text", kText, "thr_g", "grp_01"), "2026-09-01T00:00:00.000Z");
  // task.input is never unread, so these three raise the last activity to 5 October but leave the
  // unread count at 2. The date is built with a single digit, so `i` must stay below 10.
  for (int i = 3; i <= 5; ++i) {
    receive(envelope("msg_" + std::to_string(i), "task.input", R"({"task_id":"msg_1"})"),
            ("2026-10-0" + std::to_string(i) + "T00:00:00.000Z").c_str());
  }
  run([&]() -> asio::awaitable<void> {
    auto threads = co_await mailbox_->threads(kAgent, std::nullopt, 10);
    EXPECT_THAT(threads, IsOk());
    EXPECT_THAT(
        *threads,
        ElementsAre(ThreadSummary{"thr_1", kPeer, "first", millis("2026-10-05T00:00:00.000Z"), 2},
                    ThreadSummary{"thr_g", "grp_01", "hi", millis("2026-09-01T00:00:00.000Z"), 1}));
    auto page = co_await mailbox_->read_thread(kAgent, "thr_1", 2);
    EXPECT_THAT(page, IsOk());
    std::vector<std::string> ids;
    for (const auto& e : *page) {
      ids.push_back(e.row.id);
    }
    EXPECT_THAT(ids, ElementsAre("msg_4", "msg_5"));
  });
}

TEST_F(MailboxTest, NoticesAreTakenOnceInOrder) {
  run([&]() -> asio::awaitable<void> {
    auto tx = co_await store_.begin();
    // Recorded out of sequence on purpose: 5, 2, 6, then 2 again, which must succeed without
    // replacing the first. With the row of sequence 9 below, they are taken as 2, 5, 6, 9.
    const NoticeRecord notices[] = {
        {"follow_up", kPeer, parse(R"({"thread":"thr_1","n":1})"), 5},
        {"grant_changed", kPeer, Value(), 2},
        {"follow_up", kPeer, parse(R"({"thread":"thr_other"})"), 6},
        {"grant_changed", "someone", Value("again"), 2},  // same seq: ignored
    };
    for (const auto& n : notices) {
      EXPECT_THAT(co_await mailbox_->record_notice(*tx, kAgent, n), IsOk());
    }
    const store::Params agent{kAgent};
    // Written straight into the table because a NoticeRecord carries an already parsed Value and
    // cannot hold broken JSON.
    EXPECT_THAT(co_await tx->execute("INSERT INTO notices (agent, seq, kind, peer, detail, at) "
                                     "VALUES (?, 9, 'follow_up', 'p', '{not json', 0)",
                                     agent),
                IsOk());
    EXPECT_THAT(co_await tx->commit(), IsOk());

    auto taken = co_await mailbox_->take_notices(kAgent);
    EXPECT_THAT(taken, IsOk());
    EXPECT_EQ(taken->size(), 4u);
    if (taken->size() != 4u) {
      co_return;
    }
    EXPECT_EQ((*taken)[0], (TakenNotice{"grant_changed", kPeer, Value()}));
    EXPECT_EQ((*taken)[1].detail, parse(R"({"n":1,"thread":"thr_1"})"));
    EXPECT_EQ((*taken)[3].detail, Value());  // not JSON
    auto again = co_await mailbox_->take_notices(kAgent);
    EXPECT_TRUE(again->empty());

    // The notices are read by now, yet the report is still found. The one for thr_other and the
    // one with the unparsable detail are left out.
    auto reports = co_await mailbox_->follow_up_reports(kAgent, "thr_1");
    EXPECT_THAT(reports, IsOk());
    EXPECT_EQ(reports->size(), 1u);
    if (reports->size() != 1u) {
      co_return;
    }
    EXPECT_EQ((*reports)[0].first, parse(R"({"n":1,"thread":"thr_1"})"));
  });
}

TEST_F(MailboxTest, WaitEndsOnlyForAMessageInScope) {
  const std::string other = envelope("msg_o", "text", kText, "thr_other");
  const std::string mine = envelope("msg_m", "text", kText, "thr_mine");
  std::vector<std::string> got;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Records the other thread's message, then ours, while the wait runs.
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          // The message out of scope arrives first, after about 20 ms, so a wait that ended on any
          // announcement would return without msg_m.
          for (const std::string* text : {&other, &mine}) {
            asio::steady_timer pause(ex, std::chrono::milliseconds(20));
            co_await pause.async_wait(asio::use_awaitable);
            const Value env = parse(*text);
            InboundMessage m{&env, *text, 1, "agent", "k", "known", std::nullopt};
            auto tx = co_await store_.begin();
            EXPECT_THAT(co_await mailbox_->record_inbound(*tx, kAgent, m), IsOk());
            EXPECT_THAT(co_await tx->commit(), IsOk());
          }
        },
        asio::detached);
    const Scope scope{"thr_mine", std::nullopt};
    // The ten seconds are only an upper bound; the wait should end soon after the second message.
    auto entries = co_await mailbox_->wait(kAgent, scope, std::chrono::seconds(10));
    EXPECT_THAT(entries, IsOk());
    for (const auto& e : entries.value_or(std::vector<Entry>{})) {
      got.push_back(e.row.id);
    }
    // msg_m has been taken and msg_o, still unread, is out of scope, so this wait runs out. A
    // timeout is a success with an empty list, not an error.
    auto nothing = co_await mailbox_->wait(kAgent, scope, std::chrono::milliseconds(30));
    EXPECT_THAT(nothing, IsOk());
    EXPECT_TRUE(nothing->empty());
  });
  EXPECT_THAT(got, ElementsAre("msg_m"));
}

}  // namespace
}  // namespace parlox_client::mailbox
