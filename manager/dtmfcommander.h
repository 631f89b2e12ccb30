#pragma once
// TZOLDtmfCommander: the manager's DTMF command logic. It owns the command
// table, collects the digits the audio engine decodes into a sequence,
// matches the end of the sequence against the table and decides: a RESET
// only drops the sequence, an EXECUTE starts the table's program at once
// (argument vector, never a shell; only programs named in the table run), a
// NETWORK or CONNECT change is deferred until the running playback and
// transmission are over, and the manager then takes it with TakeDeferred.
//
// Runs on the manager thread only (the table is set on the main thread
// before the manager connects). Never blocks; starting a program does not
// wait for it. Log lines go to the OnLog handler as complete lines.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "manager/dtmftable.h"

struct TZOLSystemParameters;

struct TZOLDtmfSettings {
  bool LogTones = false;       // [System] LogDtmfTones
  bool LogCommands = false;    // [System] LogDtmfCommands
  bool LogExec = false;        // [System] LogExec
  uint32_t TimeoutMs = 15000;  // [Radio] DtmfTimeout x 1000
  std::u16string ConfigFileName;  // passed to EXECUTE programs
};

// What the manager does after a digit.
enum : uint8_t {
  DTMF_ACT_NONE = 0,      // no command matched; the sequence goes on
  DTMF_ACT_RESET = 1,     // a RESET matched; nothing more
  DTMF_ACT_EXECUTED = 2,  // an EXECUTE matched; its program was started (or its failure logged)
  DTMF_ACT_DEFERRED = 3,  // a NETWORK or CONNECT matched: disable protocol reception now
};

class TZOLDtmfCommander {
 public:
  using TLog = std::function<void(const std::u16string& line)>;

  TZOLDtmfCommander() = default;
  TZOLDtmfCommander(const TZOLDtmfCommander&) = delete;
  TZOLDtmfCommander& operator=(const TZOLDtmfCommander&) = delete;

  void SetSettings(TZOLDtmfSettings settings) { settings_ = std::move(settings); }
  const TZOLDtmfSettings& Settings() const noexcept { return settings_; }
  // Log line sink (the manager's log queue); lines are dropped when unset.
  TLog OnLog;

  // Empties the table, then parses text into it (ParseDtmfCommands); a
  // STATUS entry throws EUnknownDTMFCommand and the entries before it stay.
  void SetDtmfCommands(std::u16string_view text, std::u16string_view writeDir);
  void ClearDtmfCommands() noexcept { table_.clear(); }
  const TZOLCLIDtmfCommands& Table() const noexcept { return table_; }

  // One decoded digit at the pass tick. mainHost and mainPort are the server
  // entry's main server now: a NETWORK command keeps that server.
  uint8_t OnTone(char digit, uint32_t tick, std::u16string_view mainHost, int32_t mainPort);
  // Drops the sequence once it has been active for the time-out, measured
  // from its first digit (main loop, every pass).
  void CheckTimeout(uint32_t tick) noexcept;
  // Drops the collected digits (every transmit request).
  void DropSequence() noexcept { active_ = false; sequence_.clear(); }
  bool SequenceActive() const noexcept { return active_; }
  const std::string& Sequence() const noexcept { return sequence_; }

  bool DeferredPending() const noexcept { return deferredPending_; }
  const TZOLCLIDtmfCommand& Deferred() const noexcept { return deferred_; }
  // When a change is pending: logs it, clears it and returns true with the
  // server, port and network to switch to (ExecuteDeferredDtmfCommand).
  bool TakeDeferred(std::u16string& host, int32_t& port, std::u16string& network);
  void ClearDeferred() noexcept { deferredPending_ = false; }

 private:
  void Log(const std::u16string& line) const {
    if (OnLog) OnLog(line);
  }
  void Execute(const TZOLCLIDtmfCommand& command);

  TZOLDtmfSettings settings_;
  TZOLCLIDtmfCommands table_;
  bool active_ = false;
  uint32_t start_ = 0;
  std::string sequence_;
  bool deferredPending_ = false;
  TZOLCLIDtmfCommand deferred_;
};

// The backup server that goes with a server the client switches to: the one
// the backup-server cache names for host:port, else the server itself.
void DtmfSwitchBackup(const TZOLSystemParameters& system, const std::u16string& host, int32_t port,
                      std::u16string& backupHost, int32_t& backupPort);
// The reconnect pause after a DTMF server switch: the DTMF reconnect interval,
// or the server reconnect interval when that is 0.
constexpr uint32_t DtmfSwitchPauseMs(uint32_t dtmfReconnectMs, uint32_t serverReconnectMs) noexcept {
  return dtmfReconnectMs != 0 ? dtmfReconnectMs : serverReconnectMs;
}
