/*
 * Checks the Ed25519 key rules against an RFC 8032 vector, hand-built point encodings and
 * libsodium itself. Encodings are little-endian, so the first hex pair is the lowest byte, and the
 * top bit of a point's last byte is the sign of x. The direct libsodium calls rely on the
 * sodium_init that keys.cpp runs during static initialization.
 */
#include "proto/keys.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>
#include <vector>

namespace parlox_proto::keys {
namespace {

std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// The hex must decode to at most N bytes, as the copy does not check N; a shorter one leaves zeros
// at the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  std::array<std::uint8_t, N> a{};
  auto v = unhex(hex);
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// RFC 8032 section 7.1, test 1 (empty message).
constexpr std::string_view kSeed1 =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPub1 =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kSig1 =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
    "701cf9b46bd25bf5f0595bbe24655141438e7a100b";
// A point of order 8.
constexpr std::string_view kOrder8 =
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05";

TEST(Keys, Rfc8032Vector1SignsAndVerifies) {
  SigningKey key = SigningKey::from_seed(arr<32>(kSeed1));
  EXPECT_EQ(key.public_key().bytes(), (arr<32>(kPub1)));
  Signature sig = key.sign(std::string_view());
  EXPECT_EQ(sig, (arr<64>(kSig1)));
  auto pub = PublicKey::from_bytes(unhex(kPub1));
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(pub->verify(std::string_view(), sig));
  EXPECT_FALSE(pub->verify(std::string_view("x"), sig));
}

TEST(Keys, EveryChangedSignatureByteIsRefused) {
  auto pub = *PublicKey::from_bytes(unhex(kPub1));
  const Signature good = arr<64>(kSig1);
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Signature bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(pub.verify(std::string_view(), bad));
  }
}

TEST(Keys, NonCanonicalSIsRefused) {
  // S + L, where L is the group order: the same scalar mod L, but not the canonical encoding.
  const auto order = arr<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  Signature sig = arr<64>(kSig1);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = sig[32 + i] + order[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // No carry out means S + L fits in 32 bytes, so the refusal cannot come from a truncated sum.
  ASSERT_EQ(carry, 0u);
  auto pub = *PublicKey::from_bytes(unhex(kPub1));
  // The verification equation still holds, because L times the base point is the identity and the
  // hash does not cover S; only the range check on S refuses this.
  EXPECT_FALSE(pub.verify(std::string_view(), sig));
}

TEST(Keys, PublicKeyRule) {
  std::string p_hex = "ed" + std::string(60, 'f') + "7f";  // 2^255 - 19: y = 0 written as p
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
  };
  // y = -1 is p - 1, hence the low byte ec against ed for p. The other sign of the order 8 point
  // sets the top bit of its last byte, 05 to 85.
  const Case cases[] = {
      {"rfc key", std::string(kPub1), true},
      {"identity", "01" + std::string(62, '0'), false},
      {"y = 0", std::string(64, '0'), false},
      {"y = -1", "ec" + std::string(60, 'f') + "7f", false},
      {"order 8", std::string(kOrder8), false},
      {"order 8, other sign", std::string(kOrder8.substr(0, 62)) + "85", false},
      {"y = p", p_hex, false},
      {"31 bytes", std::string(kPub1.substr(0, 62)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PublicKey::from_bytes(unhex(c.hex)).has_value(), c.ok);
  }
}

TEST(Keys, TorsionComponentIsAcceptedUnlikeLibsodiumPointCheck) {
  // libsodium's is_valid_point also demands the prime-order subgroup; only small order is
  // refused for our keys.
  PublicBytes mixed;
  // A prime-order point plus one of order 8 has order 8L: outside the subgroup, yet not small.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), unhex(kPub1).data(), unhex(kOrder8).data()), 0);
  // The return values run opposite ways: the addition gives 0 for success, this check gives 0 for
  // refusal.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
  EXPECT_TRUE(PublicKey::from_bytes(mixed).has_value());
}

TEST(Keys, NonCanonicalYIsRefused) {
  // For each small y whose canonical encoding is a valid key, y + p must be refused.
  int checked = 0;
  for (std::uint8_t y = 2; y < 19; ++y) {
    PublicBytes canon{};
    canon[0] = y;
    // When y itself is no valid key, refusing its alias would prove nothing.
    if (!PublicKey::from_bytes(canon)) {
      continue;
    }
    PublicBytes alias;
    alias.fill(0xff);
    alias[31] = 0x7f;
    // The low byte runs from ef at y = 2 to ff at y = 18, where y + p is 2^255 - 1; 19 would wrap,
    // hence the loop's bound.
    alias[0] = static_cast<std::uint8_t>(0xed + y);
    EXPECT_FALSE(PublicKey::from_bytes(alias).has_value()) << int(y);
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST(Keys, DecodingAgreesWithLibsodiumOnRandomEncodings) {
  std::mt19937 rng(7);
  const auto base = arr<32>("5866666666666666666666666666666666666666666666666666666666666666");
  int accepted = 0;
  for (int n = 0; n < 2000; ++n) {
    PublicBytes b;
    for (auto& x : b) {
      x = static_cast<std::uint8_t>(rng());
    }
    b[31] &= 0x7f;  // canonical y, with overwhelming likelihood
    PublicBytes sum;
    // Adding the base point serves as a decoding test: it fails when b is not on the curve but
    // does not demand the prime-order subgroup.
    bool sodium_decodes = crypto_core_ed25519_add(sum.data(), b.data(), base.data()) == 0;
    bool ours = PublicKey::from_bytes(b).has_value();
    EXPECT_EQ(ours, sodium_decodes) << n;
    accepted += ours;
  }
  // About half of the y values have a point, so some 1000 of 2000 should pass. Without these
  // bounds, agreement would also hold if both sides refused everything.
  EXPECT_GT(accepted, 800);
  EXPECT_LT(accepted, 1200);
}

TEST(Keys, GeneratedKeysRoundTripAndKid) {
  auto key = SigningKey::generate();
  ASSERT_TRUE(key.has_value());
  auto again = SigningKey::from_seed(key->seed());
  EXPECT_EQ(again.public_key(), key->public_key());
  // SigningKey stores its public half without the decoding checks, so they are run on it here.
  EXPECT_TRUE(PublicKey::from_bytes(key->public_key().bytes()).has_value());
  EXPECT_TRUE(key->public_key().verify(std::string_view("m"), key->sign(std::string_view("m"))));
  EXPECT_TRUE(is_kid(key->kid()));
}

TEST(Keys, KidIsPrefixOfSha256Base64url) {
  auto key = *PublicKey::from_bytes(unhex(kPub1));
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), key.bytes().data(), 32);
  char text[64];
  sodium_bin2base64(text, sizeof text, digest.data(), 32, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  EXPECT_EQ(std::string(text).size(), 43u);
  EXPECT_EQ(kid_of(key), std::string(text, 16));
  EXPECT_TRUE(is_kid("abcdefghABCD01-_"));
  EXPECT_FALSE(is_kid("abcdefghABCD01-"));
  EXPECT_FALSE(is_kid("abcdefghABCD01-="));
  EXPECT_FALSE(is_kid("abcdefghABCD01+_"));
}

}  // namespace
}  // namespace parlox_proto::keys
