/*
 * Turns a JSON record into canonical text with its digest, signature and public key, stopping at
 * the first step that refuses the input.
 */
#include "client/market/evidence.hpp"

#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "proto/base64url.hpp"
#include "proto/jcs.hpp"
#include "proto/json.hpp"

namespace parlox_client::evidence {

std::string sha256_b64(std::string_view bytes) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return parlox_proto::base64url::encode(d);
}

std::expected<Sealed, SealError> seal(const nlohmann::json& record,
                                      const parlox_proto::keys::SigningKey& key) {
  std::string text;
  // nlohmann's `dump` throws on a string that is not valid UTF-8; the catch turns that into a
  // returned error with `canonical` false.
  try {
    text = record.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(SealError{false, e.what()});
  }
  auto strict = parlox_proto::json::parse(text);
  if (!strict) {
    return std::unexpected(SealError{false, strict.error().display()});
  }
  auto canonical = parlox_proto::jcs::canonicalize(*strict);
  if (!canonical) {
    return std::unexpected(SealError{true, std::string(canonical.error().display())});
  }
  Sealed out;
  out.digest = sha256_b64(*canonical);
  out.signature = parlox_proto::base64url::encode(key.sign(*canonical));
  out.public_key = parlox_proto::base64url::encode(key.public_key().bytes());
  // The move comes last because the digest and the signature are both computed from the canonical
  // text.
  out.canonical = std::move(*canonical);
  return out;
}

}  // namespace parlox_client::evidence
