/*
 * Loads the configuration from an already opened file and reports on the result. LoadConfig fills
 * the setup and gathers warnings; PrintConfigSummary then writes those warnings and the settings,
 * many of them clamped or resolved first, and returns false when the manager settings cannot work.
 * The remaining functions look for passwords in the setup or among the keys, word the warning
 * about a readable file, and list configured programs that will not run. They share no state
 * beyond the setup and warnings handed to them, so the setup must be loaded first.
 */
#include "app/setup.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "base/charset.h"
#include "base/console.h"
#include "base/datetime.h"
#include "base/fileops.h"
#include "base/inifile.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/regularfile.h"
#include "base/stringlist.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "client/normalise.h"
#include "client/records.h"
#include "manager/dtmftable.h"
#include "net/runner.h"

namespace {

constexpr std::u16string_view kQualityNames[] = {u"NONE", u"LOW", u"MEDIUM", u"HIGH", u"SUPER"};

// The range check keeps a number outside the table from indexing past the five names: 4 gives
// SUPER, 5 gives "?".
std::u16string QualityName(uint8_t q) { return std::u16string(q < 5 ? kQualityNames[q] : u"?"); }

// Widens byte by byte through unsigned char; without that step a byte of 0xE9 would become U+FFE9
// where char is signed.
std::u16string Ascii(const char* s) {
  std::u16string r;
  for (; *s != 0; ++s) r += static_cast<char16_t>(static_cast<unsigned char>(*s));
  return r;
}

// The format must hold exactly one conversion, and one that takes a double. Text beyond 63
// characters is cut by snprintf, which still ends it with a NUL.
std::u16string FormatFloat(const char* format, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return Ascii(buf);
}

// Keeps a reference and a pointer and owns neither, so the file and the converter must outlive it.
class TSummaryWriter {
 public:
  TSummaryWriter(TTextFile& out, TAnsiUnicodeConverter* converter) : out_(out), converter_(converter) {}

  void Plain(std::u16string_view text) { TextWriteLnFlush(out_, EncodeConsoleText(converter_, text)); }

  // The time is taken anew for each line, so one summary can carry different stamps.
  void Stamped(std::u16string_view text) {
    std::u16string line = FormatLogTimestamp(DateTimeNow());
    line += u": ";
    line += text;
    Plain(line);
  }

  // With AGC off, only the first line is written. Level and gain go through the clamps, so they
  // can differ from the numbers in the setup.
  void Agc(std::u16string_view side, const TAgcParams& agc) {
    const bool on = AgcEnabledFlag(agc.Enabled);
    Stamped(std::u16string(side) + u" audio AGC enabled: " + BoolToYesNo(on));
    if (!on) return;
    Stamped(std::u16string(side) + u" audio AGC level (%): " + IntToStrW(ClampAgcLevel(agc.Level)));
    Stamped(std::u16string(side) + u" audio AGC max gain (dB): " + FormatFloat("%g", ClampAgcMaxGain(agc.MaxGain)));
  }

 private:
  TTextFile& out_;
  TAnsiUnicodeConverter* converter_;
};

std::u16string DeviceText(std::u16string_view name) { return QuoteIfBlanks(IniMarkerToEmpty(name)); }

// The configuration file as read from fd; an error that names it shows the
// name with its control characters escaped.
std::unique_ptr<TIniFileUTF8> ReadConfigFile(const std::string& name, int fd) {
  try {
    return std::make_unique<TIniFileUTF8>(name, fd);
  } catch (const EFileException& e) {
    // Thrown again as the same type, so a caller that catches EFileException sees no difference
    // but the escaped text.
    throw EFileException(EncodeUtf8(EscapeControlChars(DecodeUtf8(e.what()))));
  }
}

}  // namespace

// Throws when the file was not opened or cannot be read; otherwise fills setup and command section
// by section and passes warnings to the readers that can add to it. A throw midway leaves the
// sections read so far filled.
void LoadConfig(std::u16string_view fileName, const TRegularOpen& opened, TZOLSetupData& setup,
                TZOLCommandSettings& command, std::u16string_view currentDir, std::u16string_view programDir,
                uint32_t loadOptions, TSetupWarningsArray& warnings) {
  const std::string name = WideToSys(fileName);
  // The name comes from the command line: its control characters are shown
  // escaped, never sent to the terminal as they are.
  if (!opened.Ok() && (opened.Refused == nullptr || S_ISDIR(opened.Stat.st_mode)))
    throw Exception(u"Configuration file \"" + EscapeControlChars(fileName) + u"\" not found");
  // Reached only with a refusal reason for something other than a directory; the check above took
  // the rest, so opened.Refused is not null here.
  if (!opened.Ok())
    throw EFileException(EncodeUtf8(EscapeControlChars(DecodeUtf8(RefusedFileText(name, opened.Refused)))));
  // Reads the descriptor that is already open; opening the name again could reach a different
  // file.
  const std::unique_ptr<TIniFileUTF8> file = ReadConfigFile(name, opened.Fd);
  TIniFileUTF8& ini = *file;
  ReadAuthSection(ini, setup.Account, ZOL_CLIENT_TYPE_GATEWAY, loadOptions, warnings);
  ReadAudioSection(ini, setup.Audio);
  ReadRadioSection(ini, setup.Radio);
  ReadInternetSection(ini, setup.Internet, loadOptions, warnings);
  ReadServerAddressKeys(ini, setup.Server.Work);
  ReadServerConnKeys(ini, setup.Server.Conn);
  ReadManagerSection(ini, setup.Manager);
  ReadMessageSection(ini, setup.Message);
  const std::u16string configDir = SysToWide(DirOfPathA(name));
  ReadSystemSection(ini, setup.System, currentDir, programDir, configDir, loadOptions, warnings);
  ReadSoundsSection(ini, setup.Sounds);
  ReadHoursSection(ini, setup.Hours);
  // Init comes before Read here, for the recorder and for the commands: in the other order it
  // would overwrite the values just read.
  InitInformerParams(setup.Informer);
  ReadInformerSection(ini, setup.Informer);
  InitRecorderParams(setup.Recorder);
  ReadRecorderSection(ini, setup.Recorder);
  InitCommandSettings(command);
  ReadCommandSettings(ini, u"Command", IsIPv6Available(), command);
}

bool PrintConfigSummary(TTextFile& out, TAnsiUnicodeConverter* converter, const TZOLSetupData& setup,
                        TSetupWarningsArray& warnings) {
  TSummaryWriter w(out, converter);
  // Written before the checks below, so the warnings appear even when the function returns false;
  // clearing the list afterwards keeps a second call from repeating them.
  for (const auto& warning : warnings) w.Plain(u"WARNING: " + warning);
  warnings.clear();

  // The manager's address and port matter only in this mode: with mode 0, an empty address or port
  // 0 passes unremarked.
  if (setup.Manager.DynamicPasswordMode != 0) {
    if (setup.Manager.ManagerAddress.empty()) {
      w.Stamped(u"Error: ZOLSystemManager address is empty");
      return false;
    }
    if (setup.Manager.ManagerPort < 1) {
      w.Stamped(u"Error: ZOLSystemManager port is invalid");
      return false;
    }
  }
  const auto& programDir = setup.System.ProgramDir;
  if (!setup.Message.PrivateAutoResponse.empty())
    w.Stamped(u"Private messages auto response: \"" + setup.Message.PrivateAutoResponse + u"\"");
  // A configured path, escaped as every line escapes what it quotes.
  const auto path = [&](std::u16string_view label, const std::u16string& value) {
    // Resolved first and escaped last, since the escaped text is for display and may no longer
    // name the file. An empty setting gets no line.
    if (!value.empty()) w.Stamped(std::u16string(label) + EscapeControlChars(ResolvePath(value, programDir)));
  };
  path(u"Messages hook script: ", setup.Message.MessageHookScript);
  path(u"RX/TX hook script: ", setup.Server.Work.RxTxHookScript);
  path(u"NoSoundIdList file: ", setup.Radio.IdNoSoundListFileName);
  const uint8_t status = setup.Server.Conn.VisibleStatus;
  w.Stamped(u"Visible status: " + std::u16string(status < 3 ? VisibleStatusNames[status] : u"?"));

  const TZOLAudioParams& a = setup.Audio;
  w.Stamped(u"Input audio device name: " + DeviceText(a.InDevice));
  // The sign is dropped for both the display and the comparison: -16000 shows as 16000 and gets a
  // conversion line.
  const int32_t inRate = AbsInt(a.InSampleRate);
  w.Stamped(u"Input audio sample rate (Hz): " + IntToStrW(inRate));
  // The other side of the conversion runs at 8000, so a device at that rate has no quality to
  // report; 48000 gives "(48000->8000)".
  if (inRate != 8000)
    w.Stamped(u"Input audio sample rate conversion (" + IntToStrW(inRate) + u"->8000) quality: " +
              QualityName(a.InQuality));
  w.Stamped(u"Input audio factor: " + IntToStrW(ClampAudioFactor(a.InFactor)));
  if (a.InGainK != 1.0f) w.Stamped(u"Input audio gain K: " + FormatFloat("%f", a.InGainK));
  if (a.InPreCapturedTime >= 1)
    w.Stamped(u"Input audio precaptured time (ms): " + IntToStrW(std::min(a.InPreCapturedTime, 1000)));
  w.Agc(u"Input", a.InAgc);
  w.Stamped(u"Input audio HPF enabled: " + BoolToYesNo(a.InHpfEnabled));
  if (a.InHpfEnabled) {
    w.Stamped(u"Input audio HPF order: " + IntToStrW(ClampHpfOrder(a.InHpfOrder)));
    // The test uses the configured gain, while the line shows the clamped one.
    if (a.InHpfGain != 1.0f) w.Stamped(u"Input audio HPF gain: " + FormatFloat("%g", ClampHpfGain(a.InHpfGain)));
  }
  w.Stamped(u"Input DTMF decoder enabled: " + BoolToYesNo(a.InDtmfEnabled));

  w.Stamped(u"Output audio device name: " + DeviceText(a.OutDevice));
  const int32_t outRate = AbsInt(a.OutSampleRate);
  w.Stamped(u"Output audio sample rate (Hz): " + IntToStrW(outRate));
  if (outRate != 8000)
    w.Stamped(u"Output audio sample rate conversion (8000->" + IntToStrW(outRate) + u") quality: " +
              QualityName(a.OutQuality));
  w.Stamped(u"Output audio factor: " + IntToStrW(ClampAudioFactor(a.OutFactor)));
  w.Agc(u"Output", a.OutAgc);
  w.Stamped(u"Output audio HPF enabled: " + BoolToYesNo(a.OutHpfEnabled));
  if (a.OutHpfEnabled) w.Stamped(u"Output audio HPF order: " + IntToStrW(ClampHpfOrder(a.OutHpfOrder)));
  // True means the manager settings passed; nothing in the audio part can turn the result to
  // false.
  return true;
}

// Covers the account's two passwords and the proxy's. IsPasswordKey names keys for the same three,
// so a new password setting belongs in both.
bool SetupHoldsPassword(const TZOLSetupData& setup) {
  return !setup.Account.Password.empty() || !setup.Account.DynamicPassword.empty() ||
         !setup.Internet.ProxyPassword.empty();
}

// Section and key must both match: Password counts under kSectionAuth but not under
// kSectionInternet.
bool IsPasswordKey(std::u16string_view section, std::u16string_view key) {
  const auto is = [&](std::u16string_view s, std::u16string_view k) {
    return CompareNamesW(section, s, false) == 0 && CompareNamesW(key, k, false) == 0;
  };
  return is(kSectionAuth, u"Password") || is(kSectionAuth, u"DynamicPassword") ||
         is(kSectionInternet, u"ProxyPassword");
}

// Only words the warning; whether the mode in st really lets others read the file is for the
// caller to decide.
std::u16string OpenPasswordWarning(std::u16string_view fileName, const struct stat& st) {
  const std::string account = AccountName(st.st_uid);
  // An owner with no account name is shown by number, for instance "UID 1001".
  const std::u16string owner = account.empty() ? u"UID " + Utf8ToWide(std::to_string(st.st_uid))
                                               : EscapeControlChars(SysToWide(account));
  return u"WARNING: Configuration file \"" + EscapeControlChars(fileName) +
         u"\" holds a password that every account can read (owner " + owner + u", mode " +
         Utf8ToWide(ModeText(st.st_mode)) + u"): make it readable by its owner only (\"chmod 600\").";
}

// Gathers the programs first and then checks them in that order; an empty result means that none
// was turned down. A program named by two settings is checked and reported under each.
std::vector<std::u16string> UnstartableProgramLines(const TZOLSetupData& setup) {
  const std::u16string& dir = setup.System.ProgramDir;
  // The setting and the program, as the parts that run them resolve it.
  std::vector<std::pair<std::u16string, std::u16string>> programs;
  const auto add = [&](std::u16string_view section, std::u16string_view key, const std::u16string& value) {
    if (!value.empty())
      programs.emplace_back(u"[" + std::u16string(section) + u"] " + std::u16string(key), ResolvePath(value, dir));
  };
  add(kSectionMessage, u"MessageHookScript", setup.Message.MessageHookScript);
  add(kSectionServer, u"RxTxHookScript", setup.Server.Work.RxTxHookScript);
  add(kSectionAudio, u"AudioDeadScript", setup.Audio.AudioDeadScript);
  add(kSectionServer, u"InvalidStaticPasswordScript", setup.Server.Conn.InvalidStaticPasswordScript);
  // A script behind a switch that is off is left out, so a bad path there gives no error line.
  if (setup.Sounds.ConnectSoundExtEnabled)
    add(kSectionSounds, u"ConnectSoundExtScript", setup.Sounds.ConnectSoundExtScript);
  if (setup.Hours.ExtEnabled) add(kSectionHours, u"ExtScript", setup.Hours.ExtScript);
  // The informer's switch and script are taken from the derived work parameters, not straight from
  // the setup.
  TZOLInformerWorkParams informer;
  MakeInformerWorkParams(setup.Informer, informer);
  if (informer.ExtEnabled) add(kSectionInformer, u"ExtScript", informer.ExtScript);
  if (setup.Recorder.Enabled) add(kSectionRecorder, u"Script", setup.Recorder.Script);
  TZOLCLIDtmfCommands dtmf;
  try {
    ParseDtmfCommands(setup.Radio.DtmfCommands, dir, dtmf);
  } catch (const std::exception&) {
    // The engine's start reports a table it cannot take; the commands read
    // before the fault are checked.
  }
  for (const TZOLCLIDtmfCommand& command : dtmf) {
    // Other kinds of command add nothing to the list. Program is used as ParseDtmfCommands left
    // it, having been given dir, while the settings above go through ResolvePath in add.
    if (command.Kind != DTMF_CMD_EXECUTE) continue;
    programs.emplace_back(u"[" + std::u16string(kSectionRadio) + u"] DtmfCommands " + Utf8ToWide(command.Code),
                          command.Program);
  }

  std::vector<std::u16string> lines;
  for (const auto& [setting, path] : programs) {
    std::string reason;
    // The check gets the path unescaped, as the escaped form may name another file. A result of 0
    // gives no line, any other gives one, and a negative one also ends it with ": refused".
    const int rc = CheckTrustedProgram(WideToSys(path), reason);
    if (rc == 0) continue;
    lines.push_back(u"ERROR: " + setting + u" \"" + EscapeControlChars(path) + u"\" will not run: " +
                    ShownReason(SysToWide(reason)) + (rc < 0 ? u": refused" : u""));
  }
  return lines;
}
