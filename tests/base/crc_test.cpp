/*
 * Checks the 16-bit and 32-bit CRC functions against fixed results, and that the first argument
 * carries a running CRC from one call to the next.
 */
#include <gtest/gtest.h>

#include "base/crc.h"

TEST(Crc, CheckValues) {
  EXPECT_EQ(Crc16Update(0, "123456789", 9), 0xBB3D);
  EXPECT_EQ(Crc32Update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32OfStr(0, "The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Crc, ChainedCallsEqualOneCall) {
  const uint32_t whole = Crc32Update(0, "abc", 3);
  EXPECT_EQ(whole, 0x352441C2u);
  // The finished result for "ab" goes straight back in as the start value for "c".
  EXPECT_EQ(Crc32Update(Crc32Update(0, "ab", 2), "c", 1), whole);
  const uint16_t w16 = Crc16Update(0x1234, "abc", 3);
  EXPECT_EQ(Crc16Update(Crc16Update(0x1234, "ab", 2), "c", 1), w16);
  EXPECT_NE(w16, Crc16Update(0, "abc", 3));
}

TEST(Crc, EmptyInputKeepsStart) {
  EXPECT_EQ(Crc32Update(0x12345678u, "x", 0), 0x12345678u);
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 5), 0x12345678u);
  EXPECT_EQ(Crc16Update(0xBEEF, "x", -1), 0xBEEF);
  EXPECT_EQ(Crc32OfStr(7, ""), 7u);
  EXPECT_EQ(Crc32OfWideStr(7, u""), 7u);
}

TEST(Crc, WideStringIsLowByteFirst) {
  // U+20AC gives AC, then 20; the length is explicit because the bytes include a zero.
  EXPECT_EQ(Crc32OfWideStr(0, u"a\u20AC"), Crc32Update(0, "a\0\xAC\x20", 4));
}
