/*
 * Tests the choice of the system charset from environment variables and the conversions between
 * UTF-16 text and bytes in a named charset. The fixture gives its tests an environment without the
 * charset variables, and InitSystemCharset must run after each change, since the charset names are
 * global state that it sets. The remaining tests use the module functions and converter objects
 * directly. A rule that runs through them is that text which cannot be converted still gives a
 * result, with "?" for a character the charset lacks or a byte-by-byte reading of undecodable
 * input.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/charset.h"

namespace {

// Sets the three charset variables for one test and restores the process's
// own values afterwards.
class CharsetEnv : public ::testing::Test {
 protected:
  // The value is copied before the variable is removed, as the pointer from getenv need not stay
  // valid. The flag tells a variable that was set but empty from one that was not set.
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(v ? v : "", v != nullptr);
      ::unsetenv(n);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < 3; ++i) {
      if (saved_[i].second)
        ::setenv(kNames[i], saved_[i].first.c_str(), 1);
      else
        ::unsetenv(kNames[i]);
    }
    ::unsetenv("lang");
    // Must come after the variables are back, so that later tests see the charset of the real
    // environment.
    InitSystemCharset();
  }
  // The order matters: saved_ and the values array of the table test use the same indexes.
  static constexpr const char* kNames[3] = {"LANG", "LANGUAGE", "MM_CHARSET"};
  std::vector<std::pair<std::string, bool>> saved_;
};

}  // namespace

// The charset is the part after the dot and before an "@", or the whole value when there is no
// dot, as with "en". The last row shows that LANG wins when the three are set, and with none set
// UTF-8 is used.
TEST_F(CharsetEnv, SystemCharsetFromEnvironment) {
  struct Case {
    const char* lang;
    const char* language;
    const char* mm;
    const char* expect;
  } cases[] = {
      {"de_DE.ISO-8859-1", nullptr, nullptr, "ISO-8859-1"},
      {"de_DE.ISO-8859-15@euro", nullptr, nullptr, "ISO-8859-15"},
      {nullptr, "en", nullptr, "en"},
      {nullptr, nullptr, "KOI8-R", "KOI8-R"},
      {nullptr, nullptr, nullptr, "UTF-8"},
      {"ru_RU.KOI8-R", "en", "CP1251", "KOI8-R"},
  };
  for (const auto& c : cases) {
    const char* values[3] = {c.lang, c.language, c.mm};
    for (int i = 0; i < 3; ++i) {
      if (values[i])
        ::setenv(kNames[i], values[i], 1);
      else
        ::unsetenv(kNames[i]);
    }
    InitSystemCharset();
    EXPECT_EQ(SysCharsetName, c.expect);
    EXPECT_EQ(OutCharsetName, c.expect);
  }
  // The three usual names must be gone, or one of them could be picked before the lower-case
  // variable.
  for (const char* n : kNames) ::unsetenv(n);
  ::setenv("lang", "xx.CP1251", 1);  // found in any letter case
  InitSystemCharset();
  EXPECT_EQ(SysCharsetName, "CP1251");
}

TEST_F(CharsetEnv, UnknownSystemCharsetFallsBack) {
  ::setenv("LANGUAGE", "en", 1);
  // "en" is taken as the charset name although no such charset exists. Conversion then goes by
  // single bytes: U+00E9 becomes E9, and the euro sign, beyond one byte, becomes "?".
  InitSystemCharset();
  EXPECT_EQ(WideToSys(u"a\u00E9\u20AC"), "a\xE9?");
  EXPECT_EQ(SysToWide("a\xE9"), u"a\u00E9");
  std::string out;
  // The error is reported by a nonzero result, yet the output is still filled by the fallback.
  EXPECT_NE(WideToCharset(u"x", out, "no-such-charset"), 0);
  EXPECT_EQ(out, "x");
}

TEST(Charset, ModuleConversions) {
  EXPECT_EQ(IconvWideToUtf8(u"\u00E9\u20AC"), "\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(IconvUtf8ToWide("\xC3\xA9\xE2\x82\xAC"), u"\u00E9\u20AC");
  // The length counts bytes, so the two bytes of U+00E9 are taken and "zz" is left out.
  EXPECT_EQ(IconvUtf8BufToWide("\xC3\xA9zz", 2), u"\u00E9");
  // Undecodable input falls back for the whole text.
  EXPECT_EQ(IconvUtf8ToWide("ok\xE9"), u"ok\u00E9");
  EXPECT_EQ(IconvWideToUtf8(u""), "");
  // Old content shows that an empty input really clears the output.
  std::string out = "stale";
  EXPECT_EQ(WideToCharset(u"", out, "UTF-8"), 0);
  EXPECT_EQ(out, "");
  std::u16string wide;
  EXPECT_EQ(CharsetToWide("\xF0", wide, "KOI8-R"), 0);
  EXPECT_EQ(wide, u"\u041F");
  // A stateful charset: the shift back to ASCII is flushed at the end.
  EXPECT_EQ(WideToCharset(u"\u65E5", out, "ISO-2022-JP"), 0);
  // ESC $ B switches to the two-byte set, "F|" is the one character, and ESC ( B switches back to
  // ASCII.
  EXPECT_EQ(out, "\x1B$BF|\x1B(B");
  EXPECT_EQ(CharsetToWide("\x1B$BF|\x1B(B", wide, "ISO-2022-JP"), 0);
  EXPECT_EQ(wide, u"\u65E5");
  EXPECT_EQ(SysTextConv.WideToSys, &WideToSys);
  EXPECT_EQ(SysTextConv.SysToWide, &SysToWide);
}

// Each row goes both ways through one converter. The decoded text differs from the original where
// the charset had no such character, because "?" decodes as a plain "?". The names also cover
// lower case and surrounding spaces.
TEST(Charset, ConverterTables) {
  struct Case {
    const char* charset;
    std::u16string wide;
    std::string bytes;       // UnicodeToAnsi(wide)
    std::u16string decoded;  // AnsiToUnicode(bytes)
  } cases[] = {
      {"bin", u"a\u00E9\u20AC", "a\xE9?", u"a\u00E9?"},
      {" utf-8 ", u"a\u00E9\u20AC", "a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
      {"iso-8859-1", u"a\u00E9\u20AC", "a\xE9?", u"a\u00E9?"},
      {"KOI8-R", u"\u041F\u0440\u0438\u0432\u0435\u0442\u20AC", "\xF0\xD2\xC9\xD7\xC5\xD4?",
       u"\u041F\u0440\u0438\u0432\u0435\u0442?"},
  };
  for (const auto& c : cases) {
    TAnsiUnicodeConverter conv;
    conv.IgnoreOption(NoConverterOption());
    // Widens the name character by character, which is correct because the names are plain ASCII.
    conv.SetCharset(std::u16string(c.charset, c.charset + std::string(c.charset).size()));
    EXPECT_EQ(conv.UnicodeToAnsi(c.wide), c.bytes) << c.charset;
    EXPECT_EQ(conv.AnsiToUnicode(c.bytes), c.decoded) << c.charset;
    // Empty input after real conversions must give an empty result, with nothing left over from
    // the earlier text.
    EXPECT_EQ(conv.UnicodeToAnsi(u""), "");
    EXPECT_EQ(conv.AnsiToUnicode(""), u"");
  }
}

// Characters beyond U+FFFF are surrogate pairs in program text; one of them
// in a received line must not turn the whole line into single-byte garbage.
TEST(Charset, CharactersBeyondBmpConvertAsSurrogatePairs) {
  // U+1F600 takes four bytes in UTF-8 and two units in UTF-16. The U+00E9 after it shows that
  // decoding goes on correctly behind the pair.
  EXPECT_EQ(IconvUtf8ToWide("a\xF0\x9F\x98\x80\xC3\xA9"), u"a\U0001F600\u00E9");
  EXPECT_EQ(IconvWideToUtf8(u"a\U0001F600\u00E9"), "a\xF0\x9F\x98\x80\xC3\xA9");
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  EXPECT_EQ(conv.AnsiToUnicode("\xD0\x9F\xF0\x9F\x93\xBB"), u"\u041F\U0001F4FB");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u041F\U0001F4FB"), "\xD0\x9F\xF0\x9F\x93\xBB");
  // A lone surrogate, also one cut off at the end, is one unconvertible unit.
  std::string out;
  EXPECT_EQ(WideToCharset(std::u16string(u"\u041F") + char16_t(0xD83D), out, "CP1251"), 0);
  EXPECT_EQ(out, "\xCF?");
  // A low surrogate without its high half and a high one at the end give one "?" each, and the
  // letters around them survive.
  EXPECT_EQ(conv.UnicodeToAnsi(std::u16string(u"a") + char16_t(0xDC00) + u"b" + char16_t(0xD800)), "a?b?");
}

TEST(Charset, ConverterNamesAndModes) {
  TAnsiUnicodeConverter conv;
  EXPECT_FALSE(conv.IsOpen());
  EXPECT_EQ(conv.CharsetNameW(), u"");
  conv.SetCharset(u"bin");
  EXPECT_TRUE(conv.BinMode());
  // Binary mode maps bytes to the code points of the same value without an open converter, so
  // IsOpen stays false although conversion works.
  EXPECT_FALSE(conv.IsOpen());
  EXPECT_EQ(conv.AnsiToUnicode("\xE9"), u"\u00E9");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u20AC"), "?");

  // Spaces and tabs around the name are cut off and the name is reported in upper case.
  conv.SetCharset(u"  utf-8\t");
  EXPECT_FALSE(conv.BinMode());
  EXPECT_TRUE(conv.IsOpen());
  EXPECT_EQ(conv.CharsetNameW(), u"UTF-8");
  EXPECT_EQ(conv.CharsetNameA(), "UTF-8");
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(conv.AnsiToUnicode("\xE9"), u"\u00E9");       // lone byte: default conversion
  EXPECT_EQ(conv.BufToUnicode("\xC3\xA9x", 2), u"\u00E9");
  conv.SetCharset(u"UTF-8");  // the same name again keeps the converter
  EXPECT_TRUE(conv.IsOpen());
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E9"), "\xC3\xA9");
}

TEST(Charset, UnknownNameIsRefused) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  try {
    conv.SetCharset(u" no-such-charset ");
    FAIL();
  } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
    // The message quotes the name as it was given, with its spaces, not the trimmed form.
    EXPECT_STREQ(e.what(), "Invalid or unknown charset name:  no-such-charset ");
  }
  // The failed call also closes the UTF-8 converter that was open before, so U+00E9 now comes out
  // as the single byte E9.
  EXPECT_FALSE(conv.IsOpen());
  EXPECT_EQ(conv.UnicodeToAnsi(u"\u00E9\u20AC"), "\xE9?");
  // The failed name is not taken as set: asking for it again fails again.
  EXPECT_THROW(conv.SetCharset(u"no-such-charset"), EAnsiUnicodeConverterInvalidCharsetName);

  try {
    ValidateCharsetName(u"nope", u"[Auth] CharsetName");
    FAIL();
  } catch (const EAnsiUnicodeConverterError& e) {
    // A context text is put in front of the message with a colon; the empty context below adds
    // nothing.
    EXPECT_STREQ(e.what(), "[Auth] CharsetName: Invalid or unknown charset name: nope");
  }
  EXPECT_THROW(ValidateCharsetName(u"nope", u""), EAnsiUnicodeConverterInvalidCharsetName);
  EXPECT_NO_THROW(ValidateCharsetName(u"koi8-r", u"ctx"));
  // "bin" is the converter's own mode, and it is accepted in upper case too.
  EXPECT_NO_THROW(ValidateCharsetName(u"BIN", u"ctx"));
}
