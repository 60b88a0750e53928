// Object signatures: the three signing inputs of the protocol (a signed JSON object, the
// registration proof and the connection proof) and the "sig" member that a signed object
// carries. The signature covers a domain string and the canonical JSON of every member
// except "sig", so member order and spacing of the wire text do not matter.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/json.hpp"
#include "proto/keys.hpp"

namespace parlox_proto::sign {

inline constexpr std::string_view kEnvelopeDomain = "parlox-envelope-v0";
inline constexpr std::string_view kApcDomain = "parlox-apc-v0";
inline constexpr std::string_view kAuthDomain = "parlox-auth-v0";
inline constexpr std::string_view kAlgorithm = "ed25519";

enum class Error : std::uint8_t {
  kNotAnObject,
  kMissingSignature,
  kMalformedSignature,
  kUnsupportedAlgorithm,
  kKidMismatch,
  kInvalidSignature,
  kNotCanonicalizable,
  kInvalidField,
};

// The error's word, e.g. "kid_mismatch"; also its display text.
std::string_view error_word(Error error);

struct SignatureInfo {
  std::string kid;
  keys::Signature signature;
};

// The domain, LF, and the canonical JSON of `value` without any member named "sig".
// Errors: not_an_object, not_canonicalizable.
[[nodiscard]] std::expected<std::string, Error> signing_input(std::string_view domain,
                                                              const json::Value& value);

// "parlox-apc-v0", LF, first, LF, second, LF, canonical JSON of the whole object. The two
// texts must be non-empty and free of LF (invalid_field, tested before the object); the value
// must be an object (not_an_object).
[[nodiscard]] std::expected<std::string, Error> apc_signing_input(std::string_view first,
                                                                  std::string_view second,
                                                                  const json::Value& value);

// "parlox-auth-v0" and the four texts, each preceded by LF, no final LF. Each text must be
// non-empty and free of LF (invalid_field, tested in order).
[[nodiscard]] std::expected<std::string, Error> auth_signing_input(std::string_view a,
                                                                   std::string_view b,
                                                                   std::string_view c,
                                                                   std::string_view d);

// A copy of the object without any "sig" member, followed by a new "sig" member
// {"alg","kid","value"} over `signing_input(domain, value)`.
[[nodiscard]] std::expected<json::Value, Error> sign(std::string_view domain,
                                                     const json::Value& value,
                                                     const keys::SigningKey& key);

// `sign` with an all-zero signature in place of the real one: the same members and the same
// length of canonical text, without the cost of signing. For checking an object that is
// signed for real later. Fails only with not_an_object; a value that cannot be canonicalised
// fails when it is written.
[[nodiscard]] std::expected<json::Value, Error> sign_blank(const json::Value& value,
                                                           const keys::SigningKey& key);
// `sign_blank` on a value the caller gives up, which is changed in place rather than copied.
[[nodiscard]] std::expected<json::Value, Error> sign_blank(json::Value&& value,
                                                           const keys::SigningKey& key);

// The kid and signature of the first "sig" member. Errors in this order: not_an_object,
// missing_signature, malformed_signature (not an object of exactly three members with string
// "alg", "kid" and "value"), unsupported_algorithm ("alg" not "ed25519"), malformed_signature
// (kid not 16 base64url characters, value not strict base64url of 64 bytes).
[[nodiscard]] std::expected<SignatureInfo, Error> signature_info(const json::Value& value);

// `signature_info`, then kid_mismatch when the kid is not the key's, then the strict
// Ed25519 check over `signing_input` (invalid_signature).
[[nodiscard]] std::expected<void, Error> verify(std::string_view domain, const json::Value& value,
                                                const keys::PublicKey& key);

// A received signed object's two canonical texts, made in one pass: the whole object ("sig"
// included) and its `signing_input` under `domain`.
struct Canonical {
  std::string whole;
  std::string signing_input;
};
// Errors: not_an_object, not_canonicalizable.
[[nodiscard]] std::expected<Canonical, Error> canonical_forms(std::string_view domain,
                                                              const json::Value& value);

// `verify` with the signing input of `value` already made (by `canonical_forms`).
[[nodiscard]] std::expected<void, Error> verify_input(std::string_view signing_input,
                                                      const json::Value& value,
                                                      const keys::PublicKey& key);

}  // namespace parlox_proto::sign
