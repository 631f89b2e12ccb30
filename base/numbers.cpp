/*
 * Converts numbers to and from text, trims and checks buffers, escapes text for display and
 * redirects standard error. The signed decimal readers differ in how they find the end of the text
 * and skip leading blanks, then share ParseSignedDigits for the range check; the boolean reader
 * builds on the 64-bit one. Readers that return bool write their result only on success, so a
 * caller's preset default survives a failure. A redirect returns a saved descriptor that
 * RestoreStderr takes back.
 */
#include "base/numbers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <type_traits>

#include "base/bytes.h"
#include "base/hostname.h"

namespace {

// Parses [sign] digits from p to end with an exact range check. Leading
// blanks have already been skipped.
template <typename Int, typename Char>
bool ParseSignedDigits(const Char* p, const Char* end, Int& value) noexcept {
  using U = std::make_unsigned_t<Int>;
  bool neg = false;
  if (p < end && (*p == Char('+') || *p == Char('-'))) {
    neg = *p == Char('-');
    ++p;
  }
  if (p >= end) return false;
  // The negative side reaches one further: -2147483648 fits 32 bits while 2147483648 is refused.
  const U limit = neg ? U(std::numeric_limits<Int>::max()) + 1 : U(std::numeric_limits<Int>::max());
  U acc = 0;
  for (; p < end; ++p) {
    if (*p < Char('0') || *p > Char('9')) return false;
    U d = static_cast<U>(*p - Char('0'));
    // Tests acc * 10 + d <= limit without computing it, as that could wrap. With a limit of
    // 2147483647 and acc at 214748364, d = 7 passes, while d = 8 gives 214748363 on the right and
    // fails.
    if (acc > (limit - d) / 10) return false;
    acc = acc * 10 + d;
  }
  // Negated as unsigned, because the magnitude of the lowest value has no signed form.
  value = neg ? static_cast<Int>(U(0) - acc) : static_cast<Int>(acc);
  return true;
}

// NUL-terminated and UTF-16 forms: codes 1..32 are skipped; a NUL ends the text.
template <typename Int, typename Char>
bool ParseTerminated(const Char* p, const Char* end, Int& value) noexcept {
  const Char* stop = p;
  while (stop < end && *stop != Char(0)) ++stop;
  while (p < stop && static_cast<uint32_t>(*p) <= 32) ++p;
  return ParseSignedDigits<Int, Char>(p, stop, value);
}

// Counted forms: codes 0..32 are skipped.
template <typename Int>
bool ParseCounted(const char* p, std::ptrdiff_t length, Int& value) noexcept {
  if (p == nullptr || length <= 0) return false;
  const char* end = p + length;
  while (p < end && static_cast<uint8_t>(*p) <= 32) ++p;
  // A NUL is no end mark here: before the number it is skipped as a blank, after a digit it makes
  // the parse fail, as a trailing blank does.
  return ParseSignedDigits<Int, char>(p, end, value);
}

template <typename Char>
Char* PutDigits(Char* buf, int32_t value, int width) noexcept {
  if (width <= 0) return buf;
  // Taken as unsigned, so the lowest int32_t can be negated without overflow; the sign is not
  // written.
  uint32_t mag = value < 0 ? uint32_t(0) - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // Fills from the right and stops at width: 7 in width 3 gives 007, and 1234 gives 234. No NUL is
  // added.
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<Char>('0' + mag % 10);
    mag /= 10;
  }
  return buf + width;
}

}  // namespace

bool TryStrToInt32A(const char* s, int32_t& value) noexcept {
  if (s == nullptr) return false;
  const char* end = s;
  while (*end != 0) ++end;
  return ParseTerminated<int32_t, char>(s, end, value);
}

bool TryStrToInt32W(std::u16string_view s, int32_t& value) noexcept {
  return ParseTerminated<int32_t, char16_t>(s.data(), s.data() + s.size(), value);
}

bool TryBufToInt32(const char* buf, std::ptrdiff_t length, int32_t& value) noexcept {
  return ParseCounted<int32_t>(buf, length, value);
}

bool TryStrToInt64W(std::u16string_view s, int64_t& value) noexcept {
  return ParseTerminated<int64_t, char16_t>(s.data(), s.data() + s.size(), value);
}

bool TryBufToInt64(const char* buf, std::ptrdiff_t length, int64_t& value) noexcept {
  return ParseCounted<int64_t>(buf, length, value);
}

char* PutDigitsA(char* buf, int32_t value, int width) noexcept { return PutDigits(buf, value, width); }

char16_t* PutDigitsW(char16_t* buf, int32_t value, int width) noexcept {
  return PutDigits(buf, value, width);
}

std::u16string DigitsToStrW(int32_t value, int width) {
  if (width <= 0) return {};
  std::u16string r(static_cast<std::size_t>(width), u'0');
  PutDigitsW(r.data(), value, width);
  return r;
}

char* IntToDecBuf(char* buf, int32_t value, int& size) {
  char tmp[12];
  int n = sizeof tmp;
  Int32ToDecBufA(value, tmp, n);
  // size comes in as the capacity and leaves as the text length; the 1 is for the terminator.
  if (n + 1 > size) throw Exception("Buffer too small");
  // The text is set against the end of the buffer: for -42 and a size of 10, n is 3, so it starts
  // at buf + 6 and its terminator is at buf + 9.
  char* first = buf + size - 1 - n;
  for (int i = 0; i <= n; ++i) first[i] = tmp[sizeof tmp - 1 - n + i];
  size = n;
  return first;
}

std::string IntToStrA(int32_t value) {
  char buf[12];
  int n = sizeof buf;
  const char* p = Int32ToDecBufA(value, buf, n);
  return std::string(p, static_cast<std::size_t>(n));
}

std::u16string IntToStrW(int32_t value) {
  char16_t buf[12];
  int n = 12;
  const char16_t* p = Int32ToDecBufW(value, buf, n);
  return std::u16string(p, static_cast<std::size_t>(n));
}

std::string Int64ToStrA(int64_t value) {
  char16_t buf[21];
  int n = 21;
  const char16_t* p = Int64ToDecBufW(value, buf, n);
  // Narrowing each unit loses nothing, since only digits and a minus sign occur.
  return std::string(p, p + n);
}

std::u16string Int64ToStrW(int64_t value) {
  char16_t buf[21];
  int n = 21;
  const char16_t* p = Int64ToDecBufW(value, buf, n);
  return std::u16string(p, static_cast<std::size_t>(n));
}

const char* ParseDigits(const char* buf, std::ptrdiff_t length, uint32_t& value) {
  if (length <= 0) return buf;
  uint32_t v = 0;
  for (std::ptrdiff_t i = 0; i < length; ++i) {
    char c = buf[i];
    if (c < '0' || c > '9') throw EConvertError("Not digit character");
    v = v * 10u + static_cast<uint32_t>(c - '0');
  }
  // Set after the last digit, so a throw leaves value as it was; so does an empty buffer.
  value = v;
  return buf + length;
}

// A tab passes, as do DEL and bytes from 128 up, so UTF-8 text is not flagged; a NUL is.
bool HasControlChars(const void* buf, std::ptrdiff_t length) noexcept {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (std::ptrdiff_t i = 0; i < length; ++i)
    if (p[i] < 32 && p[i] != 9) return true;
  return false;
}

bool IsBufferNonZero(const void* buf, std::ptrdiff_t length) noexcept {
  if (buf == nullptr || length <= 0) return false;
  const auto* p = static_cast<const uint8_t*>(buf);
  std::ptrdiff_t i = 0;
  for (; length - i >= 4; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    if (w != 0) return true;
  }
  for (; i < length; ++i)
    if (p[i] != 0) return true;
  return false;
}

// The casts to uint8_t keep bytes from 128 up: as signed char they would be negative and count as
// blanks.
std::string TrimA(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<uint8_t>(s[b]) <= 32) ++b;
  while (e > b && static_cast<uint8_t>(s[e - 1]) <= 32) --e;
  return std::string(s.substr(b, e - b));
}

std::u16string TrimLeftW(std::u16string_view s) {
  std::size_t b = 0;
  while (b < s.size() && s[b] <= 32) ++b;
  return std::u16string(s.substr(b));
}

std::ptrdiff_t TrimLeftBuf(const char*& cursor, std::ptrdiff_t& length) noexcept {
  if (length <= 0) {
    length = 0;
    return 0;
  }
  while (length > 0 && static_cast<uint8_t>(*cursor) <= 32) {
    ++cursor;
    --length;
  }
  return length;
}

std::ptrdiff_t TrimBuf(const char*& cursor, std::ptrdiff_t& length) noexcept {
  if (TrimLeftBuf(cursor, length) == 0) return 0;
  while (length > 0 && static_cast<uint8_t>(cursor[length - 1]) <= 32) --length;
  return length;
}

bool TryStrToBoolW(std::u16string_view s, bool& b) noexcept {
  int64_t n;
  // Numbers come first and may have leading blanks, so " 0" is false and "-3" true; a word must
  // match whole, so " yes" is refused.
  if (TryStrToInt64W(s, n)) {
    b = n != 0;
    return true;
  }
  std::u16string u;
  try {
    // The copy may fail to allocate, and an exception leaving a noexcept function would end the
    // program.
    u = AsciiUpperCaseU(s);
  } catch (...) {
    return false;
  }
  static constexpr std::u16string_view kTrue[] = {u"TRUE", u"YES", u"ON", u"T", u"Y"};
  static constexpr std::u16string_view kFalse[] = {u"FALSE", u"NO", u"OFF", u"F", u"N"};
  for (auto w : kTrue)
    if (u == w) {
      b = true;
      return true;
    }
  for (auto w : kFalse)
    if (u == w) {
      b = false;
      return true;
    }
  return false;
}

namespace {

// The units a terminal or a text viewer acts on rather than shows: C0, DEL,
// C1, the line and paragraph separators, and the marks, embeddings,
// overrides and isolates that reorder the text around them.
bool IsUnitToEscape(char16_t c) noexcept {
  // The backslash is escaped as well, so text that already holds \x0009 comes out as \x005Cx0009
  // and cannot pass for an escaped tab.
  return c < 32 || c == u'\\' || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::u16string EscapeControlChars(std::u16string_view s) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string r;
  r.reserve(s.size());
  for (char16_t c : s) {
    if (IsUnitToEscape(c)) {
      r += u"\\x";
      r.push_back(kHex[(c >> 12) & 15]);
      r.push_back(kHex[(c >> 8) & 15]);
      r.push_back(kHex[(c >> 4) & 15]);
      r.push_back(kHex[c & 15]);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

bool IsIPv6Available() noexcept { return access("/proc/net/if_inet6", F_OK) == 0; }

std::string ByteToHex(uint8_t b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{kHex[b >> 4], kHex[b & 15]};
}

bool TryHexToUInt32W(std::u16string_view s, uint32_t& v) noexcept {
  std::size_t i = 0;
  while (i < s.size() && s[i] <= 32) ++i;
  if (i >= s.size()) return false;
  uint32_t acc = 0;
  for (; i < s.size(); ++i) {
    // There is no prefix form: the x of "0x1F" is refused, and so is a trailing blank.
    char16_t c = s[i];
    uint32_t d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else
      return false;
    if (acc >> 28) return false;  // the shift would lose significant bits
    acc = (acc << 4) | d;
  }
  v = acc;
  return true;
}

namespace {
int RedirectStderrTo(const char* path, int flags) noexcept {
  // Saved before anything changes, so a failure below leaves stderr alone. Close-on-exec keeps the
  // copy out of programs started later.
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) return -1;
  int fd = open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    close(saved);
    return -1;
  }
  // dup2 does not carry over close-on-exec, so descriptor 2 stays open in started programs.
  if (dup2(fd, 2) < 0) {
    close(fd);
    close(saved);
    return -1;
  }
  close(fd);
  return saved;
}
}  // namespace

int RedirectStderrToNull() noexcept { return RedirectStderrTo("/dev/null", O_WRONLY); }

int RedirectStderrToFile(const std::string& file_name) noexcept {
  // Old content is dropped at opening; O_APPEND then puts each write at the file's current end,
  // even with other writers.
  return RedirectStderrTo(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND);
}

void RestoreStderr(int saved) noexcept {
  // Lets the -1 of a failed redirect be passed straight in.
  if (saved < 0) return;
  dup2(saved, 2);
  close(saved);
}
