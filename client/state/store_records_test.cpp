/*
 * Checks how agent, peer and outbox rows are mapped, and how outgoing tasks, failed sends and seen
 * ids are recorded, against real SQLite databases. Most tests go through the fixture's with_store,
 * which creates a database file in a temporary directory, inserts two agents, awaits the test's
 * coroutine and closes the store. The coroutine reports its own failures through EXPECT macros, so
 * the fixture checks only that opening and closing went through. The mapping test at the end needs
 * no store: it selects literals on an in-memory connection and feeds the row straight to from_row.
 */
#include "client/state/store_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/state/store.hpp"
#include "proto/envelope.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::store {
namespace {

namespace asio = boost::asio;
namespace proto = parlox_proto;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::ElementsAre;
using testing::Field;
using testing::Optional;

constexpr const char* kAlice = "alice.own@node.example";

// Builds a task envelope from kAlice with a fixed id, thread, hop 2 and collapse key "ck", so that
// only the recipient and the assignee differ between callers. Since the id is shared, rows made
// from several of these envelopes can be told apart only by agent. The tests below compare stored
// columns with these literals, so a change here must be made there too.
proto::envelope::Envelope task_envelope(const std::string& to,
                                        std::optional<std::string> assignee) {
  proto::envelope::Envelope e;
  e.id = proto::id::Id::parse(proto::id::Kind::kMsg, "msg_01JABCDEFGHJKMNPQRSTVWXYZ0").value();
  e.from = proto::address::Address::parse(kAlice).value();
  e.to = proto::address::Recipient::parse(to).value();
  e.thread = proto::id::Id::parse(proto::id::Kind::kThr, "thr_01JABCDEFGHJKMNPQRSTVWXYZ1").value();
  e.hop = 2;
  e.type = proto::message::MessageType::kTask;
  proto::message::Task task;
  task.title = "t";
  task.collapse_key = "ck";
  if (assignee) {
    task.assignee = proto::address::Address::parse(*assignee).value();
  }
  e.body.value = std::move(task);
  return e;
}

class StoreRecords : public testing::Test {
 protected:
  // Opens a fresh store with two agents registered in reverse order, runs `body`, closes.
  template <typename F>
  void with_store(F body) {
    auto done = parlox_testkit::run_async([&]() -> Async<void> {
      auto store = co_await Store::open(dir_.path() / db_);
      if (!store) {
        co_return std::unexpected(store.error());
      }
      // Outbox rows refer to an agent by foreign key, so tests that insert one for kAlice rely on
      // these rows. The insert names neither outbound_only nor last_seq, which leaves both to the
      // table's defaults.
      for (const char* address : {"zed.own@node.example", kAlice}) {
        Params p{address};
        auto r = co_await store->execute(
            "INSERT INTO agents (address, runtime, kid, key_ref, paused, created_at) "
            "VALUES (?, 'codex', 'kid', 'file:k', 1, 1)",
            std::move(p));
        EXPECT_THAT(r, IsOk());
      }
      co_await body(*store);
      co_await store->close();
      co_return std::expected<void, Error>{};
    });
    EXPECT_THAT(done, IsOk());
  }

  // Lists the task columns in the order in which the expected vectors below are written;
  // reordering the SELECT breaks those comparisons. Like any query on the store it needs the
  // connection, so a caller must first hand back a lease it holds.
  static Async<std::vector<Row>> tasks(Store& s) {
    co_return co_await s.query(
        "SELECT agent, peer, thread, direction, state, reason, hop, collapse_key, group_addr, "
        "created_at, ended_at FROM tasks ORDER BY agent");
  }

  parlox_testkit::TempDir dir_;
  // The file name within dir_. A test that calls with_store more than once has to change it
  // between calls, or the second call would open the same file and insert the same two agents
  // again.
  std::string db_ = "state.db";
};

TEST_F(StoreRecords, AgentsSortByAddressAndLookupIsExact) {
  with_store([](Store& s) -> asio::awaitable<void> {
    auto all = co_await s.agents();
    EXPECT_THAT(all,
                IsOkAndHolds(ElementsAre(Field(&AgentRecord::address, kAlice),
                                         Field(&AgentRecord::address, "zed.own@node.example"))));
    // The expected record shows where each value comes from: paused is true because the fixture
    // inserts 1, while outbound_only false and last_seq 0 are the defaults for columns it leaves
    // out.
    auto one = co_await s.agent(kAlice);
    EXPECT_THAT(
        one, IsOkAndHolds(Optional(AgentRecord{kAlice, "codex", "kid", "file:k", true, false, 0})));
    // The address differs from the stored one only in its capital A. The lookup compares case, so
    // it finds nothing, and that is an empty optional and not an error.
    EXPECT_THAT(co_await s.agent("Alice.own@node.example"), IsOkAndHolds(std::nullopt));
  });
}

TEST_F(StoreRecords, OutboxFailedTakesTheRowOutOfTheDueQuery) {
  with_store([](Store& s) -> asio::awaitable<void> {
    Params row{"msg_1", kAlice};
    EXPECT_THAT(co_await s.execute("INSERT INTO outbox (id, agent, envelope, attempts, created_at) "
                                   "VALUES (?, ?, '{}', 2, 1)",
                                   std::move(row)),
                IsOk());
    EXPECT_THAT(co_await s.outbox_failed("msg_1", "not_allowed", "no grant"), IsOk());
    // Failing a message that has no outbox row is a success that changes nothing, so a caller need
    // not check first that the row is still there.
    EXPECT_THAT(co_await s.outbox_failed("msg_unknown", "x", "y"), IsOk());
    auto failed = co_await s.query(
        "SELECT status, attempts, error_code, error_message FROM outbox WHERE id = 'msg_1'");
    // The row went in with 2 attempts and comes out with 3: the failure itself counts as one more
    // attempt, and the code and message are stored beside it.
    EXPECT_THAT(failed,
                IsOkAndHolds(ElementsAre(testing::Property(
                    &Row::values, ElementsAre(SqlValue("failed"), SqlValue(3),
                                              SqlValue("not_allowed"), SqlValue("no grant"))))));
    // The parameters follow the placeholders of kSelectDueOutbox: the agent, the latest
    // next_attempt_at that counts as due, and the row limit. The query takes only rows whose
    // status is 'pending', so the failed message no longer shows up.
    Params due{kAlice, std::int64_t{1'000}, 16};
    auto rows = co_await s.query(kSelectDueOutbox, std::move(due));
    EXPECT_THAT(rows, IsOkAndHolds(testing::IsEmpty()));
  });
}

TEST_F(StoreRecords, TrackOutgoingTaskMovesOnlyPendingRows) {
  struct Step {
    // The state, coalesced flag and time that one call of track_outgoing_task receives.
    const char* state;
    bool coalesced;
    std::uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* before_last;  // state forced before the last step, or nullptr
    // One value for each column that tasks() selects, in that order. The last two are created_at
    // and ended_at: in the coalesced case they are 10, from the first step, and 30, from the step
    // that ended the task.
    std::vector<SqlValue> expected;
  };
  const std::string group = "grp_01JABCDEFGHJKMNPQRSTVWXYZ2@node.example";
  const std::string thread = "thr_01JABCDEFGHJKMNPQRSTVWXYZ1";
  const Case cases[] = {
      {"pending then submitted keeps the first creation time",
       {{"pending_send", false, 10}, {"submitted", false, 20}},
       nullptr,
       {kAlice, "bob.own@node.example", thread, "out", "submitted", nullptr, 2, "ck", nullptr, 10,
        nullptr}},
      {"coalesced ends the task",
       {{"pending_send", false, 10}, {"submitted", true, 30}},
       nullptr,
       {kAlice, "bob.own@node.example", thread, "out", "rejected", "coalesced", 2, "ck", nullptr,
        10, 30}},
      {"a row that moved on is left alone",
       {{"pending_send", false, 10}, {"submitted", false, 20}},
       "working",
       {kAlice, "bob.own@node.example", thread, "out", "working", nullptr, 2, "ck", nullptr, 10,
        nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a database file of its own, so a case starts without the task row that the
    // one before it left.
    db_ = std::string(c.name) + ".db";
    with_store([&](Store& s) -> asio::awaitable<void> {
      auto lease = co_await s.acquire();
      const auto env = task_envelope("bob.own@node.example", std::nullopt);
      for (std::size_t i = 0; i < c.steps.size(); ++i) {
        // Plays the part of a change made between two sends. In the third case the row is forced
        // to "working" just before the second step, so the "submitted" that follows finds a row
        // that is no longer pending and must leave it as it is.
        if (i + 1 == c.steps.size() && c.before_last != nullptr) {
          Params p{c.before_last};
          EXPECT_THAT(co_await lease->execute("UPDATE tasks SET state = ?", std::move(p)), IsOk());
        }
        const Step& st = c.steps[i];
        EXPECT_THAT(
            co_await track_outgoing_task(*lease, kAlice, env, st.state, st.coalesced, st.at),
            IsOk());
      }
      *lease = Lease();
      auto rows = co_await tasks(s);
      EXPECT_THAT(rows, IsOkAndHolds(ElementsAre(testing::Property(
                            &Row::values, testing::ElementsAreArray(c.expected)))));
    });
  }
}

TEST_F(StoreRecords, TrackOutgoingTaskPeerAndGroup) {
  const std::string group = "grp_01JABCDEFGHJKMNPQRSTVWXYZ2@node.example";
  with_store([&](Store& s) -> asio::awaitable<void> {
    auto tx = co_await s.begin();
    // The incoming row of another local agent with the same task id is not touched.
    auto assigned = task_envelope(group, "carol.own@node.example");
    // With an assignee the task's peer is carol, the agent who is to do it, and the group it was
    // sent to is kept in group_addr.
    EXPECT_THAT(co_await track_outgoing_task(*tx, kAlice, assigned, "pending_send", false, 5),
                IsOk());
    auto unassigned = task_envelope(group, std::nullopt);
    // Without an assignee there is nobody else to name, so the group address itself becomes the
    // peer and group_addr stays NULL.
    EXPECT_THAT(co_await track_outgoing_task(*tx, "zed.own@node.example", unassigned,
                                             "pending_send", false, 6),
                IsOk());
    auto text = task_envelope("bob.own@node.example", std::nullopt);
    text.type = proto::message::MessageType::kText;
    text.body.value = proto::message::Text{};
    // This envelope has the id of kAlice's task above but is a text, so tracking it succeeds
    // without a trace. The result below still has two rows, and kAlice's peer is still carol and
    // not bob.
    EXPECT_THAT(co_await track_outgoing_task(*tx, kAlice, text, "pending_send", false, 7), IsOk());
    EXPECT_THAT(co_await tx->commit(), IsOk());
    auto rows = co_await s.query("SELECT agent, peer, group_addr FROM tasks ORDER BY agent");
    EXPECT_THAT(rows,
                IsOkAndHolds(ElementsAre(
                    testing::Property(&Row::values, ElementsAre(SqlValue(kAlice),
                                                                SqlValue("carol.own@node.example"),
                                                                SqlValue(group))),
                    testing::Property(&Row::values, ElementsAre(SqlValue("zed.own@node.example"),
                                                                SqlValue(group), SqlValue())))));
  });
}

TEST_F(StoreRecords, IsSeenIsPerAgent) {
  with_store([](Store& s) -> asio::awaitable<void> {
    Params p{kAlice};
    EXPECT_THAT(
        co_await s.execute("INSERT INTO seen_ids (agent, id, expires_at) VALUES (?, 'msg_seen', 9)",
                           std::move(p)),
        IsOk());
    auto lease = co_await s.acquire();
    // The id is recorded for kAlice alone. Asking for the same id as the other agent, or for
    // another id as kAlice, must both give false, so the lookup has to match on the two columns
    // together.
    EXPECT_THAT(co_await is_seen(*lease, kAlice, "msg_seen"), IsOkAndHolds(true));
    EXPECT_THAT(co_await is_seen(*lease, "zed.own@node.example", "msg_seen"), IsOkAndHolds(false));
    EXPECT_THAT(co_await is_seen(*lease, kAlice, "msg_other"), IsOkAndHolds(false));
  });
}

TEST(StoreRecordMapping, PeerAndPendingRowsMapByName) {
  // The aliases in the SELECT stand in for table columns, since from_row finds its values by
  // column name. No schema is needed, so the in-memory database stays empty.
  auto c = Connection::open(":memory:", ConnectionOptions{}).value();
  auto peer = c->query_optional(
                   "SELECT 'agent' AS kind, 'k1' AS kid, x'0a0b' AS pubkey, "
                   "NULL AS pending_kid")
                  .value();
  // The bytes x'0a0b' arrive as 10 and 11. A NULL pending_kid is allowed here because the field is
  // optional, and it maps to nullopt.
  EXPECT_THAT(PeerRecord::from_row(*peer),
              IsOkAndHolds(PeerRecord{"agent", "k1", Blob{10, 11}, std::nullopt}));
  auto pending = c->query_optional(
                      "SELECT 'a' AS agent, 'p' AS peer, 'k1' AS kid, "
                      "NULL AS pending_kid, 5 AS pending_since")
                     .value();
  // The same NULL is an error in a PendingPeer, whose pending_kid is a plain string. The error
  // names the column.
  EXPECT_THAT(PendingPeer::from_row(*pending),
              parlox_testkit::HasError(
                  testing::Property(&Error::display, "local store: column pending_kid is NULL")));
}

}  // namespace
}  // namespace parlox_client::store
