/*
 * Checks conversions between calendar fields, DateTime values, Unix seconds and text stamps, then
 * the parsing and formatting of durations. A DateTime counts days from 1899-12-30, with the time
 * of day as its fraction, so Make builds one from fields and the tests compare the number or the
 * text made from it. Tests that depend on the local zone use the ZoneTest fixture, because TZ is
 * shared by the whole process and must be put back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "base/datetime.h"

namespace {

// Runs a test under a POSIX TZ string (no tzdata needed) and restores the
// process's zone afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied, since a later setenv may invalidate the pointer getenv returned.
    if (had_tz_) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      ::setenv("TZ", old_tz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  // POSIX offsets count westward, so "EET-2" is two hours ahead of UTC. TearDown undoes the
  // change.
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

DateTime Make(int y, int mo, int d, int h, int mi, int s, int ms) {
  // Starts at -1 because 0 is a valid date, 1899-12-30.
  DateTime dt = -1;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, ms, dt));
  return dt;
}

}  // namespace

TEST(DateTime, DayNumbering) {
  EXPECT_EQ(Make(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_EQ(Make(2024, 3, 5, 0, 0, 0, 0), 45356.0);
  // 18 of 24 hours is 0.75 of a day.
  EXPECT_DOUBLE_EQ(Make(2024, 3, 5, 18, 0, 0, 0), 45356.75);
  DateTime dt;
  EXPECT_FALSE(TryEncodeDateTime(2023, 2, 29, 0, 0, 0, 0, dt));
  EXPECT_FALSE(TryEncodeDateTime(2024, 1, 1, 24, 0, 0, 0, dt));
  TTimestampParts p;
  // The last millisecond of a leap day: rounding up would carry through every field into March.
  DecodeDateTime(Make(2000, 2, 29, 23, 59, 59, 999), p);
  EXPECT_EQ(p.Year, 2000);
  EXPECT_EQ(p.Month, 2);
  EXPECT_EQ(p.Day, 29);
  EXPECT_EQ(p.Hour, 23);
  EXPECT_EQ(p.Second, 59);
  EXPECT_EQ(p.Millisecond, 999);
}

TEST(DateTime, FixedWidthStamps) {
  const DateTime dt = Make(2024, 3, 5, 7, 8, 9, 10);
  EXPECT_EQ(FormatLogTimestamp(dt), u"2024-03-05 07:08:09.010");
  EXPECT_EQ(FormatFileTimestampMs(dt), "20240305070809010");
  EXPECT_EQ(FormatFileTimestamp(dt), "20240305070809");
  EXPECT_EQ(FormatFileTimestampRaw(Make(10, 1, 2, 3, 4, 5, 0)), "00100102030405");
}

TEST(DateTime, StampsReadBack) {
  const DateTime dt = Make(2024, 3, 5, 7, 8, 9, 10);
  DateTime back = 0;
  ASSERT_TRUE(TryParseTimestamp(FormatFileTimestampMs(dt), back));
  EXPECT_EQ(FormatFileTimestampMs(back), "20240305070809010");
  // 1e-9 of a day is about 0.09 ms, well under the stamp's one millisecond step.
  EXPECT_NEAR(back, dt, 1e-9);
  ASSERT_TRUE(TryParseTimestamp(FormatFileTimestamp(dt), back));
  EXPECT_EQ(FormatFileTimestampMs(back), "20240305070809000");
  DateTime spaced = 0;
  ASSERT_TRUE(TryParseTimestamp("2024-01-31 23:59:59", spaced));
  ASSERT_TRUE(TryParseTimestamp("20240131235959", back));
  EXPECT_EQ(spaced, back);
  ASSERT_TRUE(TryParseTimestamp(std::string("20240305070809.1234567890129"), back));
  // The difference in days times 86400 gives seconds. Near day 45356 a double moves in steps of
  // about 0.6 microseconds, so the tolerance cannot be much tighter.
  EXPECT_NEAR((back - Make(2024, 3, 5, 7, 8, 9, 0)) * 86400.0, 0.123456789012, 1e-6);
}

TEST(DateTime, ScannerErrorPositions) {
  struct Case {
    std::string text;
    std::ptrdiff_t error_pos;  // -1: accepted
  } cases[] = {
      {"2024-01-31", 10},             // the hour group is missing
      {"2024-02-30 00:00:00", 0},     // impossible date: at the year group
      {"2024-02-28 25:00:00", 11},    // impossible time: at the hour group
      {"2024-1-31 00:00:00", 5},      // a short group
      {"20240305070809.5 12", 17},    // a seventh group after the fraction
      {"20240305070809.5 ", -1},
      {"", 0},
  };
  for (const auto& c : cases) {
    DateTime dt = 0;
    // 99 matches no expected position, so the scanner must set pos on success too.
    std::ptrdiff_t pos = 99;
    ScanTimestampDigits(c.text.data(), static_cast<std::ptrdiff_t>(c.text.size()), dt, pos);
    EXPECT_EQ(pos, c.error_pos) << c.text;
  }
}

TEST_F(ZoneTest, UnixTimeFollowsTheZone) {
  Zone("UTC0");
  EXPECT_EQ(UnixToDateTime(0), 25569.0);
  EXPECT_EQ(LocalTimeZoneDelta(), 0);
  Zone("EET-2");
  EXPECT_DOUBLE_EQ(UnixToDateTime(0), 25569.0 + 2.0 / 24);
  // The delta is UTC minus local time in seconds, so a zone ahead of UTC gives a negative number.
  EXPECT_EQ(LocalTimeZoneDelta(), -7200);
  EXPECT_DOUBLE_EQ(DateTimeToUnix(UnixToDateTime(1700000000.25)), 1700000000.25);
  // Daylight saving is not part of the delta, whatever the season.
  Zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(LocalTimeZoneDelta(), 18000);
  Zone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(LocalTimeZoneDelta(), -3600);
  // 2024-07-01 12:00 UTC is 14:00 summer time in that zone.
  EXPECT_EQ(FormatFileTimestamp(UnixToDateTime(1719835200)), "20240701140000");
}

TEST_F(ZoneTest, NowIsLocal) {
  Zone("EET-2");
  const double before = static_cast<double>(std::time(nullptr));
  const DateTime now = DateTimeNow();
  // time() drops the fraction of a second, and the clock may tick between the two readings.
  EXPECT_NEAR(DateTimeToUnix(now), before, 2.0);
  TTimestampParts p;
  DecodeNow(p);
  EXPECT_GE(p.Year, 2024);
  EXPECT_GE(p.Month, 1);
}

// A unit letter, in either case, must directly follow its number. A final number without one
// counts as seconds, so "2h 15" is 2 hours and 15 seconds, while "30 30s" is refused. Nine digits
// are accepted, ten are not.
TEST(Duration, Parse) {
  struct Case {
    std::u16string text;
    bool ok;
    TDurationParts parts;
  } cases[] = {
      {u"1Y 2O 3D", true, {1, 2, 3, 0, 0, 0}},
      {u"10m30s", true, {0, 0, 0, 0, 10, 30}},
      {u"45", true, {0, 0, 0, 0, 0, 45}},
      {u"2h 15", true, {0, 0, 0, 2, 0, 15}},
      {u" 1d\t2H ", true, {0, 0, 1, 2, 0, 0}},
      {u"999999999", true, {0, 0, 0, 0, 0, 999999999}},
      {u"1000000000", false, {}},
      {u"1 H", false, {}},
      {u"5X", false, {}},
      {u"1H1H", false, {}},
      {u"30 30s", false, {}},
      {u"5\t", false, {}},
      {u"h", false, {}},
      {u"", false, {}},
      {u"   ", false, {}},
  };
  for (const auto& c : cases) {
    TDurationParts p;
    EXPECT_EQ(ParseDuration(c.text, p), c.ok) << std::string(c.text.begin(), c.text.end());
    if (!c.ok) continue;
    EXPECT_EQ(p.Years, c.parts.Years);
    EXPECT_EQ(p.Months, c.parts.Months);
    EXPECT_EQ(p.Days, c.parts.Days);
    EXPECT_EQ(p.Hours, c.parts.Hours);
    EXPECT_EQ(p.Minutes, c.parts.Minutes);
    EXPECT_EQ(p.Seconds, c.parts.Seconds);
  }
}

TEST(Duration, SecondsAndText) {
  // A year counts as 365.24 days of 86400 seconds, and a month as a twelfth of that.
  EXPECT_EQ(DurationToSeconds({1, 0, 0, 0, 0, 0}), 31556736);
  EXPECT_EQ(DurationToSeconds({0, 1, 0, 0, 0, 0}), 2629728);
  // Negative parts add nothing: only the day and the 2 minutes count.
  EXPECT_EQ(DurationToSeconds({0, 0, 1, -5, 2, -1}), 86400 + 120);
  // About 63 billion seconds, which needs 64-bit arithmetic.
  EXPECT_EQ(DurationToSeconds({2000, 0, 0, 0, 0, 0}), int64_t{2000} * 31556736);
  EXPECT_TRUE(DurationSecondsOnly({0, 0, 0, 0, 0, 77}));
  EXPECT_TRUE(DurationSecondsOnly({}));
  EXPECT_FALSE(DurationSecondsOnly({0, 0, 0, 0, 1, 0}));

  // The nines show that old years and months are cleared; days are the largest unit filled in.
  TDurationParts p{9, 9, 0, 0, 0, 0};
  SecondsToDuration(86400 + 3661, p);
  EXPECT_EQ(p.Years, 0);
  EXPECT_EQ(p.Months, 0);
  EXPECT_EQ(p.Days, 1);
  EXPECT_EQ(p.Hours, 1);
  EXPECT_EQ(p.Minutes, 1);
  EXPECT_EQ(p.Seconds, 1);

  struct Case {
    int64_t seconds;
    std::u16string text;
  } cases[] = {{5, u"5s"},          {61, u"1m01s"},         {3661, u"1h01m01s"},
               {3600, u"1h00m00s"}, {86400 + 3661, u"1d01h01m01s"}, {86400, u"1d00h00m00s"},
               {0, u"0s"},          {600, u"10m00s"}};
  // Output starts at the largest nonzero unit, and each smaller one follows in two digits, even
  // when zero: 3600 gives "1h00m00s". Zero itself gives "0s".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}
