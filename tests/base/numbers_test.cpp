/*
 * Checks conversions between text and numbers in byte and UTF-16 forms, along with trimming,
 * escaping, UTF-8 coding and stderr redirection. Several parsers return a bool and must leave
 * their target alone on failure, so tests preset the target to a value that would give away a
 * stray write. Related functions often share one table or text, which holds them to the same
 * rules. The stderr test alone changes process-wide state, descriptor 2, and hands the saved
 * descriptor to RestoreStderr before redirecting again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/error.h"
#include "base/numbers.h"
#include "base/utf8.h"

TEST(Numbers, Int32ParsersAcrossForms) {
  // All three parsers must agree on each row: leading blanks and one sign pass, while a trailing
  // blank, a second sign or a value outside 32 bits fails instead of wrapping.
  struct Case {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"  -2147483648", true, INT32_MIN}, {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},           {"-2147483649", false, 0},
      {"+", false, 0},                    {"-", false, 0},
      {"12 ", false, 0},                  {"+17", true, 17},
      {"\t\n 0042", true, 42},            {"", false, 0},
      {"1x", false, 0},                   {"--1", false, 0},
  };
  for (const auto& c : cases) {
    // No row parses to -7, so finding it afterwards proves that a failed parse wrote nothing.
    int32_t a = -7, w = -7, b = -7;
    EXPECT_EQ(TryStrToInt32A(c.text, a), c.ok) << c.text;
    std::string s(c.text);
    EXPECT_EQ(TryStrToInt32W(std::u16string(s.begin(), s.end()), w), c.ok) << c.text;
    EXPECT_EQ(TryBufToInt32(s.data(), static_cast<std::ptrdiff_t>(s.size()), b), c.ok) << c.text;
    EXPECT_EQ(a, c.ok ? c.value : -7);
    EXPECT_EQ(w, c.ok ? c.value : -7);
    EXPECT_EQ(b, c.ok ? c.value : -7);
  }
  int32_t v = 0;
  EXPECT_FALSE(TryBufToInt32("   ", 3, v));
  // A counted span skips NUL as a blank; a NUL-terminated text ends there.
  EXPECT_TRUE(TryBufToInt32("\0 5", 3, v));
  EXPECT_EQ(v, 5);
  // The literal is split because \05 in one piece would be a single octal escape. The explicit
  // length keeps the NUL in the string, so the parser stops before the 5 and finds no digit.
  EXPECT_FALSE(TryStrToInt32W(std::u16string(u"\0" u"5", 2), v));
  EXPECT_TRUE(TryStrToInt32W(std::u16string(u"7\0" u"x", 3), v));
  EXPECT_EQ(v, 7);
}

TEST(Numbers, Int64Parsers) {
  int64_t v = 0;
  // The negative limit reaches one further than the positive: 9223372036854775808 is valid only
  // with its minus sign.
  EXPECT_TRUE(TryStrToInt64W(u"-9223372036854775808", v));
  EXPECT_EQ(v, INT64_MIN);
  EXPECT_TRUE(TryBufToInt64("9223372036854775807", 19, v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_FALSE(TryStrToInt64W(u"9223372036854775808", v));
  EXPECT_FALSE(TryBufToInt64("-9223372036854775809", 20, v));
}

TEST(Numbers, DigitWriters) {
  char buf[8] = {};
  // Writes exactly the asked number of digits and returns the position after them: 56 in width 1
  // keeps only the 6, in width 3 gains a leading zero. The sign of -56 is dropped.
  EXPECT_EQ(PutDigitsA(buf, 56, 1), buf + 1);
  EXPECT_EQ(std::string(buf, 1), "6");
  PutDigitsA(buf, 56, 3);
  EXPECT_EQ(std::string(buf, 3), "056");
  PutDigitsA(buf, -56, 2);
  EXPECT_EQ(std::string(buf, 2), "56");
  EXPECT_EQ(PutDigitsA(buf, 5, 0), buf);
  EXPECT_EQ(DigitsToStrW(7, 3), u"007");
  EXPECT_EQ(DigitsToStrW(7, -1), u"");
  // INT32_MIN has no positive counterpart in 32 bits, so a writer that simply negates its input
  // would overflow here.
  EXPECT_EQ(IntToStrA(INT32_MIN), "-2147483648");
  EXPECT_EQ(IntToStrW(-3), u"-3");
  EXPECT_EQ(Int64ToStrA(INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Int64ToStrW(1234567890123), u"1234567890123");
}

TEST(Numbers, IntToDecBufChecksRoom) {
  char buf[12];
  // Goes in as the room and comes back as the length without the NUL: 11 characters plus the NUL
  // fill all 12 bytes.
  int size = 12;
  char* p = IntToDecBuf(buf, INT32_MIN, size);
  EXPECT_STREQ(p, "-2147483648");
  EXPECT_EQ(size, 11);
  char two[2];
  size = 2;
  EXPECT_STREQ(IntToDecBuf(two, 5, size), "5");
  // Must be set again, as the call before changed it. "10" needs three bytes with its NUL, one
  // more than there is.
  size = 2;
  EXPECT_THROW(
      {
        try {
          IntToDecBuf(two, 10, size);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Buffer too small");
          throw;
        }
      },
      Exception);
}

TEST(Numbers, ParseDigits) {
  uint32_t v = 99;
  const char* text = "4294967296";  // wraps modulo 2^32
  EXPECT_EQ(ParseDigits(text, 10, v), text + 10);
  EXPECT_EQ(v, 0u);
  // A count of zero reads nothing, so even a non-digit passes and the 99 stays.
  v = 99;
  const char* bad = "x";
  EXPECT_EQ(ParseDigits(bad, 0, v), bad);
  EXPECT_EQ(v, 99u);
  try {
    ParseDigits("1a", 2, v);
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Not digit character");
  }
}

TEST(Numbers, ByteTestsAndTrims) {
  EXPECT_FALSE(HasControlChars("a\tb\x80\xff", 5));
  EXPECT_TRUE(HasControlChars("ab\r", 3));
  const uint8_t zeros[9] = {};
  EXPECT_FALSE(IsBufferNonZero(zeros, 9));
  // Sets one byte at each position in turn; nine bytes reach past an 8-byte word, so a tail after
  // whole words is covered too.
  for (int i = 0; i < 9; ++i) {
    uint8_t b[9] = {};
    b[i] = 1;
    EXPECT_TRUE(IsBufferNonZero(b, 9)) << i;
  }
  EXPECT_EQ(TrimA("\t a b \r\n"), "a b");
  EXPECT_EQ(TrimA("   "), "");
  EXPECT_EQ(TrimLeftW(u"\t x "), u"x ");
  const char* cur = "  ab  ";
  std::ptrdiff_t len = 6;
  // Moves the pointer and shortens the length in place: 6 - 2 leading - 2 trailing = 2. A negative
  // length, as below, counts as empty.
  EXPECT_EQ(TrimBuf(cur, len), 2);
  EXPECT_EQ(std::string(cur, static_cast<std::size_t>(len)), "ab");
  cur = "  ab  ";
  len = 6;
  EXPECT_EQ(TrimLeftBuf(cur, len), 4);
  EXPECT_EQ(std::string(cur, 4), "ab  ");
  len = -3;
  EXPECT_EQ(TrimBuf(cur, len), 0);
}

TEST(Numbers, BooleanWords) {
  struct Case {
    std::u16string text;
    bool ok, value;
  } cases[] = {{u"on", true, true},  {u"Y", true, true},   {u"0", true, false},
               {u"-3", true, true},  {u"FaLsE", true, false}, {u"n", true, false},
               {u" yes", false, false}, {u"yes ", false, false}, {u"", false, false},
               {u"maybe", false, false}};
  for (const auto& c : cases) {
    // Starts opposite to the expected value, so a successful parse has to write it.
    bool b = !c.value;
    const bool before = b;
    EXPECT_EQ(TryStrToBoolW(c.text, b), c.ok);
    EXPECT_EQ(b, c.ok ? c.value : before);
  }
}

TEST(Numbers, HexAndEscapes) {
  // The backslash is escaped as well, so text that already held \x000A cannot be mistaken for an
  // escaped newline.
  EXPECT_EQ(EscapeControlChars(u"a\\b\nc\t\u00E9"), u"a\\x005Cb\\x000Ac\\x0009\u00E9");
  // DEL, C1 and the controls that reorder text go too; the characters next to
  // them (U+00A0, U+2027, U+202F, U+2065, U+206A) stay.
  EXPECT_EQ(EscapeControlChars(u"\x7E\x7F\u0080\u009F\u00A0\u061C\u200E\u200F\u2027\u2028\u202E\u202F"),
            u"\x7E\\x007F\\x0080\\x009F\u00A0\\x061C\\x200E\\x200F\u2027\\x2028\\x202E\u202F");
  EXPECT_EQ(EscapeControlChars(u"\u2065\u2066\u2069\u206A"), u"\u2065\\x2066\\x2069\u206A");
  EXPECT_EQ(ByteToHex(0x0F), "0F");
  EXPECT_EQ(ByteToHex(0xA5), "A5");
  uint32_t v = 1;
  // Length is no limit, only the value: nine digits with leading zeros pass, while 1FFFFFFFF needs
  // 33 bits and fails.
  EXPECT_TRUE(TryHexToUInt32W(u"0000000FF", v));
  EXPECT_EQ(v, 255u);
  EXPECT_TRUE(TryHexToUInt32W(u"  ffffFFFF", v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  v = 1;
  EXPECT_FALSE(TryHexToUInt32W(u"1FFFFFFFF", v));
  EXPECT_FALSE(TryHexToUInt32W(u"FF ", v));
  EXPECT_FALSE(TryHexToUInt32W(u"  ", v));
  EXPECT_FALSE(TryHexToUInt32W(u"0x1", v));
  EXPECT_EQ(v, 1u);
}

// Decoding ends at the first faulty sequence and returns what came before it, without a
// replacement character.
TEST(Utf8, OwnDecoderStopsAtFaults) {
  // é then the first two bytes of a three-byte sequence.
  EXPECT_EQ(Utf8ToWide("\xC3\xA9\xE2\x82"), u"\u00E9");
  EXPECT_EQ(Utf8ToWide("a\x80z"), u"a");                  // stray continuation byte
  EXPECT_EQ(Utf8ToWide("ab\xC3z"), u"ab");                // missing continuation byte
  EXPECT_EQ(Utf8ToWide("\xF8\x80"), u"");
  EXPECT_EQ(Utf8ToWide("\xC0\xAF"), u"/");                // overlong forms are taken as they are
  EXPECT_EQ(Utf8ToWide("\xE2\x82\xAC!"), u"\u20AC!");
  std::u16string astral = Utf8ToWide("\xF0\x9F\x98\x80");
  EXPECT_EQ(astral, u"\U0001F600");
  EXPECT_LE(astral.size(), 4u);
  EXPECT_EQ(Utf8BufToWide(nullptr, 3), u"");
}

TEST(Utf8, StandardCodecRoundTrip) {
  const std::u16string text = u"A\u00E9\u20AC\U0001F600z";
  EXPECT_EQ(EncodeUtf8(text), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");
  EXPECT_EQ(DecodeUtf8(EncodeUtf8(text)), text);
  EXPECT_EQ(EncodeUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
  // Unlike Utf8ToWide, this decoder puts U+FFFD for a fault and goes on. The literal is split so
  // that b is not read as another hex digit of \xFF.
  EXPECT_EQ(DecodeUtf8("a\xFF" "b\xE2\x82"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(DecodeUtf8("\xED\xA0\x80"), u"\uFFFD");  // an encoded surrogate is not a character
  EXPECT_STREQ(Exception(u"Fehler \u00E4").what(), "Fehler \xC3\xA4");
}

TEST(Utf8, LengthCounters) {
  const char text[] = "a\xC3\xA9\xE2\x82\xAC";  // 3 characters in 6 bytes
  // Gives the bytes taken by the first characters, at most the whole text: five are asked for but
  // three exist, so 6; two take 1 + 2 = 3.
  EXPECT_EQ(Utf8CharsByteLen(text, 6, 5), 6);
  EXPECT_EQ(Utf8CharsByteLen(text, 6, 2), 3);
  EXPECT_EQ(Utf8CharsByteLen(text, 6, 1), 1);
  EXPECT_EQ(Utf8CharsByteLen(text, 6, 0), 0);
  // Each half of the surrogate pair counts as 3 bytes, giving 12 in all, where EncodeUtf8 would
  // write 10.
  EXPECT_EQ(WideUtf8Length(u"a\u00E9\u20AC\U0001F600"), 1 + 2 + 3 + 6);
}

TEST(Stderr, RedirectToFileAndBack) {
  auto dir = std::filesystem::temp_directory_path() / ("zol_stderr_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "err.txt").string();
  {
    // Old text in the file shows that the redirect truncates it rather than appends.
    std::ofstream(file) << "old content that must go";
  }
  int saved = RedirectStderrToFile(file);
  ASSERT_GE(saved, 0);
  // Writes to the descriptor directly, so no stdio buffer can delay or hide the output.
  ASSERT_EQ(::write(2, "captured\n", 9), 9);
  RestoreStderr(saved);
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "captured\n");

  saved = RedirectStderrToNull();
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::write(2, "gone\n", 5), 5);
  RestoreStderr(saved);
  // The folder does not exist, so the redirect fails with -1, which RestoreStderr must then
  // accept.
  EXPECT_EQ(RedirectStderrToFile((dir / "missing" / "x").string()), -1);
  RestoreStderr(-1);
  std::filesystem::remove_all(dir);
}
