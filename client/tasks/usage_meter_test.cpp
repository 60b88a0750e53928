// Usage-validated runs of a stand-in `codex` that prints JSON Lines: the task is charged the
// journal's sums, the meter stops a run by killing its process group, the gate refuses before
// anything is fetched, and the journal's row tells whether the runtime ever started.
#include "client/tasks/usage_meter.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/tasks/attempt.hpp"
#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"
#include "runtime/builtin.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/process_probe.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::kEngineAgent;
using parlox_testkit::PeerMessage;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// One fixed id serves each task here, so a test that loops over cases must delete the rows of one
// case before it delivers the next.
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";
// The head of the answer given for a metered stop; the meter's own failure text follows it
// directly.
constexpr const char* kStopped = "M0 用量/预算验证停止（未产生扣费）：";

std::string lines(std::initializer_list<const char*> events) {
  std::string out;
  for (const char* e : events) {
    out += e;
    out += '\n';
  }
  return out;
}

// One full turn of session "th-1". The usage claims 1,200 input tokens, 200 of them cached, and
// 5,000 output tokens.
const std::string kOneTurn = lines({
    R"({"type":"thread.started","thread_id":"th-1"})",
    R"({"type":"turn.started"})",
    R"({"type":"turn.completed","usage":{"input_tokens":1200,"cached_input_tokens":200,)"
    R"("output_tokens":5000}})",
});

class UsageMeterTest : public testing::Test {
 protected:
  // Sets up a run that the gate lets through: the codex template, a pinned model and a policy with
  // a large budget. In the policy the budget comes first, then three rates, and the silence limit
  // is last.
  UsageMeterTest() {
    auto tmpl = parlox_runtime::builtin::template_("codex");
    EXPECT_TRUE(tmpl.has_value());
    home_.engine().tmpl = *tmpl;
    home_.engine().agent_settings.model = "gpt-5";
    home_.engine().agent_settings.usage_validation =
        config::UsageValidation{1'000'000, 1, 1, 1, 60};
  }

  // The stand-in codex: it notes its pid, prints `output`, writes its answer to the file after
  // "-o", then runs `tail` (a shell line).
  void codex(const std::string& output, const std::string& tail = "") {
    // The pid is written before anything else, so the pid file exists exactly when the script ran.
    // The loop shifts one argument at a time and so finds "-o" wherever it stands. The quoted
    // 'EOF' keeps the shell from expanding anything in the printed JSON.
    const fs::path script = home_.home() / "codex";
    // The stream is a temporary, closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(script) << fmt::format(
        "#!/bin/sh\necho $$ > '{}'\nout=\n"
        "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
        "/bin/cat <<'EOF'\n{}EOF\n[ -n \"$out\" ] && printf 'metered answer' > \"$out\"\n{}\n",
        pid_file().string(), output, tail);
    fs::permissions(script, fs::perms::owner_all);
    home_.engine().tmpl.program = script.string();
  }
  fs::path pid_file() const { return home_.home() / "codex.pid"; }

  // Delivers a task message as a peer would and reads back the stored row, so an attempt starts
  // from what the inbox really keeps. If no row is found the test is marked failed and goes on
  // with an empty one.
  TaskRow task(const std::string& parts = R"([{"kind":"text","text":"go"}])") {
    const std::string body = R"({"title":"t","required_level":"L1","parts":)" + parts + "}";
    EXPECT_THAT(
        home_.deliver(home_.incoming(PeerMessage("task", *json::parse(body)).with_id(kTaskId))),
        IsOk());
    auto row = home_.row(kTaskId);
    EXPECT_TRUE(row.has_value());
    return row.value_or(TaskRow{});
  }

  Outcome attempt(const TaskRow& row) { return home_.attempt(row); }

  // One inner list for each run row, holding just its status. Comparing with {{"observed"}}
  // therefore also checks that there is a single run; an empty result means no run was ever
  // inserted.
  std::vector<std::vector<std::string>> journal_rows() {
    return home_.rows("SELECT status FROM usage_validation_runs WHERE task_id = ?", {kTaskId});
  }

  EngineHome home_;
};

TEST_F(UsageMeterTest, TheTaskIsChargedTheJournalsSumsNotTheRuntimesClaim) {
  // The session was already accounted up to 1,000 output tokens by an earlier task: the run's
  // report of 5,000 in all grew it by 4,000.
  home_.execute("INSERT INTO usage_validation_sessions(agent, session_id, counts) VALUES(?, ?, ?)",
                {kEngineAgent, "th-1", R"({"input":200,"cached_input":0,"output":1000})"});
  codex(kOneTurn);
  const Outcome out = attempt(task());
  EXPECT_EQ(out.state, "completed") << out.text;
  EXPECT_EQ(out.text, "metered answer");
  EXPECT_TRUE(out.woke);
  ASSERT_TRUE(out.usage.has_value());
  auto usage = nlohmann::json::parse(*parlox_proto::jcs::canonicalize(*out.usage));
  // The report less what the session had already accounted: 1,200 - 200 = 1,000 input and 5,000 -
  // 1,000 = 4,000 output.
  EXPECT_EQ(usage["input_tokens"], 1000);
  EXPECT_EQ(usage["output_tokens"], 4000);
  EXPECT_EQ(usage["runtime"], "codex");
  // The sum of the journal's growth, 1,000 + 4,000. That it equals the claimed output is chance;
  // the claim's own total would be 6,200.
  EXPECT_EQ(out.tokens, 5000);
  EXPECT_EQ(out.runtime_session_id, "th-1");
  EXPECT_EQ(journal_rows(), (std::vector<std::vector<std::string>>{{"observed"}}));
  // The runtime's own output was read through the meter and kept as usual.
  std::ifstream kept(home_.engine().scratch(kTaskId) / "runtime.out");
  std::stringstream text;
  text << kept.rdbuf();
  EXPECT_EQ(text.str(), kOneTurn);
}

// The first policy has a budget of 1 and high rates, so the one reported turn overruns it. The
// second has ample budget but a silence limit of 1, and its output never reports usage.
TEST_F(UsageMeterTest, TheMeterStopsTheRunByKillingItsGroup) {
  struct Case {
    const char* name;
    config::UsageValidation policy;
    std::string output;
    const char* failure;
    const char* status;
  } cases[] = {
      {"budget exhausted",
       {1, 1'000'000, 1'000'000, 1'000'000, 60},
       kOneTurn,
       "validation budget exhausted; upstream cost may exceed the cap",
       "budget_exhausted"},
      {"usage silence",
       {1'000'000, 1, 1, 1, 1},
       lines({R"({"type":"thread.started","thread_id":"th-2"})"}),
       "usage silence deadline exceeded",
       "needs_review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.engine().agent_settings.usage_validation = c.policy;
    codex(c.output, "/bin/sleep 30");
    const auto began = Clock::now();
    const Outcome out = attempt(task());
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "precondition_failed");
    EXPECT_EQ(out.text, std::string(kStopped) + c.failure);
    // The runtime did start, unlike in the refusals tested below, so the outcome says so even
    // though it failed.
    EXPECT_TRUE(out.woke);
    EXPECT_GT(out.millis, 0);
    EXPECT_FALSE(out.usage.has_value());
    const pid_t p = parlox_testkit::read_pid(pid_file());
    ASSERT_GT(p, 0);
    EXPECT_TRUE(parlox_testkit::dead(p));
    EXPECT_EQ(journal_rows(), (std::vector<std::vector<std::string>>{{c.status}}));
    // Without this the next case would find two run rows under the same task id, and could read
    // the pid of this case's process. Session counts stay, which does no harm because the next
    // case uses another thread id.
    home_.execute("DELETE FROM usage_validation_events");
    home_.execute("DELETE FROM usage_validation_runs");
    home_.execute("DELETE FROM tasks");
    fs::remove(pid_file());
  }
}

// The task carries a file part, so an attempt that got past the gate would have an attachment to
// fetch. The missing scratch directory, launch and journal row show that it stopped earlier.
TEST_F(UsageMeterTest, TheGateRefusesBeforeAnyFileIsFetched) {
  const std::string file =
      std::string(R"([{"kind":"file","att_id":"att_01HZZZZZZZZZZZZZZZZZZZZZZ7",)") +
      R"("name":"a.png","mime":"image/png","size":3,"sha256":")" + std::string(64, 'a') + R"("}])";
  struct Case {
    const char* name;
    const char* runtime;
    std::optional<std::string> model;
    std::uint64_t budget;
    const char* text;
  } cases[] = {
      {"another runtime", "claude", "gpt-5", 1'000, "M0 计量仅支持固定模型的 Codex JSONL 适配器。"},
      {"no model", "codex", std::nullopt, 1'000, "M0 计量仅支持固定模型的 Codex JSONL 适配器。"},
      {"a zero budget", "codex", "gpt-5", 0, "M0 验证预算为零，未启动模型调用。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.engine().tmpl = *parlox_runtime::builtin::template_(c.runtime);
    home_.engine().agent_settings.model = c.model;
    // Only the budget changes; the rates and silence limit stay valid, so each case has a single
    // ground for refusal.
    home_.engine().agent_settings.usage_validation->budget_microcredits = c.budget;
    const Outcome out = attempt(task(file));
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "precondition_failed");
    EXPECT_EQ(out.text, c.text);
    EXPECT_FALSE(out.woke);
    EXPECT_TRUE(home_.launcher().launches().empty());
    EXPECT_FALSE(fs::exists(home_.engine().scratch(kTaskId)));
    EXPECT_TRUE(journal_rows().empty());
    home_.execute("DELETE FROM tasks");
  }
}

// These policies pass the gate, which looks at the runtime, the presence of a model and a zero
// budget. An empty model counts as present there, so it is the journal's own check that refuses
// it.
TEST_F(UsageMeterTest, AJournalThatCannotStartStartsNoRuntime) {
  struct Case {
    const char* name;
    config::UsageValidation policy;
    std::string model;
    const char* error;
  } cases[] = {
      {"silence limit 0",
       {1'000, 1, 1, 1, 0},
       "gpt-5",
       "invalid validation budget, rate or silence timeout"},
      {"a rate above 10^12",
       {1'000, 1'000'000'000'001, 1, 1, 60},
       "gpt-5",
       "invalid validation budget, rate or silence timeout"},
      {"an empty model", {1'000, 1, 1, 1, 60}, "", "usage validation requires a pinned model"},
  };
  // Written once, since the cases change settings and not the script.
  codex(kOneTurn);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    home_.engine().agent_settings.usage_validation = c.policy;
    home_.engine().agent_settings.model = c.model;
    const Outcome out = attempt(task());
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, "precondition_failed");
    EXPECT_EQ(out.text, std::string("用量日志不可用，未启动模型：") + c.error);
    EXPECT_FALSE(out.woke);
    // The script's first command creates this file, so its absence proves that the script never
    // ran.
    EXPECT_FALSE(fs::exists(pid_file()));
    // The policy is checked before the run row is inserted, so a refused start leaves nothing
    // behind.
    EXPECT_TRUE(journal_rows().empty());
    home_.execute("DELETE FROM tasks");
  }
}

TEST_F(UsageMeterTest, ARuntimeThatCannotStartLeavesTheJournalStartupFailed) {
  codex(kOneTurn);
  // Must follow codex(), which makes the script executable. With no execute bit left, launching it
  // fails.
  fs::permissions(home_.engine().tmpl.program, fs::perms::owner_read | fs::perms::owner_write);
  const Outcome out = attempt(task());
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "runtime_error");
  EXPECT_EQ(out.text, kNotStarted);
  EXPECT_FALSE(out.woke);
  // The run row is inserted before the launch, so a failed launch leaves a row that has to be
  // closed with its own status, not an empty journal.
  EXPECT_EQ(journal_rows(), (std::vector<std::vector<std::string>>{{"startup_failed"}}));
}

}  // namespace
}  // namespace parlox_client::tasks
