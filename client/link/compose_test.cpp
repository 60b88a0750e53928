/*
 * Exercises the path from a draft through prepare to the sealed, checked and stored texts. The
 * tests fix the key and the sealing time, so that two results from one unsigned value can be
 * compared directly. Much of the work is holding check_seal against seal: the same refusals, the
 * same length and the same size limit, with the signature as the one difference. Message and
 * thread ids are fresh on every prepare, so comparisons reuse one prepared value instead of
 * preparing twice.
 */
#include "client/link/compose.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/base64url.hpp"
#include "proto/id.hpp"
#include "proto/json.hpp"
#include "proto/sign.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_client::compose {
namespace {

namespace json = parlox_proto::json;
using parlox_proto::keys::SigningKey;
using parlox_proto::time::Timestamp;
using parlox_testkit::IsOk;

constexpr const char* kFrom = "alice.ann@node.example";
constexpr const char* kTo = "bob.ben@node.example";

// Builds the smallest body used here, a single text part. The text goes in unchecked, which lets
// tests pass in characters that sealing must refuse.
json::Value text_body(std::string text) {
  return json::Object{
      {"parts", json::Array{json::Object{{"kind", "text"}, {"text", std::move(text)}}}}};
}

// A fixed seed gives the same key on every call, so separately sealed texts share their key.
SigningKey test_key() { return SigningKey::from_seed(parlox_proto::keys::Seed{7}); }

// The result is dereferenced without a check, so the milliseconds must be in the range a timestamp
// accepts.
Timestamp at(std::uint64_t millis) { return *Timestamp::from_millis(millis); }

// Keeps the members' own order, which lets a test check the sorting as well as the set of keys.
// The value must be an object.
std::vector<std::string> keys_of(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& m : *v.if_object()) {
    out.push_back(m.key);
  }
  return out;
}

TEST(Compose, PrepareFillsEveryMemberButTimeAndSignature) {
  auto u = prepare(kFrom, Draft(kTo, "text", text_body("hi")));
  ASSERT_THAT(u, IsOk());
  EXPECT_TRUE(parlox_proto::id::Id::parse(parlox_proto::id::Kind::kMsg, u->id));
  EXPECT_TRUE(parlox_proto::id::Id::parse(parlox_proto::id::Kind::kThr, u->thread));
  // Ascending keys, "hop" 0 present, absent optional members not written at all.
  EXPECT_THAT(keys_of(u->value),
              testing::ElementsAre("body", "from", "hop", "id", "thread", "to", "type", "v"));
  EXPECT_EQ(*u->value.get("hop"), json::Value(0));
  EXPECT_EQ(*u->value.get("thread"), json::Value(u->thread));

  Draft threaded(kTo, "text", text_body("hi"));
  threaded.reply_to = "msg_01HZZZZZZZZZZZZZZZZZZZZZZZ";
  threaded.expires_at = at(1'800'000'000'000);
  // The draft is moved into a chain of rvalue calls, each handing the same draft on, so the second
  // thread id overwrites the first before prepare sees it.
  auto v = prepare(kFrom, std::move(threaded).in_thread("thr_first").in_thread("thr_second"));
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->thread, "thr_second");
  // The draft's time is written as UTC text with milliseconds: 1,800,000,000,000 ms after the
  // epoch is 08:00 on 15 January 2027.
  EXPECT_EQ(*v->value.get("expires_at"), json::Value("2027-01-15T08:00:00.000Z"));
  EXPECT_NE(v->value.get("reply_to"), nullptr);
  EXPECT_EQ(v->value.get("cause"), nullptr);
}

TEST(Compose, SealingAgainChangesOnlyTimeAndSignature) {
  auto u = prepare(kFrom, Draft(kTo, "text", text_body("hi")));
  ASSERT_THAT(u, IsOk());
  const auto key = test_key();
  auto first = seal(u->value, key, at(1'700'000'000'000));
  // One second later than the first, enough to change both the stamped time and the signature over
  // it.
  auto second = seal(u->value, key, at(1'700'000'001'000));
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(*first, *second);
  // Takes out the two members that sealing adds, leaving what must be equal between sends. The
  // text is parsed into a fresh value, so the sealed string itself stays whole.
  auto strip = [](const std::string& text) {
    auto v = json::parse(text).value();
    std::erase_if(*v.if_object(),
                  [](const json::Member& m) { return m.key == "created_at" || m.key == "sig"; });
    return v;
  };
  EXPECT_EQ(strip(*first), strip(*second));
  // Equality with the prepared value shows two things: sealing added nothing else, and it left its
  // input unstamped.
  EXPECT_EQ(strip(*first), u->value);
  EXPECT_EQ(*json::parse(*first)->get("created_at"), json::Value("2023-11-14T22:13:20.000Z"));
}

TEST(Compose, CheckSealGivesTheSealedTextWithABlankSignature) {
  auto u = prepare(kFrom, Draft(kTo, "text", text_body("hi")));
  ASSERT_THAT(u, IsOk());
  const auto key = test_key();
  const auto now = at(1'700'000'000'000);
  auto sealed = seal(u->value, key, now);
  auto checked = check_seal(u->value, key, now);
  ASSERT_THAT(sealed, IsOk());
  ASSERT_THAT(checked, IsOk());
  // Equal length is what lets the check without signing apply the wire size limit exactly.
  EXPECT_EQ(checked->size(), sealed->size());
  auto sealed_value = json::parse(*sealed).value();
  auto checked_value = json::parse(*checked).value();
  const json::Value* real_sig = sealed_value.get("sig");
  const json::Value* blank_sig = checked_value.get("sig");
  ASSERT_NE(real_sig, nullptr);
  ASSERT_NE(blank_sig, nullptr);
  EXPECT_EQ(*blank_sig->get("alg"), *real_sig->get("alg"));
  EXPECT_EQ(*blank_sig->get("kid"), *real_sig->get("kid"));
  // A value-initialised signature is all zero bytes, and its base64url text is what the blank must
  // carry.
  EXPECT_EQ(*blank_sig->get("value"),
            json::Value(parlox_proto::base64url::encode(parlox_proto::keys::Signature{})));
  EXPECT_NE(*blank_sig->get("value"), *real_sig->get("value"));
  // Nothing else differs, and only the real one verifies.
  std::erase_if(*sealed_value.if_object(), [](const json::Member& m) { return m.key == "sig"; });
  std::erase_if(*checked_value.if_object(), [](const json::Member& m) { return m.key == "sig"; });
  EXPECT_EQ(checked_value, sealed_value);
  EXPECT_TRUE(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain,
                                         json::parse(*sealed).value(), key.public_key())
                  .has_value());
  EXPECT_FALSE(parlox_proto::sign::verify(parlox_proto::sign::kEnvelopeDomain,
                                          json::parse(*checked).value(), key.public_key())
                   .has_value());
}

TEST(Compose, SealRefusesWhatTheEnvelopeReaderRefuses) {
  const auto key = test_key();
  const auto now = at(1'700'000'000'000);
  struct Case {
    const char* name;
    Draft draft;
    const char* text;
  };
  // Captures nothing it changes; each call returns a new draft that differs in its expiry alone.
  auto expiring = [&](std::uint64_t millis) {
    Draft d(kTo, "text", text_body("hi"));
    d.expires_at = at(millis);
    return d;
  };
  // Seven days are 7 × 86,400,000 = 604,800,000 ms, so the second row is one millisecond too late.
  // The first row shows that an expiry equal to the sealing time is already refused. The array is
  // not const because each draft is moved out of it.
  Case cases[] = {
      {"expiry at the sealing time", expiring(now.millis()),
       "invalid_envelope: expires_at: invalid"},
      {"expiry beyond seven days", expiring(now.millis() + 604'800'001),
       "invalid_envelope: expires_at: invalid"},
      {"unknown type", Draft(kTo, "chat", text_body("hi")), "invalid_envelope: type: invalid"},
      {"recipient is not an address", Draft("bob", "text", text_body("hi")),
       "invalid_envelope: to: invalid"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = prepare(kFrom, std::move(c.draft));
    ASSERT_THAT(u, IsOk());  // prepare validates nothing
    // The check without signing refuses the same way.
    for (auto sealer : {&seal, &check_seal}) {
      auto sealed = sealer(u->value, key, now);
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error().kind(), Error::Kind::kInvalid);
      EXPECT_EQ(sealed.error().display(), c.text);
    }
  }
  // Seven days exactly is still allowed.
  auto u = prepare(kFrom, expiring(now.millis() + 604'800'000));
  ASSERT_THAT(u, IsOk());
  EXPECT_THAT(seal(u->value, key, now), IsOk());
  EXPECT_THAT(check_seal(u->value, key, now), IsOk());
}

TEST(Compose, CheckSealRefusesWhatTheStrictReaderRefuses) {
  const auto key = test_key();
  const auto now = at(1'700'000'000'000);
  // Starting from an empty array, 70 wrappings give 71 nested arrays, before the levels added by
  // the body around them.
  json::Value deep = json::Array{};
  for (int i = 0; i < 70; ++i) {
    deep = json::Array{std::move(deep)};
  }
  struct Case {
    const char* name;
    json::Value part;
  };
  // These values are built in memory, where nothing stops a repeated key or a bad character; the
  // refusal has to come when the message is sealed. The NUL row passes an explicit length of 2,
  // since a plain literal would end at the NUL.
  const Case cases[] = {
      {"noncharacter", json::Object{{"kind", "text"}, {"text", "a\xEF\xBF\xBE"}}},
      {"NUL", json::Object{{"kind", "text"}, {"text", std::string("a\0", 2)}}},
      {"key twice", json::Object{{"kind", "text"}, {"text", "a"}, {"kind", "text"}}},
      {"number beyond 2^53", json::Object{{"kind", "data"}, {"data", 1e300}}},
      {"too deep", json::Object{{"kind", "data"}, {"data", deep}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = prepare(kFrom, Draft(kTo, "text", json::Object{{"parts", json::Array{c.part}}}));
    ASSERT_THAT(u, IsOk());
    auto sealed = seal(u->value, key, now);
    auto checked = check_seal(u->value, key, now);
    ASSERT_FALSE(sealed.has_value());
    ASSERT_FALSE(checked.has_value());
    // When the one-pass check gives up, check_seal goes through the same steps as seal, which is
    // why the error texts can be compared word for word.
    EXPECT_EQ(checked.error().display(), sealed.error().display());
  }
}

TEST(Compose, CheckAndStoreGivesTheCheckAndTheStoredForm) {
  const auto key = test_key();
  const auto now = at(1'700'000'000'000);
  // The text holds a three-byte UTF-8 character and a newline, which JSON must escape, so the
  // comparison covers more than plain ASCII.
  auto u = prepare(kFrom, Draft(kTo, "text", text_body("hi \xE4\xB8\xAD\n")));
  ASSERT_THAT(u, IsOk());
  json::Value stamped = u->value;
  stamped.if_object()->push_back({"created_at", "2020-01-01T00:00:00.000Z"});
  json::Value unsendable = u->value;
  // The body is the first member because prepare keeps keys in ascending order. The new text is
  // the noncharacter U+FFFF.
  unsendable.if_object()->front().value = text_body("\xEF\xBF\xBF");
  struct Case {
    const char* name;
    json::Value value;
  };
  const Case cases[] = {
      {"prepared", u->value},
      {"with a time of its own", stamped},
      {"unsendable", unsendable},
      {"not an object", json::Array{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto both = check_and_store(c.value, key, now);
    auto checked = check_seal(c.value, key, now);
    // Both calls must agree on success before either result is read; after a shared failure there
    // are no texts to compare.
    ASSERT_EQ(both.has_value(), checked.has_value());
    if (!checked) {
      EXPECT_EQ(both.error().display(), checked.error().display());
      continue;
    }
    EXPECT_EQ(both->wire, *checked);
    EXPECT_EQ(both->stored, stored_form(c.value).value());
  }
}

TEST(Compose, SizeLimitCountsTheSignedCanonicalText) {
  const auto key = test_key();
  const auto now = at(1'700'000'000'000);
  auto u = prepare(kFrom, Draft(kTo, "text", text_body("x")));
  ASSERT_THAT(u, IsOk());
  // Works on a copy of one prepared value, so ids, addresses and time stay the same and the text
  // length is all that varies.
  auto with_text = [&](std::size_t n) {
    json::Value value = u->value;
    for (auto& m : *value.if_object()) {
      if (m.key == "body") {
        m.value = text_body(std::string(n, 'x'));
      }
    }
    return value;
  };
  auto sized = [&](std::size_t n) { return seal(with_text(n), key, now); };
  auto small = sized(1);
  ASSERT_THAT(small, IsOk());
  // Each added "x" is one unescaped byte on the wire, so the missing bytes can be added directly.
  // If one "x" gave 500 bytes, fill would be 1 + 65,036 = 65,037 and the wire text exactly 65,536.
  const std::size_t fill = 1 + (65'536 - small->size());
  auto exact = sized(fill);
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->size(), 65'536u);
  // One byte more crosses the limit, while the exact size above still passes.
  auto over = sized(fill + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "the message is larger than 64 KiB");

  // The check without signing draws the line at the same byte.
  auto checked = [&](std::size_t n) { return check_seal(with_text(n), key, now); };
  auto exact_checked = checked(fill);
  ASSERT_THAT(exact_checked, IsOk());
  EXPECT_EQ(exact_checked->size(), 65'536u);
  auto over_checked = checked(fill + 1);
  ASSERT_FALSE(over_checked.has_value());
  EXPECT_EQ(over_checked.error().display(), "the message is larger than 64 KiB");
}

}  // namespace
}  // namespace parlox_client::compose
