#pragma once
// The two checksums: bitwise CRC-16/ARC (reflected 0xA001, no final inversion)
// and table-driven CRC-32 of IEEE 802.3 whose result chains into the next call
// (start 0 gives zlib's crc32). Pure functions; the table is built at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

// CRC-16 register after data; start when length <= 0 or data is null.
uint16_t Crc16Update(uint16_t start, const void* data, std::ptrdiff_t length) noexcept;
// Chained CRC-32 after data; start when length <= 0 or data is null.
uint32_t Crc32Update(uint32_t start, const void* data, std::ptrdiff_t length) noexcept;
uint32_t Crc32OfStr(uint32_t start, std::string_view s) noexcept;
// Over the code units as bytes, low byte first.
uint32_t Crc32OfWideStr(uint32_t start, std::u16string_view s) noexcept;
