/*
 * Runs the receiver preflight against a fake node that checks the proof of possession itself,
 * using a temporary home with a real key store and database. A test first adds the local Agent,
 * then scripts the node, then runs the command and looks at the outcome, the printed text and the
 * requests received. The failure cases also check how far the exchange got: one request after an
 * unusable first reply, none when the local state is unfit.
 */
#include "cli/receiver_preflight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/owner/owner_testing.hpp"
#include "client/state/keys.hpp"
#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "proto/keys.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/fake_node.hpp"

namespace parlox::agents {
namespace {

namespace json = parlox_proto::json;
using owner::testing_support::Captured;
using owner::testing_support::fails;
using owner::testing_support::kDone;
using owner::testing_support::Outcome;
using parlox_testkit::FakeNode;
using testing::HasSubstr;

constexpr const char* kAgent = "codex.me@n.test";

// A home holding one local Agent with its key in files, and a node whose first reply is
// scripted and whose ready call passes only with a proof over the canonical challenge.
class ReceiverPreflight : public testing::Test {
 protected:
  ReceiverPreflight() {
    // The client is pointed at the fake node through api_url; the ws address is not the node's.
    // The file key store makes the client look for the key where add_local saves it.
    home_.write("config.toml", "[node]\nurl = \"ws://127.0.0.1:9/v0/ws\"\ndomain = \"" +
                                   node_.domain() + "\"\napi_url = \"" + node_.api() +
                                   "\"\n\n[keys]\nstore = \"file\"\n");
    node_.add_agent(kAgent, key_.public_key().bytes());
  }

  // Puts both halves of a local Agent in place, the private key in the key files and the record in
  // state.db. The store is closed again before the command under test opens it.
  void add_local(bool outbound_only) {
    ASSERT_TRUE(parlox_client::keys::KeyStore(home_.path() / "keys").save(key_).has_value());
    auto added = parlox_testkit::run_async([&]() -> boost::asio::awaitable<bool> {
      auto store = co_await parlox_client::store::Store::open(home_.path() / "state.db");
      if (!store) {
        co_return false;
      }
      auto row = co_await parlox_testkit::add_agent(*store, kAgent, key_, outbound_only);
      co_await store->close();
      co_return row.has_value();
    });
    ASSERT_TRUE(added);
  }

  // The first reply is `first` as sent; the second checks the proof over `challenge`.
  void script(std::string first, json::Value challenge) {
    // The handler runs after script() has returned, so it holds its own copies of the reply and
    // the challenge. A request to any other target than the first path is treated as the ready
    // call.
    node_.set_handler(
        [this, first, challenge](const FakeNode::Request& r) -> std::optional<FakeNode::Reply> {
          if (r.target == "/v0/receiver-preflights") {
            return FakeNode::Reply{200, first, {}};
          }
          auto body = json::parse(r.body);
          const json::Value* proof = body ? body->get("proof") : nullptr;
          auto signature = proof && proof->if_string()
                               ? parlox_proto::base64url::decode(*proof->if_string())
                               : std::nullopt;
          // The signed bytes are a fixed first line, a line feed and the canonical JSON. For the
          // challenge {"z":1,"a":["x",null]} the second line is {"a":["x",null],"z":1}.
          const std::string input =
              "parlox-receiver-readiness-v1\n" + parlox_proto::jcs::canonicalize(challenge).value();
          parlox_proto::keys::Signature sig{};
          // The order matters: the size is compared before the bytes are copied into the fixed
          // array, and the comma makes the copy happen before the verification. A missing,
          // undecodable or wrongly sized proof ends up as bad_proof.
          const bool ok = signature && signature->size() == sig.size() &&
                          (std::copy(signature->begin(), signature->end(), sig.begin()),
                           key_.public_key().verify(input, sig));
          if (!ok) {
            return parlox_testkit::error_reply(400, "bad_proof", "the proof does not verify");
          }
          return FakeNode::Reply{200, R"({"ready":true,"id":"rdy_1"})", {}};
        });
  }

  Outcome preflight(std::string purpose = "mode_upgrade") {
    return parlox_testkit::run_async(
        [&]() -> boost::asio::awaitable<Outcome> {
          co_return co_await receiver_preflight(
              home_.path(), agent_command::ReceiverPreflight{kAgent, purpose}, out_.get());
        },
        2);
  }

  FakeNode node_;
  parlox_testkit::TempDir home_;
  // A fixed seed gives the same key in every run; the node is told its public half and add_local
  // stores the key itself.
  parlox_proto::keys::SigningKey key_ = parlox_proto::keys::SigningKey::from_seed({7, 1, 2});
  Captured out_;
};

TEST_F(ReceiverPreflight, TheNodeVerifiesTheProofOverTheCanonicalChallenge) {
  add_local(false);
  // Members out of order and spaced: the canonical form is what is signed.
  script(R"({ "readiness_id" : "rdy_1", "challenge" : { "z" : 1, "a" : [ "x" , null ] } })",
         json::parse(R"({"a":["x",null],"z":1})").value());
  EXPECT_EQ(preflight(), kDone);
  // The node sends "ready" before "id"; the printed form has the members sorted.
  EXPECT_EQ(out_.text(), "{\n  \"id\": \"rdy_1\",\n  \"ready\": true\n}\n");
  const auto requests = node_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].signature_ok) << requests[0].failure;
  EXPECT_TRUE(requests[1].signature_ok) << requests[1].failure;
  // The id from the first reply becomes part of the second path, and both requests have to be
  // signed.
  EXPECT_EQ(requests[1].target, "/v0/receiver-preflights/rdy_1/ready");
  EXPECT_EQ(
      requests[0].body,
      R"({"client":{"capabilities":["http_pull","durable_batch","receipt_ack","history_lost",)"
      R"("probe_reply","task_execution"],"storage_ready":true,"task_scheduler":true,)"
      R"("version":"parloxd/0.1.0+reliable-inbox.2"},"purpose":"mode_upgrade"})");
}

TEST_F(ReceiverPreflight, AnOutboundOnlyAgentAnnouncesNoTaskScheduler) {
  // The outbound-only flag of the stored record is what turns "task_scheduler" to false. The
  // purpose is passed on as given, without a check against known words.
  add_local(true);
  script(R"({"readiness_id":"rdy_1"})", json::Value());  // no challenge: null is signed
  EXPECT_EQ(preflight("other purpose"), kDone);
  const auto requests = node_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0].body, HasSubstr(R"("task_scheduler":false)"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"("purpose":"other purpose")"));
}

// An id of the wrong kind counts as missing: 7 is not converted to text. The run stops after the
// first request and prints nothing.
TEST_F(ReceiverPreflight, ANumericReadinessIdEndsWithTheNetworkError) {
  add_local(false);
  script(R"({"readiness_id":7,"challenge":{}})", json::Value(json::Object{}));
  EXPECT_EQ(preflight(), fails("network: missing readiness id"));
  EXPECT_EQ(node_.requests().size(), 1u);
  EXPECT_EQ(out_.text(), "");
}

// The node is scripted to answer, so an empty request list shows that the command stopped by
// itself. First the home opens but has no such Agent, then the database file is unreadable.
TEST_F(ReceiverPreflight, NothingIsSentWithoutASoundLocalAgent) {
  script(R"({"readiness_id":"rdy_1"})", json::Value());
  // No such Agent here.
  EXPECT_EQ(preflight(), fails("codex.me@n.test is not an agent on this machine"));
  // A state.db that is not a database at all.
  home_.write("state.db", std::string(8192, 'x'));
  EXPECT_FALSE(preflight().has_value());
  EXPECT_TRUE(node_.requests().empty());
}

TEST_F(ReceiverPreflight, ADamagedDatabaseStopsBeforeAnyRequest) {
  add_local(false);
  script(R"({"readiness_id":"rdy_1"})", json::Value());
  // The header stays readable; the pages after it are overwritten.
  {
    std::FILE* db = std::fopen((home_.path() / "state.db").c_str(), "r+b");
    ASSERT_NE(db, nullptr);
    std::fseek(db, 0, SEEK_END);
    const long size = std::ftell(db);
    // Makes sure that more than 4096 bytes follow the part that is kept, so the damage reaches
    // real content.
    ASSERT_GT(size, 8192);
    std::fseek(db, 4096, SEEK_SET);
    // Exactly fills the rest of the file, so its length stays the same: with 12288 bytes in all,
    // 8192 are overwritten from offset 4096 on.
    const std::string garbage(static_cast<std::size_t>(size - 4096), '\x5a');
    std::fwrite(garbage.data(), 1, garbage.size(), db);
    std::fclose(db);
  }
  const Outcome damaged = preflight();
  ASSERT_FALSE(damaged.has_value());
  // The error has to point at the local store, so the owner does not look for the cause at the
  // node.
  EXPECT_THAT(damaged.error(), HasSubstr("local store"));
  EXPECT_TRUE(node_.requests().empty());
}

}  // namespace
}  // namespace parlox::agents
