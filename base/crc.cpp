/*
 * Folds bytes into a running CRC-16 or CRC-32 register, so a caller can feed data in pieces by
 * passing each result as the next start. Both string forms go through Crc32Update.
 */
#include "base/crc.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Advances one byte value through eight shifts: for i = 128 seven plain shifts leave 1, and
    // the eighth yields 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace

uint16_t Crc16Update(uint16_t start, const void* data, std::ptrdiff_t length) noexcept {
  if (data == nullptr || length <= 0) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  uint16_t reg = start;
  for (std::ptrdiff_t i = 0; i < length; ++i) {
    uint8_t b = p[i];
    for (int k = 0; k < 8; ++k) {
      bool low = ((reg ^ b) & 1) != 0;
      reg = static_cast<uint16_t>(reg >> 1);
      if (low) reg ^= 0xA001;
      b >>= 1;
    }
  }
  return reg;
}

uint32_t Crc32Update(uint32_t start, const void* data, std::ptrdiff_t length) noexcept {
  if (data == nullptr || length <= 0) return start;
  const auto* p = static_cast<const uint8_t*>(data);
  // The complement here undoes the one applied on return, so a second call continues as if both
  // pieces were one buffer.
  uint32_t reg = ~start;
  for (std::ptrdiff_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kCrc32Table[(reg ^ p[i]) & 0xFF];
  return ~reg;
}

uint32_t Crc32OfStr(uint32_t start, std::string_view s) noexcept {
  return Crc32Update(start, s.data(), static_cast<std::ptrdiff_t>(s.size()));
}

uint32_t Crc32OfWideStr(uint32_t start, std::u16string_view s) noexcept {
  uint32_t reg = start;
  for (char16_t c : s) {
    const uint8_t bytes[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    reg = Crc32Update(reg, bytes, 2);
  }
  return reg;
}
