// Ed25519 keys: the signing key (a 32-byte seed), the validated public key and the key id
// (kid) by which peers and the node name a key. Verification is strict: canonical S,
// no small-order R or public key, cofactorless comparison of R.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace parlox_proto::keys {

using Seed = std::array<std::uint8_t, 32>;
using PublicBytes = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kKidLength = 16;

class PublicKey {
 public:
  // Accepts exactly 32 bytes that encode a y coordinate below 2^255 - 19, decompress onto
  // the curve and are not a point of small order. Points with a torsion component are
  // accepted (only small order is refused).
  static std::optional<PublicKey> from_bytes(std::span<const std::uint8_t> bytes);
  // A key whose bytes passed `from_bytes` before (kept since, e.g. a peer's trusted key): the
  // point is not decoded again. Verification stays strict whatever the bytes are.
  static PublicKey from_checked_bytes(const PublicBytes& bytes) { return PublicKey(bytes); }

  const PublicBytes& bytes() const { return bytes_; }

  // Strict Ed25519 verification of `signature` over `message`.
  bool verify(std::span<const std::uint8_t> message, const Signature& signature) const;
  bool verify(std::string_view message, const Signature& signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  friend class SigningKey;
  explicit PublicKey(const PublicBytes& bytes) : bytes_(bytes) {}
  PublicBytes bytes_;
};

class SigningKey {
 public:
  // A new key from 32 bytes of the operating system's random source; the source's failure
  // comes back as its error code.
  static std::expected<SigningKey, std::error_code> generate();
  // The key for a stored seed, as RFC 8032 derives it.
  static SigningKey from_seed(const Seed& seed);

  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  // The 64-byte Ed25519 signature of `message`.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  // The kid of the public half.
  std::string kid() const;

 private:
  SigningKey(const Seed& seed, const std::array<std::uint8_t, 64>& expanded,
             const PublicBytes& pub);
  Seed seed_;
  std::array<std::uint8_t, 64> secret_;  // libsodium's form: seed followed by public key
  PublicKey public_;
};

// The first 16 characters of the unpadded base64url of SHA-256 over the 32 key bytes.
std::string kid_of(const PublicKey& key);

// True for exactly 16 characters of A-Z, a-z, 0-9, '-' and '_'.
bool is_kid(std::string_view text);

}  // namespace parlox_proto::keys
