/*
 * Covers the text form, bit layout and generation of identifiers, then the kind prefixes placed on
 * top. Known values fix the encoding, while generated ones are checked only by properties: time
 * range, difference, length and round trip. Generation uses the real clock and random source, so
 * those tests depend on the machine they run on.
 */
#include "proto/id.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

namespace parlox_proto::id {
namespace {

constexpr std::string_view kSample = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Each non-empty case departs from the valid sample in one respect. A leading '8' needs four bits,
// which would make 129.
TEST(Ulid, ParseRefusals) {
  struct Case {
    const char* name;
    std::string_view text;
  };
  const Case cases[] = {
      {"lower case", "01arz3ndektsv4rrffq69g5fav"},
      {"starts with 8", "81ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"25 characters", "01ARZ3NDEKTSV4RRFFQ69G5FA"},
      {"27 characters", "01ARZ3NDEKTSV4RRFFQ69G5FAVV"},
      {"letter I", "01ARZ3NDEKTSV4RRFFQ69G5FAI"},
      {"letter L", "01ARZ3NDEKTSV4RRFFQ69G5FAL"},
      {"letter O", "01ARZ3NDEKTSV4RRFFQ69G5FAO"},
      {"letter U", "01ARZ3NDEKTSV4RRFFQ69G5FAU"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ulid::parse(c.text), std::nullopt);
  }
}

TEST(Ulid, ParseAndDisplayAreInverses) {
  // '7' gives three one bits and each 'Z' five, 3 + 125 = 128, so every bit is set.
  const auto largest = Ulid::parse("7" + std::string(25, 'Z'));
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->value(), ~U128{0});
  EXPECT_EQ(largest->to_string(), "7" + std::string(25, 'Z'));

  const auto zero = Ulid::parse(std::string(26, '0'));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->value(), U128{0});

  const auto sample = Ulid::parse(kSample);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->to_string(), kSample);
  // Ten characters hold 3 + 9 * 5 = 48 bits, so the time ends exactly on a character boundary.
  EXPECT_EQ(sample->millis(), 1469922850259u);  // the time the sample's first 10 chars encode
}

TEST(Ulid, LayoutIsTimeThenRandomBytes) {
  const std::array<std::uint8_t, 10> random = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Ulid u = Ulid::from_parts(0x0123456789AB, random);
  EXPECT_EQ(u.millis(), 0x0123456789ABu);
  // The low 64 bits are the last eight random bytes, 3 to 10; the first two lie just above them.
  EXPECT_EQ(static_cast<std::uint64_t>(u.value()), 0x030405060708090AULL);
  EXPECT_EQ(static_cast<std::uint16_t>(u.value() >> 64), 0x0102);
}

TEST(Ulid, GenerateCarriesTheClockAndDiffers) {
  const auto before =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const auto a = Ulid::generate();
  const auto b = Ulid::generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Holds as long as the clock is not set back during the test; the minute below leaves room for a
  // slow run.
  EXPECT_GE(a->millis(), before);
  EXPECT_LT(a->millis(), before + 60'000);
  // Both ids may share a millisecond, so the difference then rests on the 80 random bits.
  EXPECT_NE(a->value(), b->value());
  EXPECT_EQ(Ulid::parse(a->to_string()), *a);
}

TEST(Id, PrefixSelectsTheKind) {
  const std::string msg = "msg_" + std::string(kSample);
  const auto id = Id::parse(Kind::kMsg, msg);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->to_string(), msg);
  EXPECT_TRUE(is_message_id(msg));

  const std::string thr = "thr_" + std::string(kSample);
  EXPECT_EQ(Id::parse(Kind::kMsg, thr), std::nullopt);
  EXPECT_FALSE(is_message_id(thr));
  EXPECT_TRUE(Id::parse(Kind::kThr, thr).has_value());
  // The prefix alone leaves no ULID, the next text is shorter than the prefix, and the last has 27
  // characters after it.
  EXPECT_FALSE(is_message_id("msg_"));
  EXPECT_FALSE(is_message_id("msg"));
  EXPECT_FALSE(is_message_id("msg_" + std::string(kSample) + "0"));

  const auto fresh = Id::generate(Kind::kGrp);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_TRUE(fresh->to_string().starts_with("grp_"));
  EXPECT_EQ(fresh->to_string().size(), 30u);
  EXPECT_EQ(Id::parse(Kind::kGrp, fresh->to_string()), *fresh);
}

// Casting the index to Kind ties the enumerators' numeric order to the prefixes, so reordering
// either one alone fails here.
TEST(Id, PrefixTable) {
  const std::string_view expected[] = {"msg_", "thr_", "att_", "trf_",
                                       "reg_", "apc_", "cmd_", "grp_"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(prefix(static_cast<Kind>(i)), expected[i]);
  }
}

}  // namespace
}  // namespace parlox_proto::id
