// Signed evidence records of the metering code: a JSON value written out, read back with the
// protocol's strict reader, put in canonical form (RFC 8785) and signed with the Agent's
// Ed25519 key over the canonical bytes, with no prefix or domain text.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "proto/keys.hpp"

namespace parlox_client::evidence {

struct Sealed {
  std::string canonical;   // the canonical text that was signed
  std::string digest;      // base64url SHA-256 of `canonical`, unpadded (43 characters)
  std::string signature;   // base64url Ed25519 signature, unpadded (86 characters)
  std::string public_key;  // base64url of the 32-byte public key, unpadded (43 characters)
};

struct SealError {
  bool canonical = false;  // false: the strict reader refused the text; true: canonicalisation
  std::string message;     // the reader's or canonicaliser's text
};

[[nodiscard]] std::expected<Sealed, SealError> seal(const nlohmann::json& record,
                                                    const parlox_proto::keys::SigningKey& key);

// base64url (unpadded) of the SHA-256 of `bytes`.
std::string sha256_b64(std::string_view bytes);

}  // namespace parlox_client::evidence
