/*
 * Checks the rules that turn raw configuration numbers and keywords into usable settings, and the
 * formatters that build log and client lines. Most tests are tables: a row names the rule, gives
 * an input and states the expected result, and one loop runs the rows and prints the name and
 * input on a mismatch. Nearly all calls go straight to the function under test. The not-a-number
 * test instead reads a small INI text first, so that the file's number parser and the rules are
 * checked together. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytebuf.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/messages.h"
#include "client/normalise.h"
#include "client/recorderdir.h"
#include "config_fixture.h"

namespace {

// Narrows UTF-16 text so that it can be streamed into a failure message.
std::string U8(const std::u16string& s) { return EncodeUtf8(s); }

TEST(Normalise, IntegerRangeRules) {
  struct TCase {
    const char* name;
    // The widest signature in use, so that rules over int32_t, uint32_t and wider integers fit in
    // one table. An unsigned result such as 300000 and a negative input such as -1 both survive in
    // int64_t.
    std::function<int64_t(int64_t)> rule;
    int64_t in;
    int64_t out;
  };
  // Adapts an int32_t rule to the table's signature. The lambda captures the function pointer by
  // value because the parameter f is gone once i32 returns. Since C++17 noexcept is part of the
  // pointer type, so a rule that loses its noexcept no longer compiles here.
  auto i32 = [](int32_t (*f)(int32_t) noexcept) {
    return [f](int64_t v) { return static_cast<int64_t>(f(static_cast<int32_t>(v))); };
  };
  // Same adapter for unsigned rules. The input is cast to uint32_t, so 0xFFFFFFFF in the table
  // reaches the rule as 4294967295, and the result is widened without a sign.
  auto u32 = [](uint32_t (*f)(uint32_t) noexcept) {
    return [f](int64_t v) { return static_cast<int64_t>(f(static_cast<uint32_t>(v))); };
  };
  // For many rules -1 or 0 selects a default instead of being pulled to the nearest limit:
  // PlayQueueLimit gives 1200 for -1 but 400 for 0. AgcMode keeps its second byte and limits the
  // low one, so 0x1234 becomes 0x1207, while bits above 16 are dropped. SkipShort goes to the
  // nearest multiple of 40 with halves going up: 59 gives 40, 60 gives 80. The InformerMs and
  // SilenceMs rules take seconds and return milliseconds, so 7201 is cut to 7200 and becomes
  // 7200000.
  const TCase cases[] = {
      {"PlayQueueLimit", i32(ClampPlayQueueLimit), -1, 1200},
      {"PlayQueueLimit", i32(ClampPlayQueueLimit), 0, 400},
      {"PlayQueueLimit", i32(ClampPlayQueueLimit), 3001, 3000},
      {"AudioFactor", i32(ClampAudioFactor), -1, 2},
      {"AudioFactor", i32(ClampAudioFactor), 0, 1},
      {"AudioFactor", i32(ClampAudioFactor), 6, 5},
      {"AgcLevel", i32(ClampAgcLevel), -1, 90},
      {"AgcLevel", i32(ClampAgcLevel), 10, 50},
      {"AgcLevel", i32(ClampAgcLevel), 96, 95},
      {"AgcMode", i32(ClampAgcMode), 0x1234, 0x1207},
      {"AgcMode", i32(ClampAgcMode), 0x10003, 3},
      {"AgcMode", i32(ClampAgcMode), -5, 2},
      {"AgcTimeConst", i32(ClampAgcTimeConst), -1, 50},
      {"AgcTimeConst", i32(ClampAgcTimeConst), 0, 5},
      {"AgcTimeConst", i32(ClampAgcTimeConst), 501, 500},
      {"HpfOrder", i32(ClampHpfOrder), -1, 40},
      {"HpfOrder", i32(ClampHpfOrder), 4, 5},
      {"DtmfSilence", i32(ClampDtmfSilenceThreshold), -1, 800},
      {"DtmfSilence", i32(ClampDtmfSilenceThreshold), 40000, 32767},
      {"DtmfQuality", i32(ClampDtmfQualityThreshold), -1, 25},
      {"DtmfQuality", i32(ClampDtmfQualityThreshold), 0, 5},
      {"DtmfQuality", i32(ClampDtmfQualityThreshold), 101, 100},
      {"DtmfFactor", i32(ClampDtmfFactor), 0, 1},
      {"DtmfFactor", i32(ClampDtmfFactor), -1, 1},
      {"DtmfFactor", i32(ClampDtmfFactor), 21, 20},
      {"AudioDeadTimeout", i32(ClampAudioDeadTimeout), 0, 5},
      {"AudioDeadTimeout", i32(ClampAudioDeadTimeout), 1, 2},
      {"AudioDeadInterval", i32(ClampAudioDeadInterval), 0, 25},
      {"AudioDeadInterval", i32(ClampAudioDeadInterval), 9, 10},
      {"AudioDeadInterval", i32(ClampAudioDeadInterval), 601, 600},
      {"To1000", i32(ClampTo1000), -1, 0},
      {"To1000", i32(ClampTo1000), 1001, 1000},
      {"To5000", i32(ClampTo5000), 5001, 5000},
      {"SkipShort", i32(RoundSkipShortTime), 59, 40},
      {"SkipShort", i32(RoundSkipShortTime), 60, 80},
      {"SkipShort", i32(RoundSkipShortTime), -3, 0},
      {"SkipShort", i32(RoundSkipShortTime), 4990, 5000},
      {"SkipShort", i32(RoundSkipShortTime), 6000, 5000},
      {"SquelchSettling", i32(ClampSquelchSettlingTime), 0, 1},
      {"SquelchSettling", i32(ClampSquelchSettlingTime), 10001, 10000},
      {"CtcssWake", u32(ClampCtcssWakeTime), 1001, 1000},
      {"DtmfTimeout", i32(ClampDtmfTimeout), -1, 15},
      {"DtmfTimeout", i32(ClampDtmfTimeout), 0, 1},
      {"DtmfTimeout", i32(ClampDtmfTimeout), 61, 60},
      {"DtmfReconnect", i32(ClampDtmfReconnectInterval), -1, 2000},
      {"DtmfReconnect", i32(ClampDtmfReconnectInterval), 499, 500},
      {"DtmfReconnect", i32(ClampDtmfReconnectInterval), 300001, 300000},
      {"Activity", i32(ClampActivityTimeout), 0, 8},
      {"Activity", i32(ClampActivityTimeout), 2, 3},
      {"Activity", i32(ClampActivityTimeout), 31, 30},
      {"Reconnect", u32(ClampReconnectInterval), 0, 3000},
      {"Reconnect", u32(ClampReconnectInterval), 0xFFFFFFFF, 300000},  // unsigned: -1 is huge
      {"ServerCheck", i32(ClampServerCheckInterval), 0, 10},
      {"ServerCheck", i32(ClampServerCheckInterval), 2, 3},
      {"ServerCheck", i32(ClampServerCheckInterval), 301, 300},
      {"LoopProtection", ClampLoopProtectionTime, 5, 10},
      {"LoopProtection", ClampLoopProtectionTime, 86401, 86400},
      {"LoopDetection", ClampLoopDetectionTime, 0, 1},
      {"LoopDetection", ClampLoopDetectionTime, 121, 120},
      {"LoopCount", i32(ClampLoopDetectionCount), -1, 3},
      {"LoopCount", i32(ClampLoopDetectionCount), 1, 2},
      {"LoopCount", i32(ClampLoopDetectionCount), 121, 120},
      {"HoursInterval", i32(ClampHoursInterval), 0, 60},
      {"HoursInterval", i32(ClampHoursInterval), 1, 2},
      {"HoursInterval", i32(ClampHoursInterval), 1441, 1440},
      {"HoursGuard", i32(ClampHoursGuardTime), -2, 120},
      {"HoursGuard", i32(ClampHoursGuardTime), 0, 60},
      {"HoursGuard", i32(ClampHoursGuardTime), 301, 300},
      {"InformerSilence", i32(ClampInformerSilenceTime), 50, 100},
      {"InformerSilence", i32(ClampInformerSilenceTime), -1, 2000},
      {"InformerSilence", i32(ClampInformerSilenceTime), 5001, 5000},
      {"InformerMs", i32(InformerIntervalMs), -1, 900000},
      {"InformerMs", i32(InformerIntervalMs), 0, 20000},
      {"InformerMs", i32(InformerIntervalMs), 19, 20000},
      {"InformerMs", i32(InformerIntervalMs), 20, 20000},
      {"InformerMs", i32(InformerIntervalMs), 7200, 7200000},
      {"InformerMs", i32(InformerIntervalMs), 7201, 7200000},
      {"SilenceMs", i32(InformerSilenceIntervalMs), -1, 300000},
      {"SilenceMs", i32(InformerSilenceIntervalMs), 30, 30000},
      {"MaxRecord", i32(ClampMaxRecordTime), 0, 3600},
      {"MaxRecord", i32(ClampMaxRecordTime), 30, 60},
      {"MaxRecord", i32(ClampMaxRecordTime), 86401, 86400},
      {"AbsInt", i32(AbsInt), -7, 7},
      {"AbsInt", i32(AbsInt), 7, 7},
      {"AbsInt", i32(AbsInt), INT32_MIN, INT32_MAX},  // never negative
  };
  // The input is printed with the name because several rows share one name.
  for (const TCase& c : cases) EXPECT_EQ(c.rule(c.in), c.out) << c.name << " " << c.in;
}

// Exact float comparison works here because the expected results are limits or defaults, not
// computed values. Zero and negative input differ for the threshold: 0 means not set and gives 72,
// while -5 is a real value below the range and gives 20.
TEST(Normalise, FloatRangeRules) {
  EXPECT_EQ(ClampAgcThreshold(0), 72.0f);
  EXPECT_EQ(ClampAgcThreshold(-5), 20.0f);
  EXPECT_EQ(ClampAgcThreshold(10), 20.0f);
  EXPECT_EQ(ClampAgcThreshold(80), 72.0f);
  EXPECT_EQ(ClampAgcMaxGain(-1), 30.0f);
  EXPECT_EQ(ClampAgcMaxGain(61), 60.0f);
  EXPECT_EQ(ClampHpfGain(0), 1.0f);
  EXPECT_EQ(ClampHpfGain(0.001f), 0.01f);
  EXPECT_EQ(ClampHpfGain(250), 100.0f);
}

// The file's number parser takes "nan"; a gain or threshold that is no
// number must still come out of its rule inside the range.
TEST(Normalise, NotANumberFromTheFileCountsAsNotSet) {
  // Comparisons with NaN are false, so a plain "below the minimum, above the maximum" check would
  // let it through unchanged. The expected results are the ones the rules give for an unset value:
  // 30 as for a maximum gain of -1, 72 as for a threshold of 0, and 1 as for a filter gain of 0.
  TConfigFixture cfg("[Audio]\nInAGCMaxGain=nan\nInAGCThreshold=NaN\nInHpfGain=nan\n");
  TZOLAudioParams audio;
  ReadAudioSection(cfg.Ini(), audio);
  TAgcSettings engine;
  NormalizeAgcParams(true, engine, audio.InAgc);
  EXPECT_EQ(engine.MaxGain, 30.0f);
  EXPECT_EQ(engine.Threshold, 72.0f);
  EXPECT_EQ(ClampHpfGain(audio.InHpfGain), 1.0f);
}

// The whole text has to be a number: "1h" is not read as 1, which would give 2, but falls back to
// 60. Numeric text then follows the same limits as ClampHoursInterval, so "0" also gives 60 and
// "2000" gives 1440.
TEST(Normalise, HoursIntervalText) {
  EXPECT_EQ(ParseHoursInterval(u"60"), 60);
  EXPECT_EQ(ParseHoursInterval(u"1"), 2);
  EXPECT_EQ(ParseHoursInterval(u"0"), 60);
  EXPECT_EQ(ParseHoursInterval(u"2000"), 1440);
  EXPECT_EQ(ParseHoursInterval(u"1h"), 60);
}

TEST(Normalise, AgcParams) {
  TAgcParams cfg;
  InitAgcParams(cfg);
  // -1 is the third state of this flag, neither on nor off. It has to come out as disabled even
  // though the first argument allows the feature.
  cfg.Enabled = -1;
  TAgcSettings engine;
  NormalizeAgcParams(true, engine, cfg);
  // The other fields still hold what InitAgcParams stored, so this row pins down the defaults
  // after normalising.
  EXPECT_EQ(engine, (TAgcSettings{false, 90, 30.0f, 2, 50, 72.0f}));
  // Each number lies outside its range, to show that all five rules are applied: 99 becomes 95, 70
  // becomes 60, 0x1209 becomes 0x1207, 1 becomes 5 and 10 becomes 20.
  cfg = TAgcParams{1, 99, 70.0f, 0x1209, 1, 10.0f};
  NormalizeAgcParams(true, engine, cfg);
  EXPECT_EQ(engine, (TAgcSettings{true, 95, 60.0f, 0x1207, 5, 20.0f}));
  // The first argument overrides the configuration. cfg.Enabled is still 1 and engine.Enabled was
  // left true by the call before, so false proves that the field is written again.
  NormalizeAgcParams(false, engine, cfg);
  EXPECT_FALSE(engine.Enabled);
}

// A level of zero or less has no logarithm and must give an empty bar. 32768 is full scale and
// fills the width. At half level 60 / 1.685 is about 35.6, so the expected 36 also shows that the
// length is rounded, not cut off.
TEST(Normalise, LogMeterLength) {
  EXPECT_EQ(LogMeterLength(60, 0), 0);
  EXPECT_EQ(LogMeterLength(60, -3), 0);
  EXPECT_EQ(LogMeterLength(60, 32768), 60);
  // Halving the level divides the bar by 2^(2.5 log10 2), about 1.68.
  EXPECT_EQ(LogMeterLength(60, 16384), 36);
}

TEST(Normalise, KeywordParsers) {
  using TTry = bool (*)(std::u16string_view, uint8_t&);
  struct TCase {
    const char* name;
    TTry parse;
    std::u16string text;
    int expected;  // -1: fails
  };
  // Most parsers ignore case and take a shortened keyword, but they differ in detail. " YES", "
  // YMD" and " RADIO" fail because the DynPass, Subdir and Direction parsers do not trim, while
  // the others shown with blanks do. "N" and "O" fail for LogList because one letter cannot tell
  // NO from NU, or ON from OF. IfcType wants the full word, so "GPI" fails. Quality limits
  // numbers, "7" giving 4, where List rejects "3". For Subdir the place of the separator matters:
  // "ym/d" is 2 but "Y-MD" is 4.
  const TCase cases[] = {
      {"Backup", TryParseBackupServerMode, u" yes ", 0},
      {"Backup", TryParseBackupServerMode, u"n", 1},
      {"Backup", TryParseBackupServerMode, u"forc", 2},
      {"Backup", TryParseBackupServerMode, u"maybe", -1},
      {"List", TryParseListFormat, u"3", -1},
      {"List", TryParseListFormat, u" 2 ", 2},
      {"List", TryParseListFormat, u"  dl ", 2},
      {"List", TryParseListFormat, u"c", 1},
      {"List", TryParseListFormat, u"n", 0},
      {"List", TryParseListFormat, u"SPEAK", 1},
      {"List", TryParseListFormat, u"differencial", 2},
      {"List", TryParseListFormat, u"x", -1},
      {"FileName", TryParseFileNameFormat, u" short", 1},
      {"FileName", TryParseFileNameFormat, u"l", 0},
      {"FileName", TryParseFileNameFormat, u"medium", -1},
      {"IfcType", ParseRadioIfcType, u" gpio ", 5},
      {"IfcType", ParseRadioIfcType, u"GPI", -1},
      {"IfcType", ParseRadioIfcType, u"UNKNOWN", -1},
      {"IfcType", ParseRadioIfcType, u"gpiodev", 7},
      {"IfcType", ParseRadioIfcType, u"com", 1},
      {"DynPass", TryParseDynPassMode, u" YES", -1},
      {"DynPass", TryParseDynPassMode, u"s", 1},
      {"DynPass", TryParseDynPassMode, u"no", 0},
      {"DynPass", TryParseDynPassMode, u"y", 2},
      {"Informer", TryParseInformerMode, u" rand ", 1},
      {"Informer", TryParseInformerMode, u"s", 0},
      {"Informer", TryParseInformerMode, u"x", -1},
      {"LogList", TryParseLogClientList, u"N", -1},
      {"LogList", TryParseLogClientList, u"O", -1},
      {"LogList", TryParseLogClientList, u"NU", 1},
      {"LogList", TryParseLogClientList, u"Y", 1},
      {"LogList", TryParseLogClientList, u"OF", 0},
      {"LogList", TryParseLogClientList, u"on", 1},
      {"LogList", TryParseLogClientList, u"no", 0},
      {"LogList", TryParseLogClientList, u"F", 2},
      {"LogList", TryParseLogClientList, u"I", 3},
      {"Quality", TryParseQuality, u"7", 4},
      {"Quality", TryParseQuality, u"-3", 0},
      {"Quality", TryParseQuality, u"med", 2},
      {"Quality", TryParseQuality, u" low ", 1},
      {"Quality", TryParseQuality, u"", -1},
      {"Subdir", TryParseRecorderSubdirMode, u"yyyy-mm-dd", 1},
      {"Subdir", TryParseRecorderSubdirMode, u"YMD", 3},
      {"Subdir", TryParseRecorderSubdirMode, u"n", 0},
      {"Subdir", TryParseRecorderSubdirMode, u"ym/d", 2},
      {"Subdir", TryParseRecorderSubdirMode, u"Y-MD", 4},
      {"Subdir", TryParseRecorderSubdirMode, u"YYYY.MM.DD", -1},
      {"Subdir", TryParseRecorderSubdirMode, u" YMD", -1},
      {"Direction", TryParseRecorderDirection, u"s", 1},
      {"Direction", TryParseRecorderDirection, u"both", 0},
      {"Direction", TryParseRecorderDirection, u"Rad", 2},
      {"Direction", TryParseRecorderDirection, u" RADIO", -1},
      {"Direction", TryParseRecorderDirection, u"", -1},
  };
  for (const TCase& c : cases) {
    // 200 is not an expected result in any row, so a parser that writes its output and then
    // reports failure is caught below.
    uint8_t v = 200;
    const bool ok = c.parse(c.text, v);
    if (c.expected < 0) {
      EXPECT_FALSE(ok) << c.name << " '" << U8(c.text) << "'";
      EXPECT_EQ(v, 200) << c.name << " '" << U8(c.text) << "'";  // untouched on failure
    } else {
      EXPECT_TRUE(ok) << c.name << " '" << U8(c.text) << "'";
      EXPECT_EQ(v, c.expected) << c.name << " '" << U8(c.text) << "'";
    }
  }
}

// These forms return a value in all cases. Where the TryParse form fails, the result is the
// default passed by the caller, as with "zzz" and 3, or a built-in one, such as 1 for the
// subdirectory mode.
TEST(Normalise, ParseFormsWithDefaults) {
  EXPECT_EQ(ParseQuality(u"", 4), 4);
  EXPECT_EQ(ParseQuality(u"zzz", 3), 3);
  EXPECT_EQ(ParseBackupServerMode(u"zzz", 0), 0);
  EXPECT_EQ(ParseFileNameFormat(u"zzz"), 0);
  EXPECT_EQ(ParseRecorderSubdirMode(u"YYYY.MM.DD"), 1);
  EXPECT_EQ(ParseRecorderDirection(u"x"), 0);
  EXPECT_EQ(ParseRecorderDirection(u"SERVERS"), 1);  // the keyword is a prefix of the text
}

// Accepts numbers as well as words: "2" counts as inverted just as "inv" does. Blanks around a
// word are ignored, and empty text is a failure, not "normal".
TEST(Normalise, WireInverted) {
  struct TCase {
    std::u16string text;
    int expected;  // -1 fails
  };
  const TCase cases[] = {{u"2", 1}, {u"0", 0}, {u"inv", 1}, {u" normal ", 0}, {u"x", -1}, {u"", -1}};
  for (const TCase& c : cases) {
    bool v = false;
    const bool ok = ParseWireInverted(c.text, v);
    // Success is compared first, and the output is examined only after a successful parse. The
    // test therefore makes no demand on v after a failure.
    EXPECT_EQ(ok, c.expected >= 0) << U8(c.text);
    if (ok) {
      EXPECT_EQ(v, c.expected == 1) << U8(c.text);
    }
  }
}

TEST(Normalise, TextHelpers) {
  // In these literals "\\" is one backslash, so the input is the four characters a, backslash, s,
  // b.
  EXPECT_EQ(UnescapeText(u"a\\sb"), u"a b");
  EXPECT_EQ(UnescapeText(u"a\\\\b"), u"a\\b");
  // An unknown escape disappears together with its letter, and a lone backslash at the end is
  // dropped too.
  EXPECT_EQ(UnescapeText(u"a\\xb"), u"ab");
  EXPECT_EQ(UnescapeText(u"ab\\"), u"ab");
  // Escape letters are case-sensitive: \G is unknown and vanishes, while \g below yields the bell
  // character 0x07.
  EXPECT_EQ(UnescapeText(u"a\\Gb"), u"ab");
  EXPECT_EQ(UnescapeText(u"\\g\\t"), std::u16string(u"\x07\t"));
  EXPECT_EQ(UnescapeText(u""), u"");

  // Empty text is quoted as well, so that it stays visible as a value. The no-break space U+00A0
  // counts as a blank just like a tab.
  EXPECT_EQ(QuoteIfBlanks(u""), u"\"\"");
  EXPECT_EQ(QuoteIfBlanks(u"a\tb"), u"\"a\tb\"");
  EXPECT_EQ(QuoteIfBlanks(u"a\u00A0b"), u"\"a\u00A0b\"");
  EXPECT_EQ(QuoteIfBlanks(u"hw:0"), u"hw:0");

  // Both marker texts become empty, and other text passes through unchanged.
  EXPECT_EQ(IniMarkerToEmpty(u"[<{$NOT@EXIST$}>]"), u"");
  EXPECT_EQ(IniMarkerToEmpty(u"[<{$IS@EMPTY$}>]"), u"");
  EXPECT_EQ(IniMarkerToEmpty(u"default"), u"default");
}

TEST(Normalise, ServerLines) {
  const std::u16string init = TextZolProtocolInitiated();
  // The address equals the host name apart from case, so it is not repeated. In the forced-server
  // line below it differs and follows the host in brackets.
  EXPECT_EQ(FormatServerInitLine(0, u"Zol.Example", "zol.example", 5000, u"NET"),
            init + u": MAIN SERVER: Zol.Example:5000:NET");
  EXPECT_EQ(FormatServerInitLine(1, u"zol.example", "", 5000, u"NET"),
            init + u": BACKUP SERVER: zol.example:5000:NET");
  EXPECT_EQ(FormatServerInitLine(2, u"zol.example", "10.0.0.1", 5000, u""),
            init + u": FORCED SERVER: zol.example[10.0.0.1]:5000:");
  // A literal IPv6 host gets brackets, since its own colons would otherwise run into the port.
  EXPECT_EQ(FormatServerInitLine(0, u"::1", "", 5000, u"N"), init + u": MAIN SERVER: [::1]:5000:N");

  EXPECT_EQ(FormatServerCheckLine(1, u"b.example", 5001, false, u"refused"),
            u"Checking ZOL server: BACKUP: b.example:5001 is OFFLINE: refused");
  // The reason text is used only for an offline server, so "ignored" must not show up.
  EXPECT_EQ(FormatServerCheckLine(0, u"a.example", 5000, true, u"ignored"),
            u"Checking ZOL server: MAIN: a.example:5000 is ONLINE");
  // A server mode outside the known ones prints as "?" instead of failing.
  EXPECT_EQ(FormatServerCheckLine(7, u"a", 1, true, u""), u"Checking ZOL server: ?: a:1 is ONLINE");

  // An empty version and -1 mean that the value is unknown and its part is left out. With nothing
  // known the whole line is empty, unlike FormatProtocolExtensionsLine, which keeps its heading.
  EXPECT_EQ(FormatServerInfoLine(u"", -1, -1), u"");
  EXPECT_EQ(FormatServerInfoLine(u"2.1", 3, -1), u"ZOL server info: Quendrix=2.1, ManagerMode=ZOL");
  EXPECT_EQ(FormatServerInfoLine(u"", -1, 5), u"ZOL server info: Uptime=5s");
  EXPECT_EQ(FormatAccessInfoLine(u"x"), u"Access information: x");

  const std::u16string ext = TextZolProtocolExtensions();
  EXPECT_EQ(FormatProtocolExtensionsLine(0, -1, -1, 0), ext + u": ");
  // Mode 0 is a real value here and prints as STANDALONE, while a speech limit of 0 is left out.
  // Uptime pads the seconds once there are minutes: 65 becomes 1m05s.
  EXPECT_EQ(FormatProtocolExtensionsLine(0, 0, 65, 30),
            ext + u": ManagerMode=STANDALONE, SpeechLimitTime=30, Uptime=1m05s");
  EXPECT_EQ(FormatProtocolIdLine(8, u"42", 0), ext + u": UTF8, ID=42");
  EXPECT_EQ(FormatProtocolIdLine(0, u"", 10), ext + u": SpeechLimitTime=10");
}

TEST(Normalise, ClientLine) {
  TZOLClientRec rec;
  rec.Status = 0;
  rec.Muted = 1;
  rec.Operator = u"Op";
  // Starts a new builder for each call, so no text carries over. rec is captured by reference, so
  // the changes made to it further down are seen by the last call.
  auto line = [&](std::string_view format, char16_t sep) {
    TStringBldU b;
    StrBldInit(b, 0);
    FormatClientLine(b, rec, sep, format);
    return StrBldResult(b);
  };
  // The client is not listen-only, so L yields an empty field, but its separator stays and the
  // columns keep their places.
  EXPECT_EQ(line("VMLO", u','), u"AV,M,,Op");
  // A blank in the format is copied to the output and does not count as a field, so only one
  // separator appears.
  EXPECT_EQ(line("V M", u','), u"AV, M");
  EXPECT_EQ(line("vx\x01t", u';'), u"AV;CL");  // unknown letters and control codes add nothing
  rec.ListenOnly = 1;
  rec.ClientType = 1;
  rec.Status = 2;
  rec.Id = u"7";
  rec.Country = u"LV";
  rec.City = u"Riga";
  rec.BandChannel = u"B";
  rec.Description = u"D";
  // The result follows the order of the letters in the format. C selects the city and N the
  // country, which are easy to swap.
  EXPECT_EQ(line("VMLOCBDNIT", u'|'), u"AB|M|LO|Op|Riga|B|D|LV|7|GW");
}

}  // namespace
