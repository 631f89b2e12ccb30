#pragma once
// The setup record: the whole configuration file read into one value, one
// record per section, by one reader per section. The readers never reject a
// bad value: they keep a default, clamp, or store -1 ("not set") for the
// setting's user to resolve; problems worth telling are collected as warning
// texts. The loader reads once at start-up on the main thread; afterwards the
// record is copied or read only. Readers do not block (the INI file is
// already in memory); only LoadTextListFile reads a file.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytebuf.h"

class TIniFileUTF8;
class TAnsiUnicodeConverter;
class TZOLSortedAnsiStringList;

// Section names.
inline constexpr std::u16string_view kSectionAuth = u"Auth";
inline constexpr std::u16string_view kSectionAudio = u"Audio";
inline constexpr std::u16string_view kSectionInternet = u"Internet";
inline constexpr std::u16string_view kSectionManager = u"Manager";
inline constexpr std::u16string_view kSectionServer = u"Server";
inline constexpr std::u16string_view kSectionRadio = u"Radio";
inline constexpr std::u16string_view kSectionMessage = u"Message";
inline constexpr std::u16string_view kSectionSystem = u"System";
inline constexpr std::u16string_view kSectionHours = u"Hours";
inline constexpr std::u16string_view kSectionInformer = u"Informer";
inline constexpr std::u16string_view kSectionRecorder = u"Recorder";
inline constexpr std::u16string_view kSectionSounds = u"Sounds";

// Reader flags passed by the loader to the [Auth], [Internet] and [System] readers.
inline constexpr uint32_t SETUP_FLAG_EMPTY_AUTH_CHARSET_OK = 1;
inline constexpr uint32_t SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK = 2;
inline constexpr uint32_t SETUP_FLAG_NO_PROXY_CHARSET_CHECK = 4;

using TSetupWarningsArray = std::vector<std::u16string>;

// ---- [Auth] ----

struct TZOLAccount {
  std::u16string Callsign;
  std::u16string OperatorName;
  std::u16string EMailAddress;
  std::u16string City;
  std::u16string CityPart;
  std::u16string Country;
  std::u16string Password;
  std::u16string DynamicPassword;
  std::u16string Description;
  std::u16string BandChannel;
  std::u16string CharsetName;
  uint8_t ClientType = 0;  // ZOL_CLIENT_TYPE_...
  std::u16string Extra;    // carried by copies; nothing here fills it

  bool operator==(const TZOLAccount&) const = default;
};

// ---- [Audio] ----

// One automatic-gain-control key group as read (nothing clamped).
struct TAgcParams {
  int32_t Enabled = 0;  // switch: -1 not set, 0 off, 1 on
  int32_t Level = 0;
  float MaxGain = 0.0f;
  int32_t Mode = 0;
  int32_t TimeConst = 0;
  float Threshold = 0.0f;

  bool operator==(const TAgcParams&) const = default;
};

struct TZOLAudioParams {
  int32_t ThreadPriority = 0;
  std::u16string InDevice;
  int32_t InSampleRate = 0;
  uint8_t InQuality = 0;
  int32_t InFactor = 0;
  float InGainK = 0.0f;
  int32_t InMaxTime = 0;
  int32_t InPreCapturedTime = 0;
  bool InCaptureAfterApproval = false;
  TAgcParams InAgc;
  bool InHpfEnabled = false;
  bool InHpfEngine = false;
  int32_t InHpfOrder = 0;
  float InHpfGain = 0.0f;
  bool InDtmfEnabled = false;
  int32_t InDtmfSilenceThreshold = 0;
  int32_t InDtmfQualityThreshold = 0;
  int32_t InDtmfFactor = 0;
  std::u16string OutDevice;
  int32_t OutSampleRate = 0;
  uint8_t OutQuality = 0;
  int32_t OutFactor = 0;
  float OutGainK = 0.0f;
  TAgcParams OutAgc;
  bool OutHpfEnabled = false;
  bool OutHpfEngine = false;
  int32_t OutHpfOrder = 0;
  int32_t OutDelayConst = 0;
  bool OutDelayLatency = false;
  int32_t OutBufferLimitTime = 0;
  std::u16string AudioDeadScript;
  int32_t AudioDeadTimeout = 0;
  int32_t AudioDeadInterval = 0;
  std::u16string AudioNotFoundScript;
  int32_t AudioNotFoundGuardTime = 0;
  bool GsmPassMode = false;
  bool ReinitAudioEngine = false;
};

// ---- [Radio] ----

struct TZOLCfgSection_Radio {
  std::u16string PTT;
  std::u16string COS;
  std::u16string LIGHT;
  std::u16string CONNECT;
  std::u16string STATIC;
  uint32_t CTCSSWakeTime = 0;
  uint32_t CarrierCatchTime = 0;
  uint32_t CarrierLostTime = 0;
  int32_t ResetCosDetectorOnTxRejectDelay = 0;
  int32_t CourtesyDelay = 0;  // -1 not set
  int32_t SquelchSettlingTime = 0;
  bool PttEnabled = false;
  bool CosEnabled = false;
  bool ResetCosDetectorOnTxReject = false;
  std::u16string DtmfCommands;
  int32_t DtmfTimeout = 0;
  int32_t DtmfCommandReconnectInterval = 0;
  int32_t SkipShortTime = 0;
  std::u16string IdNoSoundListFileName;
};

// ---- [Internet], [Server], [Manager] ----

struct TZOLInternetParameters {
  std::u16string ProxyAddress;
  std::u16string ProxyCharsetName;
  std::u16string ProxyUsername;
  std::u16string ProxyPassword;
  uint32_t RxDelay = 0;
  uint32_t TxDelay = 0;
  int32_t ConnectTimeout = 0;
  int32_t ProxyConnectTimeout = 0;
  int32_t ActivityTimeout = 0;
  int32_t ProxyPort = 0;   // -1 not set
  uint8_t ProxyType = 0;   // index of ProxyTypeNames
  bool PreferIPV4 = false;
};

struct TZOLServerParametersConn {
  int32_t ServerReconnectCount = 0;
  uint32_t ServerReconnectInterval = 0;
  int32_t PretendAsVersion = 0;
  uint8_t VisibleStatus = 0;
  uint8_t BackupServerMode = 0;  // 0 YES, 1 NONE, 2 FORCED
  uint8_t MainServerUseProxy = 0;  // tri-state: 0 not set, 1 no, 2 yes
  uint8_t BackupServerUseProxy = 0;
  std::u16string ForcedBackupServerAddress;
  std::u16string ForcedBackupServerNetwork;
  int32_t ForcedBackupServerPort = 0;  // -1 not set
  uint8_t ForcedBackupServerUseProxy = 0;
  uint8_t ListMode = 0;  // 1 plain lists, 3 differential lists
  bool SoundAck = false;
  bool Unicode = false;
  bool ShortFrames = false;
  bool CompressList = false;
  bool SpeakerInfo = false;
  bool TempMuteBlock = false;
  bool NetChangeInfo = false;
  bool MoveClient = false;
  bool Extender1 = false;
  int32_t CheckServerInterval = 0;  // -1 not set
  std::u16string InvalidStaticPasswordScript;
  int32_t InvalidStaticPasswordGuardTime = 0;
  bool Zadrot = false;
  int32_t SessionMaxTime = 0;  // seconds, 0 no limit
};

struct TZOLServerParametersWork {
  std::u16string ServerAddress;
  int32_t ServerPort = 0;  // -1 not set
  std::u16string Network;
  int32_t TxStartGap = 0;
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 0;
  std::u16string RxTxHookScript;
};

struct TZOLServerParameters {
  TZOLServerParametersConn Conn;
  TZOLServerParametersWork Work;
};

struct TSection_Manager {
  std::u16string ManagerAddress;
  int32_t ManagerPort = 0;
  uint8_t DynamicPasswordMode = 0;  // 0 NO, 1 SOFT, 2 YES
  uint32_t Interval = 0;
  int32_t Latency = 0;  // -1 not set
};

// Default of [Manager] ManagerAddress: the public System Manager service.
inline constexpr std::u16string_view kDefaultManagerAddress = u"manager.zol.network";

// ---- [System], [Message] ----

struct TZOLSystemParameters {
  std::u16string CurrentDir;
  std::u16string ProgramDir;
  std::u16string ConfigDir;
  std::u16string TempDir;
  std::u16string CharsetName;
  std::u16string WriteDir;
  std::u16string LogFile;
  std::u16string PidFile;
  std::u16string DynamicPasswordFileName;
  std::u16string BackupServersFileName;
  bool LogKeepalive = false;
  bool LogSilentBlocks = false;
  bool LogRxWaitsPlayStop = false;
  bool LogGotEmptyBuffer = false;
  bool LogControlSound = false;
  bool LogExternalSound = false;
  uint8_t LogClientList = 0;  // index of LogClientListModeNames
  char16_t LogClientListDelimiter = 0;
  bool LogCarrier = false;
  bool LogSkippedAudio = false;
  bool LogTiming = false;
  bool LogRx = false;
  char16_t LogRxDelimiter = 0;
  bool LogRxLong = false;
  bool LogTx = false;
  bool LogTxWaitsDataEnded = false;
  bool LogTxDataEnded = false;
  bool LogBackupServerMode = false;
  bool LogCheckServer = false;
  bool LogRecorder = false;
  bool LogDtmfTones = false;
  bool LogDtmfCommands = false;
  bool LogAudioErrors = false;
  uint8_t GpioScheme = 0;
  bool AudioFilesConvert = false;
  bool LogPtt = false;
  bool LogExec = false;
  bool LogReopenLog = false;
  std::u16string GuardTimeFileName;
  bool LogCache = false;
  bool LogListener = false;
  bool LogChannelCommands = false;
  bool LogReconnectPause = false;
  bool LogReinitAudioEngine = false;
  bool LogAudioStreamStartStop = false;
};

struct TSection_Message {
  std::u16string PrivateAutoResponse;
  std::u16string MessageHookScript;
  bool LoopProtection = false;
  bool LoopProtectionSecondsOnly = false;  // LoopProtectionTime had no unit above seconds
  int32_t LoopProtectionTime = 0;          // seconds, 10..86400
  int32_t LoopDetectionTime = 0;           // seconds, 1..120
  int32_t LoopDetectionCount = 0;          // 2..120
};

// ---- [Sounds], [Hours], [Informer], [Recorder] ----

inline constexpr int ZOL_SOUND_KIND_COUNT = 11;

// One row of the sound-kind table: the file key, the enable key and its default.
struct SoundCfgRec {
  std::u16string_view FileKey;
  std::u16string_view EnableKey;
  bool DefaultEnabled;
};
inline constexpr SoundCfgRec SoundCfgTable[ZOL_SOUND_KIND_COUNT] = {
    {u"SoundCourtesy", u"EnableCourtesy", true},
    {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet", false},
    {u"SoundRoger", u"EnableRoger", true},
    {u"SoundNoConnection", u"EnableNoConnection", true},
    {u"SoundReject", u"EnableReject", true},
    {u"SoundConnect", u"EnableConnect", false},
    {u"SoundError", u"EnableError", true},
    {u"SoundRadioBOT", u"EnableRadioBOT", false},
    {u"SoundServerBOT", u"EnableServerBOT", false},
    {u"SoundServerEOT", u"EnableServerEOT", false},
    {u"SoundDisconnect", u"EnableDisconnect", false},
};

struct TZOLSoundParameters {
  std::u16string SoundsDir;
  std::array<std::u16string, ZOL_SOUND_KIND_COUNT> SoundFile;
  std::array<bool, ZOL_SOUND_KIND_COUNT> SoundEnabled{};
  bool ConnectSoundCfgEnabled = false;
  std::u16string ConnectSoundCfgFileName;
  bool ConnectSoundExtEnabled = false;
  std::u16string ConnectSoundExtScript;
  std::u16string ConnectSoundExtDir;
  bool ConnectSoundSupremacy = false;
  bool RogerSoundCfgEnabled = false;
  std::u16string RogerSoundCfgFileName;
};

// A time-of-day range, hours x 100 + minutes at both ends (both inside).
struct TTimeRange {
  bool Enabled = false;
  int32_t From = 0;
  int32_t To = 0;

  bool operator==(const TTimeRange&) const = default;
};

struct TZOLHoursParameters {
  std::u16string Dir;
  std::u16string Interval;  // as written; see ParseHoursInterval
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
  int32_t Correction = 0;
  int32_t GuardTime = 0;       // -1 key missing, -2 blank or not a number
  int32_t ExtKeepEnabled = 0;  // switch, -1 not set
  int32_t ExtKeepTime = 0;     // -1 not set
  bool Debug = false;
  bool ExtEnabled = false;
  bool Enabled = false;
  TTimeRange TimeRange;
};

// [Informer] as read.
struct TZOLInformerCfgParams {
  int32_t Enabled = 0;  // switch
  int32_t Interval = 0;  // seconds, -1 not set
  std::u16string Dir;
  uint8_t Mode = 0;  // 0 SEQUENCE, 1 RANDOM
  int32_t SilenceEnabled = 0;  // switch
  int32_t SilenceInterval = 0;  // seconds, -1 not set
  int32_t SilenceTime = 0;  // -1 not set
  int32_t ExtEnabled = 0;  // switch
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
  TTimeRange TimeRange;
};

// [Informer] ready for use.
struct TZOLInformerWorkParams {
  bool Enabled = false;
  int32_t Interval = 0;  // ms
  std::u16string Dir;
  uint8_t Mode = 0;
  bool SilenceEnabled = false;
  int32_t SilenceInterval = 0;  // ms
  int32_t SilenceTime = 0;
  bool ExtEnabled = false;
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
  TTimeRange TimeRange;
};

struct TZOLWriterCfgParams {
  bool Enabled = false;
  std::u16string Dir;
  uint8_t Direction = 0;       // 0 BOTH, 1 SERVER, 2 RADIO
  uint8_t FileNameFormat = 0;  // 0 LONG, 1 SHORT
  uint8_t SubdirMode = 0;      // 0..4
  std::u16string Script;
  int32_t MaxRecordTime = 0;   // seconds, 60..86400
};

// One row of the recording subdirectory-mode table.
struct TZOLWriterSubdirMode_ConvertRec {
  std::u16string_view Name;
  uint8_t Mode;
};
inline constexpr TZOLWriterSubdirMode_ConvertRec WriterSubdirModeTable[] = {
    {u"NONE", 0},       {u"NO", 0},         {u"N", 0},
    {u"YYYY_MM_DD", 1}, {u"YYYY-MM-DD", 1}, {u"YYYY/MM/DD", 1}, {u"Y_M_D", 1}, {u"Y-M-D", 1}, {u"Y/M/D", 1},
    {u"YYYYMM_DD", 2},  {u"YYYYMM-DD", 2},  {u"YYYYMM/DD", 2},  {u"YM_D", 2},  {u"YM-D", 2},  {u"YM/D", 2},
    {u"YYYYMMDD", 3},   {u"YMD", 3},
    {u"YYYY_MMDD", 4},  {u"YYYY-MMDD", 4},  {u"YYYY/MMDD", 4},  {u"Y_MD", 4},  {u"Y-MD", 4},  {u"Y/MD", 4},
};

// ---- the setup record ----

// The [Command] record of the local command channel is kept by the command
// channel's own code beside this record.
struct TZOLSetupData {
  TZOLAccount Account;
  TZOLAudioParams Audio;
  TZOLCfgSection_Radio Radio;
  TZOLInternetParameters Internet;
  TSection_Manager Manager;
  TZOLServerParameters Server;
  TSection_Message Message;
  TZOLSystemParameters System;
  TZOLSoundParameters Sounds;
  TZOLHoursParameters Hours;
  TZOLInformerCfgParams Informer;
  TZOLWriterCfgParams Recorder;
};

// ---- reading framework ----

void AddSetupWarning(TSetupWarningsArray& warnings, std::u16string text);
// The key as a signed 64-bit number; def when missing, invalid, negative or above 4294967295.
uint32_t ReadCardinal(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                      uint32_t def);
// -1 when missing or neither a number nor a boolean word (untrimmed), else 1 or 0.
int32_t ReadSwitch(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key);
// The switch mapped: not set 0, off 1, on 2.
uint8_t ReadTriState(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key);
// The trimmed value; def when the key is missing or blank.
std::u16string ReadConfigText(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                              std::u16string_view def = u"");
// Trimmed value (or def) with a-z upper-cased.
std::u16string ReadUpperText(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                             std::u16string_view def);

// ---- [Auth] and the login values ----

// Reads section "Auth". Throws Exception "ZOL ANSI charset is not set: ..."
// for an empty CharsetName unless flags has SETUP_FLAG_EMPTY_AUTH_CHARSET_OK
// (ClientType is then not read). A missing or blank Password stays empty and
// adds one warning.
void ReadAuthSection(const TIniFileUTF8& ini, TZOLAccount& account, uint8_t defaultClientType, uint32_t flags,
                     TSetupWarningsArray& warnings);
void ReadAccountKeys(const TIniFileUTF8& ini, std::u16string_view section, TZOLAccount& account,
                     uint8_t defaultClientType, uint32_t flags, TSetupWarningsArray& warnings);

// Trimmed, then every login tag and "|" removed until none is left.
std::u16string StripLoginTags(std::u16string_view text);
std::u16string LoginTextNoLimit(std::u16string_view text);
// Stripped, cut to 32/64/70 code units, trimmed.
std::u16string LoginText32(std::u16string_view text);
std::u16string LoginText64(std::u16string_view text);
std::u16string LoginText70(std::u16string_view text);
std::u16string LoginCountryText(std::u16string_view text);
std::u16string LoginBandText(std::u16string_view text);
// "City - CityPart" (or the non-empty one), stripped, at most 64 units.
std::u16string LoginCityText(std::u16string_view city, std::u16string_view cityPart);
// "Callsign, Name" (or the non-empty one), stripped.
std::u16string JoinLoginOperatorName(std::u16string_view callsign, std::u16string_view name);
std::u16string AccountLoginEMail(const TZOLAccount& account);
std::u16string AccountLoginDescription(const TZOLAccount& account);
std::u16string AccountLoginPassword(const TZOLAccount& account);
std::u16string AccountLoginCountry(const TZOLAccount& account);
std::u16string AccountLoginCity(const TZOLAccount& account);
std::u16string AccountLoginOperatorName(const TZOLAccount& account);
// "Crosslink", "PC Only" or the band text; throws "Unknown Account.ClientType".
std::u16string AccountLoginBandText(const TZOLAccount& account);

// The ten texts Callsign..BandChannel reduced to what the converter's charset
// carries and stripped of login tags; dst's other fields stay.
void MakeEffectiveAccount(TZOLAccount& dst, const TZOLAccount& src, TAnsiUnicodeConverter& converter);
void CopyAccount(TZOLAccount& dst, const TZOLAccount& src);
// All texts empty, ClientType 2 (PC).
void ClearAccount(TZOLAccount& account);

// ---- [Audio] ----

void InitAudioParams(TZOLAudioParams& audio);
void InitAgcParams(TAgcParams& agc);
void ReadAgcKeys(const TIniFileUTF8& ini, std::u16string_view prefix, TAgcParams& agc);
void ReadAudioSection(const TIniFileUTF8& ini, TZOLAudioParams& audio);

// ---- [Radio] ----

void ReadRadioSection(const TIniFileUTF8& ini, TZOLCfgSection_Radio& radio);
// Fills list with the trimmed lines of the file (comments ";" and "#" and
// empty lines skipped, a UTF-8 byte-order mark dropped, duplicates once).
// A missing file gives an empty list; reading stops quietly at a read error
// or a line with a control byte. An exception from the list clears it and
// propagates.
void LoadTextListFile(std::u16string_view fileName, TByteBuf& lineBuffer, TZOLSortedAnsiStringList& list);

// ---- [Internet], [Server], [Manager] ----

void ReadInternetSection(const TIniFileUTF8& ini, TZOLInternetParameters& internet, uint32_t flags,
                         TSetupWarningsArray& warnings);
void ReadServerAddressKeys(const TIniFileUTF8& ini, TZOLServerParametersWork& work);
void ReadServerConnKeys(const TIniFileUTF8& ini, TZOLServerParametersConn& conn);
void ReadManagerSection(const TIniFileUTF8& ini, TSection_Manager& manager);
// Trimmed, upper-cased: 0..2 as a number (other numbers 0) or a row of the
// visible-status name table; 0 when nothing matches.
uint8_t ParseVisibleStatus(std::u16string_view text);

// ---- [System], [Message] ----

// Stores the three directories, reads section "System", and installs the
// GPIO scheme and export time-out. An unknown charset (unless flags has
// SETUP_FLAG_NO_SYSTEM_CHARSET_CHECK) throws the converter's exception with
// the key or "environment variable LANG" in front.
void ReadSystemSection(const TIniFileUTF8& ini, TZOLSystemParameters& system, std::u16string_view currentDir,
                       std::u16string_view programDir, std::u16string_view configDir, uint32_t flags,
                       TSetupWarningsArray& warnings);
void ReadMessageSection(const TIniFileUTF8& ini, TSection_Message& message);
std::u16string PidFilePath(const TZOLSystemParameters& system);
std::u16string LogFilePath(const TZOLSystemParameters& system);
std::u16string EffectiveWriteDir(const TZOLSystemParameters& system);
std::u16string EffectiveTempDir(const TZOLSystemParameters& system);
// fileName resolved against the write directory; throws "no file name" for an empty name.
std::u16string WorkFilePath(std::u16string_view fileName, const TZOLSystemParameters& system);

// ---- [Sounds], [Hours], [Informer], [Recorder] ----

void ReadSoundsSection(const TIniFileUTF8& ini, TZOLSoundParameters& sounds);
void ReadHoursSection(const TIniFileUTF8& ini, TZOLHoursParameters& hours);
void InitInformerParams(TZOLInformerCfgParams& informer);
void ReadInformerSection(const TIniFileUTF8& ini, TZOLInformerCfgParams& informer);
void MakeInformerWorkParams(const TZOLInformerCfgParams& cfg, TZOLInformerWorkParams& work);
void InitRecorderParams(TZOLWriterCfgParams& recorder);
void ReadRecorderSection(const TIniFileUTF8& ini, TZOLWriterCfgParams& recorder);
// "hh:mm - hh:mm" (blanks and ":" ignored); disabled when missing or invalid.
void ReadTimeRange(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                   TTimeRange& range);
void CopyTimeRange(TTimeRange& dst, const TTimeRange& src) noexcept;
// A disabled range contains every time; a range with From above To wraps over midnight.
bool InTimeRange(int32_t hour, int32_t minute, const TTimeRange& range) noexcept;
// Hours 0..23 in value / 100 and minutes 0..59 in value % 100.
bool IsValidHhmm(int32_t value) noexcept;
