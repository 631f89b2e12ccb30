/*
 * Checks, without any network, the functions that sort the manager's answers into kinds and those
 * that build the two request lines. The classifiers get raw answer bytes. The builders get a
 * request from Account, in which the tests change single fields to reach limits, other charsets or
 * forbidden content.
 */
#include "protocol/sysmanager.h"

#include <gtest/gtest.h>

#include <string>

#include "base/charset.h"
#include "base/error.h"

namespace {

TEST(SysManagerAnswers, PasswordAnswerKinds) {
  // A lone "-" means no answer, but a minus inside other text means a refusal. A capital "A" alone
  // is a refusal too, while "a" and "AA" pass as passwords. Control bytes, tab and 7F included,
  // make the answer invalid. One literal is split because "\x01cd" would be read as a single
  // escape.
  const struct {
    std::string answer;
    TPasswordAnswer kind;
  } cases[] = {
      {"", TPasswordAnswer::NoAnswer},
      {"-", TPasswordAnswer::NoAnswer},
      {"A", TPasswordAnswer::AuthFailed},
      {"ab-12", TPasswordAnswer::AuthFailed},  // a minus between letters and digits
      {"ab 12", TPasswordAnswer::AuthFailed},
      {"\xE9t\xE9", TPasswordAnswer::AuthFailed},  // letters beyond ASCII
      {"Ab12cd", TPasswordAnswer::Password},
      {"a", TPasswordAnswer::Password},
      {"AA", TPasswordAnswer::Password},
      {"ab\x01" "cd", TPasswordAnswer::Invalid},
      {"ab\tcd", TPasswordAnswer::Invalid},
      {"abc\x7F", TPasswordAnswer::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, ClassifyPasswordAnswer(c.answer)) << c.answer;
}

TEST(SysManagerAnswers, RegistrationAnswerKinds) {
  // The match is exact and case-sensitive, so "ok" and "OK!" are unknown. A control byte gives
  // Invalid rather than Unknown.
  const struct {
    std::string answer;
    TRegistrationAnswer kind;
  } cases[] = {
      {"OK", TRegistrationAnswer::Registered},     {"NU", TRegistrationAnswer::NameInUse},
      {"NOK", TRegistrationAnswer::WrongAuth},     {"ok", TRegistrationAnswer::Unknown},
      {"", TRegistrationAnswer::Unknown},          {"OK!", TRegistrationAnswer::Unknown},
      {"N\x02U", TRegistrationAnswer::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(c.kind, ClassifyRegistrationAnswer(c.answer)) << c.answer;
}

TSysManagerRequest Account() {
  TSysManagerRequest r;
  r.EMail = u"op@example.org";
  r.Password = u"s3cret";
  // The host has a letter beyond ASCII, so the password line must carry its xn-- form.
  r.ServerHost = u"b\u00FCcher.example";
  r.OperatorText = u"K1ABC, Joe";
  r.BandChannel = u"145.500FM #01";
  r.Description = u"Test gateway";
  r.Country = u"Germany";
  r.City = u"Berlin - Mitte";
  return r;
}

TEST(SysManagerLines, PasswordRequestLine) {
  TSysManagerRequest r = Account();
  EXPECT_EQ("DP:<EA>op@example.org</EA><PW>s3cret</PW><Sr>xn--bcher-kva.example</Sr>",
            BuildPasswordRequestLine(r, true));
  // The form that may be shown has no password.
  EXPECT_EQ("DP:<EA>op@example.org</EA><PW></PW><Sr>xn--bcher-kva.example</Sr>",
            BuildPasswordRequestLine(r, false));
  // Units go to their low byte, without a charset.
  r.EMail = u"\u00E9\u0141@x";
  // Low bytes: U+0141 in the address becomes 41, the letter A, and U+00E4 here becomes E4.
  r.Password = u"p\u00E4";
  EXPECT_EQ("DP:<EA>\xE9\x41@x</EA><PW>p\xE4</PW><Sr>xn--bcher-kva.example</Sr>", BuildPasswordRequestLine(r, true));
}

TEST(SysManagerLines, PasswordThatWouldBreakTheLineIsRefusedWithoutShowingIt) {
  TSysManagerRequest r = Account();
  // One value holds the field's closing tag, the other a line end. Both begin with "ab", which the
  // check below looks for in the message.
  for (std::u16string bad : {u"ab</PW>cd", u"ab\r\ncd"}) {
    r.Password = bad;
    try {
      BuildPasswordRequestLine(r, true);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string::npos, std::string(e.what()).find("ab")) << e.what();
    }
  }
}

TEST(SysManagerLines, RegistrationLineCapsEachFieldInItsCharset) {
  TAnsiUnicodeConverter conv;
  conv.SetCharset(u"UTF-8");
  TSysManagerRequest r = Account();
  EXPECT_EQ(
      "IG:<ON>K1ABC, Joe</ON><EA>op@example.org</EA><BC>145.500FM #01</BC><DS>Test gateway</DS>"
      "<NN>Germany</NN><CT>Berlin - Mitte</CT>",
      BuildRegistrationRequestLine(r, conv));

  // 20 two-byte letters: 37 bytes hold 18 of them; the caps never split one.
  r.OperatorText = std::u16string(20, u'\u0416');
  // Each value is longer than its cap: 60 letters shrink to 50, 30 to 22, 70 to 64 and 50 to 43.
  // The 30 two-byte letters of the description shrink to 25, which is 50 bytes.
  r.EMail = std::u16string(60, u'e');
  r.BandChannel = std::u16string(30, u'b');
  r.Description = std::u16string(30, u'\u00E9');
  r.Country = std::u16string(70, u'n');
  r.City = std::u16string(50, u'c');
  std::string zhe;
  for (int i = 0; i < 18; ++i) zhe += "\xD0\x96";
  std::string eacute;
  for (int i = 0; i < 25; ++i) eacute += "\xC3\xA9";
  EXPECT_EQ("IG:<ON>" + zhe + "</ON><EA>" + std::string(50, 'e') + "</EA><BC>" + std::string(22, 'b') + "</BC><DS>" +
                eacute + "</DS><NN>" + std::string(64, 'n') + "</NN><CT>" + std::string(43, 'c') + "</CT>",
            BuildRegistrationRequestLine(r, conv));

  // The same operator text in a one-byte charset.
  conv.SetCharset(u"CP1251");
  r = Account();
  r.OperatorText = u"\u0416\u0416";
  // Position 0 means the line begins this way; the later fields are not compared here.
  EXPECT_EQ(0u, BuildRegistrationRequestLine(r, conv).find("IG:<ON>\xC6\xC6</ON>"));
}

}  // namespace
