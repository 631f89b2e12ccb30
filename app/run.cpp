/*
 * Turns texts into finished output lines and controls the start, stop and end of a run. A log text
 * gets a fresh time prefix, passes the flood filter, comes back through logSink_ to
 * WriteStampedLine for encoding, and goes to the log writer as bytes. The filter, the prefix and
 * the line kind are shared state of the main thread; only wakeManager_ is also read by the
 * writer's thread, under wakeLock_. At the end the order is fixed: hooks, manager, what the filter
 * still owes, then the writer.
 */
#include "app/run.h"

#include <csignal>

#include "net/hookrunner.h"
#include "app/logfile.h"
#include "app/signals.h"
#include "app/engine.h"
#include "manager/manager.h"
#include "protocol/logininfo.h"
#include "protocol/server.h"
#include "base/datetime.h"
#include "base/fileops.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "net/daemon.h"

namespace {

// "00" .. "99".
struct TTwoDigits {
  // Filled at compile time; the pairs have no terminating zero, so they can only be copied by
  // character.
  char Text[100][2];
  constexpr TTwoDigits() : Text{} {
    for (int i = 0; i < 100; ++i) {
      Text[i][0] = static_cast<char>('0' + i / 10);
      Text[i][1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr TTwoDigits kTwoDigits;

// Writes exactly two characters and no terminator. The remainder keeps the index inside the table
// for any value that is not negative: 2024 would give "24".
void Put2(char* at, int value) noexcept {
  at[0] = kTwoDigits.Text[value % 100][0];
  at[1] = kTwoDigits.Text[value % 100][1];
}

}  // namespace

TZOLRun::TZOLRun(uint32_t runOptions, TZOLSetupData& setup, const TZOLCommandSettings* command,
                 std::u16string configFileName, TTextFile* output, bool debugMarker, std::u16string audioOption,
                 TListeningSockets* channelSockets)
    : debugMarker_(debugMarker),
      runOptions_(runOptions),
      configFileName_(std::move(configFileName)),
      audioOption_(std::move(audioOption)),
      command_(command) {
  // This comes before the early return because a run without a manager needs the output and setup_
  // too. The worker callback below also reads setup_.
  InitOutput(setup, output);
  if (runOptions_ & kRunNoManager) return;
  TZOLManagerSettings settings;
  settings.Audio = &setup.Audio;
  settings.Internet = &setup.Internet;
  settings.Server = &setup.Server;
  settings.System = &setup.System;
  settings.Sounds = &setup.Sounds;
  settings.Hours = &setup.Hours;
  settings.Informer = &setup.Informer;
  settings.Message = &setup.Message;
  settings.Recorder = &setup.Recorder;
  settings.Command = command_;
  settings.Manager = &setup.Manager;
  settings.ChannelSockets = channelSockets;
  manager_ = std::make_unique<TZOLManager>(
      EngineOptions(runOptions_ & ~kRunNoManager), settings, configFileName_,
      [this](TZOLManager& manager) { InstallEngineHandlers(manager); },
      [this](TZOLManager& manager) { return MakeEngineWorkers(manager, *setup_, audioOption_); });
  manager_->MainCalls().SetDirect(false);
}

void TZOLRun::StartEngine() {
  if (!manager_ || engineStarted_) return;
  {
    // The engine's threads inherit the blocked stop signals; the main thread
    // alone reads them from the signal pipe.
    TBlockStopSignals block;
    manager_->StartAll();
  }
  // Set only after StartAll returned, so an exception there does not mark the engine as started.
  engineStarted_ = true;
  manager_->WaitThreadsStarted();
}

TZOLRun::TZOLRun(TZOLSetupData& setup, TTextFile* output) {
  // The member's default is -1. Without an engine no manager event will report an outcome, so this
  // form starts out as successful.
  exitCode_ = 0;
  runOptions_ = kRunNoManager;
  InitOutput(setup, output);
}

TZOLRun::~TZOLRun() {
  // The hooks' runner wakes the manager's main-thread calls: it ends first.
  StopMessageHooks();
  {
    // The log writer's thread is still running and may report at any moment. Clearing the pointer
    // under the lock its callback takes means that a late report finds null instead of a manager
    // being destroyed.
    std::lock_guard<std::mutex> g(wakeLock_);
    wakeManager_ = nullptr;
  }
  // The manager stops its thread and workers, serving its main-thread calls meanwhile.
  EndManager(std::move(manager_));
  // What the flood filter still holds or counted goes out before the log closes.
  FlushLog();
  StopLogWriter();
}

void TZOLRun::StartLogWriter() {
  if (!writer_ || writer_->Started()) return;
  if (manager_) {
    std::lock_guard<std::mutex> g(wakeLock_);
    wakeManager_ = manager_.get();
  }
  // Has to be set before Start, as the writer's thread may call it from then on. It checks the
  // pointer under the lock each time, because the writer outlives the manager.
  writer_->OnReport = [this] {
    std::lock_guard<std::mutex> g(wakeLock_);
    if (wakeManager_ != nullptr) wakeManager_->MainCalls().Wake();
  };
  // The writer never sees the stop signals: the main thread reads them.
  TBlockStopSignals block;
  writer_->Start();
}

void TZOLRun::StopLogWriter() {
  if (!writer_ || !writer_->Started()) return;
  if (!writer_->Stop(kLogDrainMs)) {
    // Held by the file (a pipe nobody reads, a hung disk): the process
    // ends without it, and nothing more is written.
    TLogWriter::Abandon(std::move(writer_));
    return;
  }
  // A failed reopen the writer reported late is told in place.
  DrainLogReports();
  FlushOutput();
}

void TZOLRun::InitOutput(TZOLSetupData& setup, TTextFile* output) {
  static constexpr char kInitial[] = "9999-99-99 99:99:99.999: ";
  static_assert(sizeof kInitial == kPrefixSize + 1);
  // The copy includes the terminating zero: 25 prefix characters and 1 zero fill the 26 bytes. The
  // digits match the initial year_ and ms_, which RefreshTimePrefix relies on when it skips
  // unchanged parts.
  std::copy(kInitial, kInitial + sizeof kInitial, prefix_);
  if (output != nullptr) writer_ = std::make_unique<TLogWriter>(*output);
  // Only the pointer is kept, so the setup must outlive the run.
  setup_ = &setup;
  logKeepalive_ = setup.System.LogKeepalive;
}

void TZOLRun::SetCharset(std::u16string_view name) { converter_.SetCharset(name); }

void TZOLRun::SetProgramInfo(std::u16string configFileName, std::u16string programFileName,
                             std::u16string commandName, int32_t processId) {
  configFileName_ = std::move(configFileName);
  programFileName_ = std::move(programFileName);
  commandName_ = std::move(commandName);
  processId_ = processId;
}

void TZOLRun::SetBackupServer(bool found, std::u16string address, int32_t port) {
  backupFound_ = found;
  backupAddress_ = std::move(address);
  backupPort_ = port;
}

std::string TZOLRun::EncodeOutput(std::u16string_view text) { return WideToSysOut(text); }

void TZOLRun::RefreshTimePrefix() {
  TTimestampParts t;
  DecodeNow(t);
  if (t.Year != year_) {
    Put2(prefix_, t.Year / 100);
    Put2(prefix_ + 2, t.Year % 100);
    year_ = t.Year;
  }
  Put2(prefix_ + 5, t.Month);
  Put2(prefix_ + 8, t.Day);
  Put2(prefix_ + 11, t.Hour);
  Put2(prefix_ + 14, t.Minute);
  Put2(prefix_ + 17, t.Second);
  // Three digits are written in two steps: 57 gives "05" from 57 / 10 and then "7", together
  // "057". Like the year, they are rewritten only when they differ from the cached value.
  if (t.Millisecond != ms_) {
    Put2(prefix_ + 20, t.Millisecond / 10);
    prefix_[22] = static_cast<char>('0' + t.Millisecond % 10);
    ms_ = t.Millisecond;
  }
  // The lines written with this prefix are one group for the flood filter.
  logFilter_.BeginGroup();
  month_ = t.Month;
  day_ = t.Day;
  hour_ = t.Hour;
  minute_ = t.Minute;
  second_ = t.Second;
}

void TZOLRun::WritePrefixedLine(std::u16string_view text) {
  if (!writer_) return;
  logFilter_.Write(text, lineKind_, LogNow(), TimePrefix(), logSink_);
}

void TZOLRun::LogState(TLogState state, std::u16string_view text) {
  if (!writer_) return;
  RefreshTimePrefix();
  logFilter_.WriteState(state, text, LogNow(), TimePrefix(), logSink_);
  FlushOutput();
}

void TZOLRun::PollLog() {
  // Stands before the test below, because a count of dropped hook runs can be due while the flood
  // filter itself owes nothing.
  ReportDroppedHookRuns(false);
  if (!writer_ || !logFilter_.Owing()) return;
  RefreshTimePrefix();
  logFilter_.Poll(LogNow(), TimePrefix(), logSink_);
  FlushOutput();
}

void TZOLRun::FlushLog() {
  if (!writer_ || !logFilter_.Owing()) return;
  RefreshTimePrefix();
  // Takes no tick, unlike Poll: what is held goes out whether or not it is due.
  logFilter_.Flush(TimePrefix(), logSink_);
  FlushOutput();
}

// The stamp may be older than the current prefix, since the filter can hold a line back; it is
// therefore passed in and not read from prefix_.
void TZOLRun::WriteStampedLine(std::string_view stamp, std::u16string_view text) {
  std::string bytes(stamp);
  bytes += EncodeConverted(text);
  bytes += '\n';
  writer_->Write(stamp, std::move(bytes));
}

std::string TZOLRun::EncodeConverted(std::u16string_view text) {
  return converter_.IsOpen() ? converter_.UnicodeToAnsi(text) : WideToSysOut(text);
}

void TZOLRun::WriteLogLine(std::u16string_view text) {
  if (!writer_) return;
  RefreshTimePrefix();
  WritePrefixedLine(text);
}

void TZOLRun::FlushOutput() {
  if (writer_) writer_->Flush();
}

void TZOLRun::WriteEncoded(std::u16string_view text, bool utf8) {
  if (!writer_) return;
  std::string bytes = utf8 ? EncodeUtf8(text) : EncodeConverted(text);
  bytes += '\n';
  // These lines bypass the flood filter. The current stamp goes to the writer beside the bytes but
  // is not part of the line.
  writer_->Write(TimePrefix(), std::move(bytes));
  writer_->Flush();
}

void TZOLRun::WriteLine(std::u16string_view text) { WriteEncoded(text, false); }

void TZOLRun::WriteLineUtf8(std::u16string_view text) { WriteEncoded(text, true); }

void TZOLRun::LogLine(std::u16string_view text) {
  if (!writer_) return;
  WriteLogLine(text);
  FlushOutput();
}

void TZOLRun::LogTally(std::u16string_view text) {
  // The guard needs a name to live until LogLine has returned; its destructor then restores the
  // previous kind.
  const TLinesOfKind tally(*this, TLogLineKind::Tally);
  LogLine(text);
}

void TZOLRun::LogError(std::u16string_view text) {
  std::u16string line = u"ERROR: ";
  line += text;
  LogLine(line);
}

// The manager is asked to stop on every call, but the first reason is kept: SIGINT followed by
// SIGTERM leaves the name of SIGINT in stopReason_.
void TZOLRun::StopBySignal(std::u16string_view reason) {
  stoppedBySignal_ = true;
  if (manager_) manager_->RequestStop(std::u16string(reason));
  if (!stopRequested_) {
    stopRequested_ = true;
    stopReason_ = reason;
  }
}

void TZOLRun::RequestReopenLog() {
  // The manager's OnReopenLog runs the same reopen on the main thread.
  if (!writer_ || logFileName_.empty()) return;
  // The old file gets what the flood filter owes: it ends complete.
  FlushLog();
  writer_->Reopen(logFileName_);
  DrainLogReports();
}

void TZOLRun::DrainLogReports() {
  if (!writer_) return;
  for (const std::u16string& line : writer_->TakeReports()) LogLine(line);
}

void TZOLRun::PrepareRun() {}

// The leading :: below is needed: inside the class the plain name finds this member and hides the
// global function.
void TZOLRun::SaveDynamicPassword(std::u16string_view key1, std::u16string_view key2, std::u16string_view password) {
  ::SaveDynamicPassword(setup_->System, key1, key2, password);
}

// Signal numbers other than these three are ignored, so the waiting loop in Run simply waits
// again.
void TZOLRun::HandleSignal(int signo) {
  if (signo == SIGINT || signo == SIGTERM)
    StopBySignal(SignalName(signo));
  else if (signo == SIGHUP)
    RequestReopenLog();
}

// Without a manager only SIGINT or SIGTERM ends the loop; SIGHUP reopens the log and the wait goes
// on. If a stop was already requested, the loop is skipped.
void TZOLRun::Run(TSetupWarningsArray& warnings) {
  if (!manager_) {
    // Without a manager the run only waits for its stop.
    while (!stopRequested_) HandleSignal(WaitSignal(-1));
    if (!stopReason_.empty()) LogLine(u"Aborted [" + stopReason_ + u"]");
    FlushOutput();
    return;
  }
  RunEngine();
}
