#pragma once
// Small number and text routines used everywhere: strict integer parsers, digit
// and integer writers, trims of 8-bit text and counted spans, the boolean word
// parser, the log escaper, hex text, the IPv6 presence test and the stderr
// redirection used around chatty library calls. Plain functions without state.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Raised by ParseDigits for a byte that is not a decimal digit.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// Strict integer parsers: leading blanks (codes 1..32, or 0..32 for counted
// spans) are skipped, then an optional sign and one or more digits up to the
// end; the whole range of the type is accepted. value is written on success only.
bool TryStrToInt32A(const char* s, int32_t& value) noexcept;
inline bool TryStrToInt32A(const std::string& s, int32_t& value) noexcept {
  return TryStrToInt32A(s.c_str(), value);
}
inline bool TryStrToInt32Raw(const std::string& s, int32_t& value) noexcept {
  return TryStrToInt32A(s.c_str(), value);
}
// Ends at the view's end or at the first zero unit.
bool TryStrToInt32W(std::u16string_view s, int32_t& value) noexcept;
bool TryBufToInt32(const char* buf, std::ptrdiff_t length, int32_t& value) noexcept;
bool TryStrToInt64W(std::u16string_view s, int64_t& value) noexcept;
bool TryBufToInt64(const char* buf, std::ptrdiff_t length, int64_t& value) noexcept;

// Writes exactly width digits of |value|, zero-filled, higher digits dropped;
// returns the position after the last digit (buf itself for width <= 0).
char* PutDigitsA(char* buf, int32_t value, int width) noexcept;
inline char* PutDigitsRaw(char* buf, int32_t value, int width) noexcept {
  return PutDigitsA(buf, value, width);
}
char16_t* PutDigitsW(char16_t* buf, int32_t value, int width) noexcept;
// The same as a new string; empty for width <= 0.
std::u16string DigitsToStrW(int32_t value, int width);
// Decimal text ending before a NUL at buf[size - 1]; size := character count;
// returns the first character. Throws Exception("Buffer too small").
char* IntToDecBuf(char* buf, int32_t value, int& size);
std::string IntToStrA(int32_t value);
inline std::string IntToStrRaw(int32_t value) { return IntToStrA(value); }
std::u16string IntToStrW(int32_t value);
std::string Int64ToStrA(int64_t value);
std::u16string Int64ToStrW(int64_t value);
// value := decimal number of the span (mod 2^32); throws EConvertError("Not
// digit character"); returns buf + length. length <= 0 leaves value alone.
const char* ParseDigits(const char* buf, std::ptrdiff_t length, uint32_t& value);

// True when a byte below 32 other than TAB occurs.
bool HasControlChars(const void* buf, std::ptrdiff_t length) noexcept;
// True when any byte is not zero.
bool IsBufferNonZero(const void* buf, std::ptrdiff_t length) noexcept;

// 8-bit trims; a blank is any byte up to 32.
std::string TrimA(std::string_view s);
inline std::string TrimRaw(std::string_view s) { return TrimA(s); }
// Without leading code units up to 32.
std::u16string TrimLeftW(std::u16string_view s);
// Moves cursor past leading blanks and drops trailing ones from length;
// returns the new length (0 for an empty or negative length).
std::ptrdiff_t TrimBuf(const char*& cursor, std::ptrdiff_t& length) noexcept;
std::ptrdiff_t TrimLeftBuf(const char*& cursor, std::ptrdiff_t& length) noexcept;

// A number (non-zero = true) or, upper-cased, TRUE/YES/ON/T/Y or
// FALSE/NO/OFF/F/N; blanks are not removed. b is written on success only.
bool TryStrToBoolW(std::u16string_view s, bool& b) noexcept;

// Units below 32, DEL, C1 (U+0080..U+009F), the bidirectional controls
// (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069), the line and
// paragraph separators and the backslash become "\x" and four upper-case
// hex digits; all else, other letters included, stays as it is.
std::u16string EscapeControlChars(std::u16string_view s);
// True when /proc/net/if_inet6 exists.
bool IsIPv6Available() noexcept;
// Two upper-case hex digits.
std::string ByteToHex(uint8_t b);
// Leading units up to 32 skipped, then hex digits only (at least one, at most
// 32 significant bits); v is written on success only.
bool TryHexToUInt32W(std::u16string_view s, uint32_t& v) noexcept;

// Option value handed to the charset converter, which ignores it.
using TConverterOption = const void*;
inline TConverterOption NoConverterOption() noexcept { return nullptr; }

// Puts /dev/null on descriptor 2; returns the saved descriptor or -1 (then
// nothing changed). Process-wide: call before threads start or around
// single-threaded library calls.
int RedirectStderrToNull() noexcept;
// The same with the named file (created, truncated, append mode, 0666 & ~umask).
int RedirectStderrToFile(const std::string& file_name) noexcept;
// Saved >= 0 becomes descriptor 2 again and is closed; negative does nothing.
void RestoreStderr(int saved) noexcept;

// Display names of one device list, in list order.
using TDeviceNamesList = std::vector<std::u16string>;

// Shared constant texts.
inline constexpr std::string_view kMatchAllPattern = "*";
inline constexpr std::u16string_view kKeyLogReopenLog = u"LogReopenLog";
inline constexpr std::u16string_view kStopCommandText = u"STOP COMMAND";
inline constexpr std::u16string_view kAbortingText = u"Aborting ...";
