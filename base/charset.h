#pragma once
// Conversion between UTF-16 program text and bytes: the system charset (from
// LANG/LANGUAGE/MM_CHARSET, fixed at start-up), the output charset, UTF-8, and
// TAnsiUnicodeConverter bound to one named charset. All real work is iconv;
// every path falls back to the default conversions (unit < 256 as that byte,
// else "?"; byte as the unit of the same value), so no conversion fails.
// Module functions open a descriptor per call and are safe in any thread; a
// converter belongs to one thread at a time.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/numbers.h"

class EAnsiUnicodeConverterError : public Exception {
 public:
  using Exception::Exception;
};
class EAnsiUnicodeConverterInvalidCharsetName : public EAnsiUnicodeConverterError {
 public:
  using EAnsiUnicodeConverterError::EAnsiUnicodeConverterError;
};

// System and console charset names; written once by InitSystemCharset.
extern std::string SysCharsetName;
extern std::string OutCharsetName;
// Sets both names from LANG, LANGUAGE, MM_CHARSET ("UTF-8" when none). Runs at
// static initialisation; callable again (before threads start) after the
// environment changed.
void InitSystemCharset();

// The default 8-bit conversion; the way back is AnsiToUnicodeRaw (base/hostname.h).
std::string DefaultWideToAnsi(std::u16string_view s);

std::string WideToSys(std::u16string_view s);
std::string WideToSysOut(std::u16string_view s);
std::string IconvWideToUtf8(std::u16string_view s);
std::u16string SysToWide(std::string_view s);
std::u16string IconvUtf8ToWide(std::string_view s);
std::u16string IconvUtf8BufToWide(const void* buf, std::ptrdiff_t length);

// Conversion table for system texts: entries 2 (SysToWide) and 3 (WideToSys)
// are the ones callers use; the others pass 8-bit text through.
struct TSysTextConv {
  std::string (*AnsiToAnsi1)(std::string_view);
  std::string (*AnsiToAnsi2)(std::string_view);
  std::u16string (*SysToWide)(std::string_view);
  std::string (*WideToSys)(std::u16string_view);
  std::string (*AnsiToAnsi3)(std::string_view);
};
extern const TSysTextConv SysTextConv;

// Charset primitives: 0 on success, else errno (output then holds the default
// conversion). An empty input gives an empty output and 0.
int WideToCharset(std::u16string_view s, std::string& out, const std::string& charset);
int CharsetToWide(std::string_view s, std::u16string& out, const std::string& charset);
int CharsetBufToWide(const void* buf, std::ptrdiff_t length, std::u16string& out,
                     const std::string& charset);

// A converter bound to one charset; "BIN" means one byte per character.
// Owned by one thread at a time.
class TAnsiUnicodeConverter {
 public:
  TAnsiUnicodeConverter() = default;
  ~TAnsiUnicodeConverter();
  TAnsiUnicodeConverter(const TAnsiUnicodeConverter&) = delete;
  TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter&) = delete;

  // Accepted and ignored.
  void IgnoreOption(TConverterOption) noexcept {}
  // Trims and upper-cases name and opens it; the same name again does
  // nothing. Throws EAnsiUnicodeConverterInvalidCharsetName when iconv
  // cannot open it (the converter then uses the default conversions).
  void SetCharset(std::u16string_view name);
  std::u16string AnsiToUnicode(std::string_view s);
  std::u16string BufToUnicode(const void* buf, std::ptrdiff_t length);
  std::string UnicodeToAnsi(std::u16string_view s);

  bool IsOpen() const noexcept { return is_open_; }
  bool BinMode() const noexcept { return bin_mode_; }
  const std::string& CharsetNameA() const noexcept { return name_a_; }
  const std::u16string& CharsetNameW() const noexcept { return name_w_; }

 private:
  void Close() noexcept;

  void* encoder_ = reinterpret_cast<void*>(-1);  // iconv_t, UTF-16LE -> charset
  void* decoder_ = reinterpret_cast<void*>(-1);  // iconv_t, charset -> UTF-16LE
  bool is_open_ = false;
  bool bin_mode_ = false;
  std::string name_a_;
  std::u16string name_w_;
};

// Opens name in a throw-away converter; on failure with a non-empty context
// the message becomes context + ": " + message.
void ValidateCharsetName(std::u16string_view name, std::u16string_view context,
                         TConverterOption option = NoConverterOption());
// Throws EAnsiUnicodeConverterInvalidCharsetName("Invalid or unknown charset name: <name>").
[[noreturn]] void RaiseInvalidCharsetName(std::u16string_view name);
