/*
 * Gathers decoded tones into a sequence and compares its end with the codes of the table. A match
 * drops the sequence and then either ends there, starts a program, or parks a server change in
 * deferred_. That change waits until TakeDeferred hands it over, and a later NETWORK or CONNECT
 * match overwrites one still waiting. CheckTimeout discards a sequence that was begun but not
 * completed in time.
 */
#include "manager/dtmfcommander.h"

#include <unistd.h>

#include <array>

#include "base/numbers.h"
#include "client/cachefiles.h"
#include "net/runner.h"
#include "net/tick.h"

void TZOLDtmfCommander::SetDtmfCommands(std::u16string_view text, std::u16string_view writeDir) {
  // Parsing appends and skips codes that overlap the table, so leftover entries would block new
  // ones.
  ClearDtmfCommands();
  ParseDtmfCommands(text, writeDir, table_);
}

uint8_t TZOLDtmfCommander::OnTone(char digit, uint32_t tick, std::u16string_view mainHost, int32_t mainPort) {
  if (settings_.LogTones)
    Log(std::u16string(u"DTMF tone: ") + static_cast<char16_t>(static_cast<unsigned char>(digit)));
  if (!active_) {
    active_ = true;
    start_ = tick;
    sequence_.clear();
  }
  sequence_ += digit;

  const TZOLCLIDtmfCommand* match = nullptr;
  for (const TZOLCLIDtmfCommand& c : table_) {
    // An empty code would equal an empty tail and so match on every tone.
    if (c.Code.empty()) continue;
    // Only the last tones count, so stray ones before a code do no harm: with code 12, the
    // sequence 9912 gives the tail 12 and matches. A sequence no longer than the code is compared
    // whole.
    const std::string_view tail = sequence_.size() > c.Code.size()
                                      ? std::string_view(sequence_).substr(sequence_.size() - c.Code.size())
                                      : std::string_view(sequence_);
    if (tail == c.Code) {
      match = &c;
      break;
    }
  }
  if (match == nullptr) return DTMF_ACT_NONE;
  if (settings_.LogCommands) Log(u"Detected DTMF command: " + DtmfCommandToText(*match));
  DropSequence();

  switch (match->Kind) {
    case DTMF_CMD_RESET:
      return DTMF_ACT_RESET;
    case DTMF_CMD_EXECUTE:
      Execute(*match);
      return DTMF_ACT_EXECUTED;
    case DTMF_CMD_NETWORK:
    case DTMF_CMD_CONNECT: {
      if (settings_.LogCommands) Log(u"Deffered DTMF command: " + DtmfCommandToText(*match));
      deferred_ = *match;
      // A NETWORK entry has no server of its own, so the main server passed in with the tone is
      // stored here and TakeDeferred can treat both kinds alike.
      if (match->Kind == DTMF_CMD_NETWORK) {
        deferred_.Server = std::u16string(mainHost);
        deferred_.Port = mainPort;
      }
      deferred_.Program.clear();
      deferredPending_ = true;
      return DTMF_ACT_DEFERRED;
    }
    default:
      throw EInvalidDTMFCommandCode();
  }
}

void TZOLDtmfCommander::Execute(const TZOLCLIDtmfCommand& command) {
  std::u16string code;
  for (const char c : command.Code) code += static_cast<char16_t>(static_cast<unsigned char>(c));
  const std::u16string pid = IntToStrW(static_cast<int32_t>(getpid()));
  const std::array<std::u16string, 3> args = {code, settings_.ConfigFileName, pid};
  std::u16string error;
  // A failed start is only logged; OnTone still returns DTMF_ACT_EXECUTED.
  if (RunProgramNoWait(error, command.Program, args) != 0) {
    Log(u"ERROR: EXEC: " + ExecErrorText(command.Program, error));
    return;
  }
  if (settings_.LogExec)
    Log(u"EXEC: " + QuoteForLog(command.Program) + u" " + QuoteForLog(code) + u" " +
        QuoteForLog(settings_.ConfigFileName) + u" " + pid);
}

void TZOLDtmfCommander::CheckTimeout(uint32_t tick) noexcept {
  if (active_ && TickDiff(start_, tick) >= settings_.TimeoutMs) DropSequence();
}

bool TZOLDtmfCommander::TakeDeferred(std::u16string& host, int32_t& port, std::u16string& network) {
  if (!deferredPending_) return false;
  if (settings_.LogCommands) Log(u"Execute deffered DTMF command: " + DtmfCommandToText(deferred_));
  deferredPending_ = false;
  host = deferred_.Server;
  port = deferred_.Port;
  network = deferred_.Network;
  return true;
}

void DtmfSwitchBackup(const TZOLSystemParameters& system, const std::u16string& host, int32_t port,
                      std::u16string& backupHost, int32_t& backupPort) {
  if (LoadBackupServer(system, host, port, backupHost, backupPort)) return;
  backupHost = host;
  backupPort = port;
}
