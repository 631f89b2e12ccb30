/*
 * Checks a text format in which a hexadecimal length code stands before the content. A value up to
 * 127 is one hex byte; a larger one starts with 80 plus the number of length bytes that follow.
 * The kCodes table drives the writer and is then read back, and separate tables give the readers
 * short, foreign or oversized input. The last tests build on this code with tagged fields, trimmed
 * and cut texts, and whole records from BuildU8TFRecord().
 */
#include "base/hexlen.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

struct CodeCase {
  uint32_t value;
  const char* code;
};
// The values sit on both sides of each change in code size: 255 still fits one length byte (81FF),
// 256 needs two (820100).
const CodeCase kCodes[] = {
    {0, "00"},           {5, "05"},           {127, "7F"},         {128, "8180"},
    {200, "81C8"},       {255, "81FF"},       {256, "820100"},     {300, "82012C"},
    {65535, "82FFFF"},   {65536, "83010000"}, {16777215, "83FFFFFF"}, {16777216, "8401000000"},
    {0xFFFFFFFFu, "84FFFFFFFF"},
};

TEST(HexLen, WritesLengthCodes) {
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(HexLenToText(c.value), c.code);
  }
  EXPECT_EQ(HexLenToTextNonNeg(-5), "00");
  EXPECT_EQ(HexLenToTextNonNeg(0), "00");
  EXPECT_EQ(HexLenToTextNonNeg(16777216), "8401000000");
}

// Each code is read back by the three readers from a buffer that ends right
// after it, so a reader that needs a NUL after the text trips AddressSanitizer.
TEST(HexLen, ReadersTakeBackEveryCode) {
  for (const auto& c : kCodes) {
    SCOPED_TRACE(c.code);
    const std::string code = c.code;
    std::vector<char> exact(code.begin(), code.end());
    const char* const begin = exact.data();
    const char* const end = begin + exact.size();

    const char* cur = begin;
    // 1 is not in the table, so a reader that returns true without storing a value is caught.
    uint32_t v = 1;
    ASSERT_TRUE(ParseHexLen(cur, end, v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(cur, end);

    cur = begin;
    int32_t left = static_cast<int32_t>(exact.size());
    ASSERT_TRUE(ParseHexLenNumber(cur, left, v));
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(cur, end);
    EXPECT_EQ(left, 0);
  }
}

TEST(HexLen, ParseHexLenCases) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t value;
    size_t consumed;
  };
  const Case cases[] = {
      {"7f", true, 127, 2},
      {"7FABC", true, 127, 2},  // the content is not the reader's business
      {"80", true, 128, 2},
      {"81ff", true, 255, 4},
      {"8AFFFFFFFFFFFF01020304", true, 0x01020304, 22},  // ten length bytes, the last four count
      {"", false, 0, 0},
      {"8", false, 0, 0},
      {"81F", false, 0, 0},
      {"83FFFF", false, 0, 0},
      {"G0", false, 0, 0},
      {" 7", false, 0, 0},
      {"81G0", false, 0, 0},
  };
  // A failed read must leave both outputs alone: v keeps 12345 and the cursor stays at the start.
  // "83FFFF" fails because it announces three length bytes and has two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<char> exact(c.text.begin(), c.text.end());
    const char* cur = exact.data();
    uint32_t v = 12345;
    EXPECT_EQ(ParseHexLen(cur, exact.data() + exact.size(), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345u);
    EXPECT_EQ(static_cast<size_t>(cur - exact.data()), c.consumed);
  }
}

// Here the count covers the content too. "05abcde" has 7 characters, the code takes 2 and the 5
// left are just enough; "05abcd" leaves 4 and is refused. The "8180" rows claim more characters
// than the text holds, so the reader must decide from the count and not touch the content.
TEST(HexLen, CheckedReaderNeedsTheContent) {
  struct Case {
    std::string text;
    int32_t remaining;
    bool ok;
    uint32_t value;
    int32_t remainingAfter;
  };
  const Case cases[] = {
      {"0", 1, false, 0, 1},
      {"05abcd", 6, false, 0, 6},
      {"05abcde", 7, true, 5, 5},
      {"00", 2, true, 0, 0},
      {"8180", 4 + 127, false, 0, 4 + 127},
      {"8180", 4 + 128, true, 128, 128},
      {"81", 2, false, 0, 2},
      {"8480000000", 0x7FFFFFFF, false, 0, 0x7FFFFFFF},  // 2^31 exceeds any count
      {"zz", 10, false, 0, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const char* cur = c.text.data();
    int32_t left = c.remaining;
    uint32_t v = 12345;
    EXPECT_EQ(ParseHexLenChecked(cur, left, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345u);
    EXPECT_EQ(left, c.remainingAfter);
    EXPECT_EQ(cur, c.text.data() + (c.ok ? c.remaining - c.remainingAfter : 0));
  }
}

TEST(HexLen, NumberReaderSkipsOnlyTheFitCheck) {
  const std::string text = "8480000000";
  const char* cur = text.data();
  int32_t left = 10;
  uint32_t v = 0;
  EXPECT_TRUE(ParseHexLenNumber(cur, left, v));
  EXPECT_EQ(v, 0x80000000u);
  EXPECT_EQ(left, 0);

  cur = text.data();
  left = 9;  // a length byte cut off
  EXPECT_FALSE(ParseHexLenNumber(cur, left, v));
  EXPECT_EQ(cur, text.data());
}

TEST(HexLen, Fields) {
  EXPECT_EQ(MakeHexLenField(""), "00");
  EXPECT_EQ(MakeHexLenField("abc"), "03abc");
  // An empty tagged field vanishes together with its tag, while the untagged one is written as
  // "00".
  EXPECT_EQ(MakeTagHexLenField('2', ""), "");
  EXPECT_EQ(MakeTagHexLenFieldW('2', u""), "");
  const std::string content(200, 'x');
  EXPECT_EQ(MakeHexLenField(content), "81C8" + content);
  EXPECT_EQ(MakeTagHexLenField('X', content), "X81C8" + content);
  // UTF-8 byte length, not code units: e-acute is two bytes.
  EXPECT_EQ(MakeTagHexLenFieldW('5', u"Jos\u00e9"), "505Jos\xC3\xA9");
}

// Size is judged by value, not by digit count: nine digits pass with a leading zero, but
// "100000000" is 2^32 and throws. A character that is no hex digit gives false and leaves the
// output unchanged; empty text counts as 0.
TEST(HexLen, HexBufToUInt32) {
  struct Case {
    std::string text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"FFFFFFFF", true, 0xFFFFFFFFu}, {"000000001", true, 1}, {"", true, 0},
      {"7fA", true, 0x7FA},            {"1G", false, 0},       {"1 ", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v = 12345;
    EXPECT_EQ(HexBufToUInt32(c.text.data(), static_cast<int32_t>(c.text.size()), v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 12345u);
  }
  uint32_t v = 0;
  try {
    HexBufToUInt32("100000000", 9, v);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Integer overflow");
  }
}

TEST(HexLen, TrimTruncate) {
  // 60 characters with blanks around; the cut after 50 ends in two blanks.
  const std::u16string name = std::u16string(48, u'A') + u"  " + std::u16string(10, u'B');
  // The tab and U+3000 are trimmed like blanks, and this happens before the 50 are counted;
  // otherwise the three leading characters would use up places and 47 letters would remain.
  EXPECT_EQ(TrimTruncate(u"  \t" + name + u"\u3000 ", 50), std::u16string(48, u'A'));
  EXPECT_EQ(TrimTruncate(u" ab ", 50), u"ab");
  EXPECT_EQ(TrimTruncate(u"abc", 0), u"");
}

TEST(HexLen, U8TFRecordGolden) {
  const std::string record = BuildU8TFRecord(1, u"a@b.c", u" N0CALL Jos\u00e9 ", u"pw", u"", u"  ",
                                             u"K\u00f6ln", u"DE", u"  TEST  ");
  // type 1; 0 e-mail; 1 password; no 3 and 4 (empty after trimming); 2 operator
  // (12 UTF-8 bytes); 5 country; 6 city (5 bytes); 7 network trimmed.
  EXPECT_EQ(record, std::string("1" "005a@b.c" "102pw" "20CN0CALL Jos\xC3\xA9" "502DE" "605K\xC3\xB6ln" "704TEST"));
}

TEST(HexLen, U8TFRecordCutsFieldsToTheirLimits) {
  // Operator: 48 letters, two blanks, 8 letters; cut to 50 and trimmed again
  // gives the 48 letters. E-mail has no limit (150 bytes: code 8196).
  const std::u16string op = u"  " + std::u16string(48, u'O') + u"  " + std::u16string(8, u'P') + u" ";
  const std::string record =
      BuildU8TFRecord(2, std::u16string(150, u'e'), op, u"", u"", u"", u"", u"", std::u16string(40, u'N'));
  // 48 is hex 30, and 32 is hex 20, the length the 40 letters N are cut to. The empty password
  // leaves no field 1.
  EXPECT_EQ(record, "2" "08196" + std::string(150, 'e') + "230" + std::string(48, 'O') + "720" +
                        std::string(32, 'N'));
}

}  // namespace
