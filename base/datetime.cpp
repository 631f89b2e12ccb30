/*
 * Converts between calendar fields, day-count doubles, Unix seconds and text. Dates pass through a
 * whole-day count from 1970-01-01, shifted by kEpochDays to the DateTime origin, and the time of
 * day is added as a fraction. The stamp writers decode through DecodeDateTime and share its
 * millisecond rounding; the scanner goes the other way through TryEncodeDate and TryEncodeTime.
 * Time zone rules come from the C library's localtime_r and mktime. Durations are separate integer
 * arithmetic.
 */
#include "base/datetime.h"

#include <cmath>
#include <cstdio>

#include "base/numbers.h"

namespace {

constexpr double kMsPerDay = 86400000.0;

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d.
int64_t DaysFromCivil(int64_t y, int m, int d) noexcept {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps the month formula free of leap cases.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year: 1 March gives 0, and 29 February gives 337 + 28 = 365.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) noexcept {
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Day number of 1899-12-30 counted from 1970-01-01.
const int64_t kEpochDays = DaysFromCivil(1899, 12, 30);

bool IsLeap(int y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) noexcept {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

bool TryEncodeDate(int y, int m, int d, double& days) noexcept {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
  // 1970-01-01 is day 0 of the civil count and becomes 25569 here.
  days = static_cast<double>(DaysFromCivil(y, m, d) - kEpochDays);
  return true;
}

bool TryEncodeTime(int h, int n, int s, int ms, double& frac) noexcept {
  if (h < 0 || h > 23 || n < 0 || n > 59 || s < 0 || s > 59 || ms < 0 || ms > 999) return false;
  frac = ((h * 3600 + n * 60 + s) * 1000.0 + ms) / kMsPerDay;
  return true;
}

DateTime FromTm(const std::tm& tm, int ms) {
  double date = 0, time = 0;
  TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date);
  // A leap second reported as 60 is held at 59, since TryEncodeTime would refuse it and the time
  // of day would stay 0.
  TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, ms, time);
  return date + time;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, DateTime& dt) noexcept {
  double date, time;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, millisecond, time))
    return false;
  dt = date + time;
  return true;
}

void DecodeDateTime(DateTime dt, TTimestampParts& parts) noexcept {
  // The floor makes the fraction count forward from midnight for dates before the origin too:
  // -0.25 is 18:00 on day -1.
  double days = std::floor(dt);
  int64_t ms = std::llround((dt - days) * kMsPerDay);
  int64_t day = static_cast<int64_t>(days);
  // Rounding can reach a full day: a fraction of 0.999999999 gives 86400000 ms, which must become
  // 00:00 of the next day instead of hour 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++day;
  }
  int y, m, d;
  CivilFromDays(day + kEpochDays, y, m, d);
  parts.Year = static_cast<uint16_t>(y);
  parts.Month = static_cast<uint16_t>(m);
  parts.Day = static_cast<uint16_t>(d);
  parts.Hour = static_cast<uint16_t>(ms / 3600000);
  parts.Minute = static_cast<uint16_t>(ms / 60000 % 60);
  parts.Second = static_cast<uint16_t>(ms / 1000 % 60);
  parts.Millisecond = static_cast<uint16_t>(ms % 1000);
}

DateTime DateTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return FromTm(tm, static_cast<int>(ts.tv_nsec / 1000000));
}

void DecodeNow(TTimestampParts& parts) { DecodeDateTime(DateTimeNow(), parts); }

DateTime UnixToDateTime(double unix_seconds) {
  // With floor the remainder is never negative: -0.25 splits into second -1 plus 0.75.
  double whole = std::floor(unix_seconds);
  time_t t = static_cast<time_t>(whole);
  std::tm tm{};
  localtime_r(&t, &tm);
  return FromTm(tm, 0) + (unix_seconds - whole) / 86400.0;
}

double DateTimeToUnix(DateTime dt) {
  TTimestampParts p;
  DecodeDateTime(dt, p);
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  // Lets mktime decide whether daylight saving applies at that date.
  tm.tm_isdst = -1;
  return static_cast<double>(mktime(&tm)) + p.Millisecond / 1000.0;
}

namespace {
// YYYYMMDDhhmmss, then mmm when with_ms.
std::string FileStamp(DateTime dt, bool with_ms) {
  TTimestampParts p;
  DecodeDateTime(dt, p);
  // Fourteen digits plus three for milliseconds; there is no terminator, as the string is built
  // from the two pointers.
  char buf[17];
  char* q = PutDigitsA(buf, p.Year, 4);
  q = PutDigitsA(q, p.Month, 2);
  q = PutDigitsA(q, p.Day, 2);
  q = PutDigitsA(q, p.Hour, 2);
  q = PutDigitsA(q, p.Minute, 2);
  q = PutDigitsA(q, p.Second, 2);
  if (with_ms) q = PutDigitsA(q, p.Millisecond, 3);
  return std::string(buf, q);
}
}  // namespace

std::string FormatFileTimestamp(DateTime dt) { return FileStamp(dt, false); }

std::string FormatFileTimestampMs(DateTime dt) { return FileStamp(dt, true); }

std::u16string FormatLogTimestamp(DateTime dt) {
  TTimestampParts p;
  DecodeDateTime(dt, p);
  char16_t buf[23];
  char16_t* q = PutDigitsW(buf, p.Year, 4);
  *q++ = u'-';
  q = PutDigitsW(q, p.Month, 2);
  *q++ = u'-';
  q = PutDigitsW(q, p.Day, 2);
  *q++ = u' ';
  q = PutDigitsW(q, p.Hour, 2);
  *q++ = u':';
  q = PutDigitsW(q, p.Minute, 2);
  *q++ = u':';
  q = PutDigitsW(q, p.Second, 2);
  *q++ = u'.';
  PutDigitsW(q, p.Millisecond, 3);
  return std::u16string(buf, 23);
}

// Every fault returns before dt is assigned, so the caller's value survives a failed scan.
void ScanTimestampDigits(const char* buf, std::ptrdiff_t length, DateTime& dt,
                         std::ptrdiff_t& error_pos) noexcept {
  static constexpr int kWidths[6] = {4, 2, 2, 2, 2, 2};
  if (buf == nullptr || length < 0) length = 0;
  int value[6];
  std::ptrdiff_t start[6];
  std::ptrdiff_t i = 0;
  for (int g = 0; g < 6; ++g) {
    while (i < length && !IsDigit(buf[i])) ++i;
    start[g] = i;
    int v = 0, k = 0;
    // Stopping at the group width lets unseparated stamps parse: in "20240305123015250" the six
    // groups take 14 digits and the remaining "250" becomes the fraction 0.25.
    for (; k < kWidths[g] && i < length && IsDigit(buf[i]); ++k, ++i) v = v * 10 + (buf[i] - '0');
    // A group shorter than its width is a fault at its first digit: "2024-3-05" reports index 5.
    if (k < kWidths[g]) {
      error_pos = start[g];
      return;
    }
    value[g] = v;
  }
  while (i < length && !IsDigit(buf[i])) ++i;
  double fraction = 0;
  if (i < length) {
    double scale = 1;
    uint64_t digits = 0;
    // Twelve digits fit easily in 64 bits; further digits of the fraction are skipped, not treated
    // as an error.
    for (int k = 0; k < 12 && i < length && IsDigit(buf[i]); ++k, ++i) {
      digits = digits * 10 + static_cast<uint64_t>(buf[i] - '0');
      scale *= 10;
    }
    fraction = static_cast<double>(digits) / scale;
    while (i < length && IsDigit(buf[i])) ++i;
    while (i < length && !IsDigit(buf[i])) ++i;
    // Trailing text such as "Z" is accepted, but another digit group, as in "+02", is a fault.
    if (i < length) {
      error_pos = i;
      return;
    }
  }
  double date, time;
  if (!TryEncodeDate(value[0], value[1], value[2], date)) {
    error_pos = start[0];
    return;
  }
  if (!TryEncodeTime(value[3], value[4], value[5], 0, time)) {
    // A range fault in the time is reported at the hour group, whichever field caused it; date
    // faults likewise point at the year.
    error_pos = start[3];
    return;
  }
  dt = date + time + fraction / 86400.0;
  error_pos = -1;
}

bool TryParseTimestamp(const char* buf, std::ptrdiff_t length, DateTime& dt) noexcept {
  std::ptrdiff_t error_pos;
  ScanTimestampDigits(buf, length, dt, error_pos);
  return error_pos < 0;
}

int64_t LocalTimeZoneDelta() noexcept {
  time_t now = time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // The UTC fields are read back as local standard time. One hour east of UTC, 12:00 UTC is taken
  // as 12:00 local, which is 11:00 UTC, so the result is -3600.
  tm.tm_isdst = 0;
  return static_cast<int64_t>(mktime(&tm)) - static_cast<int64_t>(now);
}

bool ParseDuration(std::u16string_view s, TDurationParts& parts) noexcept {
  // Cleared first, so a failed parse can leave the parts read before the fault.
  parts = TDurationParts{};
  int32_t* slots[6] = {&parts.Years, &parts.Months, &parts.Days, &parts.Hours, &parts.Minutes, &parts.Seconds};
  bool given[6] = {};
  bool any = false;
  std::size_t i = 0, n = s.size();
  while (true) {
    while (i < n && s[i] <= 32) ++i;
    if (i >= n) break;
    int32_t v = 0;
    int digits = 0;
    while (i < n && s[i] >= u'0' && s[i] <= u'9') {
      // Nine digits at most keep the value within int32_t; leading zeros count too.
      if (++digits > 9) return false;
      v = v * 10 + (s[i] - u'0');
      ++i;
    }
    if (digits == 0) return false;
    int unit;
    if (i >= n || s[i] == u' ') {
      // A number without a unit means seconds, so "2h 15" is two hours and 15 seconds.
      unit = 5;
    } else {
      switch (s[i]) {
        case u'Y': case u'y': unit = 0; break;
        // Months use O because M is taken by minutes.
        case u'O': case u'o': unit = 1; break;
        case u'D': case u'd': unit = 2; break;
        case u'H': case u'h': unit = 3; break;
        case u'M': case u'm': unit = 4; break;
        case u'S': case u's': unit = 5; break;
        default: return false;
      }
      ++i;
    }
    // Each unit may appear once; "45 5s" fails because both numbers are seconds.
    if (given[unit]) return false;
    given[unit] = true;
    *slots[unit] = v;
    any = true;
  }
  return any;
}

bool DurationSecondsOnly(const TDurationParts& p) noexcept {
  return p.Years == 0 && p.Months == 0 && p.Days == 0 && p.Hours == 0 && p.Minutes == 0;
}

int64_t DurationToSeconds(const TDurationParts& p) noexcept {
  int64_t total = 0;
  // Widened before multiplying, because even 69 years in seconds exceed int32_t. Negative parts
  // are ignored, not subtracted.
  if (p.Years > 0) total += int64_t(p.Years) * 31556736;
  if (p.Months > 0) total += int64_t(p.Months) * 2629728;
  if (p.Days > 0) total += int64_t(p.Days) * 86400;
  if (p.Hours > 0) total += int64_t(p.Hours) * 3600;
  if (p.Minutes > 0) total += int64_t(p.Minutes) * 60;
  if (p.Seconds > 0) total += p.Seconds;
  return total;
}

void SecondsToDuration(int64_t seconds, TDurationParts& p) noexcept {
  p.Years = 0;
  p.Months = 0;
  // Days absorb everything longer, so no assumed month or year length enters: 93784 becomes 1 day,
  // 2 hours, 3 minutes, 4 seconds.
  p.Days = static_cast<int32_t>(seconds / 86400);
  seconds %= 86400;
  p.Hours = static_cast<int32_t>(seconds / 3600);
  seconds %= 3600;
  p.Minutes = static_cast<int32_t>(seconds / 60);
  p.Seconds = static_cast<int32_t>(seconds % 60);
}

std::u16string FormatDuration(int64_t seconds) {
  TDurationParts p;
  SecondsToDuration(seconds, p);
  char buf[64];
  int n = 0;
  auto add = [&](const char* fmt, int32_t v) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), fmt, v);
  };
  // Once a larger unit is written, the smaller ones follow even when zero and padded to two
  // digits: 3600 gives "1h00m00s".
  bool before = false;
  if (p.Days != 0) {
    add("%dd", p.Days);
    before = true;
  }
  if (p.Hours != 0 || before) {
    add(before ? "%2.2dh" : "%dh", p.Hours);
    before = true;
  }
  if (p.Minutes != 0 || before) {
    add(before ? "%2.2dm" : "%dm", p.Minutes);
    before = true;
  }
  // Seconds are written unconditionally, so 0 gives "0s" and not an empty text.
  add(before ? "%2.2ds" : "%ds", p.Seconds);
  return std::u16string(buf, buf + n);
}
