/*
 * Runs the token fetch against a scripted fake node and checks both the answer and the traffic it
 * caused. The fixture supplies the home directory, settings and node, and a test has to sign in
 * first if it wants a request to go out. Error texts are compared whole where the client makes
 * them, and by fragments where they come from a node refusal.
 */
#include "cli/owner/enrollment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/owner/owner_testing.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox::owner {
namespace {

using parlox_testkit::FakeNode;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using testing_support::OwnerFixture;

class EnrollmentToken : public OwnerFixture {
 protected:
  std::expected<std::string, std::string> fetch() {
    // Empty App cells keep the result independent of the process-wide App mode.
    return run([&] { return enrollment_token(home(), settings(), AppCells{}); });
  }
};

TEST_F(EnrollmentToken, TheTokenComesBackUnchangedFromOneBodilessPost) {
  sign_in_as("ses_1");
  // The blanks inside the quoted token are deliberate: trimming it anywhere would fail the test.
  api_.ok("POST", "/v0/owner/enrollment-tokens", R"({"token":" pxe_abc ","expires_in":900})");
  EXPECT_THAT(fetch(), IsOkAndHolds(std::string(" pxe_abc ")));
  const auto calls = api_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[0].headers.at("authorization"), "Bearer ses_1");
}

TEST_F(EnrollmentToken, WithoutASessionTheSignInHintNamesTheTokenOption) {
  EXPECT_THAT(fetch(), HasError(std::string("还没有登录。先执行：parlox owner login --email "
                                            "<邮箱>（或者 --phone <手机号>）\n（也可以用 --token "
                                            "给出一个已经生成好的注册令牌）")));
  // A missing session has to be noticed before anything is sent.
  EXPECT_TRUE(api_.calls().empty());
}

TEST_F(EnrollmentToken, RepliesWithoutAStringTokenAndRefusals) {
  struct Case {
    const char* name;
    FakeNode::Reply reply;
    std::string text;
  };
  // An empty text marks the refusal case, which is checked by its error code and by the 30 seconds
  // from the reply appearing in the retry hint.
  const Case cases[] = {
      {"no token", {200, R"({"expires_in":900})", {}}, "节点没有给出注册令牌"},
      {"number", {200, R"({"token":42})", {}}, "节点没有给出注册令牌"},
      {"refused", parlox_testkit::error_reply(429, "rate_limited", "slow down", 30), ""},
  };
  sign_in_as("ses_1");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.script("POST", "/v0/owner/enrollment-tokens", {c.reply});
    auto got = fetch();
    ASSERT_FALSE(got.has_value());
    if (c.text.empty()) {
      EXPECT_THAT(got.error(), testing::HasSubstr("（rate_limited）"));
      EXPECT_THAT(got.error(), testing::HasSubstr("（30 秒后可以重试）"));
    } else {
      EXPECT_EQ(got.error(), c.text);
    }
  }
}

}  // namespace
}  // namespace parlox::owner
