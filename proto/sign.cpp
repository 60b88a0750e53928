/*
 * Builds the texts that get signed, attaches signatures to JSON objects, and checks them again.
 * Signing runs from signing_input through the key to with_signature, which puts the new "sig" at
 * the end of a copy. Checking runs through verify_with, which reads the "sig" member, compares
 * kids and only then asks for the text to verify. verify makes that text itself, while
 * verify_input takes one made earlier by canonical_forms. Failures come back as Error values, and
 * no state is kept between calls.
 */
#include "proto/sign.hpp"

#include <algorithm>
#include <array>

#include "proto/base64url.hpp"
#include "proto/jcs.hpp"

namespace parlox_proto::sign {
namespace {

constexpr std::string_view kSig = "sig";

// Indexed by the numeric value of Error, so the order must match the enum in the header:
// kKidMismatch is 4 and kWords[4] is "kid_mismatch". A new enumerator needs its word at the same
// position and a larger array size.
constexpr std::array<std::string_view, 8> kWords = {
    "not_an_object", "missing_signature", "malformed_signature", "unsupported_algorithm",
    "kid_mismatch",  "invalid_signature", "not_canonicalizable", "invalid_field",
};

// LF separates the fields of a signing input, so a field holding one would blur the boundaries:
// "a" with "b\nc" and "a\nb" with "c" would both join to "a\nb\nc".
bool is_field_text(std::string_view s) { return !s.empty() && s.find('\n') == s.npos; }

// Adds to `out` only after canonicalisation has succeeded, and turns whatever error jcs gives into
// kNotCanonicalizable.
std::expected<void, Error> append_canonical(std::string& out, const json::Value& value) {
  auto text = jcs::canonicalize(value);
  if (!text) {
    return std::unexpected(Error::kNotCanonicalizable);
  }
  out += *text;
  return {};
}

// The object's members without any "sig", as a new object value.
json::Value without_sig(const json::Object& object) {
  json::Object copy;
  copy.reserve(object.size());
  for (const json::Member& m : object) {
    if (m.key != kSig) {
      copy.push_back(m);
    }
  }
  return json::Value(std::move(copy));
}

// The "sig" member's value: `signature` under `kid`.
json::Value signature_member(std::string kid, const keys::Signature& signature) {
  json::Object sig;
  sig.push_back({"alg", json::Value(kAlgorithm)});
  sig.push_back({"kid", json::Value(std::move(kid))});
  sig.push_back({"value", json::Value(base64url::encode(signature))});
  return json::Value(std::move(sig));
}

// The encoded length depends only on the number of bytes, so the zero signature takes as many
// characters as a real one: 64 bytes give 86.
json::Value blank_signature(const keys::SigningKey& key) {
  return signature_member(key.kid(), keys::Signature{});
}

// A copy of the object without any "sig" member, followed by a "sig" member carrying
// `signature` under `kid`.
json::Value with_signature(const json::Object& object, std::string kid,
                           const keys::Signature& signature) {
  json::Value signed_value = without_sig(object);
  // without_sig always builds an object, so if_object() is not null here.
  signed_value.if_object()->push_back(
      {std::string(kSig), signature_member(std::move(kid), signature)});
  return signed_value;
}

}  // namespace

std::string_view error_word(Error error) { return kWords[static_cast<std::size_t>(error)]; }

std::expected<std::string, Error> signing_input(std::string_view domain, const json::Value& value) {
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  std::string out(domain);
  out += '\n';
  // The copy that without_sig makes is needed only when there is a "sig" to drop; otherwise the
  // value is canonicalised as it stands.
  bool has_sig = std::any_of(object->begin(), object->end(),
                             [](const json::Member& m) { return m.key == kSig; });
  auto appended =
      has_sig ? append_canonical(out, without_sig(*object)) : append_canonical(out, value);
  if (!appended) {
    return std::unexpected(appended.error());
  }
  return out;
}

// Unlike signing_input, this keeps a "sig" member in the text, because the value is canonicalised
// whole.
std::expected<std::string, Error> apc_signing_input(std::string_view first, std::string_view second,
                                                    const json::Value& value) {
  if (!is_field_text(first) || !is_field_text(second)) {
    return std::unexpected(Error::kInvalidField);
  }
  if (value.if_object() == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  std::string out(kApcDomain);
  for (std::string_view part : {first, second}) {
    out += '\n';
    out += part;
  }
  out += '\n';
  auto appended = append_canonical(out, value);
  if (!appended) {
    return std::unexpected(appended.error());
  }
  return out;
}

std::expected<std::string, Error> auth_signing_input(std::string_view a, std::string_view b,
                                                     std::string_view c, std::string_view d) {
  std::string out(kAuthDomain);
  // The LF goes before each text, after its check, so a finished input holds exactly four LFs:
  // {"node", "a.b@node", "kid", "nonce"} gives "parlox-auth-v0\nnode\na.b@node\nkid\nnonce".
  for (std::string_view part : {a, b, c, d}) {
    if (!is_field_text(part)) {
      return std::unexpected(Error::kInvalidField);
    }
    out += '\n';
    out += part;
  }
  return out;
}

std::expected<json::Value, Error> sign(std::string_view domain, const json::Value& value,
                                       const keys::SigningKey& key) {
  auto input = signing_input(domain, value);
  if (!input) {
    return std::unexpected(input.error());
  }
  // The dereference relies on signing_input having already refused anything that is not an object.
  return with_signature(*value.if_object(), key.kid(), key.sign(*input));
}

std::expected<json::Value, Error> sign_blank(const json::Value& value,
                                             const keys::SigningKey& key) {
  const json::Object* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  return with_signature(*object, key.kid(), keys::Signature{});
}

// The object test comes before any change, so on kNotAnObject the caller's value is left as it
// was. All old "sig" members are erased first, which leaves exactly one, in last place.
std::expected<json::Value, Error> sign_blank(json::Value&& value, const keys::SigningKey& key) {
  json::Object* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  std::erase_if(*object, [](const json::Member& m) { return m.key == kSig; });
  object->push_back({std::string(kSig), blank_signature(key)});
  return std::move(value);
}

std::expected<SignatureInfo, Error> signature_info(const json::Value& value) {
  if (value.if_object() == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  const json::Value* sig = value.get(kSig);
  if (sig == nullptr) {
    return std::unexpected(Error::kMissingSignature);
  }
  const json::Object* members = sig->if_object();
  const json::Value* alg = sig->get("alg");
  // Three members, with "alg", "kid" and "value" all found, leave no room for an extra or repeated
  // name: {"alg","alg","kid"} has three members but fails below for want of "value".
  if (members == nullptr || members->size() != 3 || alg == nullptr || alg->if_string() == nullptr) {
    return std::unexpected(Error::kMalformedSignature);
  }
  const json::Value* kid = sig->get("kid");
  const json::Value* text = sig->get("value");
  if (kid == nullptr || kid->if_string() == nullptr || text == nullptr ||
      text->if_string() == nullptr) {
    return std::unexpected(Error::kMalformedSignature);
  }
  // Tested before the form of the kid and the value, so a signature of another algorithm is
  // reported as unsupported even when its kid or value would not fit this one. Both must still be
  // strings to get this far.
  if (*alg->if_string() != kAlgorithm) {
    return std::unexpected(Error::kUnsupportedAlgorithm);
  }
  if (!keys::is_kid(*kid->if_string())) {
    return std::unexpected(Error::kMalformedSignature);
  }
  auto bytes = base64url::decode(*text->if_string());
  // The size must match exactly, since the copy below writes every decoded byte into the
  // fixed-size signature.
  if (!bytes || bytes->size() != keys::Signature().size()) {
    return std::unexpected(Error::kMalformedSignature);
  }
  SignatureInfo info{*kid->if_string(), {}};
  std::copy(bytes->begin(), bytes->end(), info.signature.begin());
  return info;
}

namespace {

// The checks of `verify` up to the signature itself, then the signature over the input that
// `input()` makes (only once everything before has passed).
template <class MakeInput>
std::expected<void, Error> verify_with(const json::Value& value, const keys::PublicKey& key,
                                       MakeInput input) {
  auto info = signature_info(value);
  if (!info) {
    return std::unexpected(info.error());
  }
  if (info->kid != keys::kid_of(key)) {
    return std::unexpected(Error::kKidMismatch);
  }
  // The text is a view, so whatever it points to must outlive this call; `input` may not return a
  // view of its own local string.
  std::expected<std::string_view, Error> text = input();
  if (!text) {
    return std::unexpected(text.error());
  }
  if (!key.verify(*text, info->signature)) {
    return std::unexpected(Error::kInvalidSignature);
  }
  return {};
}

}  // namespace

std::expected<void, Error> verify(std::string_view domain, const json::Value& value,
                                  const keys::PublicKey& key) {
  // Declared outside the lambda because the lambda returns a view into it, which verify_with reads
  // after the lambda has ended.
  std::expected<std::string, Error> made;
  return verify_with(value, key, [&]() -> std::expected<std::string_view, Error> {
    made = signing_input(domain, value);
    if (!made) {
      return std::unexpected(made.error());
    }
    return std::string_view(*made);
  });
}

std::expected<Canonical, Error> canonical_forms(std::string_view domain, const json::Value& value) {
  if (value.if_object() == nullptr) {
    return std::unexpected(Error::kNotAnObject);
  }
  // The same domain and LF that signing_input puts in front. The prefix is handed to jcs so that
  // `without` comes back as a complete signing input.
  const std::string prefix = std::string(domain) + '\n';
  auto split = jcs::canonicalize_split(value, kSig, prefix);
  if (!split) {
    return std::unexpected(Error::kNotCanonicalizable);
  }
  return Canonical{std::move(split->whole), std::move(split->without)};
}

std::expected<void, Error> verify_input(std::string_view signing_input, const json::Value& value,
                                        const keys::PublicKey& key) {
  // Only the "sig" member of `value` is read here; its other members are not compared with
  // `signing_input`. The caller must therefore pass the text made from this same value and the
  // expected domain.
  return verify_with(value, key,
                     [&]() -> std::expected<std::string_view, Error> { return signing_input; });
}

}  // namespace parlox_proto::sign
