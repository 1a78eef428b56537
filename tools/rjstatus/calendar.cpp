/*
 * Converts between written local times and seconds since 1970-01-01, and measures how much of a
 * span falls inside working hours. The parsers move one position through the text with small
 * readers and give up at the first mismatch. Dates become day numbers and back through 400-year
 * cycles whose years start in March. Working time between two moments is the difference of two
 * running totals, both counted from local second 0.
 */
#include "calendar.h"

#include <algorithm>
#include <cstdio>

namespace rjlink::status {

namespace {

constexpr int kFirstYear = 1970;  // local seconds start there
constexpr int kYearDigits = 4;
constexpr int kMinutesPerDay = 24 * 60;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads from `minDigits` to `maxDigits` decimal digits at `*p`, and no more.
bool ReadDigits(std::string_view text, std::size_t* p, int minDigits, int maxDigits,
                std::int64_t* value) {
  std::size_t start = *p;
  std::int64_t v = 0;
  while (*p < text.size() && IsDigit(text[*p]) && static_cast<int>(*p - start) < maxDigits) {
    v = v * 10 + (text[*p] - '0');
    ++*p;
  }
  const int digits = static_cast<int>(*p - start);
  // A digit left over after `maxDigits` is a failure, so "003" is not read as "00" with a stray
  // "3". On failure `*value` is untouched, but `*p` may have moved; the callers give up then and
  // do not use it again.
  if (digits < minDigits || (*p < text.size() && IsDigit(text[*p]))) return false;
  *value = v;
  return true;
}

// The log writes numbers without leading zeros: "0" is fine, "07" is not.
bool ReadPlainNumber(std::string_view text, std::size_t* p, int maxDigits, std::int64_t* value) {
  std::size_t start = *p;
  if (!ReadDigits(text, p, 1, maxDigits, value)) return false;
  // A single digit may be zero; a longer number may not start with one.
  return *p - start == 1 || text[start] != '0';
}

bool Expect(std::string_view text, std::size_t* p, std::string_view piece) {
  // `*p` must not lie beyond the end, or substr throws. The readers keep to this, as they step
  // only over characters they have matched. At the very end substr is empty and differs from any
  // non-empty piece.
  if (text.substr(*p, piece.size()) != piece) return false;
  *p += piece.size();
  return true;
}

// `month` must be 1 to 12, as it indexes the table; ValidTime checks that before it calls here.
// 2000 is a leap year, 2100 is not.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool ValidTime(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi,
               std::int64_t s) {
  // The order matters: the month is checked before DaysInMonth uses it. Hour, minute and second
  // need no lower bound, because the digit readers accept no sign.
  return y >= kFirstYear && mo >= 1 && mo <= 12 && d >= 1 &&
         d <= DaysInMonth(static_cast<int>(y), static_cast<int>(mo)) && h <= 23 && mi <= 59 &&
         s <= 59;
}

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as the end of the year before, which puts the leap day last and
  // keeps it out of the month offsets.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself the era is 4 and `doe` 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// Division in C++ rounds toward zero, which would put times before 1970 in the wrong day: -7200 /
// 86400 is 0, but the day wanted is -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Working seconds from the start of a day up to `second` of it.
std::int64_t WorkingSecondsOfDayBefore(std::int64_t second, const WorkingHours& hours) {
  const std::int64_t start = std::int64_t{hours.start} * kSecondsPerMinute;
  const std::int64_t end = std::int64_t{hours.end} * kSecondsPerMinute;
  if (start < end) return std::clamp(second, start, end) - start;
  // Hours over midnight are two pieces of the same day: the morning up to `end` and the evening
  // from `start`. For 22:00-06:00 at 23:00 that is 21600 + 3600 = 25200.
  return std::min(second, end) + std::max<std::int64_t>(0, second - start);
}

// Working seconds from local second 0 up to `t`.
std::int64_t WorkingSecondsBefore(std::int64_t t, const WorkingHours& hours) {
  // Whole days count in full, then the part of the last one. With 06:00-22:00, t = -7200 is day -1
  // at 22:00: -57600 + 57600 = 0.
  const std::int64_t days = FloorDiv(t, kSecondsPerDay);
  return days * WorkingSecondsOfDayBefore(kSecondsPerDay, hours) +
         WorkingSecondsOfDayBefore(t - days * kSecondsPerDay, hours);
}

}  // namespace

// Does no range check of its own; the parsers call ValidTime first.
std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  return DaysFromCivil(year, month, day) * kSecondsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * kSecondsPerMinute + second;
}

std::string FormatLocalSeconds(std::int64_t t) {
  std::int64_t days = FloorDiv(t, kSecondsPerDay);
  std::int64_t rest = t - days * kSecondsPerDay;
  // Civil date from days (the inverse of DaysFromCivil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March start: January and February belong to the next civil year.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  // Large enough for any input: six numbers of at most 20 characters, five separators and the
  // final null make 126.
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buffer;
}

std::optional<std::int64_t> ParseLocalTime(std::string_view text) {
  std::size_t p = 0;
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  auto part = [&](std::int64_t* v) { return ReadDigits(text, &p, 1, 2, v); };
  // `p` is shared by all the steps, so their order is the format. Comparing it with the size at
  // the end refuses anything after the seconds.
  if (!ReadDigits(text, &p, kYearDigits, kYearDigits, &y) || !Expect(text, &p, "-") || !part(&mo) ||
      !Expect(text, &p, "-") || !part(&d) || !Expect(text, &p, " ") || !part(&h) ||
      !Expect(text, &p, ":") || !part(&mi) || !Expect(text, &p, ":") || !part(&s) ||
      p != text.size() || !ValidTime(y, mo, d, h, mi, s))
    return std::nullopt;
  return LocalSeconds(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                      static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
}

// `rest` is a view into `line`, so it is valid only as long as that text; it is left alone on
// failure. A year may have fewer than four digits here, but ValidTime then refuses it as before
// 1970.
std::optional<std::int64_t> ParseStamp(std::string_view line, std::string_view* rest) {
  std::size_t p = 0;
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadPlainNumber(line, &p, kYearDigits, &y) || !Expect(line, &p, "-") ||
      !ReadPlainNumber(line, &p, 2, &mo) || !Expect(line, &p, "-") ||
      !ReadPlainNumber(line, &p, 2, &d) || !Expect(line, &p, " ") ||
      !ReadPlainNumber(line, &p, 2, &h) || !Expect(line, &p, ":") ||
      !ReadPlainNumber(line, &p, 2, &mi) || !Expect(line, &p, ":") ||
      !ReadPlainNumber(line, &p, 2, &s) || !Expect(line, &p, " ") || !ValidTime(y, mo, d, h, mi, s))
    return std::nullopt;
  *rest = line.substr(p);
  return LocalSeconds(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                      static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
}

std::optional<WorkingHours> ParseWorkingHours(std::string_view text) {
  std::size_t p = 0;
  auto minuteOfDay = [&](int* out) {
    std::int64_t h = 0, m = 0;
    if (!ReadDigits(text, &p, 1, 2, &h) || !Expect(text, &p, ":") ||
        !ReadDigits(text, &p, 2, 2, &m) || m > 59 || h > 24 || (h == 24 && m != 0))
      return false;
    *out = static_cast<int>(h * 60 + m);
    return true;
  };
  WorkingHours hours;
  // A start of 24:00 is refused because no part of the day is left after it. Equal ends are
  // compared before 00:00 becomes 24:00, so "00:00-00:00" is refused while "00:00-24:00" is the
  // whole day.
  if (!minuteOfDay(&hours.start) || !Expect(text, &p, "-") || !minuteOfDay(&hours.end) ||
      p != text.size() || hours.start == hours.end || hours.start == kMinutesPerDay)
    return std::nullopt;
  if (hours.end == 0) hours.end = kMinutesPerDay;  // "...-00:00" ends at midnight
  return hours;
}

std::int64_t WorkingSecondsBetween(std::int64_t from, std::int64_t to, const WorkingHours& hours) {
  if (to <= from) return 0;
  return WorkingSecondsBefore(to, hours) - WorkingSecondsBefore(from, hours);
}

}  // namespace rjlink::status
