/*
 * Reads settings and protocol text into small codes, ports and characters, and brings option words
 * and numbers into a consistent form. Keyword settings are upper-cased and looked up in a table,
 * where the first entry that fits decides. The number parsers work on a local and write the
 * caller's variable only on success, so a refused text leaves the old value standing.
 */
#include "base/parsers.h"

#include <algorithm>
#include <cstring>

#include "base/hostname.h"
#include "base/inifile.h"
#include "base/numbers.h"
#include "base/text.h"

bool MatchAbbrev(std::u16string_view keyword, std::u16string_view input, int32_t minimum) noexcept {
  // Only the common length is compared, so input longer than the keyword fits too: "HTTPS" matches
  // "HTTP" on its first 4 units.
  const size_t len = std::min(keyword.size(), input.size());
  if (static_cast<int64_t>(len) < std::max<int64_t>(minimum, 1)) return false;
  return keyword.substr(0, len) == input.substr(0, len);
}

namespace {

struct TKeyword {
  std::u16string_view Word;
  int32_t Minimum;
  uint8_t Value;
};

template <size_t N>
bool MatchKeywords(const TKeyword (&table)[N], std::u16string_view input, uint8_t& value) noexcept {
  for (const auto& k : table) {
    if (MatchAbbrev(k.Word, input, k.Minimum)) {
      value = k.Value;
      return true;
    }
  }
  return false;
}

// "C" fits both "CROSSLINK" and "CL"; the order does no harm because both give 0.
constexpr TKeyword kClientTypes[] = {
    {u"CROSSLINK", 1, 0}, {u"CL", 1, 0}, {u"PCONLY", 1, 2}, {u"GATEWAY", 1, 1}, {u"GW", 1, 1}};
// The minimums keep the words beginning with "S" apart: "S" alone matches nothing, "SY" gives 1,
// and "SOCKS" fails because 5 units are fewer than the 6 that include the digit.
constexpr TKeyword kProxyTypes[] = {{u"NONE", 1, 0},   {u"SYSTEM", 2, 1}, {u"HTTP", 1, 2},
                                    {u"SOCKS4", 6, 3}, {u"S4", 2, 3},     {u"SOCKS5", 6, 4},
                                    {u"S5", 2, 4}};

}  // namespace

bool ParseClientType(std::u16string_view text, uint8_t& type) {
  return MatchKeywords(kClientTypes, AsciiUpperCaseU(text), type);
}

bool ParseProxyType(std::u16string_view text, uint8_t& type) {
  return MatchKeywords(kProxyTypes, AsciiUpperCaseU(TrimW(text)), type);
}

bool ParseIPVersion(std::u16string_view text, uint8_t& version) {
  const std::u16string s = TrimW(text);
  if (s == u"46" || s == u"64") {
    version = 0;
  } else if (s == u"4") {
    version = 1;
  } else if (s == u"6") {
    version = 2;
  } else {
    return false;
  }
  return true;
}

bool TryStrToPort(std::u16string_view text, int32_t& port) {
  const std::u16string s = TrimW(text);
  int32_t n = 0;
  if (s.empty() || !TryStrToInt32W(s, n) || !IsValidPort(n)) return false;
  port = n;
  return true;
}

bool TryStrToPortA(std::string_view text, int32_t& port) {
  const std::string s = TrimRaw(text);
  int32_t n = 0;
  if (s.empty() || !TryStrToInt32Raw(s, n) || !IsValidPort(n)) return false;
  port = n;
  return true;
}

// A length of 0 or below is refused before buf is read. Unlike the two parsers above, this one
// does no trimming of its own.
bool TryBufToPort(const char* buf, std::ptrdiff_t length, int32_t& port) noexcept {
  int32_t n = 0;
  if (length <= 0 || !TryBufToInt32(buf, length, n) || !IsValidPort(n)) return false;
  port = n;
  return true;
}

int32_t ReadIniPort(const TIniFileUTF8& ini, std::u16string_view section, std::u16string_view key,
                    int32_t defaultPort) {
  int32_t port = 0;
  // The default itself is not held to the port range: 0 fails the parse as text and still comes
  // back through the last return.
  if (TryStrToPort(ini.ReadConfigString(section, key, IntToStrW(defaultPort)), port)) return port;
  return defaultPort;
}

char16_t ParseDelimiterChar(std::u16string_view text, char16_t def) {
  // Upper-casing the head lets the prefixes be typed in either case; the digits are read from the
  // original text. "\x41" gives code 65, "A".
  const std::u16string head = AsciiUpperCaseU(text.substr(0, 3));
  auto hex = [&](size_t from) {
    uint32_t v = 0;
    if (TryHexToUInt32W(text.substr(std::min(from, text.size())), v) && v < 65536)
      return static_cast<char16_t>(v);
    return def;
  };
  if (head.size() >= 3 && head.compare(0, 3, u"\\UX") == 0) return hex(3);
  if (head.size() >= 2 && head.compare(0, 2, u"\\X") == 0) return hex(2);
  // Must come before the decimal branch, which would try to read the second backslash as a number.
  if (text.size() >= 2 && text[0] == u'\\' && text[1] == u'\\') return u'\\';
  if (!text.empty() && text[0] == u'\\') {
    int32_t n = 0;
    // The cast turns a negative number into a huge one, so one comparison checks both ends of the
    // range.
    if (TryStrToInt32W(text.substr(1), n) && static_cast<uint32_t>(n) < 65536u)
      return static_cast<char16_t>(n);
    return def;
  }
  return text.empty() ? def : text[0];
}

bool ClampToMaxInt(int64_t& value) noexcept {
  if (value < 0) return false;
  if (value > INT32_MAX) value = INT32_MAX;
  return true;
}

// Bits 1 and 2 select the case. With neither, just bits 4, 16 and 256 survive; with one of them
// and no 8, that bit survives beside those three; with both, 128 and 2048 go and 8 is set. So 133
// (128+4+1) becomes 5, and 131 (128+2+1) becomes 11. One of the two together with 8, such as 9,
// passes unchanged.
uint32_t NormalizeProtoOptions(uint32_t word) noexcept {
  constexpr uint32_t kPlainBits = 4 | 16 | 256;
  if ((word & 3) == 0) word &= kPlainBits;
  if ((word & 11) == 1) word = (word & kPlainBits) | 1;
  if ((word & 11) == 2) word = (word & kPlainBits) | 2;
  if ((word & 3) == 3) word = (word & ~uint32_t(128 | 2048)) | 8;
  return word;
}

uint8_t BandChannelClientKind(const char* bytes, std::ptrdiff_t length) noexcept {
  // The length is compared first, so memcmp never reads past the given bytes. These codes are not
  // those of ParseClientType, which gives "CROSSLINK" 0.
  if (length == 7 && std::memcmp(bytes, "PC Only", 7) == 0) return 2;
  if (length == 9 && std::memcmp(bytes, "Crosslink", 9) == 0) return 2;
  return 1;
}

void UpperCaseBufA(char* bytes, std::ptrdiff_t length) noexcept {
  for (std::ptrdiff_t i = 0; i < length; ++i)
    if (bytes[i] >= 'a' && bytes[i] <= 'z') bytes[i] = static_cast<char>(bytes[i] - 32);
}
