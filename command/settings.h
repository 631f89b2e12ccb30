#pragma once
// The [Command] settings of the local command channel (command port,
// amplitude port, address family and time-outs), read once from the
// configuration file and then read-only for the listener, the command thread
// and the tool side. Plain data and functions, safe on any thread.
#include <cstdint>
#include <string_view>

class TIniFileUTF8;

// IP version values of CommandIPVersion.
constexpr uint8_t kCommandIPBoth = 0;
constexpr uint8_t kCommandIPv4Only = 1;
constexpr uint8_t kCommandIPv6Only = 2;

struct TZOLCommandSettings {
  bool IPv6Available = false;   // "/proc/net/if_inet6" exists; set by the loader
  bool CommandEnabled = false;
  int32_t CommandPort = 10022;
  uint8_t IPVersion = kCommandIPBoth;
  bool PreferIPv4 = true;
  int32_t LogLevel = 0;
  int32_t Timeout1 = 1;          // seconds, 1..5: first request line
  int32_t Timeout2 = 2;          // seconds, 1..5: every later line and the answer
  bool AmplitudeEnabled = false;
  int32_t AmplitudePort = 10020;
};

constexpr int32_t kCommandTimeoutMin = 1;
constexpr int32_t kCommandTimeoutMax = 5;

// Puts the defaults into s.
void InitCommandSettings(TZOLCommandSettings& s);
// Reads the keys of the section into s (defaults for missing or bad values);
// IPv6Available is set from the argument.
void ReadCommandSettings(const TIniFileUTF8& ini, std::u16string_view section, bool ipv6Available,
                         TZOLCommandSettings& s);
// A time-out setting: negative gives the default, else clamped to 1..5.
int32_t ClampCommandTimeout(int32_t seconds, int32_t def) noexcept;

// Sends "-BUSY" CR LF on a freshly accepted socket (the outcome is not looked
// at) and closes it; -1 does nothing.
void RejectBusyConnection(int socket) noexcept;
