// Signatures of the HTTP requests an Agent sends to the node, in the manner of RFC 9421 with
// the body bound by an RFC 9530 Content-Digest: from a request description, a key, a key id,
// the creation time and a nonce, the Signature-Input, Signature and Content-Digest values.
// Nothing here performs I/O.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/address.hpp"
#include "proto/keys.hpp"

namespace parlox_proto::http_sig {

inline constexpr std::string_view kLabel = "sig1";
inline constexpr std::string_view kTag = "parlox-v0";
inline constexpr std::uint64_t kLifetimeSeconds = 60;

// An agent address and a kid; text form "address#kid".
struct KeyId {
  address::Address address;
  std::string kid;

  // Splits at the first '#': exactly 16 kid characters (A-Z a-z 0-9 - _) must follow, and an
  // agent address precede it. Otherwise nothing.
  static std::optional<KeyId> parse(std::string_view text);
  std::string display() const;
  friend bool operator==(const KeyId&, const KeyId&) = default;
};

// What is signed of a request. `path` is path and query as sent; `body` the exact bytes.
struct Request {
  std::string_view method;
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  std::string_view body;
};

struct Params {
  KeyId keyid;
  std::string nonce;
  std::uint64_t created = 0;
  std::uint64_t expires = 0;  // created + 60
  bool covers_digest = false;
};

struct Headers {
  std::string signature_input;
  std::string signature;
  std::optional<std::string> content_digest;  // only for a non-empty body
};

enum class Error : std::uint8_t {
  kInvalidRequest,  // request description, nonce or key id unacceptable
  kKidMismatch,     // the key id names another key
};

// "InvalidRequest" or "KidMismatch".
std::string_view error_name(Error error);

// Method of 1-16 upper-case letters, scheme "http" or "https", path of 1-2048 visible ASCII
// bytes starting with '/' and without '#', authority a DNS name with an optional port 1-65535
// written without leading zero.
bool is_valid_request(const Request& request);

// "sha-256=:" + padded standard base64 of SHA-256(body) + ":".
std::string content_digest(std::string_view body);

// The signature parameters text: ("@method" "@authority" "@target-uri"[ "content-digest"])
// ;created=..;expires=..;nonce="..";keyid="..";alg="ed25519";tag="parlox-v0".
std::string signature_params(const Params& params);

// The covered component lines, each `"name": value` and LF, in the order @method,
// @authority, @target-uri and, when `digest` is given, content-digest.
std::string request_base(const Request& request, std::optional<std::string_view> digest);

// The full signature base: the component lines and the final "@signature-params" line
// (without LF).
std::string signature_base(const Request& request, const Params& params);

// The three header values for `request` signed by `key` under `keyid` at `created` (Unix
// seconds). InvalidRequest when the request fails `is_valid_request`, the nonce is not
// 16-64 characters of A-Z a-z 0-9 - _, or `keyid` is not what `KeyId::parse` would give for
// its own text; KidMismatch when `keyid` does not name `key`.
[[nodiscard]] std::expected<Headers, Error> sign(const Request& request,
                                                 const keys::SigningKey& key, const KeyId& keyid,
                                                 std::uint64_t created, std::string_view nonce);

}  // namespace parlox_proto::http_sig
