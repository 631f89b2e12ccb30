#pragma once
// Client-wide records and the fixed value-name tables. The records are plain
// values copied between the protocol thread, the manager and the shell (each
// copy belongs to one thread); the tables are constants, safe on any thread.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Client types (index of ClientTypeNames / ClientTypeShortNames).
inline constexpr uint8_t ZOL_CLIENT_TYPE_CROSSLINK = 0;
inline constexpr uint8_t ZOL_CLIENT_TYPE_GATEWAY = 1;
inline constexpr uint8_t ZOL_CLIENT_TYPE_PC = 2;

// Visible status (index of VisibleStatusNames / VisibleStatusShortNames).
inline constexpr uint8_t ZOL_STATUS_AVAILABLE = 0;
inline constexpr uint8_t ZOL_STATUS_NOT_AVAILABLE = 1;
inline constexpr uint8_t ZOL_STATUS_ABSENT = 2;

// One client of the server's client list.
struct TZOLClientRec {
  std::u16string Id;
  std::u16string Operator;     // callsign and operator name
  std::u16string Country;
  std::u16string City;
  std::u16string BandChannel;  // or the client-kind word of crosslinks and PC clients
  std::u16string Description;
  int32_t ReportSerial = 0;    // set by the protocol's cache and speaker reports only
  uint8_t Status = 0;          // ZOL_STATUS_...
  uint8_t Muted = 0;           // 0 or 1
  uint8_t ListenOnly = 0;      // 0 or 1, printed as "LO"
  uint8_t ClientType = 0;      // ZOL_CLIENT_TYPE_...
  uint8_t Extended = 0;        // 1: the client line's texts were UTF-8

  bool operator==(const TZOLClientRec&) const = default;
};
using TZOLClientsArray = std::vector<TZOLClientRec>;

// One slot of the protocol client's client cache, indexed by the server's cache index.
struct TZOLCLIClientCacheRec {
  uint8_t Filled = 0;  // 1 once a client record was stored
  TZOLClientRec Client;
};
using TZOLCLIClientsCache = std::vector<TZOLCLIClientCacheRec>;

// Server lists.
struct TZOLNetworkRec {
  std::u16string Name;
  bool operator==(const TZOLNetworkRec&) const = default;
};
using TZOLNetworksArray = std::vector<TZOLNetworkRec>;
using TZOLNoticesArray = std::vector<std::u16string>;
using TZOLModesArray = std::vector<int32_t>;

struct TZOLAdminRec {
  int64_t Number = 0;
  std::u16string Country;
  std::u16string City;
  std::u16string BandChannel;
  std::u16string Operator;
  std::u16string Id;
  uint8_t ClientType = 0;
  bool operator==(const TZOLAdminRec&) const = default;
};
using TZOLAdminsArray = std::vector<TZOLAdminRec>;

struct TZOLRightRec {
  int64_t Number = 0;
  std::u16string Country;
  std::u16string City;
  std::u16string BandChannel;
  std::u16string Operator;
  std::string Id;  // byte string
  uint8_t ClientType = 0;
  uint8_t Unmarked = 0;
  bool operator==(const TZOLRightRec&) const = default;
};
using TZOLRightsArray = std::vector<TZOLRightRec>;

// One radio-interface error: the interface specification as configured and the error.
struct TZOLIfcErrorRec {
  std::u16string Spec;
  std::u16string Message;
  bool operator==(const TZOLIfcErrorRec&) const = default;
};
using TZOLIfcErrorList = std::vector<TZOLIfcErrorRec>;

using TZOLRadioIfcTypeName = std::u16string;
using TZOLWireName = std::u16string;

// One row of the radio-interface type table; the row index is the type number.
struct TRadioIfcTypeNameEnabledRec {
  std::u16string_view Name;
  bool (*Available)();
};

bool IfcTypeAlwaysEnabled() noexcept;
bool IfcTypeNeverEnabled() noexcept;
// Availability of GPIODEV: the GPIO character-device driver installs its own
// test at start-up (it lives in a higher folder); until then GPIODEV is unavailable.
bool IfcTypeGpioDevEnabled() noexcept;
void SetIfcTypeGpioDevTest(bool (*test)()) noexcept;

inline constexpr int ZOL_RADIO_IFC_TYPE_COUNT = 8;
inline constexpr TRadioIfcTypeNameEnabledRec RadioIfcTypeNames[ZOL_RADIO_IFC_TYPE_COUNT] = {
    {u"UNKNOWN", &IfcTypeNeverEnabled},
    {u"COM", &IfcTypeAlwaysEnabled},
    {u"VOX", &IfcTypeAlwaysEnabled},
    {u"FILE", &IfcTypeAlwaysEnabled},
    {u"CTRL", &IfcTypeAlwaysEnabled},
    {u"GPIO", &IfcTypeAlwaysEnabled},
    {u"CM108", &IfcTypeAlwaysEnabled},
    {u"GPIODEV", &IfcTypeGpioDevEnabled},
};

// Value-name tables, indexed by the value they name.
inline constexpr std::u16string_view ProxyTypeNames[] = {u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"};
inline constexpr std::u16string_view RoleNames[] = {u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER"};
// Rights bit mask per role index (bits of the administration commands).
inline constexpr uint32_t RoleRights[] = {0, 1, 7, 7};
inline constexpr std::u16string_view ClientTypeNames[] = {u"CROSSLINK", u"GATEWAY", u"PC"};
inline constexpr std::u16string_view ClientTypeShortNames[] = {u"CL", u"GW", u"PC"};
inline constexpr std::u16string_view VisibleStatusNames[] = {u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"};
inline constexpr std::u16string_view VisibleStatusShortNames[] = {u"AV", u"NA", u"AB"};
inline constexpr std::u16string_view PasswordKindNames[] = {u"Static", u"Dynamic/EMail", u"Dynamic/Server"};
inline constexpr std::u16string_view ListFormatNames[] = {u"ZOL", u"NOLIST", u"COUNT", u"DIFF"};
inline constexpr std::u16string_view ManagerModeNames[] = {u"STANDALONE", u"NOTIFY", u"LIGHT", u"ZOL"};
inline constexpr std::u16string_view ProtocolOptionNames[] = {
    u"ConnectTimeout", u"ActivityTimeout", u"ProxyConnectTimeout", u"SoundAck",
    u"UTF8",           u"ShortFrames",     u"CompressList",        u"SpeakerInfo",
    u"TempMuteBlock",  u"NetChangeInfo",   u"MoveClient",          u"CacheList",
    u"Extender1",      u"ManagerAddress",  u"ManagerPort",         u"LogChannelCommands"};
inline constexpr std::u16string_view ScriptLogPrefixes[] = {u"EXEC: ", u"ERROR: EXEC: "};

inline constexpr std::u16string_view SoundModeNames[] = {
    u"NORMAL", u"SERVICE",     u"RADIO_BOT", u"RADIO_EOT", u"HOUR",        u"HOUR_EXT",
    u"ANNONCE", u"ANNONCE_EXT", u"EXT_FILE",  u"CONNECT",   u"CONNECT_EXT", u"TRANSIT"};
inline constexpr std::u16string_view WireModeNames[] = {u"NORMAL", u"INVERTED"};
inline constexpr std::u16string_view SignalLineNames[] = {u"PTT", u"COS", u"LIGHT", u"CONNECT", u"STATIC"};
inline constexpr std::u16string_view ServiceSoundNames[] = {
    u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)", u"NO CONNECTION",
    u"REJECT",   u"CONNECT",                u"ERROR",             u"RADIO BOT",
    u"SERVER BOT", u"SERVER EOT",           u"DISCONNECT"};
// Sample rates (Hz) that the device sample-rate checks try.
inline constexpr int32_t CheckSampleRates[] = {8000,  11025, 12000, 16000, 22050,  24000,  32000,
                                               36000, 44100, 48000, 88200, 96000, 176400, 192000};
inline constexpr std::u16string_view LogClientListModeNames[] = {u"NO", u"NUMBER", u"FULL", u"ID"};

// Inserts a copy of rec so that it becomes list[index]; index may equal the
// size (append). Throws Exception "Invalid index" outside 0..size; list unchanged.
void InsertClientRec(TZOLClientsArray& list, const TZOLClientRec& rec, int32_t index);
// Removes count records from index on. Throws "Invalid index" unless
// 0 <= index < size, "Invalid delete count" when count < 0 or runs past the end.
void DeleteClientRecs(TZOLClientsArray& list, int32_t index, int32_t count);
// Index of the first entry equal to name with a-z upper-cased on both sides; -1 when none.
int32_t IndexOfNameCI(std::u16string_view name, std::span<const std::u16string_view> names);
int32_t IndexOfNameCI(std::u16string_view name, std::span<const std::u16string> names);
