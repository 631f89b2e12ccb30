/*
 * Turns one line of the command channel into a TChannelRequest, says whether that request needs a
 * manager, and renders it for the log; it also maps answer codes to their wire words and texts. A
 * line is checked as a frame first, then its letter picks either a fixed body or a chain of
 * length-coded fields. The field parsers share a cursor and a count of remaining bytes, which each
 * field moves on, so fields must be read in wire order and whatever is left is the caller's to
 * judge. No state is kept between calls.
 */
#include "command/requests.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/hexlen.h"
#include "base/numbers.h"
#include "base/utf8.h"

namespace {

// Word is what travels on the wire, Text what a person reads. An empty Word marks a code that has
// no word of its own.
struct TAnswerRow {
  std::string_view Word;
  std::u16string_view Text;
};

// The row's index is the answer code, so rows must stay in the order of the codes: "-NONET" is
// code 3 because it stands fourth.
constexpr std::array<TAnswerRow, kChannelAnswerCount> kAnswers = {{
    {"+OK", u"OK"},
    {"", u"No answer"},
    {"", u"Unknown answer"},
    {"-NONET", u"Wrong network"},
    {"", u"Wrong parameter(s)"},
    {"-NOSUPPORT", u"Not supported"},
    {"-NOCLIENT", u"No client online"},
    {"-FAKE", u"Fake"},
    {"-DENIED", u"Operation denied"},
    {"-BUSY", u"Busy"},
    {"-NOTCONNECTED", u"Not connected"},
    {"", u"Answer timed out"},
    {"-NOTADMIN", u"Not admin"},
    {"-NOTOWNER", u"Not owner"},
    {"-NOLIST", u"No clients list mode"},
    {"-ERROR", u"Operation error"},
    {"-NOMANAGER", u"ZOL System Manager not found"},
    {"-TOOMANYMANAGERS", u"Found too many ZOL System Managers"},
}};

// One field: length code, content, trim, UTF-8 check.
bool ReadField(const char*& cursor, int32_t& remaining, std::u16string& text, std::string& raw,
               const char*& ptr, int32_t& len) {
  uint32_t n = 0;
  // Nothing below compares n with remaining, so the bound on the field rests on this call.
  if (!ParseHexLenChecked(cursor, remaining, n)) return false;
  text.clear();
  raw.clear();
  ptr = cursor;
  len = 0;
  // A zero length is a valid, empty field: the outputs are already cleared and ptr rests on the
  // cursor.
  if (n == 0) return true;
  const char* p = cursor;
  std::ptrdiff_t l = static_cast<std::ptrdiff_t>(n);
  // The cursor skips the full coded length before the trim; skipping the trimmed length would
  // start the next field inside this one's trailing blanks.
  cursor += n;
  remaining -= static_cast<int32_t>(n);
  TrimBuf(p, l);
  // ptr points into the caller's line, not into a copy, so it is good only as long as that buffer
  // lives.
  ptr = p;
  if (l == 0) return true;
  text = Utf8BufToWide(p, l);
  // Round trip as validity check: if encoding the decoded text again does not give the same byte
  // count, the field is refused. By then the cursor has already passed it.
  if (WideUtf8Length(text) != l) {
    text.clear();
    return false;
  }
  raw.assign(p, static_cast<size_t>(l));
  len = static_cast<int32_t>(l);
  return true;
}

bool IsEmptyNetwork(const std::u16string& network) { return network.empty(); }

// The byte after the parsed shape must be the only one left and one of flags.
bool OneFlagLeft(const char* cursor, int32_t remaining, std::string_view flags, char& flag) {
  // The count is tested first, so the cursor is not read when nothing is left.
  if (remaining != 1 || flags.find(*cursor) == std::string_view::npos) return false;
  flag = *cursor;
  return true;
}

// Takes 64 bits so that an unsigned 32-bit number arrives unchanged: 4294967295 is refused here
// instead of becoming -1 in the caller's cast.
bool ValidTime(int64_t seconds) { return seconds >= 0 && seconds <= std::numeric_limits<int32_t>::max(); }

}  // namespace

std::string_view ChannelAnswerWord(uint8_t code) noexcept {
  return code < kChannelAnswerCount ? kAnswers[code].Word : std::string_view();
}

std::u16string_view ChannelAnswerText(uint8_t code) noexcept {
  // A code outside the table reads as the unknown answer, while its word is empty like that of a
  // code without one.
  return code < kChannelAnswerCount ? kAnswers[code].Text : kAnswers[kAnswerUnknown].Text;
}

bool ParseChannelAnswer(std::string_view line, uint8_t& code) noexcept {
  // The first match wins. An empty line therefore gives code 1, the first row with an empty word,
  // and the later rows without a word are not reached.
  for (uint8_t i = 0; i < kChannelAnswerCount; ++i) {
    if (kAnswers[i].Word == line) {
      code = i;
      return true;
    }
  }
  return false;
}

bool ParseCmdStr(const char*& cursor, int32_t& remaining, TCommandParse_Str& out) {
  return ReadField(cursor, remaining, out.Text, out.Raw, out.Ptr, out.Len);
}

bool ParseCmdStrStr(const char*& cursor, int32_t& remaining, TCommandParse_StrStr& out) {
  return ReadField(cursor, remaining, out.Text1, out.Raw1, out.Ptr1, out.Len1) &&
         ReadField(cursor, remaining, out.Text2, out.Raw2, out.Ptr2, out.Len2);
}

bool ParseCmdStrUInt32Str(const char*& cursor, int32_t& remaining, TCommandParse_StrUInt32Str& out) {
  if (!ReadField(cursor, remaining, out.Text1, out.Raw1, out.Ptr1, out.Len1)) return false;
  std::u16string numText;
  std::string numRaw;
  if (!ReadField(cursor, remaining, numText, numRaw, out.PtrNum, out.LenNum)) return false;
  out.Number = 0;
  // An empty number field counts as 0. Otherwise the value is read as 64 bits and then ranged, so
  // "-1" and "4294967296" fail instead of wrapping.
  if (!numRaw.empty()) {
    int64_t v = 0;
    if (!TryBufToInt64(numRaw.data(), static_cast<std::ptrdiff_t>(numRaw.size()), v)) return false;
    if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return false;
    out.Number = static_cast<uint32_t>(v);
  }
  return ReadField(cursor, remaining, out.Text2, out.Raw2, out.Ptr2, out.Len2);
}

bool ParseCmdStrStrStrInt32(const char*& cursor, int32_t& remaining, TCommandParse_StrStrStrInt32& out) {
  if (!ReadField(cursor, remaining, out.Text1, out.Raw1, out.Ptr1, out.Len1) ||
      !ReadField(cursor, remaining, out.Text2, out.Raw2, out.Ptr2, out.Len2) ||
      !ReadField(cursor, remaining, out.Text3, out.Raw3, out.Ptr3, out.Len3))
    return false;
  out.Number = 0;
  // The number is optional: with fewer than two bytes left it stays 0 and the cursor does not
  // move. A caller that wants the line used up must test remaining itself.
  if (remaining < 2) return true;
  uint32_t v = 0;
  if (!ParseHexLenNumber(cursor, remaining, v)) return false;
  // The record holds a signed 32-bit number: a larger one would turn negative.
  if (v > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return false;
  out.Number = static_cast<int32_t>(v);
  return true;
}

bool ParseChannelRequest(std::string_view line, TChannelRequest& r) {
  // Six bytes are the shortest frame: "00", the letter, ":" and a body of two, as in "00a:01".
  if (line.size() < 6 || line.size() > kChannelMaxLineBytes) return false;
  if (HasControlChars(line.data(), static_cast<std::ptrdiff_t>(line.size()))) return false;
  if (line[0] != '0' || line[1] != '0' || line[3] != ':') return false;
  // The record is reset only once the frame holds, so an earlier refusal leaves the caller's
  // record as it was; a later one leaves it with the letter set.
  r = TChannelRequest();
  r.Letter = line[2];
  const char* cursor = line.data() + 4;
  int32_t remaining = static_cast<int32_t>(line.size() - 4);
  // The same bytes the cursor walks: fixed shapes compare body, the others consume fields through
  // the cursor.
  const std::string_view body = line.substr(4);
  char flag = 0;
  switch (r.Letter) {
    case 'B':
    case 'C':
    case 'M':
    case 'R':
    case 'X':
      return body.substr(0, 2) == "00";
    case 'Y':
      return body == "00";
    case 'J':
    case 'f':
    case 'g':
      return body == "00";
    case 'T':
      return body == "0000";
    case 'a':
      if (body != "01" && body != "00") return false;
      r.Flag = body == "01";
      return true;
    case 'e': {
      static constexpr std::string_view kCodes[] = {"01", "02", "03", "41", "42", "43", "81", "82", "83"};
      for (std::string_view c : kCodes) {
        if (body == c) {
          r.Mode = ((c[0] - '0') << 4) | (c[1] - '0');
          return true;
        }
      }
      return false;
    }
    case 'D':
    case 'E': {
      TCommandParse_StrUInt32Str p;
      if (!ParseCmdStrUInt32Str(cursor, remaining, p) || !IsEmptyNetwork(p.Text1)) return false;
      if (!OneFlagLeft(cursor, remaining, "10", flag) || !ValidTime(p.Number)) return false;
      r.Flag = flag == '1';
      r.Time = static_cast<int32_t>(p.Number);
      r.Id = std::move(p.Text2);
      return true;
    }
    case 'F':
    case 'G':
    case 'H': {
      TCommandParse_StrStr p;
      if (!ParseCmdStrStr(cursor, remaining, p) || !IsEmptyNetwork(p.Text1)) return false;
      if (!OneFlagLeft(cursor, remaining, "10", flag)) return false;
      r.Flag = flag == '1';
      r.Id = std::move(p.Text2);
      return true;
    }
    case 'I': {
      TCommandParse_StrStr p;
      if (!ParseCmdStrStr(cursor, remaining, p) || !IsEmptyNetwork(p.Text1) || remaining != 0) return false;
      r.Text = std::move(p.Text2);
      return true;
    }
    case 'K':
    case 'L': {
      TCommandParse_Str p;
      if (!ParseCmdStr(cursor, remaining, p) || !IsEmptyNetwork(p.Text)) return false;
      if (!OneFlagLeft(cursor, remaining, "10?", flag)) return false;
      // Three states: 1 on, 0 off, and -1 for "?", which asks for the status.
      r.Mode = flag == '1' ? 1 : flag == '0' ? 0 : -1;
      return true;
    }
    case 'S': {
      TCommandParse_StrStrStrInt32 p;
      if (!ParseCmdStrStrStrInt32(cursor, remaining, p) || remaining != 0) return false;
      // The first and third fields must be filled and the second empty; a time of 0 makes the move
      // a lasting one.
      if (p.Text1.empty() || !p.Text2.empty() || p.Text3.empty()) return false;
      r.Id = std::move(p.Text1);
      r.Text = std::move(p.Text3);
      r.Time = p.Number;
      return true;
    }
    case 'U': {
      TCommandParse_StrStrStrInt32 p;
      // An empty second field is allowed and means a public message. A number at the end must
      // still parse, but is not kept.
      if (!ParseCmdStrStrStrInt32(cursor, remaining, p) || !IsEmptyNetwork(p.Text1)) return false;
      r.Id = std::move(p.Text2);
      r.Text = std::move(p.Text3);
      return true;
    }
    case 'W': {
      TCommandParse_Str p;
      if (!ParseCmdStr(cursor, remaining, p)) return false;
      r.Text = std::move(p.Text);
      return true;
    }
    default:
      return false;
  }
}

// Letters not listed answer false, so a new letter in the parser needs a decision here too.
bool ChannelRequestNeedsManager(const TChannelRequest& r) noexcept {
  switch (r.Letter) {
    case 'C':
    case 'D':
    case 'E':
    case 'F':
    case 'G':
    case 'H':
    case 'I':
    case 'J':
    case 'K':
    case 'L':
    case 'S':
    case 'U':
    case 'f':
    case 'g':
      return true;
    case 'e':
      // Modes 1 to 3 are the status queries "01" to "03"; enabling and disabling, such as 0x41, do
      // not need the manager.
      return r.Mode >= 1 && r.Mode <= 3;
    default:
      return false;
  }
}

std::u16string ChannelRequestLogText(const TChannelRequest& r) {
  // The text to be logged is left out of this line.
  if (r.Letter == 'W') return u"Got command: LogText";
  std::u16string s = u"Got channel command: ";
  const bool temp = r.Time > 0;
  // Flag is tested before the time, so switching off never shows one. Letter D with Flag set, Id
  // "7" and Time 60 gives "MuteTemp, clientid=7, time=60".
  auto withTime = [&](std::u16string_view lasting, std::u16string_view temporary, std::u16string_view off) {
    if (!r.Flag) {
      s += off;
      s += r.Id;
    } else if (temp) {
      s += temporary;
      s += r.Id;
      s += u", time=";
      s += IntToStrW(r.Time);
    } else {
      s += lasting;
      s += r.Id;
    }
  };
  auto onOff = [&](std::u16string_view on, std::u16string_view off) { s += r.Flag ? on : off; };
  auto tri = [&](std::u16string_view on, std::u16string_view off, std::u16string_view status) {
    s += r.Mode == 1 ? on : r.Mode == 0 ? off : status;
  };
  switch (r.Letter) {
    case 'B': s += u"DStop"; break;
    case 'C': s += u"List"; break;
    case 'D': withTime(u"Mute, clientid=", u"MuteTemp, clientid=", u"Unmute, clientid="); break;
    case 'E': withTime(u"Block, clientid=", u"BlockTemp, clientid=", u"Unblock, clientid="); break;
    case 'F': onOff(u"AdminAdd, clientid=", u"AdminDel, clientid="); s += r.Id; break;
    case 'G': onOff(u"RightAdd: email=", u"RightDel: email="); s += r.Id; break;
    case 'H': onOff(u"RightMark, email=", u"RigthUnmark, email="); s += r.Id; break;
    case 'I': s += u"NoticeSet, text=\""; s += r.Text; s += u"\""; break;
    case 'J': s += u"NoticeClear"; break;
    case 'K': tri(u"ConnEnable", u"ConnDisable", u"ConnStatus"); break;
    case 'L': tri(u"TalkEnable", u"TalkDisable", u"TalkStatus"); break;
    case 'M': s += u"DReopenLog"; break;
    case 'R': s += u"Uptime"; break;
    case 'S':
      if (temp) {
        s += u"MoveTemp, clientid=";
        s += r.Id;
        s += u", time=";
        s += IntToStrW(r.Time);
      } else {
        s += u"Move, clientid=";
        s += r.Id;
      }
      break;
    case 'T': s += u"Disconnect"; break;
    case 'U':
      if (r.Id.empty()) {
        s += u"Public (send public message)";
      } else {
        s += u"Private (send private message), to=";
        s += r.Id;
      }
      s += u", text=\"";
      s += r.Text;
      s += u"\"";
      break;
    case 'X': s += u"DPid"; break;
    case 'Y': s += u"Identity"; break;
    case 'a': onOff(u"CarrierOn", u"CarrierOff"); break;
    case 'e': {
      static constexpr std::u16string_view kLines[] = {u"Ptt", u"Cos", u"Radio"};
      const int line = (r.Mode & 0x0F) - 1;
      const int op = r.Mode >> 4;
      // The index is held within the table even for a Mode the parser would not produce: 0 gives
      // line -1 and falls back to the first name.
      s += kLines[line >= 0 && line < 3 ? line : 0];
      s += op == 0 ? u"Status" : op == 4 ? u"Enable" : u"Disable";
      break;
    }
    case 'f': s += u"Get active network name"; break;
    case 'g': s += u"Get last list of networks(rooms)"; break;
    default: break;
  }
  return s;
}

std::string ChannelConfigIdentity(const std::string& fileName) {
  std::string path = fileName;
  // Resolving links and relative parts gives one file the same identity however it was named. When
  // that fails, as for a missing file, the name is used as given. The resolved string is allocated
  // by realpath and must be freed.
  if (char* real = ::realpath(fileName.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  std::string text;
  for (const char c : path) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be escaped
    // as control characters, mangling UTF-8 names.
    const auto b = static_cast<unsigned char>(c);
    // "%" is escaped as well, to keep the result unambiguous: a newline becomes "%0A", while a
    // literal "%0A" in a name becomes "%250A".
    if (b < 0x20 || b == 0x7F || b == '%') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      text += escaped;
    } else {
      text += c;
    }
  }
  return text;
}
