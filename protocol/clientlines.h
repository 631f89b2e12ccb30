#pragma once
// Client lines and client lists as the server sends them: the two client
// line parsers (tag form and TLV form: a status byte, then typed,
// hex-length items), the payload readers of the client-list markers (a whole
// list in either form, a bare count, a sequence of changes) and of the
// speaker, messenger and client-cache markers.
//
// The readers run on the protocol thread with its connection positioned
// after the marker byte; they read lines of at most 4096 bytes. Counts from
// the server are never trusted as allocation sizes: a count below 0 or above
// 65535 is a protocol error and lists grow as their lines arrive. Every
// failure is an Exception (the protocol treats it as a protocol error of the
// connection); a list being built is then dropped.
#include <cstdint>
#include <string>
#include <string_view>

#include "client/records.h"

class TAnsiUnicodeConverter;
class TZOLConnection;

// Longest line kept by the list readers.
constexpr int32_t kListLineMax = 4096;
// Largest count a list line may announce.
constexpr int32_t kListCountMax = 65535;
// Entries of the client cache after a login.
constexpr int32_t kClientCacheSize = 32;

// Decodes two hex digits of status into the five byte fields; false (record
// unchanged) for non-hex digits, status 3 or client type 3.
bool ParseClientStatusByte(const char* text, TZOLClientRec& rec) noexcept;
// One TLV client line into rec (absent items keep their fields). Texts are
// UTF-8 when status bit 7 is set, else through the converter, else one unit
// per byte (converter nullptr). Throws "Data is too short", "Invalid status",
// "Invalid TLV" or "Invalid format client line".
void ParseClientLineTLV(const char* data, int32_t length, TZOLClientRec& rec,
                        TAnsiUnicodeConverter* converter);
// One tag-form client line into rec; a line without items empties the six
// texts and keeps the byte fields. Never throws for malformed input.
void ParseClientLineTag(std::string_view line, TZOLClientRec& rec, TAnsiUnicodeConverter& converter);

// A count line: a decimal number from 0 to 65535 (leading blanks and
// control bytes skipped); anything else throws errorText.
int32_t ParseListCount(std::string_view line, const char* errorText);
// Reads one list line (at most kListLineMax bytes kept); a time-out reported
// through OnReadTimeout still ends the read with EZOLErrorReadTimedout.
std::string ReadListLine(TZOLConnection& connection);

// Marker 3: a 2-byte number (unused), a count line and that many tag lines.
TZOLClientsArray ReadClientListTag(TZOLConnection& connection, TAnsiUnicodeConverter& converter);
// Marker 131: the same with TLV lines.
TZOLClientsArray ReadClientListTLV(TZOLConnection& connection, TAnsiUnicodeConverter& converter);
// Marker 130: a count line; that many zeroed records.
TZOLClientsArray ReadClientCount(TZOLConnection& connection);
// Marker 132: a 2-byte number, a count line and that many change lines,
// each applied to list at once (a failure leaves the earlier changes applied).
void ReadClientListChanges(TZOLConnection& connection, TZOLClientsArray& list,
                           TAnsiUnicodeConverter& converter);
// One change line: four hex digits of index, a command ("*" status, "+"
// insert, "-" delete, "=" replace) and its data. Throws "Unknown client list
// format: <reason>: <line>" or the TLV parser's errors.
void ApplyClientListChange(std::string_view line, TZOLClientsArray& list, TAnsiUnicodeConverter& converter);

// The speaker, the messenger and the client cache of one login.
struct TZOLClientInfoState {
  TZOLClientRec SpeakerRec;
  uint8_t SpeakerRecValid = 0;
  int32_t SpeakerCacheIndex = -1;
  TZOLClientRec MessengerRec;
  uint8_t MessengerRecValid = 0;
  int32_t MessengerCacheIndex = -1;
  TZOLCLIClientsCache Cache;  // empty until the login answer gives it kClientCacheSize entries

  // Back to the state of a new connection (empty cache).
  void Reset();
};

// Marker 142 / 143: one TLV line into the speaker / messenger record (not
// cleared first); the record becomes valid.
void ReadSpeakerRecord(TZOLConnection& connection, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter);
void ReadMessengerRecord(TZOLConnection& connection, TZOLClientInfoState& state,
                         TAnsiUnicodeConverter& converter);
// Marker 145: an index (hex length code) and a TLV line into that cache
// entry; refreshes the speaker and messenger records that use the entry.
// Returns the index. Throws "Cache index is out of cache range".
int32_t ReadCacheElement(TZOLConnection& connection, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter);
// Marker 146 / 147: an index whose filled entry becomes the speaker /
// messenger. Returns the index. Throws "Cache index is out of cache range"
// or "Cache value is not set".
int32_t UseCacheElementAsSpeaker(TZOLConnection& connection, TZOLClientInfoState& state);
int32_t UseCacheElementAsMessenger(TZOLConnection& connection, TZOLClientInfoState& state);
// The line forms of the three cache markers, for callers that hold the line.
int32_t ApplyCacheElementLine(std::string_view line, TZOLClientInfoState& state, TAnsiUnicodeConverter& converter);
int32_t ApplyCacheUseLine(std::string_view line, TZOLClientInfoState& state, bool speaker);
