/*
 * Checks the generic INI value readers, the reading of [Auth] into a TZOLAccount, and the
 * functions that turn an account into login texts. ReadAuthSection keeps tags in the fields as
 * written and appends warnings to the caller's array. Cleaning comes later: the login functions
 * strip tags, cap lengths and join fields when a value is built. The last test covers the
 * functions that copy, filter and clear whole accounts.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/charset.h"
#include "base/error.h"
#include "base/utf8.h"
#include "client/config.h"
#include "config_fixture.h"

namespace {

// Converts to UTF-8 so that a failed comparison prints readable text and narrow string searches
// work on warnings.
std::string U8(const std::u16string& s) { return EncodeUtf8(s); }

// The default 77 differs from every valid input in the table, so a fallback cannot be mistaken for
// a parsed value. 4294967295 is the largest 32-bit value and is accepted; one more gives 77 and
// does not wrap to 0.
TEST(ConfigFramework, ReadCardinal) {
  struct TCase {
    const char* value;
    uint32_t expected;
  };
  const TCase cases[] = {{"-1", 77}, {"4294967296", 77}, {"4294967295", 4294967295u}, {" 7 ", 7}, {"x", 77},
                         {"0", 0}};
  for (const TCase& c : cases) {
    TConfigFixture cfg(std::string("[S]\nK=") + c.value + "\n");
    EXPECT_EQ(ReadCardinal(cfg.Ini(), u"S", u"K", 77), c.expected) << c.value;
  }
  TConfigFixture none("[S]\n");
  EXPECT_EQ(ReadCardinal(none.Ini(), u"S", u"K", 77), 77u);
}

// Both readers must agree on every input: the switch values -1, 0 and 1 correspond to the
// tri-state values 0, 1 and 2. A nonzero number such as 2 counts as on. Unlike ReadCardinal, they
// do not accept a trailing blank, so "yes " is unrecognised.
TEST(ConfigFramework, SwitchAndTriState) {
  struct TCase {
    const char* line;  // nullptr: key missing
    int32_t sw;
    uint8_t tri;
  };
  const TCase cases[] = {{"K=yes", 1, 2}, {"K=0", 0, 1},    {"K=2", 1, 2},    {"K=off", 0, 1},
                         {"K=maybe", -1, 0}, {"K=yes ", -1, 0}, {"K=", -1, 0}, {nullptr, -1, 0}};
  for (const TCase& c : cases) {
    // The null check is needed because appending a null char pointer to a std::string is
    // undefined.
    TConfigFixture cfg(std::string("[S]\n") + (c.line ? c.line : "") + "\n");
    EXPECT_EQ(ReadSwitch(cfg.Ini(), u"S", u"K"), c.sw) << (c.line ? c.line : "missing");
    EXPECT_EQ(ReadTriState(cfg.Ini(), u"S", u"K"), c.tri) << (c.line ? c.line : "missing");
  }
}

// The flag lets the read finish without a charset; EmptyCharsetIsFatal shows the exception raised
// without it. ClientType comes from the default argument, and Extra keeps the value it had before
// the call.
TEST(ConfigAuth, SectionMissingGivesDefaults) {
  TConfigFixture cfg("[Other]\nCallsign=X\n");
  TZOLAccount account;
  account.Extra = u"kept";
  TSetupWarningsArray warnings;
  ReadAuthSection(cfg.Ini(), account, 1, SETUP_FLAG_EMPTY_AUTH_CHARSET_OK, warnings);
  TZOLAccount expected;
  expected.ClientType = 1;
  expected.Extra = u"kept";
  EXPECT_EQ(account, expected);  // no built-in password
  // ASSERT ends the test here when the count is wrong, so warnings[0] is not read from an empty
  // array.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(U8(warnings[0]).find("[Auth].Password"), std::string::npos);
}

// A CharsetName of blanks counts as empty. The exception leaves the account half filled: fields
// read before the check have new values, later ones keep the old, so a caller that catches it must
// not treat the account as complete.
TEST(ConfigAuth, EmptyCharsetIsFatal) {
  TConfigFixture cfg("[Auth]\nCallsign=AB1CD\nCharsetName=  \nClientType=CL\n");
  TZOLAccount account;
  account.ClientType = 9;
  TSetupWarningsArray warnings;
  try {
    ReadAuthSection(cfg.Ini(), account, 1, 0, warnings);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The blank at the end belongs to the message.
    EXPECT_STREQ(e.what(), "ZOL ANSI charset is not set: parameter [Auth].CharsetName is empty ");
  }
  EXPECT_EQ(account.Callsign, u"AB1CD");  // read before the check
  EXPECT_EQ(account.ClientType, 9);       // never read
}

TEST(ConfigAuth, KeyTable) {
  struct TCase {
    const char* line;
    std::u16string TZOLAccount::*field;  // nullptr: ClientType
    std::u16string text;
    int clientType;
  };
  const TCase cases[] = {
      {"Callsign=<ON>AB1CD", &TZOLAccount::Callsign, u"<ON>AB1CD", 1},  // stored as written
      {"OperatorName=  Ann  ", &TZOLAccount::OperatorName, u"Ann", 1},
      {"CityPart=North", &TZOLAccount::CityPart, u"North", 1},
      {"CharsetName=utf-8", &TZOLAccount::CharsetName, u"UTF-8", 1},
      {"Password=s3cret", &TZOLAccount::Password, u"s3cret", 1},
      {"DynamicPassword=dyn", &TZOLAccount::DynamicPassword, u"dyn", 1},
      {"ClientType=cl", nullptr, u"", 0},
      {"ClientType=crosslink", nullptr, u"", 0},
      {"ClientType=pc", nullptr, u"", 2},
      {"ClientType=gw", nullptr, u"", 1},
      {"ClientType=banana", nullptr, u"", 1},
      {"ClientType=", nullptr, u"", 1},
  };
  for (const TCase& c : cases) {
    // KOI8-R gets every row past the charset check, as flags are 0. In the CharsetName row the key
    // therefore occurs twice, and the expected UTF-8 shows that the later line wins.
    TConfigFixture cfg(std::string("[Auth]\nCharsetName=KOI8-R\n") + c.line + "\n");
    TZOLAccount account;
    TSetupWarningsArray warnings;
    ReadAuthSection(cfg.Ini(), account, 1, 0, warnings);
    if (c.field) {
      EXPECT_EQ(U8(account.*c.field), U8(c.text)) << c.line;
    }
    // Checked for the text rows too, where the key is missing and the default 1 must appear. An
    // unknown name such as banana gives 1 as well.
    EXPECT_EQ(account.ClientType, c.clientType) << c.line;
  }
}

TEST(ConfigAuth, MissingClientTypeUsesDefaultName) {
  TConfigFixture cfg("[Auth]\nCharsetName=UTF-8\nPassword=p\n");
  // Shared by the three reads on purpose: warnings are appended, so one from any of them would
  // still be there at the end.
  TSetupWarningsArray warnings;
  for (uint8_t def : {0, 1, 2}) {
    TZOLAccount account;
    ReadAuthSection(cfg.Ini(), account, def, 0, warnings);
    EXPECT_EQ(account.ClientType, def);
  }
  EXPECT_TRUE(warnings.empty());  // a password is configured
}

// A password made only of blanks is treated like a missing one: it is stored as empty and produces
// the warning.
TEST(ConfigAuth, BlankPasswordWarnsOnce) {
  TConfigFixture cfg("[Auth]\nCharsetName=UTF-8\nPassword=   \n");
  TZOLAccount account;
  TSetupWarningsArray warnings;
  ReadAuthSection(cfg.Ini(), account, 1, 0, warnings);
  EXPECT_EQ(account.Password, u"");
  EXPECT_EQ(AccountLoginPassword(account), u"");
  EXPECT_EQ(warnings.size(), 1u);
}

TEST(LoginValues, StripLoginTags) {
  struct TCase {
    std::u16string in;
    std::u16string out;
  };
  // One pass over the text is not enough, because removing a tag can join its neighbours into a
  // new one. In <P<PW>W> the inner <PW> goes first, the rest closes up to <PW>, and that must go
  // too. Bars are dropped wherever they stand.
  const TCase cases[] = {
      {u"<ON>AB1CD", u"AB1CD"},
      {u"a|b", u"ab"},
      {u"<P<PW>W>", u""},             // a nested tag cannot survive
      {u"x<</CL>CL>y", u"xy"},
      {u"<C<PW>L>z", u"z"},           // removing <PW> forms <CL>, an earlier entry
      {u"  <CL> x ", u" x"},          // trimmed once, before the tags go
      {u"<on>lower</on>", u"<on>lower</on>"},  // exact case only
  };
  for (const TCase& c : cases) EXPECT_EQ(U8(StripLoginTags(c.in)), U8(c.out)) << U8(c.in);
}

// The order of steps matters in the case with the tag. Without <ON> the text has 33 characters: 31
// letters, a blank and c. Cutting to 32 drops the c, and the final trim drops the blank, leaving
// 31.
TEST(LoginValues, CappedTexts) {
  const std::u16string eighty(80, u'a');
  EXPECT_EQ(LoginText64(eighty).size(), 64u);
  EXPECT_EQ(LoginText70(eighty).size(), 70u);
  EXPECT_EQ(LoginText32(eighty).size(), 32u);
  EXPECT_EQ(LoginBandText(eighty).size(), 36u);
  // Cut after the tags go, then trimmed: the blank at position 32 disappears.
  EXPECT_EQ(LoginText32(u"<ON>" + std::u16string(31, u'b') + u" c"), std::u16string(31, u'b'));
  EXPECT_EQ(LoginText64(u"a|b"), u"ab");
}

// The separator appears only when both parts have text left; a part of blanks counts as empty.
// Each part is cleaned before joining, so A|B and <ON>C give AB, C.
TEST(LoginValues, CityAndOperator) {
  EXPECT_EQ(LoginCityText(u"Riga", u""), u"Riga");
  EXPECT_EQ(LoginCityText(u" ", u"Centre"), u"Centre");
  EXPECT_EQ(LoginCityText(u"Riga ", u" Centre"), u"Riga - Centre");
  EXPECT_EQ(LoginCityText(u"", u""), u"");
  EXPECT_EQ(JoinLoginOperatorName(u"AB1CD", u"Ann"), u"AB1CD, Ann");
  EXPECT_EQ(JoinLoginOperatorName(u"", u"Ann"), u"Ann");
  EXPECT_EQ(JoinLoginOperatorName(u"AB1CD", u""), u"AB1CD");
  EXPECT_EQ(JoinLoginOperatorName(u"A|B", u"<ON>C"), u"AB, C");
}

// The client type decides first: 0 and 2 give fixed texts whatever BandChannel holds. Type 1 uses
// the channel, but a channel equal to one of those fixed texts is replaced by 000.000FM #00. The
// comparison follows tag removal, so <BC>Crosslink is caught, and it is case-sensitive, so pc only
// passes.
TEST(LoginValues, BandText) {
  TZOLAccount a;
  a.BandChannel = u"145.500FM";
  a.ClientType = 0;
  EXPECT_EQ(AccountLoginBandText(a), u"Crosslink");
  a.ClientType = 2;
  EXPECT_EQ(AccountLoginBandText(a), u"PC Only");
  a.ClientType = 1;
  EXPECT_EQ(AccountLoginBandText(a), u"145.500FM");
  a.BandChannel = u"PC Only";
  EXPECT_EQ(AccountLoginBandText(a), u"000.000FM #00");
  a.BandChannel = u"<BC>Crosslink";
  EXPECT_EQ(AccountLoginBandText(a), u"000.000FM #00");
  a.BandChannel = u"pc only";
  EXPECT_EQ(AccountLoginBandText(a), u"pc only");
  // An unknown type raises an exception; there is no fallback text.
  a.ClientType = 3;
  try {
    AccountLoginBandText(a);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown Account.ClientType");
  }
}

// The fields hold tags, bars and outer blanks as a configuration might supply them. Each builder
// has to clean its own value, since nothing has cleaned the account beforehand.
TEST(LoginValues, AccountBuilders) {
  TZOLAccount a;
  a.EMailAddress = u" me@x.org ";
  a.Description = u"<DS>desc";
  a.Country = u"LV";
  a.City = u"Riga";
  a.CityPart = u"Centre";
  a.Callsign = u"AB1CD";
  a.OperatorName = u"Ann";
  a.Password = u"<PW>pw|";
  EXPECT_EQ(AccountLoginEMail(a), u"me@x.org");
  EXPECT_EQ(AccountLoginDescription(a), u"desc");
  EXPECT_EQ(AccountLoginCountry(a), u"LV");
  EXPECT_EQ(AccountLoginCity(a), u"Riga - Centre");
  EXPECT_EQ(AccountLoginOperatorName(a), u"AB1CD, Ann");
  EXPECT_EQ(AccountLoginPassword(a), u"pw");
}

TEST(Account, EffectiveCopyAndClear) {
  TZOLAccount src;
  src.Callsign = u"<ON>A\tB";
  // The hex escape ends before w, which is no hex digit, so the text is p, one control character,
  // w. That character is dropped, whereas the tab in Callsign turns into a blank.
  src.Password = u"p\x01w";
  src.BandChannel = u"x|y";
  src.CharsetName = u"UTF-8";
  src.ClientType = 0;
  src.Extra = u"e";
  TZOLAccount dst;
  dst.CharsetName = u"KOI8-R";
  dst.ClientType = 1;
  TAnsiUnicodeConverter converter;
  converter.SetCharset(u"UTF-8");
  // Filters texts from src into dst. The charset name and client type of dst stay as they were,
  // and Extra is not carried over.
  MakeEffectiveAccount(dst, src, converter);
  EXPECT_EQ(dst.Callsign, u"A B");
  EXPECT_EQ(dst.Password, u"pw");
  EXPECT_EQ(dst.BandChannel, u"xy");
  EXPECT_EQ(dst.CharsetName, u"KOI8-R");  // not one of the ten texts
  EXPECT_EQ(dst.ClientType, 1);
  EXPECT_EQ(dst.Extra, u"");

  TZOLAccount copy;
  CopyAccount(copy, src);
  EXPECT_EQ(copy, src);
  ClearAccount(copy);
  TZOLAccount cleared;
  // ClearAccount leaves ClientType at 2, although the copy held 0, so the expected account needs
  // it set by hand.
  cleared.ClientType = 2;
  EXPECT_EQ(copy, cleared);
}

}  // namespace
