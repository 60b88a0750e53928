/*
 * Tests the node client against a FakeNode that records requests and checks their signatures. The
 * NodeReply tests feed status and body straight to the static readers, with no network. The
 * NodeTest cases send real requests through the fixture and look at both sides: the value or error
 * the caller gets, and what the fake recorded. They cover signing, refusals, caps, redirects,
 * reuse of the client and the two registration steps.
 */
#include "client/link/node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proto/base64url.hpp"
#include "proto/http_sig.hpp"
#include "testkit/async_run.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_node.hpp"

namespace parlox_client::node {
namespace {

namespace proto = parlox_proto;
using parlox_testkit::FakeNode;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;
using parlox_testkit::run_async;
using testing::Property;

constexpr const char* kAlice = "alice.owner@node.test";

// Matches the whole display text, so expected strings include the "network: " or "node refused: "
// prefix. Tests that know only the start of a message use StartsWith instead.
auto Displays(const std::string& text) { return Property(&Error::display, text); }

// The key depends only on the fill byte, so equal fills give the same key and runs are repeatable.
// Alice uses 7; the registration tests use other fills to get keys different from hers.
proto::keys::SigningKey test_key(std::uint8_t fill) {
  proto::keys::Seed seed;
  seed.fill(fill);
  return proto::keys::SigningKey::from_seed(seed);
}

// One fake node, a client pointed at it, and a registered Agent, Alice, to sign as.
class NodeTest : public testing::Test {
 protected:
  NodeTest()
      : key_(std::make_shared<proto::keys::SigningKey>(test_key(7))),
        node_(Node::create(config::NodeEndpoint{fake_.domain(), fake_.api(), ""}).value()),
        alice_{proto::address::Address::parse(kAlice).value(), key_} {
    // The fake needs the public key to verify signatures made under this address.
    fake_.add_agent(kAlice, key_->public_key().bytes());
  }

  template <typename T>
  std::expected<T, Error> run(Async<T> op) {
    // The operation is moved because an awaitable can be awaited only once. Capturing by reference
    // works since run_async has the result before run returns.
    return run_async([&]() -> Async<T> { co_return co_await std::move(op); });
  }

  // Members are initialized in this order: node_ takes its domain and URL from fake_, and alice_
  // shares key_, so both must be declared after what they use.
  FakeNode fake_;
  std::shared_ptr<proto::keys::SigningKey> key_;
  Node node_;
  Identity alice_;
};

// Covers how status and body combine: an empty body is null or a refusal depending on the status,
// text that is not JSON is a Network error under any status tried, and members of the wrong type
// are ignored.
TEST(NodeReply, StatusAndBodyRules) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: success
    std::optional<std::uint64_t> retry_after;
  };
  const Case cases[] = {
      {"empty 204 is null", 204, "", "", std::nullopt},
      {"empty 404 is an unknown refusal", 404, "", "node refused: unknown ()", std::nullopt},
      {"503 with retry_after", 503,
       R"({"error":{"code":"unavailable","message":"x","retry_after":5}})",
       "node refused: unavailable (x)", 5},
      {"fractional retry_after is absent", 503,
       R"({"error":{"code":"unavailable","message":"x","retry_after":2.5}})",
       "node refused: unavailable (x)", std::nullopt},
      {"negative retry_after is absent", 429,
       R"({"error":{"code":"rate_limited","message":"x","retry_after":-1}})",
       "node refused: rate_limited (x)", std::nullopt},
      {"non-text code is unknown", 400, R"({"error":{"code":7}})", "node refused: unknown ()",
       std::nullopt},
      {"plain text 200 is not a success", 200, "ok",
       "network: the node answered HTTP 200 OK with a non-JSON body", std::nullopt},
      {"plain text 500", 500, "oops",
       "network: the node answered HTTP 500 Internal Server Error with a non-JSON body",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Node::json_reply(c.status, c.body);
    // The success rows in this table are empty bodies, so null is the one value to expect.
    if (c.error.empty()) {
      EXPECT_THAT(v, IsOkAndHolds(Value()));
      continue;
    }
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().display(), c.error);
    // Network errors carry no NodeError, so the retry time and the status are compared only for
    // refusals.
    if (const auto* refusal = v.error().node_error()) {
      EXPECT_EQ(refusal->retry_after, c.retry_after);
      EXPECT_EQ(refusal->status, c.status);
    }
  }
  // Index 2 is the 503 row with retry_after; inserting a row above it would change what is tested
  // here.
  auto refused = Node::json_reply(503, cases[2].body);
  EXPECT_TRUE(error::NodeError::is_transient(refused.error().node_error()->code));
  EXPECT_THAT(Node::json_reply(200, R"({"a":[1,"b"]})"),
              IsOkAndHolds(Value(proto::json::Object{{"a", proto::json::Array{1, "b"}}})));
}

// Pins the depth limit at its edge: 64 levels are read and 65 are not. The far deeper rows would
// show up as a crash rather than a wrong result if a recursive walk ever saw them.
TEST(NodeReply, NestingDeeperThanTheStrictReaderIsNotJson) {
  const auto nested = [](std::size_t levels) {
    // Opening brackets followed by as many closing ones: nested(3) is "[[[]]]", which is valid
    // JSON, so depth alone decides the outcome.
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string body;
    std::string error;  // empty: read
  };
  // The row with brackets in a string keeps the depth check from merely counting characters. The
  // 503 row shows that a deep refusal is reported as non-JSON and not as a refusal.
  const Case cases[] = {
      {"as deep as the strict reader goes", 200, nested(64), ""},
      {"brackets inside a string do not count", 200, "[\"" + nested(5000) + "\"]", ""},
      {"one level deeper", 200, nested(65),
       "network: the node answered HTTP 200 OK with a non-JSON body"},
      {"twenty thousand deep", 200, nested(20000),
       "network: the node answered HTTP 200 OK with a non-JSON body"},
      {"a deep refusal", 503, R"({"error":)" + nested(20000) + "}",
       "network: the node answered HTTP 503 Service Unavailable with a non-JSON body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = Node::json_reply(c.status, c.body);
    // Both readers share read_reply, and each row must give the same verdict and the same text
    // through either.
    auto exact = Node::exact_reply(c.status, c.body);
    if (c.error.empty()) {
      EXPECT_THAT(value, IsOk());
      EXPECT_THAT(exact, IsOk());
      continue;
    }
    EXPECT_THAT(value, HasError(Displays(c.error)));
    EXPECT_THAT(exact, HasError(Displays(c.error)));
  }
}

// Sends one request with a body and one without, and lets the fake verify both signatures.
TEST_F(NodeTest, SignedRequestsPassTheNodesCheck) {
  fake_.on("POST", "/v0/contacts", FakeNode::Reply{200, R"({"ok":true})", {}});
  fake_.on("GET", "/v0/contacts", FakeNode::Reply{200, "[]", {}});
  EXPECT_THAT(run(node_.call(alice_, "POST", "/v0/contacts", std::string(R"({"x":1})"))),
              IsOkAndHolds(Value(proto::json::Object{{"ok", true}})));
  // The query belongs to the signed target, so this fails if the signed path and the sent URL
  // treat it differently.
  EXPECT_THAT(run(node_.get(alice_, "/v0/contacts?limit=5")), IsOk());
  auto requests = fake_.requests();
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].signature_ok) << requests[0].failure;
  EXPECT_EQ(requests[0].signer, kAlice);
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  EXPECT_EQ(requests[0].body, R"({"x":1})");
  EXPECT_TRUE(requests[1].signature_ok) << requests[1].failure;
  // A GET carries neither content type nor digest, and none of the layer's default headers.
  for (const char* absent : {"content-type", "content-digest", "user-agent", "accept"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(requests[1].headers.contains(absent));
  }
  // Without a body the signature covers just the method, the authority and the target URI, with no
  // digest among them.
  EXPECT_THAT(requests[1].headers["signature-input"],
              testing::StartsWith(R"(sig1=("@method" "@authority" "@target-uri");)"));
}

TEST_F(NodeTest, TamperedRequestFailsTheNodesCheck) {
  // Signed over one body, sent with another.
  auto keyid = proto::http_sig::KeyId::parse(std::string(kAlice) + "#" + key_->kid()).value();
  // The time is current and the key is the registered one, which leaves the body as the only
  // mismatch.
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  auto headers = proto::http_sig::sign({"POST", "http", fake_.domain(), "/v0/contacts", "{}"},
                                       *key_, keyid, now, "AAAAAAAAAAAAAAAAAAAAAA")
                     .value();
  // Goes around Node and uses the HTTP client directly, since Node signs the same body it sends
  // and could not produce this request.
  auto client = http::Client::create().value();
  http::Request request{"POST",
                        fake_.api() + "/v0/contacts",
                        {{"signature-input", headers.signature_input},
                         {"signature", headers.signature},
                         {"content-digest", *headers.content_digest},
                         {"content-type", "application/json"}},
                        std::string(R"({"x":1})")};
  auto response = client.perform(request);
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 401);
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Signature headers were present but did not verify, which tells this case apart from an
  // unsigned request.
  EXPECT_TRUE(requests[0].is_signed);
  EXPECT_FALSE(requests[0].signature_ok);
  EXPECT_THAT(
      Node::json_reply(response->status, response->body),
      HasError(Property(&Error::display, testing::StartsWith("node refused: bad_signature"))));
}

// Runs some of the reply rules again over a real transfer, to show that get passes status, body
// and retry_after through unchanged.
TEST_F(NodeTest, RefusalsAndBadBodiesFromTheNode) {
  struct Case {
    const char* name;
    FakeNode::Reply reply;
    const char* error;
    bool transient;
  };
  const Case cases[] = {
      {"transient refusal", parlox_testkit::error_reply(503, "unavailable", "x", 5),
       "node refused: unavailable (x)", true},
      {"empty 404", FakeNode::Reply{404, "", {}}, "node refused: unknown ()", false},
      {"non-JSON 200", FakeNode::Reply{200, "ok", {}},
       "network: the node answered HTTP 200 OK with a non-JSON body", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the same path again replaces the reply of the row before.
    fake_.on("GET", "/v0/state", c.reply);
    auto got = run(node_.get(alice_, "/v0/state"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), c.error);
    const auto* refusal = got.error().node_error();
    // The pointer is null for the Network error row, so it is tested before the code is read.
    EXPECT_EQ(refusal != nullptr && error::NodeError::is_transient(refusal->code), c.transient);
    if (c.transient) {
      EXPECT_EQ(refusal->retry_after, 5u);
      EXPECT_EQ(refusal->status, 503);
    }
  }
}

TEST_F(NodeTest, RepliesAreCappedWhileRead) {
  const std::size_t cap = kMaxAgentReply;
  // Two quotes and cap - 2 letters make exactly 8388608 bytes, the largest reply still accepted.
  fake_.on("GET", "/v0/exact", FakeNode::Reply{200, "\"" + std::string(cap - 2, 'a') + "\"", {}});
  // One byte over the cap. Blanks are no JSON value either, so the expected text also shows that
  // the cap is reported before any parsing.
  fake_.on("GET", "/v0/over", FakeNode::Reply{200, std::string(cap + 1, ' '), {}});
  auto exact = run(node_.get(alice_, "/v0/exact"));
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->if_string()->size(), cap - 2);
  EXPECT_THAT(
      run(node_.get(alice_, "/v0/over")),
      HasError(Displays("network: the node answered HTTP 200 OK with more than 8388608 bytes")));
}

// A redirect to a path on the same node is followed; one to another origin is a Network error, and
// the other node must see no request.
TEST_F(NodeTest, RedirectsStayWithinTheOrigin) {
  FakeNode elsewhere;
  fake_.on("GET", "/v0/moved", FakeNode::Reply{307, "", {{"location", "/v0/here"}}});
  fake_.on("GET", "/v0/here", FakeNode::Reply{200, R"("here")", {}});
  // The second fake listens at its own address, which makes this location a different origin.
  fake_.on("GET", "/v0/away",
           FakeNode::Reply{302, "", {{"location", elsewhere.api() + "/v0/here"}}});
  EXPECT_THAT(run(node_.send(std::nullopt, "GET", "/v0/moved", std::nullopt)),
              IsOkAndHolds(Value("here")));
  auto away = run(node_.get(alice_, "/v0/away"));
  EXPECT_THAT(away, HasError(Property(&Error::kind, Error::Kind::kNetwork)));
  EXPECT_TRUE(elsewhere.requests().empty());  // the signature never left the node's origin
}

// The client keeps its transfer handles for the next requests: nothing of one request (its
// method, body, headers, cap or refused redirect) may reach the next.
TEST_F(NodeTest, ARequestCarriesNothingOfTheOneBefore) {
  FakeNode elsewhere;
  fake_.on("DELETE", "/v0/contacts/1", FakeNode::Reply{200, "{}", {}});
  fake_.on("POST", "/v0/contacts", FakeNode::Reply{200, "{}", {}});
  fake_.on("GET", "/v0/over", FakeNode::Reply{200, std::string(kMaxAgentReply + 1, ' '), {}});
  fake_.on("GET", "/v0/away",
           FakeNode::Reply{302, "", {{"location", elsewhere.api() + "/v0/here"}}});
  fake_.on("GET", "/v0/contacts", FakeNode::Reply{200, "[]", {}});
  // Each row leaves something else behind in a reused handle: a custom method, a body with its
  // headers, a transfer cut off at the cap, and a refused redirect.
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string> body;
  } before[] = {
      {"DELETE", "/v0/contacts/1", std::nullopt},
      {"POST", "/v0/contacts", std::string(R"({"x":1})")},
      {"GET", "/v0/over", std::nullopt},
      {"GET", "/v0/away", std::nullopt},
  };
  for (const auto& b : before) {
    SCOPED_TRACE(b.path);
    (void)run(node_.send(alice_, b.method, b.path, b.body));
    // The plain GET after each row is the real subject; the result of the request before it does
    // not matter.
    ASSERT_THAT(run(node_.get(alice_, "/v0/contacts")), IsOkAndHolds(Value(proto::json::Array{})));
    const auto requests = fake_.requests();
    ASSERT_FALSE(requests.empty());
    // The last recorded request is the GET just sent, however many the earlier rows added.
    const auto& get = requests.back();
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.target, "/v0/contacts");
    EXPECT_TRUE(get.body.empty());
    EXPECT_TRUE(get.signature_ok) << get.failure;
    for (const char* absent : {"content-type", "content-digest", "content-length"}) {
      EXPECT_FALSE(get.headers.contains(absent)) << absent;
    }
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

// Goes through the checks in the order a request meets them, then confirms that the fake saw none
// of these requests.
TEST_F(NodeTest, RequestsRefusedBeforeSending) {
  EXPECT_THAT(run(node_.send(std::nullopt, "GE T", "/v0/x", std::nullopt)),
              HasError(Displays("bad method GE T")));
  // Lowercase letters form a valid method token, so this passes the syntax check and fails only
  // when signed.
  EXPECT_THAT(run(node_.send(alice_, "get", "/v0/x", std::nullopt)),
              HasError(Displays("cannot sign the request: InvalidRequest")));
  // An array is valid JSON but not an object, so the proof cannot be built. The next case has a
  // proper answer and an empty challenge id.
  EXPECT_THAT(run(node_.register_complete("reg_1", "apc_1", Value(proto::json::Array{}), *key_)),
              HasError(Displays("the answer cannot be signed: not_an_object")));
  EXPECT_THAT(run(node_.register_complete("reg_1", "", Value(proto::json::Object{}), *key_)),
              HasError(Displays("the answer cannot be signed: invalid_field")));
  EXPECT_TRUE(fake_.requests().empty());
  // Nothing is expected to listen on port 1, so the request is prepared and signed but the
  // connection fails, which must surface as a Network error.
  auto closed = Node::create(config::NodeEndpoint{"node.test", "http://127.0.0.1:1", ""}).value();
  EXPECT_THAT(run(closed.get(alice_, "/v0/x")),
              HasError(Property(&Error::kind, Error::Kind::kNetwork)));
}

// Follows a registration from begin to complete, then repeats it with the wrong key at the end.
TEST_F(NodeTest, RegistrationRoundTrip) {
  const auto fresh = test_key(9);
  auto begun = run(node_.register_begin_mode("tok", "codex", fresh.public_key().bytes(),
                                             std::string("bob"), false));
  ASSERT_THAT(begun, IsOk());
  const Value* challenge_id = begun->challenge.get("challenge_id");
  ASSERT_NE(challenge_id, nullptr);
  auto sent = fake_.requests().at(0);
  // No identity exists on the node yet, so the begin request must carry no signature.
  EXPECT_FALSE(sent.is_signed);
  // Pins the exact bytes: names ascending, no spaces, and no outbound_only member when it was not
  // asked for.
  EXPECT_EQ(sent.body, R"({"client":"parloxd/0.1.0+reliable-inbox.2","name":"bob",)"
                       R"("pubkey":")" +
                           proto::base64url::encode(fresh.public_key().bytes()) +
                           R"(","runtime":"codex","token":"tok"})");

  // The members are out of order on purpose, "reply" before "a": the proof must still match after
  // the answer has been sorted for sending.
  Value answer(proto::json::Object{{"reply", "4"}, {"a", 1}});
  auto done = run(
      node_.register_complete(begun->registration_id, *challenge_id->if_string(), answer, fresh));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->address, "bob.owner@node.test");
  EXPECT_EQ(done->kid, fresh.kid());
  EXPECT_FALSE(done->outbound_only);
  auto regs = fake_.registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The fake's own verdict on the proof, checked apart from the reply the client received.
  EXPECT_EQ(regs[0].answer_ok, true);

  // Signed with another key, the node refuses the answer.
  auto again = run(
      node_.register_begin_mode("tok", "codex", fresh.public_key().bytes(), std::nullopt, false));
  ASSERT_THAT(again, IsOk());
  // The registration was begun with the public key of fill 9 but the answer is signed with fill 3,
  // so the refusal comes from the proof and not from the answer, which is the one accepted above.
  EXPECT_THAT(run(node_.register_complete(again->registration_id,
                                          *again->challenge.get("challenge_id")->if_string(),
                                          answer, test_key(3))),
              HasError(Property(&Error::display, testing::StartsWith("node refused: bad_answer"))));
}

// Asking for outbound-only must fail on a node that does not confirm it, and must carry through to
// the completed registration on one that does.
TEST_F(NodeTest, OutboundOnlyRegistrationMustBeConfirmed) {
  // This fake behaves like a node that lacks the feature, so its reply to begin has no
  // confirmation.
  FakeNode old_node(FakeNode::Options{.domain = "node.test", .outbound_only_supported = false});
  auto old = Node::create(config::NodeEndpoint{"node.test", old_node.api(), ""}).value();
  const auto key = test_key(5);
  EXPECT_THAT(
      run(old.register_begin_mode("t", "codex", key.public_key().bytes(), std::nullopt, true)),
      HasError(Displays("network: the node does not support outbound-only "
                        "registration; upgrade the node first")));
  auto confirmed =
      run(node_.register_begin_mode("t", "codex", key.public_key().bytes(), std::nullopt, true));
  ASSERT_THAT(confirmed, IsOk());
  auto done = run(node_.register_complete(confirmed->registration_id,
                                          *confirmed->challenge.get("challenge_id")->if_string(),
                                          Value(proto::json::Object{}), key));
  EXPECT_THAT(done, IsOkAndHolds(testing::Field(&RegisterComplete::outbound_only, true)));

  // Replies without the members the protocol requires.
  fake_.on("POST", "/v0/register/begin", FakeNode::Reply{200, R"({"registration_id":"r"})", {}});
  // A reply without a challenge is accepted and yields null.
  EXPECT_THAT(
      run(node_.register_begin_mode("t", "codex", key.public_key().bytes(), std::nullopt, false)),
      IsOkAndHolds(testing::Field(&RegisterBegin::challenge, Value())));
  // The id is there but is a number; only text is accepted, so this counts as a malformed reply.
  fake_.on("POST", "/v0/register/begin", FakeNode::Reply{200, R"({"registration_id":5})", {}});
  EXPECT_THAT(
      run(node_.register_begin_mode("t", "codex", key.public_key().bytes(), std::nullopt, false)),
      HasError(Displays("network: the node's reply to register/begin is not what the "
                        "protocol specifies")));
}

}  // namespace
}  // namespace parlox_client::node
