/*
 * Runs the journal against a test store and compares what it returns with the rows it leaves. The
 * first test rebuilds the chain from the stored events: digest, link to the event before,
 * signature and amounts. The others cover repeated and shrinking reports, a session carried into a
 * second task, recording after the run has ended, refused starts and rounding. Counts are written
 * in the order input, cached input, output.
 */
#include "client/market/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/market/evidence.hpp"
#include "client/market/store_fixture.hpp"
#include "proto/base64url.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::metering {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using testing::Eq;
using testing::Property;
using testing::StartsWith;

constexpr const char* kAgent = kTestAgent;

class JournalTest : public StoreFixture {
 protected:
  std::expected<Journal, error::Error> start(std::string task,
                                             config::UsageValidation policy = kPolicy,
                                             std::string model = "gpt-test") {
    // The journal's methods are coroutines; `run_async` drives one to its end and hands back the
    // plain result, so the tests read as ordinary sequential code.
    return run_async([&]() {
      return Journal::start(store_, parlox_testkit::identity_of(kAgent, key_), task, model, policy);
    });
  }
  std::expected<Recorded, error::Error> record(Journal& j, std::string id, Counts c) {
    return run_async([&]() { return j.record_cumulative(id, c); });
  }
  std::string text(const store::Row& row, const char* column) {
    // A column that cannot be read shows up as "<missing>" in the failed comparison instead of
    // ending the test.
    return row.get<std::string>(column).value_or("<missing>");
  }

  static constexpr config::UsageValidation kPolicy{10'000, 1'000'000, 100'000, 2'000'000, 60};
};

TEST_F(JournalTest, EventsFormASignedChain) {
  auto j = start("task-1");
  ASSERT_TRUE(j);
  EXPECT_THAT(record(*j, "thr:a:1", {100, 0, 10}), IsOkAndHolds(Recorded::kRecorded));
  EXPECT_THAT(record(*j, "thr:a:2", {300, 100, 20}), IsOkAndHolds(Recorded::kRecorded));
  const auto events =
      rows("SELECT * FROM usage_validation_events WHERE task_id='task-1' ORDER BY ordinal");
  ASSERT_EQ(events.size(), 2u);
  // Starts empty because the first event has no predecessor; each round then leaves its digest for
  // the next event's `previous_hash`.
  std::string previous;
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string normalized = text(events[i], "normalized");
    const json e = json::parse(normalized);
    EXPECT_EQ(events[i].get<std::int64_t>("ordinal").value_or(0), static_cast<int>(i + 1));
    EXPECT_EQ(e["ordinal"], i + 1);
    EXPECT_EQ(e["previous_hash"], previous);
    EXPECT_EQ(e["billable"], false);
    EXPECT_EQ(e["schema"], "vemo.usage-validation.v1");
    EXPECT_EQ(e["model_observed"], nullptr);
    EXPECT_EQ(e["model_declared"], "gpt-test");
    EXPECT_EQ(e["policy"], json::parse(kPolicy.to_json()));
    EXPECT_EQ(e.dump(), normalized);  // canonical: members sorted, no blanks
    EXPECT_EQ(text(events[i], "digest"), evidence::sha256_b64(normalized));
    EXPECT_EQ(text(events[i], "public_key"),
              parlox_proto::base64url::encode(key_.public_key().bytes()));
    auto sig = parlox_proto::base64url::decode(text(events[i], "signature"));
    // The size is asserted before the copy because `s` is a fixed array and a longer signature
    // would be written past its end.
    ASSERT_TRUE(sig && sig->size() == 64);
    parlox_proto::keys::Signature s{};
    std::copy(sig->begin(), sig->end(), s.begin());
    EXPECT_TRUE(key_.public_key().verify(normalized, s));
    previous = text(events[i], "digest");
  }
  // The second event is charged the session's growth; totals at 1M/0.1M/2M per million:
  // 100 + 20 = 120 microcredits, then +100 (uncached) + 10 (cached) + 20 (output).
  const json second = json::parse(text(events[1], "normalized"));
  // Growth from 100/0/10 to 300/100/20: 200 input, of which 100 cached, and 10 output.
  EXPECT_EQ(second["counts"], json::parse(R"({"cached_input":100,"input":200,"output":10})"));
  EXPECT_EQ(second["source_cumulative"],
            json::parse(R"({"cached_input":100,"input":300,"output":20})"));
  // An event carries the run's total so far, 120 + 130, and not only its own 130.
  EXPECT_EQ(second["observed_microcredits"], 250);
  const auto run = rows("SELECT * FROM usage_validation_runs WHERE task_id='task-1'");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(text(run[0], "last_hash"), previous);
  EXPECT_EQ(run[0].get<std::int64_t>("observed_microcredits").value_or(0), 250);
  EXPECT_EQ(text(run[0], "adapter"), "codex-jsonl-turn-v1");
  EXPECT_EQ(text(run[0], "policy"), kPolicy.to_json());
  EXPECT_EQ(j->last_hash(), previous);
  // The session row keeps the member order of `to_json`, unlike the sorted members of the signed
  // event. `record_inner` compares this text literally when it updates the row.
  EXPECT_EQ(text(rows("SELECT counts FROM usage_validation_sessions")[0], "counts"),
            R"({"input":300,"cached_input":100,"output":20})");
}

TEST_F(JournalTest, ReplaysAndDecreases) {
  auto j = start("task-1");
  ASSERT_TRUE(j);
  ASSERT_THAT(record(*j, "s:1", {100, 0, 10}), IsOkAndHolds(Recorded::kRecorded));
  EXPECT_THAT(record(*j, "s:1", {100, 0, 10}), IsOkAndHolds(Recorded::kAlreadyRecorded));
  // The id is known but the stored total has 100 input, not 101, so this is a conflict and not
  // growth.
  EXPECT_THAT(record(*j, "s:1", {101, 0, 10}),
              HasError(Property(&error::Error::display, "conflicting cumulative usage replay")));
  // A new id passes the replay check; the output of 9 against the stored 10 is what gets it
  // refused.
  EXPECT_THAT(record(*j, "s:2", {100, 0, 9}),
              HasError(Property(&error::Error::display, "cumulative usage decreased")));
  EXPECT_THAT(record(*j, "no-colon", {1, 0, 0}),
              HasError(Property(&error::Error::display, "missing source session")));
  EXPECT_EQ(rows("SELECT * FROM usage_validation_events").size(), 1u);
  EXPECT_EQ(j->ordinal(), 1);
}

TEST_F(JournalTest, ResumedSessionIsChargedOnlyItsGrowth) {
  auto first = start("task-1");
  ASSERT_TRUE(first);
  ASSERT_THAT(record(*first, "s:1", {1'000, 0, 100}), IsOk());
  ASSERT_THAT(run_async([&]() { return first->finish("observed"); }), IsOk());
  auto second = start("task-2");
  ASSERT_TRUE(second);
  // The same event id is no replay here, since replays are looked up per task. The session's total
  // of 1000/0/100 does carry over, which leaves 500/200/50 to charge, and the ordinals begin again
  // at 1.
  ASSERT_THAT(record(*second, "s:1", {1'500, 200, 150}), IsOkAndHolds(Recorded::kRecorded));
  const auto e = rows("SELECT normalized FROM usage_validation_events WHERE task_id='task-2'");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(json::parse(text(e[0], "normalized"))["counts"],
            json::parse(R"({"cached_input":200,"input":500,"output":50})"));
  EXPECT_EQ(json::parse(text(e[0], "normalized"))["ordinal"], 1);
}

TEST_F(JournalTest, RecordingAfterFinishKeepsNoRow) {
  auto j = start("task-1");
  ASSERT_TRUE(j);
  ASSERT_THAT(run_async([&]() { return j->finish("observed"); }), IsOk());
  // The run is no longer active, so this call succeeds without changing a row; the status checked
  // at the end is still "observed".
  ASSERT_THAT(run_async([&]() { return j->finish("needs_review"); }), IsOk());
  // The event is inserted before the run's row turns out to be closed, so the empty tables below
  // show that the transaction was rolled back.
  EXPECT_THAT(record(*j, "s:1", {1, 0, 1}),
              HasError(Property(&error::Error::display, "usage run is already finalized")));
  EXPECT_TRUE(rows("SELECT * FROM usage_validation_events").empty());
  EXPECT_TRUE(rows("SELECT * FROM usage_validation_sessions").empty());
  EXPECT_EQ(j->ordinal(), 0);
  EXPECT_EQ(j->last_hash(), "");
  EXPECT_EQ(text(rows("SELECT status FROM usage_validation_runs")[0], "status"), "observed");
}

TEST_F(JournalTest, StartRefusals) {
  ASSERT_TRUE(start("task-1"));
  // The refusal comes from the store, so only the prefix of its text is compared.
  EXPECT_THAT(start("task-1"),
              HasError(Property(&error::Error::display, StartsWith("local store: "))));
  EXPECT_THAT(
      start("task-2", kPolicy, ""),
      HasError(Property(&error::Error::display, "usage validation requires a pinned model")));
  // The second number, the input rate, is zero, which the policy check refuses before a row is
  // written.
  EXPECT_THAT(start("task-3", config::UsageValidation{1, 0, 1, 1, 60}),
              HasError(Property(&error::Error::display,
                                "invalid validation budget, rate or silence timeout")));
}

TEST_F(JournalTest, SmallestChargeRoundsUp) {
  auto j = start("task-1", config::UsageValidation{10, 1, 1, 1, 60});
  ASSERT_TRUE(j);
  // One output token at a rate of 1 per million is a millionth of a microcredit. The stored amount
  // is rounded up to 1, while `total()` holds the unrounded numerator, which also happens to be 1.
  ASSERT_THAT(record(*j, "s:1", {0, 0, 1}), IsOk());
  EXPECT_EQ(rows("SELECT observed_microcredits FROM usage_validation_runs")[0]
                .get<std::int64_t>("observed_microcredits")
                .value_or(-1),
            1);
  EXPECT_TRUE(j->total() == 1);
}

}  // namespace
}  // namespace parlox_client::metering
