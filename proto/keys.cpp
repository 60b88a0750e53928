#include "proto/keys.hpp"

#include <openssl/bn.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "proto/base64url.hpp"

namespace parlox_proto::keys {
namespace {

[[maybe_unused]] const int kSodiumReady = sodium_init();

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using CtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;

BnPtr bn() { return BnPtr(BN_new(), &BN_free); }

// The field prime 2^255 - 19 and the curve constant d = -121665 / 121666, computed once.
struct Field {
  BnPtr p = bn();
  BnPtr d = bn();
  BnPtr half = bn();  // (p - 1) / 2, the Euler criterion exponent
  Field() {
    CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
    BnPtr num = bn();
    BnPtr den = bn();
    BN_set_bit(p.get(), 255);
    BN_sub_word(p.get(), 19);
    BN_copy(half.get(), p.get());
    BN_sub_word(half.get(), 1);
    BN_rshift1(half.get(), half.get());
    BN_set_word(num.get(), 121665);
    BN_sub(num.get(), p.get(), num.get());
    BN_set_word(den.get(), 121666);
    BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
    BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// False exactly when y (sign bit masked) is >= 2^255 - 19: top byte 0x7f, bytes 30..1 all
// 0xff and the low byte at least 0xed.
bool y_is_canonical(const PublicBytes& b) {
  if ((b[31] & 0x7f) != 0x7f || b[0] < 0xed) {
    return true;
  }
  for (std::size_t i = 1; i < 31; ++i) {
    if (b[i] != 0xff) {
      return true;
    }
  }
  return false;
}

// libsodium's point checks differ from the rule we need: crypto_core_ed25519_is_valid_point
// also demands the prime-order subgroup, so keys with a torsion component would be refused.
// The decoding test (RFC 8032 5.1.3) and the small-order test are therefore done here.
bool decodes_and_not_small_order(const PublicBytes& b) {
  const Field& f = field();
  CtxPtr ctx(BN_CTX_new(), &BN_CTX_free);
  PublicBytes masked = b;
  masked[31] &= 0x7f;
  BnPtr y = bn();
  BnPtr y2 = bn();
  BnPtr u = bn();
  BnPtr v = bn();
  BnPtr t = bn();
  if (!ctx || BN_lebin2bn(masked.data(), static_cast<int>(masked.size()), y.get()) == nullptr) {
    return false;
  }
  BN_mod_sqr(y2.get(), y.get(), f.p.get(), ctx.get());
  // y = 0 (order 4), y = 1 (order 1), y = -1 (order 2).
  if (BN_is_zero(y.get()) || BN_is_one(y2.get())) {
    return false;
  }
  // Order 8: doubling lands on y = 0, i.e. x^2 = -y^2, which on the curve means
  // d*y^4 + 2*y^2 - 1 = 0.
  BN_mod_mul(u.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_mul(u.get(), u.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(u.get(), u.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(u.get(), u.get(), y2.get(), f.p.get(), ctx.get());
  BN_sub_word(u.get(), 1);
  if (BN_is_zero(u.get())) {
    return false;
  }
  // x^2 = (y^2 - 1) / (d*y^2 + 1) must be a square (y^2 != 1 here, so x != 0 and the sign
  // bit needs no check).
  BN_mod_sub(u.get(), y2.get(), BN_value_one(), f.p.get(), ctx.get());
  BN_mod_mul(v.get(), f.d.get(), y2.get(), f.p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), BN_value_one(), f.p.get(), ctx.get());
  if (BN_mod_inverse(v.get(), v.get(), f.p.get(), ctx.get()) == nullptr) {
    return false;
  }
  BN_mod_mul(u.get(), u.get(), v.get(), f.p.get(), ctx.get());
  BN_mod_exp(t.get(), u.get(), f.half.get(), f.p.get(), ctx.get());
  return BN_is_one(t.get());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::optional<PublicKey> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 32) {
    return std::nullopt;
  }
  PublicBytes b;
  std::copy(bytes.begin(), bytes.end(), b.begin());
  if (!y_is_canonical(b) || !decodes_and_not_small_order(b)) {
    return std::nullopt;
  }
  return PublicKey(b);
}

bool PublicKey::verify(std::span<const std::uint8_t> message, const Signature& signature) const {
  // libsodium's verification is the strict one: S below the group order, R and the key not
  // of small order, the key canonical, and R compared byte for byte without the cofactor.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     bytes_.data()) == 0;
}

bool PublicKey::verify(std::string_view message, const Signature& signature) const {
  return verify(as_bytes(message), signature);
}

SigningKey::SigningKey(const Seed& seed, const std::array<std::uint8_t, 64>& expanded,
                       const PublicBytes& pub)
    : seed_(seed), secret_(expanded), public_(pub) {}

SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

std::expected<SigningKey, std::error_code> SigningKey::generate() {
  Seed seed;
  if (getentropy(seed.data(), seed.size()) != 0) {
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  SigningKey key = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey SigningKey::from_seed(const Seed& seed) {
  PublicBytes pub;
  std::array<std::uint8_t, 64> expanded;
  crypto_sign_seed_keypair(pub.data(), expanded.data(), seed.data());
  SigningKey key(seed, expanded, pub);
  sodium_memzero(expanded.data(), expanded.size());
  return key;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Signature SigningKey::sign(std::string_view message) const { return sign(as_bytes(message)); }

std::string SigningKey::kid() const { return kid_of(public_); }

std::string kid_of(const PublicKey& key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), key.bytes().data(), key.bytes().size());
  return base64url::encode(digest).substr(0, kKidLength);
}

bool is_kid(std::string_view text) {
  if (text.size() != kKidLength) {
    return false;
  }
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace parlox_proto::keys
