/*
 * Exercises the inbox state functions in two layers: pure checks run on literal JSON, and database
 * steps run against a real store in a temporary directory. The pure tests are mostly tables of
 * named cases that call one function per row and compare its verdict. The database tests go
 * through a fixture that drives each coroutine to its end on one io_context, so a test reads as
 * plain sequential code. Reconciliation tests add a map of prepared replies in place of the node
 * and a log of the requested paths, then read the outcome back from the tables.
 */
#include "client/link/http_inbox_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <limits>
#include <map>

#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::connection::reliable {
namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::Property;

// A node reply as the link reads it.
ExactValue json(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value instead of a throw, so the
  // next line can report a typo in a test's JSON together with its text.
  ExactValue v = ExactValue::parse(text, nullptr, false);
  EXPECT_FALSE(v.is_discarded()) << text;
  return v;
}

// An item as the strict parser reads it.
Value strict(std::string_view text) {
  auto v = parlox_proto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  // A failed expectation does not stop the helper, so a default value is returned rather than
  // dereferencing a failed parse.
  return v ? *v : Value();
}

// Matches kind and text together, so an error of the right kind with another message still fails
// the test.
auto NetworkError(const std::string& text) {
  return testing::AllOf(Property(&Error::kind, Error::Kind::kNetwork),
                        Property(&Error::text, text));
}

constexpr std::string_view kAgent = "a.owner@node.test";

// A store opened on the fixture's own io_context, which every step of the test runs on.
class ReliableStoreTest : public testing::Test {
 protected:
  // Runs the awaitable that `make` returns to completion and hands back its result. The call
  // blocks until the work is done, which is why callers may capture their locals and parameters by
  // reference.
  template <typename F>
  auto run_async(F make) {
    auto result = boost::asio::co_spawn(io_, std::move(make), boost::asio::use_future);
    // An io_context whose run() ended for lack of work stays stopped, and a further run() would
    // return at once. Without restart() the second call in a test would never execute its
    // coroutine and get() would wait forever.
    io_.restart();
    io_.run();
    // The future is ready by now because run() returns only after the spawned coroutine has
    // finished; get() also rethrows an exception that escaped it.
    return result.get();
  }

  void SetUp() override {
    auto opened = run_async([&]() { return store::Store::open(dir_.path() / "state.db"); });
    ASSERT_TRUE(opened.has_value());
    store_ = *opened;
    // Registers the address under which the tests below park and store their batches.
    ASSERT_THAT(exec("INSERT INTO agents(address,runtime,kid,key_ref,created_at) "
                     "VALUES(?, 'codex', 'kid', 'ref', 0)",
                     {std::string(kAgent)}),
                IsOk());
  }

  std::expected<std::int64_t, Error> exec(std::string sql, store::Params params = {}) {
    return run_async([&]() { return store_.execute(sql, params); });
  }
  // Reads one integer from the first row; the statement must name that column `n`. A failed query
  // or an empty result gives -1, which no count can equal, so the comparison in the test fails
  // instead of passing by accident.
  std::int64_t count(std::string sql, store::Params params = {}) {
    auto rows = run_async([&]() { return store_.query(sql, params); });
    EXPECT_TRUE(rows.has_value());
    return rows && !rows->empty() ? *(*rows)[0].get<std::int64_t>("n") : -1;
  }

  void TearDown() override {
    // The store is closed on the same io_context while that still exists; members are destroyed
    // only after TearDown.
    run_async([&]() -> boost::asio::awaitable<void> { co_await store_.close(); });
  }

  // Declared first and therefore destroyed last: the store goes before the directory that holds
  // its file, and both go before the context.
  boost::asio::io_context io_;
  parlox_testkit::TempDir dir_;
  store::Store store_;
};

TEST(ReliableState, IntegerIsAWholeNumberInRange) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::int64_t> want;
  };
  // The numbers are kept as text so that their spelling reaches the parser. 9007199254740993 is
  // 2^53 + 1, which a double would round to ...992, so an exact result shows no detour through
  // floating point. 9223372036854775808 is 2^63: it fits an unsigned 64-bit integer but not a
  // signed one, and must be refused rather than wrap to a negative number.
  const Case cases[] = {
      {"whole", "7", 7},
      {"negative", "-3", -3},
      {"fraction", "2.5", std::nullopt},
      {"text", "\"7\"", std::nullopt},
      {"null", "null", std::nullopt},
      {"a whole number written with a fraction", "1.0", std::nullopt},
      {"a whole number written with an exponent", "2e0", std::nullopt},
      {"above 2^53, exact", "9007199254740993", 9007199254740993},
      {"the largest", "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"the smallest", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"one above the largest", "9223372036854775808", std::nullopt},
      {"beyond 64 bits", "18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactValue v = json(c.json);
    EXPECT_EQ(integer(&v), c.want);
  }
  // A null pointer is what `member` gives for a missing key, so the two calls can be chained
  // without a check in between.
  EXPECT_EQ(integer(nullptr), std::nullopt);
}

TEST(ReliableState, NodeGivenPathPartsArePercentEncoded) {
  EXPECT_EQ(pull_path("c-1_2.3~"), "/v0/messages?cursor=c-1_2.3~&limit=100&wait=1");
  // The cursor carries its own `&limit=1`. Encoded as %26 and %3D it stays inside the cursor
  // value, and the request keeps its single limit of 100.
  EXPECT_EQ(pull_path("a b&limit=1#x/%"),
            "/v0/messages?cursor=a%20b%26limit%3D1%23x%2F%25&limit=100&wait=1");
  // Once the slashes are %2F, the dots are part of one longer segment and can stay as they are;
  // only an id that consists of nothing but dots needs them encoded, as below.
  EXPECT_EQ(receipt_path("r/../../x?y"), "/v0/messages/receipts/r%2F..%2F..%2Fx%3Fy");
  EXPECT_EQ(acceptance_path("msg_01"), "/v0/messages/msg_01/acceptance");
  // A dot segment would be folded into the path around it.
  EXPECT_EQ(receipt_path(".."), "/v0/messages/receipts/%2E%2E");
  // A single dot is a segment of its own too, and would otherwise vanish from the path.
  EXPECT_EQ(receipt_path("."), "/v0/messages/receipts/%2E");
}

TEST(ReliableState, FrameChecks) {
  const ExactValue state =
      json(R"({"owner_epoch":2,"generation":3,"acked_seq":5,"principal_id":9})");
  struct Case {
    const char* name;
    std::string batch;
    bool valid;
    bool empty;
  };
  // The rejected receipts each differ from "good" in one field, so a failure points at one check.
  // "good" has no items although its range runs from 5 to 8: whether the seqs fill the range is
  // left to `covers_range`.
  const Case cases[] = {
      {"empty without token", R"({"items":[],"gaps":[],"ack_token":null})", true, true},
      {"empty, token absent", R"({"items":[],"gaps":[]})", true, true},
      {"items without token", R"({"items":[{"seq":6}],"gaps":[],"ack_token":null})", false, false},
      {"gaps not an array", R"({"items":[],"gaps":{},"ack_token":null})", false, false},
      {"good",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":2,
           "generation":3,"scan_through":8,"base_seq":5}})",
       true, false},
      {"base_seq differs from acked_seq",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":2,
           "generation":3,"scan_through":8,"base_seq":4}})",
       false, false},
      {"receipt epoch differs",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":1,
           "generation":3,"scan_through":8,"base_seq":5}})",
       false, false},
      {"receipt generation differs",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":2,
           "generation":4,"scan_through":8,"base_seq":5}})",
       false, false},
      {"receipt id not text",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":1,"owner_epoch":2,
           "generation":3,"scan_through":8,"base_seq":5}})",
       false, false},
      {"scan_through written with a fraction",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":2,
           "generation":3,"scan_through":8.0,"base_seq":5}})",
       false, false},
      {"receipt epoch written with an exponent",
       R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r1","owner_epoch":2e0,
           "generation":3,"scan_through":8,"base_seq":5}})",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_frame(state, json(c.batch));
    if (!c.valid) {
      // Each rejection carries the same text, so the table cannot tell which check fired; the case
      // name is the only hint.
      EXPECT_THAT(got, HasError(NetworkError(std::string(kInvalidBatch))));
      continue;
    }
    ASSERT_TRUE(got.has_value());
    // Two levels are involved: the outer expected says the batch was valid, and the inner optional
    // is absent when there is nothing to store.
    EXPECT_EQ(!got->has_value(), c.empty);
    if (got->has_value()) {
      EXPECT_EQ((*got)->receipt_id, "r1");
      // 5 is both the state's acked_seq and the receipt's base_seq, which have to agree for the
      // frame to be accepted.
      EXPECT_EQ((*got)->acked_seq, 5);
      EXPECT_EQ((*got)->scan_through, 8);
    }
  }
  // A receiver state without an integer epoch takes no batch that carries a token.
  EXPECT_THAT(check_frame(json(R"({"generation":3,"acked_seq":5})"),
                          json(R"({"items":[],"gaps":[],"ack_token":"t","receipt":{"id":"r",
                               "owner_epoch":2,"generation":3,"scan_through":8,"base_seq":5}})")),
              HasError(NetworkError(std::string(kInvalidBatch))));
}

TEST(ReliableState, GapsNeedAnIntegerSeqAndAKnownReason) {
  auto good = check_gaps(json(R"({"gaps":[{"seq":7,"reason":"withdrawn"}]})"));
  ASSERT_TRUE(good.has_value());
  ASSERT_EQ(good->size(), 1U);
  EXPECT_EQ((*good)[0].seq, 7);
  // An unknown reason, a seq given as text and a missing reason. One bad gap fails the whole call;
  // it is not returned with an absent field, though `Gap` could express that.
  for (const char* bad :
       {R"({"gaps":[{"seq":7,"reason":"lost"}]})", R"({"gaps":[{"seq":"7","reason":"expired"}]})",
        R"({"gaps":[{"seq":7}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(check_gaps(json(bad)), HasError(NetworkError(std::string(kInvalidBatch))));
  }
}

TEST(ReliableState, SeqRangeMustBeExactlyCovered) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> seqs;
    std::int64_t acked, scan;
    bool want;
  };
  // With acked 5 and scan_through 8 the required seqs are 6, 7 and 8. {6, 7, 9} has the right
  // count of three and no repeats, so counting alone would let it pass. An empty list for 5..5
  // matches an empty range but is still refused, since scan_through must lie above acked.
  const Case cases[] = {
      {"items 6 and 8 with gap 7", {6, 8, 7}, 5, 8, true},
      {"hole at 7", {6, 8}, 5, 8, false},
      {"repeated 8", {6, 7, 8, 8}, 5, 8, false},
      {"outside the range", {6, 7, 9}, 5, 8, false},
      {"scan_through equal to acked", {}, 5, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(covers_range(c.seqs, c.acked, c.scan), c.want);
  }
}

TEST(ReliableState, NoticeRules) {
  struct Case {
    const char* name;
    std::string notice;
    bool want;
  };
  // Only a text "v" is compared with "0.1"; the number 1 is ignored and the notice passes. Each
  // row needs a text "kind", because the loop dereferences it without a check.
  const Case cases[] = {
      {"plain", R"({"kind":"grant_changed","at":"2026-01-01T00:00:00.000Z","detail":{}})", true},
      {"v 0.1", R"({"kind":"blocked","v":"0.1","at":"2026-01-01T00:00:00.000Z","detail":{}})",
       true},
      {"v number is not a text", R"({"kind":"blocked","v":1,"at":"2026-01-01T00:00:00.000Z",
          "detail":{}})",
       true},
      {"v 0.2", R"({"kind":"blocked","v":"0.2","at":"2026-01-01T00:00:00.000Z","detail":{}})",
       false},
      {"no at", R"({"kind":"blocked","detail":{}})", false},
      {"detail text", R"({"kind":"blocked","at":"2026-01-01T00:00:00.000Z","detail":"x"})", false},
      {"detail absent", R"({"kind":"blocked","at":"2026-01-01T00:00:00.000Z"})", false},
      {"unknown kind", R"({"kind":"discovery.retry","at":"2026-01-01T00:00:00.000Z",
          "detail":{}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value notice = strict(c.notice);
    const Value* detail = notice.get("detail");
    // An absent detail is passed as a default value, which is not an object, so it is refused just
    // like a detail of the wrong kind.
    EXPECT_EQ(
        notice_acceptable(notice, detail ? *detail : Value(), *notice.get("kind")->if_string()),
        c.want);
  }
}

TEST_F(ReliableStoreTest, TheSameBatchIsParkedOnce) {
  // Builds a batch for the range 5 to 8 with a gap at 7. Token, receipt id and items are
  // parameters, so a case can vary what should not count towards identity separately from what
  // should.
  auto batch = [](const char* token, const char* receipt, const char* items) {
    return std::string(R"({"ack_token":")") + token +
           R"(","gaps":[{"reason":"expired","seq":7}],)" + R"("items":)" + items +
           R"(,"receipt":{"base_seq":5,"id":")" + receipt + R"(","scan_through":8}})";
  };
  // The item with seq 8 has no envelope id on purpose: an item without one must still compare
  // equal to itself on a retry.
  const std::string items = R"([{"envelope":{"id":"msg_a"},"seq":6},{"seq":8}])";
  const std::string raw = batch("t1", "r1", items.c_str());
  auto first = run_async([&]() { return park(store_, std::string(kAgent), raw); });
  ASSERT_TRUE(first.has_value());
  // 16 bytes are 128 bits, and at 6 bits per character that takes 22 characters without padding.
  EXPECT_EQ(first->size(), 22U);
  struct Case {
    const char* name;
    std::string raw;
    bool same;
  };
  const Case cases[] = {
      {"the same text", raw, true},
      {"the same text written differently", raw + " ", true},
      {"a new ack token and receipt id", batch("t2", "r2", items.c_str()), true},
      {"another item id", batch("t1", "r1", R"([{"envelope":{"id":"msg_b"},"seq":6},{"seq":8}])"),
       false},
      {"another range", R"({"ack_token":"t1","gaps":[],"items":[],"receipt":{"base_seq":8}})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = run_async([&]() { return park(store_, std::string(kAgent), c.raw); });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again == *first, c.same);
    // For a reused row the id alone proves little, so the stored text is checked too: it must be
    // this case's `raw`, not the one parked first.
    if (c.same) {
      // The newest text of the batch is what stays parked.
      EXPECT_EQ(count("SELECT count(*) AS n FROM reliable_failed_batches WHERE id=? AND raw=?",
                      {*first, c.raw}),
                1);
    } else {
      // Removes the extra row of a differing batch, so later cases compare against the first batch
      // alone and the count after the loop can be exactly 1.
      ASSERT_THAT(run_async([&]() { return unpark(store_, *again); }), IsOk());
    }
  }
  EXPECT_EQ(count("SELECT count(*) AS n FROM reliable_failed_batches"), 1);
  ASSERT_THAT(run_async([&]() { return unpark(store_, *first); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) AS n FROM reliable_failed_batches"), 0);
}

// Adds stored batches and a scripted node to the store fixture. Replies are looked up by request
// path, and each request is logged before the lookup, so a test can check both what was recorded
// and whether the node was asked at all.
class ReconcileTest : public ReliableStoreTest {
 protected:
  // Stores a batch without any receipt state, which reconciliation treats as still to be settled.
  // The raw text holds the id and scan_through 8 that a reply has to repeat to be accepted.
  void store_batch(const std::string& receipt, std::int64_t epoch, std::int64_t generation) {
    ASSERT_THAT(exec("INSERT INTO reliable_batches(agent,receipt_id,owner_epoch,generation,raw) "
                     "VALUES(?,?,?,?,?)",
                     {std::string(kAgent), receipt, epoch, generation,
                      R"({"receipt":{"id":")" + receipt + R"(","scan_through":8}})"}),
                IsOk());
  }
  std::expected<void, Error> reconcile(const ExactValue& state) {
    FetchReceipt fetch = [this](std::string path) -> store::Async<ExactValue> {
      asked_.push_back(path);
      auto it = replies_.find(path);
      if (it == replies_.end()) {
        // An unprepared path ends in a network error, not in an "unknown_receipt" refusal, so an
        // unexpected request makes reconciliation fail instead of quietly recording "unavailable".
        co_return std::unexpected(Error::network("no reply"));
      }
      co_return it->second;
    };
    return run_async(
        [&]() { return reconcile_receipts(store_, std::string(kAgent), state, fetch); });
  }
  // The recorded state of a receipt, or an empty string when there is no row; the tests use the
  // empty string to show that nothing was recorded.
  std::string state_of(const std::string& receipt) {
    auto rows = run_async([&]() {
      return store_.query("SELECT state FROM reliable_receipt_states WHERE receipt_id=?",
                          {receipt});
    });
    return rows && !rows->empty() ? *(*rows)[0].get<std::string>("state") : "";
  }

  std::map<std::string, std::expected<ExactValue, Error>> replies_;
  std::vector<std::string> asked_;
  // Matches batches stored with epoch 2 and generation 3; a batch with other numbers counts as
  // outdated.
  ExactValue state_ = json(R"({"owner_epoch":2,"generation":3})");
};

TEST_F(ReconcileTest, ReceiptStatesAreRecorded) {
  struct Case {
    const char* name;
    std::expected<ExactValue, Error> reply;
    std::string want;
    bool acked;
  };
  const Case cases[] = {
      {"acked", json(R"({"receipt_id":"R","state":"acked","scan_through":8})"), "acked", true},
      {"pending", json(R"({"receipt_id":"R","state":"pending","scan_through":8})"), "pending",
       false},
      {"superseded", json(R"({"receipt_id":"R","state":"superseded","scan_through":8})"),
       "superseded", false},
      {"unknown receipt", std::unexpected(Error::node({std::nullopt, "unknown_receipt", "", 404})),
       "unavailable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(exec("DELETE FROM reliable_batches"), IsOk());
    // The state row has to go as well as the batch: the same receipt id returns in each case, and
    // a settled state left behind would keep the node from being asked.
    ASSERT_THAT(exec("DELETE FROM reliable_receipt_states"), IsOk());
    store_batch("R", 2, 3);
    // `emplace` does not replace an existing key, so without clearing the map the first case's
    // reply would answer for the later ones too.
    replies_.clear();
    replies_.emplace(receipt_path("R"), c.reply);
    ASSERT_THAT(reconcile(state_), IsOk());
    EXPECT_EQ(state_of("R"), c.want);
    // Reads the acked flag through the counting helper by naming it `n`. Only the "acked" reply
    // may set it; "superseded" and "unavailable" settle the receipt but leave the batch
    // unacknowledged.
    EXPECT_EQ(count("SELECT acked AS n FROM reliable_batches WHERE receipt_id='R'"),
              c.acked ? 1 : 0);
  }
  // Only a "pending" receipt is asked about again.
  asked_.clear();
  // The store still holds "R" as "unavailable" from the last case, so this run has nothing left to
  // ask.
  ASSERT_THAT(reconcile(state_), IsOk());
  EXPECT_TRUE(asked_.empty());
}

TEST_F(ReconcileTest, PendingIsAskedAgainAndOtherEpochsAreInvalidatedWithoutAsking) {
  store_batch("P", 2, 3);
  // Same generation but epoch 1 against the state's 2: one differing number is enough to
  // invalidate.
  store_batch("OLD", 1, 3);
  replies_.emplace(receipt_path("P"), json(R"({"receipt_id":"P","state":"pending",
                                               "scan_through":8})"));
  ASSERT_THAT(reconcile(state_), IsOk());
  ASSERT_THAT(reconcile(state_), IsOk());
  // Two runs give two requests for "P" and none for "OLD", so "pending" stays open while
  // "invalidated" is reached without a request.
  EXPECT_EQ(asked_, (std::vector<std::string>{receipt_path("P"), receipt_path("P")}));
  EXPECT_EQ(state_of("OLD"), "invalidated");

  // A state without an integer generation invalidates every unsettled batch.
  asked_.clear();
  // "P" is still pending here and its prepared reply is still in the map; the empty log shows that
  // the missing generation decided before any request.
  ASSERT_THAT(reconcile(json(R"({"owner_epoch":2})")), IsOk());
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(state_of("P"), "invalidated");
}

TEST_F(ReconcileTest, AMismatchingReceiptOrAnotherRefusalEndsIt) {
  store_batch("R", 2, 3);
  const std::string mismatch = "receipt recovery does not match the durable batch";
  struct Case {
    const char* name;
    std::expected<ExactValue, Error> reply;
    testing::Matcher<std::expected<void, Error>> want;
  };
  // The first three replies parse but disagree with the stored id, its scan_through 8 or the known
  // states. In the last one "unavailable" is the node's refusal code, not the receipt state of the
  // same name: only "unknown_receipt" is turned into a state, and other refusals are passed on as
  // they came.
  const Case cases[] = {
      {"other id", json(R"({"receipt_id":"X","state":"acked","scan_through":8})"),
       HasError(NetworkError(mismatch))},
      {"other scan_through", json(R"({"receipt_id":"R","state":"acked","scan_through":9})"),
       HasError(NetworkError(mismatch))},
      {"unknown state", json(R"({"receipt_id":"R","state":"gone","scan_through":8})"),
       HasError(NetworkError(mismatch))},
      {"other refusal", std::unexpected(Error::node({std::nullopt, "unavailable", "", 503})),
       HasError(Property(&Error::kind, Error::Kind::kNode))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    replies_.clear();
    replies_.emplace(receipt_path("R"), c.reply);
    EXPECT_THAT(reconcile(state_), c.want);
    // A failed run must record nothing. That keeps the batch unsettled for a later try, and it is
    // also why one stored batch serves all four cases without a reset.
    EXPECT_EQ(state_of("R"), "");
  }
}

}  // namespace
}  // namespace parlox_client::connection::reliable
