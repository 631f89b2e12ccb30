/*
 * Exercises a fixed-size byte ring, a growable NUL-terminated byte buffer and a UTF-16 string
 * builder with GoogleTest. The tests compare contents, counts and exact capacities, so a changed
 * rounding or growth rule fails here. Calls the ring refuses must throw and leave its stored bytes
 * as they were. The buffer and the builder are records handed to free functions, and both must
 * cope with being given text that lies in their own memory.
 */
#include "base/bytebuf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

// A size goes up to the next multiple of 8: 9 becomes 16, while 8 stays. A negative request still
// gives a usable ring of 8 bytes.
TEST(ByteRing, SizeIsRoundedUpToEight) {
  EXPECT_EQ(TZxBufferThreadUnSafe(1).Size(), 8);
  EXPECT_EQ(TZxBufferThreadUnSafe(8).Size(), 8);
  EXPECT_EQ(TZxBufferThreadUnSafe(9).Size(), 16);
  EXPECT_EQ(TZxBufferThreadUnSafe(-3).Size(), 8);
}

TEST(ByteRing, WrapsAndKeepsOrder) {
  TZxBufferThreadUnSafe ring(8);
  const char in[] = "abcdefghijkl";
  char out[16] = {};
  ring.Write(in, 6);
  // "ef" stays behind, so the next six bytes bring the ring to exactly 8: two go after "ef" and
  // four into the room this read has freed.
  ring.Read(out, 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  ring.Write(in + 6, 6);  // wraps at the end of the memory
  EXPECT_EQ(ring.Count(), 8);
  ring.Read(out, 8);
  EXPECT_EQ(std::string(out, 8), "efghijkl");
  // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
  try {
    ring.Read(out, 1);
    ADD_FAILURE() << "no exception";
  } catch (const EZxBufferNotEnoughtData& e) {
    EXPECT_STREQ(e.what(), "Not enough data in buffer");
  }
}

TEST(ByteRing, RefusalsChangeNothing) {
  TZxBufferThreadUnSafe ring(8);
  ring.Write("12345", 5);
  try {
    // Five of the 8 bytes are in use, so 3 are free. A write of 4 must be refused as a whole, not
    // cut down to 3.
    ring.Write("abcd", 4);
    ADD_FAILURE() << "no exception";
  } catch (const EZxBufferNotEnought& e) {  // the free-space error is a kind of it
    EXPECT_STREQ(e.what(), "Not enough free space in buffer");
    EXPECT_NE(dynamic_cast<const EZxBufferNotEnoughtFreeSpace*>(&e), nullptr);
  }
  char out[8] = {};
  EXPECT_THROW(ring.Read(out, 6), EZxBufferNotEnoughtData);
  EXPECT_EQ(ring.Count(), 5);
  // Three bytes fit exactly, and the read of 8 shows that neither refused call stored or consumed
  // a byte.
  ring.Write("678", 3);
  ring.Read(out, 8);
  EXPECT_EQ(std::string(out, 8), "12345678");
  // A count of zero or below is accepted without an exception and needs no valid pointer, even on
  // an empty ring.
  ring.Write(nullptr, 0);
  ring.Read(nullptr, -1);
  EXPECT_EQ(ring.Count(), 0);
}

TEST(ByteRing, EmptiedRingRestartsAtItsStart) {
  // Blocks of 4 in an 8-byte ring: after draining, the next block starts at
  // the beginning again, so a 6-byte write after 2+2 never wraps mid-block.
  TZxBufferThreadUnSafe ring(8);
  char out[8];
  ring.Write("ab", 2);
  ring.Read(out, 2);
  ring.Write("cdefgh", 6);
  ring.Write("ij", 2);
  ring.Read(out, 8);
  EXPECT_EQ(std::string(out, 8), "cdefghij");
  ring.Write("xy", 2);
  // The two unread bytes are dropped, so a read of a single byte must fail afterwards.
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_THROW(ring.Read(out, 1), EZxBufferNotEnoughtData);
}

// Capacity includes the terminating NUL, so 80 bytes hold 79 characters. The 80th character needs
// 81 bytes and moves the buffer on to 128.
TEST(ByteBuf, GrowthRule) {
  TByteBuf b;
  ByteBufInit(b, 10);
  EXPECT_EQ(b.Capacity, 80);
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.Data[0], 0);
  for (int i = 0; i < 79; ++i) ByteBufAddChar(b, 'x');
  EXPECT_EQ(b.Capacity, 80);
  ByteBufAddChar(b, 'y');  // the 80th byte leaves no room for the NUL
  EXPECT_EQ(b.Capacity, 128);
  EXPECT_EQ(b.Length, 80);
  EXPECT_EQ(std::strlen(b.Data), 80u);
  EXPECT_EQ(b.View(), std::string(79, 'x') + "y");

  // A request for 100 fits into the present 128 bytes, so the capacity stays and just the content
  // is dropped.
  ByteBufInit(b, 100);
  EXPECT_EQ(b.Capacity, 128);
  EXPECT_EQ(b.Length, 0);
}

TEST(ByteBuf, AppendersKeepTheNul) {
  TByteBuf b;  // a fresh record allocates on first use
  ByteBufAddInt(b, INT_MIN);
  ByteBufAddChar(b, ' ');
  ByteBufAddInt(b, -5);
  ByteBufAddChar(b, ' ');
  ByteBufAddInt(b, 0);
  ByteBufAddHexByte(b, 0x0A);
  ByteBufAddHexByte(b, 0xFF);
  ByteBufAddCRLF(b);
  EXPECT_STREQ(b.Data, "-2147483648 -5 00AFF\r\n");
  // 11 + 1 + 2 + 1 + 1 characters for the numbers and spaces, 2 + 2 for the hex bytes and 2 for
  // CRLF give 22.
  EXPECT_EQ(b.Length, 22);

  ByteBufDropTrailingCR(b);  // LF last: nothing
  EXPECT_EQ(b.Length, 22);
  // Cutting at 21 removes the LF and leaves its CR last; the CR added next makes two in a row, one
  // for each of the two drop calls.
  ByteBufSetLength(b, 21);
  ByteBufAddChar(b, '\r');
  ByteBufDropTrailingCR(b);
  ByteBufDropTrailingCR(b);  // only one CR goes
  EXPECT_STREQ(b.Data, "-2147483648 -5 00AFF");

  // The result points at the new NUL, from where a caller can go on writing.
  char* nul = ByteBufSetLength(b, 3);
  EXPECT_EQ(nul, b.Data + 3);
  EXPECT_EQ(*nul, 0);
  // Extending moves the end from 3 to 5 and sets a new NUL there. The two bytes in between are not
  // checked.
  ByteBufExtend(b, 2);
  EXPECT_EQ(b.Length, 5);
  EXPECT_EQ(b.Data[5], 0);
  ByteBufExtend(b, 0);
  EXPECT_EQ(b.Length, 5);

  const int32_t cap = b.Capacity;
  ByteBufClear(b);
  EXPECT_EQ(b.Length, 0);
  EXPECT_EQ(b.Capacity, cap);
  EXPECT_STREQ(b.Data, "");
  // The returned pointer is the end of the content after the append: the start of the block for
  // zero bytes, three further on for "abc".
  EXPECT_EQ(ByteBufAddBytes(b, "abc", 0), b.Data);
  EXPECT_EQ(ByteBufAddBytes(b, "abc", 3), b.Data + 3);
  ByteBufFree(b);
  EXPECT_EQ(b.Data, nullptr);
  EXPECT_EQ(b.Capacity, 0);
  ByteBufClear(b);  // harmless on a freed record
}

TEST(ByteBuf, AppendingItsOwnContentWhileGrowing) {
  TByteBuf b;
  ByteBufInit(b, 0);
  ByteBufAddBytes(b, std::string(60, 'a'));
  // The source lies in the block that is being replaced, so its bytes must be copied before that
  // block is released.
  ByteBufAddBytes(b, b.Data, b.Length);  // 120 bytes need a new block
  EXPECT_EQ(b.View(), std::string(120, 'a'));
  ByteBufAddTag(b, b.View().substr(0, 1), b.View().substr(0, 100));
  // The name "a" appears twice, which gives the 2, and the five characters of "<", ">", "</" and
  // ">" give the 5.
  EXPECT_EQ(b.Length, 120 + 100 + 2 + 5);
  EXPECT_EQ(b.View().substr(120, 6), "<a>aaa");
  EXPECT_EQ(b.View().substr(b.Length - 4), "</a>");
}

TEST(ByteBuf, TagAndHexTLV) {
  TByteBuf b;
  ByteBufAddTag(b, "a", "");
  EXPECT_EQ(b.View(), "<a></a>");
  ByteBufClear(b);
  ByteBufAddTag(b, "PW", "secret");
  EXPECT_EQ(b.View(), "<PW>secret</PW>");

  // A value holding the closing tag or a line break would break the tagged text, so it is refused,
  // and the buffer must still hold just the first tag.
  EXPECT_THROW(ByteBufAddTag(b, "PW", "x</PW>"), Exception);
  EXPECT_THROW(ByteBufAddTag(b, "PW", "x\r\n"), Exception);
  EXPECT_EQ(b.View(), "<PW>secret</PW>");

  ByteBufClear(b);
  const std::string v300(300, 'v');
  ByteBufAddHexTLV(b, 'T', v300);
  // The length is written as hex text. 300 is 012C, two bytes, so 82 goes in front of it.
  EXPECT_EQ(b.View(), "T82012C" + v300);
  ByteBufClear(b);
  ByteBufAddHexTLV(b, 'T', "12345");
  ByteBufAddHexTLV(b, 'U', std::string(128, 'u'));
  // Length 5 fits in one byte, 05. Length 128 no longer does and becomes 81 followed by 80, which
  // is 128 in hex.
  EXPECT_EQ(b.View(), "T0512345" "U8180" + std::string(128, 'u'));
}

TEST(ByteBuf, MoveHandsTheMemoryOver) {
  TByteBuf a;
  ByteBufAddBytes(a, "text");
  TByteBuf b(std::move(a));
  EXPECT_EQ(a.Data, nullptr);
  EXPECT_EQ(b.View(), "text");
  TByteBuf c;
  ByteBufInit(c, 10);
  // The target already owns a block here, unlike in the move construction above, and must end up
  // with the moved text.
  c = std::move(b);
  EXPECT_EQ(c.View(), "text");
}

TEST(StringBld, GrowthRule) {
  TStringBldU b;
  StrBldInit(b, 0);
  EXPECT_EQ(b.Capacity, 128);
  EXPECT_EQ(b.Buf.size(), 128u);
  // The builder keeps no place for a terminator, so 128 units fill it completely and the 129th
  // makes it grow.
  for (int i = 0; i < 128; ++i) StrBldAddChar(b, u'x');
  EXPECT_EQ(b.Capacity, 128);
  StrBldAddChar(b, u'y');
  EXPECT_EQ(b.Capacity, 256);
  EXPECT_EQ(b.Buf.size(), 256u);
  EXPECT_EQ(StrBldResult(b), std::u16string(128, u'x') + u"y");
  StrBldInit(b, 1000);
  EXPECT_EQ(b.Len, 0);
  EXPECT_EQ(b.Capacity, 1536);  // 1000 + 500 + 63 rounded down to 64
}

TEST(StringBld, Appenders) {
  TStringBldU b;
  StrBldInit(b, 0);
  StrBldAdd(b, u"RX");
  StrBldAddColonSpace(b);
  StrBldAddInt(b, INT_MIN);
  StrBldAddSpace(b);
  StrBldAddInt64(b, INT64_MAX);
  // An empty text still gets its leading space, which is why two spaces stand before "end" in the
  // expected text.
  StrBldAddSpaced(b, u"");
  StrBldAddSpaced(b, u"end");
  StrBldAdd(b, u"");
  const std::u16string once = u"RX: -2147483648 9223372036854775807  end";
  EXPECT_EQ(StrBldResult(b), once);
  // Each append doubles the text: 40 units become 80, 160 and 320. The second one passes the
  // starting capacity of 128 while its source is the builder's own memory.
  StrBldAdd(b, b.View());  // its own text, growing on the way
  StrBldAdd(b, b.View());
  StrBldAdd(b, b.View());
  std::u16string eight;
  for (int i = 0; i < 8; ++i) eight += once;
  EXPECT_EQ(StrBldResult(b), eight);
}

}  // namespace
