/*
 * Tests the signing inputs, signing, the reading of "sig" members and verification, mostly through
 * small JSON texts parsed on the spot. Keys come from fixed seeds, so every run uses the same kids
 * and signatures. Expected texts are written out in full where the exact bytes matter, while
 * tables of named cases cover refusals and the agreement between canonical_forms and the separate
 * calls.
 */
#include "proto/sign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "testkit/expected_matchers.hpp"

namespace parlox_proto::sign {
namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;
using parlox_testkit::IsOkAndHolds;

// Every seed byte is `fill`, so equal numbers give the same key, and tests use different numbers
// where they need keys with different kids.
keys::SigningKey test_key(std::uint8_t fill) {
  keys::Seed seed;
  seed.fill(fill);
  return keys::SigningKey::from_seed(seed);
}

// A text that does not parse fails the test with that text in the message, and a default value is
// returned so that the caller can carry on without dereferencing an error.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(Sign, SigningInputIsDomainAndCanonicalJsonWithoutSig) {
  // Shows three effects at once: members are sorted, 1.0 is written as 1, and "sig" is dropped
  // even though it is a plain string, since signing_input never looks at its shape.
  json::Value v = parse(R"({"b":1.0,"sig":"anything","a":"x","c":[true,null]})");
  EXPECT_THAT(
      signing_input(kEnvelopeDomain, v),
      IsOkAndHolds(std::string("parlox-envelope-v0\n{\"a\":\"x\",\"b\":1,\"c\":[true,null]}")));
  EXPECT_THAT(signing_input(kEnvelopeDomain, parse("[1]")), HasError(Error::kNotAnObject));
  // Built by hand because JSON text has no way to write NaN.
  json::Object bad;
  bad.push_back({"n", json::Value(std::numeric_limits<double>::quiet_NaN())});
  EXPECT_THAT(signing_input(kEnvelopeDomain, json::Value(bad)),
              HasError(Error::kNotCanonicalizable));
}

TEST(Sign, SignAppendsSigLastAndReplacesAnOldOne) {
  keys::SigningKey key = test_key(1);
  // The old "sig" stands in the middle, so the result shows both that it is removed and that the
  // new one goes last, with "z" and "a" kept in their given order rather than sorted.
  json::Value v = parse(R"({"z":1,"sig":{"alg":"old"},"a":2})");
  auto signed_value = sign(kEnvelopeDomain, v, key);
  ASSERT_THAT(signed_value, IsOk());
  const json::Object& members = *signed_value->if_object();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "z");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "sig");
  const json::Object& sig = *members[2].value.if_object();
  ASSERT_EQ(sig.size(), 3u);
  EXPECT_EQ(sig[0].key, "alg");
  EXPECT_EQ(*sig[0].value.if_string(), "ed25519");
  EXPECT_EQ(sig[1].key, "kid");
  EXPECT_EQ(*sig[1].value.if_string(), key.kid());
  EXPECT_EQ(sig[2].key, "value");
  // 64 bytes are 512 bits, and at 6 bits a character without padding that takes 86 characters.
  EXPECT_EQ(sig[2].value.if_string()->size(), 86u);
  EXPECT_THAT(verify(kEnvelopeDomain, *signed_value, key.public_key()), IsOk());
}

TEST(Sign, SameCanonicalTextKeepsSignatureOtherChangesBreakIt) {
  keys::SigningKey key = test_key(2);
  auto signed_value = sign(kEnvelopeDomain, parse(R"({"a":1,"b":"text","c":{"d":[1,2]}})"), key);
  ASSERT_THAT(signed_value, IsOk());
  // The signature is taken out as text so that it can be pasted unchanged into the altered objects
  // below.
  std::string sig = *jcs::canonicalize(*signed_value->get("sig"));
  struct Case {
    const char* name;
    std::string text;
    std::expected<void, Error> want;
  };
  const Case cases[] = {
      {"reordered, spaced, 1.0",
       R"({ "sig": )" + sig + R"(, "c": {"d": [1.0, 2]}, "b": "text", "a": 1 })",
       {}},
      {"value changed", R"({"a":2,"b":"text","c":{"d":[1,2]},"sig":)" + sig + "}",
       std::unexpected(Error::kInvalidSignature)},
      {"member added", R"({"a":1,"b":"text","c":{"d":[1,2]},"e":0,"sig":)" + sig + "}",
       std::unexpected(Error::kInvalidSignature)},
      {"nested changed", R"({"a":1,"b":"text","c":{"d":[1,3]},"sig":)" + sig + "}",
       std::unexpected(Error::kInvalidSignature)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify(kEnvelopeDomain, parse(c.text), key.public_key()), c.want);
  }
  // The kid still matches here, so the check reaches the signature and fails there, because the
  // domain is part of the signed text. With another key, as in the last check, the kid comparison
  // fails first.
  EXPECT_THAT(verify(kApcDomain, *signed_value, key.public_key()),
              HasError(Error::kInvalidSignature));
  EXPECT_THAT(verify("parlox-envelope-v1", *signed_value, key.public_key()),
              HasError(Error::kInvalidSignature));
  EXPECT_THAT(verify(kEnvelopeDomain, *signed_value, test_key(3).public_key()),
              HasError(Error::kKidMismatch));
}

TEST(Sign, SignatureInfoRefusals) {
  keys::SigningKey key = test_key(4);
  std::string kid = key.kid();
  // Signed over "x" rather than over any object below. That is enough, because signature_info
  // checks only the form of the member and never verifies it.
  std::string value = base64url::encode(key.sign(std::string_view("x")));
  // 63 bytes encode to 84 characters with no padding needed, so the text is valid base64url and
  // only its decoded size is wrong.
  std::string short_value = base64url::encode(std::string(63, 'a'));
  auto obj = [](const std::string& sig) { return R"({"a":1,"sig":)" + sig + "}"; };
  // The arguments are raw JSON, quotes included, so that a case can put a number such as 1 where a
  // string belongs.
  auto sig3 = [&](const std::string& alg, const std::string& k, const std::string& v) {
    return R"({"alg":)" + alg + R"(,"kid":)" + k + R"(,"value":)" + v + "}";
  };
  const std::string q_kid = '"' + kid + '"';
  const std::string q_value = '"' + value + '"';
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  // Each case has one fault, apart from "alg checked before kid form", which has two to pin the
  // order. "kid bad char" swaps one character for "=" to keep the length at 16, so only the
  // alphabet can refuse it.
  const Case cases[] = {
      {"array", "[]", Error::kNotAnObject},
      {"no sig", R"({"a":1})", Error::kMissingSignature},
      {"sig not object", obj(R"("x")"), Error::kMalformedSignature},
      {"fourth member",
       obj(R"({"alg":"ed25519","kid":)" + q_kid + R"(,"value":)" + q_value + R"(,"x":1})"),
       Error::kMalformedSignature},
      {"two members", obj(R"({"alg":"ed25519","kid":)" + q_kid + "}"), Error::kMalformedSignature},
      {"alg not string", obj(sig3("1", q_kid, q_value)), Error::kMalformedSignature},
      {"kid not string", obj(sig3(R"("ed25519")", "1", q_value)), Error::kMalformedSignature},
      {"alg capitalised", obj(sig3(R"("Ed25519")", q_kid, q_value)), Error::kUnsupportedAlgorithm},
      {"alg checked before kid form", obj(sig3(R"("x")", R"("short")", q_value)),
       Error::kUnsupportedAlgorithm},
      {"kid 15", obj(sig3(R"("ed25519")", '"' + kid.substr(1) + '"', q_value)),
       Error::kMalformedSignature},
      {"kid bad char", obj(sig3(R"("ed25519")", '"' + kid.substr(1) + "=\"", q_value)),
       Error::kMalformedSignature},
      {"value 63 bytes", obj(sig3(R"("ed25519")", q_kid, '"' + short_value + '"')),
       Error::kMalformedSignature},
      {"value padded", obj(sig3(R"("ed25519")", q_kid, "\"" + value + "==\"")),
       Error::kMalformedSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(signature_info(parse(c.text)), HasError(c.want));
  }
  auto info = signature_info(parse(obj(sig3(R"("ed25519")", q_kid, q_value))));
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->kid, kid);
  // Ed25519 signing is deterministic, so signing "x" again must give the same bytes.
  EXPECT_EQ(info->signature, key.sign(std::string_view("x")));
}

TEST(Sign, ApcAndAuthInputs) {
  // The "sig" member is there to show that apc_signing_input keeps it, unlike signing_input.
  json::Value answer = parse(R"({"b":2,"a":1,"sig":0})");
  EXPECT_THAT(
      apc_signing_input("node.example", "reg_1", answer),
      IsOkAndHolds(std::string("parlox-apc-v0\nnode.example\nreg_1\n{\"a\":1,\"b\":2,\"sig\":0}")));
  EXPECT_THAT(apc_signing_input("", "reg_1", answer), HasError(Error::kInvalidField));
  EXPECT_THAT(apc_signing_input("a", "b\nc", answer), HasError(Error::kInvalidField));
  // Both the first text and the value are wrong, which pins the order: the field error wins.
  EXPECT_THAT(apc_signing_input("", "x", parse("1")), HasError(Error::kInvalidField));
  EXPECT_THAT(apc_signing_input("a", "x", parse("1")), HasError(Error::kNotAnObject));
  EXPECT_THAT(auth_signing_input("node", "a.b@node", "kid", "nonce"),
              IsOkAndHolds(std::string("parlox-auth-v0\nnode\na.b@node\nkid\nnonce")));
  EXPECT_THAT(auth_signing_input("node", "a.b@node", "kid", "non\nce"),
              HasError(Error::kInvalidField));
  EXPECT_THAT(auth_signing_input("node", "", "kid", "nonce"), HasError(Error::kInvalidField));
}

TEST(Sign, CanonicalFormsMatchTheTwoTextsMadeApart) {
  const auto key = test_key(7);
  json::Value duplicate_sig = parse(R"({"b":1,"sig":{"x":1}})");
  // Two "sig" members show that the signing input drops every one of them, not just the first,
  // while the whole text keeps both.
  duplicate_sig.if_object()->push_back({"sig", parse(R"({"y":2})")});
  struct Case {
    const char* name;
    json::Value value;
  };
  // The place where "sig" sorts decides which comma must go with it: {"sig":1,"ta":2,"tb":3} has
  // to become {"ta":2,"tb":3}, and {"a":1,"b":2,"sig":3} has to become {"a":1,"b":2}. Alone, it
  // must leave {}.
  const Case cases[] = {
      {"signed, sig sorted in the middle",
       *sign(kEnvelopeDomain, parse(R"({"to":"a","from":"b","z":[1,{"k":"v"}]})"), key)},
      {"sig sorted first", parse(R"({"sig":1,"ta":2,"tb":3})")},
      {"sig sorted last", parse(R"({"a":1,"b":2,"sig":3})")},
      {"sig alone", parse(R"({"sig":{"alg":"ed25519"}})")},
      {"no sig", parse(R"({"é":1,"a":"\u0001","n":0.5})")},
      {"empty object", parse("{}")},
      {"two sig members", duplicate_sig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto forms = canonical_forms(kEnvelopeDomain, c.value);
    ASSERT_THAT(forms, IsOk());
    // The two separate calls serve as the reference, so the one-pass result must equal them byte
    // for byte.
    EXPECT_EQ(forms->whole, *jcs::canonicalize(c.value));
    EXPECT_EQ(forms->signing_input, *signing_input(kEnvelopeDomain, c.value));
  }
  EXPECT_THAT(canonical_forms(kEnvelopeDomain, parse("[1]")), HasError(Error::kNotAnObject));
  json::Value infinite = parse(R"({"sig":1})");
  infinite.if_object()->push_back({"n", json::Value(std::numeric_limits<double>::infinity())});
  EXPECT_THAT(canonical_forms(kEnvelopeDomain, infinite), HasError(Error::kNotCanonicalizable));

  // verify_input answers as verify does.
  const json::Value signed_value = cases[0].value;
  auto forms = canonical_forms(kEnvelopeDomain, signed_value);
  EXPECT_THAT(verify_input(forms->signing_input, signed_value, key.public_key()), IsOk());
  EXPECT_THAT(verify_input(forms->signing_input, signed_value, test_key(8).public_key()),
              HasError(Error::kKidMismatch));
  // The kid matches but the text belongs to another object. The failure shows that verify_input
  // checks the text it is given and does not make one from the value.
  auto other = canonical_forms(kEnvelopeDomain, parse(R"({"to":"a"})"));
  EXPECT_THAT(verify_input(other->signing_input, signed_value, key.public_key()),
              HasError(Error::kInvalidSignature));
}

TEST(Sign, ErrorWords) {
  // The first, a middle and the last entry of the table are checked, so a word added or dropped
  // between them would shift a later one and show up.
  EXPECT_EQ(error_word(Error::kNotAnObject), "not_an_object");
  EXPECT_EQ(error_word(Error::kKidMismatch), "kid_mismatch");
  EXPECT_EQ(error_word(Error::kInvalidField), "invalid_field");
}

}  // namespace
}  // namespace parlox_proto::sign
