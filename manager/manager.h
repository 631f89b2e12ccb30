#pragma once
// TZOLManager: the client's coordinator thread. It owns the queues between
// the workers, the frame pool, its wait object, the radio lines (through the
// signaler), the hook executor and the workers it is given at construction
// (audio engine, sound player, protocol thread, voice queue). Workers report
// to it only by posting records into its command queue (or log lines into
// its log queue) and waking it; every decision and every change of manager
// state happens on the manager thread. Shell events run on the main thread
// through the main-thread call queue while the manager waits for them, each
// wait bounded; a handler holds copies of its event's data. At
// the end of every pass it ends a sound of its own that missed its deadline
// and checks PTT, LIGHT, the play stream and capture against what its own
// state needs (radioneeds.cpp).
//
// Threads: construction, Start, the setters, RequestStop and the destructor
// run on the main thread; the Post* operations on any thread; everything
// else on the manager thread. The manager thread blocks on its wait object
// (at most 130 ms, or at rest until its next timer), on the audio engine's mode requests, on the sound
// player's stop, on shell events and during the courtesy delay.
//
// Lifetime: the queues, the pool and the wait object are declared first and
// freed last, after every worker has been stopped and freed, so no worker
// left running can post into freed memory.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/agc.h"
#include "audio/recorder.h"
#include "audio/highpass.h"
#include "base/fifo.h"
#include "base/pool.h"
#include "base/thread.h"
#include "client/config.h"
#include "client/normalise.h"
#include "net/connmaker.h"
#include "net/executor.h"
#include "net/linkattr.h"
#include "net/queuerecord.h"
#include "net/waiter.h"
#include "manager/adapters.h"
#include "manager/announcer.h"
#include "manager/connectcycle.h"
#include "manager/dtmfcommander.h"
#include "manager/events.h"
#include "protocol/clientlistqueue.h"
#include "protocol/voicequeue.h"
#include "manager/maincalls.h"
#include "manager/ports.h"
#include "manager/state.h"
#include "radio/pttguard.h"
#include "radio/signaler.h"

struct TZOLCommandSettings;
class TZOLCLICommandThread;
class TZOLCLIListenerSNPS;
class TListeningSockets;
class TZOLSoundChoice;
class TZOLCheckMain;
class TZOLDynamicPassword;

// Option bits of the manager.
inline constexpr uint32_t MNGR_OPT_NO_AUDIO = 0x01;
inline constexpr uint32_t MNGR_OPT_NO_ABORT_LINE = 0x04;
inline constexpr uint32_t MNGR_OPT_NO_SCHEDULER = 0x08;
inline constexpr uint32_t MNGR_OPT_NO_DTMF = 0x10;
inline constexpr uint32_t MNGR_OPT_AGC_UNSET_OFF = 0x20;
inline constexpr uint32_t MNGR_OPT_NO_HPF = 0x40;
inline constexpr uint32_t MNGR_OPT_LISTENER_SUPPRESS = 0x80;

// The settings bundle: sections of the setup record, any of them absent.
// Kept by pointer for the manager's whole life, never copied.
struct TZOLManagerSettings {
  const TZOLAudioParams* Audio = nullptr;
  const TZOLInternetParameters* Internet = nullptr;
  const TZOLServerParameters* Server = nullptr;
  const TZOLSystemParameters* System = nullptr;
  const TZOLSoundParameters* Sounds = nullptr;
  const TZOLHoursParameters* Hours = nullptr;
  const TZOLInformerCfgParams* Informer = nullptr;
  const TSection_Message* Message = nullptr;
  const TZOLWriterCfgParams* Recorder = nullptr;
  const TZOLCommandSettings* Command = nullptr;
  const TSection_Manager* Manager = nullptr;
  const uint8_t* Extra = nullptr;  // byte 1: the initial playback PTT rule
  // The channel's ports as the start opened them, taken over by the
  // listener when the manager is made (the rest stay with their owner).
  TListeningSockets* ChannelSockets = nullptr;
};

// What a log line is to the shell: most lines are plain; a tally carries a
// count of what was dropped (received voice, messages, events left out),
// which the shell's flood limits must never leave out.
enum class TZOLLogKind : char16_t { Plain = u'p', Tally = u't' };

// The workers handed to the manager; any may be absent (no audio engine with
// MNGR_OPT_NO_AUDIO).
struct TZOLManagerWorkers {
  std::unique_ptr<TZOLSoundPort> Sounds;
  std::unique_ptr<TZOLProtocolPort> Protocol;
  std::unique_ptr<TZOLAudioPort> Audio;
};

class TZOLManager;
// Creates the workers over the manager's pool and queues and wires their
// events to the manager's posting operations (runs inside the constructor).
// Without one the manager makes the real workers (MakeDefaultWorkers).
using TZOLWorkerFactory = std::function<TZOLManagerWorkers(TZOLManager&)>;

class TZOLManager : public TWorkerThread, public TZOLRadioIfcOwner, public TZOLCaptureLevelSource {
 public:
  static constexpr int32_t kPoolBuffers = 750;
  static constexpr int32_t kPoolBufferSize = 1281;
  static constexpr int32_t kFrameSamples = 320;
  static constexpr uint32_t kLoopWaitMs = 130;
  static constexpr int32_t kBatch = 32;
  static constexpr int32_t kFrameBatch = 64;
  static constexpr uint32_t kStopWaitMs = 5000;
  // The received voice the voice queue holds at most (half the pool, 15 s).
  static constexpr int32_t kVoiceLimitFrames = kPoolBuffers / 2;

  // Builds every owned object, hands the factory the manager to create the
  // workers, wires the events and ends DISCONNECTED. No thread runs yet.
  // onCreated runs first so the shell can install its events.
  TZOLManager(uint32_t options, const TZOLManagerSettings& settings, std::u16string configFileName,
              const std::function<void(TZOLManager&)>& onCreated, const TZOLWorkerFactory& workers);
  // Shuts down (below), then frees the workers, and the queues, pool and wait
  // object last.
  ~TZOLManager() override;
  TZOLManager(const TZOLManager&) = delete;
  TZOLManager& operator=(const TZOLManager&) = delete;

  // ---- main thread ----
  // Starts the workers' threads, then the manager's own.
  void StartAll();
  // All existing workers run (audio engine, manager, sound player, protocol, executor).
  bool ThreadsRunning() const noexcept;
  // Polls ThreadsRunning every 10 ms, 300 times; throws "Threads are not started in time"
  // (a manager that already ended on a stop request counts as started).
  void WaitThreadsStarted() const;
  // Keeps the first reason; sets the terminate request and wakes the loop.
  void RequestStop(const std::u16string& reason);
  std::u16string StopReason() const;
  // The command channel could open its port on none of its addresses at the
  // start, and the manager stopped for it (any thread).
  bool ChannelUnbound() const noexcept { return channelUnbound_.load(); }
  // The text of the exception that ended the manager thread; empty when it
  // ended normally (main thread, after WaitForEnd).
  const std::u16string& FatalError() const noexcept { return fatalError_; }
  // How many workers the stop left running because their threads did not end
  // in time (main thread, after WaitForEnd).
  size_t WorkersLeftBehind() const noexcept { return leftBehind_.size(); }
  // Serves main-thread calls until the manager thread has finished, joins it,
  // then runs what it posted last (its last log lines).
  void WaitForEnd();
  // Stops the manager thread (serving main-thread calls meanwhile) and every
  // worker, each wait bounded; a worker that does not end in time is left
  // running and kept. Afterwards WorkersLeftBehind is final. Runs once.
  void Shutdown();
  TZOLMainCalls& MainCalls() noexcept { return mainCalls_; }
  TZOLShellEvents& Events() noexcept { return events_; }

  // ---- settings (main thread, before connecting) ----
  void SetRadioTiming(const TZOLCfgSection_Radio& radio);
  void SetCtcssWakeTime(uint32_t ms);
  void SetCourtesyDelay(int32_t ms);
  void SetSquelchSettlingTime(int32_t ms);
  void SetSkipShortTime(int32_t ms);
  void SetInvalidPasswordGuardTime(int32_t minutes);
  void SetDtmfTimeout(int32_t seconds);
  void SetDtmfReconnectInterval(int32_t ms);
  void SetServerReconnectCount(int32_t count);
  void SetServerReconnectInterval(uint32_t ms);
  // The same interval without the clamp (soak and cycle tests).
  void SetReconnectIntervalUnclamped(uint32_t ms);
  void SetActivityTimeout(int32_t seconds);
  // How long an attempt may stay CONNECTING before the manager gives up on
  // it (0: past the attempt's own time-outs; main thread, before StartAll).
  void SetConnectingDeadline(uint32_t ms) noexcept { connectingDeadlineMs_ = ms; }
  // The audio watchdog's times without the configuration's clamp (tests).
  void SetAudioDeadTimes(uint32_t timeoutMs, uint32_t intervalMs) noexcept {
    audioDeadTimeoutMs_ = timeoutMs;
    audioDeadIntervalMs_ = intervalMs;
  }
  // How long a sound of the manager's own may take: to start (from the
  // request to the player's first report of it), to go on without any sign
  // of progress once started (no frame from the player, no play report with
  // frames left), and at most in all. A sound that misses one is ended as
  // its end report would end it. Main thread, before StartAll (tests).
  struct TSoundDeadlines {
    uint32_t StartMs = 5000;
    uint32_t QuietMs = 10000;
    uint32_t LongestMs = 30 * 60 * 1000;
  };
  void SetSoundDeadlines(const TSoundDeadlines& deadlines) noexcept { soundDeadlines_ = deadlines; }
  // How long the manager may go without finishing a pass while PTT is keyed
  // before the guard beside the lines releases them (main thread, before
  // StartAll; tests shorten it).
  void SetPttGuardStall(uint32_t ms) noexcept { pttGuard_.SetStallMs(ms); }
  // The millisecond clock the audio watchdog and the PTT guard go by
  // (GetTickMs unless set; called on the manager's and the guard's threads,
  // must not throw): tests step it, so that neither finds a stall the test
  // did not make (the engine's quiet periods must then carry its ticks).
  // Main thread, before StartAll.
  void SetClock(std::function<uint32_t()> clock);
  // How many times the guard released the lines since construction (any thread).
  uint32_t PttGuardReleases() const noexcept { return pttGuard_.Releases(); }
  // The passes of the main loop ended so far: lines the guard released are
  // written back at the end of the pass that finds its release (any thread).
  uint32_t PassesEnded() const noexcept { return pttGuard_.PassesDone(); }
  // The loop's regular wait between passes when nothing wakes it (any
  // thread; tests lengthen it, so that only wake-ups move the loop).
  void SetLoopWaitMs(uint32_t ms) noexcept { loopWaitMs_.store(ms > 0 ? ms : 1, std::memory_order_relaxed); }
  // Test seam: runs on the manager thread between each look at the head of
  // the voice queue on the receive path and the take that follows, with the
  // kind and run length seen (main thread, before StartAll).
  void SetVoiceLookHook(std::function<void(uint8_t kind, int32_t run)> hook) { voiceLookHook_ = std::move(hook); }
  // Test seam: the clock the squelch settling guard goes by, both when it
  // is armed and when a capture report checks it, in place of the tick and
  // the pass's tick (main thread, before StartAll; must not throw). A test
  // that holds it still holds the guard: every capture report resets the
  // carrier until the test steps it.
  void SetSettleClock(std::function<uint32_t()> clock) { settleClock_ = std::move(clock); }
  // The audio watchdog found the engine dead and no report since says it
  // is alive again (any thread).
  bool AudioDead() const noexcept { return audioDead_.load(std::memory_order_acquire); }
  // How long a deferred DTMF network or server change may wait for the
  // playback or transmission in progress, counted from the first deferred
  // tone (main thread, before StartAll; tests shorten it).
  void SetDeferredDtmfLimit(uint32_t ms) noexcept { deferredDtmfLimitMs_ = ms; }
  // The clamped values the setters above keep (main thread, manager thread not running).
  struct TClampedTimes {
    int32_t GuardTimeMin;   // invalid static password guard time, minutes
    uint32_t DtmfTimeoutMs; // as the DTMF commander uses it
    int32_t SkipShortMs;
  };
  TClampedTimes ClampedTimes() const noexcept;
  void SetNetwork(const std::u16string& network) { linkAttr_.SetNetwork(network); }
  void SetPretendVersion(int32_t version) { linkAttr_.SetClientVersion(version); }
  void SetSessionMaxTime(int32_t seconds) { sessionMaxTime_ = seconds; }
  void SetAudioGain(float gain);
  // The shell's capture level meter: captured frames are measured, never sent.
  void SetCaptureMeter(bool on) { captureMeter_ = on; }
  bool SetRadioLine(uint8_t lineId, const std::u16string& spec, std::u16string& errorText);
  void SetStaticLines(const std::u16string& list, TZOLIfcErrorList& errors);
  // Opens or closes the radio lines on the caller's thread (manager thread not running).
  void SetRadioEnabled(bool on) { ApplyRadioEnabled(on); }
  void RequestRadioEnabled(bool on) { Post(MCMD_RADIO_ENABLED, 0, 0, on ? 1 : 0); }
  void RequestConnectEnabled(bool on) { Post(MCMD_CONNECT_ENABLED, 0, 0, on ? 1 : 0); }
  void FreeRadioLines();

  // ---- connecting, DTMF commands and announcements (main thread, before StartAll) ----
  // The [Radio] DtmfCommands table, paths resolved against the program's
  // directory; a STATUS entry throws and the entries before it stay.
  void SetDtmfCommands(const std::u16string& text);
  const TZOLCLIDtmfCommands& DtmfCommands() const noexcept { return dtmf_.Table(); }
  // The server entry and the login info of the link (both outlive the manager).
  void SetServer(TZOLServer* server) noexcept { linkAttr_.SetServer(server); }
  void SetLoginInfo(TZOLLoginInfo* info) noexcept { linkAttr_.SetLoginInfo(info); }
  // One-shot registration (main thread, connecting off, after StartAll): the
  // System Manager mails a new static password to the account's address;
  // the answer arrives as the System Manager events.
  void RequestRegistration(const TZOLAccount& account);
  // Password-cycle options: with bit 0 (kAskManagerFirst) and a dynamic password mode, every
  // attempt after a pause asks the System Manager for a password before it connects.
  static constexpr uint8_t kAskManagerFirst = 0x01;
  void SetPasswordCycleOptions(uint8_t options) noexcept { passwordCycleOptions_ = options; }
  // The main-server checker's pauses, shortened for tools and tests.
  void SetCheckerPauses(int32_t checkIntervalMs, int32_t probePauseMs);
  // The clock of the announcement scheduler (local time), for tests.
  void SetAnnounceClock(TZOLAnnouncer::TClock clock);
  // The scheduler's settings as read from [Hours] and [Informer]; tests
  // replace them (short informer periods) before StartAll.
  const TZOLAnnounceSettings& AnnounceSettings() const noexcept { return announceSettings_; }
  void SetAnnounceSettings(const TZOLAnnounceSettings& settings) { announceSettings_ = settings; }
  // A digit as the audio engine reports it (any thread).
  void PostDtmfDigit(char digit) { OnAudioDtmf(digit); }
  bool BackupInUse() const noexcept { return backupInUse_.load(std::memory_order_acquire); }
  uint8_t PasswordStep() const noexcept { return passwordStep_.load(std::memory_order_acquire); }
  bool ReconnectPauseActive() const noexcept { return pauseActive_.load(std::memory_order_acquire); }

  // ---- getters (main thread, inside events) ----
  uint8_t State() const noexcept { return state_.load(std::memory_order_acquire); }
  uint8_t SoundMode() const noexcept { return soundMode_.load(std::memory_order_acquire); }
  bool PttKeyed() const noexcept { return pttKeyed_.load(std::memory_order_acquire); }
  bool LightOn() const noexcept { return lightOn_.load(std::memory_order_acquire); }
  bool RadioEnabled() const noexcept { return radioOpen_.load(std::memory_order_acquire); }
  // How many differences between the radio lines (PTT, LIGHT, play stream,
  // capture) and what the manager's state needs the end-of-pass check has
  // corrected since construction (any thread). Zero in a correct run.
  uint32_t RadioCorrections() const noexcept { return radioCorrections_.load(std::memory_order_acquire); }
  // The records waiting in the manager's queue (any thread).
  int32_t QueuedRecords() const noexcept { return queue_.Count(); }
  int32_t ClientCount() const noexcept { return clientCount_.load(std::memory_order_relaxed); }
  // The next log line for the shell (main thread); false when none.
  bool PopLogLine(std::u16string& line);
  bool PopLogLine(std::u16string& line, TZOLLogKind& kind);
  // Takes every queued client list and returns the newest (empty when none).
  TZOLClientsArray GetLastClientList();
  const TZOLClientRec& Talker() const noexcept { return talker_; }
  bool PopStartedSoundName(std::u16string& name);
  TZOLSignaler& Signaler() noexcept { return signaler_; }
  TZxPoolBuffers& Pool() noexcept { return pool_; }
  TZxPoolFifo& TxFifo() noexcept { return txFifo_; }
  // Filled by the protocol thread only.
  TZOLQueueFlat& VoiceQueue() noexcept { return voiceQueue_; }
  TZOLExecutorProcess& Executor() noexcept { return *executor_; }
  // For the worker factory: what the protocol thread is given.
  TZOLLinkAttr& LinkAttr() noexcept { return linkAttr_; }
  TZOLConnectionMaker& ConnectionMaker() noexcept { return *maker_; }
  TZOLSoundWriter& Recorder() noexcept { return *recorder_; }
  // The handlers the protocol thread, the checker and the System Manager client report to.
  TZOLManagerEvents& NetworkEvents() noexcept { return networkEvents_; }
  uint32_t Uptime() const noexcept { return uptime_.load(std::memory_order_relaxed); }
  // The port the index-th binding of the command channel's listener listens
  // on (bindings in the order Command, Amplitude; per address); 0 when closed.
  uint16_t ChannelListenerPort(size_t index) const;
  // For the worker factory: the option bits, the settings bundle, the program's directory.
  uint32_t Options() const noexcept { return options_; }
  const TZOLManagerSettings& Settings() const noexcept { return settings_; }
  const std::u16string& ProgramDir() const noexcept { return programDir_; }

  // ---- settings and queries of the shell (queries.cpp) ----
  // Setters: main thread, before connecting. Getters: main thread, mostly
  // inside events; each reads a copy the protocol thread published.
  // The status digit, remembered and sent to the server when logged in.
  void SetVisibleStatus(uint8_t digit);
  // Kept and handed to the protocol; nothing depends on it.
  void SetTxStartGap(int32_t ms);
  // The [Internet] values into the connection maker (proxy, time-outs, PreferIPV4).
  void SetInternetParameters(const TZOLInternetParameters& internet);
  int32_t TxStartGap() const noexcept { return txStartGap_; }
  // The run modes that watch levels keep stream starts and stops out of the log.
  void SetLogAudioStream(bool on) noexcept { logAudioStream_ = on; }
  // The protocol's active network when logged in, else that of the link attributes.
  std::u16string GetNetwork() const;
  int32_t GetServerFlags() const;
  int32_t GetSpeechLimitTime() const;
  int32_t GetClientCacheSize() const;
  std::u16string GetAccessInfo() const;
  std::u16string GetServerHost() const;
  int32_t GetServerPort() const;
  std::string GetPeerAddress() const;
  // -1 when the server sent none.
  int32_t GetManagerMode() const;
  // -1 when the server sent none.
  int64_t GetServerUptime() const;
  std::u16string GetServerVersion() const;
  uint8_t GetPrivilege() const;
  // The client ID the server gave at login; empty when not logged in.
  std::u16string GetOwnClientId() const;
  // The next received message (the caller owns it), or none.
  std::unique_ptr<TZOLMessage> PopMessage();
  // The file of a sound kind; empty without a sound player.
  std::u16string GetSoundFileName(uint8_t kind) const;
  TZOLBlockMuteArray GetBlockedList() const;
  TZOLBlockMuteArray GetMutedList() const;
  TZOLAdminsArray GetAdmins() const;
  TZOLRightsArray GetAccessList() const;
  TZOLModesArray GetModes() const;
  TZOLNetworksArray GetNetworks() const;
  TZOLNoticesArray GetNotices() const;
  // Takes the message; sent only while online, else dropped at once.
  void SendMessage(std::unique_ptr<TZOLMessage> message);

 private:
  // Manager thread: network change and sent-message records; false for any other code.
  bool QueryEvent(TZOLCLIManagerQueueRecord& rec);
  // OnAccessInfo, when the protocol holds an access information text.
  void FireAccessInfo();
  int32_t txStartGap_ = 0;

 public:
  // ---- posting (any thread): the adapters of the workers' events ----
  // A zeroed record goes into the command queue (Param := param, RequestId :=
  // param2, the adapters' second integer; Flag; the two texts); the loop is woken.
  void Post(uint8_t code, int32_t param = 0, int32_t param2 = 0, uint8_t flag = 0,
            std::u16string text1 = {}, std::u16string text2 = {});
  void PostRecord(std::unique_ptr<TZOLCLIManagerQueueRecord> rec);
  // A log line: pushed into the log queue, then code 123 unless one waits.
  void PostLog(std::u16string line, TZOLLogKind kind = TZOLLogKind::Plain);
  // Voice or a client list entered the voice queue: code MCMD_PROTO_VOICE
  // unless one waits.
  void PostVoiceNotice();
  // The protocol found the pool empty: MCMD_PROTO_POOL_UNDERFLOW unless one waits.
  void PostPoolUnderflow();
  // Asks for the log file to be reopened (the shell's OnReopenLog, on the main thread).
  void ReopenLog() { Post(MCMD_REOPEN_LOG); }
  // Audio engine events.
  void OnAudioCapture(uint32_t level, uint8_t mode) { Post(MCMD_AUDIO_CAPTURE, static_cast<int32_t>(level), mode); }
  void OnAudioPlay(uint32_t level, uint8_t mode) { Post(MCMD_AUDIO_PLAY, static_cast<int32_t>(level), mode); }
  void OnAudioIdleTick() { Post(MCMD_AUDIO_IDLE); }
  void OnAudioStreamOpened(bool, uint8_t mode) { Post(MCMD_AUDIO_STREAM_OPENED, 0, mode); }
  void OnAudioStreamClosed(uint8_t mode) { Post(MCMD_AUDIO_STREAM_CLOSED, 0, mode); }
  void OnAudioDtmf(char digit) { Post(MCMD_AUDIO_DTMF, static_cast<uint8_t>(digit)); }
  void OnAudioError(const std::string& text);
  void OnAudioWarning(const std::string& text);
  void OnAudioNotResponding();
  // Sound player events.
  // Each report carries the number of stops the player had carried out when
  // it made the report (see soundSerial_).
  void OnReaderFramesReady(uint32_t stops) { Post(MCMD_READER_FRAMES, 0, static_cast<int32_t>(stops)); }
  void OnReaderSoundEnd(uint32_t stops) { Post(MCMD_READER_END, 0, static_cast<int32_t>(stops)); }
  void OnReaderSoundStarted(uint8_t kind, uint32_t stops) {
    Post(MCMD_READER_SOUND_STARTED, kind, static_cast<int32_t>(stops));
  }
  void OnReaderFileStarted(uint32_t stops) { Post(MCMD_READER_FILE_STARTED, 0, static_cast<int32_t>(stops)); }
  // endsSound: the error ended the sound the player was asked for (nothing
  // more comes for it), which the manager then ends as its end report would.
  void OnReaderError(const std::u16string& text, bool endsSound = false, uint32_t stops = 0) {
    Post(MCMD_READER_ERROR, 0, static_cast<int32_t>(stops), endsSound ? 1 : 0, text);
  }
  // Protocol events that carry no more than a code.
  void OnProtocolEvent(uint8_t code, int32_t param = 0, int32_t param2 = 0) { Post(code, param, param2); }

  // TZOLRadioIfcOwner: the command channel's carrier flag (CTRL lines).
  bool GetCtrlCarrier() const noexcept override { return ctrlCarrier_.load(std::memory_order_acquire); }
  void ClearCtrlCarrier() noexcept override { ctrlCarrier_.store(false, std::memory_order_release); }
  // TZOLCaptureLevelSource: the level of the engine's latest capture report.
  int32_t CaptureLevel() const noexcept override { return captureLevel_.load(std::memory_order_relaxed); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override;
  // The main thread may sleep in the main-thread calls until the end.
  void AfterFinished() noexcept override { mainCalls_.Wake(); }

 private:
  friend class TZOLManagerTest;
  // ---- construction ----
  void CopySettings();
  void WireEvents();
  void ResetToDisconnected();
  void CreateLinkObjects();
  // The recorder keeps a transmit recording only while it records the radio side.
  bool RecordingRadio() const noexcept { return recorder_ && recorder_->Enabled() && recorder_->RadioAllowed(); }

  // ---- main loop ----
  void BeforeFirstPass();
  // The work of one pass, then (whatever the work threw) the sound deadlines
  // and the radio lines are checked, then the loop waits.
  void Pass();
  void EndOfPass();
  void WaitForWork();
  // How long this pass may sleep: at rest, until the next timer falls due.
  uint32_t LoopWaitMs() const;
  void AfterLoop();
  void RefreshLines();
  void AudioWatchdog();
  // The engine reported (or ran a period): the watchdog's count starts
  // again, and an engine the watchdog found dead is alive again.
  void AudioReported();
  // While the engine is dead: ends a playback that waits for its drained report.
  void EndDeadPlayback();
  // One line for the received voice let go unplayed: dropped by the voice
  // queue's bound, by the engine (its play-queue limit, or cleared, stopped
  // or aborted before it played) or by the manager (a burst it does not
  // play, voice waiting when the link or the reception ends).
  void ReportDroppedVoice();
  void SessionLimit();
  void ServerTimeout();
  uint32_t Flags() const noexcept { return MngrStateFlags(State()); }
  void SetState(uint8_t s) noexcept { state_.store(s, std::memory_order_release); }
  void SetSoundMode(uint8_t m) noexcept { soundMode_.store(m, std::memory_order_release); }
  // Step STATIC and a pause of lengthMs (0: the server reconnect interval).
  void StartReconnectPause(uint32_t lengthMs = 0);

  // ---- dispatcher ----
  void DispatchQueue();
  void Handle(TZOLCLIManagerQueueRecord& rec);
  void RadioControl(uint32_t subCode);
  static bool IsConnectionCode(uint8_t code) noexcept;
  // Ends what the link had going in state endedIn (a transmission, a
  // reception, a sound of ours), releases PTT and LIGHT and leaves the
  // state DISCONNECTED. A disconnect passes the state it found: by then it
  // has moved to DISABLED.
  void LinkEnded(uint8_t endedIn);
  void LinkEnded() { LinkEnded(State()); }

  // ---- connecting and the password cycle (connect.cpp) ----
  void CreateConnectObjects();
  void CreateCommandObjects();
  void StartConnectWorkers();
  void StopConnectWorkers();
  void DriveConnecting();
  void Connect();
  uint32_t ConnectingDeadlineMs() const;
  // Ends an attempt whose report of success or failure never came.
  void ConnectingTimeout();
  TZOLServerChoice ApplyServerChoice();
  void SearchDynamicPassword(const std::u16string& host);
  void OnLoginRefused(uint8_t kind);
  void StartDynamicPasswordRequest();
  void Disconnect();
  void CloseLink();
  // The link is gone: back to DISCONNECTED, the disconnect sound when it was online.
  void LinkLost(bool wasOnline);
  void OnLoggedIn();
  void OnProtocolError(TZOLCLIManagerQueueRecord& rec);
  void OnConnectError(const std::u16string& text);
  void OnActivityTimeout();
  void OnPeerDisconnected();
  void OnMainServerOnline();
  void OnDynamicPassword(const std::u16string& password);
  void OnManagerError(TZOLCLIManagerQueueRecord& rec);
  void ConnectLine(bool on);
  bool TakeWasOnline() noexcept;

  // ---- DTMF commands and announcements (commands.cpp) ----
  void OnDtmfTone(char digit);
  void ExecuteDeferredDtmfCommand();
  // Main loop: a waiting network or server change runs once nothing it
  // waits for is left, or at the latest deferredDtmfLimitMs_ after the first
  // tone that deferred it, so that reception never stays disabled.
  void RunWaitingDtmfCommand();
  void SwitchServer(const std::u16string& host, int32_t port, const std::u16string& network);
  void CheckAnnouncements();
  void StartHourAnnouncement(const std::u16string& name);
  void StartInformerAnnouncement();
  void StartAnnouncementScript(bool hours, const std::u16string& name);
  // Queues the lines the announcement or connect script wrote (files in dir) and plays them in mode.
  void TakeScriptFiles(const std::u16string& dir, uint8_t mode);
  void PlayConnectSound();
  void WritePtt();
  void ConnectionEvent(TZOLCLIManagerQueueRecord& rec);

  // ---- command channel (channel.cpp) ----
  void CreateChannel();
  void StartChannel();
  void StopChannelListener();
  void StopCommandThread();
  // Handles the channel's codes; false for any other code.
  bool ChannelEvent(TZOLCLIManagerQueueRecord& rec);
  void ChannelAccepted(TZOLCLIManagerQueueRecord& rec);
  void ChannelRequest(TZOLCLIManagerQueueRecord& rec);
  void ChannelRadioControl(TZOLCLIManagerQueueRecord& rec);
  void RelayChannelAnswer(TZOLCLIManagerQueueRecord& rec);
  // True when the command thread exists and waits for this record's request.
  bool ChannelWaitsFor(const TZOLCLIManagerQueueRecord& rec) const noexcept;
  void AnswerChannelCode(uint8_t answer, const TZOLCLIManagerQueueRecord& rec);
  void AnswerChannelText(TZOLCLIManagerQueueRecord& rec, std::string text);
  void CommandThreadDone();
  // One level line to the amplitude connection, when one is open.
  void ChannelAmplitude(char letter, uint32_t level);
  // Takes the record being dispatched out of the batch (it is passed on).
  std::unique_ptr<TZOLCLIManagerQueueRecord> TakeCurrent();

  // ---- events and logging ----
  // Runs handler on the main thread with copies of args and waits for it,
  // each wait bounded (see TZOLMainCalls): a call the main thread does not
  // take in time is left out, one it does not finish in time ends there
  // later on its own copies, touching nothing of this thread's.
  template <class... Params, class... Args>
  void Fire(const std::function<void(Params...)>& handler, Args&&... args) {
    if (!handler) return;
    FireCall([&handler, ... copies = std::decay_t<Args>(std::forward<Args>(args))] { handler(copies...); });
  }
  // The same for a call that owns whatever it touches; true when it ran to
  // its end in time.
  bool FireCall(std::function<void()> call);
  // One line each for the calls the main thread did not take in time and
  // for those it did not finish in time.
  void ReportWithdrawnCalls();
  // The guard released the lines while this thread was held: they are
  // written again as the manager's state has them.
  void RestoreLinesAfterGuard();
  // A line from a thread that must not wait for the manager: handed to the
  // main thread directly (in direct mode, through the manager's queue).
  void LogBypassingLoop(std::u16string line);
  void Log(std::u16string line, TZOLLogKind kind = TZOLLogKind::Plain);
  // The kind travels as the line's first character.
  void QueueLogLine(std::u16string line, TZOLLogKind kind);
  void DeliverLog();
  // Inside a catch: logs the exception being handled as a main-loop error.
  void LogLoopError();

  // ---- stop ----
  void StopAll();
  void Serve();
  // Waits (serving) until done() or about timeoutMs; false on time-out.
  bool WaitServing(const std::function<bool()>& done, uint32_t timeoutMs);
  // Asks the worker to stop and ends its thread (EndWorker).
  void StopWorker(TZOLWorkerPort* worker, const char* name, uint32_t timeoutMs);
  // Waits up to timeoutMs (serving the queue and the log when serve is set)
  // for the worker's thread to finish and joins it; a thread that does not
  // finish is left running, logged by name and kept alive with its object to
  // the end of the process. False when it was left behind.
  bool EndWorker(TZOLWorkerPort* worker, const char* name, uint32_t timeoutMs, bool serve = true);
  bool EndWorker(TWorkerThread* worker, const char* name, uint32_t timeoutMs, bool serve = true);
  bool AwaitEnd(const std::function<bool()>& finished, const void* worker, const char* name, uint32_t timeoutMs,
                bool serve);
  // Hands every worker left behind over to the process-long keep.
  void KeepLeftBehind();
  void ApplyRadioEnabled(bool on);
  void ApplyConnectEnabled(bool on);
  // Hands the announcer the rounded CTCSS wake time while the lines are open
  // and marks the current slot as announced.
  void ApplyWakeCorrection();

  // ---- hooks ----
  void RunRxHook(bool start, uint32_t number);
  void RunTxHook(bool start, uint32_t number);
  void RunHook(const char16_t* action, const std::array<std::u16string, 6>& values, uint32_t number);

  // ---- line steps ----
  void KeyPtt();
  void ReleasePtt();
  void PttByRule();
  void LightOff();
  void LightOnStep();
  bool IsPttSuppressed() const noexcept;

  // ---- receive path ----
  void PlayVoiceQueue();
  bool ProcessVoiceQueueHead();
  // Empties the voice queue when no link is up; true when it did.
  bool DropVoiceWithoutLink();
  // Empties the voice queue. Its voice counts as dropped; what belongs to
  // the open reception (its voice, and its burst's end with the burst's
  // statistics) counts in that reception's figures.
  void DropWaitingVoice();
  // Received voice let go unplayed on the receive path: counted as dropped,
  // and in the open reception's voice time when it is that burst's.
  void NoteUnplayedVoice(int32_t frames, bool ofOpenBurst);
  // Adds the end of a burst's statistics to the reception's.
  void AddBurstStats(const TZOLVoiceStats& burst);
  // The open reception's statistics with the voice of its burst cut short
  // (no end of its own came) counted in.
  TZOLVoiceStats ReceptionStats() const noexcept;
  // Takes the client lists at the head of the voice queue; true when a
  // burst's start or voice follows them (only that continues a playback).
  // Without a link the queue is emptied and nothing waits.
  bool BurstWaiting();
  void TakeClientLists();
  void OnPlayStart();
  void StartPlayback(bool start, bool pttWasKeyed, bool silent);
  // Received voice gets a play stream of its own: PTT by the rule, LIGHT
  // off, the playback started with the wake silence.
  void OpenVoicePlayback();
  void PlayVoiceFrames(int32_t run);
  void OnPlayStop();
  void EndReception();
  void DropCapturedFrames();
  // Up to 64 captured frames, each held by one owner; frames[] mirrors them for the filters.
  std::vector<TPoolBuffer> PopCapturedFrames(void** frames);
  // Runs the filter and gain control of one direction over n frames; returns the largest peak.
  int32_t ProcessFrames(void* const* frames, int32_t n, bool transmit);
  void ResetCarrier();

  // ---- sound modes ----
  bool PlaySoundKind(uint8_t mode, uint8_t kind);
  // False when the sound is disabled (nothing was asked of the player).
  bool PlayServiceSound(uint8_t kind);
  // The same, a refusal (a throw) logged: false when nothing was asked.
  bool TryPlayServiceSound(uint8_t kind);
  bool PlayCourtesySound(uint8_t kind);
  void StartQueuedFiles(uint8_t mode);
  void OnSoundDone();
  void EndSoundForVoice();
  void TrPlayStop();
  // keepVoice: the voice queue is left alone (a server abort of our own
  // transmission must not drop the next talker's burst); the link's end
  // empties it.
  void ReleasePlayback(const char* caller, bool keepVoice = false);
  void ArmSettle();
  void GainControlOff() noexcept { txAgcRunning_ = false; rxAgcRunning_ = false; }
  // The roger override for the key (talker ID or network name); none without the table.
  void ChooseRogerFile(std::u16string_view key);
  std::u16string CurrentNetwork() const;
  bool AudioPlaying() const;

  // ---- play-out ----
  void FeedSoundFrames();
  void OnReaderSoundEndRec();
  void OnReaderStarted(uint8_t kind);
  // True (and the player stopped) when a sound starts with no sound mode of
  // the manager's own to play it in.
  bool DropOrphanSound();
  void OnReaderFileStartedRec();
  void RadioSideStart();
  void OnPlayLevel(uint32_t level);
  void OnPlayDrained();
  // Stops the sound player; reports it had queued before the stop are
  // dropped. A server sound relayed to the network ends with it.
  void StopSounds();
  // The same without touching the sound mode.
  void StopPlayer();

  // ---- sound deadlines and the radio check (radioneeds.cpp) ----
  // A sound of ours was asked of the player (kind, or kSoundFiles for a
  // file queue): its start deadline runs from now.
  static constexpr uint8_t kSoundFiles = 0xFF;
  void NoteSoundRequested(uint8_t kind);
  // The player or the engine showed the current sound goes on.
  void NoteSoundProgress();
  // Ends a sound of ours that missed its start or end deadline.
  void CheckSoundDeadline();
  // The line names the sound; then it ends as its end report would.
  void EndMissedSound(const char16_t* what);
  std::u16string SoundName() const;
  // What the radio needs from the manager's own state, line by line.
  enum : uint8_t { kNeedAny, kNeedOff, kNeedOn };
  struct TRadioNeeds {
    uint8_t Ptt = kNeedAny;
    uint8_t Light = kNeedAny;
    // kNeedOn: the play stream open; kNeedOff: no play stream, capture running.
    uint8_t Stream = kNeedAny;
  };
  TRadioNeeds RadioNeeds() const;
  // Received voice or a sound of ours is on the radio side (the play stream
  // carries it), as opposed to a sound that is only due.
  bool PlaybackOnAir() const noexcept;
  // Compares the lines with RadioNeeds and corrects each difference, with
  // one warning line per correction.
  void CheckRadioLines();
  int32_t SoundSerial() const noexcept { return static_cast<int32_t>(soundSerial_.load(std::memory_order_acquire)); }
  // True for a player report made before the player carried out the latest stop.
  bool StaleSoundReport(const TZOLCLIManagerQueueRecord& rec) const noexcept {
    return static_cast<int32_t>(rec.RequestId) != SoundSerial();
  }
  void SetPlaybackPttRule(uint8_t rule);
  void OnRxAborted();

  // ---- transmit path ----
  void OnCaptureLevel(uint32_t level, uint8_t mode);
  void CheckCos(uint32_t level);
  // Tells the audio engine what background capture must deliver now.
  void UpdateCaptureNeeds();
  void CarrierStarted();
  void CarrierEnded();
  void TryRequestTransmit();
  // Background capture again, unless the engine plays (a sound or a talker).
  void CaptureBackUnlessPlaying();
  void RequestTransmit();
  void OnTxRequestKeepAlive();
  void OnTransmitApproved();
  void OnTxRejected();
  void EndTransmitSource();
  void WithdrawTransmitRequest();
  // Stops the server's sound when no request or transmission carries it any more.
  void DropTransitSound();
  bool FinishTransmission();
  void OnTransmitSourceDone();
  // The server ended our transmission; rec may carry the figures the
  // protocol published for it when it reported the abort.
  void OnTxAbortedByServer(const TZOLCLIManagerQueueRecord& rec);
  void TrTxStop();
  // The stop of an approved transmission the link cut short: the statistics,
  // the stopped event and the TXSTOP hook, as its own end reports them.
  void EndCutTransmission();
  // txStats_ := the figures the protocol published for the transmission
  // that ended; for an approved one it published no voice for (cut before
  // its own end), the voice handed to the protocol that no longer waits.
  void TakeEndedTxStats(const TZOLVoiceStats& published, bool approved);
  // The protocol's transmit figures as published now (txStats_ without one).
  TZOLVoiceStats PublishedTxStats() const;
  // The end of an own transmission as the shell and the TXSTOP hook see it:
  // event (when transmissions are logged) with txStats_, then the hook.
  void ReportTxEnd(const TZOLEventStats& event);
  void MoveCaptureToProtocol();
  uint8_t CourtesyKindByResult(uint8_t result) const noexcept;

  // ==== owned objects: freed last (declared first) ====
  TZxPoolBuffers pool_{kPoolBufferSize, kPoolBuffers};
  TZOLCLIManagerQueue queue_{128};
  TFifoStringThreadSafeU logQueue_{16};
  TWaiter2Socket waiter_{0};
  TZxPoolFifo txFifo_{pool_, 250};
  TZOLClientListQueue clientLists_;
  TZOLQueueFlat voiceQueue_{1500, pool_};
  TZOLMainCalls mainCalls_;
  TZOLShellEvents events_;
  TZOLSignaler signaler_;
  // Releases PTT and LIGHT when PTT is keyed and no pass has ended for its
  // stall time, whatever holds this thread.
  TZOLPttGuard pttGuard_{signaler_};
  std::unique_ptr<TZOLExecutorProcess> executor_ = std::make_unique<TZOLExecutorProcess>();
  TZOLManagerEventAdapter networkEvents_{*this};
  TZOLLinkAttr linkAttr_;
  std::unique_ptr<TZOLConnectionMaker> maker_;
  std::unique_ptr<TZOLSoundWriter> recorder_;
  std::unique_ptr<TZOLSoundChoice> soundChoice_;  // connect and roger tables
  // ==== workers: freed before the queues ====
  TZOLManagerWorkers workers_;
  // The command channel, when a port of it is enabled; the command thread is
  // touched only by the manager thread once the threads run.
  std::unique_ptr<TZOLCLIListenerSNPS> listener_;
  std::unique_ptr<TZOLCLICommandThread> commandThread_;
  uint32_t channelConnections_ = 0;

  // ---- configuration ----
  const uint32_t options_;
  const TZOLManagerSettings settings_;
  const std::u16string configFileName_;
  std::u16string programDir_;
  std::u16string hookScript_, hookPath_, hookError_;
  bool logExec_ = true, logPtt_ = false, logAudioStream_ = false, logTx_ = false, logTxWaitsDataEnded_ = false,
       logTxDataEnded_ = false, logRx_ = false, logReconnectPause_ = false, logReopenLog_ = false;
  uint32_t audioDeadTimeoutMs_ = 5000, audioDeadIntervalMs_ = 25000;
  int32_t sessionMaxTime_ = 0;
  int32_t guardTimeMin_ = 20;
  int32_t dtmfTimeoutMs_ = 15000, dtmfReconnectIntervalMs_ = 2000;
  int32_t skipShortMs_ = 0;
  uint32_t ctcssWakeMs_ = 0;
  int32_t courtesyDelayMs_ = 0;
  uint32_t squelchSettleMs_ = 1;
  uint32_t catchTimeMs_ = 0, lostTimeMs_ = 0;
  bool cosEnabledCfg_ = true, pttEnabledCfg_ = true;
  bool resetCosOnReject_ = false;
  uint32_t resetCosDelayMs_ = 500;
  int32_t playQueueLimitMs_ = 1200;
  int32_t preCapturedMs_ = 0;
  bool captureAfterApproval_ = false;
  int32_t silenceTimeMs_ = 0;
  bool silenceEnabled_ = false;
  TAgcSettings txAgcParams_{}, rxAgcParams_{};
  bool txAgcEnabled_ = false, rxAgcEnabled_ = false;
  bool txHpfOn_ = false, rxHpfOn_ = false;
  int32_t txHpfOrder_ = 40, rxHpfOrder_ = 40;
  float txHpfGain_ = 1.0f;

  // ---- thread-shared flags ----
  std::atomic<uint8_t> state_{MNGR_STATE_INIT};
  std::atomic<uint8_t> soundMode_{SOUND_MODE_NORMAL};
  std::atomic<bool> pttKeyed_{false};
  std::atomic<bool> lightOn_{false};
  std::atomic<bool> radioOpen_{false};
  std::atomic<bool> ctrlCarrier_{false};
  std::atomic<int32_t> captureLevel_{0};
  std::atomic<int32_t> clientCount_{0};
  std::atomic<uint32_t> uptime_{0};
  std::atomic<bool> logNoticePending_{false}, voiceNoticePending_{false}, logDeliveryPending_{false},
      poolNoticePending_{false};
  mutable std::mutex reasonLock_;
  std::u16string stopReason_;
  bool reasonSet_ = false;
  std::atomic<bool> channelUnbound_{false};

  // ---- manager-thread state ----
  uint32_t now_ = 0;
  uint32_t uptimeBase_ = 0;
  uint32_t refreshStatic_ = 0, refreshPtt_ = 0, refreshLight_ = 0, refreshConnect_ = 0;
  bool lastWaitTimedOut_ = false;
  // The clock of the watchdog (and of the PTT guard, which keeps a copy),
  // and its reading at the watchdog's latest look.
  std::function<uint32_t()> clock_;
  uint32_t watchNow_ = 0;
  uint32_t lastAudioReport_ = 0;
  bool audioFailurePause_ = false;
  // The watchdog found the engine dead and it has not reported since.
  // Written by the manager thread only; read by AudioDead on any thread.
  std::atomic<bool> audioDead_{false};
  bool audioDeadFenced_ = false;  // the watchdog's fence has been served
  uint32_t audioDeadSince_ = 0;
  uint64_t droppedVoice_ = 0;
  uint32_t lastVoiceDrop_ = 0;
  // Received voice the manager let go unplayed, not yet in droppedVoice_.
  int32_t unplayedVoice_ = 0;
  bool connectEnabled_ = false;
  // The number of the link the last Connect started (never 0): a report of
  // an earlier link comes from a link this manager has already left.
  uint32_t link_ = 0;
  uint32_t connectingSince_ = 0, connectingDeadlineMs_ = 0;
  uint32_t rxTimeoutBase_ = 0;
  bool talkAllowed_ = false;
  int32_t sessionLeft_ = 0;
  uint32_t sessionBase_ = 0;
  uint32_t settleLength_ = 0, settleStart_ = 0;
  std::function<uint32_t()> settleClock_;  // see SetSettleClock; none: the ticks
  bool pttEnabled_ = true;
  bool cosDisabled_ = false;
  uint8_t pttRule_ = 0;
  bool channelCarrier_ = false;

  // receive path
  TZOLQueueFlatCmd lastEntry_;
  uint32_t rxStart_ = 0;
  TZOLClientRec talker_;
  std::u16string lastTalkerId_;
  bool rxOpen_ = false;  // a reception's start was reported and its end not yet
  TZOLVoiceStats rxStats_;
  // The voice of the open burst taken off the voice queue so far: its end
  // brings the burst's own statistics, a cut has only this.
  uint32_t rxBurstVoiceMs_ = 0;
  std::function<void(uint8_t kind, int32_t run)> voiceLookHook_;
  uint32_t lastTraffic_ = 0;
  bool captureMeter_ = false;

  // filters and gain control, shared by the two directions
  THPFData hpf_;
  TAgcState agc_;
  bool rxHpfInit_ = false, txHpfInit_ = false;
  bool rxAgcRunning_ = false, txAgcRunning_ = false;
  std::vector<float> scratch_ = std::vector<float>(kFrameSamples);

  // sound modes
  bool soundStarted_ = false;
  // The stops requested of the sound player so far. The player stamps each
  // report with the stops it had carried out: a smaller stamp means the
  // report was made before the player reached the latest stop (StopAll may
  // give up waiting for it), so it belongs to no sound.
  std::atomic<uint32_t> soundSerial_{0};
  bool playerDone_ = false;
  std::atomic<bool> outputReady_{false};
  // The current sound of ours: asked of the player and not reported started
  // yet; its kind (kSoundFiles for files); when it was asked for, when it
  // last showed progress.
  bool soundDue_ = false;
  uint8_t soundKind_ = 0;
  uint32_t soundAsked_ = 0, soundProgress_ = 0;
  TSoundDeadlines soundDeadlines_;
  std::atomic<uint32_t> loopWaitMs_{kLoopWaitMs};
  std::atomic<uint32_t> radioCorrections_{0};

  // transmit path
  bool cosRaw_ = false, carrierActive_ = false;
  bool catchPending_ = false, lostPending_ = false;
  uint32_t catchStart_ = 0, lostStart_ = 0, lastFall_ = 0;
  bool rejectResetPending_ = false;
  uint32_t rejectTick_ = 0;
  uint8_t lastTxResult_ = 0;
  bool requestRepeated_ = false;
  std::u16string ownClientId_;
  int32_t transitBudget_ = 0;
  TZOLVoiceStats txStats_;
  // Frames handed to the protocol for the transmission requested last (the
  // protocol counts what it sends only at the transmission's own end).
  uint32_t txFramesHanded_ = 0;
  uint32_t txRequestTick_ = 0;
  int32_t level_ = 0;
  std::u16string fatalError_;
  uint8_t lastServiceKind_ = 0;
  bool txSourceDonePending_ = false;
  bool rxStopHookRun_ = false;
  bool threadStarted_ = false;
  bool stoppedAll_ = false;
  bool shutDown_ = false;
  std::vector<const void*> leftBehind_;  // workers whose threads were left running
  std::unique_ptr<TZOLCLIManagerQueueRecord>* current_ = nullptr;

  // ---- connecting, DTMF commands and announcements ----
  std::unique_ptr<TZOLConnectCycle> cycle_;
  std::unique_ptr<TZOLCheckMain> checker_;
  std::unique_ptr<TZOLDynamicPassword> dynPass_;
  TZOLDtmfCommander dtmf_;
  std::unique_ptr<TZOLAnnouncer> announcer_;
  TZOLAnnounceSettings announceSettings_;
  std::unique_ptr<TZOLInformerPicker> informer_;
  TZOLAnnouncer::TClock announceClock_;
  std::u16string hoursDir_, informerDir_, hoursScript_, informerScript_, hoursTempDir_, informerTempDir_;
  bool hoursExt_ = false, informerExt_ = false, connectExt_ = false;
  std::u16string hoursExtDir_, informerExtDir_, connectExtDir_, connectScript_, connectTempDir_;
  bool connectSupremacy_ = false;
  std::u16string managerAddress_;
  int32_t managerPort_ = 0;
  int32_t managerLatency_ = 0;
  std::u16string invalidPasswordScript_;
  bool logExecScripts_ = true;
  std::atomic<bool> backupInUse_{false};
  std::atomic<uint8_t> passwordStep_{0};
  std::atomic<bool> pauseActive_{false};
  bool wasOnline_ = false;
  bool connectLineOn_ = false;
  bool oneShotManager_ = false;
  uint8_t passwordCycleOptions_ = 2;
  std::u16string requestEMail_;
  uint32_t dynPassStart_ = 0;
  std::u16string chosenHost_;
  int32_t chosenPort_ = 0;
  std::u16string dynPassHost_;
  std::u16string eventText1_, eventText2_;
  bool logDtmfTones_ = false;
  uint32_t deferredSince_ = 0;
  uint32_t deferredDtmfLimitMs_ = 60000;
};

// Shuts the manager down and frees it (main thread). When a worker thread was
// left running, the manager is kept for the rest of the process instead: that
// thread still posts to its queues, takes buffers of its pool and calls its
// handlers whenever it wakes.
void EndManager(std::unique_ptr<TZOLManager> manager);
