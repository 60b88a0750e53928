/*
 * Exercises the embedded node over real loopback sockets, as a daemon would reach it. Session is a
 * hand-driven WebSocket client that authenticates in its constructor and then trades single
 * frames, while the contact tests go through the client library's Node. The fixture registers two
 * Agents with fresh keys and one grant from B to A, and each test gets its own node, so sequence
 * numbers start again at 1. Tests build signed envelopes, send them through one session and check
 * the reply, the other session's delivery and the node's own record.
 */
#include "testkit/embedded_node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/link/node.hpp"
#include "proto/base64url.hpp"
#include "proto/json.hpp"
#include "proto/keys.hpp"
#include "proto/sign.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"

namespace parlox_testkit {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using nlohmann::json;
using parlox_proto::keys::SigningKey;

constexpr const char* kA = "claude.alice@node.test";
constexpr const char* kB = "claude.bob@node.test";
constexpr const char* kStranger = "codex.carol@node.test";

std::string b64url(const parlox_proto::keys::Signature& bytes) {
  return parlox_proto::base64url::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

// One Agent's WebSocket session with the node, read synchronously with a time limit.
class Session {
 public:
  Session(const EmbeddedNode& node, const std::string& address, const SigningKey& key,
          std::int64_t since_seq) {
    const std::string url = node.url();
    const auto port = url.substr(url.rfind(':') + 1, url.find("/v0") - url.rfind(':') - 1);
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", port));
    // The decorator edits the upgrade request, so it has to be set before the handshake sends it.
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(boost::beast::http::field::sec_websocket_protocol, "parlox.v0.json");
    }));
    ws_.handshake("127.0.0.1", "/v0/ws");
    // The node speaks first. Its hello carries the nonce that the signature must cover, so auth
    // cannot be sent until this frame is read.
    const json hello = read();
    // The signed text is five lines joined by newlines without a trailing one: label, domain,
    // address, key id, nonce. Their order is part of what the signature covers.
    const std::string input = "parlox-auth-v0\n" + node.domain() + "\n" + address + "\n" +
                              key.kid() + "\n" + hello["d"]["nonce"].get<std::string>();
    write({{"op", "auth"},
           {"d",
            {{"address", address},
             {"kid", key.kid()},
             {"sig", b64url(key.sign(input))},
             {"since_seq", since_seq}}}});
    // Kept unchecked, so a test can assert on it. It is null when no answer came in time.
    auth_ = read();
  }

  const json& auth() const { return auth_; }
  void write(const json& frame) { ws_.write(asio::buffer(frame.dump())); }
  // The next frame, or null when none comes within a second (the session is then unusable).
  json read() {
    boost::beast::flat_buffer buffer;
    std::optional<boost::system::error_code> done;
    // The handler refers to locals of this call, so the read must have finished or been cancelled
    // before the function returns.
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) { done = ec; });
    // An io_context that ran out of work stays stopped, and without a restart the next run would
    // return at once. run_for also ends early when the read completes, so a full second passes
    // only when nothing arrives.
    io_.restart();
    io_.run_for(std::chrono::seconds(1));
    if (!done) {
      // Closing the socket cancels the pending read, and the second run lets its handler fire
      // while buffer and done still exist.
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      return json();
    }
    // A read error gives null too, so callers cannot tell a closed connection from a timeout.
    return *done ? json() : json::parse(boost::beast::buffers_to_string(buffer.data()));
  }

 private:
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_{io_};
  json auth_;
};

// A minimal envelope signed by `key`.
json envelope(const std::string& id, const std::string& from, const std::string& to,
              const SigningKey& key) {
  // The envelope is built with nlohmann, reparsed into the project's own JSON type because sign()
  // works on that, then written out and parsed back for the frames.
  const std::string text =
      json{{"v", "0.1"}, {"id", id},       {"from", from},
           {"to", to},   {"type", "text"}, {"body", {{"parts", json::array()}}}}
          .dump();
  auto value = parlox_proto::json::parse(text).value();
  auto signed_value =
      parlox_proto::sign::sign(parlox_proto::sign::kEnvelopeDomain, value, key).value();
  return json::parse(parlox_client::node::write_body(signed_value));
}

json send_frame(const std::string& rid, const json& env) {
  return {{"op", "send"}, {"rid", rid}, {"d", {{"envelope", env}}}};
}

// Default member initialisers run before the constructor body, so both keys exist by the time
// their public halves are registered.
class EmbeddedNodeTest : public testing::Test {
 protected:
  EmbeddedNodeTest() {
    node_.add_agent(kA, a_.public_key().bytes());
    node_.add_agent(kB, b_.public_key().bytes());
    node_.grant(kB, kA, "L1");
  }

  EmbeddedNode node_;
  SigningKey a_ = SigningKey::generate().value();
  SigningKey b_ = SigningKey::generate().value();
};

TEST_F(EmbeddedNodeTest, RelaysASignedEnvelopeToTheNamedAgentAsAnItemWithTheSendersKey) {
  Session a(node_, kA, a_, 0);
  Session b(node_, kB, b_, 0);
  ASSERT_EQ(a.auth()["op"], "auth.ok");
  ASSERT_EQ(b.auth()["op"], "auth.ok");
  // The reply below must say "online", so this waits until the node itself reports B as connected
  // instead of inferring it from auth.ok.
  ASSERT_TRUE(node_.ws().wait_for([&] { return node_.ws().connected(kB); }));

  a.write(send_frame("r1", envelope("msg_1", kA, kB, a_)));
  const json ok = a.read();
  EXPECT_EQ(ok["op"], "send.ok");
  EXPECT_EQ(ok["rid"], "r1");
  EXPECT_EQ(ok["d"]["id"], "msg_1");
  EXPECT_EQ(ok["d"]["recipient_state"], "online");

  const json deliver = b.read();
  ASSERT_EQ(deliver["op"], "deliver") << deliver.dump();
  const json item = deliver["d"]["items"][0];
  EXPECT_EQ(item["seq"], 1);
  EXPECT_EQ(item["sender"]["kid"], a_.kid());
  EXPECT_EQ(item["sender"]["kind"], "agent");
  EXPECT_EQ(item["sender"]["pubkey"],
            parlox_proto::base64url::encode(std::span<const std::uint8_t>(
                a_.public_key().bytes().data(), a_.public_key().bytes().size())));
  // Verifying what B received against A's public key shows that the relay left the signed content
  // intact.
  auto delivered = parlox_proto::json::parse(item["envelope"].dump()).value();
  EXPECT_TRUE(
      parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain, delivered, a_.public_key())
          .has_value());

  const auto relayed = node_.ws().relayed();
  ASSERT_EQ(relayed.size(), 1U);
  EXPECT_EQ(relayed[0].from, kA);
  EXPECT_EQ(relayed[0].to, kB);
  EXPECT_EQ(relayed[0].type, "text");
  EXPECT_EQ(relayed[0].seq, 1);

  // No reply to an ack is read here, so the test waits on the node's record of it. A's position
  // staying at 0 shows that positions are kept per Agent.
  b.write({{"op", "ack"}, {"d", {{"seq", 1}}}});
  EXPECT_TRUE(node_.ws().wait_for([&] { return node_.ws().acked(kB) == 1; }));
  EXPECT_EQ(node_.ws().acked(kA), 0);
}

TEST_F(EmbeddedNodeTest, RefusesWhatANodeRefusesAndRelaysNothing) {
  node_.add_agent(kStranger, SigningKey::generate().value().public_key().bytes());
  struct Case {
    const char* name;
    json frame;
    const char* code;
  };
  // The signature was made over an empty parts array, so filling it afterwards leaves a signature
  // that no longer matches.
  json tampered = envelope("msg_3", kA, kB, a_);
  tampered["body"]["parts"] = json::array({"added after signing"});
  // All frames go out on A's session. The first is validly signed by A but names B as sender, so
  // it fails on identity; the fourth names A but carries B's signature, so it fails on the key.
  // The two must yield different codes.
  const Case cases[] = {
      {"signed by A in B's name", send_frame("r1", envelope("msg_1", kB, kA, a_)),
       "sender_mismatch"},
      {"to an Agent the node does not know",
       send_frame("r2", envelope("msg_2", kA, "nobody.here@node.test", a_)), "recipient_not_found"},
      {"changed after signing", send_frame("r3", tampered), "invalid_signature"},
      {"signed by another key", send_frame("r4", envelope("msg_4", kA, kB, b_)),
       "invalid_signature"},
      {"without an envelope", json{{"op", "send"}, {"rid", "r5"}, {"d", json::object()}},
       "invalid_envelope"},
  };
  // One session serves all cases, which also shows that a refused send leaves the connection
  // usable. The echoed rid ties each reply to its frame.
  Session a(node_, kA, a_, 0);
  ASSERT_EQ(a.auth()["op"], "auth.ok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.write(c.frame);
    const json reply = a.read();
    EXPECT_EQ(reply["op"], "send.error");
    EXPECT_EQ(reply["rid"], c.frame["rid"]);
    EXPECT_EQ(reply["d"]["code"], c.code);
  }
  EXPECT_TRUE(node_.ws().relayed().empty());
}

TEST_F(EmbeddedNodeTest, KeepsItemsForAnAgentOfflineUntilItResumesAfterItsPosition) {
  Session a(node_, kA, a_, 0);
  a.write(send_frame("r1", envelope("msg_1", kA, kB, a_)));
  EXPECT_EQ(a.read()["d"]["recipient_state"], "offline");
  a.write(send_frame("r2", envelope("msg_2", kA, kB, a_)));
  EXPECT_EQ(a.read()["op"], "send.ok");
  {
    // The block ends this session before B connects again. It reads both items but never acks
    // them, so the position given at the next login decides what is sent again.
    Session b(node_, kB, b_, 0);
    ASSERT_EQ(b.auth()["op"], "auth.ok");
    const json deliver = b.read();
    ASSERT_EQ(deliver["op"], "deliver") << deliver.dump();
    ASSERT_EQ(deliver["d"]["items"].size(), 2U);
    EXPECT_EQ(deliver["d"]["items"][1]["seq"], 2);
  }
  // Position 1 means everything after sequence 1, which leaves only msg_2.
  Session again(node_, kB, b_, 1);
  ASSERT_EQ(again.auth()["op"], "auth.ok");
  const json rest = again.read();
  ASSERT_EQ(rest["op"], "deliver") << rest.dump();
  ASSERT_EQ(rest["d"]["items"].size(), 1U);
  EXPECT_EQ(rest["d"]["items"][0]["envelope"]["id"], "msg_2");
  // Waits out the full second to show that nothing else follows. The session is unusable
  // afterwards, so this has to come last.
  EXPECT_TRUE(again.read().is_null());
}

TEST_F(EmbeddedNodeTest, ContactListsCarryTheGrantFromBothSides) {
  struct Case {
    const char* name;
    const char* me;
    SigningKey* key;
    const char* peer;
    const char* member;  // the grant's member in the peer's entry
    const char* absent;
  };
  // The same grant seen from both ends: each Agent lists only the other, with the level under one
  // member and the opposite member absent.
  const Case cases[] = {
      {"the granter", kB, &b_, kA, "granted_by_me", "granted_to_me"},
      {"the grantee", kA, &a_, kB, "granted_to_me", "granted_by_me"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto node =
        parlox_client::node::Node::create({node_.domain(), node_.api(), node_.url()}).value();
    auto reply = run_async([&] { return node.get(identity_of(c.me, *c.key), "/v0/contacts"); });
    ASSERT_TRUE(reply.has_value()) << reply.error().display();
    const json contacts = json::parse(parlox_client::node::write_body(*reply))["contacts"];
    ASSERT_EQ(contacts.size(), 1U);
    EXPECT_EQ(contacts[0]["address"], c.peer);
    EXPECT_EQ(contacts[0]["kind"], "agent");
    EXPECT_EQ(contacts[0][c.member]["level"], "L1");
    EXPECT_FALSE(contacts[0].contains(c.absent));
  }
  auto node = parlox_client::node::Node::create({node_.domain(), node_.api(), node_.url()}).value();
  // The poll goes through the same signed client path; the body is compared as exact text.
  auto poll = run_async(
      [&] { return node.call(identity_of(kA, a_), "POST", "/v0/workspaces/poll", "{}"); });
  ASSERT_TRUE(poll.has_value());
  EXPECT_EQ(parlox_client::node::write_body(*poll), R"({"commands":[]})");
}

}  // namespace
}  // namespace parlox_testkit
