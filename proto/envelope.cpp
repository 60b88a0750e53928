/*
 * Turns raw bytes into a validated `Envelope` or reports the first fault found. `parse` limits the
 * size, runs the JSON parser and hands the value to `from_value`, which lets `read_header` check
 * everything outside the body before the body is read. The order of the checks is visible
 * behaviour, since it decides which fault is reported when there are several. Helpers return a
 * `validate::Invalid` that names the member, and `fail` wraps it in the public error type.
 */
#include "proto/envelope.hpp"

#include <fmt/format.h>

namespace parlox_proto::envelope {
namespace {

using validate::Invalid;
using validate::Kind;
using validate::Reader;

std::unexpected<EnvelopeError> fail(Invalid invalid) {
  return std::unexpected(EnvelopeError{std::move(invalid)});
}

// A required string member that `parse` accepts, else invalid at `key`.
template <typename Parse,
          typename T = typename std::invoke_result_t<Parse, std::string_view>::value_type>
std::expected<T, Invalid> field(const Reader& r, std::string_view key, Parse parse) {
  // The reader's own fault is passed on, so a missing member stays distinct from one whose text
  // `parse` rejects.
  auto text = r.string(key);
  if (!text) {
    return std::unexpected(text.error());
  }
  auto parsed = parse(*text);
  if (!parsed) {
    return std::unexpected(r.invalid(key));
  }
  return std::move(*parsed);
}

// An optional message id member.
std::expected<std::optional<std::string>, Invalid> opt_id_field(const Reader& r,
                                                                std::string_view key) {
  auto text = r.opt_string(key);
  if (!text) {
    return std::unexpected(text.error());
  }
  // The outer level carries a fault and the inner one absence: a member left out succeeds with
  // nothing.
  if (!*text) {
    return std::nullopt;
  }
  // Parsed only to check its form; the text itself is what gets stored.
  if (!id::Id::parse(id::Kind::kMsg, **text)) {
    return std::unexpected(r.invalid(key));
  }
  return std::string(**text);
}

// Everything but the body, in reading order. The body needs the type and the recipient.
std::expected<Envelope, EnvelopeError> read_header(const Reader& r) {
  Envelope e;
  auto version = r.string("v");
  if (!version) {
    return fail(version.error());
  }
  // Compared before any other member is read, so an envelope of another version is not judged by
  // the rules below.
  if (*version != kVersion) {
    return std::unexpected(EnvelopeError{UnsupportedVersion{}});
  }
  auto msg_id = [](std::string_view t) { return id::Id::parse(id::Kind::kMsg, t); };
  auto id = field(r, "id", msg_id);
  if (!id) {
    return fail(id.error());
  }
  e.id = *id;
  auto from = field(r, "from", [](std::string_view t) { return address::Address::parse(t); });
  if (!from) {
    return fail(from.error());
  }
  e.from = std::move(*from);
  auto to = field(r, "to", [](std::string_view t) { return address::Recipient::parse(t); });
  if (!to) {
    return fail(to.error());
  }
  e.to = std::move(*to);
  auto thread =
      field(r, "thread", [](std::string_view t) { return id::Id::parse(id::Kind::kThr, t); });
  if (!thread) {
    return fail(thread.error());
  }
  e.thread = *thread;
  // Pointers to the two members let one loop body fill both; `reply_to` is read first, so its
  // fault wins.
  for (auto [key, target] : {std::pair{"reply_to", &e.reply_to}, std::pair{"cause", &e.cause}}) {
    auto ref = opt_id_field(r, key);
    if (!ref) {
      return fail(ref.error());
    }
    *target = std::move(*ref);
  }
  auto hop = r.integer("hop", 0, 255);
  if (!hop) {
    return fail(hop.error());
  }
  // The range check above makes this narrowing lossless: 255 passes and 256 has already been
  // refused.
  e.hop = static_cast<std::uint8_t>(*hop);
  auto type = field(r, "type", [](std::string_view t) { return message::parse_type(t); });
  if (!type) {
    return fail(type.error());
  }
  e.type = *type;
  // Needs both the recipient and the type, so it cannot run earlier. The fault is placed on
  // `type`, not on `to`.
  bool probe =
      e.type == message::MessageType::kProbe || e.type == message::MessageType::kProbeResult;
  if (probe && (e.to.group() != nullptr)) {
    return fail(Invalid(r.field("type"), Kind::kNotAllowed));
  }
  auto created =
      field(r, "created_at", [](std::string_view t) { return time::Timestamp::parse(t); });
  if (!created) {
    return fail(created.error());
  }
  e.created_at = *created;
  auto expires_text = r.opt_string("expires_at");
  if (!expires_text) {
    return fail(expires_text.error());
  }
  if (*expires_text) {
    // Text that is not a timestamp leaves `expires_at` empty, which makes `life` 0, so the range
    // check below refuses it as well.
    e.expires_at = time::Timestamp::parse(**expires_text);
    // Unsigned difference: an expiry before the creation wraps around and is refused.
    std::uint64_t life = e.expires_at ? e.expires_at->millis() - e.created_at.millis() : 0;
    // The limits are inclusive: 1 ms and exactly 7 days pass. An expiry equal to the creation
    // gives 0, and one 1 ms earlier wraps to the largest 64-bit value.
    if (life < 1 || life > kMaxLifetimeMs) {
      return fail(r.invalid("expires_at"));
    }
  }
  // Presence alone is refused, even with a null value, unlike unknown members, which are ignored.
  if (auto enc = r.forbid("enc"); !enc) {
    return fail(enc.error());
  }
  return e;
}

}  // namespace

std::string EnvelopeError::display() const {
  // A new alternative in the variant needs its own overload here, or `std::visit` will not
  // compile.
  struct Visitor {
    std::string operator()(TooLarge) const { return "too_large"; }
    std::string operator()(const json::Error& e) const { return "invalid_json: " + e.display(); }
    std::string operator()(UnsupportedVersion) const { return "unsupported_version"; }
    std::string operator()(const Invalid& e) const { return "invalid_envelope: " + e.display(); }
  };
  return std::visit(Visitor{}, value);
}

std::expected<Envelope, EnvelopeError> parse(std::string_view bytes) {
  // Exactly `kMaxBytes` is still accepted.
  if (bytes.size() > kMaxBytes) {
    return std::unexpected(EnvelopeError{TooLarge{}});
  }
  auto value = json::parse(bytes);
  if (!value) {
    return std::unexpected(EnvelopeError{value.error()});
  }
  return from_value(std::move(*value));
}

std::expected<Envelope, EnvelopeError> from_value(json::Value value) {
  if (value.if_object() == nullptr) {
    // The empty path stands for the whole value, so an array is displayed as "invalid_envelope: :
    // invalid".
    return fail(Invalid("", Kind::kInvalid));
  }
  const Reader r("", value);
  auto envelope = read_header(r);
  if (!envelope) {
    return envelope;
  }
  auto body_value = r.required("body");
  if (!body_value) {
    return fail(body_value.error());
  }
  auto body = message::parse_body(envelope->type, **body_value, envelope->to.group() != nullptr);
  if (!body) {
    return fail(body.error());
  }
  envelope->body = std::move(*body);
  // The reader and `body_value` were obtained from `value`, so it is moved out only when neither
  // is needed any more.
  envelope->raw = std::move(value);
  return envelope;
}

}  // namespace parlox_proto::envelope
