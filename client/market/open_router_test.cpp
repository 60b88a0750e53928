/*
 * Runs the OpenRouter transport against a fake TLS chat endpoint on this machine and checks what
 * goes over the wire and which text each failure gives. The fixture makes a test CA, starts the
 * endpoint with it and names its certificate in SSL_CERT_FILE before a transport is built. A test
 * scripts the endpoint's reply, sends a body, then reads the returned value and the recorded
 * requests. The end-to-end case adds a real store and a budgeted run on top, while refusal labels
 * and key rules are tested without the fixture.
 */
#include "client/market/open_router.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/market/budget_run.hpp"
#include "client/market/store_fixture.hpp"
#include "testkit/agent_store.hpp"
#include "testkit/async_run.hpp"
#include "testkit/env_guard.hpp"
#include "testkit/expected_matchers.hpp"
#include "testkit/fake_chat.hpp"

namespace parlox_client::model_budget {
namespace {

using nlohmann::json;
using parlox_testkit::EnvGuard;
using parlox_testkit::FakeChat;
using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using testing::HasSubstr;
using testing::Not;
using testing::Property;

constexpr const char* kKey = "sk-or-v1-test-key";

// The string is the `credential_env` that the key tests set and unset; the fixture tests pass
// their key straight to `from_key` and never read it.
config::ModelCallBudget config() {
  return config::ModelCallBudget{"PARLOX_TEST_OPENROUTER", 1'000, 100, 10, 400, 1'000, false};
}

// The é and the newline make the byte comparison meaningful: `dump()` leaves é as UTF-8 but
// escapes the newline. Each call builds an equal document, so a test can dump a second one to
// compare.
json body() {
  return request_body(config(), json::array({json{{"role", "user"}, {"content", "hi é\n"}}}));
}

// A fake endpoint trusted through SSL_CERT_FILE, and a transport pointed at it.
class OpenRouterTest : public testing::Test {
 protected:
  // SSL_CERT_FILE needs a path that already exists as a member, so `ca_file_` is initialized
  // before `trust_`; likewise `ca_` comes before the endpoint that uses it.
  OpenRouterTest()
      : ca_(parlox_testkit::make_test_ca()),
        chat_(ca_, kKey),
        ca_file_(dir_.write("ca.pem", ca_.ca_cert_pem)),
        trust_("SSL_CERT_FILE", ca_file_.c_str()) {}

  // An origin still at its default means the test chose none, and it is replaced by the fake
  // endpoint, so this helper does not reach the public service. The default `body()` temporary
  // lives until the caller's full expression ends, which covers the whole blocking send.
  std::expected<json, std::string> send(const json& b = body(), OpenRouterOptions o = {}) {
    if (o.origin == kOpenRouterOrigin) {
      o.origin = chat_.origin();
    }
    auto t = OpenRouter::from_key(kKey, o);
    EXPECT_TRUE(t.has_value());
    return parlox_testkit::run_async([&]() { return t->send(b); });
  }
  // The reply is captured by value and given to every request until the script is replaced again.
  void reply(FakeChat::Reply r) {
    chat_.set_script([r](const FakeChat::Request&) { return r; });
  }

  // Members are built in this order and destroyed in reverse, so the environment guard goes before
  // the path, the endpoint and the directory it depends on.
  parlox_testkit::TempDir dir_;
  parlox_testkit::TestCa ca_;
  FakeChat chat_;
  std::filesystem::path ca_file_;
  EnvGuard trust_;
};

TEST_F(OpenRouterTest, SendsTheHashedBytesWithTheBearerKey) {
  // A proxy in the environment is not consulted.
  EnvGuard proxy("https_proxy", "http://127.0.0.1:9");
  // libcurl knows both variables by default. A transfer routed to either address would miss the
  // fake endpoint, so the single recorded request shows that they were ignored.
  EnvGuard all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  auto r = send();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, FakeChat::completion());
  const auto reqs = chat_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/v1/chat/completions");
  EXPECT_TRUE(reqs[0].bearer_ok);
  EXPECT_EQ(reqs[0].content_type, "application/json");
  EXPECT_EQ(reqs[0].body, body().dump());
}

TEST_F(OpenRouterTest, BudgetedCallEndToEnd) {
  // `StoreFixture` is abstract until `TestBody` is defined; the empty override lets it serve as a
  // plain helper object. Nothing runs its hooks then, so `SetUp` and `TearDown` are called by
  // hand.
  struct Fixture : metering::StoreFixture {
    void TestBody() override {}
  } store;
  store.SetUp();
  auto t = OpenRouter::from_key(kKey, {chat_.origin()});
  ASSERT_TRUE(t.has_value());
  auto key = *parlox_proto::keys::SigningKey::generate();
  auto run = store.run_async([&]() {
    return Run::start(store.store_, parlox_testkit::identity_of(metering::kTestAgent, key),
                      "task-1", config());
  });
  ASSERT_TRUE(run.has_value());
  auto answer = store.run_async(
      [&]() { return run->call(*t, "call-1", {json{{"role", "user"}, {"content", "hi"}}}); });
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->text, "hello");
  const auto reqs = chat_.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Ties the stored evidence to the wire: the hash recorded for the call must equal the hash of
  // the bytes the endpoint received.
  EXPECT_EQ(json::parse(store.value("SELECT evidence FROM model_budget_calls"))["request_hash"],
            reqs[0].body_hash);

  // Every broken check pauses the run and keeps its reservation until the answer is read.
  int n = 0;
  // Every case gets its own task, "task-b1", "task-b2" and so on, so the status query below finds
  // only the run of that case.
  for (const auto& broken : FakeChat::broken_completions()) {
    SCOPED_TRACE(broken.name);
    const std::string task = "task-b" + std::to_string(++n);
    // The script refers to this iteration's `task` and `broken`, so it must not be used after the
    // iteration. It still answers 401 to a bad key, because a custom script replaces the default
    // one.
    chat_.set_script([&](const FakeChat::Request& r) {
      json c = FakeChat::completion("gen-" + task);
      broken.change(c);
      return FakeChat::Reply{r.bearer_ok ? 200u : 401u, {c.dump()}};
    });
    auto b = store.run_async([&]() {
      return Run::start(store.store_, parlox_testkit::identity_of(metering::kTestAgent, key), task,
                        config());
    });
    ASSERT_TRUE(b.has_value());
    auto failed = store.run_async(
        [&]() { return b->call(*t, "call-1", {json{{"role", "user"}, {"content", "hi"}}}); });
    EXPECT_THAT(failed, Not(IsOk()));
    // In SQL, `||` with a NULL gives NULL, which `value` turns into "<null>"; a run without a
    // failure text therefore cannot match.
    EXPECT_EQ(store.value("SELECT status || ' ' || failure FROM model_budget_runs WHERE task_id=?",
                          {task}),
              "needs_review " + broken.failure);
  }
  store.TearDown();
}

TEST_F(OpenRouterTest, FailureTexts) {
  // With the two bytes of "{}" this makes exactly 1,048,576 bytes. Trailing blanks are valid JSON
  // whitespace, so only the size limit can reject the longer variant of 1,048,577.
  const std::string mib_pad(kMaxReplyBody - 2, ' ');
  struct Case {
    const char* name;
    FakeChat::Reply reply;
    std::string expected;  // empty: success
  };
  // The region cases straddle the kept prefix: 4,096 + 4,090 + 6 bytes puts the end of "REGION" on
  // byte 8,192, while in the last case "region" starts just after it and the label falls back.
  const Case cases[] = {
      {"wrong key is refused", {}, ""},  // replaced below by the default script's 401
      {"redirect not followed",
       {302, {"moved"}, {}, {}, {{"Location", "https://localhost:1/elsewhere"}}},
       "model HTTP 302: provider refusal; outcome requires review"},
      {"success body of exactly 1 MiB", {200, {"{}" + mib_pad}}, ""},
      {"one byte more", {200, {"{}" + mib_pad + " "}}, "model response exceeds limit"},
      {"html page", {200, {"<html>oops</html>"}}, "invalid model JSON response"},
      {"cut success body", {200, {"{\"id\":"}, {}, {}, {}, true}, "model response interrupted"},
      {"cut error body", {500, {"oops"}, {}, {}, {}, true}, "model error response interrupted"},
      {"region in the first 8 KiB",
       {403,
        {std::string(4096, 'x'), std::string(4090, 'x') + "REGION"},
        std::chrono::milliseconds(60)},
       "model HTTP 403: region restriction; outcome requires review"},
      {"region beyond 8 KiB",
       {403,
        {std::string(4096, 'x'), std::string(4096, 'x'), "region"},
        std::chrono::milliseconds(60)},
       "model HTTP 403: provider refusal; outcome requires review"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This case must stay first, since it relies on the default script that `reply` replaces. It
    // builds its own transport because `send` uses the right key. The `string_view` compares text,
    // not pointers.
    if (std::string_view(c.name) == "wrong key is refused") {
      auto t = OpenRouter::from_key("sk-wrong-key", {chat_.origin()});
      ASSERT_TRUE(t.has_value());
      const json b = body();  // outlives the lazily started send
      auto r = parlox_testkit::run_async([&]() { return t->send(b); });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "model HTTP 401: provider refusal; outcome requires review");
      continue;
    }
    reply(c.reply);
    const std::size_t before = chat_.requests().size();
    auto r = send();
    // Exactly one more request, on failures too, shows that nothing was retried.
    EXPECT_EQ(chat_.requests().size(), before + 1);
    if (c.expected.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(OpenRouterTest, OutcomeUnknownBeforeAStatus) {
  // The 800 ms delay outlasts the 200 ms limit, so the transfer ends before a status arrives.
  reply({200, {"{}"}, {}, std::chrono::milliseconds(800)});
  OpenRouterOptions slow;
  slow.timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(send(body(), slow).error(), "model transport outcome unknown");

  // An origin other than the default is kept by `send`, so this one really goes to port 1.
  OpenRouterOptions nowhere;
  nowhere.origin = "https://127.0.0.1:1";
  EXPECT_EQ(send(body(), nowhere).error(), "model transport outcome unknown");

  // A server certificate from another authority than the one SSL_CERT_FILE names.
  const auto other = dir_.write("other.pem", parlox_testkit::make_test_ca().ca_cert_pem);
  // Set before `send` builds its transport. The endpoint is ready to answer 200, so the failure
  // can only come from the certificate check.
  EnvGuard untrusted("SSL_CERT_FILE", other.c_str());
  reply({200, {"{}"}});
  EXPECT_EQ(send().error(), "model transport outcome unknown");
}

TEST(OpenRouterRefusal, ClassificationOrder) {
  struct Case {
    const char* body;
    const char* label;
  };
  // Several bodies fit two labels to pin the precedence: terms win over region, region over
  // credit, and edge over permission. Mixed case must match as well, and bytes that are not UTF-8
  // get the general label.
  const Case cases[] = {
      {"Violates our Terms of Service in this REGION", "provider terms restriction"},
      {"not available in your country; add credit", "region restriction"},
      {"INSUFFICIENT CREDIT BALANCE", "account balance"},
      {"your data policy forbids this", "provider privacy policy"},
      {"Cloudflare said no; permission", "edge refusal"},
      {"this is not allowed", "account permission"},
      {"\xff\xfe broken bytes", "provider refusal"},
      {"", "provider refusal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(classify_refusal(429, c.body),
              std::string("model HTTP 429: ") + c.label + "; outcome requires review");
  }
}

TEST(OpenRouterKey, CredentialRules) {
  const config::ModelCallBudget c = config();
  {
    EnvGuard unset(c.credential_env.c_str(), nullptr);
    EXPECT_THAT(OpenRouter::from_config(c),
                HasError(Property(&error::Error::display,
                                  "publisher model credential environment variable is missing")));
  }
  {
    EnvGuard not_utf8(c.credential_env.c_str(), "\xff\xfe");
    EXPECT_THAT(OpenRouter::from_config(c),
                HasError(Property(&error::Error::display,
                                  "publisher model credential environment variable is missing")));
  }
  {
    // An empty variable counts as set: it passes the lookup and fails on the key's length instead.
    EnvGuard empty(c.credential_env.c_str(), "");
    EXPECT_THAT(OpenRouter::from_config(c),
                HasError(Property(&error::Error::display, "invalid publisher credential")));
  }
  {
    EnvGuard good(c.credential_env.c_str(), kKey);
    EXPECT_THAT(OpenRouter::from_config(c), IsOk());
  }
  struct Case {
    std::string key;
    bool valid;
  };
  // The limits are met from both sides: '~' is 126 and '!' is 33, the ends of the allowed range,
  // at lengths 8,192 and 1. A blank is 32, just below it.
  const Case cases[] = {
      {std::string(8'192, '~'), true}, {std::string(8'193, 'k'), false}, {"sk has blank", false},
      {"sk\thas-tab", false},          {"sk-\xc3\xa9", false},           {"!", true},
  };
  for (const auto& k : cases) {
    // Keeps the 8 KiB keys from flooding a failure message.
    SCOPED_TRACE(k.key.substr(0, 16));
    auto r = OpenRouter::from_key(k.key);
    EXPECT_EQ(r.has_value(), k.valid);
    if (!r) {
      EXPECT_EQ(r.error().display(), "invalid publisher credential");
      EXPECT_THAT(r.error().display(), Not(HasSubstr(k.key)));
    }
  }
}

}  // namespace
}  // namespace parlox_client::model_budget
