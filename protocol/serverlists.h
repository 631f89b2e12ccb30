#pragma once
// The network's other lists as the server sends them after their markers:
// administrators, the access list, blocked and muted clients (each in a tag
// form and a TLV form), the access modes and the notices. One parser per
// line form fills one entry; one reader per list reads the count line and
// the entry lines from the protocol's connection and returns the new list.
//
// Runs on the protocol thread. Counts are never trusted as allocation
// sizes: a count below 0 or above 65535 is refused and lists grow as lines
// arrive. Every failure is an Exception (the notices count:
// EZOLErrorInvalidServerResponse); the list being built is then dropped and
// the caller keeps its old one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/records.h"

class TAnsiUnicodeConverter;
class TZOLConnection;

// One blocked or muted client.
struct TZOLBlockMuteRec {
  int64_t NumberC = 0;
  int64_t NumberB = 0;         // tag RT
  std::u16string AI;
  std::u16string Country;
  std::u16string City;
  std::u16string BandChannel;
  std::u16string Operator;
  std::string Id;              // the value's bytes, unconverted
  uint8_t ClientType = 0;

  bool operator==(const TZOLBlockMuteRec&) const = default;
};
using TZOLBlockMuteArray = std::vector<TZOLBlockMuteRec>;

// Line parsers. The tag forms never fail (a line without items empties the
// entry's texts); the TLV forms throw their list's format errors.
void ParseBlockMuteLineTag(std::string_view line, TZOLBlockMuteRec& entry, TAnsiUnicodeConverter& converter);
void ParseBlockMuteLineTLV(std::string_view line, TZOLBlockMuteRec& entry, TAnsiUnicodeConverter& converter);
void ParseAdminLineTag(std::string_view line, TZOLAdminRec& entry, TAnsiUnicodeConverter& converter);
void ParseAdminLineTLV(std::string_view line, TZOLAdminRec& entry, TAnsiUnicodeConverter& converter);
void ParseAccessLineTag(std::string_view line, TZOLRightRec& entry, TAnsiUnicodeConverter& converter);
void ParseAccessLineTLV(std::string_view line, TZOLRightRec& entry, TAnsiUnicodeConverter& converter);

// Readers: a count line, then that many entry lines.
TZOLAdminsArray ReadAdminListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter);   // marker 6
TZOLAdminsArray ReadAdminListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter);   // 136
TZOLRightsArray ReadAccessListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter);  // 7
TZOLRightsArray ReadAccessListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter);  // 139
TZOLBlockMuteArray ReadBlockMuteListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter);  // 8, 9
TZOLBlockMuteArray ReadBlockMuteListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter);  // 134, 135
// Marker 10: decimal 32-bit numbers.
TZOLModesArray ReadAccessModes(TZOLConnection& connection);
// Markers 11 (converter) and 138 (UTF-8).
TZOLNoticesArray ReadNotices(TZOLConnection& connection, bool utf8, TAnsiUnicodeConverter& converter);

// The two access-mode flags from a modes list: entry 0 (connections) and
// entry 1 (talk) when the list has both; otherwise the flags stay.
void ApplyAccessModes(const TZOLModesArray& modes, bool& connectionsEnabled, bool& talkEnabled) noexcept;
