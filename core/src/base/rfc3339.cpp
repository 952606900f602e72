// RFC 3339 time stamps of the audit log and the fatal-error log. GCC 12 has
// no chrono calendar formatting, so the civil-date arithmetic is done here.
#include <chrono>
#include <cstdio>

#include "ravlek/core/base/audit.hpp"

namespace ravlek::core {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March here, so January and February belong to the year before and a
  // leap day is the last day of its year.
  y -= m <= 2;
  // An era is 400 years or 146097 days. Subtracting 399 first makes the division round down for
  // negative years, which keeps yoe in 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: April is
  // 1, and 155 / 5 = 31, the length of March. Adding -3 wraps in unsigned arithmetic but gives the
  // right sum.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, using the same eras and years that start in March.
constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so yoe cannot reach 400. On the last day of an
  // era, doe 146096 gives (146096 - 100 + 4 - 1) / 365 = 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  return {y + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1..12, as it indexes the table.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, std::size_t& pos, std::size_t n, unsigned& out) {
  // pos moves only when all n digits were read; after a failure out may hold part of the number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_rfc3339(std::int64_t unix_secs, std::uint32_t nanos) {
  std::int64_t days = unix_secs / 86400;
  std::int64_t rem = unix_secs % 86400;
  // Division truncates toward zero, so times before 1970 need the remainder moved into 0..86399.
  // For -1 this gives day -1 and second 86399, that is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const Civil c = civil_from_days(days);
  // The format has room for years 0 to 9999 only; a time outside them, or nanos of a full second
  // or more, yields the epoch.
  if (c.year < 0 || c.year > 9999 || nanos >= 1000000000u) return "1970-01-01T00:00:00Z";
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(c.year), c.month,
                        c.day, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                        static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Trailing zeros are dropped, so 500000000 is written as ".5", and zero writes no fraction at
  // all.
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, "%09u", nanos);
    std::string f(frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::string now_rfc3339() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // The same rounding down as in format_rfc3339, which takes nanos as a non-negative count.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  return format_rfc3339(secs, static_cast<std::uint32_t>(frac));
}

// Returns whole seconds since 1970 in UTC. A fraction must have at least one digit but is
// otherwise ignored.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second))
    return std::nullopt;
  // The month has to be tested before days_in_month uses it as an index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    unsigned oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (static_cast<std::int64_t>(oh) * 60 + om) * 60;
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const unsigned sec = second == 60 ? 59 : second;
  const std::int64_t local = days_from_civil(year, month, day) * 86400 +
                             static_cast<std::int64_t>(hour) * 3600 + minute * 60 + sec;
  // Local time runs ahead of UTC by the offset, so 1970-01-01T01:00:00+01:00 gives 0.
  return local - offset;
}

}  // namespace ravlek::core
