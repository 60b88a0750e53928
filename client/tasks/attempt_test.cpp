// The local attempt against the stand-in runtime as a real child process: the answer, usage and
// session of each output shape, the failure rows of the outcome table, cancellation and the
// deadline killing the whole process group.
#include "client/tasks/attempt.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/tasks/task_manager.hpp"
#include "proto/jcs.hpp"
#include "runtime/builtin.hpp"
#include "testkit/captured_log.hpp"
#include "testkit/engine_home.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::tasks {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using parlox_testkit::EngineHome;
using parlox_testkit::IsOk;
using parlox_testkit::PeerMessage;
using testing::Contains;
using testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The id task() uses when none is given, and the only id scratch() looks under. A test that
// delivers its task under another id therefore can't use records() or pid_in(), which both read
// below scratch().
constexpr const char* kTaskId = "msg_01HZZZZZZZZZZZZZZZZZZZZZZ1";

// Gives an empty string when the file can't be opened. The polling in pid_in() and the race in
// alive() depend on that, so a missing file must not throw here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether `pid` names a live process (a zombie counts as gone).
bool alive(pid_t pid) {
  // Signal 0 delivers nothing and only checks that the process can be signalled. A zombie still
  // passes this check, which is why the state letter is read as well.
  if (::kill(pid, 0) != 0) {
    return false;
  }
  const std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
  // The command name sits in parentheses and may itself hold spaces or a ')', so the last ')' is
  // the reliable anchor. In "123 (sh) Z 1" it is at index 7 and the state letter at 9. A process
  // that vanished after the kill check leaves empty text, finds no ')' and counts as gone.
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Whether `pid` is gone within ten seconds (a killed process takes a moment to die).
bool gone(pid_t pid) {
  for (int i = 0; i < 1'000 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !alive(pid);
}

// Gives each test an engine with its own home and runs real attempts in it. A test calls use()
// first, so that the engine has a template, then task() to store a row, then attempt() to run it.
// records() and pid_in() read what the child wrote under the scratch directory's tmp.
class AttemptTest : public testing::Test {
 protected:
  // Installs the stand-in as `runtime` and gives the engine that runtime's template.
  void use(const std::string& runtime) {
    const fs::path bin = home_.home() / "bin";
    fs::create_directories(bin);
    // Throws if the link already exists, so one test can install the same runtime twice only after
    // removing the bin directory.
    fs::create_symlink(PARLOX_TEST_FAKE_RUNTIME, bin / runtime);
    auto tmpl = parlox_runtime::builtin::template_(runtime);
    ASSERT_TRUE(tmpl.has_value());
    tmpl->program = (bin / runtime).string();
    home_.engine().tmpl = *tmpl;
  }

  // Records a received L1 task whose text is `text` and gives its row.
  TaskRow task(const std::string& text, const std::string& id = kTaskId) {
    const std::string body = nlohmann::json{{"title", "t"},
                                            {"required_level", "L1"},
                                            {"parts", {{{"kind", "text"}, {"text", text}}}}}
                                 .dump();
    // The task goes in as a peer's message and its row is read back from the engine, so the
    // attempt works on a row as the engine stored it. The checks are EXPECT because ASSERT can't
    // be used in a function that returns a value; a missing row falls back to an empty one.
    EXPECT_THAT(home_.deliver(home_.incoming(PeerMessage("task", *json::parse(body)).with_id(id))),
                IsOk());
    auto row = home_.row(id);
    EXPECT_TRUE(row.has_value());
    return row.value_or(TaskRow{});
  }

  // The default argument is evaluated at each call, so a test that passes no `cancel` gets a fresh
  // one that nobody notifies.
  Outcome attempt(const TaskRow& row, std::chrono::milliseconds limit = std::chrono::seconds(30),
                  std::shared_ptr<async::Notify> cancel = std::make_shared<async::Notify>()) {
    return home_.attempt(row, limit, std::move(cancel));
  }

  fs::path scratch() { return home_.engine().scratch(kTaskId); }
  std::vector<nlohmann::json> records() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(scratch() / "tmp" / "fake-runtime.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  // Waits until `file` beside the records holds a pid.
  pid_t pid_in(const std::string& file) {
    // Polls for up to 30 seconds (3,000 rounds of 10 ms), because the child writes the file at its
    // own pace.
    for (int i = 0; i < 3'000; ++i) {
      const std::string text = read_file(scratch() / "tmp" / file);
      // The closing newline marks a complete write. Without this check a half-written "12" of
      // "1234\n" would be taken for a pid.
      if (!text.empty() && text.back() == '\n') {
        return static_cast<pid_t>(std::stoi(text));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no pid in " << file;
    return -1;
  }

  parlox_testkit::CapturedLog log_;  // before the engine's threads start, after they stop
  EngineHome home_;
};

TEST_F(AttemptTest, EachRuntimeShapeGivesItsAnswerUsageAndSession) {
  for (const std::string runtime : {"claude", "codex"}) {
    SCOPED_TRACE(runtime);
    use(runtime);
    const Outcome out = attempt(task("please answer"));
    EXPECT_EQ(out.state, "completed");
    EXPECT_EQ(out.text, "fake answer from " + runtime);
    EXPECT_FALSE(out.reason.has_value());
    EXPECT_TRUE(out.woke);
    EXPECT_GT(out.millis, 0);
    // The total is the sum of the two counts checked below, 11 input and 7 output tokens.
    EXPECT_EQ(out.tokens, 18);
    ASSERT_TRUE(out.usage.has_value());
    auto usage = nlohmann::json::parse(*parlox_proto::jcs::canonicalize(*out.usage));
    EXPECT_EQ(usage["runtime"], runtime);
    EXPECT_EQ(usage["input_tokens"], 11);
    EXPECT_EQ(usage["output_tokens"], 7);
    EXPECT_EQ(usage["turns"], 1);
    ASSERT_TRUE(out.runtime_session_id.has_value());
    EXPECT_THAT(*out.runtime_session_id, HasSubstr("fake-session-"));
    auto seen = records();
    ASSERT_EQ(seen.size(), 1u);
    // The path is resolved first, since a symlink in the home's path would make it differ from the
    // directory the child recorded.
    EXPECT_EQ(seen[0]["cwd"], fs::canonical(scratch()).string());
    EXPECT_THAT(read_file(scratch() / "runtime.out"), HasSubstr("fake answer from"));
    EXPECT_THAT(seen[0]["argv"].dump(), HasSubstr("please answer"));
    // Both passes use the same task id and so the same scratch directory. Clearing the link, the
    // files and the row lets the second runtime start afresh, and keeps the first one's records
    // out of the count of one above.
    fs::remove_all(home_.home() / "bin");
    fs::remove_all(scratch());
    home_.execute("DELETE FROM tasks");
  }
}

TEST_F(AttemptTest, FailuresFollowTheOutcomeTable) {
  use("claude");
  struct Case {
    const char* name;
    const char* scenario;
    const char* reason;
    std::string_view text;
    bool usage;
  } cases[] = {
      {"failed exit status", "fail", "runtime_error", kNoResult, true},
      {"no answer", "silent", "runtime_error", kNoResult, true},
      {"output that is not JSON", "broken", "runtime_error", kNoResult, true},
      {"a credential in the answer", "leak", "runtime_error", kLeakText, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own id, ending in 01 to 04, so the four tasks stay distinct
    // in the one engine the test shares.
    const Outcome out = attempt(task(std::string("[[fake:") + c.scenario + "]]",
                                     fmt::format("msg_01HZZZZZZZZZZZZZZZZZZZZZ{:02}", ++n)));
    EXPECT_EQ(out.state, "failed");
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(out.text, c.text);
    EXPECT_TRUE(out.woke);
    // Usage is expected even when the output can't be parsed, so a failed run still reports that
    // it took place.
    EXPECT_EQ(out.usage.has_value(), c.usage);
  }
}

TEST_F(AttemptTest, ARuntimeThatSaysWhyItFailedOnlyInItsResultHasItLogged) {
  use("claude");
  const Outcome out = attempt(task("[[fake:error:API Error: 401 invalid x-api-key]]"));
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "runtime_error");
  EXPECT_EQ(out.text, kNoResult);  // the sender learns nothing of this machine's setup
  // The newline straight after "stderr=" makes the match require an empty standard error: the
  // reason can only have come from the result.
  EXPECT_THAT(log_.text(), HasSubstr("the runtime failed task=" + std::string(kTaskId) +
                                     " reason=API Error: 401 invalid x-api-key stderr=\n"));
}

TEST_F(AttemptTest, CancelKillsTheWholeGroupAndStillCollects) {
  use("claude");
  const TaskRow row = task("[[fake:hang]]");
  auto cancel = std::make_shared<async::Notify>();
  // attempt() blocks the test's thread until the run ends, so the cancellation has to come from
  // another one. Waiting for the pid file first makes sure it hits a running child and not the
  // preparation, which ends differently (`woke` is false there).
  std::thread canceller([&] {
    const pid_t pid = pid_in("fake-runtime.pid");
    EXPECT_TRUE(alive(pid));
    cancel->notify();
  });
  const Outcome out = attempt(row, std::chrono::seconds(30), cancel);
  canceller.join();
  EXPECT_EQ(out.state, "canceled");
  EXPECT_TRUE(out.text.empty());
  EXPECT_TRUE(out.woke);
  EXPECT_GT(out.millis, 0);
  EXPECT_TRUE(gone(pid_in("fake-runtime.pid")));
  EXPECT_TRUE(fs::exists(scratch() / "runtime.out"));
  EXPECT_TRUE(fs::exists(scratch() / "runtime.err"));
}

TEST_F(AttemptTest, TheDeadlineGivesTimeout) {
  use("claude");
  // The engine's clock leaps an hour once the runtime hangs, so the deadline falls then and
  // never while a busy machine is still starting the runtime.
  auto leapt = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own share of the flag because the engine belongs to the fixture and
  // outlives this test's locals.
  home_.engine().options.monotonic = [leapt] {
    return Clock::now() + (*leapt ? std::chrono::hours(1) : Clock::duration::zero());
  };
  home_.engine().options.sync_every = std::chrono::milliseconds(20);  // the run looks often
  const TaskRow row = task("[[fake:hang]]");
  pid_t pid = -1;
  std::thread clock([&] {
    pid = pid_in("fake-runtime.pid");
    *leapt = true;
  });
  // Shorter than the one-hour leap, so the leap is certain to pass it, yet far longer than the
  // child needs to start in real time.
  const auto limit = std::chrono::minutes(30);
  const Outcome out = attempt(row, limit);
  clock.join();
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "timeout");
  EXPECT_EQ(out.text, kTimeoutText);
  EXPECT_TRUE(out.woke);
  // The duration follows the replaced clock: the run takes moments in real time but must report at
  // least 1,800,000 ms.
  EXPECT_GE(out.millis, std::chrono::milliseconds(limit).count());
  // pid_in() gives -1 on failure, and kill() reads -1 as every process it may signal, so gone()
  // must not be reached with it.
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}

TEST_F(AttemptTest, AGrandchildLeftBehindDiesWithTheGroup) {
  use("claude");
  const Outcome out = attempt(task("[[fake:grandchild]]"));
  EXPECT_EQ(out.state, "completed");
  // The run itself ends normally here, so this shows that the group is killed after a completed
  // run too, not just on cancellation or timeout.
  EXPECT_TRUE(gone(pid_in("fake-runtime.grandchild")));
}

TEST_F(AttemptTest, ACancellationBeforeTheRuntimeStartsWakesNothing) {
  use("claude");
  auto cancel = std::make_shared<async::Notify>();
  // Notified before anything waits on it, so the test also relies on the notification being kept
  // until the attempt looks.
  cancel->notify();
  const Outcome out = attempt(task("anything"), std::chrono::seconds(30), cancel);
  EXPECT_EQ(out.state, "canceled");
  EXPECT_FALSE(out.woke);
  EXPECT_EQ(out.millis, 0);
  EXPECT_FALSE(fs::exists(scratch() / "tmp" / "fake-runtime.jsonl"));
}

TEST_F(AttemptTest, APreparationFailureNeverStartsTheRuntime) {
  use("claude");
  // The refusal's own words must not reach the outcome, whose text is the fixed kNotStarted.
  home_.launcher().refuse("no way");
  const Outcome out = attempt(task("anything"));
  EXPECT_EQ(out.state, "failed");
  EXPECT_EQ(out.reason, "runtime_error");
  EXPECT_EQ(out.text, kNotStarted);
  EXPECT_FALSE(out.woke);
}

TEST_F(AttemptTest, AQuestionAskedThroughTheToolSocketEndsInputRequired) {
  use("claude");
  home_.engine().settings.program_path = PARLOX_TEST_FAKE_RUNTIME;  // any known path
  const Outcome out = attempt(task("[[fake:ask]]"));
  EXPECT_EQ(out.state, "input_required");
  EXPECT_EQ(out.text, "which colour?");
  EXPECT_FALSE(out.reason.has_value());
  EXPECT_TRUE(out.woke);
  // The socket is gone with the run.
  EXPECT_TRUE(fs::is_empty(home_.home() / "run"));
}

TEST(DecideExit, UsageBeyondTheProtocolsRangeFails) {
  auto tmpl = *parlox_runtime::builtin::template_("claude");
  struct Case {
    const char* name;
    // An integer type is needed to tell the two cases apart: as a double, 2^53 + 1 would round
    // back to 2^53.
    std::uint64_t output;
    const char* state;
  } cases[] = {
      {"2^53 is accepted", kMaxUsage, "completed"},
      {"2^53 + 1 is refused", kMaxUsage + 1, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunExit run;
    run.success = true;
    run.millis = 5;
    // Doubled braces are literal ones to fmt; the single {} takes the count, giving
    // "output_tokens":9007199254740992 in the first case.
    run.stdout_text = fmt::format(
        R"({{"result":"ok","session_id":"s","num_turns":1,"usage":{{"output_tokens":{}}}}})",
        c.output);
    auto decided = decide_exit(tmpl, run, "t");
    // A Deliver has no final state yet. It counts as completed here because that is what a
    // successful delivery makes of it.
    const std::string state =
        std::holds_alternative<Deliver>(decided) ? "completed" : std::get<Outcome>(decided).state;
    EXPECT_EQ(state, c.state);
  }
}

TEST(DecideExit, AFailedRuntimesOwnReasonIsLoggedOnOneBoundedLine) {
  auto tmpl = *parlox_runtime::builtin::template_("claude");
  // 999 bytes, then a three-byte character across the 1,000-byte bound.
  const std::string long_reason = std::string(999, 'x') + "\xe2\x80\x94" + "rest";
  // Each run of control characters, direction overrides and spaces becomes one space: "owned",
  // BEL, newline, ESC, "[2J" is logged as "owned [2J". The long reason has 999 bytes before a
  // three-byte character that would end at byte 1,002, so the whole character is dropped and 999
  // bytes remain.
  struct Case {
    const char* name;
    std::string result;
    std::string logged;
    std::string stderr_text;
  } cases[] = {
      {"plain", "API Error: 529 overloaded", "reason=API Error: 529 overloaded stderr=", ""},
      {"escapes, lines and a direction override",
       "API Error:\x1b]0;owned\x07\n\x1b[2Jgone \u202eevil",
       "reason=API Error: ]0;owned [2Jgone evil stderr=", ""},
      {"cut at a character boundary", long_reason,
       "reason=" + std::string(999, 'x') + " stderr=", ""},
      {"no result", "", "reason= stderr=", ""},
      {"standard error on one line without escapes", "x", "reason=x stderr=warn: ]52;c;cGF5 two",
       "warn: \x1b]52;c;cGF5\x07\ntwo\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line logged by an earlier case can't satisfy the match.
    parlox_testkit::CapturedLog log;
    RunExit run;
    run.success = false;
    run.stdout_text =
        nlohmann::json{{"type", "result"}, {"is_error", true}, {"result", c.result}}.dump();
    run.stderr_text = c.stderr_text;
    const auto failed = std::get<Outcome>(decide_exit(tmpl, run, "t"));
    EXPECT_EQ(failed.text, kNoResult);
    EXPECT_THAT(log.text(), HasSubstr("the runtime failed task=t " + c.logged));
  }
}

TEST(DecideExit, AFailureTheRuntimeReportsFailsTheRunWithItsOwnReasonWhateverTheExitStatus) {
  // The first and fourth cases carry the same text and differ in `is_error`, so the flag decides
  // and not the wording. The result's text goes before the subtype, which serves only when there
  // is no text. For codex the message of the failed turn is logged, not the earlier reconnect
  // notice.
  struct Case {
    const char* name;
    const char* runtime;
    bool success;
    std::string out;
    const char* reason;  // logged; empty: the run completes
  } cases[] = {
      {"claude's error result with exit 0", "claude", true,
       R"({"type":"result","is_error":true,"result":"Not logged in · Please run /login"})",
       "Not logged in · Please run /login"},
      {"claude's error result without text, by its subtype", "claude", true,
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"num_turns":2})",
       "error_max_turns"},
      {"claude's error result with text and a subtype", "claude", true,
       R"({"type":"result","subtype":"success","is_error":true,"result":"Invalid API key"})",
       "Invalid API key"},
      {"claude's answer", "claude", true,
       R"({"type":"result","is_error":false,"result":"Not logged in · Please run /login"})", ""},
      {"codex's failed turn", "codex", false,
       "{\"type\":\"turn.started\"}\n{\"type\":\"error\",\"message\":\"Reconnecting... "
       "1/5\"}\n{\"type\":\"turn.failed\",\"error\":{\"message\":\"unexpected status 401 "
       "Unauthorized: Missing bearer\"}}\n",
       "unexpected status 401 Unauthorized: Missing bearer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    parlox_testkit::CapturedLog log;
    RunExit run;
    run.success = c.success;
    run.stdout_text = c.out;
    run.stderr_text = "Reading additional input from stdin...\n";
    auto decided = decide_exit(*parlox_runtime::builtin::template_(c.runtime), run, "t");
    // An empty reason marks the case that must succeed. It leaves the loop here because a Deliver
    // has no failure to inspect.
    if (*c.reason == '\0') {
      EXPECT_TRUE(std::holds_alternative<Deliver>(decided));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Outcome>(decided));
    const auto& failed = std::get<Outcome>(decided);
    EXPECT_EQ(failed.state, "failed");
    EXPECT_EQ(failed.reason, "runtime_error");
    EXPECT_EQ(failed.text, kNoResult);
    EXPECT_THAT(log.text(), HasSubstr(std::string("the runtime failed task=t reason=") + c.reason +
                                      " stderr=Reading additional input"));
  }
}

TEST(DecideExit, AQuestionWinsOverTheAnswerAndResumeFailuresAreFlagged) {
  auto tmpl = *parlox_runtime::builtin::template_("claude");
  // One run is changed step by step, so each block builds on the fields the previous one left.
  RunExit run;
  run.success = true;
  run.stdout_text = R"({"result":"an answer","session_id":"s"})";
  run.channel.question = "which colour?";
  auto asked = std::get<Outcome>(decide_exit(tmpl, run, "t"));
  EXPECT_EQ(asked.state, "input_required");
  EXPECT_EQ(asked.text, "which colour?");
  EXPECT_FALSE(asked.reason.has_value());

  // Has to be cleared first, since a question would otherwise decide the outcome again.
  run.channel.question.reset();
  run.success = false;
  run.resumed_session = "old";
  auto failed = std::get<Outcome>(decide_exit(tmpl, run, "t"));
  EXPECT_TRUE(failed.resume_failed);
  // The session comes from the output ("s"), not from the one the run tried to resume ("old").
  EXPECT_EQ(failed.runtime_session_id, "s");
  run.resumed_session.reset();
  // The same failure without a resumed session is not flagged, so the flag depends on both
  // conditions.
  EXPECT_FALSE(std::get<Outcome>(decide_exit(tmpl, run, "t")).resume_failed);

  run.success = true;
  // Success with no output still isn't an answer: the result is an Outcome, not a Deliver.
  run.stdout_text.clear();
  auto usage = std::get<Outcome>(decide_exit(tmpl, run, "t")).usage;
  ASSERT_TRUE(usage.has_value());
  // With nothing reported, the token counts are left out rather than given as zero, the turns
  // default to 1 and the duration is the run's own `millis`, here 0. The canonical form sorts the
  // keys, so the text can be compared exactly.
  EXPECT_EQ(*parlox_proto::jcs::canonicalize(*usage),
            R"({"duration_ms":0,"runtime":"claude","turns":1})");
}

}  // namespace
}  // namespace parlox_client::tasks
