/*
 * Feeds hand-written tag lines to the login answer parser and to the login strategies, with no
 * server or protocol thread. A line is split into tag items, from which the parser fills an answer
 * record; refusals come out as exceptions, with a counter and a disconnect request passed through
 * callbacks. The option word carries over from one answer to the next, so some tests parse twice
 * into one record. The strategy tests pick a strategy by server version, run its login phases and
 * catch the backup server it hands to the link.
 */
#include "protocol/loginanswer.h"

#include <gtest/gtest.h>

#include "base/charset.h"
#include "net/neterrors.h"
#include "protocol/protocolqueue.h"

namespace {

// What one or more parses left behind. Reusing a record plays a re-sent answer: the option word
// stays in effect and the counters add up. Counters is indexed directly by the kLoginCount values,
// so it must have room for each of them.
struct Parsed {
  TZOLLoginAnswer Answer;
  uint32_t Counters[5] = {};
  bool DisconnectQueued = false;
};

class LoginAnswerTest : public ::testing::Test {
 protected:
  LoginAnswerTest() { conv_.SetCharset(u"ISO-8859-1"); }

  // Parses line into p (keeping p's option word as the one in effect).
  void Parse(const std::string& line, Parsed& p) {
    // Copied into the fixture, so that the text lives as long as items_ and not just as long as
    // the caller's temporary string.
    line_ = line;
    ParseTagItems(items_, line_);
    // The password given here is the one the wrong-password exception carries. The callbacks write
    // to p by reference, so what they recorded is still there after a throw.
    ParseLoginAnswer(
        items_, line_, conv_, u"secret", p.Answer, [&p](int32_t c) { ++p.Counters[c]; },
        [&p] { p.DisconnectQueued = true; });
  }

  TAnsiUnicodeConverter conv_;
  std::string line_;
  TTagItemListN<64> items_;
};

// The word is matched without regard to case or to blanks around it. An empty word or an unknown
// one such as OKAY gives plain user access and is not refused.
TEST_F(LoginAnswerTest, AccessLevelWords) {
  const struct {
    const char* al;
    uint8_t level;
  } cases[] = {{"OK", ZOL_ACCESS_USER},       {" ok ", ZOL_ACCESS_USER},           {"ADMIN", ZOL_ACCESS_ADMIN},
               {"NETOWNER", ZOL_ACCESS_NETOWNER}, {"OWNER", ZOL_ACCESS_SERVOWNER}, {"OKAY", ZOL_ACCESS_USER},
               {"", ZOL_ACCESS_USER}};
  for (const auto& c : cases) {
    Parsed p;
    // Preset, so that a level the parser leaves alone is not mistaken for one it has set.
    p.Answer.AccessLevel = 9;
    Parse(std::string("<SV>2014004</SV><AL>") + c.al + "</AL>", p);
    EXPECT_EQ(c.level, p.Answer.AccessLevel) << c.al;
  }
}

TEST_F(LoginAnswerTest, RefusalsRaiseTheirClassAndCount) {
  Parsed p;
  try {
    Parse("<SV>2014004</SV><AL>WRONG</AL><MT>bad\x01pw</MT>", p);
    // Reached only if nothing was thrown; it ends the test here.
    FAIL();
  } catch (const EZOLErrorProtocolAnswerWrong& e) {
    EXPECT_EQ(u"secret", e.Password);
    EXPECT_STREQ("WRONG AUTH DATA OR PASSWORD", e.what());
    // The server's own text arrives with its control byte intact, while what() is a fixed wording.
    EXPECT_EQ(std::string("bad\x01pw"), e.Answer);
  }
  EXPECT_TRUE(p.DisconnectQueued);
  EXPECT_THROW(Parse("<AL>BLOCK</AL>", p), EZOLErrorProtocolAnswerBlocked);
  EXPECT_THROW(Parse("<AL>DUPL</AL>", p), EZOLErrorProtocolAnswerDupl);
  EXPECT_THROW(Parse("<AL>error</AL>", p), EZOLErrorProtocolAnswerError);
  EXPECT_THROW(Parse("<SV>1</SV>", p), EZOLErrorInvalidServerResponse);
  // The five refusals add up as WRONG 1, BLOCK 1, DUPL and ERROR 2 together, and the line without
  // an AL tag 1.
  EXPECT_EQ(1u, p.Counters[kLoginCountWrong]);
  EXPECT_EQ(1u, p.Counters[kLoginCountBlocked]);
  EXPECT_EQ(2u, p.Counters[kLoginCountDuplOrError]);  // DUPL and ERROR share one counter
  EXPECT_EQ(1u, p.Counters[kLoginCountNoAccessLevel]);
}

TEST_F(LoginAnswerTest, OptionWordAndVoiceDigit) {
  Parsed p;
  // 24 is 8 + 16, so bits 3 and 4 are set. The voice digit is '8' with this word and '1' with the
  // word 0 of a fresh record below.
  Parse("<AL>OK</AL><SEF>24</SEF><ID>R1ABC</ID><NT>Main</NT>", p);
  EXPECT_EQ(24u, p.Answer.Options);
  EXPECT_EQ('8', p.Answer.VoiceDigit);
  EXPECT_EQ(u"R1ABC", p.Answer.OwnClientId);
  EXPECT_EQ(u"Main", p.Answer.NetworkName);
  // A re-sent answer without SEF keeps the word in effect, and the digit follows it.
  Parse("<AL>OK</AL>", p);
  EXPECT_EQ(24u, p.Answer.Options);
  EXPECT_EQ('8', p.Answer.VoiceDigit);
  // The own ID does not carry over as the option word does: an answer without the tag leaves it
  // empty.
  EXPECT_EQ(u"", p.Answer.OwnClientId);
  Parsed fresh;
  Parse("<AL>OK</AL>", fresh);
  EXPECT_EQ(0u, fresh.Answer.Options);
  EXPECT_EQ('1', fresh.Answer.VoiceDigit);
}

TEST_F(LoginAnswerTest, AccessInformationText) {
  Parsed p;
  // With bit 3 in effect the MTU text is preferred to MT and read as UTF-8: the bytes D0 96 become
  // U+0416, and the blanks around them are dropped.
  Parse("<AL>OK</AL><SEF>8</SEF><MTU> \xD0\x96 </MTU><MT>latin</MT>", p);
  EXPECT_EQ(u"\u0416", p.Answer.AccessInfo);
  Parse("<AL>OK</AL><MTU>   </MTU><MT>latin</MT>", p);  // bit 3 still in effect: an empty MTU wins
  EXPECT_EQ(u"", p.Answer.AccessInfo);
  // A new record has no bit 3 in effect, so MTU is passed over for MT, whose 600 letters are cut
  // to 500.
  Parsed plain;
  Parse("<AL>OK</AL><MTU>x</MTU><MT>" + std::string(600, 'a') + "</MT>", plain);
  EXPECT_EQ(500u, plain.Answer.AccessInfo.size());
}

TEST_F(LoginAnswerTest, OptionalValues) {
  Parsed p;
  Parse("<AL>OK</AL><TT>300</TT><AVR>2.1</AVR><EM>zol</EM><UT>12345678901</UT>", p);
  EXPECT_EQ(300, p.Answer.SpeechLimit);
  EXPECT_EQ(u"2.1", p.Answer.ServerVersionText);
  EXPECT_EQ(3, p.Answer.ManagerMode);
  // More than 32 bits can hold, so the uptime must stay a 64-bit value all the way.
  EXPECT_EQ(12345678901LL, p.Answer.Uptime);
  // Parsed into the same record: values that cannot be read leave the earlier 300 and 3 as they
  // were.
  Parse("<AL>OK</AL><TT>x</TT><EM>Q</EM><UT></UT>", p);
  EXPECT_EQ(300, p.Answer.SpeechLimit);
  EXPECT_EQ(3, p.Answer.ManagerMode);
}

// The choice depends on both versions: server 2013002 needs the older login for own version
// 2011002 but not for 2014004. Nor does it follow the server version in one step: for own version
// 2014004, 2013002 does not need it, 2013500 does and 2014000 again does not.
TEST(LoginVersionTest, StrategyByServerVersion) {
  const struct {
    int32_t server, own;
    bool older;
  } cases[] = {{2013002, 2011002, true},  {2013002, 2014004, false}, {2012000, 2014004, false},
               {2013500, 2014004, true},  {2014000, 2014004, false}, {2014004, 2011002, false},
               {2099999, 2014004, false}, {2011999, 2014004, true},  {0, 2014004, true}};
  for (const auto& c : cases) EXPECT_EQ(c.older, NeedsOlderLogin(c.server, c.own)) << c.server << " " << c.own;
  // Text that is no number gives a value above all the versions in the table, not 0.
  EXPECT_EQ(9999999, ParseClientLastVersion("abc"));
  EXPECT_EQ(2014004, ParseClientLastVersion("2014004"));
}

class StrategyTest : public LoginAnswerTest {
 protected:
  std::unique_ptr<TZolProtoCustom> Make(int32_t server) {
    TZolProtoLink link;
    // The lambda holds the fixture, which outlives the strategy, a local of the test body. link
    // itself ends when Make returns.
    link.SetBackup = [this](const std::u16string& h, int32_t p) {
      host_ = h;
      port_ = p;
    };
    return ChooseLoginStrategy(server, kProtoClientVersion, link);
  }
  void Phase1(TZolProtoCustom& s, const std::string& line, bool utf8 = false) {
    line_ = line;
    ParseTagItems(items_, line_);
    s.LoginPhase1(utf8, conv_, items_);
  }
  std::u16string host_;
  int32_t port_ = 0;
};

// Host names are lower-cased, punycode is decoded and a mapped IPv6 address becomes plain IPv4.
// Ports 1 and 65535 pass, 0 and 65536 do not, and a bad host or port voids the pair. The
// control-byte literal is split in two because "\x01b" would be read as one hex escape.
TEST_F(StrategyTest, BackupServerTags) {
  const struct {
    const char* tags;
    const char16_t* host;
    int32_t port;
  } cases[] = {
      {"<BN>Backup.Example.ORG</BN><BP>5200</BP>", u"backup.example.org", 5200},
      {"<BN>xn--e1afmkfd.xn--p1ai</BN><BP>1</BP>", u"\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444", 1},
      {"<BN>::FFFF:127.0.0.1</BN><BP>65535</BP>", u"127.0.0.1", 65535},
      {"<BN>h</BN><BP>0</BP>", u"", 0},
      {"<BN>h</BN><BP>65536</BP>", u"", 0},
      {"<BN>h</BN>", u"", 0},
      {"<BN> </BN><BP>80</BP>", u"", 0},
      {"<BN>a b</BN><BP>80</BP>", u"", 0},     // blanks would break the cache line
      {"<BN>a|b</BN><BP>80</BP>", u"", 0},     // so would the cache's delimiter
      {"<BN>a\x01" "b</BN><BP>80</BP>", u"", 0},  // and control bytes
  };
  for (const auto& c : cases) {
    // Cleared so that the address of the case before cannot pass for this one's. The rows
    // expecting none hold whether the callback gets empty values or is not called.
    host_.clear();
    port_ = 0;
    auto s = Make(2014004);
    Phase1(*s, std::string("<AL>OK</AL>") + c.tags);
    EXPECT_EQ(std::u16string(c.host), host_) << c.tags;
    EXPECT_EQ(c.port, port_) << c.tags;
  }
}

TEST_F(StrategyTest, OlderLoginChecksTheControlValueThenRefusesClearly) {
  auto s = Make(2011000);
  // Too short, a letter inside, too long: the value must be exactly six digits, though blanks
  // around it are allowed, as the accepted line below shows. The same strategy object takes that
  // line after all these failures.
  for (const char* kp : {"12345", "12a456", "1234567"}) {
    try {
      Phase1(*s, std::string("<AL>OK</AL><KP>") + kp + "</KP>");
      FAIL() << kp;
    } catch (const EZOLErrorInvalidServerResponse& e) {
      EXPECT_NE(std::string::npos, std::string(e.what()).find("Invalid control value")) << kp;
    }
  }
  EXPECT_THROW(Phase1(*s, "<AL>OK</AL>"), EZOLErrorInvalidServerResponse);
  Phase1(*s, "<AL>OK</AL><KP> 123456 </KP><BN>b</BN><BP>7</BP>");
  EXPECT_EQ(u"b", host_);
  // Phase 1 has already handed over the backup server by now; the refusal itself comes only in
  // phase 2.
  try {
    s->LoginPhase2();
    FAIL();
  } catch (const EZOLErrorZOLProtocol& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("needs the older login")) << e.what();
  }
}

}  // namespace
