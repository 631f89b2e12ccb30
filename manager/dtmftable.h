#pragma once
// The DTMF command table: tone sequences from the radio that reset the
// collected sequence, switch the network, connect to another server or run a
// program. The table is parsed once from the [Radio] DtmfCommands text on the
// main thread before the manager connects; afterwards the manager thread only
// reads it. Plain records and functions, no threads, no blocking.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Kinds of a DTMF command.
enum : uint8_t {
  DTMF_CMD_RESET = 0,
  DTMF_CMD_NETWORK = 1,
  DTMF_CMD_EXECUTE = 2,
  DTMF_CMD_STATUS = 3,  // a word of the table, never a command: parsing it fails
  DTMF_CMD_CONNECT = 4,
};

// One configured command; fields its kind does not use stay empty or 0.
struct TZOLCLIDtmfCommand {
  uint8_t Kind = DTMF_CMD_RESET;
  std::string Code;         // the tones, upper-cased, one byte per tone
  std::u16string Network;   // NETWORK: the network; CONNECT: the network on the new server
  std::u16string Server;    // CONNECT: host name or address
  std::u16string Program;   // EXECUTE: absolute program path
  int32_t Port = 0;         // CONNECT: 1..65535

  bool operator==(const TZOLCLIDtmfCommand&) const = default;
};
using TZOLCLIDtmfCommands = std::vector<TZOLCLIDtmfCommand>;

// "Unknown DTMF command": the table text holds a STATUS entry.
class EUnknownDTMFCommand : public Exception {
 public:
  EUnknownDTMFCommand() : Exception(std::string("Unknown DTMF command")) {}
};
// "Invalid DTMF command code": a record whose kind is not one of the five.
class EInvalidDTMFCommandCode : public Exception {
 public:
  EInvalidDTMFCommandCode() : Exception(std::string("Invalid DTMF command code")) {}
};

// The kind of a word ("RESET", "R", "NET", "EXEC", "CONNECT", ...), compared
// trimmed and ASCII upper-cased; false for any other word.
bool ParseDtmfKindWord(std::u16string_view word, uint8_t& kind);

// The text form of a command for the table listing and log lines, e.g.
// "12:RESET", "3:NETWORK:Europe", "9:CONNECT:host:5200:Net". Throws
// EInvalidDTMFCommandCode for a kind outside the five.
std::u16string DtmfCommandToText(const TZOLCLIDtmfCommand& command);

// Appends the commands of a table text ("code:word[:field...]" entries
// separated by ";") to table, in order. Malformed entries and codes that
// overlap a code already in the table (one inside the other) are skipped
// silently. EXECUTE program paths are resolved against writeDir. A STATUS
// entry throws EUnknownDTMFCommand; the commands before it stay appended.
void ParseDtmfCommands(std::u16string_view text, std::u16string_view writeDir, TZOLCLIDtmfCommands& table);
