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
  char Text[100][2];
  constexpr TTwoDigits() : Text{} {
    for (int i = 0; i < 100; ++i) {
      Text[i][0] = static_cast<char>('0' + i / 10);
      Text[i][1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr TTwoDigits kTwoDigits;

void Put2(char* at, int value) noexcept {
  at[0] = kTwoDigits.Text[value % 100][0];
  at[1] = kTwoDigits.Text[value % 100][1];
}

}  // namespace

TZOLRun::TZOLRun(uint32_t runOptions, TZOLSetupData& setup, const TZOLCommandSettings* command,
                 std::u16string configFileName, TTextFile* output, bool debugMarker, std::u16string audioOption)
    : debugMarker_(debugMarker),
      runOptions_(runOptions),
      configFileName_(std::move(configFileName)),
      audioOption_(std::move(audioOption)),
      command_(command) {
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
  engineStarted_ = true;
  manager_->WaitThreadsStarted();
}

TZOLRun::TZOLRun(TZOLSetupData& setup, TTextFile* output) {
  exitCode_ = 0;
  runOptions_ = kRunNoManager;
  InitOutput(setup, output);
}

TZOLRun::~TZOLRun() {
  // The hooks' runner wakes the manager's main-thread calls: it ends first.
  StopMessageHooks();
  // The manager stops its thread and workers, serving its main-thread calls meanwhile.
  EndManager(std::move(manager_));
  // What the flood filter still holds or counted goes out before the log closes.
  FlushLog();
}

void TZOLRun::InitOutput(TZOLSetupData& setup, TTextFile* output) {
  static constexpr char kInitial[] = "9999-99-99 99:99:99.999: ";
  static_assert(sizeof kInitial == kPrefixSize + 1);
  std::copy(kInitial, kInitial + sizeof kInitial, prefix_);
  output_ = output;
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
  if (output_ == nullptr) return;
  logFilter_.Write(text, lineKind_, LogNow(), TimePrefix(), logSink_);
}

void TZOLRun::LogState(TLogState state, std::u16string_view text) {
  if (output_ == nullptr) return;
  RefreshTimePrefix();
  logFilter_.WriteState(state, text, LogNow(), TimePrefix(), logSink_);
  FlushOutput();
}

void TZOLRun::PollLog() {
  if (output_ == nullptr || !logFilter_.Owing()) return;
  RefreshTimePrefix();
  logFilter_.Poll(LogNow(), TimePrefix(), logSink_);
  FlushOutput();
}

void TZOLRun::FlushLog() {
  if (output_ == nullptr || !logFilter_.Owing()) return;
  RefreshTimePrefix();
  logFilter_.Flush(TimePrefix(), logSink_);
  FlushOutput();
}

void TZOLRun::WriteStampedLine(std::string_view stamp, std::u16string_view text) {
  WriteLostLinesNote();
  int e = TryTextWrite(*output_, stamp);
  if (e == 0) e = TextWriteLn(*output_, EncodeConverted(text));
  NoteWriteResult(e);
}

std::string TZOLRun::EncodeConverted(std::u16string_view text) {
  return converter_.IsOpen() ? converter_.UnicodeToAnsi(text) : WideToSysOut(text);
}

void TZOLRun::NoteWriteResult(int error) {
  if (error == 0 || output_ == nullptr) return;
  writeError_ = error;
  lostLines_ += output_->TakeDroppedLines();
}

void TZOLRun::WriteLostLinesNote() {
  if (writeError_ == 0) return;
  // Lines still waiting go out first, so that the note's own write holds
  // nothing but the note.
  int e = TextFlush(*output_);
  lostLines_ += output_->TakeDroppedLines();
  if (e != 0) {
    writeError_ = e;
    return;
  }
  const std::u16string note = u"WARNING: Log lines lost: " + IntToStrW(static_cast<int32_t>(lostLines_)) +
                              u" (write error [" + IntToStrW(writeError_) + u"]: " +
                              DecodeUtf8(SysErrorTextA(writeError_)) + u")";
  // The failed write may have cut a line in the middle: it ends here, and
  // the note starts a line of its own.
  e = output_->AtLineEnd() ? 0 : TryTextWrite(*output_, "\n", 1);
  if (e == 0) e = TryTextWrite(*output_, prefix_, kPrefixSize);
  if (e == 0) e = TextWriteLn(*output_, EncodeConverted(note));
  if (e == 0) e = TextFlush(*output_);
  output_->TakeDroppedLines();  // the note's own: told at the next try
  if (e != 0) {
    writeError_ = e;
    return;
  }
  writeError_ = 0;
  lostLines_ = 0;
}

void TZOLRun::WriteLogLine(std::u16string_view text) {
  if (output_ == nullptr) return;
  RefreshTimePrefix();
  WritePrefixedLine(text);
}

void TZOLRun::FlushOutput() {
  if (output_ != nullptr) NoteWriteResult(TextFlush(*output_));
}

void TZOLRun::WriteEncoded(std::u16string_view text, bool utf8) {
  if (output_ == nullptr) return;
  WriteLostLinesNote();
  NoteWriteResult(TextWriteLnFlush(*output_, utf8 ? EncodeUtf8(text) : EncodeConverted(text)));
}

void TZOLRun::WriteLine(std::u16string_view text) { WriteEncoded(text, false); }

void TZOLRun::WriteLineUtf8(std::u16string_view text) { WriteEncoded(text, true); }

void TZOLRun::LogLine(std::u16string_view text) {
  if (output_ == nullptr) return;
  WriteLogLine(text);
  FlushOutput();
}

void TZOLRun::LogError(std::u16string_view text) {
  std::u16string line = u"ERROR: ";
  line += text;
  LogLine(line);
}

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
  try {
    ReopenLog();
  } catch (const Exception& e) {
    // The old file stays in use, so the failure is still written somewhere.
    LogError(u"reopening log file: " + DecodeUtf8(e.Message()));
  }
}

void TZOLRun::ReopenLog() {
  if (output_ == nullptr || logFileName_.empty()) return;
  const int fd = OpenLogFileFd(logFileName_);
  if (fd < 0) RaiseFileOpenOrCreateError(errno, logFileName_);
  // The old file gets what the flood filter owes: it ends complete.
  FlushLog();
  TryOpenTextFd(*output_, fd, outputBuffer_, outputBufferSize_);
  output_->name = logFileName_;
}

void TZOLRun::PrepareRun() {}

void TZOLRun::SaveDynamicPassword(std::u16string_view key1, std::u16string_view key2, std::u16string_view password) {
  ::SaveDynamicPassword(setup_->System, key1, key2, password);
}

void TZOLRun::HandleSignal(int signo) {
  if (signo == SIGINT || signo == SIGTERM)
    StopBySignal(SignalName(signo));
  else if (signo == SIGHUP)
    RequestReopenLog();
}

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
