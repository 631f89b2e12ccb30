#pragma once
// The wire format of the local command channel: the request line ("00",
// a request letter, ":", then fields coded as length code + UTF-8 content),
// the readers of its field shapes, the whole-line check of every request
// letter, the log texts of the requests, and the answer words with their
// codes and texts. Functions without state, safe on any thread; only
// ChannelConfigIdentity reads the file system.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Longest request line accepted before its LF.
constexpr uint32_t kChannelMaxLineBytes = 4096;

// Answer codes; the wire word and the printed text of each are in the tables
// behind ChannelAnswerWord and ChannelAnswerText.
enum TChannelAnswerCode : uint8_t {
  kAnswerOk = 0,
  kAnswerNoAnswer = 1,
  kAnswerUnknown = 2,
  kAnswerNoNet = 3,
  kAnswerWrongParams = 4,
  kAnswerNoSupport = 5,
  kAnswerNoClient = 6,
  kAnswerFake = 7,
  kAnswerDenied = 8,
  kAnswerBusy = 9,
  kAnswerNotConnected = 10,
  kAnswerTimedOut = 11,
  kAnswerNotAdmin = 12,
  kAnswerNotOwner = 13,
  kAnswerNoList = 14,
  kAnswerError = 15,
  kAnswerNoManager = 16,
  kAnswerTooManyManagers = 17,
};
constexpr uint8_t kChannelAnswerCount = 18;

// The wire word of a code ("+OK", "-BUSY", ...); empty for codes without one
// and for codes out of the table.
std::string_view ChannelAnswerWord(uint8_t code) noexcept;
// The text the tool prints for a code; "Unknown answer" out of the table.
std::u16string_view ChannelAnswerText(uint8_t code) noexcept;
// Exact comparison with the wire words, codes 0..17 in order; an empty line is
// code 1. False when nothing matches.
bool ParseChannelAnswer(std::string_view line, uint8_t& code) noexcept;

// Parse records, one per body shape. Text is the decoded content, Raw the
// trimmed 8-bit content, Ptr points at the content inside the line, Len is the
// trimmed byte count (0 for an empty field).
struct TCommandParse_Str {
  std::u16string Text;
  std::string Raw;
  const char* Ptr = nullptr;
  int32_t Len = 0;
};
struct TCommandParse_StrStr {
  std::u16string Text1, Text2;
  std::string Raw1, Raw2;
  const char* Ptr1 = nullptr;
  const char* Ptr2 = nullptr;
  int32_t Len1 = 0, Len2 = 0;
};
struct TCommandParse_StrUInt32Str {
  std::u16string Text1, Text2;
  std::string Raw1, Raw2;
  const char* Ptr1 = nullptr;
  const char* PtrNum = nullptr;
  const char* Ptr2 = nullptr;
  int32_t Len1 = 0, LenNum = 0, Len2 = 0;
  uint32_t Number = 0;
};
struct TCommandParse_StrStrStrInt32 {
  std::u16string Text1, Text2, Text3;
  std::string Raw1, Raw2, Raw3;
  const char* Ptr1 = nullptr;
  const char* Ptr2 = nullptr;
  const char* Ptr3 = nullptr;
  int32_t Len1 = 0, Len2 = 0, Len3 = 0;
  int32_t Number = 0;
};

// Shape readers: cursor and remaining are advanced past what was read; false
// when the body does not fit the shape (bad length code, a field longer than
// what is left, content that is not UTF-8 of characters up to U+FFFF, a number
// field out of 0..4294967295, a number code that does not parse or does not
// fit a signed 32-bit number). What follows the shape is left to the caller.
bool ParseCmdStr(const char*& cursor, int32_t& remaining, TCommandParse_Str& out);
bool ParseCmdStrStr(const char*& cursor, int32_t& remaining, TCommandParse_StrStr& out);
bool ParseCmdStrUInt32Str(const char*& cursor, int32_t& remaining, TCommandParse_StrUInt32Str& out);
bool ParseCmdStrStrStrInt32(const char*& cursor, int32_t& remaining, TCommandParse_StrStrStrInt32& out);

// One accepted request line with its values.
struct TChannelRequest {
  char Letter = 0;
  // D, E, F, G, H: the flag '1'; a: carrier on.
  bool Flag = false;
  // K, L: 1 enable, 0 disable, -1 status; e: the byte value (0x01..0x83).
  int32_t Mode = 0;
  // D, E, S: seconds, 0 for a lasting form; never negative.
  int32_t Time = 0;
  // D, E, F, S: client id; G, H: e-mail address; U: receiver id (empty: public).
  std::u16string Id;
  // I: notice; U: message; W: log text; S: target network.
  std::u16string Text;
};

// Applies the request table to a line without its LF (and CR): true with the
// values when the line is a valid request, false for any other line. Times
// above 2147483647 seconds are refused.
bool ParseChannelRequest(std::string_view line, TChannelRequest& request);
// True for the requests the client manager answers (C D E F G H I J K L S U,
// the status forms of e, f, g); the others are answered by the command thread.
bool ChannelRequestNeedsManager(const TChannelRequest& request) noexcept;
// The log line of an accepted request ("Got channel command: ...").
std::u16string ChannelRequestLogText(const TChannelRequest& request);

// The identity request ("00Y:00") asks a client which configuration it
// runs, so that the tool acts on no client of another configuration that
// listens on the same port. Its answer is "+2", the client's process id and
// this text of its configuration file: the file's real path (the name as
// given when it has none), each '%', control byte and DEL written as "%XX",
// so that the line holds no line end.
std::string ChannelConfigIdentity(const std::string& fileName);
