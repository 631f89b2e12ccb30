/*
 * Turns one section of the configuration file into a settings record and turns away connections
 * with a busy answer. ReadCommandSettings assigns every field of the record, so it needs no
 * InitCommandSettings call first, and it passes both time-outs through ClampCommandTimeout.
 */
#include "command/settings.h"

#include <sys/socket.h>

#include "base/inifile.h"
#include "base/parsers.h"
#include "net/resolver.h"

void InitCommandSettings(TZOLCommandSettings& s) { s = TZOLCommandSettings(); }

int32_t ClampCommandTimeout(int32_t seconds, int32_t def) noexcept {
  // The default is returned as given, without clamping. With a default of 2, -1 gives 2, 0 gives 1
  // and 9 gives 5.
  if (seconds < 0) return def;
  return seconds < kCommandTimeoutMin ? kCommandTimeoutMin
                                      : seconds > kCommandTimeoutMax ? kCommandTimeoutMax : seconds;
}

void ReadCommandSettings(const TIniFileUTF8& ini, std::u16string_view section, bool ipv6Available,
                         TZOLCommandSettings& s) {
  // A fresh record supplies the fallbacks, so values already in s never leak into the result.
  const TZOLCommandSettings d;
  s.IPv6Available = ipv6Available;
  s.CommandEnabled = ini.ReadConfigBool(section, u"CommandEnabled", d.CommandEnabled);
  s.CommandPort = ReadIniPort(ini, section, u"CommandPort", d.CommandPort);
  uint8_t version = d.IPVersion;
  // Assigning the default again makes the result independent of what a failed parse left in
  // version.
  if (!ParseIPVersion(ini.ReadConfigString(section, u"CommandIPVersion", u""), version)) version = d.IPVersion;
  s.IPVersion = version;
  s.PreferIPv4 = ini.ReadConfigBool(section, u"CommandPreferIPv4", d.PreferIPv4);
  const int32_t level = ini.ReadConfigInteger(section, u"CommandLogLevel", d.LogLevel);
  s.LogLevel = level < 0 ? d.LogLevel : level;
  s.Timeout1 = ClampCommandTimeout(ini.ReadConfigInteger(section, u"CommandTimeout1", d.Timeout1), d.Timeout1);
  s.Timeout2 = ClampCommandTimeout(ini.ReadConfigInteger(section, u"CommandTimeout2", d.Timeout2), d.Timeout2);
  s.AmplitudeEnabled = ini.ReadConfigBool(section, u"AmplitudeEnabled", d.AmplitudeEnabled);
  s.AmplitudePort = ReadIniPort(ini, section, u"AmplitudePort", d.AmplitudePort);
}

void RejectBusyConnection(int socket) noexcept {
  if (socket < 0) return;
  static constexpr char kBusy[] = "-BUSY\r\n";
  size_t sent = 0;
  // The size leaves out the terminating zero, so 7 bytes are offered.
  SockSendNB(socket, kBusy, sizeof kBusy - 1, MSG_DONTWAIT, sent);
  CloseSocketVar(socket);
}
