/*
 * Turns the lines a server sends about clients into records and keeps lists and a cache of them up
 * to date. Whole lists and changes are read as a count followed by that many lines, each handed to
 * a parser for its form, so a reader that stops early leaves the connection in the middle of a
 * payload. Changes edit an existing list in place. The speaker and the messenger are held as
 * copies; a remembered cache index links each copy to its entry, so that a later line for that
 * entry can refresh it.
 */
#include "protocol/clientlines.h"

#include "base/charset.h"
#include "base/error.h"
#include "base/hexlen.h"
#include "base/hostname.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/tag.h"
#include "base/utf8.h"
#include "client/parsers.h"
#include "net/connection.h"

namespace {

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The cast matters: where char is signed, bytes from 128 up would be negative and be trimmed like
// blanks, eating letters at the ends of UTF-8 or ANSI text.
std::string_view TrimBytes(std::string_view v) noexcept {
  while (!v.empty() && static_cast<uint8_t>(v.front()) <= 32) v.remove_prefix(1);
  while (!v.empty() && static_cast<uint8_t>(v.back()) <= 32) v.remove_suffix(1);
  return v;
}

std::u16string DecodeText(const char* p, int32_t n, bool utf8, TAnsiUnicodeConverter* converter) {
  if (n <= 0) return std::u16string();
  if (utf8) return Utf8BufToWide(p, n);
  if (converter != nullptr) return converter->BufToUnicode(p, n);
  return BufToUnicodeRaw(p, n);
}

// The prefix is also a mark: ApplyClientListChange looks for it to tell an error already in this
// form from one it must still wrap, so the two texts have to change together.
[[noreturn]] void RaiseListFormat(std::string_view reason, std::string_view line) {
  throw Exception(u"Unknown client list format: " + AnsiToUnicodeRaw(reason) + u": " +
                  AnsiToUnicodeRaw(line));
}

// A cache index: a hex length code read as a number, within the cache.
int32_t ParseCacheIndex(std::string_view line, const TZOLClientInfoState& state, const char*& rest,
                        int32_t& restLength) {
  const char* cursor = line.data();
  int32_t remaining = static_cast<int32_t>(line.size());
  uint32_t value = 0;
  // On an empty cache every index fails this test, so cache markers are refused until the cache
  // has been given its entries.
  if (!ParseHexLenNumber(cursor, remaining, value) || value >= state.Cache.size())
    throw Exception("Cache index is out of cache range");
  // rest points into the caller's line, behind the index, and is valid only as long as that line
  // is.
  rest = cursor;
  restLength = remaining;
  return static_cast<int32_t>(value);
}

}  // namespace

bool ParseClientStatusByte(const char* text, TZOLClientRec& rec) noexcept {
  // text must hold two characters, as no length is checked here; the second is read only if the
  // first is a hex digit.
  const int hi = HexDigit(text[0]);
  const int lo = hi < 0 ? -1 : HexDigit(text[1]);
  if (lo < 0) return false;
  const int b = hi * 16 + lo;
  // Both refusals come before the first store. For example "9A" is binary 1001 1010: status 2,
  // muted, not listen-only, client type 1 and UTF-8 texts, while "03" and "30" are refused.
  if ((b & 3) == 3 || (b & 0x30) == 0x30) return false;
  rec.Status = static_cast<uint8_t>(b & 3);
  rec.Muted = (b >> 3) & 1;
  rec.ListenOnly = (b >> 2) & 1;
  rec.ClientType = static_cast<uint8_t>((b >> 4) & 3);
  rec.Extended = (b >> 7) & 1;
  return true;
}

void ParseClientLineTLV(const char* data, int32_t length, TZOLClientRec& rec,
                        TAnsiUnicodeConverter* converter) {
  if (length < 2) throw Exception("Data is too short");
  if (!ParseClientStatusByte(data, rec)) throw Exception("Invalid status");
  // The status byte has to be read first because its top bit decides how each text after it is
  // decoded.
  const bool utf8 = rec.Extended != 0;
  const char* cursor = data + 2;
  int32_t remaining = length - 2;
  while (remaining > 0) {
    const char code = *cursor++;
    --remaining;
    uint32_t n = 0;
    // Moves cursor and remaining past the length code, so that cursor then stands on the first
    // byte of the value.
    if (!ParseHexLenNumber(cursor, remaining, n)) throw Exception("Invalid TLV");
    // Compared as unsigned and before the cast: a length of 2^31 or more would become negative as
    // int32_t and slip through a signed test. It also keeps the steps below inside data.
    if (n > static_cast<uint32_t>(remaining)) throw Exception("Invalid format client line");
    const int32_t len = static_cast<int32_t>(n);
    std::u16string* field = nullptr;
    switch (code) {
      case '8': field = &rec.Id; break;
      case '2': field = &rec.Operator; break;
      case '5': field = &rec.Country; break;
      case '6': field = &rec.City; break;
      case '3': field = &rec.BandChannel; break;
      case '4': field = &rec.Description; break;
      // An item with another code is still stepped over by its length, so it is ignored and the
      // items after it are read as usual.
      default: break;
    }
    if (field != nullptr) *field = DecodeText(cursor, len, utf8, converter);
    cursor += len;
    remaining -= len;
  }
}

void ParseClientLineTag(std::string_view line, TZOLClientRec& rec, TAnsiUnicodeConverter& converter) {
  TTagItemListN<30> items;
  if (ParseTagItems(items, line) <= 0) {
    rec.Id.clear();
    rec.Operator.clear();
    rec.Country.clear();
    rec.City.clear();
    rec.BandChannel.clear();
    rec.Description.clear();
    return;
  }
  // Separates a missing tag from an empty one through present. The text fields don't look at it: a
  // missing tag gives an empty view and so empties the field, whereas the TLV form leaves fields
  // without an item alone.
  auto value = [&](const char* name, bool& present) -> std::string_view {
    const TTagItem* item = FindTagItem(items, name);
    present = item != nullptr;
    return present ? TrimBytes(item->ValueView()) : std::string_view();
  };
  auto text = [&](std::string_view v) { return converter.BufToUnicode(v.data(), static_cast<std::ptrdiff_t>(v.size())); };
  bool present = false;
  // Texts of this form go through the converter, so the UTF-8 flag is cleared whatever the record
  // held before.
  rec.Extended = 0;

  std::string_view v = value("S", present);
  rec.Status = 0;
  rec.ListenOnly = 0;
  if (present) {
    // An S tag that is there but empty takes the default branch, status 2 and listen-only, whereas
    // a line without S gives status 0 and no listen-only.
    switch (v.empty() ? '\0' : v[0]) {
      case '0': break;
      case '1': rec.Status = 1; break;
      case '2': rec.Status = 2; break;
      case '5': rec.ListenOnly = 1; break;
      case '6': rec.Status = 1; rec.ListenOnly = 1; break;
      default: rec.Status = 2; rec.ListenOnly = 1; break;
    }
  }
  v = value("M", present);
  // Only the first byte counts: "1" and "x" mute, "0" and "01" do not.
  rec.Muted = (present && !v.empty() && v[0] != '0') ? 1 : 0;
  rec.Country = text(value("NN", present));
  rec.City = text(value("CT", present));
  rec.Operator = text(value("ON", present));
  rec.Description = text(value("DS", present));
  v = value("BC", present);
  if (present && !v.empty()) {
    rec.BandChannel = text(v);
    rec.ClientType = BandChannelClientKind(v.data(), static_cast<std::ptrdiff_t>(v.size()));
  } else {
    rec.BandChannel.clear();
  }
  // Read after BC on purpose: a CL of 0 to 2 overrides the type worked out from the band and
  // channel text. When neither gives a type, rec keeps the one it came with.
  v = value("CL", present);
  if (present && !v.empty() && v[0] >= '0' && v[0] <= '2') rec.ClientType = static_cast<uint8_t>(v[0] - '0');
  rec.Id = text(value("ID", present));
}

int32_t ParseListCount(std::string_view line, const char* errorText) {
  int32_t count = 0;
  if (!TryStrToInt32A(std::string(line), count) || count < 0 || count > kListCountMax)
    throw Exception(errorText);
  return count;
}

std::string ReadListLine(TZOLConnection& connection) {
  std::string line;
  connection.ReadLine(line, kListLineMax);
  connection.CheckReadTimeout();
  return line;
}

namespace {

constexpr const char* kClientCountError = "invalid number of lines at list of client";

template <class Parse>
TZOLClientsArray ReadClientLines(TZOLConnection& connection, bool prefix, Parse parse) {
  // The two bytes must be taken off the stream although their value is not used, or they would be
  // read as the start of the count line.
  if (prefix) {
    char unused[2];
    connection.ReadBlock(unused, 2);
    connection.CheckReadTimeout();
  }
  const int32_t count = ParseListCount(ReadListLine(connection), kClientCountError);
  TZOLClientsArray list;
  for (int32_t i = 0; i < count; ++i) {
    const std::string line = ReadListLine(connection);
    // A fresh record for each line, so that items missing from a TLV line are not filled from the
    // line before.
    TZOLClientRec rec;
    parse(line, rec);
    list.push_back(std::move(rec));
  }
  return list;
}

}  // namespace

TZOLClientsArray ReadClientListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadClientLines(connection, true, [&](const std::string& line, TZOLClientRec& rec) {
    ParseClientLineTag(line, rec, converter);
  });
}

TZOLClientsArray ReadClientListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter) {
  return ReadClientLines(connection, true, [&](const std::string& line, TZOLClientRec& rec) {
    ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), rec, &converter);
  });
}

TZOLClientsArray ReadClientCount(TZOLConnection& connection) {
  const int32_t count = ParseListCount(ReadListLine(connection), kClientCountError);
  // This payload has no two leading bytes. The count sizes the array at once here, which the limit
  // in ParseListCount holds to 65535 records.
  return TZOLClientsArray(static_cast<size_t>(count));
}

void ApplyClientListChange(std::string_view line, TZOLClientsArray& list, TAnsiUnicodeConverter& converter) {
  // Four digits and a command are the least that line[4] and substr(5) need. For example "0002-3"
  // gives index 2, command "-" and data "3", a request to delete three records at position 2.
  if (line.size() < 5) RaiseListFormat("Wrong length", line);
  uint32_t index = 0;
  if (!HexBufToUInt32(line.data(), 4, index)) RaiseListFormat("Wrong index", line);
  // Checks each of the four characters itself, so that the index is accepted only if all of them
  // are hex digits.
  for (int k = 0; k < 4; ++k)
    if (HexDigit(line[static_cast<size_t>(k)]) < 0) RaiseListFormat("Wrong index", line);
  const char command = line[4];
  const std::string_view data = line.substr(5);
  const int32_t at = static_cast<int32_t>(index);
  try {
    switch (command) {
      case '*':
        if (index >= list.size()) RaiseListFormat("Wrong index", line);
        // Seven is the five leading characters plus the two status digits, which
        // ParseClientStatusByte reads without a length of its own.
        if (line.size() < 7) RaiseListFormat("Wrong length", line);
        ParseClientStatusByte(data.data(), list[index]);
        return;
      case '+': {
        // Each change marker is capped, but inserts add up across markers:
        // the list as a whole is held to the same cap.
        if (list.size() >= static_cast<size_t>(kListCountMax)) RaiseListFormat("Client list too long", line);
        // Parsed into a record of its own, so a malformed line throws before the list has been
        // touched.
        TZOLClientRec rec;
        ClearClientRec(rec);
        ParseClientLineTLV(data.data(), static_cast<int32_t>(data.size()), rec, &converter);
        InsertClientRec(list, rec, at);
        return;
      }
      case '-': {
        int32_t count = 0;
        if (!TryStrToInt32A(std::string(data), count)) RaiseListFormat("Wrong delete count", line);
        DeleteClientRecs(list, at, count);
        return;
      }
      case '=':
        if (index >= list.size()) RaiseListFormat("Wrong index", line);
        // Cleared first so that texts the new line leaves out do not survive from the old client.
        // If the parse then throws, the entry stays cleared or partly filled.
        ClearClientRec(list[index]);
        ParseClientLineTLV(data.data(), static_cast<int32_t>(data.size()), list[index], &converter);
        return;
      default:
        RaiseListFormat("Wrong command", line);
    }
  } catch (const Exception& e) {
    // Errors raised by RaiseListFormat inside the try arrive here too and pass unchanged. Others
    // are wrapped with the line, so "Invalid TLV" becomes "Unknown client list format: Invalid
    // TLV: " and the line.
    if (e.Message().rfind("Unknown client list format: ", 0) == 0) throw;
    RaiseListFormat(e.Message(), line);
  }
}

void ReadClientListChanges(TZOLConnection& connection, TZOLClientsArray& list,
                           TAnsiUnicodeConverter& converter) {
  char unused[2];
  connection.ReadBlock(unused, 2);
  connection.CheckReadTimeout();
  const int32_t count = ParseListCount(ReadListLine(connection), kClientCountError);
  // Order matters, because each index refers to the list as the earlier changes left it: after an
  // insert at 0, the client that was at 0 is addressed as 1.
  for (int32_t i = 0; i < count; ++i) ApplyClientListChange(ReadListLine(connection), list, converter);
}

void TZOLClientInfoState::Reset() {
  ClearClientRec(SpeakerRec);
  SpeakerRecValid = 0;
  // ParseCacheIndex returns 0 or more, so -1 matches no entry and cache lines leave the speaker
  // alone until one is chosen from the cache.
  SpeakerCacheIndex = -1;
  ClearClientRec(MessengerRec);
  MessengerRecValid = 0;
  MessengerCacheIndex = -1;
  Cache.clear();
}

void ReadSpeakerRecord(TZOLConnection& connection, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter) {
  const std::string line = ReadListLine(connection);
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), state.SpeakerRec, &converter);
  // Reached only when the whole line was parsed; a line that throws may have changed some fields
  // but does not set the flag.
  state.SpeakerRecValid = 1;
}

void ReadMessengerRecord(TZOLConnection& connection, TZOLClientInfoState& state,
                         TAnsiUnicodeConverter& converter) {
  const std::string line = ReadListLine(connection);
  ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), state.MessengerRec, &converter);
  state.MessengerRecValid = 1;
}

int32_t ApplyCacheElementLine(std::string_view line, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter) {
  const char* rest = nullptr;
  int32_t restLength = 0;
  const int32_t index = ParseCacheIndex(line, state, rest, restLength);
  TZOLCLIClientCacheRec& entry = state.Cache[static_cast<size_t>(index)];
  // The entry is not cleared first, so items missing from this line keep what an earlier one
  // stored there.
  ParseClientLineTLV(rest, restLength, entry.Client, &converter);
  entry.Filled = 1;
  // Two separate tests, since one entry can be the speaker and the messenger at the same time.
  if (index == state.SpeakerCacheIndex) {
    state.SpeakerRec = entry.Client;
    state.SpeakerRecValid = 1;
  }
  if (index == state.MessengerCacheIndex) {
    state.MessengerRec = entry.Client;
    state.MessengerRecValid = 1;
  }
  return index;
}

int32_t ApplyCacheUseLine(std::string_view line, TZOLClientInfoState& state, bool speaker) {
  const char* rest = nullptr;
  int32_t restLength = 0;
  const int32_t index = ParseCacheIndex(line, state, rest, restLength);
  const TZOLCLIClientCacheRec& entry = state.Cache[static_cast<size_t>(index)];
  // Tested before state is changed, so a refused index leaves the current speaker or messenger in
  // place.
  if (entry.Filled != 1) throw Exception("Cache value is not set");
  if (speaker) {
    state.SpeakerRec = entry.Client;
    state.SpeakerRecValid = 1;
    // Kept so that ApplyCacheElementLine can renew this copy when the entry changes.
    state.SpeakerCacheIndex = index;
  } else {
    state.MessengerRec = entry.Client;
    state.MessengerRecValid = 1;
    state.MessengerCacheIndex = index;
  }
  return index;
}

int32_t ReadCacheElement(TZOLConnection& connection, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter) {
  return ApplyCacheElementLine(ReadListLine(connection), state, converter);
}

int32_t UseCacheElementAsSpeaker(TZOLConnection& connection, TZOLClientInfoState& state) {
  return ApplyCacheUseLine(ReadListLine(connection), state, true);
}

int32_t UseCacheElementAsMessenger(TZOLConnection& connection, TZOLClientInfoState& state) {
  return ApplyCacheUseLine(ReadListLine(connection), state, false);
}
