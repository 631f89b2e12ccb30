#pragma once
// Leaf routines under the text, buffer and line-reading code: scans of byte and
// code-unit buffers (the LF scan serves every socket line reader), counted
// comparisons, decimal writers into caller buffers without allocation, and the
// case-insensitive environment lookup. None throws; only the string-returning
// ones allocate.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// First LF byte in buf[0..count), nullptr when none or count <= 0.
const uint8_t* ScanLF(const uint8_t* buf, std::ptrdiff_t count) noexcept;
const char* ScanLF(const char* buf, std::ptrdiff_t count) noexcept;
// First byte equal to b, nullptr when none.
const uint8_t* CharScanA(uint8_t b, const uint8_t* buf, std::ptrdiff_t count) noexcept;
const char* CharScanA(char b, const char* buf, std::ptrdiff_t count) noexcept;
// First code unit equal to c, nullptr when none.
const char16_t* ScanWideChar(const char16_t* buf, char16_t c, std::ptrdiff_t count) noexcept;
// 0 when the first count bytes are equal, else a[i] - b[i] (unsigned bytes) at
// the first difference.
int CompareBytes(const void* a, const void* b, std::ptrdiff_t count) noexcept;
std::ptrdiff_t CountByteInBuf(const void* buf, std::ptrdiff_t count, uint8_t b) noexcept;
std::ptrdiff_t CountUnitInBuf(const char16_t* buf, std::ptrdiff_t count, char16_t c) noexcept;
// s gets length len (>= 0) and, when buf is not null, a copy of its bytes
// (zero bytes otherwise).
void SetStrFromBuf(std::string& s, const void* buf, std::ptrdiff_t len);
inline void SetStrFromBufRaw(std::string& s, const void* buf, std::ptrdiff_t len) {
  SetStrFromBuf(s, buf, len);
}

// Decimal text written right-aligned before a NUL at buf[size - 1]; returns the
// first character and sets size to the character count. The buffer must hold
// 12 elements for 32-bit values and 21 for 64-bit values.
char* Int32ToDecBufA(int32_t value, char* buf, int& size) noexcept;
char16_t* Int32ToDecBufW(int32_t value, char16_t* buf, int& size) noexcept;
char16_t* Int64ToDecBufW(int64_t value, char16_t* buf, int& size) noexcept;

// Number of entries of the process environment.
int EnvCount() noexcept;
// Entry `index` (from 0) as "name=value"; empty when out of range.
std::string EnvString(int index);
// Value of the first entry whose name equals name ignoring ASCII case; empty
// when none.
std::string GetEnvNoCase(std::string_view name);
