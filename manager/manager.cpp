// Construction, main loop, queue dispatcher, shell events, worker start and
// stop, settings and queries of the manager.
#include "manager/manager.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <utility>

#include "base/error.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "command/commandthread.h"
#include "command/listener.h"
#include "manager/audioworkers.h"
#include "manager/loopwait.h"
#include "protocol/checker.h"
#include "protocol/sysmanager.h"
#include "net/tick.h"
#include "radio/radioifc.h"

namespace {

std::u16string U16(const char* text) { return DecodeUtf8(text); }

std::u16string ExceptionText(const std::exception& e) { return DecodeUtf8(e.what()); }

// The text of the exception being handled; for one of no standard class a fixed text.
std::u16string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return ExceptionText(e);
  } catch (...) {
    return u"unknown exception";
  }
}

// Workers whose threads were left running: the threads still run on them,
// so they live as long as the process.
void KeepForever(std::shared_ptr<void> object) {
  static std::mutex lock;
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  std::lock_guard<std::mutex> guard(lock);
  kept->push_back(std::move(object));
}

template <class T>
void KeepIfListed(std::unique_ptr<T>& object, const std::vector<const void*>& listed) {
  if (object && std::find(listed.begin(), listed.end(), object.get()) != listed.end())
    KeepForever(std::shared_ptr<T>(std::move(object)));
}

}  // namespace

// ======================= construction =======================

TZOLManager::TZOLManager(uint32_t options, const TZOLManagerSettings& settings, std::u16string configFileName,
                         const std::function<void(TZOLManager&)>& onCreated, const TZOLWorkerFactory& workers)
    : TWorkerThread("manager"), options_(options), settings_(settings), configFileName_(std::move(configFileName)),
      clock_(GetTickMs) {
  if (onCreated) onCreated(*this);
  if (settings_.Extra != nullptr) pttRule_ = settings_.Extra[1];
  CopySettings();
  signaler_.SetLogHandler([this](const std::u16string& t) { PostLog(u"RADIO: " + t); });
  signaler_.SetErrorHandler([this](const std::u16string& t) { PostLog(u"ERROR: RADIO: " + t); });
  signaler_.SetChangeHandler([](uint8_t, uint8_t) {});
  signaler_.SetLevelSource(this);
  pttGuard_.OnReport = [this](const std::u16string& t) { LogBypassingLoop(t); };
  executor_->ConfigFileName = configFileName_;
  executor_->TempDir = programDir_;
  if (settings_.System != nullptr && !EffectiveTempDir(*settings_.System).empty())
    executor_->TempDir = EffectiveTempDir(*settings_.System);
  CreateLinkObjects();
  CreateConnectObjects();
  CreateCommandObjects();
  static const TZOLSoundParameters kNoSounds{};
  soundChoice_ = std::make_unique<TZOLSoundChoice>(*this, settings_.Sounds ? *settings_.Sounds : kNoSounds,
                                                   programDir_);
  voiceQueue_.SetVoiceLimit(kVoiceLimitFrames);
  pool_.SetOnLowMark([] {});
  pool_.SetOnHighMark([] {});
  workers_ = workers ? workers(*this) : MakeDefaultWorkers(*this, TZOLWorkerOptions());
  if (options_ & MNGR_OPT_NO_AUDIO) workers_.Audio.reset();
  networkEvents_.SetTransmitStatsSource(workers_.Protocol.get());
  WireEvents();
  ResetToDisconnected();
}

TZOLManager::~TZOLManager() {
  Shutdown();
  workers_.Protocol.reset();
  workers_.Sounds.reset();
  workers_.Audio.reset();
  DropWaitingVoice();
  txFifo_.ClearQueue();
  FreeRadioLines();
  // What the workers' stop dropped or left out is counted too.
  ReportDroppedVoice();
  ReportWithdrawnCalls();
}

void EndManager(std::unique_ptr<TZOLManager> manager) {
  if (!manager) return;
  manager->Shutdown();
  if (manager->WorkersLeftBehind() > 0) {
    KeepForever(std::shared_ptr<TZOLManager>(std::move(manager)));
    return;
  }
  manager.reset();
}

void TZOLManager::Shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  if (threadStarted_) {
    Terminate();
    WaitForEnd();
  }
  pttGuard_.Stop();
  mainCalls_.Shutdown();
  KeepLeftBehind();
  // Stopped already when the loop ran its stop; their destructors end them otherwise.
  listener_.reset();
  commandThread_.reset();
  try {
    signaler_.AllOff(GetTickMs());
  } catch (...) {
  }
  if (!stoppedAll_) {
    // The loop never ran its stop: end the workers plainly, nothing waits for a call.
    for (auto [w, name] : std::initializer_list<std::pair<TZOLWorkerPort*, const char*>>{
             {workers_.Protocol.get(), "protocol"}, {workers_.Sounds.get(), "sound player"},
             {workers_.Audio.get(), "audio engine"}}) {
      if (w == nullptr) continue;
      w->RequestStop();
      EndWorker(w, name, kStopWaitMs, false);
    }
    recorder_->TerminateAndWake();
    EndWorker(recorder_.get(), "recorder", kStopWaitMs, false);
    checker_->StopThread();
    EndWorker(checker_.get(), "main-server checker", kStopWaitMs, false);
    dynPass_->StopThread();
    EndWorker(dynPass_.get(), "System Manager client", kStopWaitMs, false);
    executor_->TerminateAndWake();
    EndWorker(executor_.get(), "hook executor", executor_->StopGraceMs + kStopWaitMs, false);
  }
  KeepLeftBehind();
}

void TZOLManager::CopySettings() {
  if (const TZOLSystemParameters* sys = settings_.System) {
    logExec_ = sys->LogExec;
    logPtt_ = sys->LogPtt;
    logAudioStream_ = sys->LogAudioStreamStartStop;
    logTx_ = sys->LogTx;
    logTxWaitsDataEnded_ = sys->LogTxWaitsDataEnded;
    logTxDataEnded_ = sys->LogTxDataEnded;
    logRx_ = sys->LogRx;
    logReconnectPause_ = sys->LogReconnectPause;
    logReopenLog_ = sys->LogReopenLog;
    programDir_ = sys->ProgramDir;
  }
  if (const TZOLAudioParams* a = settings_.Audio) {
    audioDeadTimeoutMs_ = static_cast<uint32_t>(ClampAudioDeadTimeout(a->AudioDeadTimeout)) * 1000u;
    audioDeadIntervalMs_ = static_cast<uint32_t>(ClampAudioDeadInterval(a->AudioDeadInterval)) * 1000u;
    playQueueLimitMs_ = ClampPlayQueueLimit(a->OutBufferLimitTime);
    preCapturedMs_ = a->InPreCapturedTime;
    captureAfterApproval_ = a->InCaptureAfterApproval;
    const bool unsetOff = (options_ & MNGR_OPT_AGC_UNSET_OFF) != 0;
    TAgcParams in = a->InAgc, out = a->OutAgc;
    if (in.Enabled < 0) in.Enabled = unsetOff ? 0 : 1;
    if (out.Enabled < 0) out.Enabled = unsetOff ? 0 : 1;
    NormalizeAgcParams(true, txAgcParams_, in);
    NormalizeAgcParams(true, rxAgcParams_, out);
    txAgcEnabled_ = txAgcParams_.Enabled;
    rxAgcEnabled_ = rxAgcParams_.Enabled;
    const bool noHpf = (options_ & MNGR_OPT_NO_HPF) != 0;
    txHpfOn_ = a->InHpfEnabled && !noHpf;
    txHpfOrder_ = ClampHpfOrder(a->InHpfOrder);
    txHpfGain_ = ClampHpfGain(a->InHpfGain);
    rxHpfOn_ = a->OutHpfEnabled && !noHpf;
    rxHpfOrder_ = ClampHpfOrder(a->OutHpfOrder);
  }
  if (const TZOLServerParameters* s = settings_.Server) {
    sessionMaxTime_ = s->Conn.SessionMaxTime;
    hookScript_ = s->Work.RxTxHookScript;
    if (!hookScript_.empty()) hookPath_ = ResolvePath(hookScript_, programDir_);
    SetInvalidPasswordGuardTime(s->Conn.InvalidStaticPasswordGuardTime);
  }
  if (const TZOLInformerCfgParams* inf = settings_.Informer) {
    TZOLInformerWorkParams work;
    MakeInformerWorkParams(*inf, work);
    silenceEnabled_ = work.SilenceEnabled;
    silenceTimeMs_ = work.SilenceTime;
  }
  SetDtmfTimeout(15);
}

void TZOLManager::CreateLinkObjects() {
  static const TZOLInternetParameters kNoInternet{};
  static const TZOLWriterCfgParams kNoRecorder{};
  static const TZOLSystemParameters kNoSystem{};
  if (const TZOLServerParameters* s = settings_.Server) {
    const TZOLServerParametersConn& c = s->Conn;
    linkAttr_.SetListFormat(c.ListMode);
    linkAttr_.SetSoundAck(c.SoundAck ? 1 : 0);
    linkAttr_.SetUnicode(c.Unicode ? 1 : 0);
    linkAttr_.SetShortFrames(c.ShortFrames);
    linkAttr_.SetCompressList(c.CompressList);
    linkAttr_.SetSpeakerInfo(c.SpeakerInfo);
    linkAttr_.SetTempMuteBlock(c.TempMuteBlock);
    linkAttr_.SetNetChangeInfo(c.NetChangeInfo);
    linkAttr_.SetMoveClient(c.MoveClient);
    linkAttr_.SetExtender1(c.Extender1);
  }
  maker_ = std::make_unique<TZOLConnectionMaker>(settings_.Internet ? *settings_.Internet : kNoInternet);
  recorder_ = std::make_unique<TZOLSoundWriter>(settings_.System ? *settings_.System : kNoSystem,
                                                settings_.Recorder ? *settings_.Recorder : kNoRecorder,
                                                configFileName_);
  CreateChannel();
}

void TZOLManager::WireEvents() {
  recorder_->OnError = [this](const std::u16string& t) { PostLog(u"ERROR: RECORDER: " + t); };
  recorder_->OnFileWritten = [this](const std::u16string& t) { PostLog(u"RECORDER: file is written: " + t); };
  recorder_->OnExecLog = [this](const std::u16string& t) {
    if (logExec_) PostLog(u"EXEC: " + t);
  };
  executor_->OnOutput = [this] { outputReady_.store(true, std::memory_order_release); };
  executor_->OnError = [this](const std::u16string& t) { PostLog(u"ERROR: EXECUTOR: " + t); };
  executor_->OnLog = [this](const std::u16string& t) {
    if (logExec_) PostLog(u"EXEC: " + t);
  };
}

void TZOLManager::ResetToDisconnected() {
  SetState(MNGR_STATE_DISCONNECTED);
  talkAllowed_ = false;
}

// ======================= threads =======================

void TZOLManager::StartAll() {
  StartChannel();
  executor_->Start();
  recorder_->Start();
  StartConnectWorkers();
  for (TZOLWorkerPort* w : std::initializer_list<TZOLWorkerPort*>{
           workers_.Audio.get(), workers_.Sounds.get(), workers_.Protocol.get()}) {
    if (w != nullptr) w->Start();
  }
  Start();
  threadStarted_ = true;
  pttGuard_.Start();
}

bool TZOLManager::ThreadsRunning() const noexcept {
  auto up = [](const TZOLWorkerPort* w) { return w == nullptr || (w->Running() && !w->Finished()); };
  return up(workers_.Audio.get()) && checker_->Running() && dynPass_->Running() && Running() && !Finished() && up(workers_.Sounds.get()) &&
         up(workers_.Protocol.get()) && recorder_->Running() && !recorder_->Finished() && executor_->Running() &&
         !executor_->Finished();
}

void TZOLManager::WaitThreadsStarted() const {
  for (int i = 0; i < 300; ++i) {
    if (ThreadsRunning()) return;
    // A manager that ended on a stop request as soon as it ran (its command
    // port taken) had started.
    if (threadStarted_ && Finished() && !StopReason().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw Exception("Threads are not started in time");
}

void TZOLManager::RequestStop(const std::u16string& reason) {
  {
    std::lock_guard<std::mutex> guard(reasonLock_);
    if (!reasonSet_) {
      reasonSet_ = true;
      stopReason_ = reason;
    }
  }
  if (!Terminated()) Terminate();
}

std::u16string TZOLManager::StopReason() const {
  std::lock_guard<std::mutex> guard(reasonLock_);
  return stopReason_;
}

void TZOLManager::WaitForEnd() {
  if (!threadStarted_) return;
  while (!Finished()) mainCalls_.Serve(10);
  WaitFor();
  // What the thread posted in its last moments (its last log lines) runs now.
  mainCalls_.Serve(0);
}

void TZOLManager::WakeUp() noexcept {
  try {
    waiter_.Signal();
  } catch (...) {
  }
}

// ======================= posting (any thread) =======================

void TZOLManager::Post(uint8_t code, int32_t param, int32_t param2, uint8_t flag, std::u16string text1,
                       std::u16string text2) {
  auto rec = std::make_unique<TZOLCLIManagerQueueRecord>();
  rec->Code = code;
  rec->Param = param;
  rec->RequestId = static_cast<uint32_t>(param2);
  rec->Flag = flag;
  rec->WText1 = std::move(text1);
  rec->WText2 = std::move(text2);
  PostRecord(std::move(rec));
}

void TZOLManager::PostRecord(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) {
  queue_.Push(std::move(rec));
  WakeUp();
}

void TZOLManager::QueueLogLine(std::u16string line, TZOLLogKind kind) {
  line.insert(line.begin(), static_cast<char16_t>(kind));
  logQueue_.PushText(std::move(line));
}

bool TZOLManager::PopLogLine(std::u16string& line) {
  TZOLLogKind kind;
  return PopLogLine(line, kind);
}

bool TZOLManager::PopLogLine(std::u16string& line, TZOLLogKind& kind) {
  if (!logQueue_.PopText(line)) return false;
  kind = line.empty() ? TZOLLogKind::Plain : static_cast<TZOLLogKind>(line.front());
  if (!line.empty()) line.erase(line.begin());
  return true;
}

void TZOLManager::PostLog(std::u16string line, TZOLLogKind kind) {
  QueueLogLine(std::move(line), kind);
  // One notice stands for every line queued until it is served.
  if (!logNoticePending_.exchange(true, std::memory_order_acq_rel)) Post(MCMD_LOG);
}

void TZOLManager::PostVoiceNotice() {
  // The voice and lists wait in the voice queue: one notice stands for
  // all that came until it is served, so a flood of voice cannot bury the
  // link's course and the commands behind it in the record queue.
  if (!voiceNoticePending_.exchange(true, std::memory_order_acq_rel)) Post(MCMD_PROTO_VOICE);
}

void TZOLManager::PostPoolUnderflow() {
  // Comes with every packet of a flood that finds the pool empty: one
  // notice (and one line) stands for those until it is served.
  if (!poolNoticePending_.exchange(true, std::memory_order_acq_rel)) Post(MCMD_PROTO_POOL_UNDERFLOW);
}

void TZOLManager::OnAudioError(const std::string& text) { PostLog(u"ERROR: AUDIO: " + DecodeUtf8(text)); }
void TZOLManager::OnAudioWarning(const std::string& text) { PostLog(u"WARNING: AUDIO: " + DecodeUtf8(text)); }
void TZOLManager::OnAudioNotResponding() {
  if (events_.OnAudioEngineNotResponding) events_.OnAudioEngineNotResponding();
}

// ======================= events and logging =======================

bool TZOLManager::FireCall(std::function<void()> call) { return mainCalls_.Call(std::move(call)); }

void TZOLManager::ReportWithdrawnCalls() {
  const uint64_t n = mainCalls_.TakeWithdrawn();
  if (n > 0)
    Log(u"WARNING: The main thread did not take " + Int64ToStrW(static_cast<int64_t>(n)) +
        u" event(s) in time: left out",
        TZOLLogKind::Tally);
  const uint64_t late = mainCalls_.TakeOverrun();
  if (late > 0)
    Log(u"WARNING: The main thread did not finish " + Int64ToStrW(static_cast<int64_t>(late)) +
        u" event(s) in time: not awaited",
        TZOLLogKind::Tally);
}

void TZOLManager::Log(std::u16string line, TZOLLogKind kind) {
  QueueLogLine(std::move(line), kind);
  DeliverLog();
}

void TZOLManager::LogLoopError() {
  const std::u16string text = CurrentExceptionText();
  if (events_.OnLog) {
    Log(u"ERROR: ZOL main loop: " + text);
  } else {
    logQueue_.ClearQueue();
  }
}

void TZOLManager::DeliverLog() {
  if (!events_.OnLog) {
    logQueue_.ClearQueue();
    return;
  }
  // The lines are handed over without waiting for them to be written; the
  // main thread runs the calls in order, so every line logged before an
  // event is out before the event's own lines.
  if (mainCalls_.Direct()) {
    events_.OnLog();
    return;
  }
  if (logDeliveryPending_.exchange(true, std::memory_order_acq_rel)) return;
  mainCalls_.Post([this] {
    logDeliveryPending_.store(false, std::memory_order_release);
    events_.OnLog();
  });
}

// ======================= main loop =======================

void TZOLManager::Execute() {
  try {
    BeforeFirstPass();
    while (!Terminated()) {
      // Whatever a pass throws, of any class, is logged and the loop goes
      // on; the end-of-pass checks run whatever the pass did not get to.
      try {
        Pass();
      } catch (...) {
        LogLoopError();
      }
      EndOfPass();
      try {
        WaitForWork();
      } catch (...) {
        LogLoopError();
      }
    }
  } catch (...) {
    fatalError_ = CurrentExceptionText();
  }
  try {
    AfterLoop();
  } catch (...) {
    if (fatalError_.empty()) fatalError_ = CurrentExceptionText();
  }
  if (events_.OnTerminated) {
    try {
      Fire(events_.OnTerminated);
      ReportWithdrawnCalls();
    } catch (...) {
    }
  }
}

void TZOLManager::BeforeFirstPass() {
  dtmf_.DropSequence();
  now_ = GetTickMs();
  uptimeBase_ = now_;
  lastAudioReport_ = watchNow_ = clock_();
  announcer_ = std::make_unique<TZOLAnnouncer>(announceSettings_, now_, announceClock_ ? announceClock_ : DateTimeNow);
  ApplyWakeCorrection();
  const uint32_t t = GetTickMs();
  refreshStatic_ = refreshPtt_ = refreshLight_ = refreshConnect_ = t;
  settleLength_ = squelchSettleMs_;
  settleStart_ = settleClock_ ? settleClock_() : now_;
  if (workers_.Audio) workers_.Audio->CaptStartBack();
  if (listener_) listener_->StartListening();
  lastWaitTimedOut_ = false;
}

void TZOLManager::Pass() {
  now_ = GetTickMs();
  dtmf_.CheckTimeout(now_);
  const uint32_t d = TickDiff(uptimeBase_, now_);
  if (d >= 1000) {
    const uint32_t s = d / 1000;
    uptime_.fetch_add(s, std::memory_order_relaxed);
    uptimeBase_ += s * 1000;
  }
  if (voiceQueue_.Count() > 0) PlayVoiceQueue();
  if (queue_.Count() > 0) DispatchQueue();
  if (lastWaitTimedOut_) RefreshLines();
  if (!(options_ & MNGR_OPT_NO_SCHEDULER)) CheckAnnouncements();
  if (dtmf_.DeferredPending()) RunWaitingDtmfCommand();
  if (radioOpen_) signaler_.Poll(now_);
  if (connectEnabled_) DriveConnecting();
  if (!(options_ & MNGR_OPT_NO_AUDIO) && workers_.Audio) AudioWatchdog();
  SessionLimit();
}

void TZOLManager::EndOfPass() {
  // Each step on its own: a throw in one skips none of the others, the
  // radio check least of all. A sound that missed its deadline, or a
  // playback a dead engine holds, ends through the regular steps first;
  // only then are the lines compared with what the state needs.
  const auto step = [this](void (TZOLManager::*fn)()) {
    try {
      (this->*fn)();
    } catch (...) {
      LogLoopError();
    }
  };
  step(&TZOLManager::RestoreLinesAfterGuard);
  step(&TZOLManager::CheckSoundDeadline);
  step(&TZOLManager::EndDeadPlayback);
  step(&TZOLManager::CheckRadioLines);
  step(&TZOLManager::UpdateCaptureNeeds);
  step(&TZOLManager::ReportDroppedVoice);
  step(&TZOLManager::ReportWithdrawnCalls);
  pttGuard_.PassDone();
}

void TZOLManager::RestoreLinesAfterGuard() {
  if (!pttGuard_.TakeTripped() || !radioOpen_) return;
  WritePtt();
  signaler_.WriteLine(ZOL_LINE_LIGHT, LightOn() ? 1 : 0, now_);
  refreshLight_ = now_;
}

void TZOLManager::LogBypassingLoop(std::u16string line) {
  if (mainCalls_.Direct()) {
    PostLog(std::move(line));
    return;
  }
  QueueLogLine(std::move(line), TZOLLogKind::Plain);
  DeliverLog();
}

void TZOLManager::ReportDroppedVoice() {
  // The voice queue's bound, the engine's drops and the manager's own: one count.
  int32_t n = voiceQueue_.TakeDroppedVoice() + std::exchange(unplayedVoice_, 0);
  if (TZOLAudioPort* audio = workers_.Audio.get()) n += audio->TakePlayDrops();
  if (n > 0) {
    droppedVoice_ += static_cast<uint64_t>(n);
    lastVoiceDrop_ = GetTickMs();
    if (!Terminated()) return;
  }
  // One line once the flood has been over for a second (or at the stop):
  // a flood comes in bursts, with passes between them that drop nothing.
  if (droppedVoice_ == 0 || (!Terminated() && TickDiff(lastVoiceDrop_, GetTickMs()) < 1000)) return;
  Log(u"WARNING: Received voice dropped: " + Int64ToStrW(static_cast<int64_t>(droppedVoice_)) +
      u" frame(s) the client could not play in time",
      TZOLLogKind::Tally);
  droppedVoice_ = 0;
}

void TZOLManager::WaitForWork() {
  // Records left over from the pass's batch are served at once: sleeping
  // between batches would let a backlog grow faster than it drains.
  const uint8_t r = waiter_.Sleep(queue_.Count() > 0 ? 0 : LoopWaitMs());
  lastWaitTimedOut_ = r == kWaitTimedOut;
  if (SoundMode() != SOUND_MODE_NORMAL && workers_.Sounds && workers_.Sounds->ReadyFrames() > 0) FeedSoundFrames();
}

// At rest (logged in and idle, or not connecting, with nothing queued and
// nothing playing) nothing changes between timers but through a wake-up, so
// the loop sleeps until its timers fall due: the uptime second, the line
// refresh (which also paces the lines' device check), the receive time-out,
// the audio watchdog, the session second. Anything else keeps the regular
// wait (announcements rely on its rhythm).
uint32_t TZOLManager::LoopWaitMs() const {
  const uint8_t s = State();
  const TZOLAnnounceSettings& a = announceSettings_;
  const bool rest = (s == MNGR_STATE_IDLE || (s == MNGR_STATE_DISCONNECTED && !connectEnabled_)) &&
                    SoundMode() == SOUND_MODE_NORMAL && !dtmf_.SequenceActive() && queue_.Count() == 0 &&
                    voiceQueue_.Count() == 0 &&
                    ((options_ & MNGR_OPT_NO_SCHEDULER) || !(a.HoursEnabled || a.InformerEnabled || a.SilenceEnabled));
  const uint32_t regular = loopWaitMs_.load(std::memory_order_relaxed);
  if (!rest) return regular;
  std::array<uint32_t, 8> due{};
  size_t n = 0;
  // The watchdog's time goes by its own clock, the rest by the pass's tick.
  auto left = [](uint32_t base, uint32_t period, uint32_t now) { return period - std::min(TickDiff(base, now), period); };
  due[n++] = left(uptimeBase_, 1000, now_);
  if (radioOpen_)
    for (uint32_t tick : {refreshStatic_, refreshPtt_, refreshLight_, refreshConnect_}) due[n++] = left(tick, 500, now_);
  if (connectEnabled_ && s == MNGR_STATE_IDLE)
    due[n++] = left(rxTimeoutBase_, static_cast<uint32_t>(maker_->IoTimeoutMs()), now_);
  if (!(options_ & MNGR_OPT_NO_AUDIO) && workers_.Audio)
    due[n++] = left(lastAudioReport_, audioFailurePause_ ? audioDeadIntervalMs_ : audioDeadTimeoutMs_, watchNow_);
  if (talkAllowed_ && sessionLeft_ > 0) due[n++] = left(sessionBase_, 1000, now_);
  return NextLoopWaitMs(std::span<const uint32_t>(due.data(), n), regular);
}

void TZOLManager::RefreshLines() {
  if (!radioOpen_) return;
  if (TickDiff(refreshStatic_, now_) >= 500) {
    signaler_.ReapplyStatic();
    refreshStatic_ += 500;
  }
  if (TickDiff(refreshPtt_, now_) >= 500) {
    signaler_.ReapplyLine(ZOL_LINE_PTT);
    refreshPtt_ += 500;
  }
  if (TickDiff(refreshLight_, now_) >= 500) {
    signaler_.ReapplyLine(ZOL_LINE_LIGHT);
    refreshLight_ += 500;
  }
  if (TickDiff(refreshConnect_, now_) >= 500) {
    signaler_.ReapplyLine(ZOL_LINE_CONNECT);
    refreshConnect_ += 500;
  }
}

void TZOLManager::ServerTimeout() {
  if (TickDiff(rxTimeoutBase_, now_) < static_cast<uint32_t>(maker_->IoTimeoutMs())) return;
  rxTimeoutBase_ = now_;
  if (events_.OnServerTimeoutHard) Fire(events_.OnServerTimeoutHard);
  if (workers_.Protocol) workers_.Protocol->DisconnectNow();
  lastTxResult_ = 1;
  LinkLost(TakeWasOnline());
  if (events_.OnServerTimedOut) Fire(events_.OnServerTimedOut);
  StartReconnectPause();
}

void TZOLManager::AudioWatchdog() {
  const uint32_t now = watchNow_ = clock_();
  // A period the engine ran without reporting it counts as a report.
  uint32_t quiet = 0;
  if (workers_.Audio->LastQuietPeriod(quiet) && TickDiff(lastAudioReport_, quiet) - 1 < 0x7FFFFFFFu) {
    lastAudioReport_ = TickDiff(quiet, now) < 0x80000000u ? quiet : now;
    if (audioDead_ && TickDiff(audioDeadSince_, quiet) - 1 < 0x7FFFFFFFu) {
      audioDeadFenced_ = true;
      AudioReported();
    }
  }
  const uint32_t since = TickDiff(lastAudioReport_, now);
  if (audioFailurePause_) {
    if (since >= audioDeadIntervalMs_) {
      lastAudioReport_ = now;
      audioFailurePause_ = false;
    }
    return;
  }
  if (since < audioDeadTimeoutMs_) return;
  // The engine is dead until it reports again: nothing keys PTT onto it,
  // and what it was playing ends as its drained report would end it.
  audioDead_.store(true, std::memory_order_release);
  audioDeadSince_ = now;
  audioDeadFenced_ = false;
  Post(MCMD_AUDIO_DEAD_FENCE);
  ReleasePtt();
  workers_.Audio->SetDeviceFailed(true);
  audioFailurePause_ = true;
  if (events_.OnAudioNotResponding) Fire(events_.OnAudioNotResponding);
}

void TZOLManager::AudioReported() {
  lastAudioReport_ = clock_();
  // A report queued before the engine was found dead says nothing of it now.
  if (!audioDead_ || !audioDeadFenced_) return;
  audioDead_.store(false, std::memory_order_release);
  audioFailurePause_ = false;
  // A playback that goes on gets its PTT back.
  if (PlaybackOnAir()) PttByRule();
}

void TZOLManager::EndDeadPlayback() {
  if (!audioDead_) return;
  // A dead engine sends no drained report: a playback whose every frame
  // was handed over ends as that report would end it.
  const uint8_t mode = SoundMode();
  if ((mode == SOUND_MODE_NORMAL && State() == MNGR_STATE_RX_ENDING) ||
      (mode != SOUND_MODE_NORMAL && mode != SOUND_MODE_TRANSIT && playerDone_))
    OnSoundDone();
}

void TZOLManager::SessionLimit() {
  if (!talkAllowed_ || sessionLeft_ <= 0) return;
  const uint32_t d = TickDiff(sessionBase_, now_);
  if (d >= 1000) {
    const uint32_t s = d / 1000;
    sessionBase_ += s * 1000;
    sessionLeft_ -= static_cast<int32_t>(s);
  }
  if (sessionLeft_ > 0) return;
  lastTxResult_ = 1;
  if (events_.OnSessionExpired) Fire(events_.OnSessionExpired);
  Disconnect();
  StartReconnectPause();
}

void TZOLManager::AfterLoop() {
  ReleasePtt();
  if (!(options_ & MNGR_OPT_NO_ABORT_LINE)) Log(u"Aborting ...");
  signaler_.AllOff(GetTickMs());
  StopAll();
  // Reports served while the workers stopped may have keyed PTT again.
  ReleasePtt();
  LightOff();
  signaler_.AllOff(GetTickMs());
  FreeRadioLines();
  // Only now is every received frame played or let go: the link's end, the
  // engine's stop and the voice left waiting have dropped theirs.
  ReportDroppedVoice();
}

// ======================= dispatcher =======================

void TZOLManager::DispatchQueue() {
  void* items[kBatch];
  const int32_t n = queue_.PopItems(items, kBatch);
  // Each record has one owner from here on; whatever a handler does not pass on is freed.
  std::unique_ptr<TZOLCLIManagerQueueRecord> recs[kBatch];
  for (int32_t i = 0; i < n; ++i) recs[i].reset(static_cast<TZOLCLIManagerQueueRecord*>(items[i]));
  for (int32_t i = 0; i < n; ++i) {
    // One record's failure is logged for that record; the rest of the batch is
    // served, so a lost record cannot leave PTT keyed or LIGHT on.
    try {
      current_ = &recs[i];
      Handle(*recs[i]);
    } catch (...) {
      LogLoopError();
    }
    current_ = nullptr;
  }
}

void TZOLManager::Handle(TZOLCLIManagerQueueRecord& rec) {
  const uint8_t code = rec.Code;
  // The end (or login) of a link the manager has left may arrive after the
  // next link began; taken for the new link's, it would leave the manager
  // believing in a link that is not there, or blind to one that is.
  if (rec.Link != 0 && rec.Link != link_) return;
  switch (code) {
    case MCMD_REQUEST_TRANSMIT:
      RequestTransmit();
      return;
    case MCMD_CHANNEL_CARRIER:
      channelCarrier_ = rec.Flag != 0;
      ctrlCarrier_.store(channelCarrier_, std::memory_order_release);
      return;
    case MCMD_REOPEN_LOG:
      if (logReopenLog_) Log(u"Reopen log file");
      if (events_.OnReopenLog) Fire(events_.OnReopenLog);
      return;
    case MCMD_RADIO_CONTROL:
      ChannelRadioControl(rec);
      return;
    case MCMD_AUDIO_CAPTURE:
    case MCMD_AUDIO_PLAY: {
      AudioReported();
      RefreshLines();  // without the time-out condition of the loop's refresh
      const uint32_t level = static_cast<uint32_t>(rec.Param);
      if (code == MCMD_AUDIO_CAPTURE) {
        OnCaptureLevel(level, static_cast<uint8_t>(rec.RequestId));
      } else {
        OnPlayLevel(level);
      }
      return;
    }
    case MCMD_AUDIO_STREAM_OPENED:
    case MCMD_AUDIO_STREAM_CLOSED:
      if (logAudioStream_)
        Log((code == MCMD_AUDIO_STREAM_OPENED ? u"Audio stream started: " : u"Audio stream stopped: ") +
            U16(MngrAudioModeName(static_cast<uint8_t>(rec.RequestId))));
      return;
    case MCMD_AUDIO_POOL_UNDERFLOW:
      if (workers_.Audio) workers_.Audio->ClearPlayQueue();
      if (events_.OnAudioBufferPoolUnderflow) Fire(events_.OnAudioBufferPoolUnderflow);
      return;
    case MCMD_AUDIO_DTMF:
      if (!(options_ & MNGR_OPT_NO_DTMF)) OnDtmfTone(static_cast<char>(rec.Param));
      return;
    case MCMD_AUDIO_IDLE:
      AudioReported();
      return;
    case MCMD_AUDIO_DEAD_FENCE:
      audioDeadFenced_ = true;
      return;
    case MCMD_AUDIO_REINITIALIZED:
      if (events_.OnAudioEngineReinitialized) Fire(events_.OnAudioEngineReinitialized);
      return;
    case MCMD_CHECK_SERVER:
      if (events_.OnCheckServer)
        Fire(events_.OnCheckServer, static_cast<uint8_t>(rec.Param), rec.WText1, static_cast<int32_t>(rec.RequestId),
             rec.Flag != 0, rec.WText2);
      return;
    case MCMD_CARRIER_PULSE:
      CarrierStarted();
      CarrierEnded();
      return;
    case MCMD_COS_ENABLE:
      cosDisabled_ = rec.Flag == 0;
      return;
    case MCMD_PLAYBACK_PTT_RULE:
      SetPlaybackPttRule(static_cast<uint8_t>(rec.Param));
      return;
    case MCMD_RADIO_ENABLED:
      ApplyRadioEnabled(rec.Flag != 0);
      return;
    case MCMD_CONNECT_ENABLED:
      ApplyConnectEnabled(rec.Flag != 0);
      return;
    case MCMD_QUEUE_FILE:
      if (workers_.Sounds) workers_.Sounds->QueueFile(rec.WText1);
      return;
    case MCMD_START_FILES:
      StartQueuedFiles(SOUND_MODE_EXT_FILE);
      return;
    case MCMD_PROTO_POOL_UNDERFLOW:
      poolNoticePending_.store(false, std::memory_order_release);
      if (events_.OnRxBufferPoolUnderflow) Fire(events_.OnRxBufferPoolUnderflow);
      return;
    case MCMD_PROTO_PROXY_CONNECTING:
      if (events_.OnProxyConnecting)
        Fire(events_.OnProxyConnecting, static_cast<uint8_t>(rec.Param), rec.WText1,
             static_cast<int32_t>(rec.RequestId));
      return;
    case MCMD_PROTO_PROXY_CONNECTED:
      if (events_.OnProxyConnected) Fire(events_.OnProxyConnected);
      return;
    case MCMD_PROTO_HANDSHAKE_REQUEST:
      if (events_.OnHandshakeRequest) Fire(events_.OnHandshakeRequest, rec.Param, rec.WText1);
      return;
    case MCMD_PROTO_HANDSHAKED:
      if (events_.OnHandshaked)
        Fire(events_.OnHandshaked, rec.Param, static_cast<int32_t>(rec.RequestId), rec.WText1);
      return;
    case MCMD_PROTO_SERVER_CONNECTING:
      if (events_.OnServerConnecting) Fire(events_.OnServerConnecting, rec.WText1, rec.Param);
      return;
    case MCMD_PROTO_SERVER_CONNECTED:
      DropWaitingVoice();
      clientCount_.store(0, std::memory_order_relaxed);
      if (events_.OnServerConnected) Fire(events_.OnServerConnected);
      return;
    case MCMD_PROTO_KEEPALIVE:
      if (events_.OnKeepAlive) Fire(events_.OnKeepAlive);
      return;
    case MCMD_PROTO_TX_REJECTED:
      OnTxRejected();
      return;
    case MCMD_PROTO_TX_APPROVED:
      OnTransmitApproved();
      return;
    case MCMD_PROTO_MESSAGE:
      if (events_.OnMessage) Fire(events_.OnMessage);
      return;
    case MCMD_PROTO_LOGIN_PHASE1:
      if (events_.OnLoginPhase1) Fire(events_.OnLoginPhase1);
      return;
    case MCMD_PROTO_LOGIN_PHASE2:
      if (events_.OnLoginPhase2) Fire(events_.OnLoginPhase2);
      return;
    case MCMD_PROTO_LOGIN_PHASE3:
      if (events_.OnLoginPhase3) Fire(events_.OnLoginPhase3);
      return;
    case MCMD_PROTO_LOGIN_PHASE2_DONE:
      if (events_.OnLoggedInPhase2) Fire(events_.OnLoggedInPhase2);
      return;
    case MCMD_PROTO_LOGIN_PHASE3_DONE:
      if (events_.OnLoggedInPhase3) Fire(events_.OnLoggedInPhase3);
      return;
    case MCMD_PROTO_NETWORKS_LIST:
      if (events_.OnServerList) Fire(events_.OnServerList, code, rec.Param);
      return;
    case MCMD_PROTO_UNKNOWN_MARKER:
      if (events_.OnUnknownMarker) Fire(events_.OnUnknownMarker, static_cast<uint8_t>(rec.Param));
      return;
    case MCMD_PROTO_RX_ABORTED:
      OnRxAborted();
      return;
    case MCMD_PROTO_VOICE:
      voiceNoticePending_.store(false, std::memory_order_release);
      PlayVoiceQueue();
      return;
    case MCMD_PROTO_RX_TIME_ALIGN:
      if (events_.OnRxTimeAlign) Fire(events_.OnRxTimeAlign, rec.Param);
      return;
    case MCMD_PROTO_ACTIVITY:
      rxTimeoutBase_ = now_;
      return;
    case MCMD_PROTO_TX_ABORTED:
      OnTxAbortedByServer(rec);
      return;
    case MCMD_PROTO_TX_SOURCE_DONE:
      OnTransmitSourceDone();
      return;
    case MCMD_PROTO_TX_KEEPALIVE:
      OnTxRequestKeepAlive();
      return;
    case MCMD_READER_FRAMES:
      if (StaleSoundReport(rec)) return;
      playerDone_ = false;
      FeedSoundFrames();
      return;
    case MCMD_READER_END:
      if (StaleSoundReport(rec)) return;
      OnReaderSoundEndRec();
      return;
    case MCMD_READER_SOUND_STARTED:
      if (StaleSoundReport(rec)) return;
      playerDone_ = false;
      OnReaderStarted(static_cast<uint8_t>(rec.Param));
      return;
    case MCMD_READER_FILE_STARTED:
      if (StaleSoundReport(rec)) return;
      playerDone_ = false;
      OnReaderFileStartedRec();
      return;
    case MCMD_READER_ERROR:
      Log(u"ERROR: READER: " + rec.WText1);
      // A sound of ours that failed to start is over: nothing else will
      // come for it. One the manager has stopped since is not touched.
      if (rec.Flag != 0 && !StaleSoundReport(rec) && SoundMode() != SOUND_MODE_NORMAL) OnReaderSoundEndRec();
      return;
    case MCMD_LOG:
      logNoticePending_.store(false, std::memory_order_release);
      DeliverLog();
      return;
    default:
      break;
  }
  if (code >= MCMD_PROTO_BLOCKED_LIST && code <= MCMD_PROTO_NOTICES) {
    if (events_.OnServerList) Fire(events_.OnServerList, code, rec.Param);
    return;
  }
  if (QueryEvent(rec)) return;
  if (ChannelEvent(rec)) return;
  if (IsConnectionCode(code)) {
    ConnectionEvent(rec);
    return;
  }
  throw Exception("Unknown manager queue command: " + std::to_string(code));
}

bool TZOLManager::IsConnectionCode(uint8_t code) noexcept {
  switch (code) {
    case MCMD_CHANNEL_DISCONNECT:
    case MCMD_SERVER_ONLINE:
    case 56: case 57: case 58: case 59: case 60: case 61: case 62: case 63:
    case MCMD_HOUR_ANNOUNCE:
    case MCMD_PROTO_PROXY_ERROR:
    case MCMD_PROTO_ERROR:
    case MCMD_PROTO_DISCONNECTING:
    case MCMD_PROTO_DISCONNECTED:
    case MCMD_PROTO_PEER_DISCONNECTED:
    case MCMD_PROTO_ACTIVITY_TIMEOUT:
    case MCMD_PROTO_CONNECT_ERROR:
    case MCMD_PROTO_LOGIN_WRONG:
    case MCMD_PROTO_LOGIN_BLOCKED:
    case MCMD_PROTO_LOGIN_DUPLICATE:
    case MCMD_PROTO_LOGIN_ERROR:
    case MCMD_PROTO_LOGIN_PHASE1_DONE:
    case MCMD_PROTO_LOGGED_IN:
    case MCMD_PROTO_NETWORK_CHANGED:
    case MCMD_MESSAGE_SENT:
      return true;
    default:
      return false;
  }
}

// Whatever way the link ended: no transmission, no playback, PTT and LIGHT
// released. A reception or an own transmission it cut short then ends as
// its own end would have: whatever a gateway drives from the stop hook and
// the stopped events must not stay "receiving" or "transmitting".
void TZOLManager::LinkEnded(uint8_t s) {
  // Approved: its start was reported and its stop was not yet.
  const bool transmitting = s == MNGR_STATE_TX || s == MNGR_STATE_TX_ENDING;
  if (transmitting || s == MNGR_STATE_TX_REQUESTED) {
    TrTxStop();
  } else if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING || SoundMode() != SOUND_MODE_NORMAL) {
    StopSounds();
    ReleasePlayback("LinkEnded");
  }
  ReleasePtt();
  LightOff();
  if (transmitting) EndCutTransmission();
  // A reception reported started and not yet stopped (its hook runs only
  // when the protocol's abort has not run it already).
  if (rxOpen_) EndReception();
  SetState(MNGR_STATE_DISCONNECTED);
  talkAllowed_ = false;
  lastTalkerId_.clear();
  rxOpen_ = false;
  rxStats_ = {};
  rxBurstVoiceMs_ = 0;
}

void TZOLManager::RadioControl(uint32_t subCode) {
  switch (subCode) {
    case 0x41: pttEnabled_ = true; WritePtt(); break;
    case 0x42: cosDisabled_ = false; break;
    case 0x43: cosDisabled_ = false; pttEnabled_ = true; WritePtt(); break;
    case 0x81: pttEnabled_ = false; WritePtt(); break;
    case 0x82: cosDisabled_ = true; break;
    case 0x83: cosDisabled_ = true; pttEnabled_ = false; WritePtt(); break;
    default: break;  // status answers go through the command thread
  }
}

void TZOLManager::WritePtt() {
  if (!radioOpen_) return;
  signaler_.WriteLine(ZOL_LINE_PTT, pttEnabled_ && PttKeyed() ? 1 : 0, now_);
  refreshPtt_ = now_;
}

void TZOLManager::ApplyRadioEnabled(bool on) {
  if (radioOpen_ == on) return;
  const uint32_t t = GetTickMs();
  if (!on) signaler_.AllOff(t);
  signaler_.OpenAll(on, t);
  if (on) {
    signaler_.WriteStatic(1, t);
    signaler_.WriteLine(ZOL_LINE_PTT, PttKeyed() && pttEnabled_ ? 1 : 0, t);
    signaler_.WriteLine(ZOL_LINE_LIGHT, LightOn() ? 1 : 0, t);
    signaler_.WriteLine(ZOL_LINE_CONNECT, 0, t);
    refreshStatic_ = refreshPtt_ = refreshLight_ = refreshConnect_ = t;
  }
  radioOpen_.store(on, std::memory_order_release);
  if (announcer_) ApplyWakeCorrection();
}

void TZOLManager::ApplyWakeCorrection() {
  // With the lines open a sound follows the CTCSS wake silence, so an
  // announcement starts that much earlier to be heard on the slot boundary.
  const int32_t wake = static_cast<int32_t>(ctcssWakeMs_);
  announcer_->SetWakeCorrection(radioOpen_ && workers_.Audio ? workers_.Audio->RoundToPlayPeriod(wake) : 0);
  if (announceSettings_.HoursEnabled) announcer_->ResetSlot();
}

// ======================= stopping the workers =======================

void TZOLManager::Serve() {
  if (queue_.Count() > 0) DispatchQueue();
  if (logQueue_.Count() > 0) DeliverLog();
}

bool TZOLManager::WaitServing(const std::function<bool()>& done, uint32_t timeoutMs) {
  const uint32_t start = GetTickMs();
  for (;;) {
    try {
      Serve();
    } catch (...) {
    }
    if (done()) return true;
    if (TickDiff(start, GetTickMs()) >= timeoutMs) return false;
    waiter_.Sleep(10);
  }
}

void TZOLManager::StopWorker(TZOLWorkerPort* worker, const char* name, uint32_t timeoutMs) {
  if (worker == nullptr) return;
  try {
    worker->RequestStop();
    EndWorker(worker, name, timeoutMs);
    Serve();
  } catch (...) {
  }
}

bool TZOLManager::AwaitEnd(const std::function<bool()>& finished, const void* worker, const char* name,
                           uint32_t timeoutMs, bool serve) {
  if (std::find(leftBehind_.begin(), leftBehind_.end(), worker) != leftBehind_.end()) return false;
  const bool ended = serve ? WaitServing(finished, timeoutMs) : [&] {
    const uint32_t start = GetTickMs();
    while (!finished() && TickDiff(start, GetTickMs()) < timeoutMs)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return finished();
  }();
  if (ended) return true;
  leftBehind_.push_back(worker);
  Log(u"WARNING: " + U16(name) + u" thread did not end in time: left running");
  return false;
}

bool TZOLManager::EndWorker(TZOLWorkerPort* worker, const char* name, uint32_t timeoutMs, bool serve) {
  if (worker == nullptr) return true;
  if (!worker->Running() && !worker->Finished()) {
    worker->Join();  // never started
    return true;
  }
  if (AwaitEnd([worker] { return worker->Finished(); }, worker, name, timeoutMs, serve)) {
    worker->Join();
    return true;
  }
  worker->Detach();
  return false;
}

bool TZOLManager::EndWorker(TWorkerThread* worker, const char* name, uint32_t timeoutMs, bool serve) {
  if (worker == nullptr || !worker->Running()) {
    if (worker != nullptr) worker->WaitFor();  // never started
    return true;
  }
  if (AwaitEnd([worker] { return worker->Finished(); }, worker, name, timeoutMs, serve)) {
    worker->WaitFor();
    return true;
  }
  worker->Detach();
  return false;
}

void TZOLManager::KeepLeftBehind() {
  if (leftBehind_.empty()) return;
  // The audio engine is not kept: destroying it settles a stuck engine thread.
  KeepIfListed(workers_.Protocol, leftBehind_);
  KeepIfListed(workers_.Sounds, leftBehind_);
  KeepIfListed(listener_, leftBehind_);
  KeepIfListed(commandThread_, leftBehind_);
  KeepIfListed(recorder_, leftBehind_);
  KeepIfListed(checker_, leftBehind_);
  KeepIfListed(dynPass_, leftBehind_);
  KeepIfListed(executor_, leftBehind_);
}

void TZOLManager::StopAll() {
  stoppedAll_ = true;
  StopChannelListener();
  if (workers_.Protocol) {
    try {
      workers_.Protocol->DisconnectNow();
    } catch (...) {
    }
  }
  StopWorker(workers_.Protocol.get(), "protocol", kStopWaitMs);
  StopCommandThread();
  StopWorker(workers_.Sounds.get(), "sound player", kStopWaitMs);
  if (TZOLAudioPort* audio = workers_.Audio.get()) {
    try {
      audio->RequestStop();
      // A sound card that failed is not waited for: the engine settles a stuck thread when it is destroyed.
      WaitServing([audio] { return audio->Finished() || audio->DeviceFailed(); }, kStopWaitMs);
      if (!audio->DeviceFailed()) EndWorker(audio, "audio engine", 0);
      Serve();
    } catch (...) {
    }
  }
  try {
    recorder_->TerminateAndWake();
    EndWorker(recorder_.get(), "recorder", kStopWaitMs);
    Serve();
  } catch (...) {
  }
  StopConnectWorkers();
  // The executor kills a script that outlives its grace time, so it gets that much longer.
  try {
    executor_->TerminateAndWake();
    EndWorker(executor_.get(), "hook executor", executor_->StopGraceMs + kStopWaitMs);
    Serve();
  } catch (...) {
  }
  DropWaitingVoice();
  txFifo_.ClearQueue();
  // Nothing plays any more: no sound mode survives the stop.
  SetSoundMode(SOUND_MODE_NORMAL);
  soundStarted_ = false;
  playerDone_ = false;
  RequestRadioEnabled(false);
}

// ======================= settings and queries =======================

void TZOLManager::SetRadioTiming(const TZOLCfgSection_Radio& radio) {
  SetCtcssWakeTime(radio.CTCSSWakeTime);
  SetCourtesyDelay(radio.CourtesyDelay);
  SetSquelchSettlingTime(radio.SquelchSettlingTime);
  SetSkipShortTime(radio.SkipShortTime);
  SetDtmfTimeout(radio.DtmfTimeout);
  SetDtmfReconnectInterval(radio.DtmfCommandReconnectInterval);
  catchTimeMs_ = radio.CarrierCatchTime > 5000 ? 5000 : radio.CarrierCatchTime;
  lostTimeMs_ = radio.CarrierLostTime > 5000 ? 5000 : radio.CarrierLostTime;
  cosDisabled_ = !radio.CosEnabled;
  pttEnabled_ = radio.PttEnabled;
  resetCosOnReject_ = radio.ResetCosDetectorOnTxReject;
  resetCosDelayMs_ = radio.ResetCosDetectorOnTxRejectDelay < 0 ? 500u
                                                                : static_cast<uint32_t>(radio.ResetCosDetectorOnTxRejectDelay);
}

void TZOLManager::SetCtcssWakeTime(uint32_t ms) { ctcssWakeMs_ = ClampCtcssWakeTime(ms); }
void TZOLManager::SetCourtesyDelay(int32_t ms) { courtesyDelayMs_ = ms < 0 ? 0 : (ms > 2000 ? 2000 : ms); }
void TZOLManager::SetSquelchSettlingTime(int32_t ms) {
  squelchSettleMs_ = static_cast<uint32_t>(ClampSquelchSettlingTime(ms));
}
void TZOLManager::SetSkipShortTime(int32_t ms) { skipShortMs_ = RoundSkipShortTime(ms); }
void TZOLManager::SetInvalidPasswordGuardTime(int32_t minutes) {
  guardTimeMin_ = minutes <= 0 ? 20 : (minutes == 1 ? 2 : (minutes > 120 ? 120 : minutes));
}
TZOLManager::TClampedTimes TZOLManager::ClampedTimes() const noexcept {
  return {guardTimeMin_, dtmf_.Settings().TimeoutMs, skipShortMs_};
}
void TZOLManager::SetDtmfReconnectInterval(int32_t ms) { dtmfReconnectIntervalMs_ = ClampDtmfReconnectInterval(ms); }
void TZOLManager::SetServerReconnectCount(int32_t count) { cycle_->SetReconnectCount(count); }
void TZOLManager::SetServerReconnectInterval(uint32_t ms) { cycle_->SetReconnectInterval(ClampReconnectInterval(ms)); }
void TZOLManager::SetReconnectIntervalUnclamped(uint32_t ms) { cycle_->SetReconnectInterval(ms); }
void TZOLManager::SetActivityTimeout(int32_t seconds) { maker_->SetIoTimeout(seconds); }
void TZOLManager::SetAudioGain(float gain) {
  if (workers_.Audio) workers_.Audio->SetCaptureGain(gain);
}

bool TZOLManager::SetRadioLine(uint8_t lineId, const std::u16string& spec, std::u16string& errorText) {
  return signaler_.SetLine(this, lineId, spec, errorText);
}

void TZOLManager::SetStaticLines(const std::u16string& list, TZOLIfcErrorList& errors) {
  signaler_.SetStatic(this, list, errors);
}

void TZOLManager::FreeRadioLines() {
  signaler_.FreeStatic();
  for (uint8_t id = 0; id < TZOLSignaler::kFixedLines; ++id) signaler_.FreeLine(id);
}

TZOLClientsArray TZOLManager::GetLastClientList() {
  const TZOLClientsList newest = clientLists_.PopNewest();
  return newest ? *newest : TZOLClientsArray();
}

bool TZOLManager::PopStartedSoundName(std::u16string& name) {
  return workers_.Sounds ? workers_.Sounds->PopStartedSoundName(name) : false;
}
