// The "vexo-bot" executor against a stand-in bot on the App's socket in the Agent's home: the
// request it is handed, the tasks refused before the socket is opened, the reply's limits and
// a blank reply, and a cancellation or the deadline while the bot works.
#include "client/tasks/desktop_bot.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/tasks/attempt.hpp"
#include "client/tasks/task_manager.hpp"
#include "runtime/builtin.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_vexo_bot.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::FakeVexoBot;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::kEnginePeer;
using parlox_testkit::PeerMessage;
using Clock = std::chrono::steady_clock;

// A shared thread and a default task id; tests that deliver several tasks make their own ids, so
// that each one is a separate row.
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
constexpr const char* kThread = "thr_01HZZZZZZZZZZZZZZZZZZZZZZ1";

class DesktopBotTest : public testing::Test {
 protected:
  // Gives the engine the built-in vexo-bot template. EXPECT is used because a constructor cannot
  // use the ASSERT macros, which return from the function.
  DesktopBotTest() {
    auto tmpl = parlox_runtime::builtin::template_("vexo-bot");
    EXPECT_TRUE(tmpl.has_value());
    home_.engine().tmpl = *tmpl;
  }

  // Records a received task with `body` (JSON text) and gives its row.
  TaskRow task(const std::string& body, const std::string& id = kTaskId) {
    // Goes through the real intake, so the row holds what a received message would leave. A
    // missing row is reported as a failure and replaced by an empty one, which keeps the
    // function's return type simple.
    EXPECT_THAT(home_.deliver(home_.incoming(
                    PeerMessage("task", *json::parse(body)).with_id(id).in_thread(kThread))),
                IsOk());
    auto row = home_.row(id);
    EXPECT_TRUE(row.has_value());
    return row.value_or(TaskRow{});
  }
  // `extra` is spliced in between members, so it must be empty or end with a comma, as in
  // `"workspace":"web",`.
  static std::string l4(const std::string& extra = "",
                        const std::string& parts = R"([{"kind":"text","text":"build it"},)"
                                                   R"({"kind":"text","text":"quickly"}])") {
    return R"({"title":"t","required_level":"L4",)" + extra + R"("parts":)" + parts + "}";
  }

  // The defaults give a run 30 seconds and a cancel signal that nobody raises.
  Outcome attempt(const TaskRow& row, std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::shared_ptr<async::Notify> cancel = std::make_shared<async::Notify>()) {
    return home_.attempt(row, limit, std::move(cancel));
  }
  // The handler keeps its own copy of the reply and gives it to each request, whatever the request
  // says.
  void answer(FakeVexoBot::Reply reply) {
    bot_.set_handler([reply](const FakeVexoBot::Request&) { return reply; });
  }
  // A request that was never made fails the test and gives a null value, instead of reading past
  // the end of the list.
  nlohmann::json sent(std::size_t i = 0) {
    const auto requests = bot_.requests();
    if (requests.size() <= i) {
      ADD_FAILURE() << "no request " << i;
      return nullptr;
    }
    return nlohmann::json::parse(requests[i].body);
  }

  // The home is declared before the bot, because the bot is built from its path and must be gone
  // before the home is destroyed.
  EngineHome home_;
  FakeVexoBot bot_{home_.home()};
};

// The answer keeps its leading spaces and final newline, and the outcome carries no reason, usage,
// tokens or parts.
TEST_F(DesktopBotTest, AOneToOneTextTaskAtL4GetsTheBotsUntrimmedAnswer) {
  answer({200, "  the bot's answer\n", {}});
  const Outcome out = attempt(task(l4()));
  EXPECT_EQ(out.state, "completed");
  EXPECT_EQ(out.text, "  the bot's answer\n");
  EXPECT_FALSE(out.reason.has_value());
  EXPECT_TRUE(out.woke);
  EXPECT_FALSE(out.usage.has_value());
  EXPECT_EQ(out.tokens, 0);
  EXPECT_TRUE(out.parts.empty());
  ASSERT_EQ(bot_.requests().size(), 1u);
  EXPECT_EQ(bot_.requests()[0].method, "POST");
  EXPECT_EQ(bot_.requests()[0].target, "/run");
  EXPECT_EQ(bot_.requests()[0].content_type, "application/json");
  auto body = sent();
  // The 30-second limit has already lost a little time when the request is built, so either 29 or
  // 30 is accepted.
  const auto timeout = body["timeout_s"].get<std::uint64_t>();
  EXPECT_GE(timeout, 29u);
  EXPECT_LE(timeout, 30u);
  // Taken out once its range is checked, so that the remaining members can be compared exactly and
  // an extra one would fail.
  body.erase("timeout_s");
  EXPECT_EQ(body, (nlohmann::json{{"agent", kEngineAgent},
                                  {"history", nlohmann::json::array()},
                                  {"kind", "task"},
                                  {"parts", {"build it", "quickly"}},
                                  {"sender", kEnginePeer},
                                  {"task_id", kTaskId},
                                  {"thread", kThread},
                                  {"title", "t"}}));
}

// Each case breaks one condition of bot_may_take. The refusal comes before the history is read or
// the bot is called, so there is no elapsed time and no request.
TEST_F(DesktopBotTest, EveryIneligibleTaskIsRefusedBeforeTheSocketIsOpened) {
  const std::string file =
      std::string(R"([{"kind":"file","att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ7",)") +
      R"("name":"a.png","mime":"image/png","size":3,"sha256":")" + std::string(64, 'a') + R"("}])";
  struct Case {
    const char* name;
    std::string body;
    bool group = false;
    bool validated = false;
    bool budgeted = false;
  } cases[] = {
      {"a file part", l4("", file)},
      {"a data part", l4("", R"([{"kind":"data","data":{"a":1}}])")},
      {"a workspace", l4(R"("workspace":"web",)")},
      {"an output schema", l4(R"("output_schema":{"type":"object"},)")},
      {"a turn limit", l4(R"("limits":{"max_turns":3},)")},
      {"a group thread", l4(), true},
      {"level 1", R"({"title":"t","required_level":"L1","parts":[{"kind":"text","text":"x"}]})"},
      {"level 2", R"({"title":"t","required_level":"L2","parts":[{"kind":"text","text":"x"}]})"},
      {"level 3", R"({"title":"t","required_level":"L3","parts":[{"kind":"text","text":"x"}]})"},
      {"a usage-validated Agent", l4(), false, true},
      {"an Agent with a model-call budget", l4(), false, false, true},
  };
  // Numbers the task ids 01, 02 and so on, so each delivery makes a new row.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& settings = home_.engine().agent_settings;
    // The engine is shared by the cases, so the settings of the previous one are cleared first;
    // otherwise a later case could be refused for the wrong reason.
    settings.usage_validation.reset();
    settings.model_call_budget.reset();
    if (c.validated) {
      settings.usage_validation = config::UsageValidation{1'000, 1, 1, 1, 60};
    }
    if (c.budgeted) {
      settings.model_call_budget = config::ModelCallBudget{"K", 1'000, 100, 10, 400, 1'000, false};
    }
    TaskRow row = task(c.body, fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n));
    // Set on the row after delivery: the task itself arrives as a one-to-one one, and the group
    // address alone makes it ineligible.
    if (c.group) {
      row.group_addr = "grp_01HZZZZZZZZZZZZZZZZZZZZZZ9@node.test";
    }
    const Outcome out = attempt(row);
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "precondition_failed");
    EXPECT_EQ(out.text, kBotRefusal);
    EXPECT_FALSE(out.woke);
    // Zero because the refusal does not go through the code that measures the time since the
    // start.
    EXPECT_EQ(out.millis, 0);
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(bot_.requests().empty());
}

// With 900 ms at most remaining, a limit in whole seconds must be rounded up to 1; rounded down it
// would be 0.
TEST_F(DesktopBotTest, WithLessThanASecondLeftTheBotIsGivenOne) {
  const Outcome out = attempt(task(l4()), std::chrono::milliseconds(900));
  EXPECT_EQ(sent()["timeout_s"], 1);
  // The bot answers at once. A machine too busy to carry that answer within the run's last
  // second ends the run by its deadline instead: rounded up, the client's own limit never
  // ends it first as a lost connection.
  if (out.state != "completed") {
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "timeout");
  }
}

// The size limit is inclusive: 131,072 bytes pass and one more fails. A blank reply fails despite
// its 200 status, with its whitespace kept in the message, and the bytes `ff fe` fail because they
// are not valid UTF-8.
TEST_F(DesktopBotTest, RepliesOutsideTheLimitsFail) {
  struct Case {
    const char* name;
    FakeVexoBot::Reply reply;
    std::optional<std::string> failure;  // none: completed
  } cases[] = {
      {"131,072 bytes", {200, std::string(131'072, 'a'), {}}, std::nullopt},
      {"131,073 bytes", {200, std::string(131'073, 'a'), {}}, "Bot 结果超过限制"},
      {"blank with 200", {200, " \n\t ", {}}, "Vexo Bot 未完成任务 (200 OK)  \n\t "},
      {"a failure status",
       {500, "bot crashed", {}},
       "Vexo Bot 未完成任务 (500 Internal Server Error) bot crashed"},
      {"not text", {200, "\xff\xfe", {}}, "Bot 结果不是文本"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    const Outcome out = attempt(task(l4(), fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n)));
    // No expected failure means the reply must come back byte for byte.
    if (!c.failure) {
      EXPECT_EQ(out.state, "completed");
      EXPECT_EQ(out.text, c.reply.body);
      continue;
    }
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "runtime_error");
    EXPECT_EQ(out.text, *c.failure);
    EXPECT_FALSE(out.woke);
  }
}

// Deleting the socket file leaves the bot with no address to connect to; the failure is reported
// as a runtime error in the bot client's own words.
TEST_F(DesktopBotTest, NoBotSocketIsAConnectionFailure) {
  std::filesystem::remove(home_.home() / "vexo.sock");
  const Outcome out = attempt(task(l4()));
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "runtime_error");
  EXPECT_EQ(out.text, "Vexo Bot 连接中断或超时，请在 Bot 中核对执行记录");
}

// The reply takes 1,500 ms, so in both cases something else ends the wait first: the cancel
// signal, or a 600 ms deadline.
TEST_F(DesktopBotTest, ACancelOrTheDeadlineWhileTheBotWorks) {
  answer({200, "late", std::chrono::milliseconds(1'500)});
  struct Case {
    const char* name;
    bool cancel;
    const char* state;
    std::string text;
  } cases[] = {
      {"cancel", true, "canceled", ""},
      {"deadline", false, "failed", std::string(kTimeoutText)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the helper thread starts, so the thread can recognise this case's request
    // among those of earlier cases.
    const std::size_t before = bot_.requests().size();
    auto cancel = std::make_shared<async::Notify>();
    std::thread canceller([&] {
      // Waits until the bot holds the request, so the cancel hits a running call and not the steps
      // before it. At 1,000 turns of 5 ms it gives up after about five seconds.
      for (int i = 0; i < 1'000 && bot_.requests().size() <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // In the deadline case the thread just ends and leaves the signal untouched.
      if (c.cancel) {
        cancel->notify();
      }
    });
    // The cancel case gets 30 seconds, far more than the reply's delay, so its deadline cannot be
    // what ends it.
    const auto limit =
        c.cancel ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(600);
    const Outcome out =
        attempt(task(l4(), fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n)), limit, cancel);
    // The thread uses this turn's variables by reference, so it must finish before they go out of
    // scope.
    canceller.join();
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.woke);
    // A canceled run reports no time, while a timed-out one reports at least the full limit it was
    // given.
    if (c.cancel) {
      EXPECT_EQ(out.millis, 0);
    } else {
      EXPECT_EQ(out.reason, "timeout");
      EXPECT_GE(out.millis, 600);
    }
  }
}

}  // namespace
}  // namespace parlox_client::tasks
