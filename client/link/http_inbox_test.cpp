/*
 * Runs reliable_session against a fake node and a real store, then compares what the node saw with
 * what the store holds. The fixture arms a failing state request once the wanted number of cycles
 * has been published, and the resulting network error hands control back to the test. Store, node
 * and link outlive a session, so a second session in the same test stands for a restarted process
 * that meets the traces of the first. Handler effects land in two places: test_calls rows, which
 * need a commit to survive, and the link's in-memory lists, which no rollback touches.
 */
#include "client/link/http_inbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "client/link/http_inbox_state.hpp"
#include "proto/jcs.hpp"
#include "proto/sign.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"
#include "testkit/fake_node_inbox.hpp"

namespace parlox_client::connection {
namespace {

namespace proto = parlox_proto;
using error::Error;
using parlox_testkit::FakeNode;
using parlox_testkit::FakeNodeInbox;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using proto::json::Value;
using proto::time::Timestamp;
using testing::ElementsAre;
using testing::Property;

constexpr const char* kAgent = "alice.owner@node.test";
constexpr const char* kMsg = "msg_01ARZ3NDEKTSV4RRFFQ69G5FAV";

// The link as a test sees it: a real store, the Agent's key and the fake node's endpoint, an
// item inspection that reads only "seq", "notice" and "envelope"."id", and handler calls that
// are written to `test_calls` inside the batch transaction, so only committed calls remain.
class FakeLink : public HttpLink {
 public:
  // The store is held by reference, so it must outlive the link; the identity and the endpoint are
  // moved in and owned.
  FakeLink(store::Store& store, node::Identity identity, config::NodeEndpoint endpoint)
      : store_(store), identity_(std::move(identity)), endpoint_(std::move(endpoint)) {}

  const node::Identity& identity() const override { return identity_; }
  const config::NodeEndpoint& endpoint() const override { return endpoint_; }
  store::Store& store() override { return store_; }
  ReportedStatus status() override { return ReportedStatus{}; }
  // The hook runs after the push, so the count it gets includes the current state: the first
  // publish of a session passes 1.
  void publish(const State& s) override {
    published.push_back(state_text(s));
    if (after_publish) {
      after_publish(published.size());
    }
  }
  Timestamp now() override {
    return now_ms ? Timestamp::from_millis(*now_ms).value() : Timestamp::now();
  }

  // Adds created_at, signs the copy and returns its canonical text. The value must be a JSON
  // object without a created_at of its own, because the member is appended without a lookup. A
  // later `now` gives a different text, which is how a test can tell a re-sealed message from a
  // stored attempt.
  std::expected<std::string, Error> seal(const Value& value, Timestamp now) override {
    Value copy = value;
    copy.if_object()->push_back({"created_at", now.to_string()});
    auto sealed = proto::sign::sign(proto::sign::kEnvelopeDomain, copy, *identity_.key);
    if (!sealed) {
      return std::unexpected(Error::invalid("cannot sign the message"));
    }
    return proto::jcs::canonicalize(*sealed).value();
  }
  // Index 0 is an acceptance and is logged with its recipient state, as in "resolved <id> online";
  // index 1 is an error and is logged with its code.
  void resolve(const std::string& id, std::variant<Acceptance, error::NodeError> v) override {
    calls.push_back(v.index() == 0 ? "resolved " + id + " " + std::get<0>(v).recipient_state
                                   : "resolved " + id + " " + std::get<1>(v).code);
  }
  // Logs the refusal and leaves the outbox row alone, so a refused message is still "pending" when
  // the test looks at it.
  Async<void> refused(const std::string& id, const error::NodeError& refusal) override {
    calls.push_back("refused " + id + " " + refusal.code);
    co_return std::expected<void, Error>{};
  }
  Async<void> on_online() override {
    calls.push_back("online");
    co_return std::expected<void, Error>{};
  }
  // Called inside the transaction that deletes the outbox row, but logged in memory: the entry
  // would remain even if that transaction failed to commit. The text is kept so a test can compare
  // it byte for byte with the stored attempt.
  Async<void> on_sent(store::Transaction&, const std::string& text,
                      const Acceptance& accepted) override {
    calls.push_back("sent " + accepted.id);
    sent_texts.push_back(text);
    co_return std::expected<void, Error>{};
  }
  boost::asio::awaitable<void> on_send_failed(const std::string& id,
                                              const error::NodeError& refusal) override {
    calls.push_back("send_failed " + id + " " + refusal.code);
    co_return;
  }

  // Sorts an item by what it carries: a notice first, then an envelope, else the default kind
  // stays. An envelope counts as a duplicate when its id is already in seen_ids, which `accept`
  // fills, so a range pulled a second time is recognised by what was committed before.
  Async<BatchItem> inspect(const Value& item, Timestamp) override {
    BatchItem out;
    const Value* seq_value = item.get("seq");
    const double* number = seq_value != nullptr ? seq_value->if_number() : nullptr;
    const auto seq = number != nullptr
                         ? std::optional<std::int64_t>(static_cast<std::int64_t>(*number))
                         : std::nullopt;
    // Covers a missing seq, one that is not a number, and zero or below. This is an error of the
    // whole inspection, not a refusal of one item, since without a number the item has no place in
    // the sequence.
    if (!seq || *seq < 1) {
      co_return std::unexpected(Error::network("a delivered item has no sequence number"));
    }
    out.seq = *seq;
    if (const Value* notice = item.get("notice")) {
      out.kind = BatchItem::Kind::kNotice;
      out.notice_kind = *notice->get("kind")->if_string();
      out.detail = notice->get("detail") ? *notice->get("detail") : Value();
      co_return out;
    }
    const Value* envelope = item.get("envelope");
    if (envelope == nullptr) {
      co_return out;  // refused
    }
    out.envelope_id = *envelope->get("id")->if_string();
    auto seen = co_await store_.query("SELECT 1 FROM seen_ids WHERE agent=? AND id=?",
                                      reliable::params(std::string(kAgent), out.envelope_id));
    out.kind = seen && !seen->empty() ? BatchItem::Kind::kDuplicate : BatchItem::Kind::kMessage;
    co_return out;
  }
  // Writes the seen id and the test_calls row in the caller's transaction, so both appear or
  // neither does. Whatever is not a message is written as a notice, so a duplicate passed in here
  // would show up as a stray "notice" row in the tests that compare the whole table.
  Async<void> accept(store::Transaction& tx, BatchItem& item, Timestamp) override {
    const bool message = item.kind == BatchItem::Kind::kMessage;
    if (message) {
      // Without this row the same envelope pulled again would be inspected as a new message and
      // counted twice.
      auto r = co_await tx.execute("INSERT INTO seen_ids(agent,id,expires_at) VALUES(?,?,0)",
                                   reliable::params(std::string(kAgent), item.envelope_id));
      if (!r) {
        co_return std::unexpected(r.error());
      }
    }
    std::string what = message ? "message " + item.envelope_id
                               : "notice " + item.notice_kind + " " + std::to_string(item.seq);
    auto r = co_await tx.execute("INSERT INTO test_calls(what) VALUES(?)", reliable::params(what));
    if (!r) {
      co_return std::unexpected(r.error());
    }
    co_return std::expected<void, Error>{};
  }

  std::vector<std::string> published, calls, sent_texts;
  // Gets the number of states published so far in this session; `session` uses it to plan the
  // stop.
  std::function<void(std::size_t)> after_publish;
  // Empty means the system clock; a value pins the link's time to those milliseconds.
  std::optional<std::uint64_t> now_ms;

 private:
  store::Store& store_;
  node::Identity identity_;
  config::NodeEndpoint endpoint_;
};

class HttpInboxTest : public testing::Test {
 public:  // the case tables arrange through the fixture
  HttpInboxTest()
      : key_(std::make_shared<proto::keys::SigningKey>(
            proto::keys::SigningKey::from_seed(proto::keys::Seed{}))) {}

  // Runs one coroutine to its end on the calling thread and returns its result. `make` is a
  // callable that returns the awaitable; its captures by reference stay valid because the call
  // blocks until the work is done. An exception thrown in the coroutine comes out of get().
  template <typename F>
  auto run(F make) {
    auto result = boost::asio::co_spawn(io_, std::move(make), boost::asio::use_future);
    // An io_context that ran out of work is stopped, and run() would then return at once without
    // doing anything; the restart lets one context serve many calls.
    io_.restart();
    io_.run();
    return result.get();
  }

  void SetUp() override {
    // The public half of the key the link signs with. The same key also gives the kid of the
    // agents row below, so node, store and link have to be changed together.
    fake_.add_agent(kAgent, key_->public_key().bytes());
    inbox_.attach(fake_);
    auto opened = run([&]() { return store::Store::open(dir_.path() / "state.db"); });
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    exec("INSERT INTO agents(address,runtime,kid,key_ref,created_at) VALUES(?,'codex',?,'r',0)",
         {kAgent, key_->kid()});
    // Belongs to the tests, not to the store's own schema; `accept` writes to it, so it must exist
    // before a session runs.
    exec("CREATE TABLE test_calls(what TEXT NOT NULL)");
    link_ = std::make_unique<FakeLink>(
        store_, node::Identity{proto::address::Address::parse(kAgent).value(), key_},
        config::NodeEndpoint{fake_.domain(), fake_.api(), ""});
  }
  void TearDown() override {
    run([&]() -> boost::asio::awaitable<void> { co_await store_.close(); });
  }

  // A failed statement marks the test as failed but returns from this helper alone; the test body
  // carries on.
  void exec(std::string sql, store::Params p = {}) {
    auto r = run([&]() { return store_.execute(sql, p); });
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // Returns the first column of each row as text, integers in decimal, so 3 becomes "3". A failed
  // query, or a value that is neither text nor integer, such as NULL, throws; queries over
  // nullable columns therefore need ifnull.
  std::vector<std::string> texts(std::string sql) {
    auto rows = run([&]() { return store_.query(sql); });
    std::vector<std::string> out;
    for (const auto& row : rows.value()) {
      const auto& v = row.values().at(0).variant();
      out.push_back(std::holds_alternative<std::string>(v)
                        ? std::get<std::string>(v)
                        : std::to_string(std::get<std::int64_t>(v)));
    }
    return out;
  }

  // Runs a session that the fake node ends after `cycles` cycles have gone online.
  std::expected<void, Error> session(std::size_t cycles) {
    // With cycles = 2, the second publish arms the fault, the second cycle still runs on, and the
    // state request of the third one fails.
    link_->after_publish = [this, cycles](std::size_t n) {
      if (n == cycles) {
        inbox_.fail_next("GET", "/v0/messages/state", FakeNodeInbox::Fault::kBefore);
      }
    };
    // The hook compares the list's size with `cycles`, so the count has to start from zero for
    // each session. `calls` is not cleared here; a test that runs several sessions clears it
    // itself.
    link_->published.clear();
    auto result = run([&]() { return reliable_session(*link_); });
    inbox_.clear_faults();  // a stop armed for a cycle that never came
    return result;
  }

  // Matches the kind of error that an injected fault produces, which sets a planned stop apart
  // from an error the test expects by its text or display.
  static auto Ended() { return HasError(Property(&Error::kind, Error::Kind::kNetwork)); }

  // The envelope has neither expires_at nor created_at: the sending step adds the first and `seal`
  // the second. All rows get created_at 0, so they are due at once and order among themselves by
  // id.
  void queue_text(const std::string& id, const std::string& thread) {
    exec("INSERT INTO outbox(id,agent,envelope,created_at) VALUES(?,?,?,0)",
         {id, kAgent,
          R"({"body":{"parts":[{"kind":"text","text":"hi"}]},"from":")" + std::string(kAgent) +
              R"(","hop":0,"id":")" + id + R"(","thread":")" + thread +
              R"(","to":"bob.owner@node.test","type":"text","v":"0.1"})"});
  }

  boost::asio::io_context io_;
  parlox_testkit::TempDir dir_;
  FakeNode fake_;
  FakeNodeInbox inbox_;
  std::shared_ptr<proto::keys::SigningKey> key_;
  store::Store store_;
  // Declared after store_, so it is destroyed first and its reference to the store never dangles.
  std::unique_ptr<FakeLink> link_;
};

const std::string kNotice =
    R"({"notice":{"kind":"blocked","peer":"p.owner@node.test","at":"2026-01-01T00:00:00.000Z",
        "detail":{}}})";

// The gap takes sequence number 2, which is why the notice is expected as number 3. The first
// cycle handles all three; the second pulls from the advanced cursor, finds nothing new and so
// adds no acknowledgement.
TEST_F(HttpInboxTest, ABatchIsProcessedOnceAcknowledgedReportedAndOnline) {
  inbox_.push_item(R"({"envelope":{"id":"msg_a"}})");
  inbox_.push_gap("withdrawn");
  inbox_.push_item(kNotice);

  EXPECT_THAT(session(2), Ended());
  EXPECT_THAT(texts("SELECT what FROM test_calls"),
              ElementsAre("message msg_a", "notice blocked 3"));
  EXPECT_THAT(link_->calls, ElementsAre("online"));  // once per session
  EXPECT_THAT(link_->published, ElementsAre("online", "online"));
  EXPECT_THAT(inbox_.ack_tokens(), ElementsAre("tok-1"));
  EXPECT_EQ(inbox_.acked_seq(), 3);
  // The cursor reached the node intact although it holds ' ', '&' and '='.
  EXPECT_THAT(inbox_.pulled_cursors(), ElementsAre("cur &x=0", "cur &x=3"));
  EXPECT_EQ(inbox_.receiver_statuses().front(),
            R"({"generation":1,"queue":null,"reason":null,"state":"online"})");
  EXPECT_THAT(texts("SELECT last_seq FROM agents"), ElementsAre("3"));
  EXPECT_THAT(texts("SELECT acked FROM reliable_batches"), ElementsAre("1"));
  // The gap has a row here like the two items, while its reason is kept in reliable_gaps.
  EXPECT_THAT(texts("SELECT seq FROM reliable_items ORDER BY seq"), ElementsAre("1", "2", "3"));
  EXPECT_THAT(texts("SELECT reason FROM reliable_gaps"), ElementsAre("withdrawn"));
  EXPECT_THAT(texts("SELECT count(*) FROM reliable_failed_batches"), ElementsAre("0"));
}

TEST_F(HttpInboxTest, ACrashBetweenCommitAndAckIsReconciledWithoutProcessingTwice) {
  inbox_.push_item(R"({"envelope":{"id":"msg_a"}})");
  inbox_.push_item(R"({"envelope":{"id":"msg_b"}})");
  // kBefore fails the request before the node acts on it, so the node records no token while the
  // store has already committed the batch.
  inbox_.fail_next("POST", "/v0/messages/ack", FakeNodeInbox::Fault::kBefore);
  EXPECT_THAT(session(1), Ended());  // the process dies after the commit, before the ack
  EXPECT_THAT(texts("SELECT acked FROM reliable_batches"), ElementsAre("0"));
  EXPECT_THAT(inbox_.ack_tokens(), ElementsAre());

  // The restarted session asks about the receipt (still pending at the node), pulls the range
  // again with a new item, finds the old items already processed and acknowledges the batch;
  // its next cycle learns that the first receipt was superseded.
  inbox_.push_item(R"({"envelope":{"id":"msg_c"}})");
  EXPECT_THAT(session(2), Ended());
  EXPECT_THAT(texts("SELECT what FROM test_calls"),
              ElementsAre("message msg_a", "message msg_b", "message msg_c"));
  // The new pull brought a new token covering all three items; "tok-1" never reached the node.
  EXPECT_THAT(inbox_.ack_tokens(), ElementsAre("tok-2"));
  EXPECT_EQ(inbox_.acked_seq(), 3);
  EXPECT_THAT(inbox_.receipt_requests(), ElementsAre("rcpt/1", "rcpt/1"));
  EXPECT_THAT(texts("SELECT receipt_id || ' ' || state FROM reliable_receipt_states"),
              ElementsAre("rcpt/1 superseded"));
  // Settled for good: not asked again.
  EXPECT_THAT(session(1), Ended());
  // Still the two requests of the earlier session, one for each of its cycles.
  EXPECT_EQ(inbox_.receipt_requests().size(), 2U);
}

TEST_F(HttpInboxTest, ARejectedBatchStaysParkedOnceAndIsNotAcknowledged) {
  inbox_.push_item(R"({"envelope":{"id":"msg_a"}})");
  // Differs from kNotice just in its kind, and that is enough to turn down the whole batch, the
  // valid message before it included.
  inbox_.push_item(R"({"notice":{"kind":"discovery.retry","peer":"p.owner@node.test",
                        "at":"2026-01-01T00:00:00.000Z","detail":{}}})");
  // Nothing was acknowledged, so each attempt meets the same batch again; the single failed row
  // afterwards shows that repeats do not pile up.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_THAT(session(1), HasError(Property(&Error::text, std::string(reliable::kInvalidBatch))));
  }
  EXPECT_THAT(texts("SELECT count(*) FROM reliable_failed_batches"), ElementsAre("1"));
  EXPECT_THAT(texts("SELECT what FROM test_calls"), ElementsAre());
  EXPECT_THAT(texts("SELECT count(*) FROM reliable_batches"), ElementsAre("0"));
  EXPECT_THAT(inbox_.ack_tokens(), ElementsAre());
  // The list is cleared by each session, so this speaks for the last attempt: it ended before
  // going online.
  EXPECT_TRUE(link_->published.empty());
}

// The node's integers reach the store exactly, also above 2^53.
TEST_F(HttpInboxTest, IntegersOfTheReceiverStateStayExact) {
  // This is 2^53 + 1. Passed through a double it would become 9007199254740992, so an exact match
  // proves that the number was not converted on the way.
  inbox_.set_state_member("principal_id", "9007199254740993");
  inbox_.push_item(R"({"envelope":{"id":"msg_a"}})");
  EXPECT_THAT(session(1), Ended());
  EXPECT_THAT(texts("SELECT principal_id FROM reliable_items"), ElementsAre("9007199254740993"));

  // A principal written with a fraction is no integer: the batch is refused as a whole.
  inbox_.set_state_member("principal_id", "9.0");
  inbox_.push_item(R"({"envelope":{"id":"msg_b"}})");
  EXPECT_THAT(session(1), HasError(Property(&Error::text, std::string(reliable::kInvalidBatch))));
  EXPECT_THAT(texts("SELECT what FROM test_calls"), ElementsAre("message msg_a"));
}

TEST_F(HttpInboxTest, HistoryLostEndsTheSessionBeforeAnyPull) {
  inbox_.set_state_member("history_lost", "true");
  EXPECT_THAT(session(1),
              HasError(Property(&Error::display, "history_lost: Owner recovery is required")));
  EXPECT_TRUE(inbox_.pulled_cursors().empty());
}

TEST_F(HttpInboxTest, ASendWhoseReplyWasLostIsFoundAcceptedAndNotPostedAgain) {
  queue_text(kMsg, "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // kAfter lets the node accept the message and then loses the reply, so the node knows the id
  // while the row here stays pending.
  inbox_.fail_next("POST", "/v0/messages", FakeNodeInbox::Fault::kAfter);
  EXPECT_THAT(session(1), Ended());
  const auto attempt = texts("SELECT raw FROM reliable_outbox_attempts");
  ASSERT_EQ(attempt.size(), 1U);
  EXPECT_THAT(attempt[0], testing::HasSubstr(R"("expires_at":")"));
  EXPECT_THAT(texts("SELECT status FROM outbox"), ElementsAre("pending"));

  // Drops the "online" of the first session, so that the list below shows the second one alone.
  link_->calls.clear();
  EXPECT_THAT(session(1), Ended());
  EXPECT_EQ(inbox_.send_posts(), 1);
  EXPECT_THAT(inbox_.accepted_ids(), ElementsAre(kMsg));
  // "sent" comes before "resolved" because the handler runs inside the transaction and the waiter
  // is told after its commit.
  EXPECT_THAT(link_->calls, ElementsAre("online", std::string("sent ") + kMsg,
                                        std::string("resolved ") + kMsg + " online"));
  // The stored attempt is handed on unchanged. Sealing again would have set a new created_at, and
  // the handler would record a text the node never got.
  EXPECT_THAT(link_->sent_texts, ElementsAre(attempt[0]));
  EXPECT_THAT(texts("SELECT count(*) FROM outbox"), ElementsAre("0"));
  EXPECT_THAT(texts("SELECT count(*) FROM reliable_outbox_attempts"), ElementsAre("0"));
}

// A queued row that is not JSON fails alone, as on the WebSocket road: the rows after it are
// still sent, in the same cycle and in every later one.
TEST_F(HttpInboxTest, ADamagedQueuedRowFailsAloneAndTheNextIsSent) {
  const std::string damaged = "msg_01ARZ3NDEKTSV4RRFFQ69G5FA0";
  exec("INSERT INTO outbox(id,agent,envelope,created_at) VALUES(?,?,'{not json',0)",
       {damaged, kAgent});
  queue_text(kMsg, "thr_01ARZ3NDEKTSV4RRFFQ69G5FAV");
  // Rows are sent in created_at order, so moving this one from 0 to 1 puts the damaged row first
  // and shows that the failure does not block what follows.
  exec("UPDATE outbox SET created_at=1 WHERE id=?", {kMsg});
  EXPECT_THAT(session(1), Ended());
  EXPECT_THAT(link_->calls,
              ElementsAre("online", "send_failed " + damaged + " damaged_envelope",
                          "resolved " + damaged + " damaged_envelope", std::string("sent ") + kMsg,
                          std::string("resolved ") + kMsg + " online"));
  // One row is left: the damaged one stays as failed, the accepted one was deleted.
  EXPECT_THAT(texts("SELECT id || ' ' || status || ' ' || error_code FROM outbox"),
              ElementsAre(damaged + " failed damaged_envelope"));
  const auto message = texts("SELECT error_message FROM outbox");
  ASSERT_EQ(message.size(), 1U);
  // Checks the fixed beginning alone, since the rest is the JSON parser's own wording.
  EXPECT_THAT(message[0], testing::StartsWith("a queued message is damaged: "));
}

std::string unsigned_text(const std::string& id) {
  return R"({"body":{"parts":[{"kind":"text","text":"hi"}]},"from":")" + std::string(kAgent) +
         R"(","hop":0,"id":")" + id +
         R"(","thread":"thr_01ARZ3NDEKTSV4RRFFQ69G5FAV","to":"bob.owner@node.test","type":"text","v":"0.1"})";
}

// The cases run in turn on one store and one fake node, so each has its own message id and must
// leave the outbox empty for the next.
TEST_F(HttpInboxTest, SendingOutcomes) {
  struct Case {
    const char* name;
    std::string id;
    // Runs after the message is queued and before the session starts; it gets the fixture and the
    // case's message id.
    std::function<void(HttpInboxTest&, const std::string&)> arrange;
    std::vector<std::string> calls;
    std::string row;  // status and error code afterwards, "" when deleted
  };
  const Case cases[] = {
      {"accepted at the first post",
       "msg_01ARZ3NDEKTSV4RRFFQ69G5FA1",
       [](HttpInboxTest&, const std::string&) {},
       {"online", "sent msg_01ARZ3NDEKTSV4RRFFQ69G5FA1",
        "resolved msg_01ARZ3NDEKTSV4RRFFQ69G5FA1 online"},
       ""},
      {"refused",
       "msg_01ARZ3NDEKTSV4RRFFQ69G5FA2",
       [](HttpInboxTest& t, const std::string&) { t.inbox_.refuse_next_send("rate_limited", 30); },
       {"online", "refused msg_01ARZ3NDEKTSV4RRFFQ69G5FA2 rate_limited"},
       "pending"},
      {"attempt past its deadline, no acceptance known",
       "msg_01ARZ3NDEKTSV4RRFFQ69G5FA3",
       [](HttpInboxTest& t, const std::string& id) {
         // An attempt made in 2001 whose reply never came: its 7 days are long over.
         const auto old = t.link_->seal(proto::json::parse(unsigned_text(id)).value(),
                                        Timestamp::from_millis(1'000'000'000'000).value());
         // The attempt carries no expires_at, so its deadline is created_at plus 604,800,000 ms,
         // that is 1,000,604,800,000. The node knows no acceptance and the clock is past that
         // point, so the row is failed before anything is sealed or posted, and no waiter is told:
         // "online" remains the sole call.
         t.exec("INSERT INTO reliable_outbox_attempts(message_id,raw) VALUES(?,?)",
                {id, old.value()});
       },
       {"online"},
       "failed expired_unknown_acceptance"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("INSERT INTO outbox(id,agent,envelope,created_at) VALUES(?,?,?,0)",
         {c.id, kAgent, unsigned_text(c.id)});
    link_->calls.clear();
    c.arrange(*this, c.id);
    EXPECT_THAT(session(1), Ended());
    EXPECT_EQ(link_->calls, c.calls);
    // In SQL, joining text with NULL gives NULL, so ifnull keeps a row without an error code
    // readable as plain "pending".
    const auto rows = texts("SELECT status || ifnull(' ' || error_code, '') FROM outbox");
    EXPECT_EQ(rows.empty() ? "" : rows[0], c.row);
    // The refused row is still pending here; left in place, it could be picked up by the next
    // case's session.
    exec("DELETE FROM outbox");
  }
  // Counts over all cases: one post that was accepted and one that was refused.
  EXPECT_EQ(inbox_.send_posts(), 2);  // the expired row was never posted
}

}  // namespace
}  // namespace parlox_client::connection
