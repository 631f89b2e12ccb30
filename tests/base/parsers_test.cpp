/*
 * Feeds the text and number parsers, the clamps and the GPIO scheme selection with fixed inputs
 * and compares the results. Where a parser reports success as a bool, the table tests preset its
 * output to a marker value, so a refusal must also leave the output untouched. The ini test works
 * on a temporary file that it removes at the end. The GPIO test changes settings that outlive it,
 * so it ends with the Linux scheme and a timeout of 1000 in force.
 */
#include "base/parsers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/gpioscheme.h"
#include "base/inifile.h"

namespace {

TEST(Parsers, MatchAbbrev) {
  EXPECT_FALSE(MatchAbbrev(u"CROSSLINK", u"", 0));
  EXPECT_TRUE(MatchAbbrev(u"CROSSLINK", u"C", 1));
  EXPECT_TRUE(MatchAbbrev(u"CROSSLINK", u"C", 0));  // minimum below 1 counts as 1
  // Text that runs on past the complete keyword still matches.
  EXPECT_TRUE(MatchAbbrev(u"CROSSLINK", u"CROSSLINKX", 1));
  // Five characters are given where six are required: SOCKS alone cannot tell SOCKS4 from SOCKS5.
  EXPECT_FALSE(MatchAbbrev(u"SOCKS4", u"SOCKS", 6));
  EXPECT_FALSE(MatchAbbrev(u"CROSSLINK", u"c", 1));  // exact case
}

TEST(Parsers, KeywordParsers) {
  struct Case {
    std::u16string text;
    std::optional<uint8_t> client, proxy, ip;
  };
  // Each row goes through all three parsers, so a text meant for one also shows that the others
  // refuse it: "s4" is proxy type 3 but no IP version, and "4" is the reverse.
  const Case cases[] = {
      {u"cl", 0, std::nullopt, std::nullopt},
      {u"p", 2, std::nullopt, std::nullopt},
      {u"g", 1, std::nullopt, std::nullopt},
      {u"gwx", 1, std::nullopt, std::nullopt},
      {u" gw", std::nullopt, std::nullopt, std::nullopt},  // not trimmed for the client type
      {u"s", std::nullopt, std::nullopt, std::nullopt},
      {u"sy", std::nullopt, 1, std::nullopt},
      {u"h", std::nullopt, 2, std::nullopt},
      {u" socks5 ", std::nullopt, 4, std::nullopt},
      {u"SOCKS", std::nullopt, std::nullopt, std::nullopt},
      {u"s4", std::nullopt, 3, std::nullopt},
      {u"n", std::nullopt, 0, std::nullopt},
      {u" 64 ", std::nullopt, std::nullopt, 0},
      {u"46", std::nullopt, std::nullopt, 0},
      {u"4", std::nullopt, std::nullopt, 1},
      {u"6", std::nullopt, std::nullopt, 2},
      {u"5", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    // 99 is no expected result, so value_or(99) below checks that a refused text wrote nothing.
    uint8_t client = 99, proxy = 99, ip = 99;
    EXPECT_EQ(ParseClientType(c.text, client), c.client.has_value());
    EXPECT_EQ(client, c.client.value_or(99));
    EXPECT_EQ(ParseProxyType(c.text, proxy), c.proxy.has_value());
    EXPECT_EQ(proxy, c.proxy.value_or(99));
    EXPECT_EQ(ParseIPVersion(c.text, ip), c.ip.has_value());
    EXPECT_EQ(ip, c.ip.value_or(99));
  }
}

TEST(Parsers, Ports) {
  int32_t port = -1;
  for (const char16_t* bad : {u"0", u"65536", u"", u"   ", u"80x", u"-1"}) {
    EXPECT_FALSE(TryStrToPort(bad, port));
  }
  // Still the initial -1 after six refusals: a failed parse does not touch the output.
  EXPECT_EQ(port, -1);
  EXPECT_TRUE(TryStrToPort(u" 80 ", port));
  EXPECT_EQ(port, 80);
  EXPECT_TRUE(TryStrToPortA(" 65535\t", port));
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(TryStrToPortA("  ", port));
  // The length bounds the parse, not the terminating zero: two characters of "443" give 44.
  EXPECT_TRUE(TryBufToPort("443", 2, port));
  EXPECT_EQ(port, 44);
  EXPECT_FALSE(TryBufToPort("443", 0, port));
  EXPECT_TRUE(IsValidPort(1));
  EXPECT_FALSE(IsValidPort(65536));
}

TEST(Parsers, ReadIniPort) {
  // mkstemp replaces the X characters in place, so the name must be a writable array.
  char tmpl[] = "/tmp/zol-port-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the ini object opens it.
  std::ofstream(tmpl) << "[Net]\nGood= 8080 \nBad=99999\nBlank=\n";
  TIniFileUTF8 ini(tmpl, true);
  EXPECT_EQ(ReadIniPort(ini, u"Net", u"Good", 1), 8080);
  EXPECT_EQ(ReadIniPort(ini, u"Net", u"Bad", 1), 1);
  EXPECT_EQ(ReadIniPort(ini, u"Net", u"Blank", 10022), 10022);
  // The fallback is returned as given, without a range check, so a caller can use -1 to recognise
  // a missing port.
  EXPECT_EQ(ReadIniPort(ini, u"Net", u"Missing", -1), -1);
  unlink(tmpl);
}

TEST(Parsers, ParseDelimiterChar) {
  struct Case {
    std::u16string text;
    char16_t expected;
  };
  // After a backslash, digits are a decimal code and x or u introduces a hexadecimal one: \44 and
  // \x2C are both the comma. Codes that do not fit 16 bits, such as 65536, and malformed escapes
  // give the fallback '#'. Without a backslash the first character counts, so ";;" gives ';'.
  const Case cases[] = {
      {u"\\x2C", u','},  {u"\\UX002c", u','}, {u"\\ux2c", u','},   {u"\\44", u','},
      {u"\\\\", u'\\'},  {u"\\", u'#'},       {u"\\ab", u'#'},     {u";;", u';'},
      {u"", u'#'},       {u"\\x10000", u'#'}, {u"\\65536", u'#'},  {u"\\-1", u'#'},
      {u"\\xZZ", u'#'},  {u"\\9", u'\t'},     {u"|", u'|'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(ParseDelimiterChar(c.text, u'#'), c.expected);
  }
}

TEST(Parsers, Clamps) {
  EXPECT_EQ(ClampGuardTime(1), 2);
  // Zero and negative values select 20 instead of the lower bound; only a positive value that is
  // too small, such as 1, is raised to 2.
  EXPECT_EQ(ClampGuardTime(0), 20);
  EXPECT_EQ(ClampGuardTime(-3), 20);
  EXPECT_EQ(ClampGuardTime(121), 120);
  EXPECT_EQ(ClampGuardTime(60), 60);
  EXPECT_EQ(ClampReconnectCount(1), 2);
  EXPECT_EQ(ClampReconnectCount(11), 10);
  EXPECT_EQ(ClampManagerLatency(-1), 0);
  EXPECT_EQ(ClampManagerLatency(60001), 60000);
  EXPECT_EQ(ClampCourtesyDelay(2001), 2000);
  EXPECT_EQ(ClampConnectTimeout(0), 10);
  EXPECT_EQ(ClampConnectTimeout(31), 30);
  EXPECT_EQ(ClampProxyConnectTimeout(0), 5);
  EXPECT_EQ(ClampProxyConnectTimeout(21), 20);

  int64_t v = -1;
  // The result tells whether the value was lowered; there is no lower limit here, so -1 stays.
  EXPECT_FALSE(ClampToMaxInt(v));
  EXPECT_EQ(v, -1);
  v = 1LL << 40;
  EXPECT_TRUE(ClampToMaxInt(v));
  EXPECT_EQ(v, 2147483647);
}

// The low two bits pass through unchanged, while the higher flags depend on the combination: 64 is
// dropped from 1 + 4 + 64 but kept in 1 + 8 + 64 + 4096. A flag can also be added, as 3 + 128 +
// 2048 becomes 3 + 8.
TEST(Parsers, NormalizeProtoOptions) {
  EXPECT_EQ(NormalizeProtoOptions(1 + 4 + 64), 1u + 4);
  EXPECT_EQ(NormalizeProtoOptions(3 + 128 + 2048), 3u + 8);
  EXPECT_EQ(NormalizeProtoOptions(0xFFFFFFFCu), 4u + 16 + 256);
  EXPECT_EQ(NormalizeProtoOptions(2 + 16 + 512), 2u + 16);
  EXPECT_EQ(NormalizeProtoOptions(1 + 8 + 64 + 4096), 1u + 8 + 64 + 4096);  // format 1 with UTF8 stays
}

TEST(Parsers, ClientRecordHelpers) {
  // Kind 2 needs the exact name, in case and in length; a trailing space already gives 1.
  EXPECT_EQ(BandChannelClientKind("PC Only", 7), 2);
  EXPECT_EQ(BandChannelClientKind("Crosslink", 9), 2);
  EXPECT_EQ(BandChannelClientKind("crosslink", 9), 1);
  EXPECT_EQ(BandChannelClientKind("PC Only ", 8), 1);
  // '{' directly follows 'z' in ASCII, so it checks the end of the converted range; the byte 0xE9
  // must stay as it is.
  char text[] = "abz-AZ{\xE9";
  UpperCaseBufA(text, sizeof text - 1);
  EXPECT_STREQ(text, "ABZ-AZ{\xE9");
}

TEST(GpioScheme, ParseSelectAndTimeout) {
  struct Case {
    std::u16string text;
    std::optional<uint8_t> scheme;
  };
  // A single letter or the full word is taken, but not a part of it: "S" gives 1 while "SUN" is
  // refused.
  const Case cases[] = {{u"linux", 0}, {u"l", 0},      {u"  S \t", 1}, {u"0", 0},  {u" 1 ", 1},
                        {u"sunxi", 1}, {u"2", std::nullopt}, {u"-1", std::nullopt},
                        {u"SUN", std::nullopt}, {u"", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    uint8_t scheme = 77;
    EXPECT_EQ(ParseGpioScheme(c.text, scheme), c.scheme.has_value());
    EXPECT_EQ(scheme, c.scheme.value_or(77));
  }

  SelectGpioScheme(GPIO_SCHEME_SUNXI);
  const TGpioScheme& sunxi = CurrentGpioScheme();
  EXPECT_EQ(sunxi.BaseDir, u"/sys/class/gpio_sw/");
  EXPECT_EQ(sunxi.ValueFile, u"data");
  EXPECT_EQ(sunxi.DirectionFile, u"cfg");
  EXPECT_EQ(sunxi.InputWord, "0");
  EXPECT_EQ(sunxi.OutputWord, "1");
  EXPECT_FALSE(sunxi.HasActiveLow);
  SelectGpioScheme(GPIO_SCHEME_LINUX);
  // The underscore avoids the macro named linux that some compilers predefine.
  const TGpioScheme& linux_ = CurrentGpioScheme();
  EXPECT_EQ(linux_.BaseDir, u"/sys/class/gpio/");
  EXPECT_EQ(linux_.ValueFile, u"value");
  EXPECT_EQ(linux_.DirectionFile, u"direction");
  EXPECT_EQ(linux_.ActiveLowFile, u"active_low");
  EXPECT_EQ(linux_.InputWord, "in");
  EXPECT_EQ(linux_.OutputWord, "out");
  EXPECT_TRUE(linux_.HasActiveLow);

  // Negative requests give 1000, zero is kept, and anything above 5000 is cut to 5000.
  for (auto [in, out] : {std::pair{-5, 1000}, {0, 0}, {5000, 5000}, {5001, 5000}, {250, 250}}) {
    SetGpioExportTimeout(in);
    EXPECT_EQ(GpioExportTimeoutMs(), out) << in;
  }
  SetGpioExportTimeout(1000);
}

}  // namespace
