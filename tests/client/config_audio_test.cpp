/*
 * Checks how the [Audio] section of an INI text ends up in a TZOLAudioParams. Nearly all the tests
 * send their text through ReadAudio, which loads it from a temporary file and runs
 * ReadAudioSection; one calls InitAudioParams directly to see the struct before any reading. The
 * cases cover defaults, per-key ranges and fallbacks, float and device-name parsing, and
 * GsmPassMode, which overrides other keys. Tests share no state, since each read has its own
 * directory and struct.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {

// The result is returned by value because the fixture, its INI object and its directory are gone
// once this returns. InitAudioParams is not called here, so callers see what ReadAudioSection
// leaves in a freshly constructed struct.
TZOLAudioParams ReadAudio(std::string_view text) {
  TConfigFixture cfg(text);
  TZOLAudioParams audio;
  ReadAudioSection(cfg.Ini(), audio);
  return audio;
}

// The text does hold an InSampleRate, but under [Radio]. The expected 44100 proves that a key in
// another section is not picked up.
TEST(ConfigAudio, SectionMissingGivesDefaults) {
  const TZOLAudioParams a = ReadAudio("[Radio]\nInSampleRate=8000\n");
  EXPECT_EQ(a.ThreadPriority, -1);
  EXPECT_EQ(a.InDevice, u"");
  EXPECT_EQ(a.OutDevice, u"");
  EXPECT_EQ(a.InSampleRate, 44100);
  EXPECT_EQ(a.OutSampleRate, 44100);
  EXPECT_EQ(a.InQuality, 4);
  EXPECT_EQ(a.OutQuality, 4);
  EXPECT_EQ(a.InFactor, 2);
  EXPECT_EQ(a.OutFactor, 2);
  EXPECT_EQ(a.InGainK, 1.0f);
  EXPECT_EQ(a.OutGainK, 1.0f);
  EXPECT_EQ(a.InMaxTime, 0);
  EXPECT_EQ(a.InPreCapturedTime, 0);  // not set, through ClampTo1000
  EXPECT_FALSE(a.InCaptureAfterApproval);
  // The values are positional, so a change to the member order of TAgcParams must be carried over
  // here and to the same list in InitMatchesDocumentedValues.
  const TAgcParams notSet{-1, -1, -1.0f, -1, -1, 0.0f};
  EXPECT_EQ(a.InAgc, notSet);
  EXPECT_EQ(a.OutAgc, notSet);
  EXPECT_FALSE(a.InHpfEnabled || a.InHpfEngine || a.OutHpfEnabled || a.OutHpfEngine || a.InDtmfEnabled);
  EXPECT_EQ(a.InHpfOrder, -1);
  EXPECT_EQ(a.OutHpfOrder, -1);
  EXPECT_EQ(a.InHpfGain, 1.0f);
  EXPECT_EQ(a.InDtmfSilenceThreshold, 800);
  EXPECT_EQ(a.InDtmfQualityThreshold, 25);
  EXPECT_EQ(a.InDtmfFactor, 1);
  EXPECT_EQ(a.OutBufferLimitTime, -1);
  EXPECT_EQ(a.OutDelayConst, 1);
  EXPECT_TRUE(a.OutDelayLatency);
  EXPECT_EQ(a.AudioDeadScript, u"");
  EXPECT_EQ(a.AudioDeadTimeout, 5);
  EXPECT_EQ(a.AudioDeadInterval, 25);
  EXPECT_EQ(a.AudioNotFoundGuardTime, 5000);
  EXPECT_FALSE(a.GsmPassMode);
  EXPECT_FALSE(a.ReinitAudioEngine);
}

// Compare with SectionMissingGivesDefaults: InPreCapturedTime is -1 here but 0 there, because the
// clamp runs during reading and not in the initialiser.
TEST(ConfigAudio, InitMatchesDocumentedValues) {
  TZOLAudioParams a;
  InitAudioParams(a);
  EXPECT_EQ(a.InPreCapturedTime, -1);  // the initialiser keeps it not set
  EXPECT_EQ(a.InSampleRate, 44100);
  EXPECT_EQ(a.OutQuality, 4);
  EXPECT_EQ(a.InAgc, (TAgcParams{-1, -1, -1.0f, -1, -1, 0.0f}));
  EXPECT_EQ(a.OutDelayConst, 1);
  EXPECT_TRUE(a.OutDelayLatency);
  EXPECT_EQ(a.AudioNotFoundGuardTime, 5000);
}

TEST(ConfigAudio, KeyTable) {
  struct TCase {
    const char* line;
    // Widening to int64_t lets one table hold integer and bool fields; a bool compares as 0 or 1.
    std::function<int64_t(const TZOLAudioParams&)> field;
    int64_t expected;
  };
  // Out-of-range input has two outcomes, depending on the key. Some values count as not set and
  // give the default, others move to the nearest limit: AudioNotFoundGuardTime turns 0 into the
  // default 5000, but 1 into 1000 and 60001 into 60000. OutDelayConst turns -7 into its default 1,
  // keeps 0 and cuts 1001 to 1000. InMaxTime has an upper limit, yet lets -5 through.
  const TCase cases[] = {
      {"InQuality=low", [](auto& a) { return a.InQuality; }, 1},
      {"InQuality=LOW", [](auto& a) { return a.InQuality; }, 1},
      {"OutQuality=9", [](auto& a) { return a.OutQuality; }, 4},
      {"OutQuality=med", [](auto& a) { return a.OutQuality; }, 2},
      {"InQuality=awful", [](auto& a) { return a.InQuality; }, 4},
      {"InSampleRate=12345", [](auto& a) { return a.InSampleRate; }, 12345},
      {"InFactor=9", [](auto& a) { return a.InFactor; }, 9},  // clamped by its user
      {"InMaxTime=-5", [](auto& a) { return a.InMaxTime; }, -5},
      {"InMaxTime=5000", [](auto& a) { return a.InMaxTime; }, 3000},
      {"InPreCapturedTime=2000", [](auto& a) { return a.InPreCapturedTime; }, 1000},
      {"InDtmfSilenceThreshold=-4", [](auto& a) { return a.InDtmfSilenceThreshold; }, 800},
      {"InDtmfQualityThreshold=2", [](auto& a) { return a.InDtmfQualityThreshold; }, 5},
      {"InDtmfFactor=0", [](auto& a) { return a.InDtmfFactor; }, 1},
      {"OutDelayConst=-7", [](auto& a) { return a.OutDelayConst; }, 1},
      {"OutDelayConst=0", [](auto& a) { return a.OutDelayConst; }, 0},
      {"OutDelayConst=1001", [](auto& a) { return a.OutDelayConst; }, 1000},
      {"OutDelayLatency=no", [](auto& a) { return a.OutDelayLatency; }, 0},
      {"AudioNotFoundGuardTime=0", [](auto& a) { return a.AudioNotFoundGuardTime; }, 5000},
      {"AudioNotFoundGuardTime=1", [](auto& a) { return a.AudioNotFoundGuardTime; }, 1000},
      {"AudioNotFoundGuardTime=60001", [](auto& a) { return a.AudioNotFoundGuardTime; }, 60000},
      {"AudioDeadTimeout=0", [](auto& a) { return a.AudioDeadTimeout; }, 5},
      {"AudioDeadTimeout=11", [](auto& a) { return a.AudioDeadTimeout; }, 10},
      {"AudioDeadInterval=1", [](auto& a) { return a.AudioDeadInterval; }, 10},
      {"OutBufferLimitTime=100", [](auto& a) { return a.OutBufferLimitTime; }, 100},
      {"InAGCEnabled=yes", [](auto& a) { return a.InAgc.Enabled; }, 1},
      {"InAGCEnabled=perhaps", [](auto& a) { return a.InAgc.Enabled; }, -1},
      {"OutAGCEnabled=0", [](auto& a) { return a.OutAgc.Enabled; }, 0},
      {"OutAGCLevel=120", [](auto& a) { return a.OutAgc.Level; }, 120},  // not clamped here
      {"InAGCMode=4660", [](auto& a) { return a.InAgc.Mode; }, 4660},
      {"InAGCTimeConst=7", [](auto& a) { return a.InAgc.TimeConst; }, 7},
      {"ReinitAudioEngine=true", [](auto& a) { return a.ReinitAudioEngine; }, 1},
  };
  for (const TCase& c : cases) {
    // Each row is read from its own file with a single key, so no row can influence the next one.
    const TZOLAudioParams a = ReadAudio(std::string("[Audio]\n") + c.line + "\n");
    EXPECT_EQ(c.field(a), c.expected) << c.line;
  }
}

TEST(ConfigAudio, FloatsUseDotWhateverTheLocale) {
  const TZOLAudioParams a =
      ReadAudio("[Audio]\nInGainK=1.5\nOutGainK=0.25\nInAGCMaxGain=12.5\nOutAGCThreshold=40.5\nInHpfGain=x\n");
  // These expected values are exact in binary floating point, so plain equality is enough and no
  // tolerance is needed.
  EXPECT_EQ(a.InGainK, 1.5f);
  EXPECT_EQ(a.OutGainK, 0.25f);
  EXPECT_EQ(a.InAgc.MaxGain, 12.5f);
  EXPECT_EQ(a.OutAgc.Threshold, 40.5f);
  // The text x is not a number, so the key falls back to its default.
  EXPECT_EQ(a.InHpfGain, 1.0f);
}

TEST(ConfigAudio, DeviceNames) {
  const TZOLAudioParams a = ReadAudio("[Audio]\nInDevice=  hw:1\\s\\\\x\\s\nOutDevice=  hw:1\\s\n");
  EXPECT_EQ(a.InDevice, u"hw:1 \\x ");  // escapes resolved, trailing blank kept
  EXPECT_EQ(a.OutDevice, u"hw:1\\s");   // no escapes for the output
}

TEST(ConfigAudio, GsmPassModeForcesPassThrough) {
  // Every key the mode overrides is given a different value first, so a passing check cannot come
  // from a default.
  const TZOLAudioParams a = ReadAudio(
      "[Audio]\nInSampleRate=48000\nOutSampleRate=48000\nInAGCEnabled=1\nOutAGCEnabled=1\nInHpfEnabled=1\n"
      "InHpfEngine=1\nOutHpfEnabled=1\nOutHpfEngine=1\nInDtmfEnabled=1\nOutGainK=3\nInGainK=2\n"
      "GsmPassMode=yes\nReinitAudioEngine=yes\n");
  EXPECT_EQ(a.InSampleRate, 8000);
  EXPECT_EQ(a.OutSampleRate, 8000);
  // The mode sets 0, an explicit off, and not the -1 that means not set.
  EXPECT_EQ(a.InAgc.Enabled, 0);
  EXPECT_EQ(a.OutAgc.Enabled, 0);
  EXPECT_FALSE(a.InHpfEnabled || a.InHpfEngine || a.OutHpfEnabled || a.OutHpfEngine || a.InDtmfEnabled);
  EXPECT_EQ(a.OutGainK, 1.0f);
  EXPECT_EQ(a.InGainK, 2.0f);  // not part of pass-through
  EXPECT_TRUE(a.ReinitAudioEngine);
}

}  // namespace
