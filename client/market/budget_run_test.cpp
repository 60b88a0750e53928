/*
 * Drives budget runs through a test store and a scripted transport, then reads the run and call
 * rows back to see what each outcome left behind. The example configuration reserves 106
 * microcredits under a cap of 106, so one settled call leaves too little for a second; tests that
 * need more room use a cap of 1,000. A hook in the transport lets a test act between reservation
 * and settlement, which is how overlapping calls and a pause in mid-flight are produced.
 */
#include "client/market/budget_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "client/market/evidence.hpp"
#include "client/market/store_fixture.hpp"
#include "proto/base64url.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_chat.hpp"

namespace parlox_client::model_budget {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using testing::HasSubstr;
using testing::Property;

constexpr const char* kAgent = metering::kTestAgent;
// These two texts repeat constants that are private to the implementation file, so rewording a
// message there means changing it here as well.
constexpr const char* kUnverified =
    "model usage or response could not be verified; execution paused for review";
constexpr const char* kRefused =
    "budget unavailable or a prior model call is unresolved; request not sent";

// Positional fields: credential variable, cap, input price 100, cached price 10, output price 400,
// output limit 1,000, and the review flag. The default cap equals the reservation exactly, so a
// fresh run can afford one call and any spending blocks the next.
config::ModelCallBudget example_config(std::uint64_t cap = 106) {
  return config::ModelCallBudget{"OPENROUTER_KEY", cap, 100, 10, 400, 1'000, false};
}

// The id ends up in the call row, where it may not repeat. A test that settles calls in several
// runs must therefore give each reply its own id.
json good_reply(std::string id = "gen-1") { return parlox_testkit::FakeChat::completion(id); }

// Answers with a scripted reply (or failure text) and keeps every body it was given.
class FakeTransport : public Transport {
 public:
  std::function<std::expected<json, std::string>(const json&)> reply =
      [](const json&) -> std::expected<json, std::string> { return good_reply(); };
  std::function<asio::awaitable<void>()> during;  // runs while the call is in flight
  std::vector<std::string> sent;

  asio::awaitable<std::expected<json, std::string>> send(const json& body) override {
    // Recorded before the hook and the reply, so `sent` also counts requests that end in a
    // failure; an empty list proves that nothing went out.
    sent.push_back(body.dump());
    if (during) {
      co_await during();
    }
    co_return reply(body);
  }
};

std::vector<json> hello() { return {json{{"role", "user"}, {"content", "hi"}}}; }

class BudgetRunTest : public metering::StoreFixture {
 protected:
  // The type is written with its namespace because testing::Test has a private member named Run,
  // which would hide it inside a fixture.
  std::expected<model_budget::Run, error::Error> start(
      std::string key, config::ModelCallBudget c = example_config()) {
    return run_async([&]() {
      return model_budget::Run::start(store_, parlox_testkit::identity_of(kAgent, key_), key, c);
    });
  }
  std::expected<Answer, error::Error> call(const model_budget::Run& run, Transport& t,
                                           std::string id, std::vector<json> messages = hello()) {
    return run_async([&]() { return run.call(t, id, messages); });
  }
  // One column of the run row.
  std::string run_text(const std::string& key, const char* column) {
    // A column name cannot be bound as a parameter, so it is joined into the statement; the key is
    // bound.
    return value(std::string("SELECT ") + column + " FROM model_budget_runs WHERE task_id=?",
                 {key});
  }
  // Rows come in call ID order, and a failed query gives an empty list.
  std::vector<store::Row> calls(const std::string& key) {
    auto r = run_async([&]() {
      return store_.query("SELECT * FROM model_budget_calls WHERE task_id=? ORDER BY call_id",
                          {key});
    });
    return r ? std::move(*r) : std::vector<store::Row>{};
  }
};

TEST(BudgetArithmetic, ReservationAndBody) {
  EXPECT_EQ(reservation(example_config()), 106u);  // numerator 105,257,600
  const json body = request_body(
      example_config(),
      json::array({json{{"role", "user"}, {"content", std::string("a\"\n\x01\xc3\xa9/")}}}));
  // Members come out sorted by name. The quote, newline and 0x01 byte are escaped, while the UTF-8
  // letter and the slash are left as they are; the request hash covers exactly these bytes.
  EXPECT_EQ(body.dump(),
            R"({"max_tokens":1000,"messages":[{"content":"a\"\n\u0001é/","role":"user"}],)"
            R"("model":"deepseek/deepseek-v4.1-flash-1017","n":1,"plugins":[],)"
            R"("provider":{"allow_fallbacks":false,"only":["deepinfra/fp8"],)"
            R"("require_parameters":true},"reasoning":{"effort":"none"},"stream":false,)"
            R"("usage":{"include":true}})");
  EXPECT_EQ(example_config().to_json(),
            R"({"credential_env":"OPENROUTER_KEY","budget_microcredits":106,)"
            R"("input_microcredits_per_million":100,"cached_input_microcredits_per_million":10,)"
            R"("output_microcredits_per_million":400,"max_output_tokens":1000,)"
            R"("review_pass":false})");
  // to_json writes its members in a fixed order of its own, so the two forms are compared as
  // parsed values and not as text.
  EXPECT_EQ(json::parse(example_config().to_json()), example_config().json_value());
}

TEST_F(BudgetRunTest, ExampleCallSettlesThenSecondCallIsRefusedAtItsCap) {
  auto run = start("task-1");
  ASSERT_TRUE(run);
  FakeTransport t;
  auto answer = call(*run, t, "call-1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "hello");
  EXPECT_EQ(answer->prompt_tokens, 1000u);
  EXPECT_EQ(answer->completion_tokens, 50u);
  // 800 uncached tokens at 100, 200 cached at 10 and 50 output at 400 give 80,000 + 2,000 +
  // 20,000. The 10 reasoning tokens are already part of the output and add nothing.
  EXPECT_EQ(run_text("task-1", "spent_numerator"), "102000");
  EXPECT_EQ(run_text("task-1", "held"), "0");
  EXPECT_EQ(run_text("task-1", "policy"), example_config().to_json());

  const auto rows = calls("task-1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get<std::string>("status").value_or(""), "observed");
  EXPECT_EQ(rows[0].get<std::string>("provider_id").value_or(""), "gen-1");
  EXPECT_EQ(rows[0].get<std::int64_t>("reserved").value_or(0), 106);
  const std::string text = rows[0].get<std::string>("evidence").value_or("");
  const json ev = json::parse(text);
  ASSERT_EQ(t.sent.size(), 1u);
  // Ties the signed record to the body the transport received: a change between hashing and
  // sending would show up here.
  EXPECT_EQ(ev["request_hash"], evidence::sha256_b64(t.sent[0]));
  EXPECT_EQ(ev["cost_numerator"], 102000);
  EXPECT_EQ(ev["counts"], json::parse(R"({"cached_input":200,"input":1000,"output":50,
                                         "reasoning_included_in_output":10})"));
  // The observation differs from the reservation in phase, time and the five members only.
  json reserved = run->evidence("call-1", "reserved", ev["request_hash"].get<std::string>());
  json trimmed = ev;
  for (const char* m : {"provider_id", "model_observed", "provider_observed", "counts",
                        "cost_numerator", "phase", "timestamp_ms"}) {
    // The same list is erased from both records; erasing a name that the reservation never had
    // does nothing.
    trimmed.erase(m);
    reserved.erase(m);
  }
  EXPECT_EQ(trimmed, reserved);
  EXPECT_EQ(ev["phase"], "observed");
  EXPECT_EQ(ev["billable"], false);
  auto sig = parlox_proto::base64url::decode(rows[0].get<std::string>("signature").value_or(""));
  ASSERT_TRUE(sig && sig->size() == 64);
  parlox_proto::keys::Signature s{};
  std::copy(sig->begin(), sig->end(), s.begin());
  // Verified over the stored text itself, since parsing and dumping it again need not give the
  // bytes that were signed.
  EXPECT_TRUE(key_.public_key().verify(text, s));

  // 106 - 1 spent < 106: refused before sending, and the run is paused for lack of budget.
  EXPECT_THAT(call(*run, t, "call-2"), HasError(Property(&error::Error::display, kRefused)));
  EXPECT_EQ(t.sent.size(), 1u);
  EXPECT_EQ(run_text("task-1", "status"), "budget_paused");
  EXPECT_THAT(run_async([&]() { return run->finish(); }),
              HasError(Property(&error::Error::display, "cannot finish an unresolved budget run")));
}

TEST_F(BudgetRunTest, CapZeroPausesOnFirstCall) {
  // Nothing is spent, but 0 is less than the 106 to be reserved, so the claim fails and the run is
  // paused without a call row.
  auto run = start("task-1", example_config(0));
  ASSERT_TRUE(run);
  FakeTransport t;
  EXPECT_THAT(call(*run, t, "call-1"), HasError(Property(&error::Error::display, kRefused)));
  EXPECT_TRUE(t.sent.empty());
  EXPECT_TRUE(calls("task-1").empty());
  EXPECT_EQ(run_text("task-1", "status"), "budget_paused");
}

TEST_F(BudgetRunTest, CallWhileOneIsReservedChangesNothing) {
  auto run = start("task-1", example_config(1'000));
  ASSERT_TRUE(run);
  FakeTransport inner;
  FakeTransport outer;
  std::optional<std::expected<Answer, error::Error>> nested;
  // Starts a second call while the first holds its 106. The cap of 1,000 would leave room for
  // both, so the refusal comes from `held` alone. The run must also stay active, as pausing it
  // here would keep the outer call from settling.
  outer.during = [&]() -> asio::awaitable<void> {
    nested = co_await run->call(inner, "call-2", hello());
    auto row = co_await store_.query("SELECT status, held FROM model_budget_runs");
    EXPECT_TRUE(row && row->size() == 1);
    if (row && row->size() == 1) {
      EXPECT_EQ((*row)[0].get<std::string>("status").value_or(""), "active");
      EXPECT_EQ((*row)[0].get<std::int64_t>("held").value_or(0), 106);
    }
  };
  EXPECT_THAT(call(*run, outer, "call-1"), IsOk());
  ASSERT_TRUE(nested);
  EXPECT_THAT(*nested, HasError(Property(&error::Error::display, kRefused)));
  EXPECT_TRUE(inner.sent.empty());
  EXPECT_EQ(calls("task-1").size(), 1u);
  EXPECT_THAT(run_async([&]() { return run->finish(); }), IsOk());
  EXPECT_EQ(run_text("task-1", "status"), "completed");
}

TEST_F(BudgetRunTest, RefusedInputRecordsNothing) {
  // The content alone is as long as the whole body may be, so the fields around it push the
  // request over the limit.
  const std::string big(131'072, 'x');
  struct Case {
    const char* name;
    std::string call_id;
    std::vector<json> messages;
    const char* error;
  };
  const Case cases[] = {
      {"third member",
       "c",
       {json{{"role", "user"}, {"content", "x"}, {"name", "n"}}},
       "only bounded text messages are supported"},
      {"other role",
       "c",
       {json{{"role", "tool"}, {"content", "x"}}},
       "only bounded text messages are supported"},
      {"number content",
       "c",
       {json{{"role", "user"}, {"content", 5}}},
       "only bounded text messages are supported"},
      {"call id 129 bytes", std::string(129, 'c'), hello(),
       "only bounded text messages are supported"},
      {"empty call id", "", hello(), "only bounded text messages are supported"},
      {"no messages", "c", {}, "only bounded text messages are supported"},
      {"101 messages", "c", std::vector<json>(101, hello()[0]),
       "only bounded text messages are supported"},
      {"body too large",
       "c",
       {json{{"role", "user"}, {"content", big}}},
       "text request exceeds local size limit"},
  };
  auto run = start("task-1", example_config(1'000));
  ASSERT_TRUE(run);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTransport t;
    EXPECT_THAT(call(*run, t, c.call_id, c.messages),
                HasError(Property(&error::Error::display, c.error)));
    EXPECT_TRUE(t.sent.empty());
  }
  EXPECT_TRUE(calls("task-1").empty());
  EXPECT_EQ(run_text("task-1", "status"), "active");
  // The largest accepted input: 100 messages and a call ID of 128 bytes. Empty content is allowed
  // too.
  FakeTransport t;
  std::vector<json> hundred(100, json{{"role", "system"}, {"content", ""}});
  EXPECT_THAT(call(*run, t, std::string(128, 'c'), hundred), IsOk());
}

TEST_F(BudgetRunTest, BrokenRepliesPauseTheRun) {
  int n = 0;
  for (const auto& c : parlox_testkit::FakeChat::broken_completions()) {
    SCOPED_TRACE(c.name);
    // The answer is checked after the call was settled.
    const bool settled =
        c.failure == "missing text result" || c.failure == "incomplete or unsafe text result";
    // Each case gets its own run and provider id. Some cases settle and store the id, so sharing
    // one would make a later case fail for a different reason.
    const std::string key = "task-" + std::to_string(++n);
    auto run = start(key, example_config(1'000));
    ASSERT_TRUE(run);
    FakeTransport t;
    t.reply = [&](const json&) -> std::expected<json, std::string> {
      json r = good_reply("gen-" + key);
      c.change(r);
      return r;
    };
    EXPECT_THAT(call(*run, t, "call-1"), HasError(Property(&error::Error::display, kUnverified)));
    EXPECT_EQ(run_text(key, "status"), "needs_review");
    EXPECT_EQ(run_text(key, "failure"), c.failure);
    // A bad text is found after settlement, when the reservation has been released. A bad usage
    // report is found before it, so the 106 stay held and the call is 'uncertain'.
    EXPECT_EQ(run_text(key, "held"), settled ? "0" : "106");
    const auto rows = calls(key);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].get<std::string>("status").value_or(""), settled ? "observed" : "uncertain");
  }
  // A cache-write count of 0 passes.
  auto run = start("task-zero-writes", example_config(1'000));
  ASSERT_TRUE(run);
  FakeTransport t;
  t.reply = [](const json&) -> std::expected<json, std::string> {
    json r = good_reply("gen-zero");
    // An int literal is stored as a signed JSON integer, so this also takes the signed branch of
    // the count check. Removing the reasoning count in the same reply shows that it is optional.
    r["usage"]["prompt_tokens_details"]["cache_write_tokens"] = 0;
    r["usage"]["completion_tokens_details"].erase("reasoning_tokens");
    return r;
  };
  EXPECT_THAT(call(*run, t, "call-1"), IsOk());
}

TEST_F(BudgetRunTest, TransportFailureIsOutcomeA) {
  auto run = start("task-1");
  ASSERT_TRUE(run);
  FakeTransport t;
  t.reply = [](const json&) -> std::expected<json, std::string> {
    return std::unexpected("model transport outcome unknown");
  };
  EXPECT_THAT(call(*run, t, "call-1"),
              HasError(Property(&error::Error::display,
                                "model call outcome unknown; reservation retained for review")));
  // The cost is unknown after a transport failure, so the reservation is kept. The transport's own
  // text goes into `failure`, while the caller sees the fixed message.
  EXPECT_EQ(run_text("task-1", "status"), "needs_review");
  EXPECT_EQ(run_text("task-1", "failure"), "model transport outcome unknown");
  EXPECT_EQ(run_text("task-1", "held"), "106");
  EXPECT_EQ(calls("task-1")[0].get<std::string>("status").value_or(""), "uncertain");
  EXPECT_THAT(run_async([&]() { return run->finish(); }),
              HasError(Property(&error::Error::display, "cannot finish an unresolved budget run")));
}

TEST_F(BudgetRunTest, RepeatedProviderIdAndCallId) {
  auto first = start("task-1", example_config(1'000));
  auto second = start("task-2", example_config(1'000));
  ASSERT_TRUE(first && second);
  FakeTransport t;
  ASSERT_THAT(call(*first, t, "call-1"), IsOk());
  // The same call id again fails on the calls table's key: nothing held, nothing sent.
  EXPECT_THAT(call(*first, t, "call-1"),
              HasError(Property(&error::Error::display, HasSubstr("local store: "))));
  // The first call spent 1 microcredit after rounding, so the budget check passes and 106 is
  // claimed. The duplicate row then fails, and the rollback returns `held` to 0 and leaves the run
  // active.
  EXPECT_EQ(run_text("task-1", "held"), "0");
  EXPECT_EQ(run_text("task-1", "status"), "active");
  EXPECT_EQ(t.sent.size(), 1u);
  // One provider reply cannot settle a call of another run.
  EXPECT_THAT(call(*second, t, "call-1"), HasError(Property(&error::Error::display, kUnverified)));
  EXPECT_EQ(run_text("task-2", "status"), "needs_review");
  EXPECT_THAT(run_text("task-2", "failure"), HasSubstr("UNIQUE"));
  EXPECT_EQ(run_text("task-2", "held"), "106");
  // The charge was added before the call row hit the unique provider id. Both belong to one
  // transaction, so the charge is gone as well.
  EXPECT_EQ(run_text("task-2", "spent_numerator"), "0");
}

TEST_F(BudgetRunTest, FinishPauseAndRecover) {
  auto done = start("task-done");
  ASSERT_TRUE(done);
  EXPECT_THAT(run_async([&]() { return done->finish(); }), IsOk());
  EXPECT_THAT(run_async([&]() { return done->finish(); }),
              HasError(Property(&error::Error::display, "cannot finish an unresolved budget run")));
  // Pausing a completed run reports success although no row changes.
  EXPECT_THAT(run_async([&]() { return pause(store_, kAgent, "task-done"); }), IsOk());
  EXPECT_EQ(run_text("task-done", "status"), "completed");

  auto task = start("task-7");
  auto market = start("market:exec-1");
  auto settled = start("task-8", example_config(1'000));
  ASSERT_TRUE(task && market && settled);
  FakeTransport t;
  ASSERT_THAT(call(*settled, t, "call-1"), IsOk());  // settled but never finished
  // Recovery looks at the status and the key prefix, not at the calls. The fully settled task-8 is
  // therefore paused because it was never finished, and the market run is passed over.
  EXPECT_THAT(run_async([&]() { return recover(store_, kAgent); }), IsOk());
  EXPECT_EQ(run_text("task-7", "status"), "needs_review");
  EXPECT_EQ(run_text("task-8", "status"), "needs_review");
  EXPECT_EQ(run_text("market:exec-1", "status"), "active");
  EXPECT_THAT(run_async([&]() { return pause(store_, kAgent, "task-7"); }), IsOk());
  EXPECT_EQ(run_text("task-7", "status"), "needs_review");
  EXPECT_EQ(calls("task-8")[0].get<std::string>("status").value_or(""), "observed");

  // A paused run's reservation keeps counting against its cap.
  auto held = start("task-9", example_config(106));
  ASSERT_TRUE(held);
  FakeTransport hang;
  // The run is paused after the reservation but before the reply arrives. The reply itself is
  // valid, but settlement needs an active run, so its first update matches no row.
  hang.during = [&]() -> asio::awaitable<void> { EXPECT_THAT(co_await held->uncertain(), IsOk()); };
  EXPECT_THAT(call(*held, hang, "call-1"), HasError(Property(&error::Error::display, kUnverified)));
  EXPECT_EQ(run_text("task-9", "failure"), "reservation is no longer active");
  EXPECT_EQ(run_text("task-9", "held"), "106");
  EXPECT_EQ(calls("task-9")[0].get<std::string>("status").value_or(""), "uncertain");
  // With 106 held under a cap of 106, even a millionth of a microcredit of spending is rejected by
  // the table's own constraint, whatever code issues the update.
  auto spend = run_async([&]() {
    return store_.execute("UPDATE model_budget_runs SET spent_numerator=1 WHERE task_id='task-9'");
  });
  EXPECT_THAT(spend, HasError(Property(&error::Error::display, HasSubstr("CHECK"))));
}

TEST_F(BudgetRunTest, StartRefusals) {
  config::ModelCallBudget c = example_config();
  // An output limit of 0 fails validation before the insert, so the same key can still be started
  // below; only the start after that one meets an existing row.
  c.max_output_tokens = 0;
  EXPECT_THAT(start("task-1", c),
              HasError(Property(&error::Error::display,
                                "invalid model-call budget; M0 supports only fixed OpenRouter "
                                "DeepSeek Flash text requests")));
  ASSERT_TRUE(start("task-1"));
  EXPECT_THAT(start("task-1"),
              HasError(Property(&error::Error::display, HasSubstr("local store: "))));
}

}  // namespace
}  // namespace parlox_client::model_budget
