/*
 * Turns queued administration requests and text messages into protocol lines, or into a refusal,
 * without sending anything itself. An administration request is looked up in a rule table, its
 * right is tested against the access level, and a switch then checks options and assembles the
 * line. Text messages take a separate path with their own receiver checks. On both paths the
 * option word decides between UTF-8 and 8-bit forms.
 */
#include "protocol/adminlines.h"

#include "base/charset.h"
#include "base/console.h"
#include "base/hexlen.h"
#include "base/numbers.h"
#include "base/tag.h"
#include "base/text.h"
#include "base/utf8.h"
#include "net/queuerecord.h"
#include "protocol/loginanswer.h"

// An unknown level gets no rights, and since every rule needs one, all its requests are refused.
uint8_t RightsOfAccessLevel(uint8_t level) noexcept {
  switch (level) {
    case ZOL_ACCESS_ADMIN: return ZOL_RIGHT_MUTE_BLOCK;
    case ZOL_ACCESS_NETOWNER:
    case ZOL_ACCESS_SERVOWNER: return ZOL_RIGHT_MUTE_BLOCK | ZOL_RIGHT_ADMINS | ZOL_RIGHT_NETWORK;
    default: return 0;
  }
}

// Relies on the codes from MUTE to MOVE being consecutive; 36 lies between the two parts and is
// not accepted.
bool IsAdminCommand(uint8_t code) noexcept { return (code >= ZOL_CMD_MUTE && code <= ZOL_CMD_MOVE) || code == ZOL_CMD_NOTICE; }

std::string IdText(std::u16string_view id, uint32_t options, TAnsiUnicodeConverter& conv) {
  return (options & kOptUnicode) ? EncodeUtf8(id) : conv.UnicodeToAnsi(id);
}

namespace {

struct TRule {
  uint8_t Code;
  uint8_t Right;
  uint8_t Refusal;
  const char* On;
  const char* Off;
};

// A new request needs a row here, a case in BuildAdminRequest and a place in IsAdminCommand. A
// null prefix marks a form the request lacks; NOTICE has none because its prefix depends on the
// option word.
constexpr TRule kRules[] = {
    {ZOL_CMD_MUTE, ZOL_RIGHT_MUTE_BLOCK, ZOL_RESULT_NO_MUTE_RIGHT, "MC:", "UM:"},
    {ZOL_CMD_BLOCK, ZOL_RIGHT_MUTE_BLOCK, ZOL_RESULT_NO_MUTE_RIGHT, "BC:", "UC:"},
    {ZOL_CMD_ADMIN, ZOL_RIGHT_ADMINS, ZOL_RESULT_NO_ADMIN_RIGHT, "AA:", "DA:"},
    {ZOL_CMD_RIGHT, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, "AT:", "DT:"},
    {ZOL_CMD_RIGHT_MARK, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, "ETX:", "RTX:"},
    {ZOL_CMD_CONN_ENABLE, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, "ENA:", nullptr},
    {ZOL_CMD_TALK_ENABLE, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, "TXR:", nullptr},
    {ZOL_CMD_MOVE, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, "MVU:", nullptr},
    {ZOL_CMD_NOTICE, ZOL_RIGHT_NETWORK, ZOL_RESULT_NO_ADMIN_RIGHT, nullptr, nullptr},
};

TZOLAdminRequest Refused(uint8_t code) {
  TZOLAdminRequest r;
  r.Result = code;
  return r;
}

}  // namespace

TZOLAdminRequest BuildAdminRequest(const TZOLCLIManagerQueueRecord& rec, const TZOLAdminContext& ctx,
                                   TAnsiUnicodeConverter& conv) {
  const TRule* rule = nullptr;
  for (const TRule& r : kRules)
    if (r.Code == rec.Code) rule = &r;
  if (rule == nullptr) return Refused(ZOL_RESULT_NOT_SUPPORTED);
  // Tested before any option, so a missing right is reported first: ZOL_ACCESS_ADMIN holds right
  // 1, ZOL_CMD_ADMIN needs 2, and the result is 13.
  if ((RightsOfAccessLevel(ctx.AccessLevel) & rule->Right) == 0) return Refused(rule->Refusal);

  const bool on = rec.Flag != 0;
  const bool utf8 = (ctx.Options & kOptUnicode) != 0;
  TZOLAdminRequest out;
  std::string& line = out.Line;
  switch (rec.Code) {
    case ZOL_CMD_MUTE:
    case ZOL_CMD_BLOCK: {
      // Only switching on can be timed: Flag 1 with Param 300 adds a TI item of 300, while Flag 0
      // with the same Param sends the plain off line. A Param of 0 or below means no time limit
      // and needs no option.
      const bool timed = on && rec.Param > 0;
      if (timed && (ctx.Options & kOptTempMuteBlock) == 0) return Refused(ZOL_RESULT_NOT_SUPPORTED);
      line = on ? rule->On : rule->Off;
      line += MakeTagItem("IP", IdText(rec.WText1, ctx.Options, conv));
      if (timed) line += MakeTagItem("TI", IntToStrA(rec.Param));
      break;
    }
    case ZOL_CMD_ADMIN:
      line = on ? rule->On : rule->Off;
      line += MakeTagItem("IP", IdText(rec.WText1, ctx.Options, conv));
      break;
    case ZOL_CMD_RIGHT:
    case ZOL_CMD_RIGHT_MARK:
      line = on ? rule->On : rule->Off;
      // The 8-bit text goes out in either mode, with UTF-8 added beside it, unlike IdText, which
      // picks one.
      line += MakeTagItem("EA", conv.UnicodeToAnsi(rec.WText1));
      if (utf8) line += MakeTagItem("EAU", EncodeUtf8(rec.WText1));
      break;
    case ZOL_CMD_CONN_ENABLE:
    case ZOL_CMD_TALK_ENABLE: {
      const bool flag = rec.Code == ZOL_CMD_CONN_ENABLE ? ctx.ConnectionsEnabled : ctx.TalkEnabled;
      // A Param of -1 asks for the current state. It is answered from the context with Line left
      // empty, though the network right was still required.
      if (rec.Param == -1) {
        out.AnswerText = flag ? "+1\r\n1\r\n" : "+1\r\n0\r\n";
        return out;
      }
      // Without this test a Param of 2 would go out as '0' and switch the setting off.
      if (rec.Param != 0 && rec.Param != 1) return Refused(ZOL_RESULT_NOT_SUPPORTED);
      line = rule->On;
      line += rec.Param == 1 ? '1' : '0';
      break;
    }
    case ZOL_CMD_MOVE:
      if ((ctx.Options & kOptMoveClient) == 0) return Refused(ZOL_RESULT_NOT_SUPPORTED);
      // Texts are cleaned for the charset as a message's are: a character the
      // charset maps to a line end must not split the line the server reads.
      line = rule->On;
      line += MakeHexLenField(IdText(SanitizeForCharset(rec.WText1, conv), ctx.Options, conv));
      line += MakeHexLenField(IdText(SanitizeForCharset(rec.WText2, conv), ctx.Options, conv));
      line += HexLenToTextNonNeg(rec.Param);
      break;
    case ZOL_CMD_NOTICE: {
      const std::u16string text = SanitizeForCharset(rec.WText1, conv);
      if (utf8) {
        line = "AIU:";
        line += MakeHexLenField(conv.UnicodeToAnsi(text));
        line += MakeHexLenField(EncodeUtf8(text));
      } else {
        line = "AI:";
        line += MakeTagItem("SMS", conv.UnicodeToAnsi(text));
      }
      break;
    }
    default:
      // Reached only if a rule is added without a case above.
      return Refused(ZOL_RESULT_NOT_SUPPORTED);
  }
  line += "\r\n";
  return out;
}

TZOLMessageLine BuildMessageLine(bool isPrivate, std::u16string_view receiverId, std::u16string_view firstLine,
                                 bool hasLine, uint32_t options, TAnsiUnicodeConverter& conv) {
  TZOLMessageLine out;
  // Trimmed before the checks, so a receiver of blanks counts as none.
  const std::u16string receiver = TrimW(SanitizeForCharset(receiverId, conv));
  if (isPrivate && receiver.empty()) {
    out.Error = u"Private message without recevier id";
    return out;
  }
  if (!isPrivate && !receiver.empty()) {
    out.Error = u"Public message with receiver id";
    return out;
  }
  std::u16string text;
  if (hasLine) {
    text = TrimRightW(SanitizeForCharset(firstLine, conv));
    // The limit counts UTF-16 units, so 500 Cyrillic letters still make 1000 bytes of UTF-8. The
    // cut can land just after a space, hence the second trim.
    if (text.size() > 500) text.resize(500);
    text = TrimRightW(text);
  }
  // A public message keeps its empty receiver field, so the text fields stay in the same position.
  if (options & kOptUnicode) {
    out.Line = "TME:";
    out.Line += MakeHexLenField(EncodeUtf8(receiver));
    out.Line += MakeHexLenField(conv.UnicodeToAnsi(text));
    out.Line += MakeHexLenField(EncodeUtf8(text));
  } else {
    out.Line = "TM:";
    out.Line += MakeTagItem("ID", conv.UnicodeToAnsi(receiver));
    out.Line += MakeTagItem("MS", conv.UnicodeToAnsi(text));
  }
  out.Line += "\r\n";
  return out;
}

// Expects 0 to 9, since the value is added to '0': 3 gives "ST:3" and the line end.
std::string StatusLine(uint8_t digit) {
  std::string s = "ST:";
  s += static_cast<char>('0' + digit);
  s += "\r\n";
  return s;
}

// A digit of 2 yields two lines in one string, "ST:2" and then "RX0".
std::string RxLine(uint8_t digit) { return digit != 0 ? StatusLine(digit) + "RX0\r\n" : std::string("RX0\r\n"); }
