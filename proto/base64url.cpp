/*
 * Converts between bytes and base64url text by regrouping 8-bit bytes into 6-bit characters and
 * back. Both encode overloads share encode_bytes, and decode reads through a table derived from
 * the same alphabet, so the two directions cannot disagree on a character.
 */
#include "proto/base64url.hpp"

#include <array>

namespace parlox_proto::base64url {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet stay -1. The index is cast to unsigned char because a plain char may
// be negative.
constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

std::string encode_bytes(const unsigned char* data, std::size_t size) {
  std::string out;
  // This is size * 4 / 3 rounded up: 32 bytes give 130 / 3 = 43.
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
    out.push_back(kAlphabet[v & 0x3F]);
  }
  const std::size_t rest = size - i;
  // One byte fills two characters, the last padded with four zero bits: "f" (0x66) splits into 25
  // and 32, giving "Zg".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(kAlphabet[(v >> 6) & 0x3F]);
  }
  return out;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  return encode_bytes(bytes.data(), bytes.size());
}

std::string encode(std::string_view bytes) {
  return encode_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  // A lone last character holds 6 bits, too few for a byte. The leftover check below would miss
  // "A", whose bits are all zero.
  if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const std::int8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v < 0) {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Dropping the bits already written keeps acc small and leaves just the unused ones for the
      // final check. "Zh" writes 'f' and leaves 1.
      acc &= (1U << bits) - 1;
    }
  }
  // Leftover bits (2 or 4) carry no byte; a set bit would give a second encoding.
  if (acc != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace parlox_proto::base64url
