/*
 * Converts and checks the text forms a network layer handles: host names with non-ASCII labels,
 * IPv4 and IPv6 literals, host and port pairs, and small byte strings. Host names are cut at dots
 * and each label goes through the Punycode pair by itself. The address parsers work on narrow
 * text, and their UTF-16 versions narrow first and call them; TakePartA and TakeTrimmedPartA
 * consume the text part by part for them. Nothing here keeps state between calls.
 */
#include "base/hostname.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include "base/bytebuf.h"
#include "base/charset.h"

// ---- Punycode (RFC 3492) over UTF-16 units taken as code points ----

namespace {

constexpr uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr uint32_t kInitialBias = 72, kInitialN = 128;
constexpr uint32_t kMaxCodePoint = 0xFFFF;
constexpr uint32_t kMaxInt = 0xFFFFFFFFu;
constexpr std::string_view kAcePrefix = "xn--";

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Digit value of c, kBase when c is not a digit.
uint32_t DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return kBase;
}

// Chooses the bias for the next number from the size of the last one. Delta is damped, more
// strongly the first time, then divided by 35 until it is at most 455, and each division adds 36.
// For delta 745 with 6 points and first_time, 745 / 700 is 1 and the result 36 * 1 / 39 is 0.
uint32_t Adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

// Copies the ASCII units, then adds the others in ascending order of value, each as the distance
// the decoder has to count. "bücher" keeps "bcher", has a delta of (252 - 128) * 6 + 1 = 745 and
// becomes "bcher-kva". On false, output is left as it was.
bool PunycodeEncode(std::u16string_view input, std::string& output) {
  std::string out;
  for (char16_t c : input)
    if (c < 0x80) out.push_back(static_cast<char>(c));
  const uint32_t b = static_cast<uint32_t>(out.size());
  uint32_t h = b;
  if (b > 0) out.push_back('-');
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  const uint32_t total = static_cast<uint32_t>(input.size());
  while (h < total) {
    // Finds the smallest value not yet written; h < total guarantees there is one.
    uint32_t m = kMaxInt;
    for (char16_t c : input)
      if (c >= n && c < m) m = c;
    // The division on the right side tests the product for overflow without computing it.
    if (m - n > (kMaxInt - delta) / (h + 1)) return false;
    delta += (m - n) * (h + 1);
    n = m;
    for (char16_t c : input) {
      if (c < n) {
        if (++delta == 0) return false;
      }
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          // The threshold is k - bias held between 1 and 26. The decoder computes the same one,
          // and a digit below it ends the number.
          uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  output = std::move(out);
  return true;
}

bool PunycodeDecode(std::string_view input, std::u16string& output) {
  std::u16string out;
  // The last dash separates, as the plain part may contain dashes itself: "a-b-xyz" has "a-b" in
  // front.
  const std::size_t delim = input.rfind('-');
  const std::size_t basic = delim == std::string_view::npos ? 0 : delim;
  for (std::size_t j = 0; j < basic; ++j) {
    if (static_cast<uint8_t>(input[j]) >= 0x80) return false;
    out.push_back(static_cast<char16_t>(input[j]));
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  // The delimiter is consumed only after at least one basic code point; a
  // leading '-' is read as a digit (and refused).
  for (std::size_t in = basic > 0 ? basic + 1 : 0; in < input.size();) {
    uint32_t oldi = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= input.size()) return false;
      uint32_t digit = DecodeDigit(input[in++]);
      if (digit >= kBase) return false;
      if (digit > (kMaxInt - i) / w) return false;
      i += digit * w;
      uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return false;
      w *= kBase - t;
    }
    uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = Adapt(i - oldi, len, oldi == 0);
    // i counts insert positions over all code points: each full round of len raises n by one, and
    // the remainder is the index. In "bcher-kva", 745 / 6 = 124 gives 128 + 124 = 252 and 745 % 6
    // = 1, so "ü" goes in after "b".
    if (i / len > kMaxCodePoint - n) return false;
    n += i / len;
    i %= len;
    if (n > kMaxCodePoint) return false;
    out.insert(out.begin() + i, static_cast<char16_t>(n));
    ++i;
  }
  output = std::move(out);
  return true;
}

std::string HostToAscii(std::u16string_view host) {
  std::string r;
  r.reserve(host.size() + 8);
  std::size_t start = 0;
  // The "<=" lets a name that ends in a dot yield one last empty label, so "a." comes back as
  // "a.".
  while (start <= host.size()) {
    std::size_t dot = host.find(u'.', start);
    std::u16string_view label =
        host.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start);
    std::string enc;
    // A label of basic code points only (an empty one included) and one that
    // cannot be encoded are copied. Testing the units themselves rather than
    // "encoding one byte longer than the label" also catches a label such as
    // U+0080 "a", whose encoding "a-a" has that length too.
    const bool basic_only =
        std::all_of(label.begin(), label.end(), [](char16_t c) { return c < 0x80; });
    if (basic_only || !PunycodeEncode(label, enc)) {
      r += UnicodeToAnsiRaw(label);
    } else {
      r += kAcePrefix;
      r += enc;
    }
    if (dot == std::u16string_view::npos) break;
    r.push_back('.');
    start = dot + 1;
  }
  return r;
}

// A label that fails to decode is kept in its written form, prefix included. The prefix is
// compared with case, so "XN--" labels are copied too, as is a bare "xn--".
std::u16string HostToUnicode(std::string_view host) {
  std::u16string r;
  r.reserve(host.size());
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t dot = host.find('.', start);
    std::string_view label =
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::u16string dec;
    if (label.size() > kAcePrefix.size() && label.substr(0, kAcePrefix.size()) == kAcePrefix &&
        PunycodeDecode(label.substr(kAcePrefix.size()), dec))
      r += dec;
    else
      r += AnsiToUnicodeRaw(label);
    if (dot == std::string_view::npos) break;
    r.push_back(u'.');
    start = dot + 1;
  }
  return r;
}

// ---- IP literals ----

namespace {

// Decimal 0..255 of digits only; leading zeros are free ("0010" is 10).
bool ParseOctet(std::string_view s, uint8_t& out) {
  if (s.empty()) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return false;
  }
  out = static_cast<uint8_t>(v);
  return true;
}

// Hexadecimal 0..FFFF (leading zeros allowed).
bool ParseHexGroup(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<uint32_t>(c - 'A' + 10);
    else
      return false;
    v = v * 16 + d;
    if (v > 0xFFFF) return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// Three parts are taken at dots and what remains must be the fourth, so "1.2.3" fails on an empty
// octet and "1.2.3.4.5" on the dot in "4.5". Spaces around a part are accepted. out may be partly
// written on false.
bool ParseIPv4A(std::string_view s, uint8_t out[4]) {
  std::string rest(s);
  for (int i = 0; i < 3; ++i) {
    if (!ParseOctet(TakeTrimmedPartA(rest, "."), out[i])) return false;
  }
  return ParseOctet(rest, out[3]);
}

bool IsIPv4TextA(std::string_view s) {
  uint8_t b[4];
  return ParseIPv4A(s, b);
}

// Units above 255 become '?', so that no unit's low byte can pass for a digit.
bool ParseIPv4(std::u16string_view s, uint8_t out[4]) { return ParseIPv4A(DefaultWideToAnsi(s), out); }

// The lenient counterpart of ParseIPv4A: it gives four bytes for whatever text comes in. A part
// that is empty or not all digits gives 0, and larger numbers keep their low byte, so "1.300.x"
// gives 1, 44, 0, 0.
std::string IPv4TextToBytesA(std::string_view s) {
  std::string rest(s), r;
  for (int i = 0; i < 4; ++i) {
    std::string part = i < 3 ? TakePartA(rest, ".") : rest;
    uint32_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    r.push_back(static_cast<char>(ok ? (v & 0xFF) : 0));
  }
  return r;
}

std::u16string NormalizeIpText(std::u16string_view s, bool keep_mapped, int& family) {
  family = 0;
  if (s.empty()) return {};
  char text[INET6_ADDRSTRLEN];
  uint8_t v4[4];
  if (ParseIPv4(s, v4)) {
    if (inet_ntop(AF_INET, v4, text, sizeof text) == nullptr) return std::u16string(s);
    family = 4;
    return AnsiToUnicodeRaw(text);
  }
  std::string narrow = DefaultWideToAnsi(s);
  uint8_t v6[16];
  // inet_pton reads up to the first NUL: a text with one inside is no literal.
  if (narrow.find('\0') != std::string::npos || inet_pton(AF_INET6, narrow.c_str(), v6) != 1)
    return std::u16string(s);
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!keep_mapped && std::memcmp(v6, kMappedPrefix, 12) == 0) {
    if (inet_ntop(AF_INET, v6 + 12, text, sizeof text) == nullptr) return std::u16string(s);
    family = 4;
    return AnsiToUnicodeRaw(text);
  }
  if (inet_ntop(AF_INET6, v6, text, sizeof text) == nullptr) return std::u16string(s);
  family = 6;
  return AnsiToUnicodeRaw(text);
}

std::u16string NormalizeAnyAddrText(std::u16string_view s) {
  if (s == u"::0") return u"::";
  if (s == u"[::0]") return u"[::]";
  return std::u16string(s);
}

// A colon in the host marks IPv6, which needs brackets to keep the port apart: "::1" and "80" give
// "[::1]:80". A host already in brackets is not wrapped again.
std::u16string JoinHostPort(std::u16string_view host, std::u16string_view port) {
  std::u16string r;
  if (host.find(u':') != std::u16string_view::npos) {
    std::u16string h = NormalizeAnyAddrText(host);
    if (h.find(u'[') != std::u16string::npos) {
      r = h + u":";
    } else {
      r = u"[" + h + u"]:";
    }
  } else {
    r = std::u16string(host) + u":";
  }
  r += port;
  return r;
}

void AppendHostPort(TStringBldU& b, std::u16string_view host, std::u16string_view port) {
  StrBldAdd(b, JoinHostPort(host, port));
}

bool IsIPv6TextA(std::string_view s) {
  if (s == "::") return true;
  std::string rest(s);
  int parts = 0, empty_parts = 0;
  std::string last;
  while (!rest.empty()) {
    last = TakeTrimmedPartA(rest, ":");
    if (last.empty()) {
      // The empty part before a leading colon is not counted, so "::1" has one gap, while
      // "1::2::3" has two and fails.
      if (parts > 0) ++empty_parts;
    } else {
      uint16_t g;
      std::size_t pct = last.find('%');
      if (pct == std::string::npos) {
        if (!ParseHexGroup(last, g)) return false;
      } else if (!rest.empty()) {
        return false;  // a zone belongs to the last part only
      } else if (!ParseHexGroup(std::string_view(last).substr(0, pct), g) ||
                 !ParseHexGroup(std::string_view(last).substr(pct + 1), g)) {
        return false;
      }
    }
    ++parts;
    if (empty_parts > 1 || parts > 8) return false;
  }
  if (last.empty()) return false;
  // One group without a colon, such as "12", is a number and no address.
  return !(parts == 1 && empty_parts == 0);
}

bool IsIPv6Text(std::u16string_view s) { return IsIPv6TextA(DefaultWideToAnsi(s)); }

// Writes "::" out in full so that the parser meets eight groups. The fewer colons, the more zeros
// go in: "::1" has 2 colons, becomes "0::1" and takes 6 zeros, giving "0:0:0:0:0:0:0:1". More than
// seven colons give an empty text.
std::string ExpandIPv6TextA(std::string_view s) {
  std::ptrdiff_t colons = CountByteA(s, ':');
  if (colons > 7) return {};
  std::string t(s);
  if (!t.empty() && t.front() == ':') t.insert(t.begin(), '0');
  if (!t.empty() && t.back() == ':') t.push_back('0');
  std::string fill;
  for (std::ptrdiff_t i = 0; i < 8 - colons; ++i) fill += ":0";
  fill += ":";
  return ReplaceAllA(t, "::", fill);
}

// The groups are gathered first and stored at the end, so a bad group or a ninth one leaves out
// all zero. Missing groups at the end count as 0, and an "@" part ends the address with the groups
// before it kept.
void ParseIPv6A(uint8_t out[16], std::string_view s) {
  std::memset(out, 0, 16);
  std::string rest = ExpandIPv6TextA(s);
  uint16_t groups[8] = {};
  int n = 0;
  while (!rest.empty()) {
    if (n == 8) return;  // a ninth part
    std::string part = TakePartA(rest, ":");
    if (part == "@") break;
    if (part.empty()) {
      groups[n++] = 0;
      continue;
    }
    if (!ParseHexGroup(part, groups[n])) return;
    ++n;
  }
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
}

// Shortens the longest run of zero groups to "::", even a run of one, and drops leading zeros in
// the other groups.
std::string FormatIPv6A(const uint8_t addr[16]) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((addr[2 * i] << 8) | addr[2 * i + 1]);
  int best_start = -1, best_len = 0, cur_start = -1, cur_len = 0;
  for (int i = 0; i < 8; ++i) {
    if (g[i] == 0) {
      if (cur_len == 0) cur_start = i;
      ++cur_len;
      // Strictly greater, so the first of two equally long runs is the one shortened.
      if (cur_len > best_len) {
        best_len = cur_len;
        best_start = cur_start;
      }
    } else {
      cur_len = 0;
    }
  }
  if (best_len == 8) return "::0";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string r;
  for (int i = 0; i < 8;) {
    if (i == best_start) {
      // The group before has already written one colon, so a run further in adds just the second.
      r += i == 0 ? "::" : ":";
      i += best_len;
      continue;
    }
    char buf[5];
    int n = 0;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 15;
      if (d != 0 || started || shift == 0) {
        buf[n++] = kHex[d];
        started = true;
      }
    }
    r.append(buf, static_cast<std::size_t>(n));
    if (i < 7) r.push_back(':');
    ++i;
  }
  return r;
}

std::u16string FormatIPv6(const uint8_t addr[16]) { return AnsiToUnicodeRaw(FormatIPv6A(addr)); }

// ---- ASCII tests, case mapping, raw copies ----

bool IsAscii7Buf(const void* buf, std::ptrdiff_t length) noexcept {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (std::ptrdiff_t i = 0; i < length; ++i)
    if (p[i] & 0x80) return false;
  return true;
}

bool IsAscii7A(std::string_view s) noexcept {
  return IsAscii7Buf(s.data(), static_cast<std::ptrdiff_t>(s.size()));
}

std::u16string AsciiLowerCaseU(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

std::u16string AsciiUpperCaseU(std::u16string_view s) {
  std::u16string r(s);
  for (char16_t& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

std::string AsciiUpperCaseA(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

// Keeps the low byte of each unit, so U+0141 turns into "A"; ParseIPv4 narrows with
// DefaultWideToAnsi instead for that reason.
std::string UnicodeToAnsiRaw(std::u16string_view s) {
  std::string r(s.size(), '\0');
  NarrowCopyBuf(reinterpret_cast<uint8_t*>(r.data()), s.data(), static_cast<std::ptrdiff_t>(s.size()));
  return r;
}

std::u16string AnsiToUnicodeRaw(std::string_view s) {
  return BufToUnicodeRaw(s.data(), static_cast<std::ptrdiff_t>(s.size()));
}

std::u16string BufToUnicodeRaw(const void* buf, std::ptrdiff_t length) {
  if (buf == nullptr || length <= 0) return {};
  std::u16string r(static_cast<std::size_t>(length), u'\0');
  WidenCopyBuf(r.data(), static_cast<const uint8_t*>(buf), length);
  return r;
}

// Returns the place after the last byte written, so copies can be chained. dest needs room for
// count bytes; no terminator is added.
uint8_t* NarrowCopyBuf(uint8_t* dest, const char16_t* src, std::ptrdiff_t count) noexcept {
  for (std::ptrdiff_t i = 0; i < count; ++i) *dest++ = static_cast<uint8_t>(src[i] & 0xFF);
  return dest;
}

char16_t* WidenCopyBuf(char16_t* dest, const uint8_t* src, std::ptrdiff_t count) noexcept {
  for (std::ptrdiff_t i = 0; i < count; ++i) *dest++ = src[i];
  return dest;
}

// ---- Byte-text helpers of the socket layer ----

void PauseMs(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string PackWord16BE(uint16_t v) {
  return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// pos is 0-based and both bytes must be inside s. The result 0 therefore stands for a stored zero
// as well as for a position out of range. The casts to uint8_t stop a signed char from spreading
// its sign bits.
uint16_t UnpackWord16BE(std::string_view s, std::ptrdiff_t pos) noexcept {
  if (pos < 0 || static_cast<std::size_t>(pos) + 1 >= s.size()) return 0;
  return static_cast<uint16_t>((static_cast<uint8_t>(s[pos]) << 8) | static_cast<uint8_t>(s[pos + 1]));
}

std::string PackLong32BE(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xFF),
                     static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string TrimSpacesLeftA(std::string_view s) {
  std::size_t b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string() : std::string(s.substr(b));
}

std::string TrimSpacesRightA(std::string_view s) {
  std::size_t e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

// Strips the space character alone; tabs and line ends stay. Once b is found, e exists too.
std::string TrimSpacesA(std::string_view s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// Without the delimiter this and PartAfterA both return the whole text: "host" cut at ":" is
// "host" either way.
std::string PartBeforeA(std::string_view s, std::string_view delim) {
  std::size_t at = delim.empty() ? std::string_view::npos : s.find(delim);
  return std::string(at == std::string_view::npos ? s : s.substr(0, at));
}

std::string PartAfterA(std::string_view s, std::string_view delim) {
  std::size_t at = delim.empty() ? std::string_view::npos : s.find(delim);
  return std::string(at == std::string_view::npos ? s : s.substr(at + delim.size()));
}

// Consumes s from the front: "a:b" gives "a" and leaves "b", then gives "b" and leaves nothing,
// which ends loops that run until s is empty. A delimiter at the very end yields no further empty
// part in such loops.
std::string TakePartA(std::string& s, std::string_view delim) {
  std::size_t at = delim.empty() ? std::string::npos : s.find(delim);
  std::string part;
  if (at == std::string::npos) {
    part.swap(s);
    s.clear();
  } else {
    part = s.substr(0, at);
    s.erase(0, at + delim.size());
  }
  return part;
}

std::string TakeTrimmedPartA(std::string& s, std::string_view delim) {
  std::string part = TrimSpacesA(TakePartA(s, delim));
  s = TrimSpacesA(s);
  return part;
}

std::string ReplaceAllA(std::string_view s, std::string_view search, std::string_view replacement) {
  if (search.empty() || s.empty()) return std::string(s);
  std::string r;
  std::size_t from = 0;
  // The search goes on after the match in s, so inserted text is not searched again, even when it
  // contains the search text.
  for (std::size_t at; (at = s.find(search, from)) != std::string_view::npos; from = at + search.size()) {
    r.append(s.substr(from, at - from));
    r.append(replacement);
  }
  r.append(s.substr(from));
  return r;
}

std::ptrdiff_t FindLineBreakA(std::string_view s, std::string& line_break) {
  std::size_t at = s.find_first_of("\r\n");
  if (at == std::string_view::npos) {
    line_break.clear();
    return -1;
  }
  // A pair counts as one break in either order, "\r\n" or "\n\r"; "\n\n" is two breaks, and just
  // the first is returned.
  char other = s[at] == '\r' ? '\n' : '\r';
  if (at + 1 < s.size() && s[at + 1] == other)
    line_break.assign(s.substr(at, 2));
  else
    line_break.assign(1, s[at]);
  return static_cast<std::ptrdiff_t>(at);
}

std::ptrdiff_t CountByteA(std::string_view s, char b) noexcept {
  std::ptrdiff_t n = 0;
  for (char c : s)
    if (c == b) ++n;
  return n;
}

void StreamWriteTextA(std::ostream& stream, std::string_view s) {
  stream.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// The first 64 characters of alphabet are the digits and a 65th, when present, is the padding; an
// alphabet shorter than 64 gives an empty result.
std::string EncodeBase64With(std::string_view data, std::string_view alphabet) {
  if (alphabet.size() < 64) return {};
  const bool pad = alphabet.size() >= 65;
  std::string r;
  r.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  std::size_t i = 0, n = data.size();
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    r.push_back(alphabet[(v >> 18) & 63]);
    r.push_back(alphabet[(v >> 12) & 63]);
    r.push_back(alphabet[(v >> 6) & 63]);
    r.push_back(alphabet[v & 63]);
  }
  // Left-over bytes are filled up with zero bits: with the standard alphabet "M" gives "TQ==", and
  // "Ma" in the other branch gives "TWE=".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    r.push_back(alphabet[(v >> 18) & 63]);
    r.push_back(alphabet[(v >> 12) & 63]);
    if (pad) r.append(2, alphabet[64]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    r.push_back(alphabet[(v >> 18) & 63]);
    r.push_back(alphabet[(v >> 12) & 63]);
    r.push_back(alphabet[(v >> 6) & 63]);
    if (pad) r.push_back(alphabet[64]);
  }
  return r;
}

std::string EncodeBase64(std::string_view data) {
  return EncodeBase64With(data, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
}
