/*
 * Converts text between UTF-8 bytes and UTF-16 units by bit arithmetic, and measures or checks
 * text without converting it. The two decoders differ in how they treat faults: the strict one
 * puts in U+FFFD and goes on, the lenient one ends there. Both hand finished code points to one
 * helper that splits the large ones into surrogate pairs. No state is kept between calls, so a
 * sequence split over two buffers is not joined.
 */
#include "base/utf8.h"

#include <cstdint>

std::string EncodeUtf8(std::u16string_view s) {
  std::string r;
  // Three bytes per unit is the worst case, as a surrogate pair takes four bytes for two units.
  r.reserve(s.size() * 3);
  for (std::size_t i = 0; i < s.size(); ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
        ++i;
      } else {
        c = 0xFFFD;  // a lone surrogate has no UTF-8 form
      }
    }
    if (c < 0x80) {
      r.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      r.push_back(static_cast<char>(0xC0 | (c >> 6)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      r.push_back(static_cast<char>(0xE0 | (c >> 12)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      r.push_back(static_cast<char>(0xF0 | (c >> 18)));
      r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return r;
}

namespace {
// Needs c <= 0x10FFFF, which both callers check first; a larger value would push the first unit
// out of the high surrogate range. A surrogate value passes through as one unit.
void PushCodePoint(std::u16string& r, uint32_t c) {
  if (c < 0x10000) {
    r.push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    r.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    r.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}
}  // namespace

std::u16string DecodeUtf8(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    }
    int len;
    uint32_t c, min;
    // C0 and C1 could only start overlong forms of ASCII, and F5 upwards only values above
    // U+10FFFF, so none of them is taken as a lead byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2; c = b & 0x1F; min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3; c = b & 0x0F; min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4; c = b & 0x07; min = 0x10000;
    } else {
      r.push_back(0xFFFD);
      ++i;
      continue;
    }
    int k = 1;
    while (k < len && i + k < n && (p[i + k] & 0xC0) == 0x80) {
      c = (c << 6) | (p[i + k] & 0x3F);
      ++k;
    }
    // The min test catches overlong forms: E0 80 80 yields 0, below 0x800.
    if (k < len || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      r.push_back(0xFFFD);  // one replacement per malformed sequence
      // Skips only the bytes accepted so far, so the byte that broke the sequence is read afresh:
      // E2 82 41 gives U+FFFD, then "A".
      i += k;
      continue;
    }
    PushCodePoint(r, c);
    i += len;
  }
  return r;
}

std::u16string Utf8BufToWide(const void* buf, std::ptrdiff_t length) {
  std::u16string r;
  // A negative length must not reach reserve, where the cast would make it huge.
  if (buf == nullptr || length <= 0) return r;
  r.reserve(static_cast<std::size_t>(length));
  const auto* p = static_cast<const uint8_t*>(buf);
  std::ptrdiff_t i = 0;
  while (i < length) {
    uint8_t b = p[i];
    if (b < 0x80) {
      r.push_back(b);
      ++i;
      continue;
    }
    int len;
    uint32_t c;
    if ((b & 0xE0) == 0xC0) {
      len = 2; c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3; c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4; c = b & 0x07;
    } else {
      break;  // continuation byte or $F8..$FF in lead position
    }
    // Checked before the loop below, which reads up to len - 1 bytes ahead without a bounds test.
    if (length - i < len) break;  // sequence cut by the end
    int k = 1;
    for (; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) break;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    if (k < len) break;
    // Four bytes give a surrogate pair (two units), values beyond U+10FFFF
    // a replacement unit; either stays within one unit per input byte.
    if (c > 0x10FFFF)
      r.push_back(0xFFFD);
    else
      PushCodePoint(r, c);
    i += len;
  }
  return r;
}

std::u16string Utf8ToWide(std::string_view s) {
  return Utf8BufToWide(s.data(), static_cast<std::ptrdiff_t>(s.size()));
}

std::ptrdiff_t Utf8CharsByteLen(const void* buf, std::ptrdiff_t length, std::ptrdiff_t count) noexcept {
  if (count <= 0 || buf == nullptr || length <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  std::ptrdiff_t chars = 0;
  for (std::ptrdiff_t i = 0; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      // Returning only at the next lead byte keeps the last character's continuation bytes: for 61
      // C3 A9 62 and count 2 the result is 3.
      if (chars == count) return i;  // start of character count + 1
      ++chars;
    }
  }
  return length;
}

std::ptrdiff_t WideUtf8Length(std::u16string_view s) noexcept {
  std::ptrdiff_t n = 0;
  // A valid pair counts 6 here though EncodeUtf8 writes 4, so the result is never below the
  // encoded size.
  for (char16_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
  return n;
}

std::ptrdiff_t Utf8BomLength(const void* buf, std::ptrdiff_t length) noexcept {
  if (buf == nullptr || length < 3) return 0;
  const auto* p = static_cast<const uint8_t*>(buf);
  return p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF ? 3 : 0;
}

bool HasLoneSurrogate(std::u16string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    const char16_t c = s[i];
    if (c < 0xD800 || c > 0xDFFF) continue;
    if (c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      ++i;  // a high-low pair
      continue;
    }
    // Reached by a low surrogate with no high one before it, or a high one at the end or before
    // any other unit.
    return true;
  }
  return false;
}
