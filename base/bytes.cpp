/*
 * Scans, counts and compares raw buffers, writes decimal numbers into caller memory and reads the
 * process environment. The byte scans share one memchr helper, and the decimal writers share one
 * template that fills the buffer from its end. A zero or negative count is treated as an empty
 * buffer throughout. The environment functions walk the live environ array on each call and cache
 * nothing.
 */
#include "base/bytes.h"

#include <cstring>
#include <type_traits>

// POSIX leaves this declaration to the program. A null pointer ends the array.
extern char** environ;

namespace {

// memchr scans many bytes per step (vector loads) and returns the first match;
// on line lengths it is several times faster than a word-at-a-time loop
// (bench/scan.cpp).
const uint8_t* ScanByte(uint8_t b, const uint8_t* p, std::ptrdiff_t count) noexcept {
  // A negative count cast to size_t would become huge and send memchr far past the buffer.
  if (p == nullptr || count <= 0) return nullptr;
  return static_cast<const uint8_t*>(std::memchr(p, b, static_cast<std::size_t>(count)));
}

// On entry size is the buffer's capacity, on return the number of characters without the NUL, so
// it must be set again before each call.
template <typename Char, typename Int>
Char* IntToDecBuf(Int value, Char* buf, int& size) noexcept {
  using U = std::make_unsigned_t<Int>;
  Char* p = buf + size - 1;
  *p = 0;
  bool neg = value < 0;
  // Two's complement negation in the unsigned type also covers the most
  // negative value, whose magnitude has no signed form.
  U mag = neg ? static_cast<U>(U(0) - static_cast<U>(value)) : static_cast<U>(value);
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    *--p = static_cast<Char>('0' + mag % 10);
    mag /= 10;
  } while (mag != 0);
  if (neg) *--p = static_cast<Char>('-');
  // For -45 in 12 elements the NUL is at index 11 and the minus at 8, so the size is 12 - 1 - 8 =
  // 3.
  size = static_cast<int>(buf + size - 1 - p);
  return p;
}

}  // namespace

const uint8_t* ScanLF(const uint8_t* buf, std::ptrdiff_t count) noexcept {
  return ScanByte(0x0A, buf, count);
}

const char* ScanLF(const char* buf, std::ptrdiff_t count) noexcept {
  return reinterpret_cast<const char*>(ScanByte(0x0A, reinterpret_cast<const uint8_t*>(buf), count));
}

const uint8_t* CharScanA(uint8_t b, const uint8_t* buf, std::ptrdiff_t count) noexcept {
  return ScanByte(b, buf, count);
}

const char* CharScanA(char b, const char* buf, std::ptrdiff_t count) noexcept {
  return reinterpret_cast<const char*>(
      ScanByte(static_cast<uint8_t>(b), reinterpret_cast<const uint8_t*>(buf), count));
}

const char16_t* ScanWideChar(const char16_t* buf, char16_t c, std::ptrdiff_t count) noexcept {
  if (buf == nullptr) return nullptr;
  for (std::ptrdiff_t i = 0; i < count; ++i)
    if (buf[i] == c) return buf + i;
  return nullptr;
}

int CompareBytes(const void* a, const void* b, std::ptrdiff_t count) noexcept {
  const auto* pa = static_cast<const uint8_t*>(a);
  const auto* pb = static_cast<const uint8_t*>(b);
  // Returns the exact difference, where memcmp promises only its sign; 0x80 against 0x01 gives
  // 127.
  for (std::ptrdiff_t i = 0; i < count; ++i)
    if (pa[i] != pb[i]) return int(pa[i]) - int(pb[i]);
  return 0;
}

std::ptrdiff_t CountByteInBuf(const void* buf, std::ptrdiff_t count, uint8_t b) noexcept {
  const auto* p = static_cast<const uint8_t*>(buf);
  std::ptrdiff_t n = 0;
  for (std::ptrdiff_t i = 0; i < count; ++i)
    if (p[i] == b) ++n;
  return n;
}

std::ptrdiff_t CountUnitInBuf(const char16_t* buf, std::ptrdiff_t count, char16_t c) noexcept {
  std::ptrdiff_t n = 0;
  for (std::ptrdiff_t i = 0; i < count; ++i)
    if (buf[i] == c) ++n;
  return n;
}

void SetStrFromBuf(std::string& s, const void* buf, std::ptrdiff_t len) {
  if (len <= 0) {
    s.clear();
    return;
  }
  if (buf != nullptr)
    s.assign(static_cast<const char*>(buf), static_cast<std::size_t>(len));
  else
    s.assign(static_cast<std::size_t>(len), '\0');
}

char* Int32ToDecBufA(int32_t value, char* buf, int& size) noexcept {
  return IntToDecBuf<char, int32_t>(value, buf, size);
}

char16_t* Int32ToDecBufW(int32_t value, char16_t* buf, int& size) noexcept {
  return IntToDecBuf<char16_t, int32_t>(value, buf, size);
}

char16_t* Int64ToDecBufW(int64_t value, char16_t* buf, int& size) noexcept {
  return IntToDecBuf<char16_t, int64_t>(value, buf, size);
}

int EnvCount() noexcept {
  int n = 0;
  if (environ != nullptr)
    while (environ[n] != nullptr) ++n;
  return n;
}

std::string EnvString(int index) {
  // Each call counts the whole array again, so a loop over all indexes takes quadratic time.
  if (index < 0 || index >= EnvCount()) return {};
  return environ[index];
}

std::string GetEnvNoCase(std::string_view name) {
  if (environ == nullptr) return {};
  // Folds ASCII letters only, so the result does not depend on the locale.
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    // Comparing lengths first rules out prefix matches and keeps the index into name within range
    // in the loop below.
    if (eq == std::string_view::npos || eq != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < eq && same; ++i) same = upper(entry[i]) == upper(name[i]);
    // Only the first '=' separates, so "A=b=c" yields "b=c". A variable set to nothing looks the
    // same as a missing one.
    if (same) return std::string(entry.substr(eq + 1));
  }
  return {};
}
