/*
 * Fills the audio part of the setup record, either with fixed defaults or from section [Audio].
 * ReadAudioSection stores every field itself, so it does not need InitAudioParams to have run
 * first. Both directions share one gain-control reader, told apart by a key prefix. Out-of-range
 * numbers are mostly bounded as they are read, and -1 is kept as "not set". The GSM pass-through
 * switch comes near the end because it overrides values read before it.
 */
#include "base/inifile.h"
#include "base/text.h"
#include "client/config.h"
#include "client/normalise.h"

// The values go in by position, in the order the fields are declared, so reordering TAgcParams
// would silently shift them. They equal what ReadAgcKeys stores when all its keys are missing;
// Threshold rests at 0.0 while the others use -1.
void InitAgcParams(TAgcParams& agc) { agc = TAgcParams{-1, -1, -1.0f, -1, -1, 0.0f}; }

void InitAudioParams(TZOLAudioParams& audio) {
  // Value-initialising first empties the texts and turns the switches off, so a reused record
  // keeps nothing from earlier use.
  audio = TZOLAudioParams{};
  audio.ThreadPriority = -1;
  audio.InSampleRate = 44100;
  audio.InQuality = 4;
  audio.InFactor = 2;
  audio.InGainK = 1.0f;
  audio.InMaxTime = 0;
  audio.InPreCapturedTime = -1;
  InitAgcParams(audio.InAgc);
  audio.InHpfOrder = -1;
  audio.InHpfGain = 1.0f;
  audio.OutSampleRate = 44100;
  audio.OutQuality = 4;
  audio.OutFactor = 2;
  audio.OutGainK = 1.0f;
  InitAgcParams(audio.OutAgc);
  audio.OutHpfOrder = -1;
  audio.OutDelayConst = 1;
  audio.OutDelayLatency = true;
  audio.OutBufferLimitTime = -1;
  audio.AudioDeadTimeout = 5;
  audio.AudioDeadInterval = 25;
  audio.AudioNotFoundGuardTime = 5000;
}

// The prefix completes each key name: "In" reads InAGCLevel, "Out" reads OutAGCLevel. It is copied
// to a string because a view cannot be joined to a literal with +.
void ReadAgcKeys(const TIniFileUTF8& ini, std::u16string_view prefix, TAgcParams& agc) {
  const std::u16string p(prefix);
  agc.Enabled = ReadSwitch(ini, kSectionAudio, p + u"AGCEnabled");
  agc.Level = ini.ReadConfigInteger(kSectionAudio, p + u"AGCLevel", -1);
  agc.MaxGain = ini.ReadConfigFloat(kSectionAudio, p + u"AGCMaxGain", -1.0f);
  agc.Mode = ini.ReadConfigInteger(kSectionAudio, p + u"AGCMode", -1);
  agc.TimeConst = ini.ReadConfigInteger(kSectionAudio, p + u"AGCTimeConst", -1);
  agc.Threshold = ini.ReadConfigFloat(kSectionAudio, p + u"AGCThreshold", 0.0f);
}

void ReadAudioSection(const TIniFileUTF8& ini, TZOLAudioParams& audio) {
  const std::u16string_view s = kSectionAudio;
  auto integer = [&](std::u16string_view key, int32_t def) { return ini.ReadConfigInteger(s, key, def); };
  auto boolean = [&](std::u16string_view key, bool def) { return ini.ReadConfigBool(s, key, def); };

  audio.ThreadPriority = integer(u"ThreadPriority", -1);
  audio.InDevice = UnescapeText(ini.ReadConfigStringLeft(s, u"InDevice", u""));
  audio.InSampleRate = integer(u"InSampleRate", 44100);
  audio.InQuality = ParseQuality(ReadConfigText(ini, s, u"InQuality", u"SUPER"), 4);
  audio.InFactor = integer(u"InFactor", 2);
  audio.InGainK = ini.ReadConfigFloat(s, u"InGainK", 1.0f);
  audio.InMaxTime = integer(u"InMaxTime", 0);
  // Only the top is bounded: 5000 becomes 3000, while zero and negative values stay as read.
  if (audio.InMaxTime > 3000) audio.InMaxTime = 3000;
  audio.InPreCapturedTime = ClampTo1000(integer(u"InPreCapturedTime", -1));
  audio.InCaptureAfterApproval = boolean(u"InCaptureAfterApproval", false);
  ReadAgcKeys(ini, u"In", audio.InAgc);
  audio.InHpfEnabled = boolean(u"InHpfEnabled", false);
  audio.InHpfEngine = boolean(u"InHpfEngine", false);
  audio.InHpfOrder = integer(u"InHpfOrder", -1);
  audio.InHpfGain = ini.ReadConfigFloat(s, u"InHpfGain", 1.0f);
  audio.InDtmfEnabled = boolean(u"InDtmfEnabled", false);
  audio.InDtmfSilenceThreshold = ClampDtmfSilenceThreshold(integer(u"InDtmfSilenceThreshold", 800));
  audio.InDtmfQualityThreshold = ClampDtmfQualityThreshold(integer(u"InDtmfQualityThreshold", 25));
  audio.InDtmfFactor = ClampDtmfFactor(integer(u"InDtmfFactor", 1));

  audio.OutDevice = ini.ReadConfigStringLeft(s, u"OutDevice", u"");
  audio.OutSampleRate = integer(u"OutSampleRate", 44100);
  audio.OutQuality = ParseQuality(ReadConfigText(ini, s, u"OutQuality", u"SUPER"), 4);
  audio.OutFactor = integer(u"OutFactor", 2);
  audio.OutGainK = ini.ReadConfigFloat(s, u"OutGainK", 1.0f);
  ReadAgcKeys(ini, u"Out", audio.OutAgc);
  audio.OutHpfEnabled = boolean(u"OutHpfEnabled", false);
  audio.OutHpfEngine = boolean(u"OutHpfEngine", false);
  audio.OutHpfOrder = integer(u"OutHpfOrder", -1);
  audio.OutBufferLimitTime = integer(u"OutBufferLimitTime", -1);
  audio.OutDelayLatency = boolean(u"OutDelayLatency", true);
  audio.OutDelayConst = integer(u"OutDelayConst", 1);
  // A negative value returns to the default 1, not to the nearest bound, while 0 is kept: -5 gives
  // 1, 0 gives 0 and 1500 gives 1000.
  if (audio.OutDelayConst < 0) audio.OutDelayConst = 1;
  if (audio.OutDelayConst > 1000) audio.OutDelayConst = 1000;

  audio.AudioDeadScript = ReadConfigText(ini, s, u"AudioDeadScript");
  audio.AudioDeadTimeout = ClampAudioDeadTimeout(integer(u"AudioDeadTimeout", 5));
  audio.AudioDeadInterval = ClampAudioDeadInterval(integer(u"AudioDeadInterval", 25));
  audio.AudioNotFoundScript = ReadConfigText(ini, s, u"AudioNotFoundScript");
  int32_t guard = integer(u"AudioNotFoundGuardTime", 5000);
  // The test for zero and below must come first, because it means "use the default": 0 gives 5000,
  // whereas 500 is a real but short time and gives 1000. Anything above 60000 gives 60000.
  guard = guard <= 0 ? 5000 : guard < 1000 ? 1000 : guard > 60000 ? 60000 : guard;
  audio.AudioNotFoundGuardTime = guard;

  audio.GsmPassMode = boolean(u"GsmPassMode", false);
  // This block has to follow the reads above, or the configured values would replace the forced
  // ones. Gain control is set to 0 rather than -1, since -1 would leave the decision to whoever
  // uses the setting.
  if (audio.GsmPassMode) {
    // Pass-through frames must reach the network bit for bit: nothing may
    // filter, level or resample them.
    audio.InAgc.Enabled = 0;
    audio.OutAgc.Enabled = 0;
    audio.InHpfEnabled = false;
    audio.InHpfEngine = false;
    audio.OutHpfEnabled = false;
    audio.OutHpfEngine = false;
    audio.InDtmfEnabled = false;
    audio.OutGainK = 1.0f;
    // GSM speech is sampled at 8000 Hz, so configured rates are ignored in this mode.
    audio.InSampleRate = 8000;
    audio.OutSampleRate = 8000;
  }
  audio.ReinitAudioEngine = boolean(u"ReinitAudioEngine", false);
}
