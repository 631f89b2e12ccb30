/*
 * Covers the readers for the [Sounds], [Hours], [Informer] and [Recorder] sections, and the time
 * ranges used with them. Small Read helpers build a configuration from text, run one section
 * reader and return the filled struct. The tests compare it with the defaults or with one changed
 * key per table row. For the informer a second step, MakeInformerWorkParams, turns the stored
 * values, where -1 means not set, into final ones with limits and units applied.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {

std::string U8(const std::u16string& s) { return EncodeUtf8(s); }

TZOLSoundParameters ReadSounds(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLSoundParameters sounds;
  ReadSoundsSection(cfg.Ini(), sounds);
  return sounds;
}

TEST(ConfigSounds, SectionMissingGivesDefaults) {
  // The key sits in the wrong section, so it must have no effect.
  const TZOLSoundParameters s = ReadSounds("[Hours]\nSoundCourtesy=x.wav\n");
  EXPECT_EQ(s.SoundsDir, u"");
  // Indexed by sound kind, in step with SoundFile and SoundEnabled. If ZOL_SOUND_KIND_COUNT grows,
  // the missing entries become false without a compile error, so new kinds need a value here.
  const bool enabled[ZOL_SOUND_KIND_COUNT] = {true, false, true, true, true, false, true, false, false, false, false};
  for (int kind = 0; kind < ZOL_SOUND_KIND_COUNT; ++kind) {
    EXPECT_EQ(s.SoundFile[kind], u"") << kind;
    EXPECT_EQ(s.SoundEnabled[kind], enabled[kind]) << kind;
  }
  EXPECT_FALSE(s.ConnectSoundCfgEnabled);
  EXPECT_EQ(s.ConnectSoundCfgFileName, u"connsounds.cfg");
  EXPECT_FALSE(s.ConnectSoundExtEnabled);
  EXPECT_EQ(s.ConnectSoundExtScript + s.ConnectSoundExtDir, u"");
  EXPECT_TRUE(s.ConnectSoundSupremacy);
  EXPECT_FALSE(s.RogerSoundCfgEnabled);
  EXPECT_EQ(s.RogerSoundCfgFileName, u"rogersounds.cfg");
}

TEST(ConfigSounds, KeysAndCourtesyFallback) {
  // Sets values that differ from the defaults, apart from the blank ConnectSoundCfgFileName. In
  // the checks below, kind 1 is the empty-network tone, 2 the roger sound and 10 the disconnect
  // sound.
  TZOLSoundParameters s = ReadSounds(
      "[Sounds]\nSoundsDir= snd \nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=yes\nSoundDisconnect=d.wav\n"
      "EnableDisconnect=1\nEnableRoger=no\nConnectSoundCfgFileName=  \nRogerSoundCfgFileName=r.cfg\n"
      "ConnectSoundSupremacy=no\nConnectSoundExtEnabled=yes\nConnectSoundExtScript=/bin/s\n");
  EXPECT_EQ(s.SoundsDir, u"snd");
  EXPECT_EQ(s.SoundFile[1], u"c.wav");  // empty-network tone takes the courtesy file
  EXPECT_EQ(s.SoundFile[10], u"d.wav");
  EXPECT_TRUE(s.SoundEnabled[10]);
  EXPECT_FALSE(s.SoundEnabled[2]);
  EXPECT_EQ(s.ConnectSoundCfgFileName, u"connsounds.cfg");  // blank also gives the default
  EXPECT_EQ(s.RogerSoundCfgFileName, u"r.cfg");
  EXPECT_FALSE(s.ConnectSoundSupremacy);
  EXPECT_TRUE(s.ConnectSoundExtEnabled);
  EXPECT_EQ(s.ConnectSoundExtScript, u"/bin/s");

  // The courtesy file is borrowed only if both tones are enabled and the empty-network tone has no
  // file of its own. This and the next two reads break one condition each. EnableCourtesy is
  // absent here and counts as on by default.
  s = ReadSounds("[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=no\n");
  EXPECT_EQ(s.SoundFile[1], u"");
  s = ReadSounds("[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesy=no\nEnableCourtesyEmptyNet=yes\n");
  EXPECT_EQ(s.SoundFile[1], u"");
  s = ReadSounds("[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=yes\nSoundCourtesyEmptyNet=e.wav\n");
  EXPECT_EQ(s.SoundFile[1], u"e.wav");
}

TTimeRange ReadRange(const std::string& value) {
  TConfigFixture cfg("[Hours]\nTimeRange=" + value + "\n");
  // Starts from an enabled range with odd numbers, so a reader that returns early without
  // resetting it would not match the disabled result.
  TTimeRange range{true, 1, 2};
  ReadTimeRange(cfg.Ini(), u"Hours", u"TimeRange", range);
  return range;
}

TEST(TimeRange, Parsing) {
  struct TCase {
    const char* value;
    TTimeRange expected;
  };
  // A rejected value clears both times as well as the flag, and no half of the range survives.
  const TTimeRange off{false, 0, 0};
  // Times are stored as hour * 100 + minute, so 20:30 becomes 2030 and 23:59-00:00 becomes 2359
  // and 0. A short number is read the same way: "8-9" means 00:08 to 00:09, not eight to nine
  // o'clock. From may be later than To, which describes a range over midnight.
  const TCase cases[] = {
      {"08:00 - 20:30", {true, 800, 2030}},
      {"2200-0600", {true, 2200, 600}},
      {"8-9", {true, 8, 9}},
      {"2400-0100", off},   // hour 24
      {"0860-0900", off},   // minute 60
      {"10h-12h", off},
      {"0800", off},        // no "-"
      {"0800-", off},
      {"-0800", off},
      {"0800--0900", off},
      {"", off},
      {"\t23:59-00:00 ", {true, 2359, 0}},
  };
  for (const TCase& c : cases) EXPECT_EQ(ReadRange(c.value), c.expected) << c.value;
  TConfigFixture cfg("[Hours]\n");
  TTimeRange range{true, 1, 2};
  ReadTimeRange(cfg.Ini(), u"Hours", u"TimeRange", range);
  EXPECT_EQ(range, off);  // missing key
}

TEST(TimeRange, Contains) {
  // From is greater than To, so the range wraps: a time is inside if it is at least 2200 or at
  // most 600. Both end minutes belong to the range, hence 6:00 is inside and 6:01 is not.
  const TTimeRange night{true, 2200, 600};
  EXPECT_TRUE(InTimeRange(23, 59, night));
  EXPECT_TRUE(InTimeRange(0, 0, night));
  EXPECT_TRUE(InTimeRange(6, 0, night));
  EXPECT_TRUE(InTimeRange(22, 0, night));
  EXPECT_FALSE(InTimeRange(6, 1, night));
  EXPECT_FALSE(InTimeRange(21, 59, night));
  const TTimeRange day{true, 800, 2030};
  EXPECT_TRUE(InTimeRange(8, 0, day));
  EXPECT_TRUE(InTimeRange(20, 30, day));
  EXPECT_FALSE(InTimeRange(20, 31, day));
  EXPECT_FALSE(InTimeRange(7, 59, day));
  // Equal ends mean that single minute, not the whole day.
  const TTimeRange minute{true, 1234, 1234};
  EXPECT_TRUE(InTimeRange(12, 34, minute));
  EXPECT_FALSE(InTimeRange(12, 35, minute));
  EXPECT_FALSE(InTimeRange(12, 33, minute));
  EXPECT_TRUE(InTimeRange(3, 3, TTimeRange{false, 1234, 1234}));  // disabled: always inside
  TTimeRange copy;
  CopyTimeRange(copy, night);
  EXPECT_EQ(copy, night);
  // Hour and minute are checked separately: 2360 is below 2400 but has minute 60.
  EXPECT_TRUE(IsValidHhmm(2359));
  EXPECT_FALSE(IsValidHhmm(2360));
  EXPECT_FALSE(IsValidHhmm(2400));
  EXPECT_FALSE(IsValidHhmm(-1));
}

TZOLHoursParameters ReadHours(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLHoursParameters hours;
  ReadHoursSection(cfg.Ini(), hours);
  return hours;
}

TEST(ConfigHours, SectionMissingGivesDefaults) {
  const TZOLHoursParameters h = ReadHours("[Sounds]\nEnabled=yes\n");
  EXPECT_EQ(h.Dir + h.ExtScript + h.ExtDir + h.ExtTempDir, u"");
  // The interval is kept as text at this stage, so its default is the string "60", not a number.
  EXPECT_EQ(h.Interval, u"60");
  EXPECT_EQ(h.Correction, 0);
  EXPECT_EQ(h.GuardTime, -1);
  EXPECT_EQ(h.ExtKeepEnabled, -1);
  EXPECT_EQ(h.ExtKeepTime, -1);
  EXPECT_FALSE(h.Debug || h.ExtEnabled || h.Enabled);
  EXPECT_FALSE(h.TimeRange.Enabled);
}

TEST(ConfigHours, KeyTable) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TZOLHoursParameters&)> field;
    int64_t expected;
  };
  // GuardTime tells a missing key from an unusable one: no key leaves -1, while an empty or
  // non-numeric value gives -2, which ClampHoursGuardTime maps to 120. ExtKeepEnabled has three
  // states as well, -1 for no key and then 0 or 1.
  const TCase cases[] = {
      {"GuardTime=", [](auto& h) { return h.GuardTime; }, -2},
      {"GuardTime=abc", [](auto& h) { return h.GuardTime; }, -2},
      {"GuardTime=90", [](auto& h) { return h.GuardTime; }, 90},
      {"Correction=-3", [](auto& h) { return h.Correction; }, -3},
      {"ExtKeepEnabled=yes", [](auto& h) { return h.ExtKeepEnabled; }, 1},
      {"ExtKeepEnabled=0", [](auto& h) { return h.ExtKeepEnabled; }, 0},
      {"ExtKeepTime=30", [](auto& h) { return h.ExtKeepTime; }, 30},
      {"Enabled=1", [](auto& h) { return h.Enabled; }, 1},
      {"Debug=yes", [](auto& h) { return h.Debug; }, 1},
      {"ExtEnabled=yes", [](auto& h) { return h.ExtEnabled; }, 1},
      {"TimeRange=2200-0600", [](auto& h) { return h.TimeRange.From; }, 2200},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.field(ReadHours(std::string("[Hours]\n") + c.line + "\n")), c.expected) << c.line;
  // Only the blanks are trimmed. Judging the text is left to ParseHoursInterval, which rejects
  // trailing letters as in "1h" and gives 60.
  EXPECT_EQ(ReadHours("[Hours]\nInterval= 30x \n").Interval, u"30x");  // kept as written
}

TZOLInformerCfgParams ReadInformer(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLInformerCfgParams informer;
  // The defaults are stored before the section is read, and the reader then works on the same
  // struct.
  InitInformerParams(informer);
  ReadInformerSection(cfg.Ini(), informer);
  return informer;
}

TEST(ConfigInformer, SectionMissingGivesDefaults) {
  TZOLInformerCfgParams init;
  InitInformerParams(init);
  EXPECT_EQ(init.Dir, u"informer");
  // InitInformerParams fills ExtDir, yet reading without the section leaves it empty, as checked
  // below. Dir keeps its default in both cases.
  EXPECT_EQ(init.ExtDir, u"informer");
  const TZOLInformerCfgParams i = ReadInformer("[Hours]\nInterval=5\n");
  EXPECT_EQ(i.Enabled, -1);
  EXPECT_EQ(i.Interval, -1);
  EXPECT_EQ(i.Dir, u"informer");
  EXPECT_EQ(i.Mode, 0);
  EXPECT_EQ(i.SilenceEnabled, -1);
  EXPECT_EQ(i.SilenceInterval, -1);
  EXPECT_EQ(i.SilenceTime, -1);
  EXPECT_EQ(i.ExtEnabled, -1);
  EXPECT_EQ(i.ExtScript + i.ExtDir + i.ExtTempDir, u"");
  EXPECT_FALSE(i.TimeRange.Enabled);

  TZOLInformerWorkParams w;
  // Here the -1 values are resolved: the flags become false, and the intervals become 900 and 300
  // seconds in milliseconds. SilenceTime is in milliseconds from the start and becomes 2000.
  MakeInformerWorkParams(i, w);
  EXPECT_FALSE(w.Enabled || w.SilenceEnabled || w.ExtEnabled);
  EXPECT_EQ(w.Interval, 900000);
  EXPECT_EQ(w.SilenceInterval, 300000);
  EXPECT_EQ(w.SilenceTime, 2000);
  EXPECT_EQ(w.Dir, u"informer");
}

TEST(ConfigInformer, KeyTableAndWorkValues) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TZOLInformerWorkParams&)> field;
    int64_t expected;
  };
  // Each row passes through both steps, reading and conversion. The two intervals are written in
  // seconds with a lower limit of 20, so 0 and 10 both give 20000, whereas SilenceTime=50 is
  // already in milliseconds and rises to 100. An unknown mode falls back to 0, and 2 counts as yes
  // for a flag.
  const TCase cases[] = {
      {"Interval=0", [](auto& w) { return w.Interval; }, 20000},
      {"Interval=7201", [](auto& w) { return w.Interval; }, 7200000},
      {"Interval=-1", [](auto& w) { return w.Interval; }, 900000},
      {"Interval=600", [](auto& w) { return w.Interval; }, 600000},
      {"SilenceInterval=10", [](auto& w) { return w.SilenceInterval; }, 20000},
      {"SilenceTime=50", [](auto& w) { return w.SilenceTime; }, 100},
      {"SilenceTime=9000", [](auto& w) { return w.SilenceTime; }, 5000},
      {"Mode=r", [](auto& w) { return w.Mode; }, 1},
      {"Mode=random", [](auto& w) { return w.Mode; }, 1},
      {"Mode=shuffle", [](auto& w) { return w.Mode; }, 0},
      {"Enabled=yes", [](auto& w) { return w.Enabled; }, 1},
      {"Enabled=0", [](auto& w) { return w.Enabled; }, 0},
      {"SilenceEnabled=2", [](auto& w) { return w.SilenceEnabled; }, 1},
      {"ExtEnabled=on", [](auto& w) { return w.ExtEnabled; }, 1},
      {"TimeRange=0800-0900", [](auto& w) { return w.TimeRange.To; }, 900},
  };
  for (const TCase& c : cases) {
    TZOLInformerWorkParams w;
    MakeInformerWorkParams(ReadInformer(std::string("[Informer]\n") + c.line + "\n"), w);
    EXPECT_EQ(c.field(w), c.expected) << c.line;
  }
  TZOLInformerCfgParams cfg = ReadInformer("[Informer]\nDir= ann \nExtScript=/bin/x\nExtDir=e\nExtTempDir=t\n");
  EXPECT_EQ(cfg.Dir, u"ann");
  // Set directly because the file reader has already trimmed its values. The blanks can then only
  // be removed by MakeInformerWorkParams.
  cfg.ExtDir = u" spaced ";
  TZOLInformerWorkParams w;
  MakeInformerWorkParams(cfg, w);
  // The "|" between the parts shows up text that lands in the wrong field, which plain joining
  // would hide.
  EXPECT_EQ(U8(w.ExtScript + u"|" + w.ExtDir + u"|" + w.ExtTempDir), "/bin/x|spaced|t");
}

TZOLWriterCfgParams ReadRecorder(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLWriterCfgParams recorder;
  // As with the informer, the defaults go in before the reader runs.
  InitRecorderParams(recorder);
  ReadRecorderSection(cfg.Ini(), recorder);
  return recorder;
}

TEST(ConfigRecorder, SectionMissingGivesDefaults) {
  const TZOLWriterCfgParams r = ReadRecorder("[Informer]\nEnabled=yes\n");
  EXPECT_FALSE(r.Enabled);
  EXPECT_EQ(r.Dir, u"recorder");
  EXPECT_EQ(r.Direction, 0);
  EXPECT_EQ(r.FileNameFormat, 0);
  EXPECT_EQ(r.SubdirMode, 1);
  EXPECT_EQ(r.Script, u"");
  EXPECT_EQ(r.MaxRecordTime, 3600);
}

TEST(ConfigRecorder, KeyTable) {
  struct TCase {
    const char* line;
    std::function<int64_t(const TZOLWriterCfgParams&)> field;
    int64_t expected;
  };
  // Unknown words give the default, not an error: "up" gives direction 0 and "YYYY.MM.DD" gives
  // subdirectory mode 1. MaxRecordTime=0 means the default of 3600, while 30 is a real value and
  // is raised to 60. "/" and "_" work as date separators, and their place selects the mode.
  const TCase cases[] = {
      {"SubdirMode=yyyy-mm-dd", [](auto& r) { return r.SubdirMode; }, 1},
      {"SubdirMode=YMD", [](auto& r) { return r.SubdirMode; }, 3},
      {"SubdirMode=YYYY.MM.DD", [](auto& r) { return r.SubdirMode; }, 1},
      {"SubdirMode=none", [](auto& r) { return r.SubdirMode; }, 0},
      {"SubdirMode=y/md", [](auto& r) { return r.SubdirMode; }, 4},
      {"SubdirMode=yyyymm_dd", [](auto& r) { return r.SubdirMode; }, 2},
      {"MaxRecordTime=30", [](auto& r) { return r.MaxRecordTime; }, 60},
      {"MaxRecordTime=0", [](auto& r) { return r.MaxRecordTime; }, 3600},
      {"MaxRecordTime=90000", [](auto& r) { return r.MaxRecordTime; }, 86400},
      {"Direction=server", [](auto& r) { return r.Direction; }, 1},
      {"Direction=r", [](auto& r) { return r.Direction; }, 2},
      {"Direction=b", [](auto& r) { return r.Direction; }, 0},
      {"Direction=up", [](auto& r) { return r.Direction; }, 0},
      {"FileNameFormat=short", [](auto& r) { return r.FileNameFormat; }, 1},
      {"FileNameFormat=s", [](auto& r) { return r.FileNameFormat; }, 1},
      {"FileNameFormat=tiny", [](auto& r) { return r.FileNameFormat; }, 0},
      {"Enabled=yes", [](auto& r) { return r.Enabled; }, 1},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.field(ReadRecorder(std::string("[Recorder]\n") + c.line + "\n")), c.expected) << c.line;
  const TZOLWriterCfgParams r = ReadRecorder("[Recorder]\nDir= rec \nScript=/bin/done\n");
  EXPECT_EQ(r.Dir, u"rec");
  EXPECT_EQ(r.Script, u"/bin/done");
}

}  // namespace
