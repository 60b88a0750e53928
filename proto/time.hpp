// Wire timestamps: milliseconds since 1970-01-01T00:00:00Z below the year 10000, with one
// text form "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, proleptic Gregorian). Also the looser RFC 3339
// test used for task trigger times.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace parlox_proto::time {

// The first millisecond of the year 10000; every timestamp is below it.
constexpr std::uint64_t kMillisLimit = 253'402'300'800'000;

struct DateTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// Reads "YYYY-MM-DDTHH:MM:SS" from the first 19 bytes of `text` (any year 0000-9999):
// separators in place, digits elsewhere, a real calendar day, hour 0-23, minute and second
// 0-59 (no leap second). Nothing when `text` is shorter or any rule fails.
std::optional<DateTime> parse_date_time(std::string_view text);

// Whether `text` is a date-time, an optional '.' with one or more digits, then exactly "Z"
// or "+HH:MM"/"-HH:MM" (hour below 24, minute below 60), and nothing else.
bool is_rfc3339(std::string_view text);

class Timestamp {
 public:
  constexpr Timestamp() = default;  // the epoch

  // The wall clock in milliseconds; 0 before the epoch, capped below `kMillisLimit`.
  static Timestamp now();
  // The timestamp of `millis`, or nothing when it is not below `kMillisLimit`.
  static std::optional<Timestamp> from_millis(std::uint64_t millis);
  // The strict wire form only: 24 bytes, three fraction digits, 'Z', year 1970 or later.
  [[nodiscard]] static std::optional<Timestamp> parse(std::string_view text);

  std::uint64_t millis() const { return millis_; }
  // The 24-character wire form; `parse(t.to_string())` gives `t` back.
  std::string to_string() const;

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr explicit Timestamp(std::uint64_t millis) : millis_(millis) {}
  std::uint64_t millis_ = 0;
};

}  // namespace parlox_proto::time
