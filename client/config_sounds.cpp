/*
 * Reads the sound, hours, informer and recorder sections of the ini file into their parameter
 * structures. Daily time windows pass through ReadTimeRange, which turns a text into HHMM numbers,
 * and InTimeRange tests a clock time against the result. Informer settings take two steps:
 * ReadInformerSection keeps the raw numbers, with -1 as the default of its intervals, and
 * MakeInformerWorkParams turns that copy into plain flags, converted intervals and trimmed paths.
 * The Init functions give the informer and recorder structures starting values without an ini
 * file.
 */
#include "base/inifile.h"
#include "base/numbers.h"
#include "base/text.h"
#include "client/config.h"
#include "client/normalise.h"
#include "client/recorderdir.h"

// The fallback from sound 1 to sound 0 must run after the loop, because it needs the file and the
// enable flag of both. A disabled sound 0 or 1 leaves the empty name as it is.
void ReadSoundsSection(const TIniFileUTF8& ini, TZOLSoundParameters& sounds) {
  const std::u16string_view s = kSectionSounds;
  sounds.SoundsDir = ReadConfigText(ini, s, u"SoundsDir");
  // One index serves SoundCfgTable, SoundFile and SoundEnabled, so the table rows must keep the
  // order of the sound kinds.
  for (int kind = 0; kind < ZOL_SOUND_KIND_COUNT; ++kind) {
    const SoundCfgRec& row = SoundCfgTable[kind];
    sounds.SoundFile[kind] = ReadConfigText(ini, s, row.FileKey);
    sounds.SoundEnabled[kind] = ini.ReadConfigBool(s, row.EnableKey, row.DefaultEnabled);
  }
  // The empty-network courtesy tone falls back to the courtesy tone's file.
  if (sounds.SoundFile[1].empty() && sounds.SoundEnabled[0] && sounds.SoundEnabled[1])
    sounds.SoundFile[1] = sounds.SoundFile[0];
  sounds.ConnectSoundCfgEnabled = ini.ReadConfigBool(s, u"ConnectSoundCfgEnabled", false);
  sounds.ConnectSoundCfgFileName = ini.ReadConfigString2(s, u"ConnectSoundCfgFileName", u"connsounds.cfg",
                                                         u"connsounds.cfg");
  sounds.ConnectSoundSupremacy = ini.ReadConfigBool(s, u"ConnectSoundSupremacy", true);
  sounds.ConnectSoundExtEnabled = ini.ReadConfigBool(s, u"ConnectSoundExtEnabled", false);
  sounds.ConnectSoundExtScript = ReadConfigText(ini, s, u"ConnectSoundExtScript");
  sounds.ConnectSoundExtDir = ReadConfigText(ini, s, u"ConnectSoundExtDir");
  sounds.RogerSoundCfgEnabled = ini.ReadConfigBool(s, u"RogerSoundCfgEnabled", false);
  sounds.RogerSoundCfgFileName = ReadConfigText(ini, s, u"RogerSoundCfgFileName", u"rogersounds.cfg");
}

// Splits value as HHMM: 2359 gives 23 and 59 and passes, 2400 fails on the hours and 1260 on the
// minutes. For -5 the hours are 0 and the minutes -5, so the lower bound on the minutes is needed
// as well.
bool IsValidHhmm(int32_t value) noexcept {
  const int32_t hours = value / 100;
  const int32_t minutes = value % 100;
  return hours >= 0 && hours <= 23 && minutes >= 0 && minutes <= 59;
}

// Resets range first and replaces it only when the whole text is usable, so each early return
// leaves the default value. For "08:00 - 17:30" the loop keeps "0800-1730", which is split at the
// first dash into From 800 and To 1730.
void ReadTimeRange(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                   TTimeRange& range) {
  range = TTimeRange{};
  const std::u16string text = ReadConfigText(ini, section, key);
  if (text.empty()) return;
  std::u16string kept;
  for (char16_t c : text) {
    if (c <= 32 || c == u':') continue;
    // One foreign character, such as a letter, rejects the whole text; blanks, control characters
    // and colons were already dropped above.
    if (c != u'-' && (c < u'0' || c > u'9')) return;
    kept += c;
  }
  const size_t dash = kept.find(u'-');
  if (dash == std::u16string::npos) return;
  int32_t from = 0;
  int32_t to = 0;
  if (!TryStrToInt32W(std::u16string_view(kept).substr(0, dash), from) || !IsValidHhmm(from)) return;
  if (!TryStrToInt32W(std::u16string_view(kept).substr(dash + 1), to) || !IsValidHhmm(to)) return;
  range = TTimeRange{true, from, to};
}

void CopyTimeRange(TTimeRange& dst, const TTimeRange& src) noexcept { dst = src; }

// Compares times as HHMM numbers with both ends included; a range that is not enabled admits any
// time. From 2200 to 600 runs over midnight, as From is above To: 2330 passes the first half of
// the last test, 530 the second and 1200 neither. With equal ends, such as 800 and 800, just that
// one minute passes.
bool InTimeRange(int32_t hour, int32_t minute, const TTimeRange& range) noexcept {
  if (!range.Enabled) return true;
  const int32_t t = hour * 100 + minute;
  if (range.From <= range.To) return range.From <= t && t <= range.To;
  return (t >= range.From && t <= 2359) || (t >= 0 && t <= range.To);
}

void ReadHoursSection(const TIniFileUTF8& ini, TZOLHoursParameters& hours) {
  const std::u16string_view s = kSectionHours;
  hours.Dir = ReadConfigText(ini, s, u"Dir");
  hours.Enabled = ini.ReadConfigBool(s, u"Enabled", false);
  hours.Correction = ini.ReadConfigInteger(s, u"Correction", 0);
  hours.Interval = ReadConfigText(ini, s, u"Interval", u"60");
  hours.GuardTime = ini.ReadConfigInteger3(s, u"GuardTime", -1, -2, -2);
  hours.Debug = ini.ReadConfigBool(s, u"Debug", false);
  hours.ExtEnabled = ini.ReadConfigBool(s, u"ExtEnabled", false);
  hours.ExtScript = ReadConfigText(ini, s, u"ExtScript");
  hours.ExtDir = ReadConfigText(ini, s, u"ExtDir");
  hours.ExtTempDir = ReadConfigText(ini, s, u"ExtTempDir");
  hours.ExtKeepEnabled = ReadSwitch(ini, s, u"ExtKeepEnabled");
  hours.ExtKeepTime = ini.ReadConfigInteger(s, u"ExtKeepTime", -1);
  ReadTimeRange(ini, s, u"TimeRange", hours.TimeRange);
}

// The whole structure is reset first, so fields not set below, such as TimeRange and ExtScript,
// hold their defaults. MakeInformerWorkParams takes a switch of -1 as off.
void InitInformerParams(TZOLInformerCfgParams& informer) {
  informer = TZOLInformerCfgParams{};
  informer.Enabled = -1;
  informer.Interval = -1;
  informer.Dir = u"informer";
  informer.Mode = 0;
  informer.SilenceEnabled = -1;
  informer.SilenceInterval = -1;
  informer.SilenceTime = -1;
  informer.ExtEnabled = -1;
  informer.ExtDir = u"informer";
}

void ReadInformerSection(const TIniFileUTF8& ini, TZOLInformerCfgParams& informer) {
  const std::u16string_view s = kSectionInformer;
  informer.Enabled = ReadSwitch(ini, s, u"Enabled");
  informer.Interval = ini.ReadConfigInteger(s, u"Interval", -1);
  informer.Dir = ReadConfigText(ini, s, u"Dir", u"informer");
  uint8_t mode = 0;
  // The reset to 0 after a failed parse discards anything the parser may have written to mode.
  if (!TryParseInformerMode(ReadConfigText(ini, s, u"Mode", u"SEQUENCE"), mode)) mode = 0;
  informer.Mode = mode;
  informer.SilenceEnabled = ReadSwitch(ini, s, u"SilenceEnabled");
  informer.SilenceInterval = ini.ReadConfigInteger(s, u"SilenceInterval", -1);
  informer.SilenceTime = ini.ReadConfigInteger(s, u"SilenceTime", -1);
  informer.ExtEnabled = ReadSwitch(ini, s, u"ExtEnabled");
  informer.ExtScript = ReadConfigText(ini, s, u"ExtScript");
  informer.ExtDir = ReadConfigText(ini, s, u"ExtDir");
  informer.ExtTempDir = ReadConfigText(ini, s, u"ExtTempDir");
  ReadTimeRange(ini, s, u"TimeRange", informer.TimeRange);
}

// A switch counts as on only above zero, so -1 and 0 both become false here. cfg is left unchanged
// and can be converted again.
void MakeInformerWorkParams(const TZOLInformerCfgParams& cfg, TZOLInformerWorkParams& work) {
  work.Enabled = cfg.Enabled > 0;
  work.SilenceEnabled = cfg.SilenceEnabled > 0;
  work.ExtEnabled = cfg.ExtEnabled > 0;
  work.Interval = InformerIntervalMs(cfg.Interval);
  work.SilenceInterval = InformerSilenceIntervalMs(cfg.SilenceInterval);
  work.SilenceTime = ClampInformerSilenceTime(cfg.SilenceTime);
  work.Dir = TrimW(cfg.Dir);
  work.ExtScript = TrimW(cfg.ExtScript);
  work.ExtDir = TrimW(cfg.ExtDir);
  work.ExtTempDir = TrimW(cfg.ExtTempDir);
  work.Mode = cfg.Mode;
  work.TimeRange = cfg.TimeRange;
}

// The directory, the direction and the time limit repeat the defaults in ReadRecorderSection;
// change them in both places together.
void InitRecorderParams(TZOLWriterCfgParams& recorder) {
  recorder = TZOLWriterCfgParams{};
  recorder.Enabled = false;
  recorder.Dir = u"recorder";
  recorder.Direction = RECORDER_DIRECTION_BOTH;
  recorder.FileNameFormat = 0;
  recorder.SubdirMode = 1;
  recorder.MaxRecordTime = 3600;
}

void ReadRecorderSection(const TIniFileUTF8& ini, TZOLWriterCfgParams& recorder) {
  const std::u16string_view s = kSectionRecorder;
  recorder.Enabled = ini.ReadConfigBool(s, u"Enabled", false);
  recorder.Dir = ReadConfigText(ini, s, u"Dir", u"recorder");
  recorder.Direction = ParseRecorderDirection(ReadConfigText(ini, s, u"Direction", u"BOTH"));
  recorder.FileNameFormat = ParseFileNameFormat(ReadConfigText(ini, s, u"FileNameFormat", u"LONG"));
  recorder.SubdirMode = ParseRecorderSubdirMode(ReadConfigText(ini, s, u"SubdirMode", u"Y/M/D"));
  recorder.Script = ReadConfigText(ini, s, u"Script");
  recorder.MaxRecordTime = ClampMaxRecordTime(ini.ReadConfigInteger(s, u"MaxRecordTime", 3600));
}
