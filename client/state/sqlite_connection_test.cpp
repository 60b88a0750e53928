/*
 * Exercises the synchronous connection against real SQLite databases: reading columns as C++
 * types, rerunning cached statements, ending transactions and waiting on a lock. Each test opens
 * its own database, so none depends on another. Setup steps go through `value()` or ASSERT and end
 * the test on failure, while the EXPECT checks let it carry on. Within a test the order matters,
 * since later queries count on the rows that earlier statements left or failed to leave.
 */
#include "client/state/sqlite_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::store {
namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::HasSubstr;
using testing::Property;

TEST(Row, MapsByNameAndRefusesWrongShapes) {
  auto c = Connection::open(":memory:", ConnectionOptions{}).value();
  // Column n is a literal NULL, while p becomes NULL through binding an empty optional, so both
  // routes to NULL are covered.
  auto row = c->query_optional("SELECT 'x' AS t, 7 AS i, NULL AS n, x'0102' AS b, 1.5 AS r, ? AS p",
                               {std::optional<std::string>()})
                 .value();
  ASSERT_TRUE(row);
  EXPECT_THAT(row->get<std::string>("t"), IsOkAndHolds("x"));
  EXPECT_THAT(row->get<std::int64_t>("i"), IsOkAndHolds(7));
  // A bool is read as an integer and compared with zero, so 7 gives true.
  EXPECT_THAT(row->get<bool>("i"), IsOkAndHolds(true));
  EXPECT_THAT(row->get<Blob>("b"), IsOkAndHolds(Blob{1, 2}));
  EXPECT_THAT(row->get<double>("r"), IsOkAndHolds(1.5));
  EXPECT_THAT(row->get<std::optional<std::string>>("n"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(row->get<std::optional<std::string>>("p"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(row->get<std::optional<std::int64_t>>("i"), IsOkAndHolds(7));

  struct Case {
    const char* name;
    std::expected<std::string, Error> got;
    const char* error;
  };
  // Reading n as a plain string fails here, though the optional read of the same column above
  // succeeds with nullopt.
  const Case cases[] = {
      {"missing column", row->get<std::string>("nope"), "no column named nope"},
      {"null in a required field", row->get<std::string>("n"), "column n is NULL"},
      {"wrong type", row->get<std::string>("i"), "column i holds INTEGER where TEXT"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_THAT(k.got, HasError(testing::AllOf(Property(&Error::kind, Error::Kind::kStore),
                                               Property(&Error::display, HasSubstr(k.error)))));
  }
}

TEST(Connection, CachedStatementsRebindEachTime) {
  auto c = Connection::open(":memory:", ConnectionOptions{}).value();
  ASSERT_THAT(c->execute("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"), IsOk());
  // The SQL text is identical on every pass, so later passes reuse the cached statement with new
  // values, leaving v as 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(c->execute("INSERT INTO t VALUES (?, ?)", {std::to_string(i), i}), IsOkAndHolds(1));
  }
  // Key "0" was taken by the first pass of the loop.
  EXPECT_THAT(c->execute("INSERT INTO t VALUES (?, ?)", {"0", 9}),
              HasError(Property(&Error::display, HasSubstr("UNIQUE"))));
  EXPECT_THAT(c->execute("INSERT INTO t VALUES (?, ?)", {"9"}),
              HasError(Property(&Error::display, HasSubstr("2 parameters, 1 given"))));
  // Of 0, 1 and 2, the bound 1 keeps two rows; a third would mean the rejected insert of 9 had
  // been stored.
  auto rows = c->query("SELECT v FROM t WHERE v >= ? ORDER BY v", {1}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_THAT(rows[1].get<std::int64_t>("v"), IsOkAndHolds(2));
}

TEST(SyncTransaction, RollsBackUnlessCommitted) {
  auto c = Connection::open(":memory:", ConnectionOptions{}).value();
  ASSERT_THAT(c->execute("CREATE TABLE t (v INTEGER)"), IsOk());
  {
    // `tx` is not used again: leaving the block destroys it, and that rolls the insert back.
    auto tx = SyncTransaction::begin(*c).value();
    ASSERT_THAT(c->execute("INSERT INTO t VALUES (1)"), IsOk());
  }
  EXPECT_FALSE(c->in_transaction());
  {
    auto tx = SyncTransaction::begin(*c).value();
    ASSERT_THAT(c->execute("INSERT INTO t VALUES (2)"), IsOk());
    ASSERT_THAT(tx.commit(), IsOk());
  }
  // Only 2 is left, as the insert of 1 was undone.
  auto rows = c->query("SELECT v FROM t").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_THAT(rows[0].get<std::int64_t>("v"), IsOkAndHolds(2));
}

// A write that meets another connection's lock waits for it, retrying, until the lock goes or
// the busy time-out has passed; a connection without a time-out fails at once.
TEST(Connection, AWriteWaitsForAnotherConnectionsLockUpToItsBusyTimeOut) {
  using std::chrono::milliseconds;
  parlox_testkit::TempDir dir;
  // A file is needed because each ":memory:" connection has a database of its own and could not
  // contend for a lock.
  const auto path = dir.path() / "state.db";
  auto holder = Connection::open(path, ConnectionOptions{}).value();
  ASSERT_THAT(holder->execute("CREATE TABLE t (v INTEGER)"), IsOk());
  struct Case {
    const char* name;
    milliseconds timeout;
    std::optional<milliseconds> released_after;  // none: held past the time-out
  };
  const Case cases[] = {
      {"released within the time-out", milliseconds(60'000), milliseconds(200)},
      {"held past the time-out", milliseconds(300), std::nullopt},
      {"no time-out", milliseconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionOptions options;
    options.busy_timeout = c.timeout;
    auto writer = Connection::open(path, options).value();
    EXPECT_EQ(writer->busy_timeout(), c.timeout);
    // EXCLUSIVE takes the lock at once, so it is already held when the writer starts.
    ASSERT_THAT(holder->execute("BEGIN EXCLUSIVE"), IsOk());
    std::future<void> release;
    if (c.released_after) {
      // While this task runs, the main thread leaves `holder` alone, so the connection is never
      // used by two threads at once.
      release = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(*c.released_after);
        ASSERT_THAT(holder->execute("COMMIT"), IsOk());
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto written = writer->execute("INSERT INTO t VALUES (1)");
    const auto waited = std::chrono::steady_clock::now() - started;
    if (c.released_after) {
      // Waits until the COMMIT has returned, before the next case uses `holder` again.
      release.get();
      EXPECT_THAT(written, IsOkAndHolds(1));
      EXPECT_GE(waited, *c.released_after);
    } else {
      EXPECT_THAT(written, HasError(Property(&Error::display, HasSubstr("locked"))));
      EXPECT_GE(waited, c.timeout);
      // Ends the holder's transaction, since the next case's BEGIN would fail inside an open one.
      ASSERT_THAT(holder->execute("COMMIT"), IsOk());
    }
  }
}

}  // namespace
}  // namespace parlox_client::store
