/*
 * Runs OwnerApi requests to completion against a fake node and checks both sides: the Result the
 * caller gets and the requests the node recorded. The fixture builds each client on the fake's
 * domain and address, and a test first sets the replies, then awaits calls through run. The
 * desktop guard is driven by an active.json in a temporary directory, which the last test rewrites
 * between and during calls. Request counts build up within a test, so the order of the calls
 * matters to the assertions.
 */
#include "client/link/owner_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client::owner_api {
namespace {

namespace fs = std::filesystem;
using parlox_testkit::FakeNode;
using parlox_testkit::HasError;
using parlox_testkit::IsOkAndHolds;
using testing::Property;

using Result = std::expected<Value, Error>;

class OwnerApiTest : public testing::Test {
 protected:
  // Passing nullopt gives a client with no session. A failed create makes value() throw, which
  // fails the test at once.
  OwnerApi api(std::optional<std::string> session) {
    return OwnerApi::create(config::NodeEndpoint{fake_.domain(), fake_.api(), ""},
                            std::move(session))
        .value();
  }
  Result run(const OwnerApi& client, boost::asio::awaitable<Result> op) {
    (void)client;  // kept alive by the caller for the whole request
    // The lambda holds op by reference, which is sound because run_async hands back the finished
    // Result before run returns.
    return parlox_testkit::run_async(
        [&]() -> boost::asio::awaitable<Result> { co_return co_await std::move(op); });
  }
  // GoogleTest builds a new fixture for each test, so the request log starts empty and the exact
  // counts below hold.
  FakeNode fake_;
};

TEST_F(OwnerApiTest, SendsTheOwnersHeadersOnly) {
  fake_.on("GET", "/v0/owner/me", FakeNode::Reply{200, R"({"name":"alice"})", {}});
  fake_.on("POST", "/v0/owner/friends", FakeNode::Reply{200, "", {}});
  const OwnerApi anonymous = api(std::nullopt);
  EXPECT_THAT(run(anonymous, anonymous.get("/v0/owner/me")),
              IsOkAndHolds(Value(parlox_proto::json::Object{{"name", Value("alice")}})));
  // The step-up value is set on top of the session, so the second request must carry both headers.
  const OwnerApi signed_in = api("ses_token").with_step_up("step");
  // The members are given as z, then a, but the body is expected as a, then z: keys are sent in
  // sorted order. The empty 200 reply must read as a default Value, not as a JSON error.
  EXPECT_THAT(
      run(signed_in, signed_in.post("/v0/owner/friends", Value(parlox_proto::json::Object{
                                                             {"z", Value(1)}, {"a", Value("x")}}))),
      IsOkAndHolds(Value()));
  const auto requests = fake_.requests();
  // ASSERT stops the test here, because the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].headers.contains("authorization"));
  EXPECT_FALSE(requests[0].headers.contains("content-type"));
  EXPECT_FALSE(requests[0].headers.contains("parlox-step-up"));
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_FALSE(requests[0].is_signed);
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer ses_token");
  EXPECT_EQ(requests[1].headers.at("parlox-step-up"), "step");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"a":"x","z":1})");
}

TEST_F(OwnerApiTest, RepliesAreCappedRefusalsKeptAndRedirectsStayHome) {
  FakeNode elsewhere;
  // The two quotes count towards the cap: 2 + (1048576 - 2) bytes is exactly 1048576, the largest
  // reply still accepted.
  const std::string exact = "\"" + std::string(kMaxOwnerReply - 2, 'a') + "\"";
  fake_.on("GET", "/v0/exact", FakeNode::Reply{200, exact, {}});
  // One trailing blank makes 1048577 bytes while the JSON stays valid, so only the size can cause
  // the refusal.
  fake_.on("GET", "/v0/over", FakeNode::Reply{200, exact + " ", {}});
  fake_.on("GET", "/v0/refused", parlox_testkit::error_reply(403, "forbidden", "no"));
  fake_.on("GET", "/v0/away",
           FakeNode::Reply{302, "", {{"location", elsewhere.api() + "/v0/here"}}});
  const OwnerApi client = api("ses_token");
  EXPECT_TRUE(run(client, client.get("/v0/exact")).has_value());
  EXPECT_THAT(run(client, client.get("/v0/over")),
              HasError(Property(&Error::display,
                                "network: the node answered HTTP 200 OK with more than 1048576 "
                                "bytes")));
  auto refused = run(client, client.get("/v0/refused"));
  ASSERT_FALSE(refused.has_value());
  // node_error is a pointer that the next lines dereference, so a null must end the test here.
  ASSERT_NE(refused.error().node_error(), nullptr);
  EXPECT_EQ(refused.error().node_error()->code, "forbidden");
  EXPECT_EQ(refused.error().node_error()->status, 403);
  // The 302 itself comes back as a network error; the second node's empty log then shows that the
  // redirect was not followed.
  EXPECT_THAT(run(client, client.get("/v0/away")),
              HasError(Property(&Error::kind, Error::Kind::kNetwork)));
  EXPECT_TRUE(elsewhere.requests().empty()) << "the bearer token left the node's origin";
  // The blank in the method must give an error of its own, not one from the network.
  EXPECT_THAT(run(client, client.call("GE T", "/v0/x", std::nullopt)),
              HasError(Property(&Error::display, "bad method GE T")));
}

TEST_F(OwnerApiTest, DesktopGuardRefusesASwitchedAccount) {
  parlox_testkit::TempDir root;
  const fs::path home = root.path() / "accounts" / "a";
  // Rewrites active.json, the file the guard compares with the home and generation it was given.
  auto activate = [&](const std::string& generation) {
    root.write("active.json", *desktop_bridge::to_json(desktop_bridge::Active{home, generation}));
  };
  activate("g1");
  fake_.on("GET", "/v0/owner/me", FakeNode::Reply{200, "{}", {}});
  const OwnerApi guarded = api("ses_token").with_desktop_guard(root.path(), {home, "g1"});
  EXPECT_TRUE(run(guarded, guarded.get("/v0/owner/me")).has_value());

  // The home matches and only the generation differs, g2 against the active g1, so the generation
  // alone must be enough to refuse.
  const OwnerApi stale = api("ses_token").with_desktop_guard(root.path(), {home, "g2"});
  EXPECT_THAT(run(stale, stale.get("/v0/owner/me")),
              HasError(Property(&Error::display, std::string(kAccountSwitched))));
  // The one request is the guarded call above; the stale one was stopped before sending.
  EXPECT_EQ(fake_.requests().size(), 1u) << "a refused call must not be sent";

  // The App switches accounts while the request is on its way: the 200 is discarded.
  fake_.set_handler([&](const FakeNode::Request&) -> std::optional<FakeNode::Reply> {
    activate("g9");
    return FakeNode::Reply{200, "{}", {}};
  });
  // The check before sending still sees g1 and passes; the handler then writes g9, so only a
  // second check after the reply can refuse. The count of 2 below shows that this request did go
  // out.
  EXPECT_THAT(run(guarded, guarded.get("/v0/owner/me")),
              HasError(Property(&Error::display, std::string(kAccountSwitched))));
  EXPECT_EQ(fake_.requests().size(), 2u);
  fs::remove(root.path() / "active.json");
  // With active.json gone there is nothing to match, and the guard refuses rather than lets the
  // call through.
  EXPECT_FALSE(guarded.check_desktop().has_value());
}

}  // namespace
}  // namespace parlox_client::owner_api
