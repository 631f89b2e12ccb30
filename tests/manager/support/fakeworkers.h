#pragma once
// Test doubles of the workers the manager drives, written from what the
// manager expects of each: an audio engine that reports a level every
// period and plays out or captures pool frames, a sound player that cuts
// each sound into a few frames, a protocol that takes the transmit frames
// and answers the way a server would. Each returns every pool buffer it holds when it stops.
#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command/settings.h"
#include "manager/audioworkers.h"
#include "manager/manager.h"
#include "manager/protocolworker.h"
#include "protocol/logininfo.h"
#include "protocol/server.h"
#include "tests/net/support/waits.h"

// Waits up to ms for pred, polling every 2 ms. The default ceiling is long:
// a loaded machine running sanitized builds can take minutes for what an
// idle one does at once, and the wait ends as soon as pred holds.
bool WaitUntil(const std::function<bool()>& pred, int ms = kEventWaitMs);

// Numbers the reports the doubles post to the manager, and a test's fences
// among them, in the order they enter the manager's queue: once the manager
// has dispatched a record numbered n, it has dispatched every report
// numbered below n.
class TPostOrder {
 public:
  // Runs post, which pushes one record, with the number the record gets;
  // returns that number.
  uint64_t Post(const std::function<void(uint64_t)>& post);
  // The number of the last record posted.
  uint64_t Last();

 private:
  std::mutex lock_;
  uint64_t last_ = 0;
};

// A millisecond clock that moves only when the test steps it: the manager's
// watchdog and PTT guard then find no stall the test did not make. Starts
// at the tick of its making.
class TSteppedClock {
 public:
  TSteppedClock();
  uint32_t Now() const noexcept { return now_.load(std::memory_order_acquire); }
  void Step(uint32_t ms) noexcept { now_.fetch_add(ms, std::memory_order_acq_rel); }
  std::function<uint32_t()> Fn() const {
    return [this] { return Now(); };
  }

 private:
  std::atomic<uint32_t> now_;
};

class TFakeWorker {
 public:
  void StartFlags() { running_ = true; }
  std::atomic<bool> running_{false}, finished_{false}, stop_{false};
};

class TFakeAudio : public TZOLAudioPort {
 public:
  // order: numbers the reports with those of other doubles; without one the
  // double numbers its own.
  TFakeAudio(TZOLManager& m, TPostOrder& order, int periodMs = 5)
      : m_(m), order_(order), pool_(m.Pool()), periodMs_(periodMs) {}
  explicit TFakeAudio(TZOLManager& m, int periodMs = 5) : TFakeAudio(m, ownOrder_, periodMs) {}
  ~TFakeAudio() override;
  void Start() override;
  void RequestStop() noexcept override { stop_ = true; }
  void Join() noexcept override;
  bool Running() const noexcept override { return running_; }
  bool Finished() const noexcept override { return finished_; }
  void CaptStart() override { SetMode(MNGR_AUDIO_CAPT); }
  void CaptStartBack() override;
  void CaptStop() override { SetMode(MNGR_AUDIO_STOP); }
  void PlayStart(int32_t prerollMs, int32_t queueLimitMs, bool silent) override;
  void PlayStop() override { SetMode(MNGR_AUDIO_STOP); }
  void Stop() override { SetMode(MNGR_AUDIO_STOP); }
  void PlayPCMArray(void* const* frames, int32_t count) override;
  void ClearPlayQueue() override;
  void SetPlayQueueLimit(int32_t) override {}
  int32_t TakePlayDrops() override { return 0; }  // no limit: nothing dropped
  void TrimCaptureFifo() override;
  int32_t PopCaptured(void** frames, int32_t n) override;
  int32_t QueuedFrames() const override;
  uint8_t Mode() const noexcept override { return mode_; }
  bool Drained() const noexcept override { return drained_; }
  void SetSilent(bool on) noexcept override { silent_ = on; }
  // A failed device empties the frame queue, as the engine does.
  void SetDeviceFailed(bool on) override;
  bool DeviceFailed() const noexcept override { return failed_; }
  int32_t PreCapturedFrames() const noexcept override { return 3; }
  int32_t RoundToPlayPeriod(int32_t ms) const noexcept override { return (ms + 40) / 80 * 80; }
  void SetCaptureGain(float) noexcept override {}
  // Background capture without the reports need goes unreported, as the
  // engine's does; the manager's last needs are kept.
  void SetBackgroundNeeds(bool reports, bool audio) noexcept override {
    needsReports_ = reports;
    needsAudio_ = audio;
    needsSet_ = true;
  }
  // The clock quiet periods are stamped by (GetTickMs unless set; set
  // before the start).
  void SetClock(std::function<uint32_t()> clock) { clock_ = std::move(clock); }
  bool LastQuietPeriod(uint32_t& tick) const noexcept override {
    if (!anyQuiet_) return false;
    tick = quietTick_;
    return true;
  }

  std::atomic<bool> hang_{false};   // no reports at all
  // Periods passed without a report: once it has grown after hang_ was
  // set, no report made before is still on its way.
  std::atomic<int32_t> hungPeriods_{0};
  std::atomic<bool> noCapture_{false};  // capture yields no frames, as a device that failed to open
  std::atomic<int32_t> failPlayStarts_{0};  // the next N PlayStarts throw
  std::atomic<bool> failCaptBack_{false};   // the next CaptStartBack throws
  std::atomic<int32_t> played_{0};  // frames played out
  std::atomic<int32_t> voicePlayed_{0};  // of those, the received voice PushFrames made
  std::atomic<int32_t> voiceDropped_{0};  // received voice dropped unplayed from the frame queue
  std::atomic<int32_t> level_{1000};
  std::atomic<bool> silent_{false};
  std::atomic<int32_t> lastPreroll_{-1};
  std::atomic<bool> needsReports_{true}, needsAudio_{true}, needsSet_{false};
  std::atomic<bool> anyQuiet_{false};
  std::atomic<uint32_t> quietTick_{0};
  // The number of the last play report posted that said drained (0: none),
  // and the number of the last record posted before frames last came in.
  // Busy: the number of the last play report posted that said frames were
  // still queued (0: none).
  struct TPlayedOut {
    uint64_t Drained;
    uint64_t Fed;
    uint64_t Busy = 0;
  };
  TPlayedOut PlayedOut() const;

 private:
  void SetMode(uint8_t mode);
  void Loop();
  void ReleaseAllLocked();
  TZOLManager& m_;
  TPostOrder ownOrder_;
  TPostOrder& order_;
  TZxPoolBuffers& pool_;
  const int periodMs_;
  std::function<uint32_t()> clock_;
  mutable std::mutex lock_;
  std::deque<void*> frames_;
  std::atomic<uint8_t> mode_{MNGR_AUDIO_STOP};
  std::atomic<bool> drained_{true}, failed_{false};
  std::atomic<bool> running_{false}, finished_{false}, stop_{false};
  uint64_t lastDrained_ = 0, lastFed_ = 0, lastBusy_ = 0;  // under lock_
  std::thread thread_;
};

class TFakeSounds : public TZOLSoundPort {
 public:
  TFakeSounds(TZOLManager& m, TPostOrder& order) : m_(m), order_(order), pool_(m.Pool()) {}
  explicit TFakeSounds(TZOLManager& m) : TFakeSounds(m, ownOrder_) {}
  ~TFakeSounds() override { Join(); }
  void Start() override { running_ = true; }
  void RequestStop() noexcept override { finished_ = true; }
  void Join() noexcept override;
  bool Running() const noexcept override { return running_; }
  bool Finished() const noexcept override { return finished_; }
  bool IsSoundDisabled(uint8_t kind) const override { return enabled_.count(kind) == 0; }
  uint8_t GetSoundEnable(uint8_t kind) const override { return IsSoundDisabled(kind) ? 0 : 1; }
  void StopAll() override;
  void PlaySound(uint8_t kind, bool silent) override;
  void QueueFile(const std::u16string& path) override;
  int32_t QueuedFileCount() const override;
  void PlayNextFile() override;
  int32_t PopFrames(void** frames, int32_t n) override;
  int32_t ReadyFrames() const override;
  void SetRogerSoundFile(const std::u16string& file) override {
    std::lock_guard<std::mutex> g(lock_);
    rogerFile_ = file;
  }
  std::u16string RogerFile() const {
    std::lock_guard<std::mutex> g(lock_);
    return rogerFile_;
  }
  void SetConnectSoundFile(const std::u16string&) override {}
  std::u16string SoundFileName(uint8_t) const override { return {}; }
  bool PopStartedSoundName(std::u16string&) override { return false; }

  std::set<uint8_t> enabled_;  // set before the manager thread runs
  int32_t framesPerSound_ = 4;
  // The next hold_ sounds keep their reports back until ReleaseReports, from
  // the report holdFrom_ names on (the ones before it are posted): a player
  // thread that is late from that point. A StopAll that finds reports held
  // posts them before it returns when lateOnStop_ is set (reports the player
  // had queued before the stop reached it), else drops them.
  enum THoldFrom : uint8_t { kFromStart, kFromFrames, kFromEnd };
  std::atomic<int32_t> hold_{0};
  std::atomic<uint8_t> holdFrom_{kFromStart};
  std::atomic<bool> lateOnStop_{true};
  // The next sound asked for cannot be opened: the player reports an error
  // and nothing else, neither a start nor an end.
  std::atomic<bool> failNext_{false};
  // The next request for a sound throws, as a player that refuses it.
  std::atomic<bool> throwNext_{false};
  // The kind's configured file cannot be opened (on) or can again (off):
  // each of its sounds fails as above.
  void SetUnopenable(uint8_t kind, bool on);
  // What became of the sound (or file queue) the player was last asked for.
  struct TSoundView {
    bool Asked = false;   // asked for and not stopped since
    bool Failed = false;  // an error is its only report
    uint64_t LastReport = 0;  // the number of its end or error report; 0 while not posted
    std::chrono::steady_clock::time_point AskedAt;
    uint32_t Serial = 0;   // counts the sounds asked for
    uint64_t Started = 0;  // the number of its first start report; 0 while not posted
    // The number of the last record posted before its latest sign of life:
    // it was asked for, the player posted a report (of any sound), or
    // frames were taken from it.
    uint64_t Progress = 0;
  };
  TSoundView Current() const;
  // StopAll returns before the player has carried the stop out, as the real
  // player's does when its thread is late: held reports, made before the
  // stop, stay held, and the stop is carried out after ReleaseReports has
  // posted them (or before the next sound starts).
  std::atomic<bool> slowStop_{false};
  // Posts the held reports now; false when none were held.
  bool ReleaseReports();
  bool Holding() const;
  // The stops the player has carried out: the stamp of a report made now.
  uint32_t StopsHandled() const {
    std::lock_guard<std::mutex> g(lock_);
    return stopsHandled_;
  }
  std::vector<uint8_t> Played() const;
  // Every file queued so far, in order.
  std::vector<std::u16string> Queued() const;

 private:
  void Produce(int32_t n);
  // A report of the player, posted now or held.
  enum TReport : uint8_t { kStarted, kFrames, kFileStarted, kEnd, kError };
  void Report(TReport r, uint8_t kind = 0);
  void PostLocked();
  void CarryOutStopsLocked();
  // A new sound asked for: its reports are held when hold_ says so.
  void AskLocked(bool failed);
  TZOLManager& m_;
  TPostOrder ownOrder_;
  TPostOrder& order_;
  struct THeld {
    TReport report;
    uint8_t kind;
    uint32_t stops;  // the stops carried out when the report was made
    uint32_t sound;  // the sound it belongs to
  };
  std::vector<THeld> held_;
  std::set<uint8_t> unopenable_;
  uint32_t sound_ = 0;  // the sound last asked for
  TSoundView current_;
  uint32_t stopsHandled_ = 0;
  uint32_t stopsPending_ = 0;
  bool holding_ = false;  // the current sound's reports are held
  TZxPoolBuffers& pool_;
  mutable std::mutex lock_;
  std::deque<void*> ready_;
  std::deque<std::u16string> files_;
  std::vector<std::u16string> queued_;
  std::vector<uint8_t> played_;
  std::u16string rogerFile_;
  std::atomic<bool> running_{false}, finished_{false};
};

class TFakeProtocol : public TZOLProtocolPort {
 public:
  explicit TFakeProtocol(TZOLManager& m) : m_(m) {}
  ~TFakeProtocol() override;
  // With stuck_ set before the start, the double runs a thread that ignores
  // stop requests until Unstick, as a protocol thread hanging in a system call.
  void Start() override;
  void RequestStop() noexcept override {
    if (!stuck_) finished_ = true;
  }
  void Join() noexcept override;
  void Detach() noexcept override;
  bool Running() const noexcept override { return running_; }
  bool Finished() const noexcept override { return finished_; }
  void RequestTransmit(uint8_t) override { Note("RequestTransmit"); }
  void StopTransmit() override { Note("StopTransmit"); }
  void EndOfSource() override;
  TZOLVoiceStats GetTransmitStats() const override { return {1200, static_cast<uint32_t>(sent_ * 40), 0, 0}; }
  std::u16string GetOwnClientId() const override { return u"77"; }
  void Wake() noexcept override;
  bool IsLoggedIn() const noexcept override { return loggedIn_; }
  void Connect(uint32_t link) override;
  void Disconnect() override { Note("Disconnect"); loggedIn_ = false; m_.NetworkEvents().OnDisconnected(); }
  void DisconnectNow() override { Note("DisconnectNow"); loggedIn_ = false; }
  void EnableReceive() override {
    Note("EnableReceive");
    receiving_ = true;
  }
  void DisableReceive() override {
    Note("DisableReceive");
    receiving_ = false;
  }
  void SetStatus(uint8_t) override {}
  void PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord>) override {}
  std::u16string GetNetworkName() const override { return u"TEST"; }
  TZOLNetworksArray GetNetworks() const override { return {{u"TEST"}}; }
  TZOLLoginAnswer GetLoginAnswer() const override {
    std::lock_guard<std::mutex> g(lock_);
    return answer_;
  }
  int32_t GetClientCacheSize() const override { return 5; }
  std::string GetPeerAddress() const override { return "127.0.0.9"; }
  std::u16string GetServerHost() const override { return u"zol.example"; }
  int32_t GetServerPort() const override { return 5200; }
  TZOLBlockMuteArray GetBlockedList() const override { return TZOLBlockMuteArray(1); }
  TZOLBlockMuteArray GetMutedList() const override { return TZOLBlockMuteArray(2); }
  TZOLAdminsArray GetAdmins() const override { return TZOLAdminsArray(3); }
  TZOLRightsArray GetAccessList() const override { return TZOLRightsArray(4); }
  TZOLModesArray GetModes() const override { return TZOLModesArray(5); }
  TZOLNoticesArray GetNotices() const override { return TZOLNoticesArray(6); }
  std::unique_ptr<TZOLMessage> PopMessage() override;
  void SendMessage(std::unique_ptr<TZOLMessage> message) override;
  // Server data the getters hand out; set by the test.
  void SetAnswer(const TZOLLoginAnswer& answer) {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = answer;
  }
  void AddIncoming(std::unique_ptr<TZOLMessage> message);
  // The first line of every message sent.
  std::vector<std::u16string> SentMessages() const;

  int32_t Count(const std::string& call) const;
  // The last n calls, oldest first, one a line.
  std::string LastCalls(size_t n) const;
  std::atomic<int32_t> sent_{0};            // transmit frames taken
  std::atomic<bool> autoSourceDone_{true};  // EndOfSource answers "last packet sent"
  std::atomic<bool> receiving_{false};      // voice reception enabled (off at each connect)
  std::atomic<bool> stuck_{false};
  // Connect reports nothing at all, as a link whose reports were lost.
  std::atomic<bool> silentConnect_{false};
  // Lets a stuck thread end and waits until it has.
  void Unstick();

 private:
  void Note(const std::string& call);
  TZOLManager& m_;
  mutable std::mutex lock_;
  std::vector<std::string> calls_;
  TZOLLoginAnswer answer_;
  std::deque<std::unique_ptr<TZOLMessage>> incoming_;
  std::vector<std::u16string> sentMessages_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> running_{false}, finished_{false};
  std::mutex stuckLock_;
  std::condition_variable stuckWake_;
  bool unstuck_ = false;
  std::thread thread_;
};

// The protocol's side of the real voice queue: a burst of n frames by one
// talker (the frames hold a tone), then its end unless withStop is false.
void PushBurst(TZOLManager& m, const TZOLClientRec& talker, int32_t frames, bool withStop = true);
// Voice frames without a start: what is left of a burst whose start was lost.
void PushFrames(TZOLManager& m, int32_t frames);
void PushList(TZOLManager& m, int32_t clients);

// Records each change of the rig's FILE lines: the kernel queues every
// creation and deletion of a marker in the rig's folder (inotify) as it
// happens, and the record's own thread takes them into a log that tests
// read under the record's lock. A line that was on only for a moment stays
// in the log however late a starved test looks. The thread blocks in poll
// on that queue and on the pipe that ends it.
class TLineRecord {
 public:
  // Watches dir for markers of these names; throws when the kernel refuses.
  TLineRecord(const std::string& dir, std::set<std::string> names);
  ~TLineRecord();
  TLineRecord(const TLineRecord&) = delete;
  TLineRecord& operator=(const TLineRecord&) = delete;
  // Times the named line went on (its marker made) so far.
  int32_t Ons(const std::string& name) const;
  // The log so far, "ptt on, ptt off, ..." (and a lost-events note), for a failure message.
  std::string Text() const;

 private:
  void Loop();
  const std::set<std::string> names_;
  int queue_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, bool>> changes_;  // name, on
  bool lost_ = false;  // the kernel's queue overflowed: the log misses changes
  std::thread thread_;
};

// A manager with the three doubles and the real voice queue, its radio lines as FILE lines in a temp
// directory and a hook script that dumps its arguments.
// What the tests look at inside the manager, which no caller needs.
struct TZOLManagerTest {
  // The announcement script has ended and its lines wait for the sound to end.
  static bool ScriptOutputReady(const TZOLManager& m) { return m.outputReady_.load(std::memory_order_acquire); }
};

struct TManagerRig {
  // serverPort 0: the protocol double; otherwise the real protocol thread
  // logging in to the test ZOL server on that loopback port. command: the
  // [Command] settings of the command channel (none: no channel).
  // real: the manager's default workers (real engine, sound player and
  // protocol) made with these options instead of the doubles.
  // adjust: runs inside the worker factory once the doubles exist; a test
  // swaps one of them there for a variant or a real worker (and sets the
  // rig's pointer to match).
  using TAdjust = std::function<void(TManagerRig&, TZOLManager&, TZOLManagerWorkers&)>;
  explicit TManagerRig(std::function<void(TZOLSetupData&)> tune = nullptr, uint32_t options = 0,
                       uint16_t serverPort = 0, const TZOLCommandSettings* command = nullptr,
                       const TZOLWorkerOptions* real = nullptr, int audioPeriodMs = 5, TAdjust adjust = nullptr);
  ~TManagerRig();
  // The manager's watchdog and PTT guard, and the engine double's quiet
  // periods, go by the rig's clock, which moves only when the test steps it
  // (before StartLoggedIn).
  void UseSteppedClock();
  // Radio lines on, connecting on; waits until logged in (IDLE).
  void StartLoggedIn();
  void Stop();
  std::string Dir() const { return dir_; }
  // Whether the marker is there now: for a line state the test holds.
  bool FileExists(const std::string& name) const;
  // Times the line ("ptt", "light") went on so far: for a line state that
  // may have come and gone before the test looks.
  int32_t LineOns(const std::string& name) const { return lines_->Ons(name); }
  void SetCos(bool on);
  std::vector<std::vector<std::string>> HookRuns() const;
  std::vector<std::u16string> Lines();
  bool HasLine(const std::u16string& part);
  // A line came as a tally (a count the shell's log must not leave out).
  bool HasTally(const std::u16string& part);
  // After the stop: PTT, its file or LIGHT left on, or pool buffers out; empty when none.
  std::string LeftAfterStop();
  // Waits up to ms until the client rests: PTT and LIGHT off, no play stream
  // open, sound mode NORMAL, neither a reception nor an own transmission.
  bool WaitAtRest(int ms = kEventWaitMs);
  bool AtRest();
  // Runs look on the manager thread as it dispatches a keep-alive posted
  // now: after everything queued before it, before anything queued after.
  // What a test asserts of the manager right after an event is read there:
  // read from the test's thread it may be caught in the middle of a later
  // record (a carrier caught again holds full capture for a moment). False
  // when the manager did not get there (or a test replaced the keep-alive
  // handler).
  bool LookAtFence(const std::function<void()>& look);
  // State, sound mode, engine mode and lines, for a failure message.
  std::string Describe();
  int32_t FreeBuffers() { return m->Pool().FreeList().Count(); }

  std::string dir_;
  std::unique_ptr<TLineRecord> lines_;
  TZOLSetupData setup;
  TZOLCommandSettings command;
  TPostOrder order;  // the doubles' reports
  TSteppedClock clock;  // see UseSteppedClock
  // Runs on the manager thread at each keep-alive it dispatches, before
  // keepAlives counts it; set before StartLoggedIn.
  std::function<void()> probe;
  std::unique_ptr<TZOLManager> m;
  TFakeAudio* audio = nullptr;
  TFakeSounds* sounds = nullptr;
  TFakeProtocol* proto = nullptr;  // null with the real protocol
  TZOLSoundWorker* realSounds = nullptr;  // with the default workers
  TZOLAudioWorker* realAudio = nullptr;
  std::unique_ptr<TZOLServer> server;
  std::unique_ptr<TZOLLoginInfo> login;
  std::mutex logLock;
  std::vector<std::u16string> log;
  std::vector<std::u16string> tallies;  // the lines of log that came as tallies
  std::atomic<int32_t> rxStarted{0}, rxStopped{0}, txStopped{0}, rejected{0}, discarded{0}, aborted{0};
  std::atomic<int32_t> pttEvents{0}, audioDead{0};
  std::atomic<int32_t> connectDisables{0};  // times the manager has served a request to stop connecting
  std::atomic<int32_t> keepAlives{0};  // server keep-alives the manager dispatched (unless a test replaces the handler)
  std::atomic<int32_t> soundsStopped{0};  // service sounds (roger, courtesy, ...) played out
  // Log lines saying the manager had to correct its radio lines: a path
  // that should have set them left them wrong.
  std::atomic<int32_t> corrections{0};

 private:
  std::mutex lookLock_;
  std::function<void()> look_;  // see LookAtFence; run and cleared under lookLock_
};

// Whether a log line reports a correction of the radio lines.
bool IsCorrectionLine(const std::u16string& line);
