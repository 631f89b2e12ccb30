#pragma once
// TZOLAudioPA: the audio engine, the one thread that owns the sound card. It
// captures or plays (never both) through blocking streams in periods of 1..5
// frames (40 ms, 320 samples of 8000 Hz mono 16-bit each), converts between
// the card's rate and 8000 Hz, applies the capture gain, feeds the DTMF
// decoder and reports a level word per period. Background capture converts
// and reports only as much as the owner says it needs (SetBackgroundNeeds).
//
// Threads: the owner (the manager, or a one-shot run mode) calls every public
// method and never waits without bound on the engine thread or the driver,
// and never calls the card itself: a start request waits at most the
// request wait (1500 ms) in all, for the device choice and for the
// acknowledgement; a stop request 1500 ms plus three periods and the
// stream's latency; the other calls take only short locks that no thread
// holds across a driver call. The engine thread blocks in the card's calls
// (a read or write takes about one period; a hung driver any time) and in
// its idle wait (one period). Two small threads hold the core and block in
// the driver in its place: the aborter, started by SetDeviceFailed, in the
// stream's abort; the chooser, started by a start request, in the device
// choice (with ReinitAudioEngine the sound library's end and new start,
// then the device listing and lookup), waiting for the card too (the
// engine thread holds it while a driver opens a stream). One of each runs
// at a time.
// Events run on the engine thread, except those raised inside the owner's
// calls (wrong-mode errors, request time-outs, device-choice failures,
// OnEngineReinitialized, OnNotResponding), which run on the owner's thread;
// a choice made after its request timed out reports its restart
// (OnEngineReinitialized, or OnError with the library's failure) on the
// chooser's thread, and nothing once the engine is destroyed.
// Handlers must not block and must not call back into the engine.
//
// Frames are buffers of the shared pool, moved by pointer. Captured frames
// and frames handed over for playing wait in one frame queue (only one
// stream is open at a time); the owner pops captured frames with
// PopCaptured and owns them from then on.
//
// Everything the engine, aborter and chooser threads touch lives in a shared
// core that each keeps alive; when destruction finds the engine thread stuck
// in the driver (or behind a hung abort or choice), the thread is detached,
// touches nothing outside the core when it returns, and the sound library
// ends only when the last of them lets go of the core.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/soundcard.h"
#include "base/pool.h"
#include "client/config.h"

enum TZOLAudioMode : uint8_t { AUDIO_MODE_STOP = 0, AUDIO_MODE_CAPT_BACK = 1, AUDIO_MODE_CAPT = 2, AUDIO_MODE_PLAY = 3 };

// "STOP", "CAPT_BACK", "CAPT", "PLAY".
const char* AudioModeName(uint8_t mode) noexcept;

// Flags of the level word (the low bits hold the period's peak, 0..32767).
inline constexpr uint32_t AUDIO_LEVEL_QUEUED = 0x01000000;   // capture: queued for sending; play: drained
inline constexpr uint32_t AUDIO_LEVEL_PREROLL = 0x04000000;  // preroll, stopping or reopening
inline constexpr uint32_t AUDIO_LEVEL_REOPEN_FAILED = 0x05000000;
inline constexpr uint32_t AUDIO_LEVEL_DRY = 0x20000000;          // queue dry, silence written
inline constexpr uint32_t AUDIO_LEVEL_DRY_DRAINED = 0x21000000;  // dry and played out
inline constexpr uint32_t AUDIO_LEVEL_MASK = 0x00FFFFFF;

// Creation option: bit 0 switches DTMF decoding off.
inline constexpr uint32_t AUDIO_OPTION_NO_DTMF = 1;

// What background capture (CAPT_BACK) delivers besides its history; both
// bits are set at creation (see SetBackgroundNeeds).
inline constexpr uint32_t AUDIO_NEEDS_REPORTS = 1;  // an OnCapture for every period
inline constexpr uint32_t AUDIO_NEEDS_AUDIO = 2;    // every period converted at once

// The engine's reports. The owner sets them before Start(); the ones marked
// required must be set (Start throws otherwise), the others are skipped when
// empty. The manager turns each into a record of its own queue.
struct TZOLAudioEvents {
  std::function<void(const std::string& text)> OnError;    // required
  std::function<void(const std::string& text)> OnWarning;  // required
  std::function<void(uint32_t level, uint8_t mode)> OnCapture;  // required; once per capture period
  std::function<void(uint32_t level, uint8_t mode)> OnPlay;     // required; once per play period
  std::function<void()> OnIdleTick;                             // required; every 150 ms in STOP without a stream
  std::function<void(char digit)> OnDtmf;
  std::function<void(bool input, uint8_t mode)> OnStreamOpened;
  std::function<void(uint8_t mode)> OnStreamClosed;
  std::function<void()> OnPoolUnderflow;
  std::function<void()> OnEngineReinitialized;
  std::function<void()> OnNotResponding;  // required; destruction found the thread stuck
};

// Makes the sound card of an engine (runs on the owner's thread at creation).
using TSoundCardFactory = std::function<std::unique_ptr<TSoundCard>(const std::string& stdErrFile)>;

// How long a start request waits for the audio thread: 1500 ms. Only a test
// on a paced virtual card, whose sound library starts slowly on a loaded
// machine under a sanitizer, has reason to lengthen it.
void SetAudioRequestWaitMs(uint32_t ms) noexcept;
// Test seam: the device choice of a start request waits ms of its own, and
// the request wait then bounds only the acknowledgement (0, the default:
// both share the request wait). For a test where only the acknowledgement
// must miss its wait, and the choice, however late its thread runs, must
// be made.
void SetAudioChoiceWaitMs(uint32_t ms) noexcept;

class TZOLAudioPA {
 public:
  // Copies the settings and creates the card (PortAudio unless a factory is
  // given), the frame queue over the pool, the waiters and the decoder.
  // Throws EPortAudioException when the sound library does not start.
  // In GSM pass-through mode the capture gain stays 1.0 (so do the gain
  // stages of the manager), or the embedded blocks would be corrupted.
  TZOLAudioPA(uint32_t options, const std::string& stdErrFile, TZxPoolBuffers& pool,
              const TZOLAudioParams& params, TSoundCardFactory cardFactory = nullptr);
  // Terminates the thread (see the class comment for a stuck driver).
  ~TZOLAudioPA();
  TZOLAudioPA(const TZOLAudioPA&) = delete;
  TZOLAudioPA& operator=(const TZOLAudioPA&) = delete;

  TZOLAudioEvents& Events() noexcept;
  // Starts the thread; throws Exception when a required event is not set.
  void Start();
  void TerminateAndWake() noexcept;

  // Mode requests (owner's thread). A start from STOP has the chooser choose
  // the device and fails as timed out, the mode left alone and nothing
  // asked of the engine thread, when the choice is not made within the
  // request's wait; it rethrows the EPortAudioException of a sound library
  // that did not start again. CaptStart from CAPT_BACK converts the kept
  // raw history before it returns (see SetBackgroundNeeds), waiting at most
  // a request's time for the thread to be out of its pass.
  // A request that missed its wait stays with the thread, which serves the
  // ones left in the order they were posted, so that it ends where the last
  // one puts it; a stop cancels the start of its stream that the thread has
  // not taken yet (it then returns at once and reports nothing, and no
  // stream is opened for that start). The mode is the owner's: these calls
  // set it, the thread never does.
  void CaptStart();
  void CaptStartBack();
  void CaptStop();
  void PlayStart(int32_t prerollMs, int32_t queueLimitMs, bool silent);
  void PlayStop();
  void Stop();

  // Hands count frames (pool buffers) to playback; the engine owns them all.
  // voice: they are received voice, which counts in the drop counters when
  // it goes unplayed (the owner never queues voice and other sound at once).
  void PlayPCMArray(void* const* frames, int32_t count, bool voice = false);
  void ClearPlayQueue();
  void SetPlayQueueLimit(int32_t ms);
  // The frames let go unplayed (first): those the play queue's limit gave
  // back, and voice cleared, stopped or aborted while queued or taken for a
  // period; and the frames the queue refused (second, always 0); both since
  // the last call. Opening a stream does not reset them.
  void TakeDropCounters(int32_t& first, int32_t& second);
  // Drops the oldest captured frames beyond the pre-captured frame count.
  void TrimCaptureFifo();
  // What background capture delivers from its next period on (AUDIO_NEEDS_*
  // bits). Without AUDIO_NEEDS_AUDIO, and without DTMF decoding, a period is
  // not converted: the engine keeps the raw card periods that the
  // pre-captured history needs, plus one that settles the converter, and
  // converts them into frames only when CaptStart begins a transmission or
  // the need returns; the level is then the raw peak times the gain.
  // Without AUDIO_NEEDS_REPORTS, background capture raises no OnCapture
  // (see LastQuietPeriod). CAPT always converts and reports every period.
  void SetBackgroundNeeds(uint32_t needs) noexcept;
  // The tick of the latest period that raised no OnCapture; false before
  // the first such period. Any thread.
  bool LastQuietPeriod(uint32_t& tick) const noexcept;
  // Takes up to n captured frames (oldest first); the caller owns them.
  int32_t PopCaptured(void** frames, int32_t n);
  int32_t QueuedFrames() const;

  int32_t RoundToPlayPeriod(int32_t ms) const noexcept;
  int32_t PlayPeriodsToMs(int32_t n) const noexcept;

  uint8_t Mode() const noexcept;
  bool Drained() const noexcept;
  void SetDrained(bool on) noexcept;
  bool DeviceFailed() const noexcept;
  // The open play stream writes silence from its next period on while set;
  // the next PlayStart sets it anew.
  void SetSilent(bool on) noexcept;
  bool Silent() const noexcept;
  // Setting it empties the frame queue and has the aborter abort the open
  // stream, so that a read or write blocked in the driver returns; returns at
  // once even when the abort hangs. One aborter runs at a time: asks made
  // while it hangs are served after it, each for the stream open when it was
  // made, only while that stream is still open and not aborted yet. Clearing
  // it cancels no abort already asked for.
  void SetDeviceFailed(bool on);
  bool Running() const noexcept;
  bool Finished() const noexcept;
  int32_t PreCapturedFrames() const noexcept;
  float CaptureGain() const noexcept;
  // Used from the next period on; ignored in GSM pass-through mode.
  void SetCaptureGain(float gain) noexcept;
  // Passes the text to OnError, or throws it as Exception when OnError is unset.
  void DoError(const std::string& text);

  // Settings as derived at creation (for the owner and tests).
  int32_t CaptureFactor() const noexcept;
  int32_t PlayFactor() const noexcept;
  int32_t PlayQueueLimitFrames() const noexcept;

  // Test seam: the millisecond clock of the engine (default GetTickMs).
  void SetClock(std::function<uint32_t()> clock);
  // Test seam: runs on the engine thread each time it has taken a play
  // period's frames off the queue, before it looks for a stop and writes
  // them (set before Start).
  void SetPeriodTakenHook(std::function<void(int32_t frames)> hook);
  // A stop of playback is posted and the engine thread has not taken it yet (any thread).
  bool PlayStopPending() const noexcept;

  struct TCore;

 private:
  std::shared_ptr<TCore> core_;
  pthread_t thread_{};
  bool started_ = false;
};

// Largest absolute value of count samples, at most 32767.
int32_t GetPeakLevel16(const int16_t* samples, int32_t count) noexcept;
