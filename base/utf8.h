#pragma once
// UTF-8 <-> UTF-16 without iconv: the standard encoder and decoder, the
// system's own lenient decoder for received bytes (stops at the first fault and
// keeps what it decoded), and byte-length counters. Plain functions, no state.
#include <cstddef>
#include <string>
#include <string_view>

// Standard UTF-16 -> UTF-8; surrogate pairs are combined, a lone surrogate
// becomes U+FFFD.
std::string EncodeUtf8(std::u16string_view s);
// Standard UTF-8 -> UTF-16; characters above U+FFFF become surrogate pairs,
// each malformed sequence becomes one U+FFFD.
std::u16string DecodeUtf8(std::string_view s);
// Lenient decoder: stops at a stray byte, a missing continuation byte or a cut
// sequence and returns what was decoded before it. Overlong forms and encoded
// surrogates are taken as they are. Never more units than input bytes.
std::u16string Utf8BufToWide(const void* buf, std::ptrdiff_t length);
std::u16string Utf8ToWide(std::string_view s);
// Bytes taken by the first count characters of buf (whole length when it holds
// fewer; 0 for count <= 0).
std::ptrdiff_t Utf8CharsByteLen(const void* buf, std::ptrdiff_t length, std::ptrdiff_t count) noexcept;
// UTF-8 bytes of s counting every unit by itself (1, 2 or 3; a surrogate 3).
std::ptrdiff_t WideUtf8Length(std::u16string_view s) noexcept;
// True when s holds a surrogate that is not part of a high-low pair: such a
// unit has no UTF-8 form, so it would not read back as written.
bool HasLoneSurrogate(std::u16string_view s) noexcept;
// 3 when buf begins with the UTF-8 byte-order mark EF BB BF, else 0.
std::ptrdiff_t Utf8BomLength(const void* buf, std::ptrdiff_t length) noexcept;
