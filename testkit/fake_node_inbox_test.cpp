/*
 * Exercises the fake inbox through the client's own node::Node, so path building and error mapping
 * are the ones real callers use. The fixture serves one FakeNode with the inbox attached as its
 * request handler, and run_async drives each request to its result on the test's thread. The first
 * test follows a cursor from the receiver state through pull, receipt and ack. The second sends
 * one envelope twice around a lost reply, then scripts a failure and a refusal.
 */
#include "testkit/fake_node_inbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/link/http_inbox_state.hpp"
#include "client/link/node.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_testkit {
namespace {

namespace node = parlox_client::node;
namespace reliable = parlox_client::connection::reliable;
using parlox_client::error::Error;
using parlox_proto::json::Value;
using testing::ElementsAre;

constexpr const char* kAgent = "alice.owner@node.test";

class FakeNodeInboxTest : public testing::Test {
 protected:
  // Node::create reads the domain and API address of fake_, and id_ shares key_, so both must be
  // declared before the members built from them.
  FakeNodeInboxTest()
      : key_(std::make_shared<parlox_proto::keys::SigningKey>(
            parlox_proto::keys::SigningKey::from_seed(parlox_proto::keys::Seed{}))),
        node_(
            node::Node::create(parlox_client::config::NodeEndpoint{fake_.domain(), fake_.api(), ""})
                .value()),
        id_{parlox_proto::address::Address::parse(kAgent).value(), key_} {
    // Registers the public half of the same key that id_ holds.
    fake_.add_agent(kAgent, key_->public_key().bytes());
    inbox_.attach(fake_);
  }

  std::expected<Value, Error> get(std::string path) {
    return run_async([&]() { return node_.get(id_, path); });
  }
  std::expected<Value, Error> post(std::string path, std::string body) {
    return run_async([&]() { return node_.call(id_, "POST", path, body); });
  }
  // A missing member and one that is not a string both become "", so a wrong reply shows up as a
  // failed comparison instead of a null dereference.
  static std::string text(const Value* v) { return v && v->if_string() ? *v->if_string() : ""; }

  FakeNode fake_;
  FakeNodeInbox inbox_;
  std::shared_ptr<parlox_proto::keys::SigningKey> key_;
  node::Node node_;
  node::Identity id_;
};

TEST_F(FakeNodeInboxTest, PullsBatchesWithReceiptsThroughEncodedCursorAndReceiptId) {
  inbox_.push_item(R"({"notice":{"kind":"blocked","peer":"p.o@node.test"}})");
  inbox_.push_gap("withdrawn");

  auto state = get("/v0/messages/state");
  ASSERT_TRUE(state.has_value());
  const std::string cursor = text(state->get("cursor"));
  // The default prefix followed by the acknowledged seq, still 0.
  EXPECT_EQ(cursor, "cur &x=0");
  auto batch = get(reliable::pull_path(cursor));
  ASSERT_TRUE(batch.has_value()) << batch.error().display();
  // The cursor holds a space, '&' and '='. It comes back whole only if pull_path encoded it.
  EXPECT_EQ(inbox_.pulled_cursors(), std::vector<std::string>{cursor});
  ASSERT_EQ(batch->get("items")->if_array()->size(), 1U);
  ASSERT_EQ(batch->get("gaps")->if_array()->size(), 1U);
  const std::string receipt = text(batch->get("receipt")->get("id"));
  EXPECT_EQ(receipt, "rcpt/1");

  auto asked = get(reliable::receipt_path(receipt));
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(text(asked->get("state")), "pending");

  ASSERT_TRUE(
      post("/v0/messages/ack", R"({"ack_token":")" + text(batch->get("ack_token")) + R"("})")
          .has_value());
  // One token covers the whole batch: the item has seq 1 and the gap seq 2.
  EXPECT_EQ(inbox_.acked_seq(), 2);
  EXPECT_EQ(inbox_.receipt_state(receipt), "acked");
  // Nothing more to hand out: an empty batch without a token.
  auto next = get(reliable::pull_path(text(get("/v0/messages/state")->get("cursor"))));
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(next->get("ack_token")->is_null());
}

TEST_F(FakeNodeInboxTest, SendIsIdempotentByEnvelopeIdAndFaultsAreScripted) {
  const std::string envelope = R"({"id":"msg_1","thread":"thr_1"})";
  EXPECT_THAT(
      get("/v0/messages/msg_1/acceptance"),
      HasError(testing::Property(&Error::display, testing::HasSubstr("unknown_acceptance"))));

  // The node accepts the envelope but its reply is lost, so the client sees a network error. The
  // acceptance lookup below shows that the send took effect.
  inbox_.fail_next("POST", "/v0/messages", FakeNodeInbox::Fault::kAfter);
  EXPECT_THAT(post("/v0/messages", envelope),
              HasError(testing::Property(&Error::kind, Error::Kind::kNetwork)));
  auto acceptance = get("/v0/messages/msg_1/acceptance");
  ASSERT_TRUE(acceptance.has_value());
  EXPECT_EQ(text(acceptance->get("submitted_id")), "msg_1");
  EXPECT_EQ(text(acceptance->get("thread")), "thr_1");

  ASSERT_TRUE(post("/v0/messages", envelope).has_value());
  // Both posts reached the node, yet the id was accepted once.
  EXPECT_EQ(inbox_.send_posts(), 2);
  EXPECT_THAT(inbox_.accepted_ids(), ElementsAre("msg_1"));

  inbox_.fail_next("GET", "/v0/messages/state", FakeNodeInbox::Fault::kBefore);
  EXPECT_THAT(get("/v0/messages/state"),
              HasError(testing::Property(&Error::kind, Error::Kind::kNetwork)));
  inbox_.refuse_next_send("rate_limited", 30);
  auto refused = post("/v0/messages", R"({"id":"msg_2"})");
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().node_error(), nullptr);
  EXPECT_EQ(refused.error().node_error()->retry_after, 30U);
}

}  // namespace
}  // namespace parlox_testkit
