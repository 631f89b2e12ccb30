/*
 * Pins down the edge cases of the text helpers (trimming, searching, replacing, fields,
 * substrings) and of the byte helpers (scans, comparison, decimal output, environment lookup).
 * Positions and field indexes count from 0; a miss is npos, a null pointer or false, depending on
 * the function. The tests share no data, but the last one changes the process environment and
 * removes its variables at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/text.h"

TEST(Text, TrimRemovesEveryBlankKind) {
  EXPECT_EQ(TrimW(u"\t\u00A0\u3000"), u"");
  EXPECT_EQ(TrimW(u"\t\u00A0\u3000x\u0085 \u3000"), u"x");
  EXPECT_EQ(TrimW(u" a b "), u"a b");
  EXPECT_EQ(TrimW(u""), u"");
  EXPECT_EQ(TrimRightW(u" a\u00A0\t"), u" a");
  // Letters and other non-blank units above 127 are kept.
  EXPECT_EQ(TrimW(u"\u00E9\u2028"), u"\u00E9\u2028");
}

TEST(Text, CollapseBlanksOnlyFoldsSpaces) {
  EXPECT_EQ(CollapseBlanks(u"a   b"), u"a b");
  // The TAB parts the two spaces, so there is no run to fold.
  EXPECT_EQ(CollapseBlanks(u"a \t b"), u"a \t b");
  EXPECT_EQ(CollapseBlanks(u"  a  "), u" a ");
}

TEST(Text, CountWordChars) {
  EXPECT_EQ(CountWordChars(u"ab \u00E9\u00A0"), 3);
  // The digits, the two letters and the CJK character make 5; the hyphen, the underscore and the
  // blanks do not count.
  EXPECT_EQ(CountWordChars(u"09-Zz_\u3000\u0085\u4E2D"), 5);
}

TEST(Text, SearchAndReplace) {
  EXPECT_EQ(PosCharW(u'b', u"abc"), 1u);
  EXPECT_EQ(PosCharW(u'x', u"abc"), std::u16string::npos);
  EXPECT_EQ(PosTextW(u"bc", u"abcbc"), 1u);
  // An empty pattern is never found, unlike with std::u16string::find, which would give 0 here.
  EXPECT_EQ(PosTextW(u"", u"abc"), std::u16string::npos);
  EXPECT_EQ(PosTextW(u"a", u""), std::u16string::npos);
  // The match at 0 uses up two units, and the single a left over cannot match again.
  EXPECT_EQ(ReplaceTextW(u"aaa", u"aa", u"b", 0), u"ba");
  EXPECT_EQ(ReplaceTextW(u"aaa", u"aa", u"b", kReplaceAll), u"ba");
  // The search goes on behind the inserted text; otherwise the new dots would be replaced again
  // without end.
  EXPECT_EQ(ReplaceTextW(u"a.b.c", u".", u"..", kReplaceAll), u"a..b..c");
  EXPECT_EQ(ReplaceTextW(u"a.b.c", u".", u"-", 0), u"a-b.c");
  EXPECT_EQ(ReplaceTextW(u"abc", u"", u"x", kReplaceAll), u"abc");
  const char16_t buf[] = u"xyz";
  EXPECT_EQ(ScanCharW(u'z', buf, 3), buf + 2);
  EXPECT_EQ(ScanCharW(u'z', buf, 2), nullptr);
}

TEST(Text, FieldsWithTrailingDelimiter) {
  // The old content shows that an empty field and a failed call both clear the output.
  std::u16string f = u"stale";
  EXPECT_TRUE(GetFieldW(u"a,b,", u',', 0, f));
  EXPECT_EQ(f, u"a");
  // A delimiter at the end opens one more, empty field, so indexes 0 to 2 exist and 3 does not.
  EXPECT_TRUE(GetFieldW(u"a,b,", u',', 2, f));
  EXPECT_EQ(f, u"");
  f = u"stale";
  EXPECT_FALSE(GetFieldW(u"a,b,", u',', 3, f));
  EXPECT_EQ(f, u"");
  EXPECT_FALSE(GetFieldW(u"a,b,", u',', -1, f));
  EXPECT_FALSE(GetFieldW(u"", u',', 0, f));
  EXPECT_EQ(CountFieldsW(u"", u','), 0);
  EXPECT_EQ(CountFieldsW(u"a,b,", u','), 3);

  std::string a;
  EXPECT_TRUE(GetFieldA("x;yy;z", ';', 1, a));
  EXPECT_EQ(a, "yy");
  EXPECT_FALSE(GetFieldA("x;yy;z", ';', 3, a));
  EXPECT_EQ(CountFieldsA("x;yy;z", ';'), 3);
}

TEST(Text, EscapedFields) {
  const std::u16string line = u"a\\,b,c";
  std::u16string f;
  // The line reads a\,b,c: the first comma is escaped and parts nothing. The field keeps its
  // escape until RemoveEscapes takes it out.
  ASSERT_TRUE(GetFieldEsc(line, u',', u'\\', 0, f));
  EXPECT_EQ(f, u"a\\,b");
  EXPECT_EQ(RemoveEscapes(f, u'\\'), u"a,b");
  ASSERT_TRUE(GetFieldEsc(line, u',', u'\\', 1, f));
  EXPECT_EQ(f, u"c");
  EXPECT_FALSE(GetFieldEsc(line, u',', u'\\', 2, f));
  EXPECT_EQ(CountFieldsEsc(line, u',', u'\\'), 2);
  // Empty text counts as one field here, but as none in CountFieldsW.
  EXPECT_EQ(CountFieldsEsc(u"", u',', u'\\'), 1);
  // A field after a delimiter at the very end is counted but not found.
  EXPECT_EQ(CountFieldsEsc(u"a,", u',', u'\\'), 2);
  EXPECT_FALSE(GetFieldEsc(u"a,", u',', u'\\', 1, f));
  // An escaped escape does not hide the delimiter after it.
  ASSERT_TRUE(GetFieldEsc(u"a\\\\,b", u',', u'\\', 1, f));
  EXPECT_EQ(f, u"b");
  // The escaped escape becomes one backslash, and the lone one at the end is dropped.
  EXPECT_EQ(RemoveEscapes(u"a\\\\b\\", u'\\'), u"a\\b");
}

TEST(Text, Substrings) {
  EXPECT_EQ(RightStrW(u"abc", 5), u"abc");
  EXPECT_EQ(RightStrW(u"abc", 2), u"bc");
  EXPECT_EQ(RightStrW(u"abc", 0), u"");
  // A negative count is taken as 0, as is the negative start below.
  EXPECT_EQ(RightStrA("abc", -1), "");
  EXPECT_EQ(CopyFromW(u"abc", -3), u"abc");
  EXPECT_EQ(CopyFromW(u"abc", 1), u"bc");
  EXPECT_EQ(CopyFromW(u"abc", 3), u"");
  EXPECT_EQ(CopyFromA("abc", 2), "c");
}

TEST(Bytes, ScanLFAtEveryWordPosition) {
  // Lengths up to 11 with the LF at each place cover a full eight-byte word and a tail behind it.
  for (int len = 1; len <= 11; ++len) {
    for (int at = 0; at < len; ++at) {
      std::string buf(static_cast<std::size_t>(len), 'x');
      buf[static_cast<std::size_t>(at)] = '\n';
      if (at + 1 < len) buf[static_cast<std::size_t>(len - 1)] = '\n';  // a later LF must not win
      EXPECT_EQ(ScanLF(buf.data(), len), buf.data() + at) << len << " " << at;
    }
  }
  const char none[] = "no line feed here";
  EXPECT_EQ(ScanLF(none, sizeof none - 1), nullptr);
  EXPECT_EQ(ScanLF(none, 0), nullptr);
  EXPECT_EQ(ScanLF(none, -4), nullptr);
  // High bytes next to the searched one must not produce false hits.
  const uint8_t high[] = {0x8A, 0x0B, 0x09, 0xFF, 0x0A};
  // 0x8A is LF with its top bit set, and 0x0B and 0x09 are one away from it; only offset 4
  // matches.
  EXPECT_EQ(ScanLF(high, 5), high + 4);
  const char s[] = "abcdefg";
  EXPECT_EQ(CharScanA('g', s, 7), s + 6);
  EXPECT_EQ(CharScanA('g', s, 6), nullptr);
}

TEST(Bytes, CompareCountAndFill) {
  EXPECT_EQ(CompareBytes("abc", "xyz", 0), 0);
  // The result is the difference of the first unequal bytes, not just a sign.
  EXPECT_EQ(CompareBytes("abc", "abd", 3), 'c' - 'd');
  const uint8_t hi[] = {0xF0}, lo[] = {0x10};
  // Bytes compare as unsigned: 240 against 16. As signed values 0xF0 would be -16 and sort first.
  EXPECT_GT(CompareBytes(hi, lo, 1), 0);
  EXPECT_EQ(CountByteInBuf("a,b,,c", 6, ','), 3);
  const char16_t w[] = u"a,b";
  EXPECT_EQ(CountUnitInBuf(w, 3, u','), 1);
  EXPECT_EQ(ScanWideChar(w, u'b', 3), w + 2);
  std::string str;
  SetStrFromBuf(str, "hello", 3);
  EXPECT_EQ(str, "hel");
  // A null source still sets the length, here to two NUL bytes.
  SetStrFromBuf(str, nullptr, 2);
  EXPECT_EQ(str, std::string(2, '\0'));
}

TEST(Bytes, DecimalIntoCallerBuffer) {
  struct Case {
    int32_t value;
    const char* text;
  } cases[] = {{0, "0"}, {-5, "-5"}, {2147483647, "2147483647"}, {INT32_MIN, "-2147483648"}};
  for (const auto& c : cases) {
    // Twelve bytes hold the longest value: a sign, ten digits and the NUL.
    char buf[12];
    std::memset(buf, 'x', sizeof buf);
    int size = 12;
    char* p = Int32ToDecBufA(c.value, buf, size);
    EXPECT_STREQ(p, c.text);
    EXPECT_EQ(size, static_cast<int>(std::strlen(c.text)));
    // The text is right-aligned, with its NUL in the last byte: -5 starts at buf + 9 with size 2.
    // So callers must use the returned pointer, not buf.
    EXPECT_EQ(p + size, buf + 11);
  }
  char16_t w[12];
  int size = 12;
  EXPECT_EQ(std::u16string(Int32ToDecBufW(-120, w, size)), u"-120");
  char16_t w64[21];
  size = 21;
  EXPECT_EQ(std::u16string(Int64ToDecBufW(INT64_MIN, w64, size)), u"-9223372036854775808");
  EXPECT_EQ(size, 20);
}

TEST(Bytes, EnvironmentLookupIgnoresCase) {
  ::setenv("ZOL_TEST_HTTP_PROXY", "proxy:8080", 1);
  EXPECT_EQ(GetEnvNoCase("zol_test_http_proxy"), "proxy:8080");
  ::setenv("ZOLTESTA", "=b", 1);  // the entry text is ZOLTESTA==b
  // The name ends at the first =, and the second belongs to the value.
  EXPECT_EQ(GetEnvNoCase("ZOLTESTA"), "=b");
  // A name that is only a prefix of ZOLTESTA must not match it.
  EXPECT_EQ(GetEnvNoCase("ZOLTEST"), "");
  EXPECT_EQ(GetEnvNoCase("ZOL_TEST_NOT_THERE"), "");
  int n = EnvCount();
  ASSERT_GT(n, 0);
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || EnvString(i) == "ZOLTESTA==b";
  EXPECT_TRUE(found);
  EXPECT_EQ(EnvString(n), "");
  ::unsetenv("ZOL_TEST_HTTP_PROXY");
  ::unsetenv("ZOLTESTA");
}
