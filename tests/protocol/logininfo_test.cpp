/*
 * Compares the login line built from an account with expected bytes, then probes charsets, byte
 * caps, tags hidden in texts, the anonymous form and the password getters. Most tests start from
 * the one filled account of Gateway(), change a few fields, wrap it in a TZOLLoginInfo and build
 * the line through Line(). The login password, the dynamic passwords and the anonymous state are
 * set on the info object, not on the account, so those calls must come before the line is built.
 */
#include "protocol/logininfo.h"

#include <gtest/gtest.h>

#include "base/charset.h"

namespace {

// The password and the dynamic password differ on purpose, so a test can tell which of them a
// getter or a line returned.
TZOLAccount Gateway() {
  TZOLAccount a;
  a.Callsign = u"DL1ABC";
  a.OperatorName = u"Hans";
  a.EMailAddress = u"hans@example.org";
  a.City = u"Berlin";
  a.CityPart = u"Mitte";
  a.Country = u"Germany";
  a.Password = u"pw1";
  a.DynamicPassword = u"dyn0";
  a.Description = u"Test gateway";
  a.BandChannel = u"145.500FM";
  a.CharsetName = u"CP1252";
  a.ClientType = kClientTypeGateway;
  return a;
}

// The 2014004 passed here is what the expected lines show in VX. The charset name is widened char
// by char, which is enough because the names used are plain ASCII. The charset given here is that
// of the converter and may differ from the account's CharsetName.
std::string Line(TZOLLoginInfo& info, const char* charset, const std::u16string& network, uint32_t options) {
  TAnsiUnicodeConverter converter;
  converter.SetCharset(std::u16string(charset, charset + std::char_traits<char>::length(charset)));
  return BuildLoginLine(2014004, info, network, options, converter);
}

TEST(LoginLine, GatewayCrosslinkAndPC) {
  const std::string identity =
      "CT:<VX>2014004</VX><EA>hans@example.org</EA><PW>pw1</PW><ON>DL1ABC, Hans</ON>";
  const std::string place = "<NN>Germany</NN><CT>Berlin - Mitte</CT><NT>Net1</NT>";
  struct Case {
    uint8_t type;
    std::string middle;
  } cases[] = {
      {kClientTypeGateway, "<CL>1</CL><BC>145.500FM</BC><DS>Test gateway</DS>"},
      {kClientTypeCrosslink, "<CL>0</CL><BC>Crosslink</BC><DS>Test gateway</DS>"},
      {kClientTypePC, "<CL>2</CL><BC>PC Only</BC><DS>Test gateway</DS>"},
  };
  for (const Case& c : cases) {
    TZOLAccount a = Gateway();
    a.ClientType = c.type;
    TZOLLoginInfo info(a);
    // The login password is a value of its own; handing over the static one is what makes PW carry
    // pw1 in the lines below.
    info.SetLoginPassword(info.GetStaticPassword());
    EXPECT_EQ(identity + c.middle + place + "\r\n", Line(info, "CP1252", u"Net1", 0)) << int(c.type);
    // Options without the UTF-8 bit: CEF only.
    EXPECT_EQ(identity + c.middle + place + "<CEF>1</CEF>\r\n", Line(info, "CP1252", u"Net1", 1));
    // With the UTF-8 bit: CEF, then the UTF-8 identity record.
    const std::string record = std::string(1, static_cast<char>('0' + c.type)) + "010hans@example.org" +
                               "103pw1" + "20CDL1ABC, Hans" +
                               (c.type == kClientTypeGateway   ? "309145.500FM"
                                : c.type == kClientTypeCrosslink ? "309Crosslink"
                                                                 : "307PC Only") +
                               "40CTest gateway" + "507Germany" + "60EBerlin - Mitte" + "704Net1";
    // Options 9 is 1 plus the UTF-8 bit 8. The record starts with the client type digit, then each
    // item is one tag digit, two hex digits of length and the text: 20CDL1ABC, Hans is tag 2 with
    // 0x0C = 12 bytes, and 60EBerlin - Mitte is tag 6 with 14.
    EXPECT_EQ(identity + c.middle + place + "<CEF>9</CEF><U8TF>" + record + "</U8TF>\r\n",
              Line(info, "CP1252", u"Net1", 9));
  }
}

TEST(LoginLine, EightBitAndUtf8Texts) {
  TZOLAccount a = Gateway();
  // With no callsign ON holds the operator name alone, without the comma, and with no city part CT
  // holds the city without the dash.
  a.Callsign = u"";
  a.OperatorName = u"Иван";
  a.City = u"Москва";
  a.CityPart = u"";
  a.CharsetName = u"CP1251";
  TZOLLoginInfo info(a);
  const std::string cp1251 = Line(info, "CP1251", u"Net1", 0);
  // Four letters take one byte each in CP1251. The same name takes two bytes each in UTF-8, which
  // is why the record item at the end of this test has length 08.
  EXPECT_NE(std::string::npos, cp1251.find("<ON>\xC8\xE2\xE0\xED</ON>"));
  EXPECT_NE(std::string::npos, cp1251.find("<CT>\xCC\xEE\xF1\xEA\xE2\xE0</CT>"));
  const std::string utf8 = Line(info, "UTF-8", u"Net1", 9);
  EXPECT_NE(std::string::npos, utf8.find("<ON>\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD</ON>"));
  // The record holds UTF-8 whatever the account's charset.
  EXPECT_NE(std::string::npos, Line(info, "CP1251", u"Net1", 9).find("208\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD"));
}

TEST(LoginLine, ByteCapsKeepWholeCharacters) {
  TZOLAccount a = Gateway();
  a.Callsign = u"";
  // 20 two-byte characters: 40 bytes in UTF-8, cut to 18 characters (36 bytes).
  a.OperatorName = std::u16string(20, u'Ж');
  // 70 characters of description: at most 50 bytes; an emoji (4 bytes) at
  // the cap is dropped whole.
  a.Description = std::u16string(48, u'd') + u"\U0001F600" + u"tail";
  TZOLLoginInfo info(a);
  const std::string line = Line(info, "UTF-8", u"Net1", 0);
  std::string zhe;
  for (int i = 0; i < 18; ++i) zhe += "\xD0\x96";
  EXPECT_NE(std::string::npos, line.find("<ON>" + zhe + "</ON>"));
  // The 48 letters plus the 4-byte emoji would make 52 bytes, over the cap of 50. Cutting at
  // exactly 50 would leave half a character, so the result stops at 48.
  EXPECT_NE(std::string::npos, line.find("<DS>" + std::string(48, 'd') + "</DS>"));
  // In an 8-bit charset the same description is cut to 50 single bytes.
  a.Description = std::u16string(70, u'x');
  TZOLLoginInfo info8(a);
  EXPECT_NE(std::string::npos, Line(info8, "CP1252", u"Net1", 0).find("<DS>" + std::string(50, 'x') + "</DS>"));
}

TEST(LoginLine, TagsCannotBeInjected) {
  TZOLAccount a = Gateway();
  a.Description = u"nice <PW>stolen</PW> gateway";
  // This is the very word a PC client sends in BC, so a gateway may not send it as its band.
  a.BandChannel = u"PC Only";
  TZOLLoginInfo info(a);
  // The network name cannot close an item early either.
  const std::string line = Line(info, "CP1252", u"Net</NT><PW>x</PW>", 9);
  EXPECT_EQ(std::string::npos, line.find("stolen</PW>"));
  // First and last position are equal when PW opens just once, so neither the description nor the
  // network name added a second one.
  EXPECT_EQ(line.find("<PW>"), line.rfind("<PW>"));
  EXPECT_EQ(std::string::npos, line.find("</NT><PW>"));
  // A gateway whose band text is a client-kind word sends the placeholder.
  EXPECT_NE(std::string::npos, line.find("<BC>000.000FM #00</BC>"));
}

TEST(LoginLine, AnonymousProbeAndLogForm) {
  TZOLLoginInfo info(Gateway());
  info.SetLoginPassword(u"secret-pw");
  TAnsiUnicodeConverter converter;
  converter.SetCharset(u"CP1252");
  EXPECT_EQ(std::string::npos, LoginLineForLog(1, info, u"Net1", 9, converter).find("secret-pw"));
  // The same input does put the password into the real line, which shows that its absence from the
  // log form is the log form's doing.
  EXPECT_NE(std::string::npos, BuildLoginLine(1, info, u"Net1", 9, converter).find("secret-pw"));
  info.SetAnonymous();
  // Although a password was set and the account is a filled gateway, the anonymous line has @ as
  // its address, empty texts and the PC kind.
  EXPECT_EQ(
      "CT:<VX>7</VX><EA>@</EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS><NN></NN><CT></CT>"
      "<NT></NT>\r\n",
      BuildLoginLine(7, info, u"", 0, converter));
}

TEST(LoginLine, UnknownClientType) {
  TZOLAccount a = Gateway();
  a.ClientType = 3;
  TZOLLoginInfo info(a);
  // Type 3 is none of the three known kinds. The info object accepts it, and the exception comes
  // from building the line.
  EXPECT_THROW(Line(info, "CP1252", u"Net1", 0), Exception);
}

TEST(LoginInfo, DynamicPasswords) {
  TZOLLoginInfo info(Gateway());
  // Until one is set, both getters return the account's dynamic password. After that each keeps
  // its own value, and the static password stays untouched.
  EXPECT_EQ(u"dyn0", info.GetDynamicPassword());
  EXPECT_EQ(u"dyn0", info.GetSecondDynamicPassword());
  info.SetDynamicPassword(u"dyn1");
  info.SetSecondDynamicPassword(u"dyn2");
  EXPECT_EQ(u"dyn1", info.GetDynamicPassword());
  EXPECT_EQ(u"dyn2", info.GetSecondDynamicPassword());
  info.SetPasswordServer(u"zol.example", 5200);
  EXPECT_EQ(u"zol.example", info.PasswordServerHost());
  EXPECT_EQ(5200, info.PasswordServerPort());
  EXPECT_EQ(u"pw1", info.GetStaticPassword());
}

}  // namespace
