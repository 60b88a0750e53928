/*
 * Runs the client's own node code against the fake over loopback HTTP, so that both ends of the
 * attachment routes are tested together. The fixture registers the Agent's public key with the
 * fake node and attaches the store before a test begins. A test then calls the client through
 * run_async and compares two views: what the client got back and what the store logged. The last
 * test leaves the fixture out and builds its own node, to put an inbox and a store behind one
 * handler.
 */
#include "testkit/fake_node_attachments.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/link/attachment_transfer.hpp"
#include "client/link/node.hpp"
#include "testkit/async_run.hpp"
#include "testkit/fake_node_inbox.hpp"

namespace parlox_testkit {
namespace {

namespace node = parlox_client::node;
using parlox_client::error::Error;
using parlox_proto::json::Value;

// The part after the "@" equals the default domain of FakeNode::Options, which the fixture's fake
// node uses.
constexpr const char* kAgent = "alice.owner@node.test";

class FakeAttachmentsTest : public testing::Test {
 protected:
  FakeAttachmentsTest()
      : key_(std::make_shared<parlox_proto::keys::SigningKey>(
            parlox_proto::keys::SigningKey::from_seed(parlox_proto::keys::Seed{}))),
        node_(
            node::Node::create(parlox_client::config::NodeEndpoint{fake_.domain(), fake_.api(), ""})
                .value()),
        id_{parlox_proto::address::Address::parse(kAgent).value(), key_} {
    // Without this the fake node has no key to check the client's signatures with, and the store
    // would answer 401.
    fake_.add_agent(kAgent, key_->public_key().bytes());
    files_.attach(fake_);
  }

  // The lambda may capture the parameters by reference because run_async hands back the finished
  // result, so they outlive the work.
  std::expected<Value, Error> upload(std::string mime, std::string bytes) {
    return run_async([&]() { return node_.upload(id_, mime, bytes); });
  }
  std::expected<std::string, Error> download(std::string att_id) {
    return run_async([&]() { return node_.download(id_, att_id); });
  }

  // The order matters: members are initialised as declared, and node_ needs the address of fake_
  // while id_ needs key_.
  FakeNode fake_;
  FakeAttachments files_;
  std::shared_ptr<parlox_proto::keys::SigningKey> key_;
  node::Node node_;
  node::Identity id_;
};

TEST_F(FakeAttachmentsTest, UploadIsStoredRecordedAndServedBack) {
  const std::string bytes = "hello, file";
  auto reply = upload("text/plain", bytes);
  ASSERT_TRUE(reply.has_value()) << reply.error().display();
  // stored_part checks the node's answer against the bytes that were sent and builds the file part
  // from it; the tampered answer in the next test shows it failing.
  auto part = parlox_client::attachments::stored_part(*reply, "a.txt", "text/plain", bytes);
  ASSERT_TRUE(part.has_value()) << part.error().display();
  const std::string att = *part->get("att_id")->if_string();
  EXPECT_THAT(att, testing::StartsWith("att_"));
  // Four characters of "att_" and 26 digits.
  EXPECT_EQ(att.size(), 30U);
  // The expected digest comes from the fake's own libsodium call, so a client that hashed wrongly
  // could not agree with itself here.
  EXPECT_EQ(*part->get("sha256")->if_string(), FakeAttachments::sha256_hex(bytes));

  const auto uploads = files_.uploads();
  ASSERT_EQ(uploads.size(), 1U);
  EXPECT_EQ(uploads[0].att_id, att);
  EXPECT_EQ(uploads[0].content_type, "text/plain");
  EXPECT_EQ(uploads[0].bytes, bytes);
  EXPECT_EQ(uploads[0].signer, kAgent);

  auto back = download(att);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, bytes);
  ASSERT_EQ(files_.downloads().size(), 1U);
  EXPECT_TRUE(files_.downloads()[0].served);
  EXPECT_EQ(files_.downloads()[0].signer, kAgent);
}

TEST_F(FakeAttachmentsTest, ScriptedRepliesAndRefusals) {
  // Put bytes that do not match what a sender would have signed: served as they are.
  files_.put("att_custom", "short");
  EXPECT_EQ(download("att_custom").value_or(""), "short");

  // The store's error body must reach the caller as a node error with code and status intact.
  auto missing = download("att_missing");
  ASSERT_FALSE(missing.has_value());
  ASSERT_NE(missing.error().node_error(), nullptr);
  EXPECT_EQ(missing.error().node_error()->code, "not_found");
  EXPECT_EQ(missing.error().node_error()->status, 404);

  // A body that is not the protocol's JSON error turns into a network error. The bytes of
  // "att_custom" are still stored, so the failure can come from the scripted reply alone.
  files_.queue_download_reply(FakeNode::Reply{502, "<html>bad gateway</html>", {}});
  auto garbage = download("att_custom");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().display(),
            "network: the node's reply to attachments is not what the protocol specifies");

  files_.queue_upload_reply(error_reply(413, "attachment_too_large", "too big"));
  auto refused = upload("application/octet-stream", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().node_error()->code, "attachment_too_large");
  // Index 0 is the refused upload: a test gets a fresh fixture, and the calls before this one were
  // downloads.
  EXPECT_EQ(files_.uploads()[0].att_id, "");

  // The false digest has the right length, 64 characters, so it is the comparison that has to
  // catch it. The upload itself still succeeds, and stored_part is where the mismatch shows.
  files_.tamper_next_upload([](nlohmann::json& a) { a["sha256"] = std::string(64, '0'); });
  auto tampered = upload("text/plain", "abc");
  ASSERT_TRUE(tampered.has_value());
  auto part = parlox_client::attachments::stored_part(*tampered, "a", "text/plain", "abc");
  ASSERT_FALSE(part.has_value());
  EXPECT_EQ(part.error().display(),
            "network: the node did not store the attachment as it was sent");
  // Only the next upload is tampered with.
  auto clean = upload("text/plain", "abc");
  EXPECT_TRUE(
      parlox_client::attachments::stored_part(*clean, "a", "text/plain", "abc").has_value());
}

// The id exists, so the 401 is due to the missing signature and not to an unknown attachment.
// Passing no identity sends the request unsigned. exchange returns the raw reply, which is why a
// 401 still counts as a value here.
TEST_F(FakeAttachmentsTest, UnsignedRequestsAreRefused) {
  const std::string att = files_.put("bytes");
  auto reply = run_async([&]() {
    return node_.exchange(std::nullopt, "GET", "/v0/attachments/" + att, "", std::nullopt, 4096);
  });
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 401);
  EXPECT_FALSE(files_.downloads()[0].served);
}

TEST(FirstAnswer, CombinesTheInboxWithTheAttachments) {
  FakeNode fake;
  FakeNodeInbox inbox;
  FakeAttachments files;
  // The inbox is asked first and declines paths outside "/v0/messages", which lets the download
  // below reach the store.
  fake.set_handler(first_answer({inbox.handler(), files.handler()}));
  auto key = std::make_shared<parlox_proto::keys::SigningKey>(
      parlox_proto::keys::SigningKey::from_seed(parlox_proto::keys::Seed{}));
  fake.add_agent(kAgent, key->public_key().bytes());
  auto n = node::Node::create(parlox_client::config::NodeEndpoint{fake.domain(), fake.api(), ""})
               .value();
  node::Identity id{parlox_proto::address::Address::parse(kAgent).value(), key};
  const std::string att = files.put("bytes");
  EXPECT_EQ(run_async([&]() { return n.download(id, att); }).value_or(""), "bytes");
  // Answered by the inbox; the cursor member proves that its state route replied.
  auto state = run_async([&]() { return n.get(id, "/v0/messages/state"); });
  ASSERT_TRUE(state.has_value()) << state.error().display();
  EXPECT_NE(state->get("cursor"), nullptr);
}

}  // namespace
}  // namespace parlox_testkit
