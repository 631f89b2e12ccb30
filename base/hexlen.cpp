/*
 * Writes and reads numbers whose own size is part of the text, and uses them to frame content.
 * AppendHexLen is the one place that writes a code, and the field builders put it before the
 * content, with a tag where needed. The readers decode into local variables and store their
 * results together at the end, so a failed read leaves the caller at the same place.
 * BuildU8TFRecord chains tagged fields into one record.
 */
#include "base/hexlen.h"

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits at p as one byte, -1 when either is no hex digit.
int HexPair(const char* p) noexcept {
  const int hi = HexValue(p[0]);
  const int lo = HexValue(p[1]);
  return (hi < 0 || lo < 0) ? -1 : (hi << 4) | lo;
}

// Emits the low `bytes` bytes of v, highest first: 300 with two bytes gives "012C".
void AppendHexBytes(std::string& out, uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    const unsigned b = (v >> (8 * i)) & 0xFF;
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
}

// Two characters for the first pair plus two for each value byte that follows: 300 needs two
// bytes, so 6.
size_t HexLenCodeSize(uint32_t v) noexcept {
  if (v < 0x80) return 2;
  if (v < 0x100) return 4;
  if (v < 0x10000) return 6;
  if (v < 0x1000000) return 8;
  return 10;
}

// Common core of the two counted readers. At most 2 + 2n characters are read,
// all within `remaining`.
bool ParseHexLenCounted(const char*& cursor, int32_t& remaining, uint32_t& value, bool checkFits) noexcept {
  int32_t r = remaining;
  if (r < 2) return false;
  const char* p = cursor;
  const int c = HexPair(p);
  if (c < 0) return false;
  p += 2;
  r -= 2;
  uint32_t v;
  if (c <= 0x80) {
    v = static_cast<uint32_t>(c);
  } else {
    const int n = c - 0x80;
    // Checked before the loop, since HexPair reads without a bound of its own.
    if (2 * n > r) return false;
    r -= 2 * n;
    v = 0;
    for (int i = 0; i < n; ++i, p += 2) {
      const int b = HexPair(p);
      if (b < 0) return false;
      v = (v << 8) | static_cast<uint32_t>(b);
    }
  }
  // r no longer counts the code itself, so "05abc" fails: 5 characters are announced and 3 remain.
  if (checkFits && v > static_cast<uint32_t>(r)) return false;
  cursor = p;
  remaining = r;
  value = v;
  return true;
}

}  // namespace

std::string HexLenToText(uint32_t v) {
  std::string s;
  AppendHexLen(s, v);
  return s;
}

std::string HexLenToTextNonNeg(int32_t v) { return HexLenToText(v > 0 ? static_cast<uint32_t>(v) : 0u); }

void AppendHexLen(std::string& out, uint32_t v) {
  out.reserve(out.size() + HexLenCodeSize(v));
  if (v < 0x80) {
    AppendHexBytes(out, v, 1);
    return;
  }
  // Takes the first pair back out of the size: 300 has size 6, so 6 / 2 - 1 = 2 bytes and the code
  // "82012C".
  const int bytes = static_cast<int>(HexLenCodeSize(v) / 2 - 1);
  out += '8';
  out += static_cast<char>('0' + bytes);
  AppendHexBytes(out, v, bytes);
}

std::string MakeHexLenField(std::string_view content) {
  const uint32_t len = static_cast<uint32_t>(content.size());
  std::string s;
  s.reserve(HexLenCodeSize(len) + content.size());
  AppendHexLen(s, len);
  s += content;
  return s;
}

std::string MakeTagHexLenField(char tag, std::string_view content) {
  if (content.empty()) return {};
  const uint32_t len = static_cast<uint32_t>(content.size());
  std::string s;
  s.reserve(1 + HexLenCodeSize(len) + content.size());
  s += tag;
  AppendHexLen(s, len);
  s += content;
  return s;
}

std::string MakeTagHexLenFieldW(char tag, std::u16string_view content) {
  if (content.empty()) return {};
  return MakeTagHexLenField(tag, EncodeUtf8(content));
}

// Decodes like ParseHexLenCounted but takes its bound from a pointer. A first pair up to "80" is
// the value itself.
bool ParseHexLen(const char*& cursor, const char* end, uint32_t& value) noexcept {
  const char* p = cursor;
  if (end - p < 2) return false;
  const int c = HexPair(p);
  if (c < 0) return false;
  p += 2;
  uint32_t v = static_cast<uint32_t>(c);
  if (c > 0x80) {
    const int n = c - 0x80;
    if (end - p < 2 * n) return false;
    v = 0;
    for (int i = 0; i < n; ++i, p += 2) {
      const int b = HexPair(p);
      if (b < 0) return false;
      v = (v << 8) | static_cast<uint32_t>(b);
    }
  }
  cursor = p;
  value = v;
  return true;
}

bool ParseHexLenChecked(const char*& cursor, int32_t& remaining, uint32_t& value) noexcept {
  return ParseHexLenCounted(cursor, remaining, value, true);
}

bool ParseHexLenNumber(const char*& cursor, int32_t& remaining, uint32_t& value) noexcept {
  return ParseHexLenCounted(cursor, remaining, value, false);
}

bool HexBufToUInt32(const char* buf, int32_t length, uint32_t& value) {
  uint32_t v = 0;
  for (int32_t i = 0; i < length; ++i) {
    const int d = HexValue(buf[i]);
    if (d < 0) return false;
    // Tested before the shift, while the top digit can still be seen. Leading zeros do not count
    // towards the limit, so "000000001" gives 1.
    if (v > 0x0FFFFFFFu) throw Exception("Integer overflow");
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  value = v;
  return true;
}

std::u16string TrimTruncate(std::u16string_view text, int32_t n) {
  std::u16string s = TrimW(text);
  if (n < 0) n = 0;
  if (s.size() > static_cast<size_t>(n)) s.resize(static_cast<size_t>(n));
  // The cut can leave a blank at the new end: "ab cd" with n = 3 becomes "ab " and then "ab".
  return TrimW(s);
}

std::string BuildU8TFRecord(uint8_t clientType, std::u16string_view email, std::u16string_view operatorName,
                            std::u16string_view password, std::u16string_view bandChannel,
                            std::u16string_view description, std::u16string_view city,
                            std::u16string_view country, std::u16string_view networkName) {
  // The parameters are not in tag order: password comes fourth but is tag 1, and country is
  // written before city. Lengths are cut in UTF-16 units before encoding, so a field may hold more
  // bytes than its limit.
  std::string s = std::to_string(clientType);
  s += MakeTagHexLenFieldW('0', email);
  s += MakeTagHexLenFieldW('1', password);
  s += MakeTagHexLenFieldW('2', TrimTruncate(operatorName, 50));
  s += MakeTagHexLenFieldW('3', TrimTruncate(bandChannel, 36));
  s += MakeTagHexLenFieldW('4', TrimTruncate(description, 70));
  s += MakeTagHexLenFieldW('5', TrimTruncate(country, 64));
  s += MakeTagHexLenFieldW('6', TrimTruncate(city, 64));
  s += MakeTagHexLenFieldW('7', TrimTruncate(networkName, 32));
  return s;
}
