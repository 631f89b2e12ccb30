/*
 * Turns the server's admin, access, block and mute lists, access modes and notices into arrays. A
 * list starts with a count line, and each entry line is then parsed either as tags or as TLV
 * items, two encodings that fill the same records. The readers share one loop that takes the line
 * parser as a parameter. A malformed count or TLV line throws, so a caller receives a complete
 * list or none.
 */
#include "protocol/serverlists.h"

#include "base/charset.h"
#include "base/error.h"
#include "base/hexlen.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/tag.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/neterrors.h"
#include "protocol/clientlines.h"

namespace {

// Strips spaces and control bytes at both ends. The unsigned cast matters: where char is signed,
// bytes from 128 up would be negative and be cut off as if they were blanks.
std::string_view TrimBytes(std::string_view v) noexcept {
  while (!v.empty() && static_cast<uint8_t>(v.front()) <= 32) v.remove_prefix(1);
  while (!v.empty() && static_cast<uint8_t>(v.back()) <= 32) v.remove_suffix(1);
  return v;
}

std::u16string Convert(TAnsiUnicodeConverter& converter, std::string_view v) {
  return v.empty() ? std::u16string() : converter.BufToUnicode(v.data(), static_cast<std::ptrdiff_t>(v.size()));
}

// Missing, empty and malformed numbers all become 0, so the caller cannot tell them from a real 0.
int64_t NumberOr0(std::string_view v) {
  int64_t n = 0;
  return TryBufToInt64(v.data(), static_cast<std::ptrdiff_t>(v.size()), n) ? n : 0;
}

// The fields every list entry shares.
struct TEntryTexts {
  // Pointers into the entry being filled, which let one function serve record types that have no
  // common base. They are valid only as long as that entry.
  std::u16string* Country;
  std::u16string* City;
  std::u16string* BandChannel;
  std::u16string* Operator;
  uint8_t* ClientType;
};

// ClientType is left alone; only the texts are emptied.
void ClearTexts(const TEntryTexts& t) {
  t.Country->clear();
  t.City->clear();
  t.BandChannel->clear();
  t.Operator->clear();
}

// The tag form: false when the line has no items (the texts are emptied).
// readCM: CM sets the client type after BC.
bool ParseCommonTags(TTagItemList& items, std::string_view line, const TEntryTexts& t, bool readCM,
                     TAnsiUnicodeConverter& converter) {
  if (ParseTagItems(items, line) <= 0) {
    ClearTexts(t);
    return false;
  }
  // Sets present anew on each call, so the flag describes the latest tag only and must be read
  // before the next lookup.
  auto value = [&](const char* name, bool& present) -> std::string_view {
    const TTagItem* item = FindTagItem(items, name);
    present = item != nullptr;
    return present ? TrimBytes(item->ValueView()) : std::string_view();
  };
  bool present = false;
  *t.Country = Convert(converter, value("NN", present));
  *t.City = Convert(converter, value("CT", present));
  *t.Operator = Convert(converter, value("ON", present));
  // Fetched in its own statement because the text and the client type both need it, and present
  // must still refer to BC when the type is chosen. Without BC the type is 2.
  const std::string_view bc = value("BC", present);
  *t.BandChannel = Convert(converter, bc);
  *t.ClientType = present ? BandChannelClientKind(bc.data(), static_cast<std::ptrdiff_t>(bc.size())) : 2;
  if (readCM) {
    const std::string_view cm = value("CM", present);
    int32_t kind = 0;
    // CM overrides the type derived from BC only when it is a number from 0 to 2: "1" sets 1,
    // while "7" or "x" leaves the earlier choice.
    if (present && TryBufToInt32(cm.data(), static_cast<std::ptrdiff_t>(cm.size()), kind) && kind >= 0 && kind <= 2)
      *t.ClientType = static_cast<uint8_t>(kind);
  }
  return true;
}

// Present separates a missing tag from an empty one, as both give an empty view. The view points
// into the item's data, so it must be converted or copied while that still exists.
std::string_view TagValue(const TTagItemList& items, const char* name, bool& present) {
  const TTagItem* item = FindTagItem(items, name);
  present = item != nullptr;
  return present ? TrimBytes(item->ValueView()) : std::string_view();
}

// One TLV item: code, hex length, value. False when the length code is not
// hexadecimal or the value runs past the end of the line.
struct TTlvCursor {
  // Requires from to be within the line; the parsers ensure this by running TlvHead first, which
  // demands four characters, and then starting at 2.
  TTlvCursor(std::string_view line, size_t from)
      : Cursor(line.data() + from), Remaining(static_cast<int32_t>(line.size() - from)) {}
  const char* Cursor;
  int32_t Remaining;
  char Code = 0;
  std::string_view Value;

  // Returning false has two meanings: failed tells a broken item from the regular end of the line,
  // so callers must check it after their loop. Code keeps the tag of the broken item for the error
  // text.
  bool Next(bool& failed) {
    failed = false;
    if (Remaining <= 0) return false;
    Code = *Cursor++;
    --Remaining;
    uint32_t n = 0;
    // Comparing with what is left keeps the value inside the line: a length of 5 with 3 bytes
    // remaining fails instead of reading on.
    if (!ParseHexLenNumber(Cursor, Remaining, n) || n > static_cast<uint32_t>(Remaining)) {
      failed = true;
      return false;
    }
    Value = std::string_view(Cursor, n);
    Cursor += n;
    Remaining -= static_cast<int32_t>(n);
    return true;
  }
};

// The charset flag of the line selects the decoding: UTF-8, or the converter for everything else.
std::u16string TlvText(std::string_view v, bool utf8, TAnsiUnicodeConverter& converter) {
  if (v.empty()) return std::u16string();
  return utf8 ? Utf8BufToWide(v.data(), static_cast<std::ptrdiff_t>(v.size())) : Convert(converter, v);
}

// The first two bytes of a TLV entry line; the error for each check is
// given by fail(reason) with reason 0 length, 1 charset flag, 2 second byte.
template <class Fail>
bool TlvHead(std::string_view line, char maxSecond, Fail fail) {
  // Fail has to throw. If it returned, a line that is too short would still be indexed below.
  if (line.size() < 4) fail(0);
  // The first character is the charset flag, where '1' means UTF-8. The second has a different
  // meaning per list, so its upper limit is a parameter.
  if (line[0] != '0' && line[0] != '1') fail(1);
  if (line[1] < '0' || line[1] > maxSecond) fail(2);
  return line[0] == '1';
}

// Indexed by the reason codes of TlvHead, so the order must match them.
const char* const kHeadErrors[3] = {"wrong length", "wrong charset flag", "wrong client type"};
constexpr const char* kAdminPrefix = "Unknown blocks/mutes list format: ";
constexpr const char* kAccessError = "Unknown access list format";

template <class Entry, class Parse>
std::vector<Entry> ReadEntries(TZOLConnection& connection, const char* countError, Parse parse) {
  // The count is checked before any entry is read, and exactly that many lines are consumed, which
  // leaves the connection at the next marker.
  const int32_t count = ParseListCount(ReadListLine(connection), countError);
  std::vector<Entry> list;
  for (int32_t i = 0; i < count; ++i) {
    const std::string line = ReadListLine(connection);
    // Value-initialised for each line, so a field that a line does not mention cannot carry over
    // from the entry before it.
    Entry entry{};
    parse(line, entry);
    list.push_back(std::move(entry));
  }
  return list;
}

constexpr const char* kAdminsCount = "invalid number of lines at list of admins";
constexpr const char* kAccessCount = "invalid number of lines at access list";
constexpr const char* kBansCount = "invalid number of lines at list of bans";

}  // namespace

void ParseBlockMuteLineTag(std::string_view line, TZOLBlockMuteRec& entry, TAnsiUnicodeConverter& converter) {
  TTagItemListN<20> items;
  const TEntryTexts t{&entry.Country, &entry.City, &entry.BandChannel, &entry.Operator, &entry.ClientType};
  // A line without items gives an emptied entry, not an error; ReadEntries still adds it, so the
  // list keeps the announced length.
  if (!ParseCommonTags(items, line, t, true, converter)) {
    entry.AI.clear();
    entry.Id.clear();
    return;
  }
  bool present = false;
  entry.AI = Convert(converter, TagValue(items, "AI", present));
  // The id is kept as raw bytes here, while the admin record holds it as converted text.
  entry.Id = std::string(TagValue(items, "ID", present));
  entry.NumberB = NumberOr0(TagValue(items, "RT", present));
}

void ParseAdminLineTag(std::string_view line, TZOLAdminRec& entry, TAnsiUnicodeConverter& converter) {
  TTagItemListN<20> items;
  const TEntryTexts t{&entry.Country, &entry.City, &entry.BandChannel, &entry.Operator, &entry.ClientType};
  if (!ParseCommonTags(items, line, t, true, converter)) {
    entry.Id.clear();
    return;
  }
  bool present = false;
  entry.Id = Convert(converter, TagValue(items, "ID", present));
}

void ParseAccessLineTag(std::string_view line, TZOLRightRec& entry, TAnsiUnicodeConverter& converter) {
  TTagItemListN<20> items;
  const TEntryTexts t{&entry.Country, &entry.City, &entry.BandChannel, &entry.Operator, &entry.ClientType};
  if (!ParseCommonTags(items, line, t, false, converter)) {
    entry.Id.clear();
    return;
  }
  bool present = false;
  entry.Id = std::string(TagValue(items, "ID", present));
  const std::string_view mark = TagValue(items, "AI", present);
  int32_t n = 0;
  const bool number = present && TryBufToInt32(mark.data(), static_cast<std::ptrdiff_t>(mark.size()), n);
  // The flag is inverted: AI with a nonzero number gives 0, while a missing AI, "0" or something
  // that is not a number gives 1.
  entry.Unmarked = (!number || n == 0) ? 1 : 0;
}

void ParseBlockMuteLineTLV(std::string_view line, TZOLBlockMuteRec& entry, TAnsiUnicodeConverter& converter) {
  // The client type is a digit from '0' to '2' in the line head, so no BC text has to be examined
  // as in the tag form.
  const bool utf8 = TlvHead(line, '2', [](int reason) { throw Exception(kHeadErrors[reason]); });
  entry.ClientType = static_cast<uint8_t>(line[1] - '0');
  entry.NumberC = 0;
  entry.NumberB = 0;
  std::u16string ai9, aiA;
  TTlvCursor c(line, 2);
  bool failed = false;
  while (c.Next(failed)) {
    switch (c.Code) {
      case '2': entry.Operator = TlvText(c.Value, utf8, converter); break;
      case '3': entry.BandChannel = TlvText(c.Value, utf8, converter); break;
      case '5': entry.Country = TlvText(c.Value, utf8, converter); break;
      case '6': entry.City = TlvText(c.Value, utf8, converter); break;
      case '8': entry.Id = std::string(c.Value); break;
      // Items 9 and A carry the same text in two encodings, and A is UTF-8 whatever the flag says.
      // Both wait in locals until the loop ends, so A wins in either order and 9 is used only if A
      // is absent or empty.
      case '9': ai9 = Convert(converter, c.Value); break;
      case 'A': aiA = TlvText(c.Value, true, converter); break;
      case 'B': entry.NumberB = NumberOr0(c.Value); break;
      case 'C': entry.NumberC = NumberOr0(c.Value); break;
      default: break;
    }
  }
  // Checked after the loop, since Next also returns false at a normal end.
  if (failed) throw Exception(u"Invalid TLV for tag \"" + AnsiToUnicodeRaw(std::string_view(&c.Code, 1)) + u"\"");
  entry.AI = aiA.empty() ? ai9 : aiA;
}

void ParseAdminLineTLV(std::string_view line, TZOLAdminRec& entry, TAnsiUnicodeConverter& converter) {
  const bool utf8 = TlvHead(line, '2', [](int reason) {
    throw Exception(std::string(kAdminPrefix) + kHeadErrors[reason]);
  });
  entry.Country.clear();
  entry.City.clear();
  entry.BandChannel.clear();
  entry.Operator.clear();
  entry.Id.clear();
  entry.ClientType = static_cast<uint8_t>(line[1] - '0');
  entry.Number = 0;
  TTlvCursor c(line, 2);
  bool failed = false;
  while (c.Next(failed)) {
    switch (c.Code) {
      case '2': entry.Operator = TlvText(c.Value, utf8, converter); break;
      case '3': entry.BandChannel = TlvText(c.Value, utf8, converter); break;
      case '5': entry.Country = TlvText(c.Value, utf8, converter); break;
      case '6': entry.City = TlvText(c.Value, utf8, converter); break;
      case '8': entry.Id = TlvText(c.Value, utf8, converter); break;
      case 'C': entry.Number = NumberOr0(c.Value); break;
      // Unknown codes are skipped; their length is already consumed, so the items behind them are
      // still found.
      default: break;
    }
  }
  if (failed)
    throw Exception(AnsiToUnicodeRaw(kAdminPrefix) + u"Invalid TLV: \"" + AnsiToUnicodeRaw(line) + u"\"");
}

void ParseAccessLineTLV(std::string_view line, TZOLRightRec& entry, TAnsiUnicodeConverter& converter) {
  // The second character is a mark and not a client type here, hence the limit of '1' and one
  // message for all head errors.
  const bool utf8 = TlvHead(line, '1', [](int) { throw Exception(kAccessError); });
  entry.Country.clear();
  entry.City.clear();
  entry.BandChannel.clear();
  entry.Operator.clear();
  entry.Id.clear();
  // Matches the tag form: '1' means marked and stores 0.
  entry.Unmarked = line[1] == '1' ? 0 : 1;
  entry.Number = 0;
  TTlvCursor c(line, 2);
  bool failed = false;
  while (c.Next(failed)) {
    switch (c.Code) {
      // Access lines carry the id under code 0, whereas the admin and block or mute lines use 8.
      case '0': entry.Id = std::string(c.Value); break;
      case '2': entry.Operator = TlvText(c.Value, utf8, converter); break;
      case '3': entry.BandChannel = TlvText(c.Value, utf8, converter); break;
      case '5': entry.Country = TlvText(c.Value, utf8, converter); break;
      case '6': entry.City = TlvText(c.Value, utf8, converter); break;
      case 'C': entry.Number = NumberOr0(c.Value); break;
      default: break;
    }
  }
  if (failed) throw Exception(kAccessError);
}

TZOLAdminsArray ReadAdminListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLAdminRec>(connection, kAdminsCount, [&](const std::string& l, TZOLAdminRec& e) {
    ParseAdminLineTag(l, e, converter);
  });
}

TZOLAdminsArray ReadAdminListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLAdminRec>(connection, kAdminsCount, [&](const std::string& l, TZOLAdminRec& e) {
    ParseAdminLineTLV(l, e, converter);
  });
}

TZOLRightsArray ReadAccessListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLRightRec>(connection, kAccessCount, [&](const std::string& l, TZOLRightRec& e) {
    ParseAccessLineTag(l, e, converter);
  });
}

TZOLRightsArray ReadAccessListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLRightRec>(connection, kAccessCount, [&](const std::string& l, TZOLRightRec& e) {
    ParseAccessLineTLV(l, e, converter);
  });
}

TZOLBlockMuteArray ReadBlockMuteListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLBlockMuteRec>(connection, kBansCount, [&](const std::string& l, TZOLBlockMuteRec& e) {
    ParseBlockMuteLineTag(l, e, converter);
  });
}

TZOLBlockMuteArray ReadBlockMuteListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadEntries<TZOLBlockMuteRec>(connection, kBansCount, [&](const std::string& l, TZOLBlockMuteRec& e) {
    ParseBlockMuteLineTLV(l, e, converter);
  });
}

TZOLModesArray ReadAccessModes(TZOLConnection& connection) {
  const int32_t count = ParseListCount(ReadListLine(connection), "invalid number of lines at access mode");
  TZOLModesArray modes;
  for (int32_t i = 0; i < count; ++i) {
    int32_t mode = 0;
    // One line that is not a number rejects the whole set, so no partial modes reach
    // ApplyAccessModes.
    if (!TryStrToInt32A(ReadListLine(connection), mode)) throw Exception("invalid access mode(s)");
    modes.push_back(mode);
  }
  return modes;
}

TZOLNoticesArray ReadNotices(TZOLConnection& connection, bool utf8, TAnsiUnicodeConverter& converter) {
  const std::string countLine = ReadListLine(connection);
  int32_t count = 0;
  // The count is checked here and not by ParseListCount, so that the error can quote the offending
  // line. Zero is valid and gives an empty list.
  if (!TryStrToInt32A(countLine, count) || count < 0 || count > kListCountMax)
    RaiseInvalidServerResponse(u"notices", countLine);
  TZOLNoticesArray notices;
  for (int32_t i = 0; i < count; ++i) {
    const std::string line = ReadListLine(connection);
    // Notices have no charset flag of their own; the caller decides by the marker, 138 being the
    // UTF-8 form.
    notices.push_back(utf8 ? Utf8BufToWide(line.data(), static_cast<std::ptrdiff_t>(line.size()))
                           : Convert(converter, line));
  }
  return notices;
}

void ApplyAccessModes(const TZOLModesArray& modes, bool& connectionsEnabled, bool& talkEnabled) noexcept {
  // With fewer than two modes both flags keep their values. Otherwise the first controls
  // connections and the second talking, so 1 and 0 allow connections but not talk; further modes
  // are ignored here.
  if (modes.size() < 2) return;
  connectionsEnabled = modes[0] != 0;
  talkEnabled = modes[1] != 0;
}
