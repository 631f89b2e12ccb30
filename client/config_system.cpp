/*
 * Reads the system and message sections and works out the paths that depend on them.
 * ReadSystemSection also acts outside its structure: it selects the GPIO scheme and sets the GPIO
 * export timeout. It stores file and directory names as configured, and the path functions at the
 * end resolve them on demand, so those need a structure whose ProgramDir is already filled.
 * ReadMessageSection turns duration texts into clamped seconds.
 */
#include "base/charset.h"
#include "base/datetime.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/gpioscheme.h"
#include "base/hostname.h"
#include "base/inifile.h"
#include "base/parsers.h"
#include "base/paths.h"
#include "base/text.h"
#include "client/cachefiles.h"
#include "client/config.h"
#include "client/normalise.h"

void ReadSystemSection(const TIniFileUTF8& ini, TZOLSystemParameters& system, std::u16string_view currentDir,
                       std::u16string_view programDir, std::u16string_view configDir, uint32_t flags,
                       TSetupWarningsArray& warnings) {
  const std::u16string_view s = kSectionSystem;
  auto text = [&](std::u16string_view key, std::u16string_view def = u"") {
    return ReadConfigText(ini, s, key, def);
  };
  auto boolean = [&](std::u16string_view key, bool def) { return ini.ReadConfigBool(s, key, def); };

  // These three come from the arguments and not from the ini file; the path functions below
  // resolve against ProgramDir.
  system.CurrentDir = currentDir;
  system.ProgramDir = programDir;
  system.ConfigDir = configDir;

  std::u16string charset = ReadUpperText(ini, s, u"CharsetName", u"");
  std::u16string context;
  // A configured name wins; otherwise the output charset name is used. context remembers which of
  // the two supplied the name, for the check below.
  if (charset.empty()) {
    charset = AsciiUpperCaseU(AnsiToUnicodeRaw(OutCharsetName));
    // The upper-casing above lets this one comparison also catch a lower-case "c".
    if (charset == u"C") charset = u"UTF-8";
    context = u"environment variable LANG";
  } else {
    context = u"parameter [System].CharsetName";
  }
  // Placed after the fallback, so a name from either source is checked. With the flag set, the
  // name is stored unchecked.
  if ((flags & SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK) == 0) ValidateCharsetName(charset, context);
  system.CharsetName = charset;

  system.WriteDir = text(u"WriteDir");
  system.TempDir = text(u"TempDir");
  system.LogFile = text(u"LogFile");
  system.PidFile = text(u"PidFile");
  system.LogKeepalive = boolean(u"LogKeepalive", false);
  system.LogSilentBlocks = boolean(u"LogSilentBlocks", false);
  system.LogGotEmptyBuffer = boolean(u"LogGotEmptyBuffer", false);
  system.LogControlSound = boolean(u"LogControlSound", true);
  system.LogExternalSound = boolean(u"LogExternalSound", true);
  uint8_t listMode = 1;
  // A missing key reads as NUMBER, and a text that does not parse gives mode 1, whatever the
  // parser left in listMode.
  if (!TryParseLogClientList(text(u"LogClientList", u"NUMBER"), listMode)) listMode = 1;
  system.LogClientList = listMode;
  system.LogClientListDelimiter = ParseDelimiterChar(text(u"LogClientListDelimiter", u";"), u';');
  system.LogRxDelimiter = ParseDelimiterChar(text(u"LogRxDelimiter", u";"), u';');
  system.LogRxLong = boolean(u"LogRxLong", true);
  system.LogCarrier = boolean(u"LogCarrier", true);
  system.LogSkippedAudio = boolean(u"LogSkippedAudio", false);
  system.LogRx = boolean(u"LogRx", true);
  system.LogRxWaitsPlayStop = boolean(u"LogRxWaitsPlayStop", false);
  system.LogTx = boolean(u"LogTx", true);
  system.LogTxWaitsDataEnded = boolean(u"LogTxWaitsDataEnded", false);
  system.LogTxDataEnded = boolean(u"LogTxDataEnded", false);
  system.LogTiming = boolean(u"LogTiming", false);
  system.LogBackupServerMode = boolean(u"LogBackupServerMode", true);
  system.LogCheckServer = boolean(u"LogCheckServer", true);
  system.LogRecorder = boolean(u"LogRecorder", true);
  system.LogDtmfTones = boolean(u"LogDtmfTones", true);
  system.LogDtmfCommands = boolean(u"LogDtmfCommands", true);
  system.LogAudioErrors = boolean(u"LogAudioErrors", true);
  system.AudioFilesConvert = boolean(u"AudioFilesConvert", true);
  uint8_t scheme = GPIO_SCHEME_LINUX;
  // An unknown scheme name falls back to the Linux scheme, so the selection below gets either a
  // parsed value or that one.
  if (!ParseGpioScheme(text(u"GPIOScheme", kDefaultGpioSchemeName), scheme)) scheme = GPIO_SCHEME_LINUX;
  system.GpioScheme = scheme;
  // Takes effect while the section is being read, so reading it again selects the scheme again.
  SelectGpioScheme(scheme);
  SetGpioExportTimeout(ini.ReadConfigInteger(s, u"GpioExportTimeout", 1000));
  system.BackupServersFileName = text(u"BackupServersFileName", kDefaultBackupServersFileName);
  system.DynamicPasswordFileName = text(u"DynamicPasswordFileName", kDefaultDynPassFileName);
  system.LogPtt = boolean(u"LogPtt", false);
  system.LogExec = boolean(u"LogExec", true);
  system.LogReopenLog = boolean(u"LogReopenLog", true);
  system.GuardTimeFileName = text(u"GuardTimeFileName", u"guardtime.dat");
  system.LogCache = boolean(u"LogCache", false);
  system.LogListener = boolean(u"LogListener", true);
  system.LogChannelCommands = boolean(u"LogChannelCommands", false);
  system.LogReconnectPause = boolean(u"LogReconnectPause", true);
  system.LogReinitAudioEngine = boolean(u"LogReinitAudioEngine", false);
  system.LogAudioStreamStartStop = boolean(u"LogAudioStreamStartStop", false);
}

namespace {

// A duration text ("2m", "1D 30M", "60") in seconds; false when it does not parse.
bool ReadDuration(const TIniFileUTF8& ini, std::u16string_view key, std::u16string_view def,
                  TDurationParts& parts) {
  // def goes through the same parser as a configured text, so it must be a valid duration itself.
  return ParseDuration(ReadConfigText(ini, kSectionMessage, key, def), parts);
}

}  // namespace

void ReadMessageSection(const TIniFileUTF8& ini, TSection_Message& message) {
  const std::u16string_view s = kSectionMessage;
  message.PrivateAutoResponse = ReadConfigText(ini, s, u"PrivateAutoResponse");
  message.MessageHookScript = ReadConfigText(ini, s, u"MessageHookScript");
  message.LoopProtection = ini.ReadConfigBool(s, u"LoopProtection", true);

  // Set before parsing, so a text that does not parse leaves 60 seconds in place. The "60" passed
  // below covers the missing key instead.
  message.LoopProtectionTime = 60;
  message.LoopProtectionSecondsOnly = false;
  TDurationParts parts;
  if (ReadDuration(ini, u"LoopProtectionTime", u"60", parts)) {
    // Taken from the parts because the total no longer shows it: "120" and "2m" both come to 120
    // seconds.
    message.LoopProtectionSecondsOnly = DurationSecondsOnly(parts);
    // Clamped before the cast, so the limit applies to the full total and not to one already cut
    // to 32 bits.
    message.LoopProtectionTime = static_cast<int32_t>(ClampLoopProtectionTime(DurationToSeconds(parts)));
  }
  message.LoopDetectionTime = 6;
  // Cleared so that no unit parsed for the protection time can remain in the detection time.
  parts = TDurationParts{};
  if (ReadDuration(ini, u"LoopDetectionTime", u"6", parts))
    message.LoopDetectionTime = static_cast<int32_t>(ClampLoopDetectionTime(DurationToSeconds(parts)));
  message.LoopDetectionCount = ClampLoopDetectionCount(ini.ReadConfigInteger(s, u"LoopDetectionCount", 3));
}

// Passes /var/run/ in addition to ProgramDir, whereas LogFilePath passes ProgramDir alone.
std::u16string PidFilePath(const TZOLSystemParameters& system) {
  return ResolveConfiguredFile(system.PidFile, u"zolclient.pid", u"/var/run/", system.ProgramDir);
}

std::u16string LogFilePath(const TZOLSystemParameters& system) {
  return ResolveConfiguredPath(system.LogFile, u"zolclient.log", system.ProgramDir);
}

// An empty WriteDir means the program directory. The base for resolving is ProgramDir, not
// CurrentDir, so the result does not depend on where the client was started.
std::u16string EffectiveWriteDir(const TZOLSystemParameters& system) {
  const std::u16string& dir = system.WriteDir.empty() ? system.ProgramDir : system.WriteDir;
  return ResolvePath(ExcludeSlashes(dir), system.ProgramDir);
}

// Without a configured TempDir this takes the directory from GetTempDir as it is, and does not
// fall back to ProgramDir as EffectiveWriteDir does.
std::u16string EffectiveTempDir(const TZOLSystemParameters& system) {
  if (!system.TempDir.empty()) return ResolvePath(ExcludeSlashes(system.TempDir), system.ProgramDir);
  return SysToWide(GetTempDir());
}

// Resolves in two steps: the write directory against ProgramDir, then fileName against the write
// directory. An empty name throws, so callers with an optional file must test for it first.
std::u16string WorkFilePath(std::u16string_view fileName, const TZOLSystemParameters& system) {
  if (fileName.empty()) throw Exception("no file name");
  return ResolvePath(fileName, EffectiveWriteDir(system));
}
