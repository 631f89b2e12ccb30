#pragma once
// Range rules that turn stored settings (-1 = not set) into usable values,
// the keyword parsers of configured words, a few text helpers, and the
// fixed-form status lines about the server connection and client lists.
// Pure functions without state, safe on any thread; none throws except on
// memory exhaustion.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytebuf.h"
#include "client/records.h"

struct TAgcParams;

// ---- range rules ----

int32_t ClampPlayQueueLimit(int32_t v) noexcept;
int32_t ClampAudioFactor(int32_t v) noexcept;
bool AgcEnabledFlag(int32_t v) noexcept;
int32_t ClampAgcLevel(int32_t v) noexcept;
float ClampAgcMaxGain(float v) noexcept;
int32_t ClampAgcMode(int32_t v) noexcept;
int32_t ClampAgcTimeConst(int32_t v) noexcept;
float ClampAgcThreshold(float v) noexcept;
int32_t ClampHpfOrder(int32_t v) noexcept;
float ClampHpfGain(float v) noexcept;
int32_t ClampDtmfSilenceThreshold(int32_t v) noexcept;
int32_t ClampDtmfQualityThreshold(int32_t v) noexcept;
int32_t ClampDtmfFactor(int32_t v) noexcept;
int32_t ClampAudioDeadTimeout(int32_t v) noexcept;
int32_t ClampAudioDeadInterval(int32_t v) noexcept;
int32_t ClampTo1000(int32_t v) noexcept;
int32_t ClampTo5000(int32_t v) noexcept;
// Limited to 0..5000, then to the nearest multiple of 40 (a half rounds up).
int32_t RoundSkipShortTime(int32_t v) noexcept;
int32_t ClampSquelchSettlingTime(int32_t v) noexcept;
uint32_t ClampCtcssWakeTime(uint32_t v) noexcept;
int32_t ClampDtmfTimeout(int32_t v) noexcept;
int32_t ClampDtmfReconnectInterval(int32_t v) noexcept;
int32_t ClampActivityTimeout(int32_t v) noexcept;
uint32_t ClampReconnectInterval(uint32_t v) noexcept;
int32_t ClampServerCheckInterval(int32_t v) noexcept;
int64_t ClampLoopProtectionTime(int64_t v) noexcept;
int64_t ClampLoopDetectionTime(int64_t v) noexcept;
int32_t ClampLoopDetectionCount(int32_t v) noexcept;
int32_t ClampHoursInterval(int32_t v) noexcept;
int32_t ClampHoursGuardTime(int32_t v) noexcept;
int32_t ClampInformerSilenceTime(int32_t v) noexcept;
// Seconds in, milliseconds out.
int32_t InformerIntervalMs(int32_t seconds) noexcept;
int32_t InformerSilenceIntervalMs(int32_t seconds) noexcept;
int32_t ClampMaxRecordTime(int32_t v) noexcept;

// The stored [Hours] Interval text as a number through ClampHoursInterval; 60 when no number.
int32_t ParseHoursInterval(std::u16string_view text) noexcept;

// The automatic-gain-control settings of one audio direction, ready for use.
struct TAgcSettings {
  bool Enabled = false;
  int32_t Level = 0;
  float MaxGain = 0.0f;
  int32_t Mode = 0;
  int32_t TimeConst = 0;
  float Threshold = 0.0f;

  bool operator==(const TAgcSettings&) const = default;
};
// Every field of cfg through its clamp; Enabled only when allowAgc too.
void NormalizeAgcParams(bool allowAgc, TAgcSettings& engine, const TAgcParams& cfg) noexcept;

// The absolute value; INT32_MIN gives INT32_MAX.
int32_t AbsInt(int32_t v) noexcept;
// Length of a logarithmic level bar of width units for a 16-bit level.
int32_t LogMeterLength(int32_t width, int32_t level) noexcept;

// ---- keyword parsers: Try forms write the value only on success ----

// Trimmed, upper-cased: "YES" 0, "NONE" 1, "FORCED" 2.
bool TryParseBackupServerMode(std::u16string_view text, uint8_t& mode);
uint8_t ParseBackupServerMode(std::u16string_view text, uint8_t def);
// Trimmed: a number 0..2, or NOLIST/NONE/NL 0, SPEAKERINFO/SI/COUNTER/CNTR 1,
// DIFFERENCIAL/DIFFLIST/DL 2.
bool TryParseListFormat(std::u16string_view text, uint8_t& format);
// Trimmed, upper-cased: "LONG" 0, "SHORT" 1.
bool TryParseFileNameFormat(std::u16string_view text, uint8_t& format);
uint8_t ParseFileNameFormat(std::u16string_view text);
// Upper-cased, trimmed, whole names "COM".."GPIODEV" only (1..7).
bool ParseRadioIfcType(std::u16string_view text, uint8_t& ifcType);
// Upper-cased, trimmed: a number (not 0 = inverted), "INVERTED", "NORMAL".
bool ParseWireInverted(std::u16string_view text, bool& inverted);
// Upper-cased only: "YES" 2, "NO" 0, "SOFT" 1.
bool TryParseDynPassMode(std::u16string_view text, uint8_t& mode);
// Upper-cased, trimmed: "SEQUENCE" 0, "RANDOM" 1.
bool TryParseInformerMode(std::u16string_view text, uint8_t& mode);
// Trimmed, upper-cased: NONE/OFF 0, ON/YES/NUMBER 1, FULL 2, ID 3.
bool TryParseLogClientList(std::u16string_view text, uint8_t& mode);
// Trimmed, upper-cased: a number limited to 0..4, or NONE, LOW, MEDIUM, HIGH, SUPER.
bool TryParseQuality(std::u16string_view text, uint8_t& quality);
uint8_t ParseQuality(std::u16string_view text, uint8_t def);
// Upper-cased only: a whole name of the subdirectory-mode table.
bool TryParseRecorderSubdirMode(std::u16string_view text, uint8_t& mode);
uint8_t ParseRecorderSubdirMode(std::u16string_view text);

// ---- text helpers ----

// Empty for the INI file's "not exist" and "is empty" markers, else text.
std::u16string IniMarkerToEmpty(std::u16string_view text);
// Resolves \\ \g \s \t (lower case only); other escapes vanish with their backslash.
std::u16string UnescapeText(std::u16string_view text);
// "" for empty, the text in double quotes when it holds a blank, else unchanged.
std::u16string QuoteIfBlanks(std::u16string_view text);

// ---- status lines ----

std::u16string FormatServerInitLine(uint8_t kind, std::u16string_view host, std::string_view peerAddress,
                                    int32_t port, std::u16string_view network);
std::u16string FormatProtocolExtensionsLine(int32_t options, int32_t managerMode, int32_t uptime,
                                            int32_t speechLimitTime);
std::u16string FormatProtocolIdLine(int32_t options, std::u16string_view id, int32_t speechLimitTime);
// Empty when nothing is shown.
std::u16string FormatServerInfoLine(std::u16string_view version, int32_t managerMode, int64_t uptime);
std::u16string FormatAccessInfoLine(std::u16string_view text);
std::u16string FormatServerCheckLine(int32_t kind, std::u16string_view host, int32_t port, bool online,
                                     std::u16string_view error);
// Appends one client line as the letters of format say (default "VMLOCBDNI").
void FormatClientLine(TStringBldU& builder, const TZOLClientRec& rec, char16_t separator,
                      std::string_view format);
