/*
 * Turns 128-bit identifiers into text and back, and makes new ones from the wall clock and the
 * system's random source. Ulid::generate gathers the two parts and from_parts packs them; parse
 * and to_string work through one alphabet, five bits a character. The Id functions put a four-byte
 * kind prefix around that and pass failures on unchanged.
 */
#include "proto/id.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace parlox_proto::id {
namespace {

// A character's position is its value. The characters ascend in ASCII, so the fixed-length texts
// sort as their numbers do.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;

// Inverse of the alphabet, built at compile time; -1 marks bytes outside it.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    // Without the cast, a signed char could give a negative index.
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// Indexed by the value of Kind, so the order must follow the enum; Id::parse relies on four-byte
// entries.
constexpr std::array<std::string_view, 8> kPrefixes = {"msg_", "thr_", "att_", "trf_",
                                                       "reg_", "apc_", "cmd_", "grp_"};

}  // namespace

std::optional<Ulid> Ulid::parse(std::string_view text) {
  // 26 characters carry 130 bits. A first character up to '7' needs only 3, and 3 + 25 * 5 = 128,
  // so nothing is shifted out.
  if (text.size() != kTextSize || text[0] < '0' || text[0] > '7') {
    return std::nullopt;
  }
  U128 value = 0;
  for (const char c : text) {
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    value = (value << 5) | static_cast<U128>(v);
  }
  return Ulid(value);
}

Ulid Ulid::from_parts(std::uint64_t millis, std::span<const std::uint8_t, 10> random) {
  U128 value = millis & kMaxMillis;
  for (const std::uint8_t b : random) {
    // Ten shifts of 8 bits lift the time to bits 80-127.
    value = (value << 8) | b;
  }
  return Ulid(value);
}

std::expected<Ulid, std::error_code> Ulid::generate() {
  std::array<std::uint8_t, 10> random;
  if (getentropy(random.data(), random.size()) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A negative count is handled before the cast, which would turn it into a huge number and so
  // into the cap.
  const std::uint64_t millis =
      since_epoch < 0 ? 0 : std::min(static_cast<std::uint64_t>(since_epoch), kMaxMillis);
  return from_parts(millis, random);
}

std::string Ulid::to_string() const {
  std::string text(kTextSize, '0');
  U128 v = value_;
  // Fills from the right, lowest five bits first; the first character receives the remaining
  // three.
  for (std::size_t i = kTextSize; i-- > 0;) {
    text[i] = kAlphabet[static_cast<std::size_t>(v & 0x1F)];
    v >>= 5;
  }
  return text;
}

std::string_view prefix(Kind kind) { return kPrefixes[static_cast<std::size_t>(kind)]; }

std::optional<Id> Id::parse(Kind kind, std::string_view text) {
  if (text.size() <= 3 || !text.starts_with(prefix(kind))) {
    return std::nullopt;
  }
  // The matched prefix guarantees four bytes; a bare prefix leaves an empty text, which
  // Ulid::parse refuses.
  const auto ulid = Ulid::parse(text.substr(4));
  if (!ulid) {
    return std::nullopt;
  }
  return Id{kind, *ulid};
}

std::expected<Id, std::error_code> Id::generate(Kind kind) {
  const auto ulid = Ulid::generate();
  if (!ulid) {
    return std::unexpected(ulid.error());
  }
  return Id{kind, *ulid};
}

std::string Id::to_string() const {
  std::string text(prefix(kind));
  text += ulid.to_string();
  return text;
}

bool is_message_id(std::string_view text) { return Id::parse(Kind::kMsg, text).has_value(); }

}  // namespace parlox_proto::id
