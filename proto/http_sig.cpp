/*
 * Signs HTTP requests with Ed25519 in the form of HTTP Message Signatures and builds the exact
 * text a signature covers. `sign` first refuses unsuitable input, then fixes the parameters,
 * hashes a non-empty body and signs the request lines followed by the parameter line. The
 * parameter text in the header and in the signed base comes from the same function, so the two
 * agree. `signature_base` rebuilds the signed text from a request and given parameters.
 */
#include "proto/http_sig.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <array>
#include <vector>

namespace parlox_proto::http_sig {
namespace {

std::string base64_standard(const std::uint8_t* data, std::size_t size) {
  // The length includes the terminating NUL: 32 bytes need 44 characters and a buffer of 45.
  // Building the string from the C text drops the NUL again.
  std::vector<char> text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  return std::string(text.data());
}

// The set has no quote or backslash, so a nonce can stand inside quotes without escaping.
bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_nonce(std::string_view nonce) {
  if (nonce.size() < 16 || nonce.size() > 64) {
    return false;
  }
  for (char c : nonce) {
    if (!is_token_char(c)) {
      return false;
    }
  }
  return true;
}

bool is_port(std::string_view port) {
  // Five digits at most keep `value` below 100,000, so it cannot overflow. Refusing a leading zero
  // also rules out port 0 and leaves one spelling per port.
  if (port.empty() || port.size() > 5 || port[0] == '0') {
    return false;
  }
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// A key id built field by field (not through `parse`) may hold an address or kid whose text
// would break out of the quoted keyid parameter; only what reads back unchanged is acceptable.
bool is_acceptable_keyid(const KeyId& keyid) {
  const auto parsed = KeyId::parse(keyid.display());
  return parsed && *parsed == keyid;
}

}  // namespace

std::optional<KeyId> KeyId::parse(std::string_view text) {
  // The first '#' ends the address; a later one stays in the kid part for `is_kid` to judge.
  std::size_t hash = text.find('#');
  if (hash == text.npos) {
    return std::nullopt;
  }
  std::string_view kid = text.substr(hash + 1);
  if (!keys::is_kid(kid)) {
    return std::nullopt;
  }
  auto address = address::Address::parse(text.substr(0, hash));
  if (!address) {
    return std::nullopt;
  }
  return KeyId{std::move(*address), std::string(kid)};
}

// `is_acceptable_keyid` relies on this being the inverse of `parse`.
std::string KeyId::display() const { return fmt::format("{}#{}", address.to_string(), kid); }

std::string_view error_name(Error error) {
  return error == Error::kInvalidRequest ? "InvalidRequest" : "KidMismatch";
}

// `request_base` writes these values without escaping, one component per line, so a line break in
// any of them would change the structure of the signed text.
bool is_valid_request(const Request& r) {
  if (r.method.empty() || r.method.size() > 16) {
    return false;
  }
  for (char c : r.method) {
    if (c < 'A' || c > 'Z') {
      return false;
    }
  }
  if (r.scheme != "http" && r.scheme != "https") {
    return false;
  }
  if (r.path.empty() || r.path.size() > 2048 || r.path[0] != '/') {
    return false;
  }
  for (char c : r.path) {
    // Accepts printable ASCII without the space. Bytes from 0x80 up fail whether `char` is signed,
    // being negative, or unsigned, being above 0x7e.
    if (c < 0x21 || c > 0x7e || c == '#') {
      return false;
    }
  }
  // "node.example:8443" is checked as a domain and a port; a colon with nothing after it gives an
  // empty port, which `is_port` refuses.
  std::size_t colon = r.authority.find(':');
  if (colon == r.authority.npos) {
    return address::is_domain(r.authority);
  }
  return address::is_domain(r.authority.substr(0, colon)) && is_port(r.authority.substr(colon + 1));
}

std::string content_digest(std::string_view body) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const std::uint8_t*>(body.data()),
                     body.size());
  return fmt::format("sha-256=:{}:", base64_standard(digest.data(), digest.size()));
}

// The listed components must match the lines of `request_base` in content and order, so a change
// to one needs the same change to the other.
std::string signature_params(const Params& p) {
  return fmt::format(
      R"(("@method" "@authority" "@target-uri"{});created={};expires={};nonce="{}";keyid="{}";alg="ed25519";tag="{}")",
      p.covers_digest ? R"( "content-digest")" : "", p.created, p.expires, p.nonce,
      p.keyid.display(), kTag);
}

// Each line ends with a line break, so the parameter line can be appended directly; that last line
// has none.
std::string request_base(const Request& r, std::optional<std::string_view> digest) {
  std::string base =
      fmt::format("\"@method\": {}\n\"@authority\": {}\n\"@target-uri\": {}://{}{}\n", r.method,
                  r.authority, r.scheme, r.authority, r.path);
  if (digest) {
    base += fmt::format("\"content-digest\": {}\n", *digest);
  }
  return base;
}

namespace {

std::string base_with(const Request& request, const std::optional<std::string>& digest,
                      const Params& params) {
  return request_base(request, digest) +
         fmt::format("\"@signature-params\": {}", signature_params(params));
}

}  // namespace

std::string signature_base(const Request& request, const Params& params) {
  std::optional<std::string> digest;
  // Follows the given parameters, not whether the body is empty.
  if (params.covers_digest) {
    digest = content_digest(request.body);
  }
  return base_with(request, digest, params);
}

std::expected<Headers, Error> sign(const Request& request, const keys::SigningKey& key,
                                   const KeyId& keyid, std::uint64_t created,
                                   std::string_view nonce) {
  if (!is_valid_request(request) || !is_nonce(nonce) || !is_acceptable_keyid(keyid)) {
    return std::unexpected(Error::kInvalidRequest);
  }
  // The keyid tells the verifier which key to use, so a signature by another key would not verify
  // under it.
  if (key.kid() != keyid.kid) {
    return std::unexpected(Error::kKidMismatch);
  }
  // An empty body leaves `covers_digest` false, and then neither the header nor the signed text
  // has a digest.
  Params params{keyid, std::string(nonce), created, created + kLifetimeSeconds,
                !request.body.empty()};
  Headers headers;
  if (params.covers_digest) {
    headers.content_digest = content_digest(request.body);
  }
  headers.signature_input = fmt::format("{}={}", kLabel, signature_params(params));
  keys::Signature sig = key.sign(base_with(request, headers.content_digest, params));
  headers.signature = fmt::format("{}=:{}:", kLabel, base64_standard(sig.data(), sig.size()));
  return headers;
}

}  // namespace parlox_proto::http_sig
