/*
 * Drives the store against real database files: opening and migrating, refusing foreign or damaged
 * files, transactions in their several forms, reads beside a writer, and the hand-over of the one
 * connection between callers. Each test gets its own directory and runs its coroutine on an
 * io_context, while the store's jobs run on a worker thread. Tests of upgrades first build a file
 * at an old schema version with a bare Connection, close it, and then let the store open it.
 * Rivals for a lock are played by further connections to the same file, and rivals for the lease
 * by coroutines spawned beside the holder. What was written is often checked after the close
 * through a fresh connection, so that it is the file that is tested and not the store's own view.
 */
#include "client/state/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "client/async/oneshot.hpp"
#include "client/state/store_migrations.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::store {
namespace {

namespace asio = boost::asio;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Property;

// Runs a coroutine to completion on a fresh io_context and returns its result.
template <typename F>
auto run(F f) {
  // io.run() returns when the coroutine and whatever it spawned on this context have finished, so
  // a coroutine left waiting for good hangs the test here. get() then hands over the result, or
  // rethrows an exception that escaped the coroutine.
  asio::io_context io;
  auto result = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return result.get();
}

// Matches the error kind as well as a part of the text, so a migration error that happens to
// contain the same words does not pass for a store error.
auto StoreError(const std::string& text) {
  return testing::AllOf(Property(&Error::kind, Error::Kind::kStore),
                        Property(&Error::display, HasSubstr(text)));
}
auto MigrationErr(const std::string& text) {
  return testing::AllOf(Property(&Error::kind, Error::Kind::kMigration),
                        Property(&Error::display, HasSubstr(text)));
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // files. A parameterised test's name contains a slash, as in ".../WAL", so the path can be two
    // levels deep, which create_directories copes with.
    dir_ = std::filesystem::temp_directory_path() /
           ("parlox-store-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run that ended before TearDown may have left under the same process
    // id; the tests count on path_ not existing at the start.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "state.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A database migrated up to `version` only, as an older build left it.
  std::unique_ptr<Connection> database_at(std::int64_t version) {
    // first(version) takes that many entries from the front of the list, which matches the version
    // number because the versions run from 1 upwards without a gap. The caller should drop the
    // returned connection before it opens the store on the same file.
    auto c = Connection::open(path_, ConnectionOptions{});
    EXPECT_THAT(c, IsOk());
    EXPECT_THAT(run_migrations(**c, migrations().first(static_cast<std::size_t>(version))), IsOk());
    return std::move(*c);
  }

  // Reads one integer: the first column of the first row. The statement must return a row, and the
  // value must be an integer, since std::get throws for a NULL or a text. An aggregate such as
  // count(*) meets both conditions even on an empty table.
  std::int64_t scalar(Connection& c, std::string_view sql) {
    auto row = c.query_optional(sql);
    EXPECT_TRUE(row && *row);
    return std::get<std::int64_t>((*row)->values().at(0).variant());
  }

  // Opens the store, runs `body` with it and closes it.
  template <typename F>
  std::expected<void, Error> with_store(F body, StoreOptions options = {}) {
    // Only a failed open shows up in the returned value; the body reports through EXPECT macros.
    // The close is awaited before returning, so a test can open, move or inspect the file right
    // afterwards.
    return run([&]() -> Async<void> {
      auto store = co_await Store::open(path_, options);
      if (!store) {
        co_return std::unexpected(store.error());
      }
      co_await body(*store);
      co_await store->close();
      co_return std::expected<void, Error>{};
    });
  }

  std::filesystem::path dir_;
  std::filesystem::path path_;
};

TEST_F(StoreTest, NewHomeGetsEveryMigrationOnceAndTheConnectionSettings) {
  ASSERT_FALSE(std::filesystem::exists(path_));
  auto settings = run([&]() -> Async<std::vector<std::int64_t>> {
    auto store = co_await Store::open(path_);
    if (!store) {
      co_return std::unexpected(store.error());
    }
    std::vector<std::int64_t> out;
    for (const char* sql : {"PRAGMA synchronous", "PRAGMA foreign_keys"}) {
      auto rows = co_await store->query(sql);
      out.push_back(std::get<std::int64_t>(rows->at(0).values().at(0).variant()));
    }
    // The time-out is the connection's own waiting (SQLite's pragma knows only its own).
    auto timeout = co_await store->read([](Connection& c) -> std::expected<std::int64_t, Error> {
      return c.busy_timeout().count();
    });
    // A failed read becomes -1, which then fails the comparison with 5000 below and needs no check
    // of its own.
    out.push_back(timeout.value_or(-1));
    auto mode = co_await store->query("PRAGMA journal_mode");
    EXPECT_EQ(std::get<std::string>(mode->at(0).values().at(0).variant()), "persist");
    co_await store->close();
    co_return out;
  });
  EXPECT_THAT(settings, IsOkAndHolds(ElementsAre(2, 1, 5000)));  // FULL, ON, 5 s

  auto c = Connection::open(path_, ConnectionOptions{});
  ASSERT_THAT(c, IsOk());
  // 25 successful rows together with a highest version of 25 mean that the versions 1 to 25 were
  // each recorded once. Adding a migration changes this number, the two like it below, and the
  // unknown version 26 in the next test.
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM schema_migrations WHERE success = 1"), 25);
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM schema_migrations WHERE execution_time < 0"), 0);
  EXPECT_EQ(scalar(**c, "SELECT max(version) FROM schema_migrations"), 25);
  // The sum of the run times serves as a fingerprint. Had the second open run a migration again
  // and rewritten its row, the count could still be 25, but the sum would most likely differ.
  const std::int64_t before = scalar(**c, "SELECT sum(execution_time) FROM schema_migrations");
  c->reset();

  // Opening again applies nothing: the bookkeeping rows stay exactly as they were.
  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  c = Connection::open(path_, ConnectionOptions{});
  EXPECT_EQ(scalar(**c, "SELECT count(*) FROM schema_migrations"), 25);
  EXPECT_EQ(scalar(**c, "SELECT sum(execution_time) FROM schema_migrations"), before);
}

TEST_F(StoreTest, RefusesDatabasesThisBuildDidNotWrite) {
  struct Case {
    const char* name;
    // One statement that alters the bookkeeping of a database at version 3, run before the store
    // opens it.
    const char* tamper;
    const char* error;
  };
  const Case cases[] = {
      {"later version", "INSERT INTO schema_migrations VALUES (26, 'future', 0, 1, x'00', 5)",
       "migration 26 is recorded in the database but unknown"},
      {"failed migration", "UPDATE schema_migrations SET success = 0 WHERE version = 2",
       "migration 2 is recorded as partially applied"},
      {"changed checksum", "UPDATE schema_migrations SET checksum = x'0102' WHERE version = 3",
       "migration 3 (tasks) was applied from different SQL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file; otherwise it would meet the altered bookkeeping of the
    // case before.
    std::filesystem::remove(path_);
    // Stopping at version 3 leaves migration 4 still to be applied, so a store that checked the
    // bookkeeping only after migrating, or not at all, would give itself away by the new column.
    auto db = database_at(3);
    ASSERT_THAT(db->execute(c.tamper), IsOk());
    db.reset();
    auto opened = run([&]() -> Async<Store> { co_return co_await Store::open(path_); });
    EXPECT_THAT(opened, HasError(MigrationErr(c.error)));
    // Nothing after the refusal ran: migration 4's columns are not there.
    db = Connection::open(path_, ConnectionOptions{}).value();
    EXPECT_EQ(
        scalar(*db, "SELECT count(*) FROM pragma_table_info('tasks') WHERE name = 'question'"), 0);
  }
}

TEST_F(StoreTest, FailedMigrationRollsBackAndKeepsEarlierOnes) {
  // The second migration fails in its second statement, after its first has already created table
  // b. That makes the rollback visible: b must be gone, whereas a and the row of migration 1,
  // which was committed by itself, must remain.
  const Migration list[] = {
      {1, "one", "CREATE TABLE a (x INTEGER);"},
      {2, "two", "CREATE TABLE b (x INTEGER); INSERT INTO nowhere VALUES (1);"},
  };
  auto c = Connection::open(path_, ConnectionOptions{}).value();
  EXPECT_THAT(run_migrations(*c, list), HasError(MigrationErr("migration 2 (two) failed")));
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM schema_migrations"), 1);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'b'"), 0);
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'a'"), 1);
}

// Two commands opening a new home at once: both read the bookkeeping table before either has
// applied anything, then wait for the write lock in turn. The second must find the first's
// migrations recorded rather than run their SQL again.
TEST_F(StoreTest, MigrationsAppliedByAnotherProcessMeanwhileAreNotRunAgain) {
  const Migration list[] = {
      {1, "one", "CREATE TABLE a (x INTEGER);"},
      {2, "two", "CREATE TABLE b (x INTEGER);"},
  };
  auto holder = Connection::open(path_, ConnectionOptions{}).value();
  ASSERT_THAT(run_migrations(*holder, {}), IsOk());  // the bookkeeping table alone
  // Holding the write lock from here on lets both openers finish their reads and then stops them
  // at the same point.
  ASSERT_THAT(holder->execute(kBeginWrite), IsOk());

  // Each opener's busy handler says when it waits for the holder's write lock, which it asks
  // for only after its reads.
  struct Opener {
    std::unique_ptr<Connection> c;
    // Set from the opener's own thread inside the busy handler and polled by the test's thread,
    // hence atomic.
    std::atomic<bool> waiting{false};
    std::expected<void, Error> result;
  };
  Opener openers[2];
  for (Opener& o : openers) {
    o.c = Connection::open(path_, ConnectionOptions{}).value();
    // SQLite keeps one busy handler per connection, so this replaces any that was set before. The
    // handler gets the address of its Opener, which stays valid because the array outlives the
    // connections' use.
    sqlite3_busy_handler(
        o.c->handle(),
        [](void* self, int tries) -> int {
          static_cast<Opener*>(self)->waiting.store(true);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // With a sleep of 1 ms per try the handler goes on for at least 60 s, longer than the 30
          // s the test waits for both flags. Returning 0 ends the waiting, and the statement then
          // fails as busy.
          return tries < 60'000 ? 1 : 0;
        },
        &o);
  }
  // Declared after the openers and the list, so on an early return from a failed assertion the
  // threads are joined before the things they use are destroyed.
  std::vector<std::jthread> threads;
  for (Opener& o : openers) {
    threads.emplace_back([&o, &list] { o.result = run_migrations(*o.c, list); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Both flags are needed before the lock is released. If only one opener were waiting, the other
  // might read the bookkeeping table after the first had filled it, and the case under test would
  // not arise.
  while (!(openers[0].waiting.load() && openers[1].waiting.load()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(openers[0].waiting.load() && openers[1].waiting.load());
  ASSERT_THAT(holder->execute("ROLLBACK"), IsOk());
  // Destroying a jthread joins it, so both results are complete and may be read without a lock
  // after this line.
  threads.clear();

  for (const Opener& o : openers) {
    EXPECT_THAT(o.result, IsOk());
  }
  // Two rows for two openers with two migrations each: the opener that got the lock second added
  // none. Running CREATE TABLE a second time would have failed as well.
  EXPECT_EQ(scalar(*holder, "SELECT count(*) FROM schema_migrations WHERE success = 1"), 2);
  EXPECT_EQ(scalar(*holder, "SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b')"), 2);
}

TEST_F(StoreTest, Migration6KeepsTasksAndKeysThemPerAgent) {
  // Stops just before migration 6, so the row below is written under the old table definition and
  // has to survive the change.
  auto db = database_at(5);
  ASSERT_THAT(db->execute_script(
                  "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
                  "('a.o@n.example', 'codex', 'k', 'file:a', 1), "
                  "('b.o@n.example', 'codex', 'k', 'file:b', 1);"
                  "INSERT INTO tasks (task_id, agent, peer, thread, direction, state, reason, "
                  "envelope, hop, level, created_at, question, input_deadline, input, kind) "
                  "VALUES ('task_1', 'a.o@n.example', 'b.o@n.example', 'th', 'out', 'working', "
                  "'r', '{}', 2, 3, 10, 'q?', 99, 'in', 'text');"),
              IsOk());
  db.reset();
  // Opening and closing the store is enough to apply the remaining migrations, 6 to 25.
  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  db = Connection::open(path_, ConnectionOptions{}).value();
  auto row = db->query_optional("SELECT * FROM tasks WHERE task_id = 'task_1'").value();
  ASSERT_TRUE(row);
  EXPECT_THAT(row->get<std::string>("state"), IsOkAndHolds("working"));
  EXPECT_THAT(row->get<std::int64_t>("hop"), IsOkAndHolds(2));
  EXPECT_THAT(row->get<std::string>("question"), IsOkAndHolds("q?"));
  EXPECT_THAT(row->get<std::int64_t>("input_deadline"), IsOkAndHolds(99));
  EXPECT_THAT(row->get<std::string>("kind"), IsOkAndHolds("text"));
  // The executor's row of the same task now fits beside the delegator's.
  EXPECT_THAT(db->execute("INSERT INTO tasks (task_id, agent, peer, thread, direction, state, "
                          "created_at) VALUES ('task_1', 'b.o@n.example', 'a.o@n.example', 'th', "
                          "'in', 'received', 11)"),
              IsOkAndHolds(1));
  // In SQLite, dropping a table also drops its indexes and triggers, so a migration that rebuilds
  // tasks has to create such entries anew. This checks that both names are in the schema after the
  // upgrade.
  EXPECT_EQ(scalar(*db,
                   "SELECT count(*) FROM sqlite_master WHERE name IN "
                   "('tasks_open', 'tasks_peer')"),
            2);
}

TEST_F(StoreTest, Migration14BackfillsPendingOutgoingTasks) {
  auto db = database_at(13);
  // Five messages, of which two should gain a task row: the group task and the direct task. The
  // text is no task, the failed one is no longer pending, and msg_known already has a row, which
  // must be kept as it is.
  ASSERT_THAT(db->execute_script(
                  R"sql(INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES
              ('a.o@n.example', 'codex', 'k', 'file:a', 1);
          INSERT INTO outbox (id, agent, envelope, status, created_at) VALUES
            ('msg_group', 'a.o@n.example', '{"type":"task","to":"team@n.example","thread":"th_1","hop":1,"body":{"assignee":"c.o@n.example","collapse_key":"ck"}}', 'pending', 5),
            ('msg_direct', 'a.o@n.example', '{"type":"task","to":"b.o@n.example","thread":"th_2","body":{}}', 'pending', 6),
            ('msg_text', 'a.o@n.example', '{"type":"text","to":"b.o@n.example","thread":"th_3","body":{}}', 'pending', 7),
            ('msg_failed', 'a.o@n.example', '{"type":"task","to":"b.o@n.example","thread":"th_4","body":{}}', 'failed', 8),
            ('msg_known', 'a.o@n.example', '{"type":"task","to":"b.o@n.example","thread":"th_5","body":{}}', 'pending', 9);
          INSERT INTO tasks (task_id, agent, peer, thread, direction, state, created_at) VALUES
            ('msg_known', 'a.o@n.example', 'x', 'th_x', 'out', 'working', 1);)sql"),
              IsOk());
  db.reset();
  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  db = Connection::open(path_, ConnectionOptions{}).value();
  auto rows = db->query(
                    "SELECT task_id, peer, thread, direction, state, hop, collapse_key, "
                    "group_addr, created_at FROM tasks ORDER BY task_id")
                  .value();
  // Two filled-in rows and the existing one. This has to be an assertion that stops the test,
  // because the rows are accessed by index below, in the order of their task_id.
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::vector<SqlValue>> got;
  for (const Row& r : rows) {
    got.push_back(r.values());
  }
  using V = std::vector<SqlValue>;
  // The envelope has no hop, so the column becomes 0. created_at is 6, the outbox row's own time
  // and not the time of the migration.
  EXPECT_EQ(got[0], (V{"msg_direct", "b.o@n.example", "th_2", "out", "pending_send",
                       std::int64_t{0}, nullptr, nullptr, std::int64_t{6}}));
  // As with a newly sent task, the assignee becomes the peer and the address the message went to
  // is kept as group_addr.
  EXPECT_EQ(got[1], (V{"msg_group", "c.o@n.example", "th_1", "out", "pending_send", std::int64_t{1},
                       "ck", "team@n.example", std::int64_t{5}}));
  EXPECT_EQ(got[2], (V{"msg_known", "x", "th_x", "out", "working", std::int64_t{0}, nullptr,
                       nullptr, std::int64_t{1}}));
}

TEST_F(StoreTest, JournalModeFollowsTheFile) {
  struct Case {
    const char* name;
    std::string content;  // empty: a fresh WAL database is made instead
    const char* mode;     // expected journal mode, or nullptr for a refused open
  };
  const Case cases[] = {
      {"wal database stays wal", "", "wal"},
      {"empty file becomes a new database", std::string(), "persist"},
      {"short file", std::string("SQLite"), nullptr},
      {"not a database", std::string(4096, 'x'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // Two cases have empty content, and the expected mode tells them apart. WAL mode is recorded
    // in the database file itself, so it outlasts this connection, which closes at the end of the
    // block.
    if (c.content.empty() && c.mode != nullptr && std::string(c.mode) == "wal") {
      auto db = Connection::open(path_, ConnectionOptions{.journal_mode = "WAL"}).value();
    } else {
      // An empty string still creates a file, of zero bytes, which SQLite takes for a new
      // database. The six bytes of "SQLite" are too short for a database header, and 4096 times
      // 'x' has the length of a page but not the header's opening bytes.
      std::ofstream(path_, std::ios::binary) << c.content;
    }
    auto mode = run([&]() -> Async<std::string> {
      auto store = co_await Store::open(path_);
      if (!store) {
        co_return std::unexpected(store.error());
      }
      auto rows = co_await store->query("PRAGMA journal_mode");
      co_await store->close();
      co_return std::get<std::string>(rows->at(0).values().at(0).variant());
    });
    if (c.mode != nullptr) {
      EXPECT_THAT(mode, IsOkAndHolds(std::string(c.mode)));
    } else {
      EXPECT_THAT(mode, HasError(Property(&Error::kind, Error::Kind::kStore)));
    }
  }
}

TEST_F(StoreTest, ReadOnlyNeverCreatesAndNeverWrites) {
  // Without a file there is nothing to read, so the open fails, and the next check makes sure that
  // the attempt did not leave an empty file behind.
  auto missing = run([&]() -> Async<Store> { co_return co_await Store::open_read_only(path_); });
  EXPECT_THAT(missing, HasError(Property(&Error::kind, Error::Kind::kStore)));
  EXPECT_FALSE(std::filesystem::exists(path_));

  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  auto result = run([&]() -> Async<std::int64_t> {
    auto store = co_await Store::open_read_only(path_);
    if (!store) {
      co_return std::unexpected(store.error());
    }
    auto agents = co_await store->agents();
    EXPECT_THAT(agents, IsOkAndHolds(testing::IsEmpty()));
    // Foreign key enforcement is a setting of the connection and not of the file, so this shows
    // that the read-only open applies it too.
    auto fk = co_await store->query("PRAGMA foreign_keys");
    EXPECT_EQ(fk->at(0).values().at(0), SqlValue(1));
    // The result is kept and returned only after the close, so the store is shut down in an
    // orderly way even though this statement is expected to fail.
    auto r = co_await store->execute("DELETE FROM agents");
    co_await store->close();
    co_return r;
  });
  EXPECT_THAT(result, HasError(StoreError("readonly")));
}

TEST_F(StoreTest, ReadOnlyOpenOfAFileThatIsNotADatabaseFails) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"text", std::string(4096, 'x')},
      {"short file", std::string("SQLite")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Truncating replaces the content of the case before, so no removal is needed between the two.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.content;
    auto opened = run([&]() -> Async<void> {
      auto store = co_await Store::open_read_only(path_);
      if (!store) {
        co_return std::unexpected(store.error());
      }
      co_await store->close();
      co_return std::expected<void, Error>{};
    });
    EXPECT_THAT(opened, HasError(StoreError("local store: ")));
  }
}

TEST_F(StoreTest, AFailedReopenIsRetriedAtTheNextAcquire) {
  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  const auto aside = dir_ / "aside.db";
  StoreOptions options;
  // The times depend on each other: the wait of 150 ms below must be longer than this limit, or
  // the next acquire would go on using the old connection.
  options.idle_timeout = std::chrono::milliseconds(100);
  auto result = run([&]() -> Async<void> {
    auto store = co_await Store::open_read_only(path_, options);
    if (!store) {
      co_return std::unexpected(store.error());
    }
    EXPECT_THAT(co_await store->agents(), IsOk());
    // An open connection goes on working after its file is renamed, since it refers to the file
    // and not to the name. Only a reopen by path notices, so the errors below prove that one was
    // tried.
    std::filesystem::rename(path_, aside);
    // Idle long enough that the next acquire reopens, and the reopen fails. The acquires right
    // after it are not idle, yet they must open again rather than find no connection.
    asio::steady_timer idle(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await idle.async_wait(asio::use_awaitable);
    // The first round is the reopen after idling. The second follows at once, so it reaches the
    // open only if the store remembers that it has no connection, whatever the idle time says.
    for (int i = 0; i < 2; ++i) {
      auto gone = co_await store->agents();
      EXPECT_THAT(gone, HasError(StoreError("unable to open")));
      EXPECT_THAT(gone, HasError(testing::Not(StoreError("closed"))));
    }
    std::filesystem::rename(aside, path_);
    EXPECT_THAT(co_await store->agents(), IsOkAndHolds(testing::IsEmpty()));
    co_await store->close();
    // The message is "closed" only now, after a real close. The loop above rules the same word
    // out, so the two conditions stay distinguishable for a caller.
    EXPECT_THAT(co_await store->agents(), HasError(StoreError("closed")));
    co_return std::expected<void, Error>{};
  });
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, ForeignKeysHoldAndCascade) {
  auto result = with_store([](Store& s) -> asio::awaitable<void> {
    EXPECT_THAT(co_await s.execute("INSERT INTO outbox (id, agent, envelope, created_at) "
                                   "VALUES ('m0', 'nobody@n.example', '{}', 1)"),
                HasError(StoreError("FOREIGN KEY")));
    EXPECT_THAT(co_await s.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                   "created_at) VALUES ('a.o@n.example', 'codex', 'k', 'f', 1)"),
                IsOk());
    EXPECT_THAT(co_await s.execute("INSERT INTO outbox (id, agent, envelope, created_at) "
                                   "VALUES ('m1', 'a.o@n.example', '{}', 1)"),
                IsOk());
    EXPECT_THAT(co_await s.execute("INSERT INTO reliable_outbox_attempts VALUES ('m1', 'raw')"),
                IsOk());
    EXPECT_THAT(co_await s.execute("INSERT INTO completed_outbound VALUES "
                                   "('reg_1', 'a.o@n.example', 'n.example', x'00', 0)"),
                IsOk());
    // Still referenced by the outbox row.
    EXPECT_THAT(co_await s.execute("DELETE FROM agents"), HasError(StoreError("FOREIGN KEY")));
    EXPECT_THAT(co_await s.execute("DELETE FROM outbox WHERE id = 'm1'"), IsOkAndHolds(1));
    auto attempts = co_await s.query("SELECT * FROM reliable_outbox_attempts");
    EXPECT_THAT(attempts, IsOkAndHolds(testing::IsEmpty()));
    // Nothing in the outbox refers to the agent any more, so the delete goes through. It reports
    // 1, the agent alone, although the completed_outbound row goes with it by cascade.
    EXPECT_THAT(co_await s.execute("DELETE FROM agents"), IsOkAndHolds(1));
    auto receipts = co_await s.query("SELECT * FROM completed_outbound");
    EXPECT_THAT(receipts, IsOkAndHolds(testing::IsEmpty()));
  });
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, TransactionSpansAwaitsAndRollsBackWhenDropped) {
  auto result = with_store([](Store& s) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto tx = co_await s.begin();
      EXPECT_THAT(tx, IsOk());
      EXPECT_THAT(
          co_await tx->execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                               "created_at) VALUES ('dropped@n.example', 'c', 'k', 'f', 1)"),
          IsOk());
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);  // other work while the transaction is open
    }  // dropped without commit
    {
      // This begin also shows that the dropped transaction gave its connection back; otherwise it
      // would wait until the acquire time-out.
      auto tx = co_await s.begin();
      EXPECT_THAT(co_await tx->execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                       "created_at) VALUES ('kept@n.example', 'c', 'k', 'f', 1)"),
                  IsOk());
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_THAT(co_await tx->commit(), IsOk());
      // A committed transaction no longer owns a lease, so it must not be used for further
      // statements, even though the object is still in scope.
      EXPECT_FALSE(tx->valid());  // the connection went back at commit
    }
    auto agents = co_await s.agents();
    EXPECT_THAT(agents,
                IsOkAndHolds(ElementsAre(testing::Field(&AgentRecord::address, "kept@n.example"))));
  });
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, TransactCommitsItsBodyOrRollsItBack) {
  constexpr std::string_view kInsert =
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, 'c', 'k', 'f', "
      "1)";
  // A pool with a thread of its own, so a prelude run there has another thread id than the body.
  // It is declared outside the coroutine and therefore outlives every prelude posted to it.
  asio::thread_pool blocking(1);
  auto result = with_store([&](Store& s) -> asio::awaitable<void> {
    struct Case {
      const char* name;
      std::string address;
      std::optional<std::string> failure;  // the body's own error, after its insert
      bool bad_statement = false;          // a statement of the body fails
    };
    const Case cases[] = {
        {"a body that succeeds", "kept@n.example", std::nullopt},
        {"a body that fails", "refused@n.example", "the handler refused"},
        {"a statement that fails", "broken@n.example", std::nullopt, true},
    };
    // Every form: the one that hands the transaction to the worker from the pool's side too,
    // the one handed over from a blocking prelude's thread, which runs first, the one whose
    // prelude runs first on the worker itself, and the two whose prelude reads decide first.
    enum class Form {
      kTransact,
      kDirect,
      kAfterPrelude,
      kAfterPreludeOnWorker,
      kAfterReads,
      kAfterReadsThenElsewhere
    };
    for (const Form form :
         {Form::kTransact, Form::kDirect, Form::kAfterPrelude, Form::kAfterPreludeOnWorker,
          Form::kAfterReads, Form::kAfterReadsThenElsewhere}) {
      // Three traits derived from the form: whether reads decide on the prelude, whether there is
      // a prelude at all, and whether it runs on the blocking pool and not on the worker.
      const bool reads_first = form == Form::kAfterReads || form == Form::kAfterReadsThenElsewhere;
      const bool after =
          reads_first || form == Form::kAfterPrelude || form == Form::kAfterPreludeOnWorker;
      const bool prelude_elsewhere =
          form == Form::kAfterPrelude || form == Form::kAfterReadsThenElsewhere;
      const std::string prefix = form == Form::kDirect                    ? "direct."
                                 : form == Form::kAfterPrelude            ? "after."
                                 : form == Form::kAfterPreludeOnWorker    ? "worker."
                                 : form == Form::kAfterReads              ? "reads."
                                 : form == Form::kAfterReadsThenElsewhere ? "reads.after."
                                                                          : "";
      for (const Case& c : cases) {
        SCOPED_TRACE(prefix + c.name);
        // The prefix makes the address unique for each form, so the rows of different forms
        // neither collide nor hide one another.
        const std::string address = prefix + c.address;
        // The next three variables are the trail that reads, prelude and body leave for one
        // another. They are new for each run, and the transaction is awaited before they go out of
        // scope, so capturing them by reference is valid.
        bool prelude_done = false;
        std::thread::id prelude_thread;
        std::optional<std::int64_t> read_before;
        auto body = [&](Transaction& tx) -> Async<void> {
          if (after && !prelude_done) {
            co_return std::unexpected(Error::invalid("the body ran before its prelude"));
          }
          // The blocking prelude ran on its pool's thread, the other on the body's own.
          if (after && (prelude_thread == std::this_thread::get_id()) == prelude_elsewhere) {
            co_return std::unexpected(Error::invalid("the prelude ran on the wrong thread"));
          }
          // The insert comes before both ways of failing, so a failure has something to roll back.
          if (auto r = co_await tx.execute(kInsert, {address}); !r) {
            co_return std::unexpected(r.error());
          }
          if (c.bad_statement) {
            if (auto r = co_await tx.execute("INSERT INTO no_such_table VALUES (1)"); !r) {
              co_return std::unexpected(r.error());
            }
          }
          if (c.failure) {
            co_return std::unexpected(Error::invalid(*c.failure));
          }
          co_return std::expected<void, Error>{};
        };
        auto prelude = [&] {
          // An empty executor asks for the prelude to run on the store's worker; any other names
          // the place to run it.
          return Prelude{prelude_elsewhere ? asio::any_io_executor(blocking.get_executor())
                                           : asio::any_io_executor(),
                         [&]() -> std::expected<void, Error> {
                           if (reads_first && !read_before) {
                             return std::unexpected(Error::invalid("the prelude came first"));
                           }
                           prelude_done = true;
                           prelude_thread = std::this_thread::get_id();
                           return {};
                         }};
        };
        std::expected<void, Error> done;
        if (reads_first) {
          // The reads run inside the transaction the store began for them.
          done = co_await s.transact_direct_after_reads(
              [&](Lease& lease) -> Async<std::optional<Prelude>> {
                // Asks SQLite itself, through the lease the reads were given, whether a
                // transaction is open at this moment.
                auto inside = co_await lease.call(
                    [](Connection& c) -> std::expected<bool, Error> { return c.in_transaction(); });
                if (!inside || !*inside) {
                  co_return std::unexpected(Error::invalid("the reads ran outside a transaction"));
                }
                auto row = co_await lease.query_optional("SELECT count(*) AS n FROM agents");
                if (!row || !*row) {
                  co_return std::unexpected(Error::invalid("the read found nothing"));
                }
                // Any value, even the -1 of a failed conversion, marks the reads as done; the
                // prelude checks only that one is there.
                read_before = (*row)->get<std::int64_t>("n").value_or(-1);
                co_return prelude();
              },
              body);
        } else if (after) {
          done = co_await s.transact_direct_after(prelude(), body);
        } else {
          done =
              form == Form::kDirect ? co_await s.transact_direct(body) : co_await s.transact(body);
        }
        // The expected outcome is the first error of the body: its own text when it refused,
        // SQLite's when a statement failed. The store passes it on unchanged in meaning after the
        // rollback.
        if (c.failure) {
          EXPECT_THAT(done, HasError(Property(&Error::display, HasSubstr(*c.failure))));
        } else if (c.bad_statement) {
          EXPECT_THAT(done, HasError(StoreError("no_such_table")));
        } else {
          EXPECT_THAT(done, IsOk());
        }
      }
    }
    // A prelude that fails is the outcome, and its transaction never begins, wherever it ran;
    // so are reads that fail, and reads that want no prelude go straight to the transaction.
    for (const asio::any_io_executor& where :
         {asio::any_io_executor(blocking.get_executor()), asio::any_io_executor()}) {
      bool began = false;
      auto begins = [&](Transaction&) -> Async<void> {
        began = true;
        co_return std::expected<void, Error>{};
      };
      // Builds a new Prelude for each call. It copies the executor, so both the pool and the
      // worker are covered by the two rounds of the loop.
      auto failing = [where] {
        return Prelude{where, []() -> std::expected<void, Error> {
                         return std::unexpected(Error::invalid("cannot write the archive"));
                       }};
      };
      EXPECT_THAT(co_await s.transact_direct_after(failing(), begins),
                  HasError(Property(&Error::display, HasSubstr("cannot write the archive"))));
      EXPECT_THAT(
          co_await s.transact_direct_after_reads(
              [&](Lease&) -> Async<std::optional<Prelude>> { co_return failing(); }, begins),
          HasError(Property(&Error::display, HasSubstr("cannot write the archive"))));
      EXPECT_FALSE(began);
    }
    bool began = false;
    auto begins = [&](Transaction&) -> Async<void> {
      began = true;
      co_return std::expected<void, Error>{};
    };
    EXPECT_THAT(co_await s.transact_direct_after_reads(
                    [](Lease& lease) -> Async<std::optional<Prelude>> {
                      if (auto r = co_await lease.execute("SELECT * FROM no_such_table"); !r) {
                        co_return std::unexpected(r.error());
                      }
                      co_return std::nullopt;
                    },
                    begins),
                HasError(StoreError("no_such_table")));
    EXPECT_FALSE(began);
    EXPECT_THAT(
        co_await s.transact_direct_after_reads(
            [](Lease&) -> Async<std::optional<Prelude>> { co_return std::nullopt; }, begins),
        IsOk());
    EXPECT_TRUE(began);
    // Only the committed bodies left a row, and the connection went back every time.
    auto agents = co_await s.agents();
    EXPECT_THAT(agents, IsOkAndHolds(ElementsAre(
                            testing::Field(&AgentRecord::address, "after.kept@n.example"),
                            testing::Field(&AgentRecord::address, "direct.kept@n.example"),
                            testing::Field(&AgentRecord::address, "kept@n.example"),
                            testing::Field(&AgentRecord::address, "reads.after.kept@n.example"),
                            testing::Field(&AgentRecord::address, "reads.kept@n.example"),
                            testing::Field(&AgentRecord::address, "worker.kept@n.example"))));
  });
  EXPECT_THAT(result, IsOk());
}

// A command of another process may hold the write lock when a transaction that reads first
// comes to its first write: the transaction waits for the lock, as for any other, and does not
// fail with "database is locked". So does one begun on a connection directly.
TEST_F(StoreTest, ATransactionThatReadsFirstWaitsForAnotherProcessesWrite) {
  constexpr std::string_view kInsert =
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, 'c', 'k', 'f', "
      "1)";
  constexpr std::string_view kCount = "SELECT count(*) AS n FROM agents";
  ASSERT_THAT(with_store([](Store&) -> asio::awaitable<void> { co_return; }), IsOk());
  auto other = Connection::open(path_, ConnectionOptions{});
  ASSERT_THAT(other, IsOk());
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "begun on the connection" : "a store transaction");
    // Both rounds write to the same database, so their addresses differ. Two rounds with one row
    // from each side make the 4 rows counted at the end.
    const std::string ours = direct ? "direct@n.example" : "ours@n.example";
    const std::string theirs = direct ? "held.again@n.example" : "held@n.example";
    ASSERT_THAT((*other)->execute_script("BEGIN IMMEDIATE"), IsOk());
    ASSERT_THAT((*other)->execute(kInsert, {theirs}), IsOk());
    std::promise<void> read;
    // From here until the join, only this thread uses the other connection. The wait has a limit
    // because a transaction that takes the write lock at its start cannot read before the commit,
    // and would never give the signal this thread is waiting for.
    std::thread holder([&, read_done = read.get_future()] {
      // Held until the transaction below has read, or has waited a while for the lock; then a
      // little longer, so that its write comes while the lock is still held.
      (void)read_done.wait_for(std::chrono::milliseconds(500));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_THAT((*other)->execute_script("COMMIT"), IsOk());
    });
    // A promise may be fulfilled only once, and has_read is called both on the way through the
    // transaction and after it. The exchange lets just the first call through.
    std::atomic<bool> signalled{false};
    auto has_read = [&] {
      if (!signalled.exchange(true)) {
        read.set_value();
      }
    };
    auto result = with_store([&](Store& s) -> asio::awaitable<void> {
      if (direct) {
        EXPECT_THAT(co_await s.call([&](Connection& c) -> std::expected<void, Error> {
          // Reads and writes in one job directly on the connection, without the store's own
          // transaction. Returning early destroys tx before its commit, so the failed attempt
          // leaves nothing behind.
          auto tx = SyncTransaction::begin(c);
          if (!tx) {
            return std::unexpected(tx.error());
          }
          if (auto counted = c.query_optional(kCount); !counted) {
            return std::unexpected(counted.error());
          }
          has_read();
          if (auto inserted = c.execute(kInsert, {ours}); !inserted) {
            return std::unexpected(inserted.error());
          }
          return tx->commit();
        }),
                    IsOk());
        co_return;
      }
      EXPECT_THAT(co_await s.transact([&](Transaction& tx) -> Async<void> {
        if (auto counted = co_await tx.query_optional(kCount); !counted) {
          co_return std::unexpected(counted.error());
        }
        has_read();
        if (auto inserted = co_await tx.execute(kInsert, {ours}); !inserted) {
          co_return std::unexpected(inserted.error());
        }
        co_return std::expected<void, Error>{};
      }),
                  IsOk());
    });
    // Covers a transaction that failed before its read: the holder then need not sit out its 500
    // ms before the join.
    has_read();
    holder.join();
    EXPECT_THAT(result, IsOk());
  }
  EXPECT_EQ(scalar(**other, "SELECT count(*) FROM agents"), 4);
}

// The statements of one read see one state of the file: another connection (of another
// process, or of this one) cannot commit between them, and can once the read is over.
TEST_F(StoreTest, AReadSeesOneStateOfTheFile) {
  constexpr std::string_view kCount = "SELECT count(*) FROM agents";
  constexpr std::string_view kInsert =
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, 'c', 'k', 'f', "
      "1)";
  auto result = with_store([&](Store& s) -> asio::awaitable<void> {
    ConnectionOptions impatient;
    // With no waiting at all the rival's insert fails at once. With a longer time-out it would
    // block inside the read job, which in turn cannot end while the insert waits.
    impatient.busy_timeout = std::chrono::milliseconds(0);
    auto other = Connection::open(path_, impatient);
    CO_ASSERT_TRUE(other.has_value());
    auto counts = co_await s.read(
        [&](Connection& c) -> std::expected<std::pair<std::int64_t, std::int64_t>, Error> {
          const std::int64_t before = scalar(c, kCount);
          // The first count has given this read a shared lock. In a rollback journal the rival may
          // prepare its change but cannot commit it while that lock is held, so its statement
          // fails as locked.
          EXPECT_THAT((*other)->execute(kInsert, {"between@n.example"}),
                      HasError(StoreError("locked")));
          return std::pair{before, scalar(c, kCount)};
        });
    EXPECT_THAT(counts, IsOkAndHolds(std::pair<std::int64_t, std::int64_t>{0, 0}));
    // The same insert succeeds now, which shows that the lock ended with the read and not with the
    // store.
    EXPECT_THAT((*other)->execute(kInsert, {"after@n.example"}), IsOkAndHolds(1));
    // A failed read is rolled back like any other, and its error returned.
    auto failed = co_await s.read([](Connection& c) { return c.query("SELECT * FROM nowhere"); });
    EXPECT_THAT(failed, HasError(StoreError("nowhere")));
    EXPECT_THAT(co_await s.query(kCount),
                IsOkAndHolds(ElementsAre(Property(&Row::values, ElementsAre(SqlValue(1))))));
  });
  EXPECT_THAT(result, IsOk());
}

// Reads need not wait for the connection: a transaction holding it while it writes leaves them
// the state last committed. A read that meets a commit under way in another connection waits
// for it (as the worker's connection does, in a rollback journal) rather than failing, and reads
// end with the store.
struct ReadBesideCase {
  // The journal mode the file is created with, which also names the test instance.
  const char* journal;
  // What a read started during the other connection's commit must count. In WAL it gets the last
  // committed state at once, 1 row; with PERSIST it waits for the commit and gets 2.
  std::int64_t seen_during_the_commit;  // a rollback journal's readers wait the commit out
};

class StoreReadBeside : public StoreTest, public testing::WithParamInterface<ReadBesideCase> {};

TEST_P(StoreReadBeside, AReadNeedsNoLeaseAndWaitsOutACommitUnderWay) {
  constexpr std::string_view kCount = "SELECT count(*) FROM agents";
  constexpr std::string_view kInsert =
      "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES (?, 'c', 'k', 'f', "
      "1)";
  {
    ConnectionOptions mode;
    mode.journal_mode = GetParam().journal;
    // Sets the mode on the file before the store sees it. The connection is a temporary and closes
    // at the end of the statement.
    ASSERT_THAT(Connection::open(path_, mode), IsOk());
  }
  auto count = [&](Store& s) -> Async<std::int64_t> {
    co_return co_await s.read(
        [&](Connection& c) -> std::expected<std::int64_t, Error> { return scalar(c, kCount); });
  };
  StoreOptions impatient;  // a read that waited for the held lease would fail soon
  impatient.acquire_timeout = std::chrono::milliseconds(3000);
  auto result = with_store(
      [&](Store& s) -> asio::awaitable<void> {
        EXPECT_THAT(co_await count(s), IsOkAndHolds(0));
        auto tx = co_await s.begin();
        CO_ASSERT_TRUE(tx.has_value());
        EXPECT_THAT(co_await tx->execute(kInsert, {"held@n.example"}), IsOkAndHolds(1));
        // The transaction holds the connection and has an uncommitted row, yet the read returns 0
        // without waiting for it. A read that needed the lease could only time out here, since the
        // transaction is committed by this same coroutine later.
        EXPECT_THAT(co_await count(s), IsOkAndHolds(0));
        EXPECT_THAT(co_await tx->commit(), IsOk());
        EXPECT_THAT(co_await count(s), IsOkAndHolds(1));

        // Another connection commits slowly: its lock is held while the read starts.
        ConnectionOptions other_options;
        other_options.busy_timeout = std::chrono::milliseconds(0);
        auto other = Connection::open(path_, other_options);
        CO_ASSERT_TRUE(other.has_value());
        // In a rollback journal this lock keeps readers out as well, while in WAL readers go on.
        // That difference is what the two cases measure.
        EXPECT_THAT((*other)->execute("BEGIN EXCLUSIVE"), IsOk());
        EXPECT_THAT((*other)->execute(kInsert, {"other@n.example"}), IsOkAndHolds(1));
        // Commits from a thread of its own, because the coroutine is held up by the read. Until
        // the join, no one else may use this connection.
        std::thread committer([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          EXPECT_THAT((*other)->execute("COMMIT"), IsOk());
        });
        auto during = co_await count(s);
        // Joined before the results are checked, so the thread is finished whatever they are, and
        // the following count sees the commit in both modes.
        committer.join();
        EXPECT_THAT(during, IsOkAndHolds(GetParam().seen_during_the_commit));
        EXPECT_THAT(co_await count(s), IsOkAndHolds(2));

        co_await s.close();
        EXPECT_THAT(co_await count(s), HasError(StoreError("closed")));
      },
      impatient);
  EXPECT_THAT(result, IsOk());
}

INSTANTIATE_TEST_SUITE_P(Journals, StoreReadBeside,
                         testing::Values(ReadBesideCase{"WAL", 1}, ReadBesideCase{"PERSIST", 2}),
                         [](const auto& info) { return std::string(info.param.journal); });

// A job holds the connection only while it runs: one that leaves a transaction open has it
// rolled back before the next holder gets the connection.
TEST_F(StoreTest, AJobLeavesNoTransactionBehind) {
  auto result = with_store([](Store& s) -> asio::awaitable<void> {
    auto ran = co_await s.run([](Connection& c) -> std::expected<void, Error> {
      if (auto begun = c.execute("BEGIN"); !begun) {
        return std::unexpected(begun.error());
      }
      auto inserted = c.execute(
          "INSERT INTO agents (address, runtime, kid, key_ref, created_at) VALUES "
          "('open@n.example', 'c', 'k', 'f', 1)");
      // The job ends in success with its BEGIN still open. The store must therefore look at the
      // connection's state after a job, and not only at the result.
      return inserted ? std::expected<void, Error>() : std::unexpected(inserted.error());
    });
    EXPECT_THAT(ran, IsOk());
    auto after = co_await s.call(
        [](Connection& c) -> std::expected<bool, Error> { return !c.in_transaction(); });
    EXPECT_THAT(after, IsOkAndHolds(true));
    EXPECT_THAT(co_await s.agents(), IsOkAndHolds(testing::IsEmpty()));
  });
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, ConcurrentTransactsEachSeeTheOthersCommitted) {
  // Every body reads a counter, waits on a timer (resuming on the worker) and writes it back
  // plus one: only bodies that run one after the other, each whole, count to the end.
  constexpr int kBodies = 8;
  // Three threads run this context: the two started below and the test's own. The coroutines thus
  // really compete for the connection from different threads.
  asio::io_context io(3);
  std::optional<Store> store;
  std::vector<std::expected<void, Error>> results;
  std::mutex results_mutex;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto opened = co_await Store::open(path_);
        EXPECT_THAT(opened, IsOk());
        store = *opened;
        (void)co_await store->execute(
            "INSERT INTO agents (address, runtime, kid, key_ref, created_at, last_seq) VALUES "
            "('count@n.example', 'c', 'k', 'f', 1, 0)");
        for (int i = 0; i < kBodies; ++i) {
          asio::co_spawn(
              asio::make_strand(io),
              [&]() -> asio::awaitable<void> {
                auto done = co_await store->transact([](Transaction& tx) -> Async<void> {
                  auto row = co_await tx.query_optional(
                      "SELECT last_seq FROM agents WHERE address = 'count@n.example'");
                  if (!row || !*row) {
                    co_return std::unexpected(Error::store("no counter"));
                  }
                  auto seq = (**row).get<std::int64_t>("last_seq");
                  if (!seq) {
                    co_return std::unexpected(seq.error());
                  }
                  // The pause between read and write is where an overlap would show. If two bodies
                  // both read 3, both would write 4, and the counter would end below 8.
                  asio::steady_timer t(co_await asio::this_coro::executor,
                                       std::chrono::milliseconds(1));
                  co_await t.async_wait(asio::use_awaitable);
                  auto written = co_await tx.execute(
                      "UPDATE agents SET last_seq = ? WHERE address = 'count@n.example'",
                      {*seq + 1});
                  if (!written) {
                    co_return std::unexpected(written.error());
                  }
                  co_return std::expected<void, Error>{};
                });
                // Locked only after the last co_await. A mutex must be unlocked by the thread that
                // locked it, and a coroutine can resume on another one; for the same reason the
                // check below closes its scope before the timer.
                std::lock_guard held(results_mutex);
                results.push_back(done);
              },
              asio::detached);
        }
        for (;;) {
          {
            std::lock_guard held(results_mutex);
            if (results.size() == static_cast<std::size_t>(kBodies)) {
              break;
            }
          }
          asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_await store->close();
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] { io.run(); });
  }
  io.run();
  for (auto& t : threads) {
    t.join();
  }
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kBodies));
  for (const auto& r : results) {
    EXPECT_THAT(r, IsOk());
  }
  auto c = Connection::open(path_, ConnectionOptions{});
  ASSERT_THAT(c, IsOk());
  // Eight bodies that each added one leave exactly 8, read back from the file after the close.
  EXPECT_EQ(scalar(**c, "SELECT last_seq FROM agents WHERE address = 'count@n.example'"), kBodies);
}

TEST_F(StoreTest, LeasesAreServedInArrivalOrderAndTimeOut) {
  StoreOptions options;
  // Must be longer than the 20 ms for which the first lease is kept while the others queue, yet
  // short enough that the two deliberate time-outs at the end stay quick.
  options.acquire_timeout = std::chrono::milliseconds(200);
  std::vector<std::string> order;
  auto result = with_store(
      [&](Store& s) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto first = co_await s.acquire();
        EXPECT_THAT(first, IsOk());
        int done = 0;
        // Three more callers queue up behind the held lease (the middle one with a job of its
        // own); each records when it gets the connection.
        for (std::string name : {"b", "c", "d"}) {
          asio::co_spawn(
              ex,
              [&, name]() -> asio::awaitable<void> {
                if (name == "c") {
                  (void)co_await s.run([&](Connection&) -> std::expected<void, Error> {
                    order.push_back(name);
                    return {};
                  });
                } else if (auto lease = co_await s.acquire()) {
                  order.push_back(name);
                  co_await lease->execute("SELECT 1");
                }
                ++done;
              },
              asio::detached);
        }
        // Gives the spawned callers time to start and join the queue. The empty order then shows
        // that none of them got past the held lease.
        asio::steady_timer t(ex, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(order.empty());
        *first = Lease();  // hand it back
        while (done < 3) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        // A holder that never lets go makes the next caller time out with a Store error.
        auto held = co_await s.acquire();
        EXPECT_THAT(co_await s.acquire(), HasError(StoreError("timed out")));
        EXPECT_THAT(co_await s.query("SELECT 1"), HasError(StoreError("timed out")));
      },
      options);
  EXPECT_THAT(result, IsOk());
  EXPECT_THAT(order, ElementsAre("b", "c", "d"));
}

// Callers on several threads whose waits time out while the connection is being handed over:
// the connection is never held twice, a grant that races a time-out is not lost (the pool
// would stay busy for good), and once everyone is done it is free at once.
TEST_F(StoreTest, HandOversRacingTimeOutsNeitherDoubleNorLoseTheConnection) {
  constexpr int kCallers = 64;
  StoreOptions options;
  // Close to the hold times below, which run from 0 to 900 microseconds, so that with 64 callers
  // some waits end by a grant and others by the time-out.
  options.acquire_timeout = std::chrono::milliseconds(2);
  asio::io_context io(4);
  std::atomic<int> holders = 0;
  std::atomic<int> overlapped = 0;
  std::atomic<int> granted = 0;
  std::atomic<int> timed_out = 0;
  std::atomic<int> finished = 0;
  bool free_at_the_end = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto store = co_await Store::open(path_, options);
        EXPECT_THAT(store, IsOk());
        for (int i = 0; i < kCallers; ++i) {
          asio::co_spawn(
              asio::make_strand(io),
              [&, i]() -> asio::awaitable<void> {
                for (int round = 0; round < 5; ++round) {
                  auto lease = co_await store->acquire();
                  if (!lease) {
                    EXPECT_THAT(lease, HasError(StoreError("timed out")));
                    ++timed_out;
                    continue;
                  }
                  ++granted;
                  // Counts the leases held at this moment, so a value above 1 means that the
                  // connection was handed out twice. The decrement comes before the lease is
                  // destroyed at the end of the round, so a quick successor cannot be mistaken for
                  // an overlap.
                  if (++holders > 1) {
                    ++overlapped;
                  }
                  asio::steady_timer hold(co_await asio::this_coro::executor,
                                          std::chrono::microseconds(300 * ((i + round) % 4)));
                  co_await hold.async_wait(asio::use_awaitable);
                  --holders;
                }
                ++finished;
              },
              asio::detached);
        }
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The callers refer to the store in this coroutine's frame, so it must not end before all
        // of them have finished.
        while (finished < kCallers) {
          t.expires_after(std::chrono::milliseconds(1));
          co_await t.async_wait(asio::use_awaitable);
        }
        // The lease is a temporary and goes back at the end of this statement, so the close that
        // follows does not wait for it.
        free_at_the_end = static_cast<bool>(co_await store->acquire());
        if (free_at_the_end) {  // closing would wait for a lost lease for good
          co_await store->close();
        }
      },
      asio::detached);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] { io.run(); });
  }
  io.run();
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(overlapped, 0);
  // Each of the 64 * 5 = 320 attempts ended either in a grant or in a time-out. The two checks
  // below make sure that both really occurred, without which the race would not have been tested.
  EXPECT_EQ(granted + timed_out, kCallers * 5);
  EXPECT_GT(granted, 0);
  EXPECT_GT(timed_out, 0);
  EXPECT_TRUE(free_at_the_end);
}

// A caller cancelled while it waits for the connection stops waiting at once (a stop must not
// sit out the acquire time-out) and is told that it was cancelled, and the connection is not
// handed to it afterwards.
TEST_F(StoreTest, ACancelledWaiterStopsWaitingAndIsNotHandedTheConnection) {
  StoreOptions options;
  // Much longer than the 5 s allowed below, so a wait that ends in time can only have ended
  // through the cancellation.
  options.acquire_timeout = std::chrono::seconds(20);
  auto result = with_store(
      [&](Store& s) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await s.acquire();
        EXPECT_THAT(held, IsOk());
        const auto started = std::chrono::steady_clock::now();
        // Declared before the spawn because the slot refers to it; the signal has to outlive the
        // wait it may cancel.
        asio::cancellation_signal cancel;
        // Carries the result of the spawned acquire from its completion handler back to this
        // coroutine, including the lease if one had been granted by mistake.
        auto [answer, answered] = async::Oneshot<std::expected<Lease, Error>>::channel();
        asio::co_spawn(
            ex, s.acquire(),
            asio::bind_cancellation_slot(
                cancel.slot(), [answer = std::move(answer)](std::exception_ptr,
                                                            std::expected<Lease, Error> r) mutable {
                  std::move(answer).send(std::move(r));
                }));
        // Lets the spawned acquire start and begin to wait. Cancelling before that would not test
        // a waiter in the queue.
        asio::steady_timer give_up(ex, std::chrono::milliseconds(30));
        co_await give_up.async_wait(asio::use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
        auto waited = co_await answered.receive();
        CO_ASSERT_TRUE(waited.has_value());
        EXPECT_THAT(*waited, HasError(Property(&Error::display,
                                               HasSubstr("the wait for the database connection "
                                                         "was cancelled"))));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        *held = Lease();
        // Had the released lease gone to the cancelled waiter, this call would have to wait. It
        // also shows that the connection still works after the cancellation.
        auto next = co_await s.acquire();
        EXPECT_THAT(next, IsOk());
        EXPECT_THAT(co_await next->execute("SELECT 1"), IsOk());
      },
      options);
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, IdleConnectionIsReopenedWithTheSameSettings) {
  StoreOptions options;
  options.idle_timeout = std::chrono::milliseconds(0);  // every acquire reopens
  auto result = with_store(
      [](Store& s) -> asio::awaitable<void> {
        EXPECT_THAT(co_await s.execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                       "created_at) VALUES ('a@n.example', 'c', 'k', 'f', 1)"),
                    IsOk());
        // Both settings belong to a connection and not to the file, so a reopen has to apply them
        // again. With the idle time at 0, each of these queries runs on a connection that was just
        // opened.
        auto fk = co_await s.query("PRAGMA foreign_keys");
        EXPECT_THAT(fk,
                    IsOkAndHolds(ElementsAre(Property(&Row::values, ElementsAre(SqlValue(1))))));
        auto sync = co_await s.query("PRAGMA synchronous");
        EXPECT_THAT(sync,
                    IsOkAndHolds(ElementsAre(Property(&Row::values, ElementsAre(SqlValue(2))))));
        auto agents = co_await s.agents();
        EXPECT_THAT(agents, IsOkAndHolds(testing::SizeIs(1)));
      },
      options);
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, ClosedStoreRefusesEveryOperation) {
  auto result = run([&]() -> Async<void> {
    auto store = co_await Store::open(path_);
    if (!store) {
      co_return std::unexpected(store.error());
    }
    // Copies share one state: closing through the original also closes the copy, and the calls
    // below are all made on the copy.
    Store copy = *store;
    co_await store->close();
    EXPECT_THAT(co_await copy.agents(), HasError(StoreError("closed")));
    EXPECT_THAT(co_await copy.begin(), HasError(StoreError("closed")));
    EXPECT_THAT(co_await copy.transact_direct(
                    [](Transaction&) -> Async<void> { co_return std::expected<void, Error>{}; }),
                HasError(StoreError("closed")));
    // Neither callback may run here; the refusal comes from the store before it would begin the
    // reads.
    EXPECT_THAT(co_await copy.transact_direct_after_reads(
                    [](Lease&) -> Async<std::optional<Prelude>> { co_return std::nullopt; },
                    [](Transaction&) -> Async<void> { co_return std::expected<void, Error>{}; }),
                HasError(StoreError("closed")));
    co_return std::expected<void, Error>{};
  });
  EXPECT_THAT(result, IsOk());
}

TEST_F(StoreTest, CloseWaitsForTheHolderAndFailsWaiters) {
  auto result = run([&]() -> Async<void> {
    auto ex = co_await asio::this_coro::executor;
    auto store = co_await Store::open(path_);
    auto tx = co_await store->begin();
    EXPECT_THAT(co_await tx->execute("INSERT INTO agents (address, runtime, kid, key_ref, "
                                     "created_at) VALUES ('a@n.example', 'c', 'k', 'f', 1)"),
                IsOk());
    std::optional<std::expected<Lease, Error>> waiter;
    // Spawned before the close, so it is already queued behind the transaction when the close
    // begins and must be failed by it.
    asio::co_spawn(
        ex, [&]() -> asio::awaitable<void> { waiter = co_await store->acquire(); }, asio::detached);
    bool closed = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await store->close();
          closed = true;
        },
        asio::detached);
    asio::steady_timer t(ex, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    // The open transaction still holds the connection, so the close has to wait, while the queued
    // caller is turned away already and told that the store is closed and not that it timed out.
    EXPECT_FALSE(closed);
    EXPECT_TRUE(waiter.has_value() && !waiter->has_value() &&
                waiter->error().display() == "local store: the store is closed");
    // A transaction begun before the close may still finish. Its commit returns the connection,
    // and only that lets the close complete.
    EXPECT_THAT(co_await tx->commit(), IsOk());
    while (!closed) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return std::expected<void, Error>{};
  });
  EXPECT_THAT(result, IsOk());
  // The commit made before the close is durable.
  auto c = Connection::open(path_, ConnectionOptions{}).value();
  EXPECT_EQ(scalar(*c, "SELECT count(*) FROM agents"), 1);
}

}  // namespace
}  // namespace parlox_client::store
