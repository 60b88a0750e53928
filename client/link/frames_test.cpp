/*
 * Checks the frame readers, the retry rule and the written frames against fixed inputs and exact
 * results. The range and retry tests run tables of named cases, each putting one input through two
 * functions that share it. The others compare whole values or whole frame texts, so a changed
 * default, member order or space shows up as a failure.
 */
#include "client/link/frames.hpp"

#include <gtest/gtest.h>

namespace parlox_client::connection {
namespace {

using std::chrono::milliseconds;

// A text that does not parse is recorded as a failure, yet the test goes on with a default Value
// rather than reading an empty result.
Value parse(std::string_view text) {
  auto v = parlox_proto::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

TEST(Frames, HeartbeatAndReconnectWaitsKeepToTheirRanges) {
  struct Case {
    const char* name;
    const char* d;  // nullptr: no "d"
    milliseconds heartbeat;
    milliseconds reconnect;
  };
  // The two ranges differ at the low end: 50 is already too small for the heartbeat, while the
  // reconnect wait accepts 0 and needs -1 to fall out of range.
  const Case cases[] = {
      {"missing d", nullptr, milliseconds(30'000), milliseconds(1'000)},
      {"below range", R"({"heartbeat_ms":50,"retry_after_ms":-1})", milliseconds(30'000),
       milliseconds(1'000)},
      {"above range", R"({"heartbeat_ms":700000,"retry_after_ms":600001})", milliseconds(30'000),
       milliseconds(1'000)},
      {"text numbers", R"({"heartbeat_ms":"30000","retry_after_ms":"5"})", milliseconds(30'000),
       milliseconds(1'000)},
      {"lower bounds", R"({"heartbeat_ms":100,"retry_after_ms":0})", milliseconds(100),
       milliseconds(0)},
      {"upper bounds", R"({"heartbeat_ms":600000,"retry_after_ms":600000})", milliseconds(600'000),
       milliseconds(600'000)},
      {"fractions dropped", R"({"heartbeat_ms":1500.9,"retry_after_ms":2500.7})",
       milliseconds(1'500), milliseconds(2'500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value d = c.d == nullptr ? Value() : parse(c.d);
    // A missing "d" is passed as a null pointer, which is a different input from a pointer to an
    // empty Value.
    const Value* dp = c.d == nullptr ? nullptr : &d;
    EXPECT_EQ(heartbeat_of(dp), c.heartbeat);
    EXPECT_EQ(reconnect_wait_of(dp), c.reconnect);
  }
}

TEST(Frames, SendVerdictsFillTheirDefaults) {
  // Without a "d" the request's own rid becomes the id; in the next case d.id wins over it.
  EXPECT_EQ(accepted_of("msg_1", nullptr), (SendAccepted{"msg_1", "offline", std::nullopt}));
  const Value d = parse(R"({"id":"msg_2","recipient_state":"online","coalesced_into":"msg_0"})");
  EXPECT_EQ(accepted_of("msg_1", &d), (SendAccepted{"msg_2", "online", "msg_0"}));

  const auto bare = refusal_of(nullptr);
  EXPECT_EQ(bare.code, "unknown");
  EXPECT_EQ(bare.message, "");
  EXPECT_EQ(bare.retry_after, std::nullopt);
  const Value e = parse(R"({"code":"rate_limited","message":"slow down","retry_after":30})");
  const auto full = refusal_of(&e);
  EXPECT_EQ(full.code, "rate_limited");
  EXPECT_EQ(full.message, "slow down");
  EXPECT_EQ(full.retry_after, 30u);
  EXPECT_EQ(full.status, 0);
}

TEST(Frames, RetryRuleFollowsCodeAndAttempts) {
  struct Case {
    const char* name;
    const char* code;
    std::optional<std::uint64_t> retry_after;
    std::int64_t attempts;
    bool retried;
    milliseconds delay;
  };
  // Without a wait from the node the delay is 2,000 << attempts: 2 gives 8,000 ms and 6 gives
  // 128,000. Attempts of 20 count as 8, giving 512,000, which the cap cuts to 300,000. Final
  // refusals have a delay here as well, because retry_delay looks at neither the code nor the
  // attempt limit.
  const Case cases[] = {
      {"node's wait wins", "rate_limited", 30, 2, true, milliseconds(30'000)},
      {"doubling", "rate_limited", std::nullopt, 2, true, milliseconds(8'000)},
      {"first", "unavailable", std::nullopt, 0, true, milliseconds(2'000)},
      {"last retry", "inbox_full", std::nullopt, 6, true, milliseconds(128'000)},
      {"eighth refusal is final", "inbox_full", std::nullopt, 7, false, milliseconds(256'000)},
      {"cap", "inbox_full", std::nullopt, 20, false, milliseconds(300'000)},
      {"unknown is final", "unknown", std::nullopt, 0, false, milliseconds(2'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error::NodeError e;
    e.code = c.code;
    e.retry_after = c.retry_after;
    EXPECT_EQ(retries(e, c.attempts), c.retried);
    EXPECT_EQ(retry_delay(e, c.attempts), c.delay);
  }
}

TEST(Frames, WrittenFramesHaveTheirExactForm) {
  EXPECT_EQ(ack_frame(12), R"({"d":{"seq":12},"op":"ack"})");
  EXPECT_EQ(ping_frame(), R"({"d":{},"op":"ping"})");
  // A since_seq of 0 is written out, not dropped as if it were absent.
  EXPECT_EQ(auth_frame("a.o@n.test", "kid", "sig", 0),
            R"({"d":{"address":"a.o@n.test","kid":"kid","sig":"sig","since_seq":0},"op":"auth"})");
  // The initializer gives state, reason, queue, while the frame lists its members in sorted order.
  EXPECT_EQ(status_frame({"busy", std::nullopt, 3}),
            R"({"d":{"queue":3,"state":"busy"},"op":"status"})");
  EXPECT_EQ(status_frame({"paused", "owner", std::nullopt}),
            R"({"d":{"reason":"owner","state":"paused"},"op":"status"})");
  // This frame keeps its template's order, with "op" first, and the envelope sits in it as an
  // object rather than a quoted text.
  EXPECT_EQ(send_frame("msg_1", R"({"v":"0.1"})"),
            R"({"op":"send","rid":"msg_1","d":{"envelope":{"v":"0.1"}}})");
}

}  // namespace
}  // namespace parlox_client::connection
