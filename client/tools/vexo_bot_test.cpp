/*
 * Checks socket choice, time rounding and both calls, mostly against a FakeVexoBot listening in a
 * fresh directory. A test sets the fake's handler, drives the coroutine to its end through
 * run_async, and then compares the result or the requests the fake recorded. Failures are matched
 * on their full display text, so a changed message breaks these tests.
 */
#include "client/tools/vexo_bot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "proto/json.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_vexo_bot.hpp"

namespace parlox_client::vexo_bot {
namespace {

namespace fs = std::filesystem;
namespace json = parlox_proto::json;
using namespace std::chrono_literals;
using parlox_testkit::FakeVexoBot;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using testing::Property;

// A short directory under /tmp: socket paths must fit a socket address.
class BotDir : public testing::Test {
 protected:
  BotDir() {
    std::string pattern = "/tmp/vexo-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs a mutable buffer.
    dir_ = ::mkdtemp(pattern.data());
  }
  // Runs after the test body, when a fake declared there has already been destroyed.
  ~BotDir() override { fs::remove_all(dir_); }

  std::expected<std::string, error::Error> run_bot(json::Value request,
                                                   std::chrono::milliseconds limit = 5s) {
    // The request is moved out inside the lambda, so the lambda may be called only once.
    return parlox_testkit::run_async([&] { return run(dir_, std::move(request), limit); });
  }

  fs::path dir_;
};

TEST_F(BotDir, TheFirstSocketNameWinsWhenBothExist) {
  EXPECT_EQ(socket_path(dir_), dir_ / "vexo-bot.sock");
  // Plain files will do, because socket_path reads metadata and never connects.
  std::ofstream(dir_ / "vexo-bot.sock") << "";
  EXPECT_EQ(socket_path(dir_), dir_ / "vexo-bot.sock");
  std::ofstream(dir_ / "vexo.sock") << "";
  EXPECT_EQ(socket_path(dir_), dir_ / "vexo.sock");
}

TEST(VexoBot, TimeoutSecondsAreWholeAndAtLeastOne) {
  EXPECT_EQ(timeout_s(0ms), 1u);
  EXPECT_EQ(timeout_s(500ms), 1u);
  EXPECT_EQ(timeout_s(1999ms), 1u);
  EXPECT_EQ(timeout_s(90s), 90u);
}

TEST_F(BotDir, RunPostsTheObjectWithItsTimeAndGivesTheAnswerUntrimmed) {
  // Only the second name exists here, so a delivered request also shows that run uses the
  // fallback.
  FakeVexoBot bot(dir_, "vexo-bot.sock");
  bot.set_handler(
      [](const FakeVexoBot::Request&) { return FakeVexoBot::Reply{200, "  {\"q1\": 4}\n", {}}; });
  EXPECT_THAT(run_bot(json::Object{{"kind", "enrollment"}, {"prompt", "p"}}, 90s),
              IsOkAndHolds(std::string("  {\"q1\": 4}\n")));
  const auto requests = bot.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/run");
  EXPECT_EQ(requests[0].content_type, "application/json");
  const auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body->get("kind")->if_string(), "enrollment");
  // The JSON number is read as floating point, hence 90.0 for the 90s limit.
  EXPECT_EQ(*body->get("timeout_s")->if_number(), 90.0);
}

TEST_F(BotDir, FailedRepliesAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    FakeVexoBot::Reply reply;
    std::string text;
  };
  // Network errors display with a "network: " prefix, Invalid ones without. In the blank case the
  // three spaces after "(200 OK)" are one from the format and two from the body. The oversized
  // body is 131,073 bytes, one more than allowed.
  const Case cases[] = {
      {"blank", {200, "  \n \n", {}}, "Vexo Bot 未完成任务 (200 OK)   \n \n"},
      {"server error",
       {500, "bot crashed", {}},
       "Vexo Bot 未完成任务 (500 Internal Server Error) bot crashed"},
      {"too large", {200, std::string(kMaxReply + 1, 'a'), {}}, "Bot 结果超过限制"},
      {"not text", {200, "ok \xff\xfe", {}}, "Bot 结果不是文本"},
      {"too slow", {200, "late", 3s}, "network: Vexo Bot 连接中断或超时，请在 Bot 中核对执行记录"},
  };
  FakeVexoBot bot(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bot.set_handler([reply = c.reply](const FakeVexoBot::Request&) { return reply; });
    // The 500ms limit has to stay below the slow case's 3s, yet leave the other cases time to
    // finish.
    EXPECT_THAT(run_bot(json::Object{{"kind", "task"}}, 500ms),
                HasError(Property(&error::Error::display, c.text)));
  }
}

// Fixes the other side of the size boundary: 131,072 bytes pass, one more is refused.
TEST_F(BotDir, AReplyOfExactlyTheLimitIsAccepted) {
  FakeVexoBot bot(dir_);
  const std::string full(kMaxReply, 'a');
  bot.set_handler([&](const FakeVexoBot::Request&) { return FakeVexoBot::Reply{200, full, {}}; });
  EXPECT_THAT(run_bot(json::Object{}), IsOkAndHolds(full));
}

TEST_F(BotDir, WithoutASocketTheRunIsLostAndTheBotNotReady) {
  EXPECT_THAT(run_bot(json::Object{}),
              HasError(Property(&error::Error::display,
                                "network: Vexo Bot 连接中断或超时，请在 Bot 中核对执行记录")));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(parlox_testkit::run_async([&] { return ready(dir_); }));
  // A missing socket must fail at once; a result that came only when the 2s kReadyLimit ran out
  // would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(BotDir, ReadyOnlyOnStatus200) {
  FakeVexoBot bot(dir_);
  // No handler is set yet, so this relies on the fake answering 200 by default.
  EXPECT_TRUE(parlox_testkit::run_async([&] { return ready(dir_); }));
  bot.set_handler([](const FakeVexoBot::Request&) { return FakeVexoBot::Reply{503, "", {}}; });
  EXPECT_FALSE(parlox_testkit::run_async([&] { return ready(dir_); }));
  const auto requests = bot.requests();
  // Two calls make two requests: readiness is asked each time, not remembered.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/ready");
}

}  // namespace
}  // namespace parlox_client::vexo_bot
