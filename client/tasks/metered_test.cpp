// The "metered-api" executor against the fake chat-completions provider over TLS: the calls and
// their messages, the review pass, the refusals before any call, the budget run that forbids a
// second attempt, and cancellation or the deadline in the middle of a call.
#include "client/tasks/metered.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/tasks/attempt.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"
#include "runtime/builtin.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_chat.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::EnvGuard;
using parlox_testkit::FakeChat;
using parlox_testkit::IsOk;
using parlox_testkit::PeerMessage;
using Clock = std::chrono::steady_clock;

constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kKeyVar = "PARLOX_TEST_METERED_KEY";
constexpr const char* kKey = "sk-or-v1-metered-test";
constexpr const char* kNoBudget = "本机逐调用预算尚未配置。";
constexpr const char* kNotPlain = "M0 逐调用执行器目前只支持 L1 纯文本任务。";
constexpr const char* kFewTurns = "任务轮数上限不足，未调用模型。";
constexpr const char* kNoAccount = "发布者尚未配置模型 API 账号。";
constexpr const char* kRunExists = "预算记录已存在或无法创建，未重新调用模型。";
constexpr const char* kSlowModel = "模型任务超时；未核对的预留额保留。";

// These lengths stop the build when an edit changes the size of a prompt; an edit of equal length
// still passes.
static_assert(kMeteredSystem.size() == 178);
static_assert(kMeteredReview.size() == 98);

class MeteredTest : public testing::Test {
 protected:
  MeteredTest() {
    auto tmpl = parlox_runtime::builtin::template_("metered-api");
    EXPECT_TRUE(tmpl.has_value());
    home_.engine().tmpl = *tmpl;
    budget(false);
    home_.engine().options.model_provider.origin = chat_.origin();
    // Every completion has an id of its own, as the provider gives them.
    chat_.set_script([this](const FakeChat::Request&) {
      FakeChat::Reply reply;
      reply.pieces = {FakeChat::completion(fmt::format("gen-{}", ++replies_)).dump()};
      // Replies are numbered from 1, so the initial slow_call_ of 0 holds none of them back.
      if (replies_ == slow_call_.load()) {
        reply.delay = std::chrono::seconds(4);
      }
      return reply;
    });
  }

  void budget(bool review) {
    // The settings name the environment variable, not the key itself, which key_ puts into the
    // environment. The last value asks for the review pass.
    home_.engine().agent_settings.model_call_budget =
        config::ModelCallBudget{kKeyVar, 1'000, 100, 10, 400, 1'000, review};
  }

  // Records a received task with `body` (JSON text) and gives its row.
  TaskRow task(const std::string& body, const std::string& id = kTaskId) {
    // The body goes in as a peer's message, so the row under test is one the engine recorded
    // itself. It must be valid JSON, because the parse result is dereferenced unchecked.
    EXPECT_THAT(home_.deliver(home_.incoming(PeerMessage("task", *json::parse(body)).with_id(id))),
                IsOk());
    auto row = home_.row(id);
    EXPECT_TRUE(row.has_value());
    return row.value_or(TaskRow{});
  }
  // The extra text is pasted in front of "parts", so it must be empty or hold whole members with a
  // trailing comma, such as "limits":{"max_turns":2}, in the review test.
  TaskRow plain(const std::string& extra = "", const std::string& id = kTaskId) {
    return task(R"({"title":"t","required_level":"L1",)" + extra +
                    R"("parts":[{"kind":"text","text":"please answer"},)"
                    R"({"kind":"text","text":"briefly"}]})",
                id);
  }

  // Nobody notifies the default Notify, so an attempt without its own ends by itself or at the 30
  // s limit.
  Outcome attempt(const TaskRow& row, std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::shared_ptr<async::Notify> cancel = std::make_shared<async::Notify>()) {
    return home_.attempt(row, limit, std::move(cancel));
  }

  // The duration differs from run to run, so its presence is checked and it is then removed to let
  // the rest be compared exactly. An outcome without usage gives null.
  nlohmann::json usage(const Outcome& out) {
    if (!out.usage) {
      return nullptr;
    }
    auto text = parlox_proto::jcs::canonicalize(*out.usage);
    EXPECT_TRUE(text.has_value());
    auto parsed = nlohmann::json::parse(text.value_or("null"));
    EXPECT_TRUE(parsed.contains("duration_ms"));
    parsed.erase("duration_ms");
    return parsed;
  }
  // Requests count from 0 over the whole test. A missing one records a failure and gives null
  // instead of reading past the end.
  nlohmann::json messages(std::size_t request) {
    const auto requests = chat_.requests();
    if (requests.size() <= request) {
      ADD_FAILURE() << "no request " << request;
      return nullptr;
    }
    return nlohmann::json::parse(requests[request].body)["messages"];
  }
  std::string run_status() {
    auto rows = home_.rows("SELECT status FROM model_budget_runs WHERE task_id = ?", {kTaskId});
    return rows.empty() ? "<none>" : rows[0][0];
  }

  // Members are built in this order, and it matters: the CA must exist before its certificate is
  // written, and the file must be written before SSL_CERT_FILE can point at it. The fake provider
  // signs with the same CA and expects the key that key_ sets.
  parlox_testkit::TempDir trust_dir_;
  parlox_testkit::TestCa ca_ = parlox_testkit::make_test_ca();
  EnvGuard trust_{"SSL_CERT_FILE", trust_dir_.write("ca.pem", ca_.ca_cert_pem).c_str()};
  EnvGuard key_{kKeyVar, kKey};
  FakeChat chat_{ca_, kKey};
  std::atomic<int> replies_{0};
  std::atomic<int> slow_call_{0};  // this reply is held back 4 s
  EngineHome home_;
};

TEST_F(MeteredTest, APlainTextTaskIsAnsweredByOneCall) {
  const Outcome out = attempt(plain());
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(out.text, "hello");
  EXPECT_FALSE(out.reason.has_value());
  EXPECT_FALSE(out.woke);
  EXPECT_TRUE(out.parts.empty());
  EXPECT_EQ(usage(out),
            nlohmann::json::parse(
                R"({"input_tokens":1000,"output_tokens":50,"runtime":"metered-api","turns":1})"));
  EXPECT_EQ(out.tokens, 1050);
  ASSERT_EQ(chat_.requests().size(), 1u);
  EXPECT_TRUE(chat_.requests()[0].bearer_ok);
  // The history is empty here, which leaves the blank line between the two headings. The title and
  // the two text parts follow, each on its own line.
  EXPECT_EQ(messages(0),
            nlohmann::json::array(
                {{{"content", std::string(kMeteredSystem)}, {"role", "system"}},
                 {{"content", "Conversation history:\n\nCurrent task:\nt\nplease answer\nbriefly"},
                  {"role", "user"}}}));
  EXPECT_EQ(run_status(), "completed");
  // The usage recount selects the status observed, so this row is where the figures above come
  // from.
  EXPECT_EQ(
      home_.rows("SELECT call_id, status FROM model_budget_calls WHERE task_id = ?", {kTaskId}),
      (std::vector<std::vector<std::string>>{{"call-1", "observed"}}));
}

TEST_F(MeteredTest, TheReviewPassMakesASecondCallOnTheDraft) {
  budget(true);
  // A limit of 2 is the lowest that admits the review pass. Both calls report 1000 input and 50
  // output tokens, so the sums double: 2000 + 100 = 2100.
  const Outcome out = attempt(plain(R"("limits":{"max_turns":2},)"));
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(usage(out),
            nlohmann::json::parse(
                R"({"input_tokens":2000,"output_tokens":100,"runtime":"metered-api","turns":2})"));
  EXPECT_EQ(out.tokens, 2100);
  ASSERT_EQ(chat_.requests().size(), 2u);
  auto second = messages(1);
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2], (nlohmann::json{{"content", "hello"}, {"role", "assistant"}}));
  EXPECT_EQ(second[3],
            (nlohmann::json{{"content", std::string(kMeteredReview)}, {"role", "user"}}));
  EXPECT_EQ(home_.rows("SELECT call_id FROM model_budget_calls WHERE task_id = ? ORDER BY call_id",
                       {kTaskId}),
            (std::vector<std::vector<std::string>>{{"call-1"}, {"call-2"}}));
}

// Each case spoils one precondition of an otherwise acceptable task, so the text shows which check
// refused it.
TEST_F(MeteredTest, RefusalsCallNothing) {
  const std::string file =
      std::string(R"({"kind":"file","att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ7",)") +
      R"("name":"a.png","mime":"image/png","size":3,"sha256":")" + std::string(64, 'a') + R"("})";
  struct Case {
    const char* name;
    std::string body;
    bool review = false;
    bool no_budget = false;
    bool no_key = false;
    const char* text;
  } cases[] = {
      {"level 2", R"({"title":"t","required_level":"L2","parts":[{"kind":"text","text":"x"}]})",
       false, false, false, kNotPlain},
      {"a file part", R"({"title":"t","required_level":"L1","parts":[)" + file + "]}", false, false,
       false, kNotPlain},
      {"a data part",
       R"({"title":"t","required_level":"L1","parts":[{"kind":"data","data":{"a":1}}]})", false,
       false, false, kNotPlain},
      {"a workspace",
       R"({"title":"t","required_level":"L1","workspace":"web",)"
       R"("parts":[{"kind":"text","text":"x"}]})",
       false, false, false, kNotPlain},
      {"an output schema",
       R"({"title":"t","required_level":"L1","output_schema":{"type":"object"},)"
       R"("parts":[{"kind":"text","text":"x"}]})",
       false, false, false, kNotPlain},
      {"one turn with the review pass",
       R"({"title":"t","required_level":"L1","limits":{"max_turns":1},)"
       R"("parts":[{"kind":"text","text":"x"}]})",
       true, false, false, kFewTurns},
      {"no budget", R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"x"}]})",
       false, true, false, kNoBudget},
      {"no provider key",
       R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"x"}]})", false, false,
       true, kNoAccount},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts a complete budget back first, because an earlier case may have removed it or changed
    // its variable name.
    budget(c.review);
    if (c.no_budget) {
      home_.engine().agent_settings.model_call_budget.reset();
    }
    if (c.no_key) {
      home_.engine().agent_settings.model_call_budget->credential_env = "PARLOX_TEST_NO_SUCH_KEY";
    }
    const std::string id = fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n);
    const Outcome out = attempt(task(c.body, id));
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "precondition_failed");
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.usage.has_value());
    EXPECT_EQ(out.millis, 0);
    EXPECT_FALSE(out.woke);
    // No run may remain, even when only the key is missing, as it would block a later attempt made
    // with the right settings.
    EXPECT_EQ(home_.scalar("SELECT count(*) FROM model_budget_runs WHERE task_id = ?", {id}), 0);
  }
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(MeteredTest, ATurnLimitAboveTheAgentsDefaultGivesWayToTheDefault) {
  budget(true);
  home_.engine().agent_settings.default_max_turns = 1;
  // The 5 asked for is above the default of 1, so the limit becomes 1, below the two calls the
  // review pass needs. Taken as asked, 5 would have allowed both.
  const Outcome out = attempt(plain(R"("limits":{"max_turns":5},)"));
  EXPECT_EQ(out.text, kFewTurns);
  EXPECT_TRUE(chat_.requests().empty());
}

TEST_F(MeteredTest, ASecondAttemptNeverCallsTheModelAgain) {
  const TaskRow row = plain();
  ASSERT_EQ(attempt(row).state, "completed");
  // The row is the same copy as before; what refuses this attempt is the run stored by the first.
  // It returns before the recount, so the first call's usage is not reported again.
  const Outcome again = attempt(row);
  EXPECT_EQ(again.state, "failed");
  EXPECT_EQ(again.reason, "precondition_failed");
  EXPECT_EQ(again.text, kRunExists);
  EXPECT_FALSE(again.usage.has_value());
  EXPECT_EQ(chat_.requests().size(), 1u);
}

// The attempt ends while the second call is in flight, when its cost is unknown. The first call's
// figures must survive, the second must add none, and the run must be left as needs_review.
TEST_F(MeteredTest, ACancelOrTheDeadlineDuringTheSecondCallCountsOnlyConfirmedCalls) {
  struct Case {
    const char* name;
    bool cancel;
    const char* state;
    std::optional<std::string> reason;
    std::string text;
  } cases[] = {
      {"cancel", true, "canceled", std::nullopt, ""},
      {"deadline", false, "failed", "timeout", kSlowModel},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    budget(true);
    // The reply counter runs on across the cases: the first holds back reply 0 + 2 = 2, the next
    // reply 2 + 2 = 4.
    slow_call_ = replies_.load() + 2;
    const std::string id = fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n);
    const std::size_t before = chat_.requests().size();
    auto cancel = std::make_shared<async::Notify>();
    // Waits up to 1000 times 5 ms, about 5 s, for the second request, so that the cancel lands
    // after the first call was answered. In the deadline case the thread only waits.
    std::thread canceller([&] {
      for (int i = 0; i < 1'000 && chat_.requests().size() < before + 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (c.cancel) {
        cancel->notify();
      }
    });
    // The deadline falls while the second reply is held back, and leaves a busy machine time
    // enough for the first.
    const auto limit =
        c.cancel ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(2'000);
    const Outcome out = attempt(plain(R"("limits":{"max_turns":2},)", id), limit, cancel);
    // The thread uses locals of this iteration by reference, so it must end before they do, and
    // destroying a joinable thread would terminate the program.
    canceller.join();
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.woke);
    EXPECT_GT(out.millis, 0);
    EXPECT_EQ(usage(out),
              nlohmann::json::parse(
                  R"({"input_tokens":1000,"output_tokens":50,"runtime":"metered-api","turns":1})"));
    EXPECT_EQ(out.tokens, 1050);
    EXPECT_EQ(chat_.requests().size(), before + 2);
    EXPECT_EQ(home_.rows("SELECT status FROM model_budget_runs WHERE task_id = ?", {id}),
              (std::vector<std::vector<std::string>>{{"needs_review"}}));
  }
}

// The error arrives after the run was started, so unlike the refusals above it leaves a run marked
// needs_review. No call was observed, the recount finds 0, and usage stays absent.
TEST_F(MeteredTest, AFailedCallWithNothingConfirmedCarriesNoUsage) {
  chat_.set_script([](const FakeChat::Request&) {
    FakeChat::Reply reply;
    reply.status = 500;
    reply.pieces = {R"({"error":{"message":"upstream"}})"};
    return reply;
  });
  const Outcome out = attempt(plain());
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "precondition_failed");
  EXPECT_EQ(out.text, "本机逐调用预算不足或用量待核对；后续模型请求已停止，未产生 Vemo 扣费。");
  EXPECT_FALSE(out.usage.has_value());
  EXPECT_EQ(out.tokens, 0);
  EXPECT_FALSE(out.woke);
  EXPECT_EQ(run_status(), "needs_review");
}

}  // namespace
}  // namespace parlox_client::tasks
