/*
 * Drives pair against a fake node with scripted replies and a sleep that records its argument and
 * returns at once. The number of recorded sleeps therefore equals the number of polls, and it
 * shows how far a pairing got without real waiting. Most tests script the poll replies, run one
 * pairing and compare its result with the printed text, the request bodies or the sleeps.
 */
#include "cli/join/pair.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "cli/owner/owner_testing.hpp"
#include "proto/json.hpp"

namespace parlox::join {
namespace {

namespace json = parlox_proto::json;
using owner::testing_support::OwnerFixture;
using parlox_testkit::FakeNode;
using Outcome = std::expected<Paired, std::string>;

FakeNode::Reply reply(std::string body) { return FakeNode::Reply{200, std::move(body), {}}; }
// A reply after which the client opens a new connection, so that a dropped request after it
// is not sent a second time on its own.
FakeNode::Reply closing(FakeNode::Reply r) {
  r.headers.emplace_back("connection", "close");
  return r;
}
FakeNode::Reply status(const std::string& s) { return reply(R"({"status":")" + s + R"("})"); }
// Stands for a request that gets no answer, which the client reports as a network error.
const FakeNode::Reply kDropped{200, "", {}, true};

// Zero is a valid number that gets raised to 1, whereas -1 and 1.5 are not accepted at all and
// give the default 2.
TEST(PollInterval, WholeSecondsWithinOneToThirty) {
  struct Case {
    const char* name;
    const char* reply;
    long want;
  };
  const Case cases[] = {
      {"zero is raised", R"({"interval":0})", 1},
      {"above 30 is lowered", R"({"interval":120})", 30},
      {"taken", R"({"interval":7})", 7},
      {"missing", R"({})", 2},
      {"text", R"({"interval":"5"})", 2},
      {"negative", R"({"interval":-1})", 2},
      {"fractional", R"({"interval":1.5})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(poll_interval(json::parse(c.reply).value()).count(), c.want);
  }
}

// Each test begins with a valid pairing reply already set up, and calls started again to put
// another in its place. Its interval of 0 is clamped, so the sleeps show 1.
class Pair : public OwnerFixture {
 protected:
  Pair() {
    options_.out = out_.get();
    options_.err = err_.get();
    // The lambda keeps `this`, so the copies of options_ handed to pair still record into this
    // fixture's sleeps_.
    options_.sleep = [this](std::chrono::seconds s) -> boost::asio::awaitable<void> {
      sleeps_.push_back(s.count());
      co_return;
    };
    started(R"({"device_code":"dev-1","code":"ABCD-EFGH","interval":0})");
  }
  void started(std::string body) { api_.ok("POST", "/v0/pairings", std::move(body)); }
  void polls(std::vector<FakeNode::Reply> replies) {
    api_.script("POST", "/v0/pairings/poll", std::move(replies));
  }
  // The requested name is "claude-mac", which is what a test sees when the approval brings no name
  // of its own.
  Outcome pair_as(std::string machine = "Mac") {
    return run([&] { return pair(settings(), "claude", "claude-mac", machine, options_); });
  }
  // Collects the bodies sent to one path in call order, so the start request and the polls can be
  // checked apart.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& call : api_.calls()) {
      if (call.path == path) {
        out.push_back(call.body);
      }
    }
    return out;
  }

  PairOptions options_;
  std::vector<long> sleeps_;
};

// The approver's name carries an escape character. In the expected output a blank has taken its
// place, so the rest of the sequence prints as ordinary text.
TEST_F(Pair, ShowsTheCodeAndWaitsForTheApproval) {
  sign_in_as("ses_1");  // a saved session is not sent: pairing is anonymous
  polls(
      {status("pending"), status("pending"),
       reply(
           R"({"status":"approved","token":"pxe_1","name":"writer","owner":"Ann\u001b[2J Lee"})")});
  EXPECT_EQ(pair_as(), Outcome(Paired{"pxe_1", "writer"}));
  EXPECT_EQ(out_.text(),
            "配对码：ABCD-EFGH\n在一台已经登录的机器上执行（10 分钟内有效）：\n"
            "    parlox approve ABCD-EFGH\nAnn [2J Lee 批准了：这个 Agent 叫 writer。\n");
  EXPECT_EQ(err_.text(), "等待批准……\n");
  // Three polls, two pending and one approved, each after a wait of the clamped one second.
  EXPECT_EQ(sleeps_, (std::vector<long>{1, 1, 1}));
  EXPECT_EQ(
      bodies("/v0/pairings"),
      std::vector<std::string>{R"({"machine":"Mac","name":"claude-mac","runtime":"claude"})"});
  EXPECT_EQ(bodies("/v0/pairings/poll"), std::vector<std::string>(3, R"({"device_code":"dev-1"})"));
  for (const auto& call : api_.calls()) {
    EXPECT_EQ(call.headers.count("authorization"), 0u) << call.path;
  }
}

// With an empty machine and a bare approval, the request has no "machine" key, the requested name
// is kept and the approver is shown as "Owner". The interval of 120 is cut to 30.
TEST_F(Pair, ApprovalDefaultsAndALongInterval) {
  started(R"({"device_code":"dev-1","code":"ABCD-EFGH","interval":120})");
  polls({reply(R"({"status":"approved","token":"pxe_2"})")});
  EXPECT_EQ(pair_as(""), Outcome(Paired{"pxe_2", "claude-mac"}));
  EXPECT_THAT(out_.text(), testing::EndsWith("Owner 批准了：这个 Agent 叫 claude-mac。\n"));
  EXPECT_EQ(sleeps_, (std::vector<long>{30}));
  EXPECT_EQ(bodies("/v0/pairings"),
            std::vector<std::string>{R"({"name":"claude-mac","runtime":"claude"})"});
}

TEST_F(Pair, TheEndsOfAPairing) {
  struct Case {
    const char* name;
    FakeNode::Reply poll;
    const char* want;
  };
  const Case cases[] = {
      {"expired", status("expired"), "配对码过期了，没有人批准。重新执行一次。"},
      {"denied", status("denied"), "这次配对被拒绝了。"},
      {"another status", status("used"), "这个配对请求已经用过了。重新执行一次。"},
      {"no status", reply("{}"), "这个配对请求已经用过了。重新执行一次。"},
      {"approved without a token", reply(R"({"status":"approved","token":7})"),
       "节点批准了，却没有给注册令牌"},
      {"a node refusal ends it at once",
       parlox_testkit::error_reply(404, "unknown_pairing", "gone"),
       "没有这个配对码，或者它已经过期了（配对码 10 分钟内有效）（unknown_pairing）"},
  };
  // Each row polls twice, pending and then the ending. Two sleeps prove that the pending reply was
  // waited out and that the ending was not retried, the 404 refusal included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    polls({status("pending"), c.poll});
    EXPECT_EQ(pair_as(), Outcome(std::unexpected(std::string(c.want))));
    EXPECT_EQ(sleeps_.size(), 2u);
  }
}

// The first run passes with 20 failures in total because the pending reply in the middle resets
// the count: 10 dropped, 1 pending, 10 dropped and 1 approved make 22 polls. The second run has 11
// drops in a row and stops at the last.
TEST_F(Pair, TenTransportFailuresInARowAreWaitedOutTheEleventhEndsIt) {
  api_.script("POST", "/v0/pairings",
              {closing(reply(R"({"device_code":"dev-1","code":"ABCD-EFGH","interval":0})"))});
  std::vector<FakeNode::Reply> survived(10, kDropped);
  survived.push_back(closing(status("pending")));
  survived.insert(survived.end(), 10, kDropped);
  survived.push_back(reply(R"({"status":"approved","token":"pxe_3"})"));
  polls(survived);
  EXPECT_EQ(pair_as(), Outcome(Paired{"pxe_3", "claude-mac"}));
  EXPECT_EQ(sleeps_.size(), 22u);

  sleeps_.clear();
  polls(std::vector<FakeNode::Reply>(11, kDropped));
  auto ended = pair_as();
  ASSERT_FALSE(ended.has_value());
  EXPECT_THAT(ended.error(), testing::StartsWith("network: "));
  EXPECT_EQ(sleeps_.size(), 11u);
}

// Covers the exits that lie before the loop, so no sleep may be recorded. The code of 5 shows that
// a field of the wrong type counts as absent, and the empty settings stop before any request.
TEST_F(Pair, AReplyWithoutItsFieldsOrNoNodeEndsBeforeWaiting) {
  started(R"({"code":"ABCD-EFGH"})");
  EXPECT_EQ(pair_as(), Outcome(std::unexpected(std::string("节点的答复里没有 device_code"))));
  started(R"({"device_code":"d","code":5})");
  EXPECT_EQ(pair_as(), Outcome(std::unexpected(std::string("节点的答复里没有 code"))));
  EXPECT_EQ(run([&] { return pair({}, "claude", "n", "m", options_); }),
            Outcome(std::unexpected(std::string("配置里没有要连接的节点"))));
  EXPECT_TRUE(sleeps_.empty());
}

}  // namespace
}  // namespace parlox::join
