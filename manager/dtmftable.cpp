/*
 * Turns the configured command text into table records, and records back into text. The text is
 * split at semicolons into entries and each entry at colons into fields, which are trimmed,
 * checked and appended to the caller's table as one record. A code is tested against the records
 * already there, so order matters: the earlier of two overlapping codes wins.
 */
#include "manager/dtmftable.h"

#include "base/hostname.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/text.h"

namespace {

struct TKindWord {
  std::u16string_view Word;
  uint8_t Kind;
};

// Input is upper-cased before the comparison, so a word added here must be upper-case to be found.
constexpr TKindWord kKindWords[] = {
    {u"RESET", DTMF_CMD_RESET},     {u"R", DTMF_CMD_RESET},       {u"RES", DTMF_CMD_RESET},
    {u"NET", DTMF_CMD_NETWORK},     {u"N", DTMF_CMD_NETWORK},     {u"NETWORK", DTMF_CMD_NETWORK},
    {u"EXEC", DTMF_CMD_EXECUTE},    {u"EXECUTE", DTMF_CMD_EXECUTE}, {u"E", DTMF_CMD_EXECUTE},
    {u"STATUS", DTMF_CMD_STATUS},   {u"STA", DTMF_CMD_STATUS},    {u"S", DTMF_CMD_STATUS},
    {u"CONNECT", DTMF_CMD_CONNECT}, {u"C", DTMF_CMD_CONNECT},     {u"CONN", DTMF_CMD_CONNECT},
};

// Yields one part more than there are delimiters, empty ones included: "a;;b" gives three parts,
// and an empty text gives one empty part. The result therefore has at least one element.
std::vector<std::u16string> Split(std::u16string_view text, char16_t delim) {
  std::vector<std::u16string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(delim, start);
    parts.emplace_back(text.substr(start, at == std::u16string_view::npos ? std::u16string_view::npos : at - start));
    if (at == std::u16string_view::npos) return parts;
    start = at + 1;
  }
}

// Field index of an entry, trimmed; empty when missing.
std::u16string Field(const std::vector<std::u16string>& fields, std::size_t index) {
  return index < fields.size() ? TrimW(fields[index]) : std::u16string();
}

// Codes are matched against the end of the tones received, so with 12 and 123 both present the
// shorter would fire and drop the sequence before the 3 arrives. Equal codes overlap too. An empty
// code would overlap every record, so the parser must reject it beforehand.
bool OverlapsTable(const std::string& code, const TZOLCLIDtmfCommands& table) {
  for (const TZOLCLIDtmfCommand& c : table)
    if (c.Code.find(code) != std::string::npos || code.find(c.Code) != std::string::npos) return true;
  return false;
}

}  // namespace

bool ParseDtmfKindWord(std::u16string_view word, uint8_t& kind) {
  const std::u16string upper = AsciiUpperCaseU(TrimW(word));
  for (const TKindWord& w : kKindWords)
    if (upper == w.Word) {
      kind = w.Kind;
      return true;
    }
  return false;
}

std::u16string DtmfCommandToText(const TZOLCLIDtmfCommand& command) {
  std::u16string text;
  for (const char c : command.Code) text += static_cast<char16_t>(static_cast<unsigned char>(c));
  switch (command.Kind) {
    case DTMF_CMD_RESET:
      return text + u":RESET";
    case DTMF_CMD_NETWORK:
      return text + u":NETWORK:" + command.Network;
    case DTMF_CMD_EXECUTE:
      return text + u":EXECUTE:" + command.Program;
    case DTMF_CMD_STATUS:
      return text + u":STATUS";
    case DTMF_CMD_CONNECT:
      return text + u":CONNECT:" + command.Server + u":" + IntToStrW(command.Port) + u":" + command.Network;
    default:
      throw EInvalidDTMFCommandCode();
  }
}

void ParseDtmfCommands(std::u16string_view text, std::u16string_view writeDir, TZOLCLIDtmfCommands& table) {
  for (const std::u16string& rawEntry : Split(text, u';')) {
    const std::u16string entry = TrimW(rawEntry);
    if (entry.empty()) continue;
    const std::vector<std::u16string> fields = Split(entry, u':');

    const std::u16string codeText = AsciiUpperCaseU(Field(fields, 0));
    if (codeText.empty()) continue;
    std::string code;
    for (const char16_t u : codeText) code += static_cast<char>(u & 0xFF);
    // This runs before the kind is looked at, so a STATUS entry whose code overlaps is skipped and
    // does not throw. A malformed entry is not appended and leaves its code free: "12:FOO;12:R"
    // yields 12:RESET.
    if (OverlapsTable(code, table)) continue;

    uint8_t kind = 0;
    if (fields.size() < 2 || !ParseDtmfKindWord(fields[1], kind)) continue;

    TZOLCLIDtmfCommand command;
    command.Kind = kind;
    command.Code = code;
    // Inside this switch, continue moves on to the next entry, so a command with a missing or
    // invalid field does not reach the table.
    switch (kind) {
      case DTMF_CMD_RESET:
        break;
      case DTMF_CMD_NETWORK:
        command.Network = Field(fields, 2);
        if (command.Network.empty()) continue;
        break;
      case DTMF_CMD_EXECUTE: {
        const std::u16string program = Field(fields, 2);
        if (program.empty()) continue;
        command.Program = ResolvePath(program, writeDir);
        break;
      }
      case DTMF_CMD_CONNECT: {
        command.Server = Field(fields, 2);
        int32_t port = 0;
        const std::u16string portText = Field(fields, 3);
        command.Network = Field(fields, 4);
        if (command.Server.empty() || portText.empty() || !TryStrToInt32W(portText, port) || port < 1 ||
            port > 65535 || command.Network.empty())
          continue;
        command.Port = port;
        break;
      }
      default:  // STATUS
        throw EUnknownDTMFCommand();
    }
    table.push_back(std::move(command));
  }
}
