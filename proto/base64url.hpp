// Unpadded base64url (RFC 4648 section 5) for keys, key ids and signatures. Decoding accepts
// exactly one text per byte string: no '=' padding, no other alphabet, no whitespace, and the
// unused low bits of the last character must be zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace parlox_proto::base64url {

// The URL-safe encoding of `bytes` without padding; 32 bytes give 43 characters.
[[nodiscard]] std::string encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string encode(std::string_view bytes);

// The bytes `text` encodes, or nothing when it is not the one canonical unpadded encoding
// (a '=' pad, a byte outside the URL-safe alphabet, a length of 4n+1, or non-zero leftover
// bits in the last character).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace parlox_proto::base64url
