/*
 * Takes values as they were stored or received and makes them fit for use or display. Where a
 * numeric rule has a default, it is tested before the limits, so a setting that is not set does
 * not simply end up at the lower limit. Configured words are upper-cased and compared with small
 * tables, either through MatchRows, which takes abbreviations, or as whole names. A Try parser
 * leaves its output alone on failure, and the fallback forms build on that. The line builders
 * collect optional parts through AddPart and leave out those whose value marks them as absent.
 */
#include "client/normalise.h"

#include <cmath>
#include <iterator>

#include "base/datetime.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/text.h"
#include "client/config.h"
#include "client/messages.h"
#include "client/parsers.h"

// ---- range rules ----

int32_t ClampPlayQueueLimit(int32_t v) noexcept { return v < 0 ? 1200 : v < 400 ? 400 : v > 3000 ? 3000 : v; }
// Zero and not set differ here: -1 gives the default 2, while 0 rises to the lower limit 1.
int32_t ClampAudioFactor(int32_t v) noexcept { return v < 0 ? 2 : v == 0 ? 1 : v > 5 ? 5 : v; }
// Not set (-1) counts as off, just like 0.
bool AgcEnabledFlag(int32_t v) noexcept { return v > 0; }
int32_t ClampAgcLevel(int32_t v) noexcept { return v < 0 ? 90 : v < 50 ? 50 : v > 95 ? 95 : v; }
// The float rules treat a value that is no number (a NaN read from the file)
// as not set, so a clamped setting is always inside its range.
float ClampAgcMaxGain(float v) noexcept { return !(v >= 0) ? 30.0f : v > 60 ? 60.0f : v; }

// Two byte-wide parts are handled separately: the low byte is limited to 7, the second byte is
// kept as it is, and higher bits are dropped. For example 0x12345 has the low byte 0x45, which
// becomes 7, and the result is 0x2307.
int32_t ClampAgcMode(int32_t v) noexcept {
  if (v < 0) return 2;
  const int32_t low = v & 0xFF;
  return (v & 0xFF00) | (low > 7 ? 7 : low);
}

int32_t ClampAgcTimeConst(int32_t v) noexcept { return v < 0 ? 50 : v < 5 ? 5 : v > 500 ? 500 : v; }
// Only 0 and NaN select the default here. A negative value is an ordinary low number and gives 20,
// not 72.
float ClampAgcThreshold(float v) noexcept {
  return v == 0 || std::isnan(v) ? 72.0f : v < 20 ? 20.0f : v > 72 ? 72.0f : v;
}
int32_t ClampHpfOrder(int32_t v) noexcept { return v < 0 ? 40 : v < 5 ? 5 : v > 40 ? 40 : v; }
// The negated test catches zero, negative values and NaN together, as a comparison with NaN is
// false. Small positive gains do not get the default: 0.005 becomes 0.01.
float ClampHpfGain(float v) noexcept { return !(v > 0) ? 1.0f : v < 0.01f ? 0.01f : v > 100 ? 100.0f : v; }
int32_t ClampDtmfSilenceThreshold(int32_t v) noexcept { return v < 0 ? 800 : v > 32767 ? 32767 : v; }
int32_t ClampDtmfQualityThreshold(int32_t v) noexcept { return v < 0 ? 25 : v > 100 ? 100 : v < 5 ? 5 : v; }
int32_t ClampDtmfFactor(int32_t v) noexcept { return v < 0 ? 1 : v > 20 ? 20 : v == 0 ? 1 : v; }
// Zero selects the default as well, so 0 gives 5 while 1 only rises to the lower limit 2.
int32_t ClampAudioDeadTimeout(int32_t v) noexcept { return v <= 0 ? 5 : v < 2 ? 2 : v > 10 ? 10 : v; }
int32_t ClampAudioDeadInterval(int32_t v) noexcept { return v <= 0 ? 25 : v < 10 ? 10 : v > 600 ? 600 : v; }
int32_t ClampTo1000(int32_t v) noexcept { return v < 0 ? 0 : v > 1000 ? 1000 : v; }
int32_t ClampTo5000(int32_t v) noexcept { return v < 0 ? 0 : v > 5000 ? 5000 : v; }
// Adding half a step before the integer division rounds to the nearest multiple: 50 gives 70 / 40
// = 1 and so 40, 60 gives 80 / 40 = 2 and so 80. Clamping comes first, which keeps the addition
// from overflowing; the top value 5000 is itself a multiple of 40.
int32_t RoundSkipShortTime(int32_t v) noexcept { return (ClampTo5000(v) + 20) / 40 * 40; }
int32_t ClampSquelchSettlingTime(int32_t v) noexcept { return v <= 0 ? 1 : v > 10000 ? 10000 : v; }
uint32_t ClampCtcssWakeTime(uint32_t v) noexcept { return v > 1000 ? 1000 : v; }
int32_t ClampDtmfTimeout(int32_t v) noexcept { return v < 0 ? 15 : v == 0 ? 1 : v > 60 ? 60 : v; }
int32_t ClampDtmfReconnectInterval(int32_t v) noexcept {
  return v < 0 ? 2000 : v < 500 ? 500 : v > 300000 ? 300000 : v;
}
int32_t ClampActivityTimeout(int32_t v) noexcept { return v <= 0 ? 8 : v < 3 ? 3 : v > 30 ? 30 : v; }
// The type is unsigned, so no negative value can mark a default; 0 simply rises to 3000.
uint32_t ClampReconnectInterval(uint32_t v) noexcept { return v < 3000 ? 3000 : v > 300000 ? 300000 : v; }
int32_t ClampServerCheckInterval(int32_t v) noexcept { return v <= 0 ? 10 : v < 3 ? 3 : v > 300 ? 300 : v; }
int64_t ClampLoopProtectionTime(int64_t v) noexcept { return v < 10 ? 10 : v > 86400 ? 86400 : v; }
int64_t ClampLoopDetectionTime(int64_t v) noexcept { return v < 1 ? 1 : v > 120 ? 120 : v; }
int32_t ClampLoopDetectionCount(int32_t v) noexcept { return v < 0 ? 3 : v < 2 ? 2 : v > 120 ? 120 : v; }
int32_t ClampHoursInterval(int32_t v) noexcept { return v <= 0 ? 60 : v < 2 ? 2 : v > 1440 ? 1440 : v; }
int32_t ClampHoursGuardTime(int32_t v) noexcept { return v < 0 ? 120 : v < 60 ? 60 : v > 300 ? 300 : v; }
int32_t ClampInformerSilenceTime(int32_t v) noexcept { return v < 0 ? 2000 : v < 100 ? 100 : v > 5000 ? 5000 : v; }

namespace {
// Shared by both informer intervals, which differ only in the value used for a negative input. The
// product is formed only for 20..7200 seconds, so it cannot overflow; 0 to 19 give 20000 and
// anything above 7200 gives 7200000.
int32_t IntervalMs(int32_t seconds, int32_t notSetMs) noexcept {
  if (seconds < 0) return notSetMs;
  if (seconds < 20) return 20000;
  if (seconds <= 7200) return seconds * 1000;
  return 7200000;
}
}  // namespace

int32_t InformerIntervalMs(int32_t seconds) noexcept { return IntervalMs(seconds, 900000); }
int32_t InformerSilenceIntervalMs(int32_t seconds) noexcept { return IntervalMs(seconds, 300000); }
int32_t ClampMaxRecordTime(int32_t v) noexcept { return v <= 0 ? 3600 : v < 60 ? 60 : v > 86400 ? 86400 : v; }

// Text that is no number and a number of 0 or less both end at 60, but by different routes: the
// first returns here, the second gets the default of the clamp. "1" gives 2.
int32_t ParseHoursInterval(std::u16string_view text) noexcept {
  int32_t v = 0;
  if (!TryStrToInt32W(text, v)) return 60;
  return ClampHoursInterval(v);
}

// allowAgc affects Enabled alone. The other fields are filled even when the control is off, so
// engine holds no leftovers from an earlier call and two results can be compared field by field.
void NormalizeAgcParams(bool allowAgc, TAgcSettings& engine, const TAgcParams& cfg) noexcept {
  engine.Enabled = allowAgc && AgcEnabledFlag(cfg.Enabled);
  engine.Level = ClampAgcLevel(cfg.Level);
  engine.MaxGain = ClampAgcMaxGain(cfg.MaxGain);
  engine.Mode = ClampAgcMode(cfg.Mode);
  engine.TimeConst = ClampAgcTimeConst(cfg.TimeConst);
  engine.Threshold = ClampAgcThreshold(cfg.Threshold);
}

int32_t AbsInt(int32_t v) noexcept {
  // The magnitude of INT32_MIN does not fit: it saturates, so the result is
  // never negative.
  if (v == INT32_MIN) return INT32_MAX;
  return v < 0 ? -v : v;
}

// The bar shrinks by a factor of 2^2.5, about 5.66, for each tenfold drop in level. At level 32768
// the ratio is 1 and the bar is the full width; at level 3277 a width of 100 gives about 17.7,
// rounded to 18. Levels above 32768 would give more than width, so callers must stay within 16
// bits.
int32_t LogMeterLength(int32_t width, int32_t level) noexcept {
  // Keeps zero out of the division and negative levels out of the logarithm.
  if (level <= 0) return 0;
  const float r = 32768.0f / static_cast<float>(level);
  const double d = std::pow(2.0, 2.5 * std::log10(static_cast<double>(r)));
  return static_cast<int32_t>(std::nearbyint(width / d));
}

// ---- keyword parsers ----

namespace {

// Minimum is the shortest abbreviation accepted for Word; Value is what the parser stores on a
// match.
struct TKeywordRow {
  std::u16string_view Word;
  int32_t Minimum;
  uint8_t Value;
};

// The first matching row wins, so the row order decides what an ambiguous abbreviation means: with
// the list format rows, "N" stops at NOLIST. Callers pass input that is already upper-cased, as
// the words in the rows are.
template <size_t N>
bool MatchRows(const TKeywordRow (&rows)[N], std::u16string_view input, uint8_t& value) {
  for (const TKeywordRow& row : rows) {
    if (MatchAbbrev(row.Word, input, row.Minimum)) {
      value = row.Value;
      return true;
    }
  }
  return false;
}

std::u16string TrimUpper(std::u16string_view text) { return AsciiUpperCaseU(TrimW(text)); }
std::u16string UpperTrim(std::u16string_view text) { return TrimW(AsciiUpperCaseU(text)); }

}  // namespace

bool TryParseBackupServerMode(std::u16string_view text, uint8_t& mode) {
  static constexpr TKeywordRow kRows[] = {{u"YES", 1, 0}, {u"NONE", 1, 1}, {u"FORCED", 1, 2}};
  // The temporary string from TrimUpper lives until the end of this full expression, so the view
  // MatchRows receives stays valid during the search.
  return MatchRows(kRows, TrimUpper(text), mode);
}

uint8_t ParseBackupServerMode(std::u16string_view text, uint8_t def) {
  uint8_t mode = def;
  return TryParseBackupServerMode(text, mode) ? mode : def;
}

// A number is tried before the keywords, and once the text is a number the keywords are not
// consulted. "3" is therefore rejected, while TryParseQuality limits an outsized number instead.
bool TryParseListFormat(std::u16string_view text, uint8_t& format) {
  static constexpr TKeywordRow kRows[] = {
      {u"NOLIST", 1, 0},      {u"NONE", 1, 0},     {u"NL", 1, 0},   {u"SPEAKERINFO", 1, 1}, {u"SI", 1, 1},
      {u"COUNTER", 1, 1},     {u"CNTR", 1, 1},     {u"DIFFERENCIAL", 1, 2}, {u"DIFFLIST", 1, 2},
      {u"DL", 1, 2}};
  const std::u16string trimmed = TrimW(text);
  int32_t n = 0;
  if (TryStrToInt32W(trimmed, n)) {
    if (n < 0 || n > 2) return false;
    format = static_cast<uint8_t>(n);
    return true;
  }
  return MatchRows(kRows, AsciiUpperCaseU(trimmed), format);
}

bool TryParseFileNameFormat(std::u16string_view text, uint8_t& format) {
  static constexpr TKeywordRow kRows[] = {{u"LONG", 1, 0}, {u"SHORT", 1, 1}};
  return MatchRows(kRows, TrimUpper(text), format);
}

uint8_t ParseFileNameFormat(std::u16string_view text) {
  uint8_t format = 0;
  return TryParseFileNameFormat(text, format) ? format : 0;
}

bool ParseRadioIfcType(std::u16string_view text, uint8_t& ifcType) {
  const std::u16string name = UpperTrim(text);
  // Starting at 1 skips UNKNOWN, so that name cannot be configured. Names are compared whole,
  // which keeps GPIO and GPIODEV apart, and the row's Available test is not called: a type may be
  // accepted here and still be unavailable.
  for (int i = 1; i < ZOL_RADIO_IFC_TYPE_COUNT; ++i) {
    if (name == RadioIfcTypeNames[i].Name) {
      ifcType = static_cast<uint8_t>(i);
      return true;
    }
  }
  return false;
}

// The numeric form comes first, and any number but 0 means inverted, negative ones included.
// Otherwise one letter is enough: "i" gives true, "n" gives false.
bool ParseWireInverted(std::u16string_view text, bool& inverted) {
  const std::u16string name = UpperTrim(text);
  int64_t n = 0;
  if (TryStrToInt64W(name, n)) {
    inverted = n != 0;
    return true;
  }
  if (MatchAbbrev(u"INVERTED", name, 1)) {
    inverted = true;
    return true;
  }
  if (MatchAbbrev(u"NORMAL", name, 1)) {
    inverted = false;
    return true;
  }
  return false;
}

// The text is not trimmed, so blanks around the word take part in the comparison.
bool TryParseDynPassMode(std::u16string_view text, uint8_t& mode) {
  static constexpr TKeywordRow kRows[] = {{u"YES", 1, 2}, {u"NO", 1, 0}, {u"SOFT", 1, 1}};
  return MatchRows(kRows, AsciiUpperCaseU(text), mode);
}

bool TryParseInformerMode(std::u16string_view text, uint8_t& mode) {
  static constexpr TKeywordRow kRows[] = {{u"SEQUENCE", 1, 0}, {u"RANDOM", 1, 1}};
  return MatchRows(kRows, UpperTrim(text), mode);
}

bool TryParseLogClientList(std::u16string_view text, uint8_t& mode) {
  // The minimum of 2 refuses "N" and "O", which would each fit more than one word. "NO" still fits
  // the start of NONE and gives 0, as that row stands before NUMBER.
  static constexpr TKeywordRow kRows[] = {{u"NONE", 2, 0}, {u"OFF", 2, 0},  {u"ON", 2, 1}, {u"YES", 1, 1},
                                          {u"NUMBER", 2, 1}, {u"FULL", 1, 2}, {u"ID", 1, 3}};
  return MatchRows(kRows, TrimUpper(text), mode);
}

bool TryParseQuality(std::u16string_view text, uint8_t& quality) {
  static constexpr TKeywordRow kRows[] = {
      {u"NONE", 1, 0}, {u"LOW", 1, 1}, {u"MEDIUM", 1, 2}, {u"HIGH", 1, 3}, {u"SUPER", 1, 4}};
  const std::u16string trimmed = TrimW(text);
  int32_t n = 0;
  if (TryStrToInt32W(trimmed, n)) {
    // Out-of-range numbers are accepted and limited: "-1" gives 0 and "9" gives 4.
    quality = static_cast<uint8_t>(n < 0 ? 0 : n > 4 ? 4 : n);
    return true;
  }
  return MatchRows(kRows, AsciiUpperCaseU(trimmed), quality);
}

uint8_t ParseQuality(std::u16string_view text, uint8_t def) {
  uint8_t quality = def;
  return TryParseQuality(text, quality) ? quality : def;
}

bool TryParseRecorderSubdirMode(std::u16string_view text, uint8_t& mode) {
  const std::u16string name = AsciiUpperCaseU(text);
  for (const TZOLWriterSubdirMode_ConvertRec& row : WriterSubdirModeTable) {
    // Whole names only, without abbreviations. The input is upper-cased but the table is not, so a
    // table name must be in upper case to be found.
    if (name == row.Name) {
      mode = row.Mode;
      return true;
    }
  }
  return false;
}

uint8_t ParseRecorderSubdirMode(std::u16string_view text) {
  uint8_t mode = 1;
  return TryParseRecorderSubdirMode(text, mode) ? mode : 1;
}

// ---- text helpers ----

std::u16string IniMarkerToEmpty(std::u16string_view text) {
  if (text == u"[<{$NOT@EXIST$}>]" || text == u"[<{$IS@EMPTY$}>]") return {};
  return std::u16string(text);
}

// A single pass that never writes more characters than it reads, so the reserved size is enough.
std::u16string UnescapeText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c != u'\\') {
      out += c;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a lone trailing backslash is dropped
    // Advancing i here consumes the escape letter too. Two backslashes followed by s thus give one
    // backslash and a plain s, not a backslash and a blank.
    const char16_t e = text[++i];
    switch (e) {
      case u'\\': out += u'\\'; break;
      case u'g': out += char16_t{7}; break;
      case u's': out += u' '; break;
      case u't': out += char16_t{9}; break;
      default: break;  // unknown escapes vanish with their backslash
    }
  }
  return out;
}

std::u16string QuoteIfBlanks(std::u16string_view text) {
  if (text.empty()) return u"\"\"";
  for (char16_t c : text)
    if (IsBlankW(c)) return u"\"" + std::u16string(text) + u"\"";
  return std::u16string(text);
}

// ---- status lines ----

namespace {

std::u16string ManagerModeName(int32_t mode) {
  // The sign is tested before the cast, as a negative mode would turn into a huge index. A mode
  // outside the table is shown as its number.
  if (mode >= 0 && static_cast<size_t>(mode) < std::size(ManagerModeNames)) return std::u16string(ManagerModeNames[mode]);
  return IntToStrW(mode);
}

// The separator depends on what is already there, so callers may leave out any part without a
// stray comma.
void AddPart(std::u16string& t, std::u16string_view part) {
  if (!t.empty()) t += u", ";
  t += part;
}

}  // namespace

std::u16string FormatServerInitLine(uint8_t kind, std::u16string_view host, std::string_view peerAddress,
                                    int32_t port, std::u16string_view network) {
  static constexpr std::u16string_view kKinds[] = {u"MAIN SERVER", u"BACKUP SERVER", u"FORCED SERVER"};
  std::u16string line = TextZolProtocolInitiated() + u": ";
  line += kind < std::size(kKinds) ? std::u16string(kKinds[kind]) : IntToStrW(kind);
  line += u": ";
  const std::u16string peer = AnsiToUnicodeRaw(peerAddress);
  // The peer address is added in brackets only when it tells more than the host text. If the host
  // was itself given as that address, differing at most in letter case, it is printed once.
  if (!peer.empty() && AsciiUpperCaseU(host) != AsciiUpperCaseU(peer)) {
    line += std::u16string(host) + u"[" + peer + u"]:" + IntToStrW(port);
  } else {
    line += JoinHostPort(host, IntToStrW(port));
  }
  line += u":";
  line += network;
  return line;
}

// The limits for showing a part differ: manager mode and uptime appear from 0 up, a speech limit
// only above 0. With no parts at all the heading is still returned, unlike FormatServerInfoLine,
// which returns an empty text.
std::u16string FormatProtocolExtensionsLine(int32_t options, int32_t managerMode, int32_t uptime,
                                            int32_t speechLimitTime) {
  std::u16string t = ProtoOptionsToText(static_cast<uint32_t>(options));
  if (managerMode >= 0) AddPart(t, u"ManagerMode=" + ManagerModeName(managerMode));
  if (speechLimitTime > 0) AddPart(t, u"SpeechLimitTime=" + IntToStrW(speechLimitTime));
  if (uptime >= 0) AddPart(t, u"Uptime=" + FormatDuration(uptime));
  return TextZolProtocolExtensions() + u": " + t;
}

std::u16string FormatProtocolIdLine(int32_t options, std::u16string_view id, int32_t speechLimitTime) {
  std::u16string t = ProtoOptionsToText(static_cast<uint32_t>(options));
  if (!id.empty()) AddPart(t, u"ID=" + std::u16string(id));
  if (speechLimitTime > 0) AddPart(t, u"SpeechLimitTime=" + IntToStrW(speechLimitTime));
  return TextZolProtocolExtensions() + u": " + t;
}

std::u16string FormatServerInfoLine(std::u16string_view version, int32_t managerMode, int64_t uptime) {
  std::u16string t;
  if (!version.empty()) t = u"Quendrix=" + std::u16string(version);
  if (managerMode >= 0) AddPart(t, u"ManagerMode=" + ManagerModeName(managerMode));
  if (uptime >= 0) AddPart(t, u"Uptime=" + FormatDuration(uptime));
  if (t.empty()) return {};
  return u"ZOL server info: " + t;
}

std::u16string FormatAccessInfoLine(std::u16string_view text) {
  return u"Access information: " + std::u16string(text);
}

// The error text is used only for an offline server; a kind other than 0 or 1 is shown as "?".
std::u16string FormatServerCheckLine(int32_t kind, std::u16string_view host, int32_t port, bool online,
                                     std::u16string_view error) {
  std::u16string line = u"Checking ZOL server: ";
  line += kind == 0 ? u"MAIN" : kind == 1 ? u"BACKUP" : u"?";
  line += u": " + JoinHostPort(host, IntToStrW(port)) + u" is ";
  if (online) return line + u"ONLINE";
  return line + u"OFFLINE: " + std::u16string(error);
}

// Each known letter yields its field and then the separator, even when the field is empty, so
// columns keep their place. With the format "LM" and the separator ';', a muted client that is not
// listen-only gives ";M".
void FormatClientLine(TStringBldU& builder, const TZOLClientRec& rec, char16_t separator,
                      std::string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The cast keeps bytes from 128 up from looking negative; they pass this test and are dropped
    // by the default case.
    if (static_cast<unsigned char>(c) < 32) continue;
    if (c == ' ') {
      StrBldAddChar(builder, u' ');
      continue;
    }
    switch (c) {
      case 'B': StrBldAdd(builder, rec.BandChannel); break;
      case 'C': StrBldAdd(builder, rec.City); break;
      case 'D': StrBldAdd(builder, rec.Description); break;
      case 'I': StrBldAdd(builder, rec.Id); break;
      case 'L': if (rec.ListenOnly) StrBldAdd(builder, u"LO"); break;
      case 'M': if (rec.Muted) StrBldAdd(builder, u"M"); break;
      case 'N': StrBldAdd(builder, rec.Country); break;
      case 'O': StrBldAdd(builder, rec.Operator); break;
      // The bound checks protect the three-entry name tables: an unknown type is shown as PC, and
      // an unknown status on the next line as AV.
      case 'T': StrBldAdd(builder, ClientTypeShortNames[rec.ClientType < 3 ? rec.ClientType : 2]); break;
      case 'V': StrBldAdd(builder, VisibleStatusShortNames[rec.Status < 3 ? rec.Status : 0]); break;
      // Inside the switch, continue acts on the for loop and so skips the separator below.
      default: continue;  // no field, no separator
    }
    // Tests the position in format, not whether another field follows, so a trailing blank or
    // unknown letter still leaves a separator after the last field.
    if (i + 1 < format.size()) StrBldAddChar(builder, separator);
  }
}
