/*
 * Reads the network side of the setup: the proxy and timing keys of [Internet], the keys of
 * [Server] and the manager's own section. [Server] is read by two independent functions, one for
 * the address and audio timing and one for how the connection behaves. Text that cannot be parsed
 * falls back to a default, and ports without a default of their own use -1. The proxy charset gets
 * more care: an unknown name is replaced through a chain of fallbacks, and the user is told by a
 * warning.
 */
#include "base/charset.h"
#include "base/datetime.h"
#include "base/hostname.h"
#include "base/inifile.h"
#include "base/parsers.h"
#include "base/text.h"
#include "client/config.h"
#include "client/normalise.h"
#include "client/records.h"

namespace {

// An IP literal in its canonical form (IPv4-mapped as IPv4), a host name as written.
std::u16string ReadAddress(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key) {
  // NormalizeIpText also reports the address family; only the text is kept here.
  int family = 0;
  return NormalizeIpText(ReadConfigText(ini, section, key), false, family);
}

// Turns the validator's exception into a yes or no so that fallbacks can be tried in turn. Only
// the invalid-name exception is caught; any other one passes through to the caller.
bool CharsetAccepted(std::u16string_view name) {
  static constexpr std::u16string_view kContext = u"Parameter [Internet].ProxyCharsetName";
  try {
    ValidateCharsetName(name, kContext);
    return true;
  } catch (const EAnsiUnicodeConverterInvalidCharsetName&) {
    return false;
  }
}

// A proxy charset the system does not know is replaced by the first of
// UTF-8, the system charset and byte-per-character conversion that works.
void CheckProxyCharset(TZOLInternetParameters& internet, TSetupWarningsArray& warnings) {
  const std::u16string given = internet.ProxyCharsetName;
  // An accepted name stays as configured and adds no warning.
  if (CharsetAccepted(given)) return;
  const std::u16string head = u"Unknown charset \"" + given + u"\" for [Internet].ProxyCharsetName replaced with ";
  // Each candidate is stored before it is tested; a rejected one is overwritten by the next round
  // or by BIN below. For an unknown "FOO" with UTF-8 accepted, the field ends as "UTF-8", one
  // warning names both, and the system charset is not tried.
  for (const std::u16string& fallback : {std::u16string(u"UTF-8"), AnsiToUnicodeRaw(SysCharsetName)}) {
    internet.ProxyCharsetName = fallback;
    if (CharsetAccepted(fallback)) {
      AddSetupWarning(warnings, head + u"\"" + fallback + u"\"");
      return;
    }
  }
  internet.ProxyCharsetName = u"BIN";
  // This call is made outside CharsetAccepted, so a rejection here would leave ReadInternetSection
  // as an exception, before the warning is added.
  ValidateCharsetName(internet.ProxyCharsetName, u"Parameter [Internet].ProxyCharsetName");
  AddSetupWarning(warnings, head + u"direct binary conversion");
}

}  // namespace

void ReadInternetSection(const TIniFileUTF8& ini, TZOLInternetParameters& internet, uint32_t flags,
                         TSetupWarningsArray& warnings) {
  const std::u16string_view s = kSectionInternet;
  uint8_t proxyType = 0;
  // Unknown text gives type 0, whatever the parser left in the variable, so the result stays a
  // valid index of ProxyTypeNames.
  if (!ParseProxyType(ReadConfigText(ini, s, u"ProxyType", ProxyTypeNames[0]), proxyType)) proxyType = 0;
  internet.ProxyType = proxyType;
  internet.ProxyAddress = ReadAddress(ini, s, u"ProxyAddress");
  internet.ProxyPort = ReadIniPort(ini, s, u"ProxyPort", -1);
  internet.ProxyCharsetName = ReadUpperText(ini, s, u"ProxyCharsetName", u"UTF-8");
  // With the flag set, the name is stored unchecked and no warning can arise. An empty name skips
  // the check too.
  if (!internet.ProxyCharsetName.empty() && (flags & SETUP_FLAG_NO_PROXY_CHARSET_CHECK) == 0)
    CheckProxyCharset(internet, warnings);
  // ReadCardinal answers a negative or invalid value with the default, so -5 gives 40 rather than
  // 0. The cap then turns 500 into 200, and 0 stays 0.
  internet.RxDelay = ReadCardinal(ini, s, u"RxDelay", 40);
  if (internet.RxDelay > 200) internet.RxDelay = 200;
  internet.TxDelay = ReadCardinal(ini, s, u"TxDelay", 60);
  if (internet.TxDelay > 200) internet.TxDelay = 200;
  internet.ConnectTimeout = ClampConnectTimeout(ini.ReadConfigInteger(s, u"ConnectTimeout", -1));
  internet.PreferIPV4 = ini.ReadConfigBool(s, u"PreferIPV4", true);
  internet.ProxyConnectTimeout = ClampProxyConnectTimeout(ini.ReadConfigInteger(s, u"ProxyConnectTimeout", -1));
  internet.ProxyUsername = ReadConfigText(ini, s, u"ProxyUsername");
  internet.ProxyPassword = ReadConfigText(ini, s, u"ProxyPassword");
  internet.ActivityTimeout = ClampActivityTimeout(ini.ReadConfigInteger(s, u"ActivityTimeout", -1));
}

void ReadServerAddressKeys(const TIniFileUTF8& ini, TZOLServerParametersWork& work) {
  const std::u16string_view s = kSectionServer;
  work.ServerAddress = ReadAddress(ini, s, u"ServerAddress");
  work.ServerPort = ReadIniPort(ini, s, u"ServerPort", -1);
  work.Network = ReadConfigText(ini, s, u"Network");
  const int32_t gap = ini.ReadConfigInteger(s, u"TxStartGap", 0);
  work.TxStartGap = gap < 0 ? 0 : gap > 2000 ? 2000 : gap;
  work.RxAlignEnabled = ini.ReadConfigBool(s, u"RxAlignEnabled", false);
  const int32_t align = ini.ReadConfigInteger(s, u"RxAlignTime", 600);
  // Unlike TxStartGap, whose lower bound is 0, this time has a floor of 400: 0 gives 400, 1500
  // gives 1000, and a missing key gives 600.
  work.RxAlignTime = align < 400 ? 400 : align > 1000 ? 1000 : align;
  work.RxTxHookScript = ReadConfigText(ini, s, u"RxTxHookScript");
}

uint8_t ParseVisibleStatus(std::u16string_view text) {
  struct TCfgVisibleStatusRNameRec {
    std::u16string_view Name;
    uint8_t Status;
  };
  // Names must be in upper case, because the text is upper-cased before the comparison and a row
  // in lower case could not match.
  static constexpr TCfgVisibleStatusRNameRec kNames[] = {{u"AVAILABLE", 0}, {u"AV", 0}, {u"NOTAVAILABLE", 1},
                                                         {u"NA", 1},        {u"ABSENT", 2}, {u"AB", 2},
                                                         {u"AS", 2}};
  const std::u16string name = AsciiUpperCaseU(TrimW(text));
  int32_t n = 0;
  // A number is settled here and does not reach the table: " 2 " gives 2, while 7 and -1 give 0.
  // Other text goes on to the names, so "na" gives 1.
  if (TryStrToInt32W(name, n)) return n >= 0 && n <= 2 ? static_cast<uint8_t>(n) : 0;
  for (const auto& row : kNames)
    if (name == row.Name) return row.Status;
  return 0;
}

void ReadServerConnKeys(const TIniFileUTF8& ini, TZOLServerParametersConn& conn) {
  const std::u16string_view s = kSectionServer;
  conn.ServerReconnectCount = ClampReconnectCount(ini.ReadConfigInteger(s, u"ServerReconnectCount", 3));
  conn.ServerReconnectInterval = ClampReconnectInterval(ReadCardinal(ini, s, u"ServerReconnectInterval", 5000));
  conn.PretendAsVersion = ini.ReadConfigInteger(s, u"PretendAsVersion", 2014004);
  conn.VisibleStatus = ParseVisibleStatus(ReadConfigText(ini, s, u"VisibleStatus", u"AVAILABLE"));
  conn.MainServerUseProxy = ReadTriState(ini, s, u"MainServerUseProxy");
  conn.BackupServerUseProxy = ReadTriState(ini, s, u"BackupServerUseProxy");
  conn.BackupServerMode = ParseBackupServerMode(ReadConfigText(ini, s, u"BackupServerMode", u"YES"), 0);
  conn.ForcedBackupServerAddress = ReadAddress(ini, s, u"ForcedBackupServerAddress");
  conn.ForcedBackupServerPort = ReadIniPort(ini, s, u"ForcedBackupServerPort", -1);
  conn.ForcedBackupServerNetwork = ReadConfigText(ini, s, u"ForcedBackupServerNetwork");
  conn.ForcedBackupServerUseProxy = ReadTriState(ini, s, u"ForcedBackupServerUseProxy");

  uint8_t format = 0;
  // Text that is not a known list format is treated as format 0.
  if (!TryParseListFormat(ReadConfigText(ini, s, u"ProtoListFormat", u"NOLIST"), format)) format = 0;
  // Formats 0 and 1 both ask for plain lists. Format 0 leaves speaker information to its own key,
  // and format 1 switches it on. Any other format means differential lists with speaker
  // information off, and ProtoSpeakerInfo is then not read.
  switch (format) {
    case 0:
      conn.ListMode = 1;
      conn.SpeakerInfo = ini.ReadConfigBool(s, u"ProtoSpeakerInfo", false);
      break;
    case 1:
      conn.ListMode = 1;
      conn.SpeakerInfo = true;
      break;
    default:
      conn.ListMode = 3;
      conn.SpeakerInfo = false;
      break;
  }
  // The next six settings are fixed, with no key to change them. They are assigned because the
  // record starts with all of them false.
  conn.CompressList = false;
  conn.Unicode = true;
  conn.SoundAck = true;
  conn.TempMuteBlock = true;
  conn.NetChangeInfo = true;
  conn.MoveClient = true;
  conn.ShortFrames = ini.ReadConfigBool(s, u"ProtoShortFrames", false);
  conn.Extender1 = ini.ReadConfigBool(s, u"ProtoExtender1", true);
  conn.CheckServerInterval = ini.ReadConfigInteger(s, u"CheckServerInterval", -1);
  conn.InvalidStaticPasswordScript = ReadConfigText(ini, s, u"InvalidStaticPasswordScript");
  conn.InvalidStaticPasswordGuardTime =
      ClampGuardTime(ini.ReadConfigInteger(s, u"InvalidStaticPasswordGuardTime", 20));
  conn.Zadrot = ini.ReadConfigBool(s, u"Zadrot", false);

  // Zero means no limit and is set first, so a duration that fails to parse or is refused by
  // ClampToMaxInt leaves the session unlimited.
  conn.SessionMaxTime = 0;
  TDurationParts parts;
  if (ParseDuration(ReadConfigText(ini, s, u"SessionMaxTime"), parts)) {
    // The sum is kept in 64 bits because a long duration can exceed what int32_t holds; it is
    // narrowed only after the clamp.
    int64_t seconds = DurationToSeconds(parts);
    if (ClampToMaxInt(seconds)) conn.SessionMaxTime = static_cast<int32_t>(seconds);
  }
}

void ReadManagerSection(const TIniFileUTF8& ini, TSection_Manager& manager) {
  const std::u16string_view s = kSectionManager;
  // A blank key also gives the default address, so the manager cannot be turned off by emptying
  // it. The text is not put through ReadAddress, so an IP literal stays as written.
  manager.ManagerAddress = ReadConfigText(ini, s, u"ManagerAddress", kDefaultManagerAddress);
  manager.ManagerPort = ReadIniPort(ini, s, u"ManagerPort", 10025);
  uint8_t mode = 2;
  // Unrecognised text counts as YES, the same as a missing key.
  if (!TryParseDynPassMode(ReadConfigText(ini, s, u"DynamicPasswordMode", u"YES"), mode)) mode = 2;
  manager.DynamicPasswordMode = mode;
  // No upper bound is applied here: any value ReadCardinal accepts is stored as it is, including
  // 0.
  manager.Interval = ReadCardinal(ini, s, u"Interval", 1000);
  manager.Latency = ini.ReadConfigInteger(s, u"Latency", -1);
}
