/*
 * Tests the text helpers for console and log output: cleaning text of control characters, limiting
 * it by bytes or characters, and printing usage and about texts. The helpers that depend on a
 * charset get a converter from the caller. The printing test writes to a temporary file, closes it
 * and compares the bytes read back.
 */
#include "base/console.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/charset.h"
#include "base/fileops.h"

namespace {

TEST(Console, SanitizeForCharset) {
  TAnsiUnicodeConverter latin1;
  latin1.SetCharset(u"ISO-8859-1");
  // The tab becomes a space while CR and LF vanish. Latin-1 has no euro sign, but the character is
  // kept and not replaced.
  EXPECT_EQ(SanitizeForCharset(u"a\tb\r\nc\u20AC", latin1), u"a bc\u20AC");  // "?" passes unchanged
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  EXPECT_EQ(SanitizeForCharset(u"\u00C9t\u00E9 \u0416\x1F", utf8), u"\u00C9t\u00E9 \u0416");
}

TEST(Console, WideToAnsiLimited) {
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  // The limit counts bytes of the result, and each character here takes two. With 5 bytes just two
  // characters fit, since half a character must not be written.
  EXPECT_EQ(WideToAnsiLimited(utf8, 5, u"\u00E9\u00E9\u00E9"), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(WideToAnsiLimited(utf8, 6, u"\u00E9\u00E9\u00E9"), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(WideToAnsiLimited(utf8, 1, u"\u00E9"), "");
  // A negative limit acts like zero and gives an empty text.
  EXPECT_EQ(WideToAnsiLimited(utf8, -1, u"abc"), "");
  EXPECT_EQ(WideToAnsiLimited(utf8, 0, u""), "");
}

TEST(Console, CleanChannelText) {
  std::u16string text;
  // Builds 800 units, 200 of them control characters. Removing those leaves 600, cut to 500;
  // cutting first would leave just 375, so the order of the two steps is tested as well.
  for (int i = 0; i < 600; ++i) text += (i % 3 == 0) ? u"\x01x" : u"y";
  const std::u16string clean = CleanChannelText(text);
  ASSERT_EQ(clean.size(), 500u);
  EXPECT_EQ(clean.find(u'\x01'), std::u16string::npos);
  EXPECT_EQ(clean.substr(0, 4), u"xyyx");
  // Tab and 7F pass through here, while CR is removed.
  EXPECT_EQ(CleanChannelText(u"a\tb\rc\x7F"), u"a\tbc\x7F");
}

TEST(Console, PrintUsageErrorWithoutBannerAndDetail) {
  char tmpl[] = "/tmp/zol-console-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // mkstemp is needed just for a unique name; the text file opens the path itself.
  close(fd);
  TAnsiUnicodeConverter utf8;
  utf8.SetCharset(u"UTF-8");
  {
    TTextFile f;
    ASSERT_EQ(TryRewriteTextNamed(f, tmpl), 0);
    // An empty banner prints no line, and an empty detail also drops the colon. The next call
    // passes no converter and must still print.
    PrintUsageError(f, &utf8, u"", u"");
    PrintUsageError(f, nullptr, u"Banner", u"bad flag");
    PrintAboutText(f, &utf8, u"");
    ASSERT_EQ(TryCloseText(f), 0);
  }
  std::ifstream in(tmpl);
  const std::string out((std::istreambuf_iterator<char>(in)), {});
  unlink(tmpl);
  // readlink adds no NUL, so the buffer starts zeroed and its last byte is held back.
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  const std::string program = std::string(exe).substr(std::string(exe).rfind('/') + 1);
  const std::string format = "Command line format:\n  " + program + " [flags ...] [command [parameters ...]]\n"
                             "Use \"help\" command for full help\n";
  const std::string expected = "ERROR: wrong command or flags or parameters\n" + format + "Banner\n" +
                               "ERROR: wrong command or flags or parameters: bad flag\n" + format;
  ASSERT_EQ(out.substr(0, expected.size()), expected);
  // The about text follows at once, again without a line for its empty banner.
  EXPECT_EQ(out.find("Site: ", expected.size()), expected.size());
  EXPECT_NE(out.find("\nOrigin: "), std::string::npos);
  EXPECT_NE(out.find("\nE-Mail: "), std::string::npos);
}

TEST(Console, FixedLogTexts) {
  EXPECT_EQ(BackupServerModeText(true), u"Backup server mode: ON");
  EXPECT_EQ(BackupServerModeText(false), u"Backup server mode: OFF");
  // The flag decides whether the password itself appears in the text. With the flag set, an empty
  // password still leaves the colon and space.
  EXPECT_EQ(DynPasswordRequestedText(false, u"x"), u"Dynamic password is requested");
  EXPECT_EQ(DynPasswordRequestedText(true, u"x"), u"Dynamic password is requested: x");
  EXPECT_EQ(StaticPasswordRequestedText(true, u""), u"Static password is requested: ");
}

}  // namespace
