/*
 * Checks that encoding and decoding are inverses on known vectors and on a 32-byte key, and that
 * decoding refuses near misses of valid text.
 */
#include "proto/base64url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace parlox_proto::base64url {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64url, Rfc4648VectorsRoundTrip) {
  struct Case {
    const char* name;
    std::string_view plain;
    std::string_view encoded;
  };
  // The last case covers both URL-safe characters: fb ff bf splits into 62, 63, 62, 63.
  const Case cases[] = {
      {"empty", "", ""},
      {"one byte", "f", "Zg"},
      {"two bytes", "fo", "Zm8"},
      {"three bytes", "foo", "Zm9v"},
      {"four bytes", "foob", "Zm9vYg"},
      {"six bytes", "foobar", "Zm9vYmFy"},
      {"url-safe letters", "\xfb\xff\xbf", "-_-_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode(c.plain), c.encoded);
    EXPECT_EQ(decode(c.encoded), bytes_of(c.plain));
  }
}

TEST(Base64url, ThirtyTwoBytesGiveFortyThreeCharacters) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The cast wraps modulo 256; as 37 is odd, the 32 bytes all differ, so a swapped or lost byte
    // would show.
    key[i] = static_cast<std::uint8_t>(i * 37 + 11);
  }
  const std::string text = encode(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(decode(text), key);
}

TEST(Base64url, RefusesAllButTheOneEncoding) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  // The padded texts are four characters long and so get past the length check to the alphabet
  // table. "Zh" differs from the valid "Zg" in the unused bits alone, as "Zm9" does from "Zm8".
  const Case cases[] = {
      {"padding", "Zg=="},
      {"one pad", "Zm8="},
      {"standard plus", "+_-_"},
      {"standard slash", "-_/_"},
      {"whitespace", "Zm9v Yg"},
      {"newline", "Zm9v\n"},
      {"length 4n+1", "Zm9vY"},
      {"leftover bits in 2-char tail", "Zh"},
      {"leftover bits in 3-char tail", "Zm9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace parlox_proto::base64url
