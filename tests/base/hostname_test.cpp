/*
 * Checks conversions of network names and byte text: Punycode and "xn--" host labels, IPv4 and
 * IPv6 literals, host and port pairs, and helpers for trimming, splitting, packing and Base64. The
 * Punycode samples and the IPv6 groups go in both directions, so that writer and reader are held
 * to the same form; other tests compare single results with fixed texts. Several rows fix what
 * happens to input that cannot be converted: depending on the function it is returned as it came,
 * refused with false or replaced by zeros.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "base/bytebuf.h"
#include "base/hostname.h"

namespace {
struct PunycodeSample {
  const char* name;
  std::u16string unicode;
  std::string encoded;
};

// Sample strings of RFC 3492, section 7.1 (those without case annotations).
const PunycodeSample kRfcSamples[] = {
    {"A Arabic",
     u"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
     "egbpdaj6bu4bxfgehfvwxn"},
    {"B Chinese simplified", u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587",
     "ihqwcrb4cv8a8dqg056pqjye"},
    {"C Chinese traditional", u"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587",
     "ihqwctvzc91f659drss3x8bo0yb"},
    {"D Czech", u"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
    {"E Hebrew",
     u"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9\u05DD"
     u"\u05E2\u05D1\u05E8\u05D9\u05EA",
     "4dbcagdahymbxekheh6e0a7fei0b"},
    {"L Japanese", u"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
    {"M Japanese", u"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS",
     "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {"R Japanese", u"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
    {"S ASCII", u"-> $1.00 <-", "-> $1.00 <--"},
};
}  // namespace

TEST(Punycode, RfcSamplesBothWays) {
  for (const auto& s : kRfcSamples) {
    std::string enc;
    ASSERT_TRUE(PunycodeEncode(s.unicode, enc)) << s.name;
    EXPECT_EQ(enc, s.encoded) << s.name;
    std::u16string dec;
    ASSERT_TRUE(PunycodeDecode(s.encoded, dec)) << s.name;
    EXPECT_EQ(dec, s.unicode) << s.name;
  }
}

TEST(Punycode, DecoderRejectsBadInput) {
  std::u16string out;
  EXPECT_FALSE(PunycodeDecode("abc-!!", out));    // not a digit
  EXPECT_FALSE(PunycodeDecode("\xC3\xA9-a", out));  // non-basic before the delimiter
  EXPECT_FALSE(PunycodeDecode("99999999", out));  // beyond U+FFFF / overflow
  // The first threshold is 1 and the digit z stands for 25, so another digit must follow, but the
  // text ends.
  EXPECT_FALSE(PunycodeDecode("z", out));         // digit sequence cut short
  // A leading '-' has no basic code point before it, so it is no delimiter
  // but a digit, and not a valid one (RFC 3492, 6.2).
  EXPECT_FALSE(PunycodeDecode("-tda", out));
  EXPECT_EQ(HostToUnicode("xn---tda.de"), u"xn---tda.de");
}

// Each label is converted on its own: those already in ASCII keep their spelling and case, and a
// dot at the end is kept.
TEST(HostNames, ToAsciiAndBack) {
  EXPECT_EQ(HostToAscii(u"b\u00FCcher.Example.COM"), "xn--bcher-kva.Example.COM");
  EXPECT_EQ(HostToAscii(u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587.com."),
            "xn--ihqwcrb4cv8a8dqg056pqjye.com.");
  EXPECT_EQ(HostToAscii(u"Radio-Server.example.org"), "Radio-Server.example.org");
  EXPECT_EQ(HostToAscii(u""), "");
  // An empty label is copied as it is, not written as a bare "xn--".
  EXPECT_EQ(HostToAscii(u"a..\u00FC."), "a..xn--tda.");
  EXPECT_EQ(HostToAscii(u".a"), ".a");
  // Its encoding "a-a" is one byte longer than the label, yet it is not ASCII.
  EXPECT_EQ(HostToAscii(u"\u0080a.de"), "xn--a-a.de");
  EXPECT_EQ(HostToUnicode("xn--bcher-kva.Example.COM"), u"b\u00FCcher.Example.COM");
  EXPECT_EQ(HostToUnicode("xn--ihqwcrb4cv8a8dqg056pqjye.com."),
            u"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587.com.");
  // Upper-case prefix, a bare prefix and an undecodable label stay as they are.
  EXPECT_EQ(HostToUnicode("XN--bcher-kva.de"), u"XN--bcher-kva.de");
  EXPECT_EQ(HostToUnicode("xn--.de"), u"xn--.de");
  EXPECT_EQ(HostToUnicode("xn--z.de"), u"xn--z.de");
  // Bytes above 7F are widened one to one, not decoded as UTF-8.
  EXPECT_EQ(HostToUnicode("h\xE9.de"), u"h\u00E9.de");
}

TEST(IpLiterals, Normalize) {
  // family is 4 or 6 for a literal and 0 for other text, which then comes back as it was.
  // keep_mapped decides whether an IPv4 address behind ::ffff: stays in its IPv6 form. Zeros in
  // front are dropped and the number stays decimal, so 010 is 10 and not octal 8. U+0100 has a
  // zero low byte: cut to bytes, "::1" plus this character could pass as a valid address.
  struct Case {
    std::u16string in;
    bool keep_mapped;
    std::u16string out;
    int family;
  } cases[] = {
      {u"::ffff:10.0.0.1", false, u"10.0.0.1", 4},
      {u"::ffff:10.0.0.1", true, u"::ffff:10.0.0.1", 6},
      {u"010.000.000.001", false, u"10.0.0.1", 4},
      {u" 10 . 0.0.1", false, u"10.0.0.1", 4},
      {u"2001:DB8:0:0:0::1", false, u"2001:db8::1", 6},
      {u"radio.example.org", false, u"radio.example.org", 0},
      {u"256.1.1.1", false, u"256.1.1.1", 0},
      {u"\u0131" u"0.0.0.1", false, u"\u0131" u"0.0.0.1", 0},  // U+0131's low byte is '1'
      {u"::1\u0100", false, u"::1\u0100", 0},
      {std::u16string(u"::1\0x", 5), false, std::u16string(u"::1\0x", 5), 0},  // NUL inside
      {u"0010.0.0.001", false, u"10.0.0.1", 4},
      {u"", false, u"", 0},
  };
  for (const auto& c : cases) {
    // -1 is no expected result, so a call that leaves family unset fails the check.
    int family = -1;
    EXPECT_EQ(NormalizeIpText(c.in, c.keep_mapped, family), c.out);
    EXPECT_EQ(family, c.family);
  }
  // FormatIPv6A() writes the all-zero address as "::0"; this function turns that spelling,
  // bracketed or not, into the shorter one and leaves "::00" alone.
  EXPECT_EQ(NormalizeAnyAddrText(u"::0"), u"::");
  EXPECT_EQ(NormalizeAnyAddrText(u"[::0]"), u"[::]");
  EXPECT_EQ(NormalizeAnyAddrText(u"::00"), u"::00");
}

// A host with colons gets brackets unless it has them, because its own colons could not be told
// from the one before the port. "::0" is shortened on the way.
TEST(IpLiterals, JoinHostPort) {
  EXPECT_EQ(JoinHostPort(u"::0", u"5000"), u"[::]:5000");
  EXPECT_EQ(JoinHostPort(u"fe80::1", u"80"), u"[fe80::1]:80");
  EXPECT_EQ(JoinHostPort(u"[::1]", u"80"), u"[::1]:80");
  EXPECT_EQ(JoinHostPort(u"radio.example.org", u"5200"), u"radio.example.org:5200");
  TStringBldU b;
  StrBldInit(b, 0);
  StrBldAdd(b, u"to ");
  AppendHostPort(b, u"::1", u"7");
  EXPECT_EQ(StrBldResult(b), u"to [::1]:7");
}

TEST(IpLiterals, IPv4Text) {
  uint8_t b[4] = {};
  EXPECT_TRUE(ParseIPv4A(" 192 .168.1. 20", b));
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[3], 20);
  EXPECT_TRUE(ParseIPv4A("0192.0168.00001.0000", b));  // leading zeros are free
  EXPECT_EQ(b[0], 192);
  EXPECT_EQ(b[2], 1);
  EXPECT_FALSE(IsIPv4TextA("1.2.3.0256"));
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.+3.4", "1..3.4", "a.b.c.d", ""})
    EXPECT_FALSE(IsIPv4TextA(bad)) << bad;
  // Parts are not checked here: "x" becomes 0, and 300, hex 12C, keeps its low byte 2C. The length
  // 4 is given because the bytes include a NUL.
  EXPECT_EQ(IPv4TextToBytesA("10.x.300.1"), std::string("\x0A\x00\x2C\x01", 4));
}

TEST(IpLiterals, IPv6Text) {
  // The zone after "%" is accepted as a number, not as an interface name. "1::" is refused in the
  // list below, although ExpandIPv6TextA() takes it.
  for (const char* good : {"::", "::1", "fe80::1%4", "1:2:3:4:5:6:7:8", "FFFF::0001"})
    EXPECT_TRUE(IsIPv6TextA(good)) << good;
  for (const char* bad : {"1::2::3", "1::", "12345::1", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9", "abc", ""})
    EXPECT_FALSE(IsIPv6TextA(bad)) << bad;
  EXPECT_TRUE(IsIPv6Text(u"::1"));
  EXPECT_EQ(ExpandIPv6TextA("::1"), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(ExpandIPv6TextA("1::"), "1:0:0:0:0:0:0:0");
  // "::" stands for as many zero groups as are missing from eight: four are given, so four are
  // filled in.
  EXPECT_EQ(ExpandIPv6TextA("1:2::7:8"), "1:2:0:0:0:0:7:8");
  EXPECT_EQ(ExpandIPv6TextA("1:2:3:4:5:6:7:8:9"), "");
}

TEST(IpLiterals, IPv6Bytes) {
  uint8_t a[16];
  ParseIPv6A(a, "2001:db8::1:0:0:1");
  const uint8_t expect[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(a, expect, 16), 0);
  EXPECT_EQ(FormatIPv6A(a), "2001:db8::1:0:0:1");
  // A group that is not hex leaves the all-zero address in the array, not the groups read before
  // it.
  ParseIPv6A(a, "1:2:xyz::");
  EXPECT_EQ(FormatIPv6A(a), "::0");

  // Of two equally long zero runs the first is shortened, as in 2001:db8::1:0:0:1, and even a
  // single zero group at the end becomes "::".
  struct Case {
    uint16_t groups[8];
    const char* text;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::0"},
      {{0xFE80, 0xABCD, 1, 2, 3, 4, 5, 0}, "fe80:abcd:1:2:3:4:5::"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
  };
  for (const auto& c : cases) {
    uint8_t bytes[16];
    for (int i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(c.groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(c.groups[i]);
    }
    EXPECT_EQ(FormatIPv6A(bytes), c.text);
    // Texts with eight colons are outside what the expander reads back.
    if (CountByteA(c.text, ':') > 7) continue;
    uint8_t back[16];
    ParseIPv6A(back, c.text);
    EXPECT_EQ(std::memcmp(back, bytes, 16), 0) << c.text;
  }
  const uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(FormatIPv6(loop), u"::1");
}

TEST(ByteText, CaseAndRawCopies) {
  EXPECT_EQ(AsciiUpperCaseU(u"utf-8 \u00E9z"), u"UTF-8 \u00E9Z");
  EXPECT_EQ(AsciiLowerCaseU(u"ABC\u00C9"), u"abc\u00C9");
  EXPECT_EQ(AsciiUpperCaseA("bin\xE9"), "BIN\xE9");
  EXPECT_EQ(UnicodeToAnsiRaw(u"a\u20AC"), "a\xAC");
  EXPECT_EQ(AnsiToUnicodeRaw("a\xE9"), u"a\u00E9");
  EXPECT_TRUE(IsAscii7A(""));
  EXPECT_FALSE(IsAscii7U("ab\x80"));
}

TEST(ByteText, PartsTrimsAndBreaks) {
  std::string s = " a : b : c ";
  // The part is cut from s, and both it and the remainder are trimmed. When the separator is
  // absent, as for TakePartA() with "key" below, the whole text is taken and the source left
  // empty.
  EXPECT_EQ(TakeTrimmedPartA(s, ":"), "a");
  EXPECT_EQ(s, "b : c");
  std::string t = "key";
  EXPECT_EQ(TakePartA(t, "="), "key");
  EXPECT_EQ(t, "");
  EXPECT_EQ(PartBeforeA("a=b=c", "="), "a");
  EXPECT_EQ(PartAfterA("a=b=c", "="), "b=c");
  EXPECT_EQ(PartAfterA("abc", "="), "abc");
  EXPECT_EQ(TrimSpacesA("\t a \t"), "\t a \t");
  EXPECT_EQ(TrimSpacesA("  a  "), "a");
  EXPECT_EQ(TrimSpacesLeftA("  a  "), "a  ");
  EXPECT_EQ(TrimSpacesRightA("  a  "), "  a");
  // Replaced text is not searched again: three letters become six, and the call ends although the
  // new text contains the old.
  EXPECT_EQ(ReplaceAllA("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAllA("aaa", "", "x"), "aaa");
  std::string br;
  // A pair of different break characters is one break, in either order; "\n\n" is two, so just the
  // first is reported.
  EXPECT_EQ(FindLineBreakA("ab\r\ncd", br), 2);
  EXPECT_EQ(br, "\r\n");
  EXPECT_EQ(FindLineBreakA("ab\n\rcd", br), 2);
  EXPECT_EQ(br, "\n\r");
  EXPECT_EQ(FindLineBreakA("ab\n\ncd", br), 2);
  EXPECT_EQ(br, "\n");
  EXPECT_EQ(FindLineBreakA("abcd", br), -1);
  EXPECT_EQ(br, "");
  EXPECT_EQ(CountByteA("a.b.c", '.'), 2);
}

TEST(ByteText, PackingAndBase64) {
  EXPECT_EQ(PackWord16BE(0x1234), "\x12\x34");
  EXPECT_EQ(UnpackWord16BE(std::string_view("\x00\x12\x34", 3), 1), 0x1234);
  EXPECT_EQ(UnpackWord16BE("\x12", 0), 0);
  EXPECT_EQ(PackLong32BE(0x01020304u), "\x01\x02\x03\x04");
  EXPECT_EQ(ReverseBytes32(0x01020304u), 0x04030201u);
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeBase64("user:pass"), "dXNlcjpwYXNz");
  EXPECT_EQ(EncodeBase64(""), "");
  // With this alphabet passed in, the "=" padding is left off.
  EXPECT_EQ(EncodeBase64With("a", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), "YQ");
  std::ostringstream os;
  StreamWriteTextA(os, std::string("a\0b", 3));
  EXPECT_EQ(os.str(), std::string("a\0b", 3));
}
