/*
 * Checks the exact bytes that administration requests, text messages and status values become
 * before they are sent, and the cases in which no line may be built. No connection is involved:
 * the fixture fills a queue record and a context with access level and option bits, hands both to
 * BuildAdminRequest, and the tests compare the result code, the line or the answer text. Message
 * and status lines come from functions called directly. All texts pass through the fixture's
 * converter, so its charset decides the 8-bit bytes and has to be set before a line is built.
 */
#include "protocol/adminlines.h"

#include <gtest/gtest.h>

#include "base/charset.h"
#include "net/queuerecord.h"
#include "protocol/loginanswer.h"

namespace {

class AdminLinesTest : public ::testing::Test {
 protected:
  // ISO-8859-1 gives one byte per character, so U+00E9 becomes E9 in the 8-bit part of a line,
  // while the UTF-8 part has C3 A9.
  AdminLinesTest() { conv_.SetCharset(u"ISO-8859-1"); }

  // Runs one request through the builder with a fresh record and context, so no case depends on an
  // earlier one.
  TZOLAdminRequest Build(uint8_t code, uint8_t level, uint32_t options, const std::u16string& text, int32_t param,
                         uint8_t flag, const std::u16string& text2 = u"") {
    TZOLCLIManagerQueueRecord rec;
    rec.Code = code;
    rec.WText1 = text;
    rec.WText2 = text2;
    rec.Param = param;
    rec.Flag = flag;
    TZOLAdminContext ctx;
    ctx.AccessLevel = level;
    ctx.Options = options;
    // The query with Param -1 reads this back as 1. The talk setting is left at its default, which
    // reads as 0.
    ctx.ConnectionsEnabled = true;
    return BuildAdminRequest(rec, ctx, conv_);
  }

  TAnsiUnicodeConverter conv_;
};

// A plain user may not mute, an administrator may mute and block only, and both owner levels may
// also name administrators and switch connections.
TEST_F(AdminLinesTest, RightsOfEachLevel) {
  EXPECT_EQ(ZOL_RESULT_NO_MUTE_RIGHT, Build(ZOL_CMD_MUTE, ZOL_ACCESS_USER, 0, u"R1", 0, 1).Result);
  EXPECT_EQ(ZOL_RESULT_DONE, Build(ZOL_CMD_MUTE, ZOL_ACCESS_ADMIN, 0, u"R1", 0, 1).Result);
  EXPECT_EQ(ZOL_RESULT_DONE, Build(ZOL_CMD_BLOCK, ZOL_ACCESS_ADMIN, 0, u"R1", 0, 1).Result);
  EXPECT_EQ(ZOL_RESULT_NO_ADMIN_RIGHT, Build(ZOL_CMD_ADMIN, ZOL_ACCESS_ADMIN, 0, u"R1", 0, 1).Result);
  EXPECT_EQ(ZOL_RESULT_NO_ADMIN_RIGHT, Build(ZOL_CMD_NOTICE, ZOL_ACCESS_ADMIN, 0, u"x", 0, 1).Result);
  for (uint8_t level : {ZOL_ACCESS_NETOWNER, ZOL_ACCESS_SERVOWNER}) {
    EXPECT_EQ(ZOL_RESULT_DONE, Build(ZOL_CMD_ADMIN, level, 0, u"R1", 0, 1).Result);
    EXPECT_EQ(ZOL_RESULT_DONE, Build(ZOL_CMD_CONN_ENABLE, level, 0, u"", 1, 0).Result);
  }
}

TEST_F(AdminLinesTest, LinesByteForByte) {
  const uint8_t own = ZOL_ACCESS_NETOWNER;
  const uint32_t utf8 = kOptUnicode;
  // For the ENA and TXR rows only param counts: 1 with flag 0 gives ENA:1, and 0 with flag 1 gives
  // ENA:0. In AIU each text follows its byte length, so U+00E9 appears as 01 and one byte, then as
  // 02 and two bytes. The literals are split after \xE9 because the digits that follow would
  // otherwise be read as part of the escape.
  const struct {
    uint8_t code;
    uint32_t options;
    const char16_t* text;
    int32_t param;
    uint8_t flag;
    const char* line;
  } cases[] = {
      {ZOL_CMD_MUTE, 0, u"R1ABC", 0, 1, "MC:<IP>R1ABC</IP>\r\n"},
      {ZOL_CMD_MUTE, kOptTempMuteBlock, u"R1ABC", 60, 1, "MC:<IP>R1ABC</IP><TI>60</TI>\r\n"},
      {ZOL_CMD_MUTE, 0, u"R1ABC", 60, 0, "UM:<IP>R1ABC</IP>\r\n"},  // an unmute never needs bit 8
      {ZOL_CMD_BLOCK, kOptTempMuteBlock, u"R1", 5, 1, "BC:<IP>R1</IP><TI>5</TI>\r\n"},
      {ZOL_CMD_BLOCK, 0, u"R1", 0, 0, "UC:<IP>R1</IP>\r\n"},
      {ZOL_CMD_ADMIN, 0, u"R1", 0, 1, "AA:<IP>R1</IP>\r\n"},
      {ZOL_CMD_ADMIN, utf8, u"\u0416", 0, 0, "DA:<IP>\xD0\x96</IP>\r\n"},
      {ZOL_CMD_RIGHT, 0, u"a@b.c", 0, 1, "AT:<EA>a@b.c</EA>\r\n"},
      {ZOL_CMD_RIGHT, utf8, u"a@b.c", 0, 0, "DT:<EA>a@b.c</EA><EAU>a@b.c</EAU>\r\n"},
      {ZOL_CMD_RIGHT_MARK, 0, u"a@b", 0, 1, "ETX:<EA>a@b</EA>\r\n"},
      {ZOL_CMD_RIGHT_MARK, 0, u"a@b", 0, 0, "RTX:<EA>a@b</EA>\r\n"},
      {ZOL_CMD_CONN_ENABLE, 0, u"", 1, 0, "ENA:1\r\n"},
      {ZOL_CMD_CONN_ENABLE, 0, u"", 0, 1, "ENA:0\r\n"},
      {ZOL_CMD_TALK_ENABLE, 0, u"", 1, 0, "TXR:1\r\n"},
      {ZOL_CMD_NOTICE, 0, u"Hello", 0, 0, "AI:<SMS>Hello</SMS>\r\n"},
      {ZOL_CMD_NOTICE, utf8, u"\u00e9", 0, 0, "AIU:01\xE9" "02\xC3\xA9\r\n"},
  };
  for (const auto& c : cases) {
    const TZOLAdminRequest r = Build(c.code, own, c.options, c.text, c.param, c.flag);
    EXPECT_EQ(ZOL_RESULT_DONE, r.Result) << c.line;
    EXPECT_EQ(std::string(c.line), r.Line);
  }
  // 02 and 04 are the lengths of R1 and Net2, and the line ends with 300 in hex, 12C.
  const TZOLAdminRequest move = Build(ZOL_CMD_MOVE, own, kOptMoveClient, u"R1", 300, 0, u"Net2");
  EXPECT_EQ("MVU:02R104Net2820" "12C\r\n", move.Line);
}

// The hex-length lines are cleaned as messages are: whatever the charset
// makes of a text, no line end gets inside the line the server reads.
TEST_F(AdminLinesTest, HexLengthLinesCarryNoLineEndInside) {
  // The low bytes of U+010A and U+010D are 0A and 0D, so a conversion that keeps only the low byte
  // would create line ends out of harmless characters.
  conv_.SetCharset(u"BIN");
  const uint8_t own = ZOL_ACCESS_NETOWNER;
  const std::string lines[] = {
      Build(ZOL_CMD_NOTICE, own, kOptUnicode, u"a\u010Ab\nc", 0, 0).Line,
      Build(ZOL_CMD_MOVE, own, kOptMoveClient, u"R\u010A1\n", 300, 0, u"N\u010D2\r").Line,
  };
  for (const std::string& line : lines) {
    // Guards the subtraction below: size() is unsigned, and on a shorter line size() - 2 would
    // wrap around.
    ASSERT_GE(line.size(), 2u);
    // The last two bytes are the line's own terminator and are left out of the search.
    EXPECT_EQ(std::string::npos, line.substr(0, line.size() - 2).find_first_of("\r\n")) << line;
  }
}

TEST_F(AdminLinesTest, RefusedByOptionsAndValues) {
  // The level is sufficient in these three cases, so the refusal comes from the option bits or the
  // value: a timed mute without its option, a move without its option, and a switch value of 2.
  EXPECT_EQ(ZOL_RESULT_NOT_SUPPORTED, Build(ZOL_CMD_MUTE, ZOL_ACCESS_ADMIN, 0, u"R1", 60, 1).Result);
  EXPECT_EQ(ZOL_RESULT_NOT_SUPPORTED, Build(ZOL_CMD_MOVE, ZOL_ACCESS_NETOWNER, 0, u"R1", 1, 0, u"N").Result);
  EXPECT_EQ(ZOL_RESULT_NOT_SUPPORTED, Build(ZOL_CMD_CONN_ENABLE, ZOL_ACCESS_NETOWNER, 0, u"", 2, 0).Result);
  // A query is answered on the spot: AnswerText is filled and Line stays empty, so nothing is to
  // be sent.
  const TZOLAdminRequest query = Build(ZOL_CMD_CONN_ENABLE, ZOL_ACCESS_NETOWNER, 0, u"", -1, 0);
  EXPECT_EQ("+1\r\n1\r\n", query.AnswerText);
  EXPECT_TRUE(query.Line.empty());
  EXPECT_EQ("+1\r\n0\r\n", Build(ZOL_CMD_TALK_ENABLE, ZOL_ACCESS_NETOWNER, 0, u"", -1, 0).AnswerText);
}

TEST_F(AdminLinesTest, MessageLines) {
  // Spaces around the receiver and after the text are trimmed.
  EXPECT_EQ("TM:<ID>R1</ID><MS>Hi</MS>\r\n", BuildMessageLine(true, u" R1 ", u"Hi  ", true, 0, conv_).Line);
  EXPECT_EQ("TM:<ID></ID><MS>Hi</MS>\r\n", BuildMessageLine(false, u"", u"Hi", true, 0, conv_).Line);
  EXPECT_EQ("TM:<ID></ID><MS></MS>\r\n", BuildMessageLine(false, u"", u"", false, 0, conv_).Line);
  // With the Unicode option the line becomes TME with length-prefixed parts: the receiver, the
  // 8-bit text and the UTF-8 text.
  EXPECT_EQ("TME:02R101\xE9" "02\xC3\xA9\r\n", BuildMessageLine(true, u"R1", u"\u00e9", true, kOptUnicode, conv_).Line);
  // A text of 600 characters is cut to 500 and is not refused.
  const std::string longLine = BuildMessageLine(false, u"", std::u16string(600, u'x'), true, 0, conv_).Line;
  EXPECT_EQ("TM:<ID></ID><MS>" + std::string(500, 'x') + "</MS>\r\n", longLine);
  // The private flag and the receiver have to agree. A private message whose receiver is blank
  // after trimming is an error, and so is a public one that names a receiver.
  EXPECT_FALSE(BuildMessageLine(true, u"  ", u"x", true, 0, conv_).Error.empty());
  EXPECT_FALSE(BuildMessageLine(false, u"R1", u"x", true, 0, conv_).Error.empty());
  // A nonzero status is announced before RX0. With status 0 the RX0 line goes alone.
  EXPECT_EQ("ST:2\r\nRX0\r\n", RxLine(2));
  EXPECT_EQ("RX0\r\n", RxLine(0));
  EXPECT_EQ("ST:1\r\n", StatusLine(1));
}

}  // namespace
