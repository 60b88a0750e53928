/*
 * Converts between date-time text and milliseconds since the epoch on the Gregorian calendar.
 * parse_date_time does the shared work on the first 19 bytes; is_rfc3339 and Timestamp::parse each
 * add their own rule for the bytes after them. days_from_civil and civil_from_days carry dates to
 * day numbers and back. Each Timestamp built here stays below kMillisLimit, which is why to_string
 * can fill a fixed template with a four-digit year.
 */
#include "proto/time.hpp"

#include <algorithm>
#include <chrono>

namespace parlox_proto::time {
namespace {

constexpr std::int64_t kMillisPerDay = 86'400'000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number of `count` digits at `text[at]`, or -1 when one is not a digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
  int v = 0;
  // There is no bounds check here, so callers must first make sure that at + count lies within the
  // text. A sign is refused like any other non-digit, so a negative result can only mean failure.
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) {
      return -1;
    }
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, since it indexes the table directly.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (400-year cycles, March first).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. 2000-02-29 becomes year 1999 with doy 365, and the result is day 11016.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 gives era -1
  // and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, for days on or after the epoch.
DateTime civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = z / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. The last term matters on the
  // final day of an era: 146096 - 100 + 4 - 1 is 145999, giving year 399, where 146000 would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return DateTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), 0, 0, 0};
}

}  // namespace

std::optional<DateTime> parse_date_time(std::string_view text) {
  // The size test comes first because the separator tests index up to byte 16.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const DateTime dt{digits(text, 0, 4),  digits(text, 5, 2),  digits(text, 8, 2),
                    digits(text, 11, 2), digits(text, 14, 2), digits(text, 17, 2)};
  // A failed field is -1 and falls to the lower bound of its range. The month is checked before
  // days_in_month uses it as an index.
  if (dt.year < 0 || dt.month < 1 || dt.month > 12 || dt.day < 1 ||
      dt.day > days_in_month(dt.year, dt.month) || dt.hour < 0 || dt.hour > 23 || dt.minute < 0 ||
      dt.minute > 59 || dt.second < 0 || dt.second > 59) {
    return std::nullopt;
  }
  return dt;
}

bool is_rfc3339(std::string_view text) {
  // Exactly 19 bytes is refused too: there is no zone, and text[19] below would not exist.
  if (text.size() <= 19 || !parse_date_time(text)) {
    return false;
  }
  std::size_t i = 19;
  if (text[i] == '.') {
    ++i;
    const std::size_t first = i;
    while (i < text.size() && is_digit(text[i])) {
      ++i;
    }
    if (i == first) {
      return false;
    }
  }
  // When the digits run to the end, i equals the size and substr gives an empty view, which fails
  // the length test below.
  const std::string_view zone = text.substr(i);
  if (zone == "Z") {
    return true;
  }
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') {
    return false;
  }
  const int hour = digits(zone, 1, 2);
  const int minute = digits(zone, 4, 2);
  return hour >= 0 && hour < 24 && minute >= 0 && minute < 60;
}

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // Cast to unsigned, a negative count would turn huge and be capped at the last millisecond of
  // 9999 instead of 0.
  if (since_epoch < 0) {
    return Timestamp(0);
  }
  return Timestamp(std::min(static_cast<std::uint64_t>(since_epoch), kMillisLimit - 1));
}

std::optional<Timestamp> Timestamp::from_millis(std::uint64_t millis) {
  if (millis >= kMillisLimit) {
    return std::nullopt;
  }
  return Timestamp(millis);
}

std::optional<Timestamp> Timestamp::parse(std::string_view text) {
  if (text.size() != 24 || text[23] != 'Z' || text[19] != '.') {
    return std::nullopt;
  }
  const auto dt = parse_date_time(text);
  const int fraction = digits(text, 20, 3);
  // A year of 1970 or later keeps the sum non-negative for the unsigned cast, and four year digits
  // keep it below kMillisLimit, so the private constructor needs no further check.
  if (!dt || fraction < 0 || dt->year < 1970) {
    return std::nullopt;
  }
  const std::int64_t days =
      days_from_civil(dt->year, static_cast<unsigned>(dt->month), static_cast<unsigned>(dt->day));
  const std::int64_t millis = days * kMillisPerDay + dt->hour * 3'600'000LL +
                              dt->minute * 60'000LL + dt->second * 1'000LL + fraction;
  return Timestamp(static_cast<std::uint64_t>(millis));
}

std::string Timestamp::to_string() const {
  const auto ms = static_cast<std::int64_t>(millis_);
  const std::int64_t in_day = ms % kMillisPerDay;
  const DateTime date = civil_from_days(ms / kMillisPerDay);
  // Written digit by digit: every message stamps at least one, and the year stays within four
  // digits below `kMillisLimit`.
  std::string out = "0000-00-00T00:00:00.000Z";
  // Writes backwards from just before end and pads with zeros: put(7, 2, 2) sets byte 6 to '2' and
  // byte 5 to '0'. Digits beyond width would be dropped.
  const auto put = [&out](std::size_t end, std::int64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
      out[end - 1 - i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  };
  put(4, date.year, 4);
  put(7, date.month, 2);
  put(10, date.day, 2);
  put(13, in_day / 3'600'000, 2);
  put(16, in_day / 60'000 % 60, 2);
  put(19, in_day / 1'000 % 60, 2);
  put(23, in_day % 1'000, 3);
  return out;
}

}  // namespace parlox_proto::time
