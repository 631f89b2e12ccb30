#pragma once
// TZOLRun: the shell's owner of the engine and of the output. It makes
// every console and log line (with a cached time prefix, through the flood
// filter) and hands the finished bytes to its log writer, carries the state
// that the one-shot operations and the engine run share, and passes a stop
// or log-reopen request from the signal path on.
// Main thread only: the engine's threads reach it through the main-thread
// calls the main thread serves while it waits in Run. Blocks on the output
// file only until StartLogWriter; from then on the log writer's thread
// alone waits on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/logfile.h"
#include "app/logwriter.h"
#include "base/charset.h"
#include "net/tick.h"
#include "client/config.h"

class TTextFile;
class TZOLManager;
class TListeningSockets;
struct TZOLCommandSettings;
class TZOLServer;
class TZOLLoginInfo;
class TZOLMessage;
class TZOLHookRunner;
struct TZOLClientRec;

// The rate line behind the end of a transmission or reception: LP and WT
// (the two counters per second), PT (elapsed s), ST (voice s).
std::u16string FormatRateLine(uint32_t elapsedMs, int32_t voiceMs, int32_t firstCounter, int32_t secondCounter);

// Run options (bits of the command's flags, see the command table).
inline constexpr uint32_t kRunNoAudio = 1u << 0;
inline constexpr uint32_t kRunNoManager = 1u << 1;

// Size of the output buffer the main program gives the output stream.
inline constexpr int kOutputBufferSize = 2048;

// What the server told about the current link, read from the manager's
// getters for the login and network-change lines.
struct TZOLLinkFacts {
  uint8_t ServerKind = 0;  // 0 main, 1 backup, 2 forced
  std::u16string Host;
  std::string PeerAddress;
  int32_t Port = 0;
  std::u16string Network;
  int32_t Flags = 0;
  std::u16string OwnClientId;
  int32_t SpeechLimitTime = 0;
  int32_t ManagerMode = -1;
  int64_t Uptime = -1;
  std::u16string Version;
  uint8_t Privilege = 0;
};

class TZOLRun {
 public:
  // The full form (engine commands and the local run modes). Raises when the
  // engine cannot be created. The command channel's listener takes over the
  // ports of channelSockets that the start opened.
  TZOLRun(uint32_t runOptions, TZOLSetupData& setup, const TZOLCommandSettings* command,
          std::u16string configFileName, TTextFile* output, bool debugMarker, std::u16string audioOption,
          TListeningSockets* channelSockets = nullptr);
  // Without engine.
  TZOLRun(TZOLSetupData& setup, TTextFile* output);
  ~TZOLRun();
  TZOLRun(const TZOLRun&) = delete;
  TZOLRun& operator=(const TZOLRun&) = delete;

  // Raises for an unknown charset name.
  void SetCharset(std::u16string_view name);
  // The buffer a log file reopened in place gets.
  void SetOutputBuffer(uint8_t* buffer, int size) noexcept {
    if (writer_) writer_->SetBuffer(buffer, size);
  }
  // The output is the log file of this name (empty: standard output).
  void SetLogFileName(std::string name) { logFileName_ = std::move(name); }
  void SetKillRequest(std::function<void()> fn) { killRequest_ = std::move(fn); }
  void SetProgramInfo(std::u16string configFileName, std::u16string programFileName, std::u16string commandName,
                      int32_t processId);
  void SetBackupServer(bool found, std::u16string address, int32_t port);
  // The tick the log's flood limits read (tests; GetTickMs by default).
  void SetLogClock(std::function<uint32_t()> clock) { logClock_ = std::move(clock); }

  // ---- output ----
  // From now on the log writer's thread does every write, flush and reopen
  // of the output (see TLogWriter); until the run ends, when it gets
  // kLogDrainMs to write what it holds. Call once the output is set up.
  void StartLogWriter();
  static constexpr uint32_t kLogDrainMs = 5000;
  // One time-prefixed line; no flush.
  void WriteLogLine(std::u16string_view text);
  void FlushOutput();
  // The text through the converter, LF, flush; no prefix.
  void WriteLine(std::u16string_view text);
  // The same with the text in UTF-8.
  void WriteLineUtf8(std::u16string_view text);
  // WriteLogLine and flush.
  void LogLine(std::u16string_view text);
  void LogError(std::u16string_view text);
  // Brings the cached prefix up to date without writing.
  void RefreshTimePrefix();
  // The cached prefix as it stands, the text and LF, through the log's flood
  // filter; no flush.
  void WritePrefixedLine(std::u16string_view text);
  // A line telling a state's new value (PTT, carrier, TX, RX): time-stamped,
  // flushed, never collapsed, and held while a flood of them goes on, so the
  // log's last line of the state is its last change.
  void LogState(TLogState state, std::u16string_view text);
  // Writes what the flood filter holds or counted once it is due (PollLog,
  // with the count of dropped hook runs) or at once (FlushLog, before the
  // output closes); flushed.
  void PollLog();
  void FlushLog();
  // The flood filter holds lines or counts, or a count of dropped hook runs
  // waits, that PollLog will write.
  bool LogOwing() const noexcept { return logFilter_.Owing() || messageHooksFull_; }
  // A line counting what was dropped before the log (received voice,
  // messages, hook runs): no flood limit leaves it out; flushed.
  void LogTally(std::u16string_view text);
  // The text in the system output charset.
  std::string EncodeOutput(std::u16string_view text);
  // The text through the console converter when open, else as EncodeOutput.
  std::string EncodeConverted(std::u16string_view text);
  // The prefix bytes as they stand (tests).
  std::string_view TimePrefix() const noexcept { return {prefix_, kPrefixSize}; }

  // ---- requests from the signal path and the main program ----
  void StopBySignal(std::u16string_view reason);
  // Reopens the output file: the new file is opened first and only then
  // replaces the old one, which gets every line written before; standard
  // output stays. A failure leaves the old file in use and is logged there
  // ("ERROR: reopening log file: ..."), at once in place, else once the log
  // writer reported it (DrainLogReports).
  void RequestReopenLog();
  void PrepareRun();
  void SaveDynamicPassword(std::u16string_view key1, std::u16string_view key2, std::u16string_view password);
  // The cached passwords of email (FindDynamicPassword); false, with a line
  // saying why, when the cache cannot be read (it then finds nothing).
  bool FindCachedPasswords(const std::u16string& email, const std::u16string& host, std::u16string& newest,
                           std::u16string& exact);
  // Logs the lines the log writer reported (a failed reopen).
  void DrainLogReports();

  // The engine run of daemon, run and debug: returns when the engine ended.
  // Reads signals from the signal pipe while it waits.
  void Run(TSetupWarningsArray& warnings);
  // The radio lines configured in the manager; false when any failed.
  bool SetupRadioLines();
  bool CheckSystemManager();
  void PrintRadioStatus();
  void PrintLineStatus(uint8_t lineId);
  void PrintStaticStatus();
  TZOLManager* Manager() noexcept { return manager_.get(); }

  // ---- local run modes without the engine ----
  // The radio interface kinds and their wires.
  void ListRadioInterfaces();
  // PTT, LIGHT, CONNECT and the STATIC lines of the setup switched off.
  void RadioDown(const TZOLSetupData& setup);
  // The sound devices: both lists, the input or the output list alone, or
  // the lists in configuration-file form.
  void ListAudioDevices();
  void ListInputDevices();
  void ListOutputDevices();
  void ListAudioConfig();
  // Times the sound library's start and the engine's stream starts and stops.
  void RunAudioSpeedCfg(const TZOLAudioParams& audio);
  // The sample rates each named device opens at (input first).
  void CheckSampleRates(const std::u16string& inputName, const std::u16string& outputName);

  // ---- local run modes with the engine (until it is stopped by a signal) ----
  // The readable wires of a line specification, shown at every capture
  // report; opened runs once the line is open (a failure to open raises).
  void RunCheckInput(const std::u16string& spec, const std::function<void()>& opened = nullptr);
  // A bar per capture report; audiolevel shows the level before the input
  // gain (keepGain false), audiolevelgain with it.
  void RunAudioLevel(int32_t width, bool keepGain);
  // The bars of the level the server would receive (after filter and gain control).
  void RunServerLevel(int32_t width);
  // The one-shot System Manager requests: a new static password sent by
  // e-mail (register), a new dynamic password saved in the cache (dynpass).
  // Each ends with the request's outcome (its code as the exit code on
  // failure) or a signal.
  void RunRegister();
  void RunDynPass();
  // One level bar: "%7d  |" then n "X" and width - n blanks, "|".
  static std::u16string MeterLine(int32_t level, int32_t width);

  // ---- the server entry ----
  // A new server entry from [Server] and the cached backup server; its
  // backup-change handler hands the change to the main thread.
  std::unique_ptr<TZOLServer> MakeServerEntry();
  // Main thread: a backup server was announced: kept, cached, logged.
  void OnBackupServerFound(const std::u16string& mainHost, const std::u16string& backupHost, int32_t mainPort,
                           int32_t backupPort);
  // Main thread: handles the backup changes the protocol thread passed on.
  void DrainBackupChanges();

  // ---- console reporting of manager events (main thread) ----
  // Every handler writes its time-stamped line(s) by the [System] gates; the
  // getters of the manager that a handler needs come in as arguments.
  void ReportLine(std::u16string_view text) { LogLine(text); }
  void OnConnectEnabled(bool enabled);
  void OnServerConnecting(const std::u16string& host, int32_t port);
  void OnServerConnected();
  void OnServerConnectError(const std::u16string& text);
  void OnProxyConnecting(uint8_t kind, const std::u16string& host, int32_t port);
  void OnProxyConnected();
  void OnProxyConnectError(int32_t code, const std::u16string& text);
  // The text is the request line without its password.
  void OnHandshakeRequest(int32_t version, const std::u16string& text);
  void OnHandshaked(int32_t lastVersion, int32_t serverVersion, const std::u16string& text);
  void OnLoginPhase(int phase);
  void OnLoggedInPhase1(uint8_t accessLevel);
  void OnLoggedInPhase(int phase);
  void OnLoginFailed(int32_t code, const std::u16string& first, const std::u16string& second);
  // The refused password (first) is never written.
  void OnLoginWrong(uint8_t step, const std::u16string& first, const std::u16string& second);
  void OnServerAnswer(const std::u16string& text);
  void OnUnknownMarker(int32_t marker);
  void OnBackupServerMode(bool inUse);
  void OnCheckServer(uint8_t kind, const std::u16string& host, int32_t port, bool online,
                     const std::u16string& counter);
  void OnManagerError(int32_t code, const std::u16string& text, const std::u16string& address);
  void OnDynamicPasswordSave(const std::u16string& email, const std::u16string& host, const std::u16string& password,
                             bool isNew);
  void OnSearchDynamicPassword(const std::u16string& email, const std::u16string& host, TZOLLoginInfo& info);
  void OnGotDynamicPassword(bool alreadyKnown);
  // A registration went out for email; the System Manager mailed the new
  // static password there (a one-shot run then ends with exit code 0).
  void OnStaticPasswordRequested(const std::u16string& email);
  void OnStaticPasswordSent(const std::u16string& email);
  // The PTT line: keyed or released.
  void OnPtt(bool keyed);
  void OnTxStopped(bool byServer, uint32_t elapsedMs, int32_t voiceMs, int32_t first, int32_t second);
  void OnRxStarted(const TZOLClientRec& talker);
  void OnRxStopped(uint32_t elapsedMs, int32_t voiceMs, int32_t first, int32_t second);
  void OnServiceSoundStarted(uint8_t kind, const std::u16string& fileName);
  void OnAudioNotResponding();
  // The client-list lines by [System].LogClientList.
  void OnClientList(const std::vector<TZOLClientRec>& list);
  // One received message as a group of lines; a private automatic answer,
  // when one is due, goes to sendReply. Starts the message hook.
  void OnMessage(const TZOLMessage& message, const std::function<void(std::unique_ptr<TZOLMessage>)>& sendReply);
  // Logs the lines of the message hooks' runs (starts, failures, ends).
  void DrainHookReports();
  // Ends the message hooks still running (after a short grace), logs their
  // lines; later messages start no hook.
  void StopMessageHooks();
  void OnMessageSent(const TZOLMessage& message);
  // The login lines (server, protocol id, server info); caches the access level.
  void OnLoggedIn(const TZOLLinkFacts& facts);
  // The network-change lines; a changed access level is shown and cached.
  void OnNetworkChanged(const TZOLLinkFacts& facts);
  void OnAccessInfo(const std::u16string& text);
  // The count line of a server list: code 94..99 or 107 and the list's size.
  void OnServerList(uint8_t code, int32_t count);
  // A one-shot System Manager run ends through this stop request.
  void SetOneShotStop(std::function<void(const std::u16string&)> stop) { oneShotStop_ = std::move(stop); }
  void SetOneShot(bool on) noexcept { oneShot_ = on; }
  void SetDebugMarker(bool on) noexcept { debugMarker_ = on; }

  bool BackupFound() const noexcept { return backupFound_; }
  const std::u16string& BackupAddress() const noexcept { return backupAddress_; }
  int32_t BackupPort() const noexcept { return backupPort_; }

  int32_t ExitCode() const noexcept { return exitCode_; }
  bool StoppedBySignal() const noexcept { return stoppedBySignal_; }
  const std::u16string& StopReason() const noexcept { return stopReason_; }

 private:
  static constexpr std::size_t kPrefixSize = kLogStampSize;
  void WriteAccountLines(bool withServer);
  void RunSystemManagerRequest(bool dynamicPassword);
  // Starts the engine, serves it until its thread ended; a mode's own end.
  void RunModeUntilStopped();
  void InstallEngineHandlers(TZOLManager& manager);
  TZOLLinkFacts LinkFacts(const TZOLManager& m) const;
  void RunEngine();
  // Starts the manager's and its workers' threads (once).
  void StartEngine();
  bool engineStarted_ = false;
  // Serves the manager's main-thread calls and the signals until its thread ended.
  void WaitManager();
  void InitOutput(TZOLSetupData& setup, TTextFile* output);
  // Handles one signal number from the signal pipe.
  void HandleSignal(int signo);
  void WriteEncoded(std::u16string_view text, bool utf8);
  // One line with the given stamp, no filter (the flood filter's sink).
  void WriteStampedLine(std::string_view stamp, std::u16string_view text);
  uint32_t LogNow() const { return logClock_ ? logClock_() : GetTickMs(); }

  // While one lives, the lines written are of the kind given to the flood filter.
  class TLinesOfKind {
   public:
    TLinesOfKind(TZOLRun& run, TLogLineKind kind) noexcept : run_(run), old_(run.lineKind_) { run.lineKind_ = kind; }
    ~TLinesOfKind() { run_.lineKind_ = old_; }
    TLinesOfKind(const TLinesOfKind&) = delete;
    TLinesOfKind& operator=(const TLinesOfKind&) = delete;

   private:
    TZOLRun& run_;
    const TLogLineKind old_;
  };
  // Lines caused by what the server sent: they spend the flood filter's budget.
  class TServerLines : public TLinesOfKind {
   public:
    explicit TServerLines(TZOLRun& run) noexcept : TLinesOfKind(run, TLogLineKind::Server) {}
  };

  char prefix_[kPrefixSize + 1] = {};
  uint16_t year_ = 9999, month_ = 99, day_ = 99, hour_ = 99, minute_ = 99, second_ = 99, ms_ = 999;
  // Writes the output; none without one, and none after a stop that left
  // its thread blocked on the file.
  std::unique_ptr<TLogWriter> writer_;
  // Ends the log writer's thread (bounded); called as the run ends.
  void StopLogWriter();
  // What the log writer's report wakes while the manager lives (the
  // writer's thread reads it).
  std::mutex wakeLock_;
  TZOLManager* wakeManager_ = nullptr;
  TZOLSetupData* setup_ = nullptr;
  bool debugMarker_ = false;
  bool stoppedBySignal_ = false;
  bool stopRequested_ = false;
  std::u16string stopReason_;
  bool backupFound_ = false;
  std::u16string backupAddress_;
  int32_t backupPort_ = 0;
  bool logKeepalive_ = false;
  int32_t exitCode_ = -1;
  uint32_t runOptions_ = 0;
  TAnsiUnicodeConverter converter_;
  std::u16string configFileName_;
  std::u16string programFileName_;
  std::u16string commandName_;
  int32_t processId_ = 0;
  std::u16string audioOption_;
  std::string logFileName_;
  std::function<void()> killRequest_;
  const TZOLCommandSettings* command_ = nullptr;
  // The server entry and the login data the manager's link uses: they
  // outlive the manager and its protocol thread.
  std::unique_ptr<TZOLServer> server_;
  std::unique_ptr<TZOLLoginInfo> loginInfo_;
  std::unique_ptr<TZOLManager> manager_;
  // The message hook's runs (made at the first message that needs one).
  std::unique_ptr<TZOLHookRunner> messageHooks_;
  TLogFilter logFilter_;
  const TLogSink logSink_ = [this](std::string_view stamp, std::u16string_view text) {
    WriteStampedLine(stamp, text);
  };
  TLogLineKind lineKind_ = TLogLineKind::Own;
  std::function<uint32_t()> logClock_;
  bool messageHooksClosed_ = false;  // stopped: no hook starts any more
  bool messageHooksFull_ = false;  // "queue full" said; the count follows
  uint32_t messageHooksFullTick_ = 0;
  // How long after "queue full" the count of the runs dropped is written.
  static constexpr uint32_t kHookDropCountMs = 5000;
  // Writes the count of hook runs dropped once kHookDropCountMs passed since
  // "queue full" was said, or at once (the stop).
  void ReportDroppedHookRuns(bool now);

  struct TBackupChange {
    std::u16string MainHost, BackupHost;
    int32_t MainPort = 0, BackupPort = 0;
  };
  uint8_t accessLevel_ = 0;  // the access level last shown
  bool oneShot_ = false;
  std::function<void(const std::u16string&)> oneShotStop_;
  void OneShotStop(const std::u16string& reason);
  std::u16string ClientFields(const TZOLClientRec& rec, bool longForm);
  std::mutex backupLock_;
  std::vector<TBackupChange> backupChanges_;
};
