/*
 * Runs the solver, directly and through the discovery entry, against a fake runtime symlinked
 * under a runtime's name, and against a fake bot served from the home. The fixtures own a
 * temporary home and a recording launcher, so a test runs one coroutine to its end and then checks
 * the outcome, what was launched and that no scratch is left. Markers in the prompt, such as
 * [[fake:hang]], choose how the fake runtime behaves. The symlink must exist before a run starts,
 * because the template's program is pointed at it.
 */
#include "client/daemon/runtime_solver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "client/async/race.hpp"
#include "proto/json.hpp"
#include "runtime/apc.hpp"
#include "runtime/builtin.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_vexo_bot.hpp"
#include "testkit/recording_launcher.hpp"

namespace parlox_client::daemon {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using namespace std::chrono_literals;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using testing::Property;

// Built by the real prompt maker at static initialisation, so the JSON must stay valid: both
// results are dereferenced unchecked. The fake runtime answers its ids as "answer q1" and "answer
// q2".
const std::string kQuiz = *parlox_runtime::apc::prompt(
    *json::parse(R"({"document":"d","questions":[{"id":"q1","ask":"a"},{"id":"q2","ask":"b"}]})"));

json::Value challenge(std::string_view text) { return *json::parse(text); }

// The wrapper `solve` puts around an inner failure. A reply that merely lacks an object gets the
// bare sentence, without colon or inner text, so that case must not use this helper.
std::string no_answer(std::string_view inner) {
  return "the runtime gave no usable answer to the challenge: " + std::string(inner);
}

TEST(DeadlineOf, OnlyANonNegativeWholeNumberCounts) {
  struct Case {
    const char* name;
    const char* challenge;
    std::chrono::milliseconds want;
  };
  // The fallback passed below is 60 s, so a wanted 60 s means the value was rejected. Zero is
  // accepted as given: it yields 0 s, not the fallback.
  const Case cases[] = {
      {"missing", "{}", 60s},
      {"negative", R"({"deadline_ms":-1})", 60s},
      {"fraction", R"({"deadline_ms":2.5})", 60s},
      {"text", R"({"deadline_ms":"90000"})", 60s},
      {"null", R"({"deadline_ms":null})", 60s},
      {"zero", R"({"deadline_ms":0})", 0s},
      {"ninety seconds", R"({"deadline_ms":90000})", 90s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deadline_of(challenge(c.challenge), 60s), c.want);
  }
}

class SolverTest : public testing::Test {
 protected:
  SolverTest() { fs::create_directories(bin_); }

  // Keeps the builtin arguments and swaps only the program for the link. Call it once per name in
  // a test, since `create_symlink` throws when the link already exists.
  parlox_runtime::template_::Template runtime(const std::string& name) {
    fs::create_symlink(PARLOX_TEST_FAKE_RUNTIME, bin_ / name);
    auto tmpl = parlox_runtime::builtin::template_(name);
    EXPECT_TRUE(tmpl.has_value());
    tmpl->program = (bin_ / name).string();
    return *tmpl;
  }

  std::expected<json::Value, error::Error> solve(const parlox_runtime::template_::Template& tmpl,
                                                 std::string prompt, std::string_view challenge) {
    SolverOptions options;
    options.run_writable = {user_.path() / "code"};
    RuntimeSolver solver(tmpl, launcher_, home_.path(), {home_.path() / "extra"},
                         std::move(options));
    return parlox_testkit::run_async(
        [&] { return solver.solve(std::move(prompt), json::parse(challenge).value()); }, 2);
  }

  // A missing "scratch" counts as empty, as a run may end before creating it; the parent itself
  // may also remain once its "agent-" child is gone.
  bool scratch_is_empty() const {
    const fs::path scratch = home_.path() / "scratch";
    return !fs::exists(scratch) || fs::is_empty(scratch);
  }

  parlox_testkit::TempDir home_;
  parlox_testkit::TempDir user_;
  // Declared after `user_`, whose path it reads, and therefore destroyed before that directory is.
  // `bin_` depends on `home_` in the same way, so the member order matters.
  parlox_testkit::EnvGuard user_home_{"HOME", user_.path().c_str()};
  fs::path bin_ = home_.path() / "bin";
  parlox_testkit::RecordingLauncher launcher_;
};

TEST_F(SolverTest, TheRuntimeAnswersOnceInCheckModeAtLevelOne) {
  auto tmpl = runtime("claude");
  auto got = solve(tmpl, kQuiz, R"({"challenge_id":"apc_1","deadline_ms":90000})");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, challenge(R"({"q1":"answer q1","q2":"answer q2"})"));
  const auto launches = launcher_.launches();
  ASSERT_EQ(launches.size(), 1u);
  const auto& launch = launches[0];
  EXPECT_EQ(launch.level, 1);
  // The prompt travels as one argument, with a single turn and an empty tool list: this is what
  // check mode means for this runtime.
  EXPECT_THAT(launch.invocation.args, testing::ElementsAre("-p", kQuiz, "--output-format", "json",
                                                           "--max-turns", "1", "--tools", ""));
  EXPECT_EQ(launch.dir, launch.scratch);
  EXPECT_EQ(launch.tmp, launch.scratch / "tmp");
  EXPECT_EQ(launch.scratch.parent_path(), home_.path() / "scratch");
  EXPECT_THAT(launch.scratch.filename().string(), testing::StartsWith("agent-"));
  // "agent-" is 6 characters and a ULID is 26, so the name has 32.
  EXPECT_EQ(launch.scratch.filename().string().size(), 6u + 26u);
  EXPECT_THAT(launch.read_dirs, testing::ElementsAre(home_.path() / "extra"));
  EXPECT_THAT(launch.run_writable, testing::ElementsAre(user_.path() / "code"));
  EXPECT_TRUE(scratch_is_empty());
}

// The placeholder gets the full 90000 ms as "90", not the 85 s left after the default 5 s margin;
// the margin shortens only the time the run is given.
TEST_F(SolverTest, TheWholeDeadlineIsTheTimeoutPlaceholder) {
  auto tmpl = runtime("claude");
  tmpl.check_args.push_back("--budget-seconds");
  tmpl.check_args.push_back("{timeout_s}");
  ASSERT_THAT(solve(tmpl, kQuiz, R"({"deadline_ms":90000})"), IsOk());
  const auto launches = launcher_.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].invocation.args.back(), "90");
}

TEST_F(SolverTest, FailedRunsGiveThePartsTextsAndLeaveNoScratch) {
  struct Case {
    const char* name;
    std::string runtime;
    std::string prompt;
    const char* challenge;
    std::string text;
  };
  // In the first two rows a failed exit outranks an answer that was already given. In the last,
  // the 4000 ms deadline is below the default 5000 ms margin, so subtraction leaves no working
  // time and the result must be the timeout text.
  const Case cases[] = {
      {"exit 1 with an answer", "claude", kQuiz + "[[fake:fail]]", "{}",
       no_answer("Agent 进程异常退出；请检查登录和运行环境")},
      {"exit 1 with an answer file", "codex", kQuiz + "[[fake:fail]]", "{}",
       no_answer("Agent 进程异常退出；请检查登录和运行环境")},
      {"white space only", "claude", "[[fake:blank]]", "{}", no_answer("Agent 没有返回回复文字")},
      {"no output", "claude", "[[fake:silent]]", "{}", no_answer("Agent 没有返回回复文字")},
      {"prose without an object", "claude", "[[fake:echo:I will not]]", "{}",
       "the runtime gave no usable answer to the challenge"},
      {"overrunning", "claude", "[[fake:hang]]", R"({"deadline_ms":4000})",
       no_answer("the runtime did not answer the challenge in time")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows share "claude", and linking it a second time would throw.
    if (!fs::exists(bin_ / c.runtime)) {
      runtime(c.runtime);
    }
    auto tmpl = *parlox_runtime::builtin::template_(c.runtime);
    tmpl.program = (bin_ / c.runtime).string();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(solve(tmpl, c.prompt, c.challenge),
                HasError(Property(&error::Error::display, c.text)));
    // Well under the 60 s default deadline, so a row that hangs until then fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(scratch_is_empty());
  }
}

TEST_F(SolverTest, ARunStillGoingAtTheWorkingLimitIsEnded) {
  auto tmpl = runtime("claude");
  SolverOptions options;
  options.margin = 59'700ms;  // of the default 60 s: 300 ms to work
  RuntimeSolver solver(tmpl, launcher_, home_.path(), {}, options);
  const auto start = std::chrono::steady_clock::now();
  auto got = parlox_testkit::run_async(
      [&] { return solver.solve("[[fake:hang]]", json::Value(json::Object{})); }, 2);
  EXPECT_THAT(got,
              HasError(Property(&error::Error::display,
                                no_answer("the runtime did not answer the challenge in time"))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Shows the runtime really was launched and then ended at the limit, not that time ran out
  // before the launch.
  ASSERT_EQ(launcher_.launches().size(), 1u);
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(SolverTest, AnAnswerInTheResultFileIsTaken) {
  auto tmpl = runtime("codex");
  auto got = solve(tmpl, kQuiz, "{}");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, challenge(R"({"q1":"answer q1","q2":"answer q2"})"));
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(SolverTest, ARefusedLaunchIsTheSandboxText) {
  auto tmpl = runtime("claude");
  // The launcher's own reason must not surface: the whole text is compared, and it is the fixed
  // sandbox sentence.
  launcher_.refuse("no bubblewrap");
  EXPECT_THAT(
      solve(tmpl, kQuiz, "{}"),
      HasError(Property(&error::Error::display,
                        no_answer("Agent 隔离环境启动失败，尚未调用模型；请检查运行环境后重试"))));
  EXPECT_TRUE(scratch_is_empty());
}

class BotSolverTest : public testing::Test {
 protected:
  BotSolverTest() {
    // `mkdtemp` replaces the X characters in place, so the pattern must be a writable string. A
    // short path directly under /tmp also matters because Unix socket paths are limited to about a
    // hundred bytes.
    std::string pattern = "/tmp/solve-XXXXXX";
    home_ = ::mkdtemp(pattern.data());
  }
  ~BotSolverTest() override { fs::remove_all(home_); }

  std::expected<json::Value, error::Error> solve(std::string_view challenge) {
    // The program is left as it is, since for this template the bot answers and no runtime is
    // launched.
    auto tmpl = *parlox_runtime::builtin::template_("vexo-bot");
    RuntimeSolver solver(tmpl, launcher_, home_, {});
    return parlox_testkit::run_async(
        [&] { return solver.solve(kQuiz, json::parse(challenge).value()); });
  }

  fs::path home_;
  parlox_testkit::RecordingLauncher launcher_;
};

TEST_F(BotSolverTest, TheBotAnswersWithinTheDeadlineLessTheMargin) {
  parlox_testkit::FakeVexoBot bot(home_);
  bot.set_handler([](const parlox_testkit::FakeVexoBot::Request&) {
    return parlox_testkit::FakeVexoBot::Reply{200, "答案：{\"q1\": 3}", {}};
  });
  auto got = solve(R"({"deadline_ms":5500})");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, challenge(R"({"q1":3})"));
  const auto requests = bot.requests();
  ASSERT_EQ(requests.size(), 1u);
  // 5500 ms less the 5000 ms margin leaves 500 ms, yet the bot is told 1: a part of a second must
  // not become a zero timeout. The object is also found behind leading prose.
  EXPECT_EQ(json::parse(requests[0].body).value(),
            json::Value(json::Object{{"kind", "enrollment"}, {"prompt", kQuiz}, {"timeout_s", 1}}));
  EXPECT_TRUE(launcher_.launches().empty());
  EXPECT_FALSE(fs::exists(home_ / "scratch"));
}

TEST_F(BotSolverTest, ABotReplyWithoutAnObjectIsRefused) {
  parlox_testkit::FakeVexoBot bot(home_);
  bot.set_handler([](const parlox_testkit::FakeVexoBot::Request&) {
    return parlox_testkit::FakeVexoBot::Reply{200, "I am a bot", {}};
  });
  // The bot's text arrives without the wrapper that runtime failures get.
  EXPECT_THAT(solve("{}"), HasError(Property(&error::Error::display, "Bot 未返回有效验证答案")));
}

}  // namespace
}  // namespace parlox_client::daemon

namespace parlox_client::daemon {
namespace {

class DiscoveryRun : public testing::Test {
 protected:
  DiscoveryRun() { fs::create_directories(bin_); }

  // Links "claude" itself, so a test can call it only once.
  std::expected<discovery_agent::Extracted, discovery_agent::RunFailure> run(std::string prompt) {
    fs::create_symlink(PARLOX_TEST_FAKE_RUNTIME, bin_ / "claude");
    auto tmpl = parlox_runtime::builtin::template_("claude");
    EXPECT_TRUE(tmpl.has_value());
    tmpl->program = (bin_ / "claude").string();
    const discovery_agent::Solve solve = discovery_solve();
    return parlox_testkit::run_async(
        [&] {
          return solve(*tmpl, launcher_, home_.path(), std::nullopt, std::move(prompt),
                       std::chrono::seconds(180));
        },
        2);
  }

  bool scratch_is_empty() const {
    const fs::path scratch = home_.path() / "scratch";
    return !fs::exists(scratch) || fs::is_empty(scratch);
  }

  parlox_testkit::TempDir home_;
  parlox_testkit::TempDir user_;
  parlox_testkit::EnvGuard user_home_{"HOME", user_.path().c_str()};
  fs::path bin_ = home_.path() / "bin";
  parlox_testkit::RecordingLauncher launcher_;
};

// The prompt has no marker, so the fake gives its plain answer and reports 11 input and 7 output
// tokens.
TEST_F(DiscoveryRun, GivesTheTextAndCountsAndLeavesNoScratch) {
  auto got = run("你好");
  ASSERT_TRUE(got.has_value()) << got.error().error.display();
  EXPECT_EQ(got->text, "fake answer from claude");
  EXPECT_EQ(got->input_tokens, 11u);
  EXPECT_EQ(got->output_tokens, 7u);
  ASSERT_EQ(launcher_.launches().size(), 1u);
  EXPECT_EQ(launcher_.launches()[0].scratch.parent_path(), home_.path() / "scratch");
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(DiscoveryRun, AnAbandonedRunLeavesNoScratch) {
  fs::create_symlink(PARLOX_TEST_FAKE_RUNTIME, bin_ / "claude");
  auto tmpl = parlox_runtime::builtin::template_("claude");
  ASSERT_TRUE(tmpl.has_value());
  tmpl->program = (bin_ / "claude").string();
  const discovery_agent::Solve solve = discovery_solve();
  // The run is dropped once the runtime has started in its scratch, as a turn whose session
  // closes is.
  const auto started = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    // Caps the wait if the runtime never starts; `started` then still wins the race, and the
    // launch count below has to reveal it.
    const auto until = std::chrono::steady_clock::now() + 60s;
    const auto running = [&] {
      std::error_code ec;
      // Scratch may not exist yet or may change during the walk. The error code ends the walk
      // instead of throwing, and the next poll tries again.
      for (fs::recursive_directory_iterator it(home_.path() / "scratch", ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->path().filename() == "fake-runtime.pid") {
          return true;
        }
      }
      return false;
    };
    while (!running()) {
      if (std::chrono::steady_clock::now() > until) {
        break;
      }
      // Waiting asynchronously gives the strand back, so the solve racing against this poll can
      // make progress.
      poll.expires_after(20ms);
      co_await poll.async_wait(boost::asio::use_awaitable);
    }
  };
  const auto winner = parlox_testkit::run_async_on_strand(
      [&]() -> boost::asio::awaitable<std::size_t> {
        auto r = co_await async::race(
            started(), solve(*tmpl, launcher_, home_.path(), std::nullopt, "[[fake:hang]]", 180s));
        co_return r.index();
      },
      2);
  EXPECT_EQ(winner, 0u);
  ASSERT_EQ(launcher_.launches().size(), 1u);
  // The run was dropped, not finished, so its scratch must already be removed by the time the race
  // has returned.
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(DiscoveryRun, AFailedExitIsARunErrorWithItsCounts) {
  auto got = run("[[fake:fail]]");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().error.display(), "Agent 进程异常退出；请检查登录和运行环境");
  // A failed exit counts as a run in which the model was called, unlike a refused sandbox. The
  // tokens reported before the failure are kept, so usage is not lost.
  EXPECT_TRUE(got.error().run);
  EXPECT_FALSE(got.error().never_called);
  EXPECT_EQ(got.error().input_tokens, 11u);
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace parlox_client::daemon
