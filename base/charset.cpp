#include "base/charset.h"

#include <iconv.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "base/hostname.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

// The UTF-16 side of every iconv descriptor: 16-bit little-endian units.
// glibc's "UNICODELITTLE" is UCS-2, which refuses surrogate pairs: one
// character beyond U+FFFF would send the whole text to the fallback.
constexpr const char* kWideName = "UTF-16LE";
const iconv_t kClosed = reinterpret_cast<iconv_t>(-1);

std::string SystemCharsetFromEnvironment() {
  std::string v = GetEnvNoCase("LANG");
  if (v.empty()) v = GetEnvNoCase("LANGUAGE");
  if (v.empty()) v = GetEnvNoCase("MM_CHARSET");
  std::size_t dot = v.find('.');
  if (dot != std::string::npos) v.erase(0, dot + 1);
  // "de_DE.ISO-8859-15@euro": the modifier names no charset; drop it.
  std::size_t at = v.find('@');
  if (at != std::string::npos) v.erase(at);
  if (v.empty()) v = "UTF-8";
  return v;
}

// UTF-16 units as little-endian bytes (the memory itself on LE hosts).
std::string WideBytes(std::u16string_view s) {
  std::string b(s.size() * 2, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(b.data(), s.data(), b.size());
  } else {
    for (std::size_t i = 0; i < s.size(); ++i) {
      b[2 * i] = static_cast<char>(s[i] & 0xFF);
      b[2 * i + 1] = static_cast<char>(s[i] >> 8);
    }
  }
  return b;
}

std::u16string WideFromBytes(const char* p, std::size_t bytes) {
  std::u16string r(bytes / 2, u'\0');
  for (std::size_t i = 0; i < r.size(); ++i)
    r[i] = static_cast<char16_t>(static_cast<uint8_t>(p[2 * i]) | (static_cast<uint8_t>(p[2 * i + 1]) << 8));
  return r;
}

// Writes the shift-state reset sequence after buf[0..used), growing buf once
// when it has no room; used moves past it. 0 or the errno of the failure.
int FlushShiftState(iconv_t cd, std::string& buf, std::size_t& used) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    char* outp = buf.data() + used;
    std::size_t outleft = buf.size() - used;
    std::size_t rc = iconv(cd, nullptr, nullptr, &outp, &outleft);
    used = static_cast<std::size_t>(outp - buf.data());
    if (rc != static_cast<std::size_t>(-1)) return 0;
    if (errno != E2BIG) break;
    buf.resize(buf.size() + 16);
  }
  return errno != 0 ? errno : E2BIG;
}

// UTF-16 -> 8-bit through cd. Unrepresentable units become '?'. Returns 0,
// or -1 with out untouched.
int IconvFromWide(iconv_t cd, std::u16string_view s, std::string& out) {
  if (cd == kClosed) {
    out = DefaultWideToAnsi(s);
    return 0;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial shift state
  std::string in = WideBytes(s);
  char* inp = in.data();
  std::size_t inleft = in.size();
  std::string buf(in.size() * 6 + 6, '\0');
  std::size_t used = 0;
  auto grow = [&](std::size_t extra) { buf.resize(buf.size() + extra); };
  while (inleft > 0) {
    char* outp = buf.data() + used;
    std::size_t outleft = buf.size() - used;
    std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    used = static_cast<std::size_t>(outp - buf.data());
    if (rc != static_cast<std::size_t>(-1)) break;
    // A lone surrogate is unconvertible (EILSEQ), and so is a high surrogate
    // cut off by the end of the text (EINVAL): one '?' each.
    if (errno == EILSEQ || errno == EINVAL) {
      if (buf.size() - used < 1) grow(6);
      buf[used++] = '?';
      std::size_t skip = inleft < 2 ? inleft : 2;
      inp += skip;
      inleft -= skip;
    } else if (errno == E2BIG) {
      grow(inleft * 6 + 6);
    } else {
      return -1;
    }
  }
  if (FlushShiftState(cd, buf, used) != 0) return -1;
  buf.resize(used);
  out = std::move(buf);
  return 0;
}

// 8-bit -> UTF-16 through cd. Returns 0 or the errno of the failure (an
// invalid or cut byte sequence); out is set on success only.
int IconvBufToWide(iconv_t cd, const void* data, std::ptrdiff_t length, std::u16string& out) {
  if (cd == kClosed) {
    out = BufToUnicodeRaw(data, length);
    return 0;
  }
  if (data == nullptr || length <= 0) {
    out.clear();
    return 0;
  }
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char* inp = const_cast<char*>(static_cast<const char*>(data));  // iconv takes char**
  std::size_t inleft = static_cast<std::size_t>(length);
  std::string buf((inleft * 3 + 5) * 2, '\0');
  std::size_t used = 0;
  while (inleft > 0) {
    char* outp = buf.data() + used;
    std::size_t outleft = buf.size() - used;
    std::size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    used = static_cast<std::size_t>(outp - buf.data());
    if (rc != static_cast<std::size_t>(-1)) break;
    if (errno != E2BIG) return errno;
    buf.resize(buf.size() + (inleft * 3 + 5) * 2);
  }
  if (int e = FlushShiftState(cd, buf, used); e != 0) return e;
  out = WideFromBytes(buf.data(), used);
  return 0;
}

std::string PassAnsi(std::string_view s) { return std::string(s); }

}  // namespace

std::string SysCharsetName;
std::string OutCharsetName;

void InitSystemCharset() {
  SysCharsetName = SystemCharsetFromEnvironment();
  OutCharsetName = SysCharsetName;
}

namespace {
// Runs before main (and so before any thread) in this library's start-up.
[[maybe_unused]] const bool kSystemCharsetReady = (InitSystemCharset(), true);
}  // namespace

const TSysTextConv SysTextConv = {PassAnsi, PassAnsi, SysToWide, WideToSys, PassAnsi};

std::string DefaultWideToAnsi(std::u16string_view s) {
  std::string r(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) r[i] = s[i] < 256 ? static_cast<char>(s[i]) : '?';
  return r;
}

int WideToCharset(std::u16string_view s, std::string& out, const std::string& charset) {
  if (s.empty()) {
    out.clear();
    return 0;
  }
  iconv_t cd = iconv_open(charset.c_str(), kWideName);
  if (cd == kClosed) {
    int e = errno;
    out = DefaultWideToAnsi(s);
    return e != 0 ? e : EINVAL;
  }
  int rc = IconvFromWide(cd, s, out);
  iconv_close(cd);
  if (rc != 0) out = DefaultWideToAnsi(s);
  return rc;
}

int CharsetBufToWide(const void* buf, std::ptrdiff_t length, std::u16string& out,
                     const std::string& charset) {
  if (buf == nullptr || length <= 0) {
    out.clear();
    return 0;
  }
  iconv_t cd = iconv_open(kWideName, charset.c_str());
  if (cd == kClosed) {
    int e = errno;
    out = BufToUnicodeRaw(buf, length);
    return e != 0 ? e : EINVAL;
  }
  int rc = IconvBufToWide(cd, buf, length, out);
  iconv_close(cd);
  if (rc != 0) out = BufToUnicodeRaw(buf, length);
  return rc;
}

int CharsetToWide(std::string_view s, std::u16string& out, const std::string& charset) {
  return CharsetBufToWide(s.data(), static_cast<std::ptrdiff_t>(s.size()), out, charset);
}

namespace {
// The primitives already leave the default conversion in the output on failure.
std::string WideVia(std::u16string_view s, const std::string& charset) {
  std::string r;
  WideToCharset(s, r, charset);
  return r;
}

std::u16string BufVia(const void* buf, std::ptrdiff_t length, const std::string& charset) {
  std::u16string r;
  CharsetBufToWide(buf, length, r, charset);
  return r;
}
}  // namespace

std::string WideToSys(std::u16string_view s) { return WideVia(s, SysCharsetName); }
std::string WideToSysOut(std::u16string_view s) { return WideVia(s, OutCharsetName); }
std::string IconvWideToUtf8(std::u16string_view s) { return WideVia(s, "UTF-8"); }

std::u16string SysToWide(std::string_view s) {
  return BufVia(s.data(), static_cast<std::ptrdiff_t>(s.size()), SysCharsetName);
}

std::u16string IconvUtf8ToWide(std::string_view s) {
  return BufVia(s.data(), static_cast<std::ptrdiff_t>(s.size()), "UTF-8");
}

std::u16string IconvUtf8BufToWide(const void* buf, std::ptrdiff_t length) {
  return BufVia(buf, length, "UTF-8");
}

// ---- TAnsiUnicodeConverter ----

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() { Close(); }

void TAnsiUnicodeConverter::Close() noexcept {
  if (encoder_ != kClosed) iconv_close(static_cast<iconv_t>(encoder_));
  if (decoder_ != kClosed) iconv_close(static_cast<iconv_t>(decoder_));
  encoder_ = kClosed;
  decoder_ = kClosed;
  is_open_ = false;
}

void TAnsiUnicodeConverter::SetCharset(std::u16string_view name) {
  std::u16string upper = AsciiUpperCaseU(TrimW(name));
  if (upper == name_w_) return;
  Close();
  bin_mode_ = false;
  // The name is kept only once it is in effect, so that a failed name is not
  // mistaken for an open one by a later call with the same name.
  name_w_.clear();
  name_a_.clear();
  std::string narrow = UnicodeToAnsiRaw(upper);
  if (upper == u"BIN") {
    bin_mode_ = true;
  } else {
    iconv_t enc = iconv_open(narrow.c_str(), kWideName);
    if (enc == kClosed) RaiseInvalidCharsetName(name);
    iconv_t dec = iconv_open(kWideName, narrow.c_str());
    if (dec == kClosed) {
      iconv_close(enc);
      RaiseInvalidCharsetName(name);
    }
    encoder_ = enc;
    decoder_ = dec;
    is_open_ = true;
  }
  name_w_ = std::move(upper);
  name_a_ = std::move(narrow);
}

std::u16string TAnsiUnicodeConverter::BufToUnicode(const void* buf, std::ptrdiff_t length) {
  if (bin_mode_ || !is_open_) return BufToUnicodeRaw(buf, length);
  std::u16string r;
  if (IconvBufToWide(static_cast<iconv_t>(decoder_), buf, length, r) != 0)
    return BufToUnicodeRaw(buf, length);
  return r;
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(std::string_view s) {
  return BufToUnicode(s.data(), static_cast<std::ptrdiff_t>(s.size()));
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(std::u16string_view s) {
  if (!is_open_ || s.empty()) return DefaultWideToAnsi(s);
  std::string r;
  if (IconvFromWide(static_cast<iconv_t>(encoder_), s, r) != 0) return DefaultWideToAnsi(s);
  return r;
}

void ValidateCharsetName(std::u16string_view name, std::u16string_view context, TConverterOption option) {
  TAnsiUnicodeConverter conv;
  conv.IgnoreOption(option);
  try {
    conv.SetCharset(name);
  } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
    if (context.empty()) throw;
    throw EAnsiUnicodeConverterInvalidCharsetName(EncodeUtf8(context) + ": " + e.what());
  }
}

void RaiseInvalidCharsetName(std::u16string_view name) {
  throw EAnsiUnicodeConverterInvalidCharsetName("Invalid or unknown charset name: " + EncodeUtf8(name));
}
