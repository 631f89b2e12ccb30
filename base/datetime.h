#pragma once
// Time stamps and durations. A DateTime is a double counting days since
// 30 December 1899 00:00 local time, the fraction being the time of day.
// Fixed-width stamps name files and start log lines; durations are written as
// short unit texts ("1d 2h", "10m30s"). Plain functions; none throws.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

using DateTime = double;

// year, month, day, hour, minute, second, millisecond of local time.
struct TTimestampParts {
  uint16_t Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

struct TDurationParts {
  int32_t Years = 0, Months = 0, Days = 0, Hours = 0, Minutes = 0, Seconds = 0;
};

// The current local date and time split into parts.
void DecodeNow(TTimestampParts& parts);
// The current local time as a DateTime (millisecond resolution).
DateTime DateTimeNow();
// Local calendar fields to DateTime; false for an impossible date or time.
bool TryEncodeDateTime(int year, int month, int day, int hour, int minute, int second,
                       int millisecond, DateTime& dt) noexcept;
// DateTime to calendar fields (milliseconds rounded).
void DecodeDateTime(DateTime dt, TTimestampParts& parts) noexcept;
// Seconds since the epoch (UTC) to a local DateTime, and back.
DateTime UnixToDateTime(double unix_seconds);
double DateTimeToUnix(DateTime dt);

// YYYYMMDDhhmmss
std::string FormatFileTimestamp(DateTime dt);
inline std::string FormatFileTimestampRaw(DateTime dt) { return FormatFileTimestamp(dt); }
// YYYYMMDDhhmmssmmm
std::string FormatFileTimestampMs(DateTime dt);
// YYYY-MM-DD hh:mm:ss.mmm
std::u16string FormatLogTimestamp(DateTime dt);

// Reads six digit groups (4,2,2,2,2,2) separated by anything, then an optional
// fraction. error_pos := -1 and dt set on success, else the 0-based index of
// the fault (length when a group starts at the end).
void ScanTimestampDigits(const char* buf, std::ptrdiff_t length, DateTime& dt,
                         std::ptrdiff_t& error_pos) noexcept;
bool TryParseTimestamp(const char* buf, std::ptrdiff_t length, DateTime& dt) noexcept;
inline bool TryParseTimestamp(std::string_view s, DateTime& dt) noexcept {
  return TryParseTimestamp(s.data(), static_cast<std::ptrdiff_t>(s.size()), dt);
}
// Seconds that turn local standard time into UTC (east of UTC: negative).
int64_t LocalTimeZoneDelta() noexcept;

// Parses "1Y 2O 3D", "10m30s", "45", "2h 15"; true when at least one part was given.
bool ParseDuration(std::u16string_view s, TDurationParts& parts) noexcept;
// True when all parts but Seconds are 0.
bool DurationSecondsOnly(const TDurationParts& parts) noexcept;
// Sum of the positive parts in seconds (year 31556736, month 2629728).
int64_t DurationToSeconds(const TDurationParts& parts) noexcept;
// Years and Months 0, then days, hours, minutes, seconds.
void SecondsToDuration(int64_t seconds, TDurationParts& parts) noexcept;
// Compact text: 5s, 1m01s, 1h01m01s, 1d01h01m01s.
std::u16string FormatDuration(int64_t seconds);
