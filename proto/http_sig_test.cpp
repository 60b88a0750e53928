/*
 * Checks request signing from the caller's side: which inputs are refused and with which error,
 * and the exact text that is signed and sent. A fixed seed, nonce and creation time keep the
 * expected values repeatable. The two tests of accepted requests spell out the signature base as a
 * literal and verify the header's signature over that literal, not over the library's own output.
 * The refusal tests change one thing at a time, so the error points at a single rule.
 */
#include "proto/http_sig.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "testkit/expected_matchers.hpp"

namespace parlox_proto::http_sig {
namespace {

using parlox_testkit::HasError;
using parlox_testkit::IsOk;

// Equal seeds give equal keys, so the kid and the signatures stay the same from test to test.
keys::SigningKey test_key() {
  keys::Seed seed;
  seed.fill(9);
  return keys::SigningKey::from_seed(seed);
}

// The parse result is dereferenced unchecked, so the address literal must stay valid and the kid
// must be 16 characters long.
KeyId key_id(const keys::SigningKey& key) {
  return *KeyId::parse("alice.bob@node.example#" + key.kid());
}

// This is the shortest length accepted, so a nonce one character shorter is already refused.
const std::string kNonce = "abcdefghijklmnop";  // 16 characters

TEST(HttpSig, InvalidRequestsAndNonces) {
  keys::SigningKey key = test_key();
  const Request good{"POST", "https", "node.example", "/v0/inbox?x=1", "{}"};
  struct Case {
    const char* name;
    Request request;
    std::string nonce;
    bool ok;
  };
  // Copies the accepted request and changes one field, which leaves that field as the only
  // possible reason for a refusal. The views stay valid because they point at string literals.
  auto with = [&](auto change) {
    Request r = good;
    change(r);
    return r;
  };
  // Limits are tested on both sides: nonces of 64 and 65 characters, ports 65535 and 65536. The
  // nonces ending in "=" and "+" have 17 characters, well within the length range, so it is the
  // alphabet that refuses them.
  const Case cases[] = {
      {"good", good, kNonce, true},
      {"nonce 64", good, std::string(64, 'a'), true},
      {"nonce 15", good, std::string(15, 'a'), false},
      {"nonce 65", good, std::string(65, 'a'), false},
      {"nonce with =", good, kNonce + "=", false},
      {"nonce with +", good, kNonce + "+", false},
      {"method lower case", with([](Request& r) { r.method = "post"; }), kNonce, false},
      {"method 17", with([](Request& r) { r.method = "ABCDEFGHIJKLMNOPQ"; }), kNonce, false},
      {"method empty", with([](Request& r) { r.method = ""; }), kNonce, false},
      {"scheme upper", with([](Request& r) { r.scheme = "HTTPS"; }), kNonce, false},
      {"scheme http", with([](Request& r) { r.scheme = "http"; }), kNonce, true},
      {"path no slash", with([](Request& r) { r.path = "v0/inbox"; }), kNonce, false},
      {"path space", with([](Request& r) { r.path = "/v0/a b"; }), kNonce, false},
      {"path fragment", with([](Request& r) { r.path = "/v0/a#b"; }), kNonce, false},
      {"path non-ascii", with([](Request& r) { r.path = "/v0/\xc3\xa9"; }), kNonce, false},
      {"authority upper", with([](Request& r) { r.authority = "Node.example"; }), kNonce, false},
      {"port 8443", with([](Request& r) { r.authority = "node.example:8443"; }), kNonce, true},
      {"port 0", with([](Request& r) { r.authority = "node.example:0"; }), kNonce, false},
      {"port 08080", with([](Request& r) { r.authority = "node.example:08080"; }), kNonce, false},
      {"port 65536", with([](Request& r) { r.authority = "node.example:65536"; }), kNonce, false},
      {"port 65535", with([](Request& r) { r.authority = "node.example:65535"; }), kNonce, true},
      {"empty port", with([](Request& r) { r.authority = "node.example:"; }), kNonce, false},
      {"ip literal", with([](Request& r) { r.authority = "[::1]:80"; }), kNonce, false},
      {"user info", with([](Request& r) { r.authority = "u@node.example"; }), kNonce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key id is derived from the signing key itself, so a kid mismatch cannot occur here and
    // only the request or the nonce decides.
    auto headers = sign(c.request, key, key_id(key), 100, c.nonce);
    if (c.ok) {
      EXPECT_THAT(headers, IsOk());
    } else {
      EXPECT_THAT(headers, HasError(Error::kInvalidRequest));
    }
  }
}

TEST(HttpSig, KidMismatch) {
  keys::SigningKey key = test_key();
  keys::SigningKey other = keys::SigningKey::from_seed(keys::Seed{});
  const Request r{"GET", "https", "node.example", "/v0/x", ""};
  // The request and the key id are both well formed; only the comparison of the kid with the
  // signing key can fail.
  EXPECT_THAT(sign(r, key, key_id(other), 100, kNonce), HasError(Error::kKidMismatch));
  // Two things are wrong at once, the lower-case method and the foreign key id. The expected error
  // fixes the order: the request is judged before the kid is compared.
  EXPECT_THAT(
      sign(Request{"get", "https", "node.example", "/", ""}, key, key_id(other), 100, kNonce),
      HasError(Error::kInvalidRequest));
  EXPECT_EQ(error_name(Error::kInvalidRequest), "InvalidRequest");
  EXPECT_EQ(error_name(Error::kKidMismatch), "KidMismatch");
}

// KeyId is a plain struct, so a caller can fill in an address that parse would never return. A
// quote in the agent name, for one, would end the quoted keyid parameter early, which is why sign
// has to refuse such values.
TEST(HttpSig, KeyIdBuiltByHandMustReadBack) {
  keys::SigningKey key = test_key();
  const Request r{"GET", "https", "node.example", "/v0/x", ""};
  struct Case {
    const char* name;
    address::Address address;
  };
  const Case cases[] = {
      {"quote in the agent name", {"al\"ice", "bob", "node.example"}},
      {"upper-case owner", {"alice", "Bob", "node.example"}},
      {"dot in the agent name", {"al.ice", "bob", "node.example"}},
      {"empty domain", {"alice", "bob", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kid is the key's own, so the refusal can only come from the address.
    EXPECT_THAT(sign(r, key, KeyId{c.address, key.kid()}, 100, kNonce),
                HasError(Error::kInvalidRequest));
  }
  // A malformed kid is refused as invalid before it is compared with the key's.
  KeyId short_kid{key_id(key).address, key.kid().substr(1)};
  EXPECT_THAT(sign(r, key, short_kid, 100, kNonce), HasError(Error::kInvalidRequest));
}

// Checks a Signature header against the public key and the expected base.
void expect_signature_over(const std::string& header, const std::string& base,
                           const keys::PublicKey& pub) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(header.starts_with("sig1=:") && header.ends_with(":")) << header;
  // Skips the 6 characters of "sig1=:" and drops the closing colon, 7 characters in all. A 64-byte
  // signature leaves 88 characters of padded base64 here.
  std::string b64 = header.substr(6, header.size() - 7);
  keys::Signature sig;
  std::size_t len = 0;
  // With no ignore set and no end pointer, libsodium fails on any character it cannot decode,
  // including trailing ones, and on output larger than the 64-byte buffer.
  ASSERT_EQ(sodium_base642bin(sig.data(), sig.size(), b64.data(), b64.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // A shorter text can decode without error, so the length is checked separately; an Ed25519
  // signature has 64 bytes.
  ASSERT_EQ(len, 64u);
  EXPECT_TRUE(pub.verify(base, sig));
}

// An empty body must leave content-digest out of both the covered list and the headers.
TEST(HttpSig, GetWithoutBodyCoversThreeComponents) {
  keys::SigningKey key = test_key();
  const Request r{"GET", "https", "node.example:8443", "/v0/inbox?after=3", ""};
  auto headers = sign(r, key, key_id(key), 100, kNonce);
  ASSERT_THAT(headers, IsOk());
  const std::string keyid = "alice.bob@node.example#" + key.kid();
  // Adjacent raw literals are joined before the + applies, and the outermost parentheses are
  // delimiters, not text. The expiry is the creation time plus the lifetime: 100 + 60 = 160.
  const std::string params = R"(("@method" "@authority" "@target-uri");created=100;)"
                             R"(expires=160;nonce="abcdefghijklmnop";keyid=")" +
                             keyid + R"(";alg="ed25519";tag="parlox-v0")";
  EXPECT_EQ(headers->signature_input, "sig1=" + params);
  EXPECT_EQ(headers->content_digest, std::nullopt);
  const std::string base =
      "\"@method\": GET\n"
      "\"@authority\": node.example:8443\n"
      "\"@target-uri\": https://node.example:8443/v0/inbox?after=3\n"
      "\"@signature-params\": " +
      params;
  // Params is filled by position, with the expiry worked out by hand and the last field saying
  // that no digest is covered.
  EXPECT_EQ(signature_base(r, Params{key_id(key), kNonce, 100, 160, false}), base);
  expect_signature_over(headers->signature, base, key.public_key());
}

TEST(HttpSig, PostWithBodyCoversContentDigest) {
  keys::SigningKey key = test_key();
  // Uses plain http and a single-label host without a port, so the target URI must come out with
  // no port added.
  const Request r{"POST", "http", "localhost", "/v0/send", "hello"};
  auto headers = sign(r, key, key_id(key), 1700000000, kNonce);
  ASSERT_THAT(headers, IsOk());
  // SHA-256("hello") in standard base64.
  const std::string digest = "sha-256=:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=:";
  // The expected digest contains "+" and ends in "=", so the URL-safe alphabet or missing padding
  // would fail here.
  EXPECT_EQ(content_digest("hello"), digest);
  EXPECT_EQ(headers->content_digest, digest);
  const std::string params =
      R"(("@method" "@authority" "@target-uri" "content-digest");created=1700000000;)"
      R"(expires=1700000060;nonce="abcdefghijklmnop";keyid="alice.bob@node.example#)" +
      key.kid() + R"(";alg="ed25519";tag="parlox-v0")";
  EXPECT_EQ(headers->signature_input, "sig1=" + params);
  // The content-digest line stands after the target URI and before the parameters, the same order
  // as in the covered list. A different order would change the signed bytes.
  const std::string base =
      "\"@method\": POST\n"
      "\"@authority\": localhost\n"
      "\"@target-uri\": http://localhost/v0/send\n"
      "\"content-digest\": " +
      digest + "\n\"@signature-params\": " + params;
  expect_signature_over(headers->signature, base, key.public_key());
}

// The sample kid has exactly 16 characters and includes both "-" and "_", the two that are neither
// letters nor digits.
TEST(HttpSig, KeyIdParse) {
  const std::string kid = "abcdefghABCD01-_";
  auto id = KeyId::parse("alice.bob@node.example#" + kid);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->kid, kid);
  EXPECT_EQ(id->display(), "alice.bob@node.example#" + kid);
  // One character too many, 17 after the separator.
  EXPECT_FALSE(KeyId::parse("alice.bob@node.example#" + kid + "x").has_value());
  EXPECT_FALSE(KeyId::parse("alice.bob@node.example#" + kid + "#").has_value());
  // Splitting at the first "#" leaves a 17-character kid that begins with "#". A split at the last
  // one would leave a well-formed kid and move the stray "#" into the address.
  EXPECT_FALSE(KeyId::parse("alice.bob@node.example##" + kid).has_value());
  EXPECT_FALSE(KeyId::parse("alice.bob@node.example").has_value());
  EXPECT_FALSE(KeyId::parse("Alice.bob@node.example#" + kid).has_value());
}

}  // namespace
}  // namespace parlox_proto::http_sig
