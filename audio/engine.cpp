#include "audio/engine.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "audio/dtmf.h"
#include "audio/resampler.h"
#include "base/error.h"
#include "base/thread.h"
#include "net/pipewaiter.h"
#include "net/tick.h"

namespace {

constexpr int32_t kMaxQueuedCapture = 25;
std::atomic<uint32_t> requestWaitMs{1500};
std::atomic<uint32_t> choiceWaitMs{0};
constexpr int32_t kFrameSamples = 320;

int32_t ClampFactor(int32_t f) noexcept {
  if (f < 0) return 2;
  return std::clamp(f, 1, 5);
}

// The owner's mode requests. The engine thread serves the pending ones in
// the order they were posted (see TCore::TakeRequest).
enum TRequest { REQ_STOP_PLAY, REQ_STOP_CAPT, REQ_START_CAPT, REQ_START_CAPT_BACK, REQ_START_PLAY, REQ_COUNT };
const char* const kRequestNames[REQ_COUNT] = {"HW_STOP_PLAY", "HW_STOP_CAPT", "HW_START_CAPT",
                                              "HW_START_CAPT_BACK", "HW_START_PLAY"};

}  // namespace

void SetAudioRequestWaitMs(uint32_t ms) noexcept { requestWaitMs.store(ms); }
void SetAudioChoiceWaitMs(uint32_t ms) noexcept { choiceWaitMs.store(ms); }

const char* AudioModeName(uint8_t mode) noexcept {
  switch (mode) {
    case AUDIO_MODE_STOP: return "STOP";
    case AUDIO_MODE_CAPT_BACK: return "CAPT_BACK";
    case AUDIO_MODE_CAPT: return "CAPT";
    case AUDIO_MODE_PLAY: return "PLAY";
    default: return "UNKNOWN";
  }
}

int32_t GetPeakLevel16(const int16_t* samples, int32_t count) noexcept {
  int32_t peak = 0;
  for (int32_t i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(samples[i])));
  return std::min(peak, 32767);
}

// ---------------------------------------------------------------------------

using TSteadyClock = std::chrono::steady_clock;

struct TZOLAudioPA::TCore {
  explicit TCore(TZxPoolBuffers& p)
      : pool(p), queue(std::make_unique<TZxPoolFifo>(p, 250)), requestWaiter(0), ackWaiter(0) {}
  // A core its owner left with frames it could not take back forgets them
  // here: the pool they belong to may be gone.
  ~TCore() {
    if (!dropFrames.load(std::memory_order_acquire)) return;
    void* items[64];
    while (queue->PopItems(items, 64) > 0) {
    }
  }
  TCore(const TCore&) = delete;
  TCore& operator=(const TCore&) = delete;

  // The answer to an owner whose device choice was not made within its
  // request's wait (the card held, or the driver slow or hung).
  static constexpr int32_t kNotChosen = -2;

  // Settings copied at creation.
  std::u16string inDevice, outDevice;
  int32_t inRate = 44100, outRate = 44100;
  uint8_t inQuality = QUALITY_SUPER, outQuality = QUALITY_SUPER;
  int32_t inFactor = 2, outFactor = 2;
  bool passMode = false;
  bool dtmfEnabled = false;
  bool outDelayLatency = false;
  int32_t outDelayConst = 0;
  bool reinit = false;
  std::string stdErrFile;
  int32_t preCaptured = 0;

  TZxPoolBuffers& pool;
  std::unique_ptr<TZxPoolFifo> queue;
  // Set when the owner left the thread without emptying the queue.
  std::atomic<bool> dropFrames{false};
  TWaiter2LinuxPipe requestWaiter;
  TWaiter2LinuxPipe ackWaiter;
  TDtmfDecoder dtmf;
  TRateConverter conv;
  std::unique_ptr<TSoundCard> card;
  // Held across the card's calls by the engine thread and the chooser, also
  // while the driver hangs in one; the owner never takes it.
  std::mutex cardLock;
  TZOLAudioEvents ev;
  std::function<uint32_t()> clock = [] { return GetTickMs(); };
  std::function<void(int32_t frames)> periodTakenHook;

  // Shared between the owner and the engine thread.
  std::atomic<float> gain{1.0f};
  std::atomic<uint8_t> mode{AUDIO_MODE_STOP};
  // Per request, the number it was posted under while it is pending (0:
  // none, or taken by the engine thread); numbers grow with every post.
  std::atomic<uint64_t> requests[REQ_COUNT] = {};
  std::atomic<uint64_t> posts{0};
  std::atomic<bool> deviceFailed{false};
  std::atomic<bool> drained{true};
  std::atomic<bool> terminate{false};
  std::atomic<bool> abandoned{false};
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::atomic<int32_t> selected{-1};
  std::atomic<bool> silentRequested{false};
  std::atomic<int32_t> prerollPeriods{0};
  std::atomic<int32_t> prerollFrames{0};
  std::atomic<int32_t> queueLimit{0};
  std::atomic<int32_t> streamLatencyMs{0};
  std::atomic<int32_t> drops1{0};
  std::atomic<int32_t> drops2{0};
  // What the owner queued last for playing was received voice (the queue
  // never holds voice and the owner's sounds at once).
  std::atomic<bool> playVoice{false};
  std::atomic<bool> streamOpen{false};
  std::atomic<uint32_t> needs{AUDIO_NEEDS_REPORTS | AUDIO_NEEDS_AUDIO};
  std::atomic<uint32_t> quietTick{0};
  std::atomic<bool> anyQuiet{false};

  // The open stream: replaced by the engine thread only, under streamGuard;
  // the aborter aborts it under the same guard (the owner never takes it).
  // streamSerial numbers the streams opened (from 1; written under the guard).
  std::mutex streamGuard;
  std::unique_ptr<TAudioStream> stream;
  bool streamIsInput = false;
  std::atomic<uint32_t> streamSerial{0};

  // Aborts the owner asked for, served by one aborter thread at a time that
  // holds the core: the serial of the stream to abort (0: none asked), and
  // whether an aborter runs. abortedSerial (under streamGuard): the stream
  // aborted last, which is not aborted twice.
  std::atomic<uint32_t> abortSerial{0};
  std::atomic<bool> aborterRunning{false};
  uint32_t abortedSerial = 0;

  // A device choice: the devices listed for its direction, the index of the
  // configured one or -1, whether the sound library was started again first,
  // and what the card threw (nothing else is then set).
  struct TChoice {
    int32_t count = 0, index = -1;
    bool reinitialised = false;
    std::exception_ptr error;
  };
  // The owner's device choices, made by one chooser thread at a time that
  // holds the core, all under choiceLock (never held across a card call):
  // choiceAsked, the serial of the choice not taken yet (0: none), for the
  // direction choiceInput; choiceAwaited, the one the owner still waits for
  // (0: none); choice, the answer to choiceAnswered. choiceQuiet: the owner
  // is gone; a late choice reports nothing and no further one is made.
  std::mutex choiceLock;
  std::condition_variable choiceDone;
  uint32_t choiceSerial = 0, choiceAsked = 0, choiceAwaited = 0, choiceAnswered = 0;
  bool choiceInput = false;
  bool chooserRunning = false;
  bool choiceQuiet = false;
  TChoice choice;

  // The open play stream's silent flag: set by the engine thread when it
  // opens a stream, and by the owner while it plays.
  std::atomic<bool> silent{false};

  // Engine thread only (the owner's CaptStart takes the pass lock too).
  std::mutex passLock;  // held during a pass except while blocked
  int32_t outputDelayMs = 0;
  int32_t prerollCountdown = 0;
  uint32_t openTick = 0;
  uint32_t lastWriteTick = 0;
  int32_t noDeviceFrames = 0;
  int32_t glitches = 0;
  int32_t pendingSkip = 0;  // owner thread only
  std::vector<int16_t> card16 = std::vector<int16_t>(TRateConverter::kMaxCardSamples);
  std::vector<int16_t> period8k = std::vector<int16_t>(TRateConverter::kMax8kSamples);
  std::vector<int16_t> silence = std::vector<int16_t>(TRateConverter::kMaxCardSamples);

  // Raw card periods of background capture not converted yet, oldest at
  // rawHead, with the gain each was captured with (under the pass lock).
  // rawDropped: older periods were let go, so the converter's history no
  // longer joins the oldest one.
  int32_t rawSlots = 0, rawSamples = 0, rawHead = 0, rawCount = 0;
  bool rawDropped = false;
  std::vector<int16_t> rawRing;
  std::vector<float> rawGain;

  uint32_t Now() const { return clock(); }
  bool Terminated() const noexcept { return terminate.load(std::memory_order_acquire); }
  bool Quiet() const noexcept { return abandoned.load(std::memory_order_acquire); }

  void DoError(const std::string& text) {
    if (Quiet()) return;
    if (!ev.OnError) throw Exception(text);
    ev.OnError(text);
  }
  void FirePlay(uint32_t level, uint8_t m) {
    if (!Quiet() && ev.OnPlay) ev.OnPlay(level, m);
  }
  void FireCapture(uint32_t level, uint8_t m) {
    if (!Quiet() && ev.OnCapture) ev.OnCapture(level, m);
  }
  // A background period that raised no report still shows the engine alive.
  void BackgroundReport(uint32_t word, uint32_t want) {
    if (want & AUDIO_NEEDS_REPORTS) {
      FireCapture(word, AUDIO_MODE_CAPT_BACK);
      return;
    }
    quietTick.store(Now(), std::memory_order_relaxed);
    anyQuiet.store(true, std::memory_order_release);
  }
  void Glitch(const char* text) {
    if (++glitches >= 2) {
      glitches = 0;
      if (!Quiet() && ev.OnWarning) ev.OnWarning(text);
    }
  }
  // Empties the frame queue. Received voice queued for playing that goes
  // this way counts as dropped: the owner reports every frame it handed
  // over that was not played.
  void ClearQueue() {
    if (!queue) return;
    const int32_t n = queue->TrimQueue(0);
    if (n > 0 && PlayingVoice()) drops1.fetch_add(n);
  }
  bool PlayingVoice() const noexcept { return playVoice.load() && mode.load() == AUDIO_MODE_PLAY; }

  // The card's part of a device choice: starts the sound library again
  // when set to, lists the devices and looks the configured name up. Waits
  // for the card and blocks in the driver; throws what the card throws.
  TChoice ChooseDevice(bool input);
  // Reports a choice (the restart first, then a missing device) and makes it
  // the selected device; its index or -1.
  int32_t TakeChoice(bool input, const TChoice& made);
  // Engine thread: chooses and takes the device of the direction.
  int32_t SelectDevice(bool input) {
    selected.store(-1);
    return TakeChoice(input, ChooseDevice(input));
  }
  void OpenStream(bool input, uint8_t m, bool silentFlag);
  void StopAndClose();
  void AbortAndClose();
  TAudioStream* TakeStream();
  void Pass();
  // Takes the pending request posted first; REQ_COUNT when none is pending.
  TRequest TakeRequest() noexcept;
  void Serve(TRequest r);
  void IdleWait();
  void CapturePeriod();
  int32_t QueueConverted(const int16_t* card, int32_t cardSamples, float g);
  void KeepRaw(const int16_t* card, float g);
  void ForgetRaw() noexcept;
  void CatchUp();
  void PlayPeriod();
  bool WriteSilentPeriod(int32_t cardSamples, int& err);
  void PlayStreamError(int err);
  void Execute();
  // The aborter's loop: aborts the asked stream if it is still open.
  void RunAborts() noexcept;
  // The chooser's loop: makes the asked choices and hands each to the owner
  // waiting for it; one nobody waits for any more reports its restart (or
  // the library's failure to start) itself, on this thread.
  void RunChoices() noexcept;
};

// Unlocks the pass lock while the thread blocks, and locks it again.
class TPassUnlock {
 public:
  explicit TPassUnlock(std::mutex& m) : m_(m) { m_.unlock(); }
  ~TPassUnlock() { m_.lock(); }
  TPassUnlock(const TPassUnlock&) = delete;
  TPassUnlock& operator=(const TPassUnlock&) = delete;

 private:
  std::mutex& m_;
};

TZOLAudioPA::TCore::TChoice TZOLAudioPA::TCore::ChooseDevice(bool input) {
  TChoice made;
  const std::u16string& name = input ? inDevice : outDevice;
  std::lock_guard<std::mutex> lock(cardLock);
  if (reinit) {
    card->Reinitialise();
    made.reinitialised = true;
  }
  card->EnumerateDevices();
  made.count = input ? card->InputDeviceCount() : card->OutputDeviceCount();
  if (made.count > 0 && !name.empty()) made.index = input ? card->LookupInput(name) : card->LookupOutput(name);
  return made;
}

int32_t TZOLAudioPA::TCore::TakeChoice(bool input, const TChoice& made) {
  const int32_t count = made.count, index = made.index;
  const std::u16string& name = input ? inDevice : outDevice;
  if (made.reinitialised && ev.OnEngineReinitialized && !Quiet()) ev.OnEngineReinitialized();
  selected.store(index);
  if (count == 0) {
    DoError(input ? "No any available input (capture) audio devices"
                  : "No any available output (playback) audio devices");
  } else if (name.empty()) {
    DoError(input ? "No audio input (capture) device specified." : "No audio output (playback) device specified");
  } else if (index < 0) {
    std::string shown = EncodeUtf8(name);
    if (shown.find(' ') != std::string::npos) shown = "\"" + shown + "\"";
    DoError(std::string(input ? "Input (capture) audio device not found: " : "Output (playback) audio device not found: ") +
            shown);
  }
  return index;
}

// The mode stays the owner's: it was set before the request was posted, and
// the owner may have moved on since (between CAPT and CAPT_BACK, or to STOP
// with a stop request behind this one).
void TZOLAudioPA::TCore::OpenStream(bool input, uint8_t m, bool silentFlag) {
  openTick = Now();
  noDeviceFrames = 0;
  const int32_t device = selected.load();
  if (device < 0) return;
  try {
    // The drop counters are left alone: they count until the owner takes
    // them, also across the opening of a stream.
    glitches = 0;
    silent = silentFlag;
    dtmf.Reset();
    double latency = 0;
    {
      std::lock_guard<std::mutex> lock(cardLock);
      latency = card->DeviceLatency(device, input);
    }
    if (latency < 0) latency = 0;
    const int32_t rate = input ? inRate : outRate;
    const int32_t factor = input ? inFactor : outFactor;
    if (!IsCardRateAccepted(rate))
      throw EPortAudioException(card->ErrorText(paInvalidSampleRate) + ": " + std::to_string(rate));
    const auto cardSamples = static_cast<unsigned long>(CardSamplesPerPeriod(rate, factor));
    std::unique_ptr<TAudioStream> s;
    {
      std::lock_guard<std::mutex> lock(cardLock);
      s = card->Open(device, input, rate, cardSamples, latency);
    }
    try {
      double own = s->Latency();
      if (own < 0) own = 0;
      const auto latencyMs = static_cast<int32_t>(std::lround(own * 1000));
      streamLatencyMs.store(latencyMs);
      outputDelayMs = 0;
      if (!input) {
        if (outDelayLatency) outputDelayMs += latencyMs;
        if (outDelayConst > 1) outputDelayMs += outDelayConst;
      }
      conv.Close();
      if (input) ForgetRaw();
      conv.Open(input ? inQuality : outQuality, rate, input);
      const int err = s->Start();
      if (err != paNoError) throw EPortAudioException(card->ErrorText(err));
    } catch (...) {
      conv.Close();
      s->Close();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(streamGuard);
      stream = std::move(s);
      streamIsInput = input;
      streamSerial.store(std::max<uint32_t>(1, streamSerial.load() + 1));
      streamOpen.store(true);
    }
    if (input) {
      prerollCountdown = 0;
    } else {
      prerollCountdown = prerollPeriods.load();
      drained.store(prerollCountdown <= 0);
    }
    if (ev.OnStreamOpened && !Quiet()) ev.OnStreamOpened(input, m);
  } catch (const std::exception& e) {
    selected.store(-1);
    DoError(std::string(input ? "CAPT: " : "PLAY: ") + e.what());
  }
}

TAudioStream* TZOLAudioPA::TCore::TakeStream() {
  // The caller closes the stream it took; the owner can no longer abort it.
  std::lock_guard<std::mutex> lock(streamGuard);
  streamOpen.store(false);
  return stream.release();
}

void TZOLAudioPA::TCore::StopAndClose() {
  drained.store(true);
  openTick = Now();
  noDeviceFrames = 0;
  conv.Close();
  ForgetRaw();
  if (!stream) return;
  if (const int err = stream->Stop(); err != paNoError) DoError("Pa_StopStream: " + card->ErrorText(err));
  std::unique_ptr<TAudioStream> s(TakeStream());
  if (const int err = s->Close(); err != paNoError) DoError("Pa_CloseStream: " + card->ErrorText(err));
  s.reset();
  if (ev.OnStreamClosed && !Quiet()) ev.OnStreamClosed(mode.load());
}

void TZOLAudioPA::TCore::AbortAndClose() {
  if (!Quiet()) ClearQueue();
  drained.store(true);
  conv.Close();
  ForgetRaw();
  if (!stream) return;
  std::unique_ptr<TAudioStream> s(TakeStream());
  s->Abort();
  s->Close();
  s.reset();
  if (ev.OnStreamClosed && !Quiet()) ev.OnStreamClosed(mode.load());
}

void TZOLAudioPA::TCore::Serve(TRequest r) {
  struct Ack {
    TWaiter2LinuxPipe& w;
    ~Ack() {
      try {
        w.Signal();
      } catch (...) {
      }
    }
  } ack{ackWaiter};
  // A start finds a stream open only when that stream's own start was served
  // after its request timed out and the owner's stop found nothing to stop
  // yet; it is closed first, not replaced unreported.
  if (stream && (r == REQ_START_CAPT || r == REQ_START_CAPT_BACK || r == REQ_START_PLAY)) AbortAndClose();
  switch (r) {
    case REQ_STOP_PLAY:
      FirePlay(AUDIO_LEVEL_PREROLL, mode.load());
      AbortAndClose();
      break;
    case REQ_STOP_CAPT: StopAndClose(); break;
    case REQ_START_CAPT: OpenStream(true, AUDIO_MODE_CAPT, false); break;
    case REQ_START_CAPT_BACK: OpenStream(true, AUDIO_MODE_CAPT_BACK, false); break;
    case REQ_START_PLAY: OpenStream(false, AUDIO_MODE_PLAY, silentRequested.load()); break;
    default: break;
  }
}

TRequest TZOLAudioPA::TCore::TakeRequest() noexcept {
  for (;;) {
    int first = REQ_COUNT;
    uint64_t least = 0;
    for (int r = 0; r < REQ_COUNT; ++r) {
      const uint64_t posted = requests[r].load();
      if (posted != 0 && (first == REQ_COUNT || posted < least)) {
        first = r;
        least = posted;
      }
    }
    if (first == REQ_COUNT) return REQ_COUNT;
    // Zero when the owner cancelled it meanwhile (see CancelStart).
    if (requests[first].exchange(0) != 0) return static_cast<TRequest>(first);
  }
}

void TZOLAudioPA::TCore::Pass() {
  for (TRequest r; (r = TakeRequest()) != REQ_COUNT;) Serve(r);
  if (!stream) {
    for (auto& r : requests)
      if (r.load() != 0) return;
    IdleWait();
    return;
  }
  switch (mode.load()) {
    case AUDIO_MODE_STOP: AbortAndClose(); break;
    case AUDIO_MODE_CAPT_BACK:
    case AUDIO_MODE_CAPT: CapturePeriod(); break;
    case AUDIO_MODE_PLAY: PlayPeriod(); break;
    default: break;
  }
}

void TZOLAudioPA::TCore::IdleWait() {
  for (;;) {
    uint8_t m = mode.load();
    const bool capturing = m == AUDIO_MODE_CAPT || m == AUDIO_MODE_CAPT_BACK;
    uint32_t period = capturing ? 40u * inFactor : m == AUDIO_MODE_PLAY ? 40u * outFactor : 150u;
    const uint32_t elapsed0 = TickDiff(openTick, Now());
    uint8_t woke;
    {
      TPassUnlock unlock(passLock);
      woke = requestWaiter.Sleep(period - elapsed0 % period);
    }
    // A wake-up means work (a request or new frames): the pass serves it first.
    if (Terminated() || woke == kWaitSignaled || woke == kWaitError) return;
    m = mode.load();
    const bool capturing2 = m == AUDIO_MODE_CAPT || m == AUDIO_MODE_CAPT_BACK;
    period = capturing2 ? 40u * inFactor : m == AUDIO_MODE_PLAY ? 40u * outFactor : 150u;
    const uint32_t elapsed = TickDiff(openTick, Now());
    if (elapsed >= period) {
      if (m != AUDIO_MODE_PLAY) {
        if (m == AUDIO_MODE_STOP) {
          if (ev.OnIdleTick && !Quiet()) ev.OnIdleTick();
        } else if (m == AUDIO_MODE_CAPT_BACK) {
          BackgroundReport(0, needs.load());
        } else {
          FireCapture(0, m);
        }
        openTick += elapsed / period * period;
      } else {
        const uint32_t due = elapsed / 40;
        uint32_t taken = 0;
        void* batch[64];
        while (taken < due) {
          const int32_t n = queue->PopItems(batch, static_cast<int32_t>(std::min<uint32_t>(64, due - taken)));
          if (n <= 0) break;
          for (int32_t i = 0; i < n; ++i) TPoolBuffer(pool, batch[i]);  // back to the pool
          taken += static_cast<uint32_t>(n);
          openTick += 40u * static_cast<uint32_t>(n);
          noDeviceFrames += n;
          while (noDeviceFrames >= outFactor) {
            noDeviceFrames -= outFactor;
            FirePlay(0, AUDIO_MODE_PLAY);
          }
        }
        if (queue->Count() == 0) {
          // Time that passed with nothing to play is not owed to later frames.
          openTick += (TickDiff(openTick, Now()) / 40) * 40;
          if (taken == 0) {
            drained.store(true);
            FirePlay(AUDIO_LEVEL_QUEUED, AUDIO_MODE_PLAY);
          }
        }
      }
    }
  }
}

void TZOLAudioPA::TCore::CapturePeriod() {
  if (queue->Count() > kMaxQueuedCapture) queue->TrimQueue(kMaxQueuedCapture);
  const int32_t cardSamples = CardSamplesPerPeriod(inRate, inFactor);
  int err;
  {
    TPassUnlock unlock(passLock);
    err = stream->Read(card16.data(), static_cast<unsigned long>(cardSamples));
  }
  if (Terminated()) return;
  const uint8_t m = mode.load();
  // The owner may have left capture while the read was blocked (its stop,
  // and maybe a start behind it, are pending): the period is then nobody's,
  // and the frame queue may be the play queue by now.
  const bool capturing = m == AUDIO_MODE_CAPT || m == AUDIO_MODE_CAPT_BACK;
  if (err == paInputOverflowed) {
    Glitch("read overflowed (system too slow?)");
  } else if (err != paNoError) {
    DoError("Pa_ReadStream: " + card->ErrorText(err));
    AbortAndClose();
    if (Terminated() || !capturing) return;  // a thread being ended opens nothing more
    SelectDevice(true);
    OpenStream(true, m, false);
    return;
  }
  if (!capturing) return;
  const float g = passMode ? 1.0f : gain.load();
  const uint32_t want = needs.load();
  if (m == AUDIO_MODE_CAPT_BACK && !dtmfEnabled && (want & AUDIO_NEEDS_AUDIO) == 0) {
    // Nobody takes converted audio now: keep the raw period for a later
    // transmission's history and meter it as it is.
    KeepRaw(card16.data(), g);
    const int32_t peak = GetPeakLevel16(card16.data(), cardSamples);
    BackgroundReport(static_cast<uint32_t>(std::min<long>(32767, std::lround(static_cast<float>(peak) * g))), want);
    return;
  }
  CatchUp();
  uint32_t word = static_cast<uint32_t>(QueueConverted(card16.data(), cardSamples, g));
  if (m == AUDIO_MODE_CAPT) {
    FireCapture(word | AUDIO_LEVEL_QUEUED, m);
  } else {
    if (queue->Count() > kMaxQueuedCapture) queue->TrimQueue(kMaxQueuedCapture);
    BackgroundReport(word, want);
  }
}

// Converts one card period, feeds the decoder and queues its frames; the
// period's level.
int32_t TZOLAudioPA::TCore::QueueConverted(const int16_t* cardPeriod, int32_t cardSamples, float g) {
  const int32_t factor = inFactor;
  const int32_t n8k = kFrameSamples * factor;
  std::string error;
  if (!conv.Capture({cardPeriod, static_cast<size_t>(cardSamples)}, {period8k.data(), static_cast<size_t>(n8k)}, g,
                    error))
    DoError(error);
  const int32_t level = GetPeakLevel16(period8k.data(), n8k);
  if (dtmfEnabled)
    for (int32_t f = 0; f < factor; ++f) dtmf.WriteI(period8k.data() + f * kFrameSamples, kFrameSamples);
  void* frames[5];
  const int32_t got = pool.FreeList().PopMany(frames, factor);
  if (got < factor && ev.OnPoolUnderflow && !Quiet()) ev.OnPoolUnderflow();
  for (int32_t f = 0; f < got; ++f) {
    std::copy_n(period8k.data() + f * kFrameSamples, kFrameSamples, static_cast<int16_t*>(frames[f]));
    queue->PushBuffer(TPoolBuffer(pool, frames[f]));
  }
  return level;
}

void TZOLAudioPA::TCore::KeepRaw(const int16_t* cardPeriod, float g) {
  if (rawSlots == 0) return;
  if (rawRing.empty()) {
    rawRing.resize(static_cast<size_t>(rawSlots) * static_cast<size_t>(rawSamples));
    rawGain.resize(static_cast<size_t>(rawSlots));
  }
  if (rawCount == rawSlots) {
    rawHead = (rawHead + 1) % rawSlots;
    --rawCount;
    if (!rawDropped) {
      // The frames queued before the kept periods no longer join them.
      rawDropped = true;
      ClearQueue();
    }
  }
  const int32_t slot = (rawHead + rawCount) % rawSlots;
  std::copy_n(cardPeriod, rawSamples, rawRing.data() + static_cast<size_t>(slot) * static_cast<size_t>(rawSamples));
  rawGain[static_cast<size_t>(slot)] = g;
  ++rawCount;
}

void TZOLAudioPA::TCore::ForgetRaw() noexcept {
  rawHead = rawCount = 0;
  rawDropped = false;
}

// Converts the kept raw periods into frames, as if every one had been
// converted when it was captured. When older periods were let go, the
// converter starts afresh on the oldest kept one, whose output is dropped:
// that settles its history, so the periods after it come out as a converter
// that never stopped makes them.
void TZOLAudioPA::TCore::CatchUp() {
  if (rawCount == 0) return;
  auto period = [this](int32_t i) {
    return rawRing.data() + static_cast<size_t>((rawHead + i) % rawSlots) * static_cast<size_t>(rawSamples);
  };
  auto gainOf = [this](int32_t i) { return rawGain[static_cast<size_t>((rawHead + i) % rawSlots)]; };
  int32_t first = 0;
  try {
    if (rawDropped) {
      conv.Close();
      conv.Open(inQuality, inRate, true);
      std::string error;
      if (!conv.Capture({period(0), static_cast<size_t>(rawSamples)},
                        {period8k.data(), static_cast<size_t>(kFrameSamples * inFactor)}, gainOf(0), error))
        DoError(error);
      first = 1;
    }
    for (int32_t i = first; i < rawCount; ++i) {
      QueueConverted(period(i), rawSamples, gainOf(i));
      if (queue->Count() > kMaxQueuedCapture) queue->TrimQueue(kMaxQueuedCapture);
    }
  } catch (const std::exception& e) {
    ForgetRaw();
    DoError(std::string("CAPT: ") + e.what());
    return;
  }
  ForgetRaw();
}

bool TZOLAudioPA::TCore::WriteSilentPeriod(int32_t cardSamples, int& err) {
  std::string error;
  const std::span<int16_t> out(card16.data(), static_cast<size_t>(cardSamples));
  if (!conv.PlaySilence(out, error)) DoError(error);  // the output is zeroed then
  if (requests[REQ_STOP_PLAY].load() != 0) return false;
  TPassUnlock unlock(passLock);
  err = stream->Write(silent ? silence.data() : card16.data(), static_cast<unsigned long>(cardSamples));
  return true;
}

void TZOLAudioPA::TCore::PlayStreamError(int err) {
  DoError("Pa_WriteStream: " + card->ErrorText(err));
  const bool wasSilent = silent;
  AbortAndClose();
  if (Terminated()) return;  // a thread being ended opens nothing more
  FirePlay(AUDIO_LEVEL_PREROLL, AUDIO_MODE_PLAY);
  SelectDevice(false);
  OpenStream(false, AUDIO_MODE_PLAY, wasSilent);
  uint32_t word = AUDIO_LEVEL_PREROLL;
  if (!stream) {
    ClearQueue();
    drained.store(true);
    word |= AUDIO_LEVEL_QUEUED;
  }
  FirePlay(word, AUDIO_MODE_PLAY);
}

void TZOLAudioPA::TCore::PlayPeriod() {
  const int32_t factor = outFactor;
  const int32_t n8k = kFrameSamples * factor;
  const int32_t cardSamples = CardSamplesPerPeriod(outRate, factor);
  int err = paNoError;
  if (prerollCountdown > 0) {
    lastWriteTick = Now();
    if (!WriteSilentPeriod(cardSamples, err) || Terminated()) return;
    if (err == paOutputUnderflowed) {
      Glitch("write underflowed (system too slow?)");
    } else if (err != paNoError) {
      prerollCountdown = 0;
      PlayStreamError(err);
      return;
    }
    --prerollCountdown;
    FirePlay(AUDIO_LEVEL_PREROLL, AUDIO_MODE_PLAY);
    return;
  }
  if (queue->Count() == 0) {
    if (!WriteSilentPeriod(cardSamples, err) || Terminated()) return;
    if (err == paOutputUnderflowed) {
      Glitch("write underflowed (system too slow?)");
    } else if (err != paNoError) {
      PlayStreamError(err);
      return;
    }
    if (queue->Count() < factor) {
      if (TickDiff(lastWriteTick, Now()) >= static_cast<uint32_t>(outputDelayMs)) {
        drained.store(true);
        FirePlay(AUDIO_LEVEL_DRY_DRAINED, AUDIO_MODE_PLAY);
      } else {
        FirePlay(AUDIO_LEVEL_DRY, AUDIO_MODE_PLAY);
      }
    } else {
      FirePlay(AUDIO_LEVEL_DRY, AUDIO_MODE_PLAY);
    }
    return;
  }
  // Up to factor frames; a short batch is completed with silence.
  void* frames[5];
  const int32_t got = queue->PopItems(frames, factor);
  if (got > 0 && periodTakenHook) periodTakenHook(got);
  for (int32_t f = 0; f < got; ++f) {
    TPoolBuffer frame(pool, frames[f]);
    std::copy_n(reinterpret_cast<const int16_t*>(frame.Data()), kFrameSamples, period8k.data() + f * kFrameSamples);
  }
  std::fill(period8k.data() + got * kFrameSamples, period8k.data() + n8k, 0);
  const int32_t level = GetPeakLevel16(period8k.data(), n8k);
  // A stop asked for meanwhile: the frames taken go unplayed.
  const auto stopped = [&] {
    if (requests[REQ_STOP_PLAY].load() == 0) return false;
    if (PlayingVoice()) drops1.fetch_add(got);
    return true;
  };
  if (stopped()) return;
  std::string error;
  const std::span<int16_t> out(card16.data(), static_cast<size_t>(cardSamples));
  if (!conv.Play({period8k.data(), static_cast<size_t>(n8k)}, out, error)) DoError(error);
  if (stopped()) return;
  lastWriteTick = Now();
  {
    TPassUnlock unlock(passLock);
    err = stream->Write(silent ? silence.data() : card16.data(), static_cast<unsigned long>(cardSamples));
  }
  if (Terminated()) return;
  if (err == paOutputUnderflowed) {
    Glitch("write underflowed (system too slow?)");
  } else if (err != paNoError) {
    PlayStreamError(err);
    return;
  }
  FirePlay(static_cast<uint32_t>(level), AUDIO_MODE_PLAY);
}

void TZOLAudioPA::TCore::Execute() {
  running.store(true, std::memory_order_release);
  openTick = Now();
  {
    std::unique_lock<std::mutex> lock(passLock);
    try {
      IdleWait();
    } catch (...) {
    }
    while (!Terminated()) {
      try {
        Pass();
      } catch (const std::exception& e) {
        try {
          DoError(std::string("thread loop: ") + e.what());
        } catch (...) {
        }
      }
      if (Terminated()) break;
      // Let a waiting owner in between passes.
      lock.unlock();
      lock.lock();
    }
    try {
      if (stream) {
        if (Quiet()) {
          std::unique_ptr<TAudioStream> s(TakeStream());
          s->Abort();
          s->Close();
        } else {
          AbortAndClose();
        }
      }
    } catch (...) {
    }
  }
  finished.store(true, std::memory_order_release);
}

void TZOLAudioPA::TCore::RunChoices() noexcept {
  std::unique_lock<std::mutex> lock(choiceLock);
  while (choiceAsked != 0 && !choiceQuiet) {
    const uint32_t serial = std::exchange(choiceAsked, 0);
    const bool input = choiceInput;
    TChoice made;
    lock.unlock();
    try {
      made = ChooseDevice(input);
    } catch (...) {
      made.error = std::current_exception();
    }
    lock.lock();
    if (choiceAwaited == serial) {
      choice = std::move(made);
      choiceAnswered = serial;
      choiceDone.notify_all();
      continue;
    }
    // Its request has failed as timed out; what it did to the sound library
    // still happened. Reported under the lock, which the owner takes before
    // it goes.
    if (choiceQuiet || Quiet()) continue;
    try {
      if (made.error) std::rethrow_exception(made.error);
      if (made.reinitialised && ev.OnEngineReinitialized) ev.OnEngineReinitialized();
    } catch (const std::exception& e) {
      try {
        DoError(e.what());
      } catch (...) {
      }
    } catch (...) {
    }
  }
  chooserRunning = false;
}

void TZOLAudioPA::TCore::RunAborts() noexcept {
  do {
    for (uint32_t target; (target = abortSerial.exchange(0)) != 0;) {
      std::lock_guard<std::mutex> lock(streamGuard);
      if (!stream || streamSerial.load() != target || abortedSerial == target) continue;
      abortedSerial = target;
      try {
        stream->Abort();
      } catch (...) {
      }
    }
    aborterRunning.store(false);
    // An abort asked for after the last look found this aborter still running.
  } while (abortSerial.load() != 0 && !aborterRunning.exchange(true));
}

// ---------------------------------------------------------------------------

namespace {

struct TCoreThreadArg {
  std::shared_ptr<TZOLAudioPA::TCore> core;
  const char* name;
  void (*run)(TZOLAudioPA::TCore&);
};

void* CoreThreadEntry(void* arg) {
  std::unique_ptr<TCoreThreadArg> a(static_cast<TCoreThreadArg*>(arg));
  NameThisThread(a->name);
  a->run(*a->core);
  return nullptr;
}

// Starts a thread of 4 MiB stack that runs run on the core and holds the
// core until it returns; detached unless id is given. Throws Exception when
// the system refuses.
void StartCoreThread(const std::shared_ptr<TZOLAudioPA::TCore>& core, const char* name,
                     void (*run)(TZOLAudioPA::TCore&), pthread_t* id) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4u << 20);
  if (id == nullptr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new TCoreThreadArg{core, name, run};
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, CoreThreadEntry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    throw Exception("error [" + std::to_string(rc) + "] of creating thread");
  }
  if (id != nullptr) *id = thread;
}

}  // namespace

TZOLAudioPA::TZOLAudioPA(uint32_t options, const std::string& stdErrFile, TZxPoolBuffers& pool,
                         const TZOLAudioParams& params, TSoundCardFactory cardFactory)
    : core_(std::make_shared<TCore>(pool)) {
  TCore& c = *core_;
  c.stdErrFile = stdErrFile;
  c.card = cardFactory ? cardFactory(stdErrFile) : std::make_unique<TPaSoundCard>(stdErrFile);
  c.passMode = params.GsmPassMode;
  c.inDevice = params.InDevice;
  c.inRate = params.InSampleRate;
  c.inQuality = params.InQuality;
  c.inFactor = ClampFactor(params.InFactor);
  c.gain.store(c.passMode ? 1.0f : params.InGainK);
  c.dtmfEnabled = params.InDtmfEnabled && (options & AUDIO_OPTION_NO_DTMF) == 0;
  const int32_t level = params.InDtmfSilenceThreshold < 0 ? 800 : std::min(params.InDtmfSilenceThreshold, 32767);
  const int32_t quality = params.InDtmfQualityThreshold < 0 ? 25 : std::clamp(params.InDtmfQualityThreshold, 5, 100);
  const int32_t hits = params.InDtmfFactor < 0 ? 1 : std::clamp(params.InDtmfFactor, 1, 20);
  c.dtmf.LevelThreshold = level;
  c.dtmf.SetQuality(quality);
  c.dtmf.RequiredHits = hits;
  TCore* raw = core_.get();
  c.dtmf.OnDigit = [raw](char digit, float) {
    if (raw->ev.OnDtmf && !raw->Quiet()) raw->ev.OnDtmf(digit);
  };
  c.preCaptured = (std::clamp(params.InPreCapturedTime, 0, 1000) + 20) / 40;
  if (IsCardRateAccepted(c.inRate)) {
    // The periods that hold the history, and one before them for the converter.
    c.rawSlots = (c.preCaptured + c.inFactor - 1) / c.inFactor + 1;
    c.rawSamples = CardSamplesPerPeriod(c.inRate, c.inFactor);
  }
  c.outDevice = params.OutDevice;
  c.outRate = params.OutSampleRate;
  c.outQuality = params.OutQuality;
  c.outFactor = ClampFactor(params.OutFactor);
  const int32_t limitMs = params.OutBufferLimitTime < 0 ? 1200 : std::clamp(params.OutBufferLimitTime, 400, 3000);
  c.queueLimit.store((limitMs + 20) / 40);
  c.outDelayLatency = params.OutDelayLatency;
  c.outDelayConst = params.OutDelayConst;
  c.reinit = params.ReinitAudioEngine;
}

TZOLAudioEvents& TZOLAudioPA::Events() noexcept { return core_->ev; }

void TZOLAudioPA::Start() {
  if (started_) return;
  const TZOLAudioEvents& e = core_->ev;
  const char* missing = !e.OnError ? "OnError" : !e.OnWarning ? "OnWarning" : !e.OnCapture ? "OnCapture"
                      : !e.OnPlay ? "OnPlay" : !e.OnIdleTick ? "OnIdleTick" : !e.OnNotResponding ? "OnNotResponding"
                      : nullptr;
  if (missing != nullptr) throw Exception(std::string("audio engine: event ") + missing + " is not set");
  StartCoreThread(core_, "audio", [](TCore& c) { c.Execute(); }, &thread_);
  started_ = true;
}

void TZOLAudioPA::TerminateAndWake() noexcept {
  core_->terminate.store(true, std::memory_order_release);
  try {
    core_->requestWaiter.Signal();
  } catch (...) {
  }
}

TZOLAudioPA::~TZOLAudioPA() {
  TCore& c = *core_;
  {
    // A device choice that outlives the engine (hung in the driver) reports
    // nothing to an owner that may be gone.
    std::lock_guard<std::mutex> g(c.choiceLock);
    c.choiceQuiet = true;
  }
  TerminateAndWake();
  if (!started_) return;
  const auto start = std::chrono::steady_clock::now();
  while (!c.finished.load(std::memory_order_acquire) && !c.deviceFailed.load() &&
         std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2000))
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const bool finished = c.finished.load(std::memory_order_acquire);
  if (!finished || c.deviceFailed.load()) {
    try {
      if (c.ev.OnNotResponding) c.ev.OnNotResponding();
    } catch (...) {
    }
  }
  if (finished) {
    pthread_join(thread_, nullptr);
    // An aborter may hold the core a little longer: the frames go back now,
    // while their pool is sure to exist.
    c.ClearQueue();
    return;
  }
  // Stuck in the driver, or behind an abort hung in it: leave the thread with
  // the core it holds. It checks for termination right after the blocking
  // call and then touches only the core; the sound library ends when the
  // last thread lets go of the core.
  bool locked = false;
  for (int i = 0; i < 40 && !(locked = c.passLock.try_lock()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (locked) {
    c.abandoned.store(true, std::memory_order_release);
    c.ClearQueue();
    c.passLock.unlock();
  } else {
    c.abandoned.store(true, std::memory_order_release);
    c.dropFrames.store(true, std::memory_order_release);  // never hand buffers to a pool that may be gone
  }
  pthread_detach(thread_);
}

// --- mode requests -----------------------------------------------------------

namespace {

void RequestTimedOut(TZOLAudioPA::TCore& c, int r, uint32_t ms) {
  c.deviceFailed.store(true);
  c.ClearQueue();
  c.DoError(std::string(kRequestNames[r]) + ": timeout: " + std::to_string(ms));
}

// Posts the request and waits for its acknowledgement until ms after start.
bool PostRequest(TZOLAudioPA::TCore& c, int r, uint32_t ms, TSteadyClock::time_point start = TSteadyClock::now()) {
  c.ackWaiter.ClearSignal();
  c.requests[r].store(c.posts.fetch_add(1) + 1);
  c.requestWaiter.Signal();
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(TSteadyClock::now() - start).count();
    const int64_t left = static_cast<int64_t>(ms) - spent;
    if (left <= 0 || c.ackWaiter.Sleep(static_cast<uint32_t>(left)) != kWaitSignaled) break;
    // An acknowledgement counts once the thread has taken this request.
    if (c.requests[r].load() == 0) {
      c.deviceFailed.store(false);
      return true;
    }
  }
  RequestTimedOut(c, r, ms);
  return false;
}

// A stop's cancellation of the start of its stream that the engine thread
// has not taken yet (it was posted and missed its wait): true when one was
// cancelled, so the thread never opens that stream and the stop has nothing
// to ask of it. The owner posts only from STOP, and stops what it started
// before it starts anything else, so the start is the last request posted
// and the stops still pending before it leave the thread as if it had never
// been made.
bool CancelStart(TZOLAudioPA::TCore& c, std::initializer_list<TRequest> starts) {
  bool cancelled = false;
  for (const TRequest r : starts)
    if (c.requests[r].exchange(0) != 0) cancelled = true;
  return cancelled;
}

// Has the chooser thread (started unless one runs) choose the device of the
// direction for a start request, and waits for it until `until`. In time:
// reports the choice on this thread and returns the device or -1, or
// rethrows what the card threw. Otherwise kNotChosen, and the choice is
// left to the chooser, which makes it once the card and the driver let it
// (an ask not taken yet is replaced by the next one).
int32_t ChooseForOwner(const std::shared_ptr<TZOLAudioPA::TCore>& core, bool input, TSteadyClock::time_point until) {
  using TCore = TZOLAudioPA::TCore;
  TCore& c = *core;
  std::unique_lock<std::mutex> lock(c.choiceLock);
  if (++c.choiceSerial == 0) ++c.choiceSerial;
  const uint32_t serial = c.choiceSerial;
  c.choiceAsked = c.choiceAwaited = serial;
  c.choiceInput = input;
  if (!c.chooserRunning) {
    try {
      StartCoreThread(core, "audio devices", [](TCore& a) { a.RunChoices(); }, nullptr);
      c.chooserRunning = true;
    } catch (const std::exception& e) {
      c.choiceAsked = c.choiceAwaited = 0;
      lock.unlock();
      c.DoError(e.what());
      return TCore::kNotChosen;
    }
  }
  const bool answered = c.choiceDone.wait_until(lock, until, [&] { return c.choiceAnswered == serial; });
  c.choiceAwaited = 0;
  if (!answered) return TCore::kNotChosen;
  const TCore::TChoice made = std::move(c.choice);
  lock.unlock();
  if (made.error) {
    c.selected.store(-1);
    std::rethrow_exception(made.error);
  }
  return c.TakeChoice(input, made);
}

// A start request: chooses the device, sets the mode and posts the request
// when there is a device (or always, with postWithoutDevice), all within
// one request's wait. The choice waits for the card, which the engine
// thread holds while a driver opens a stream, and may hang in the driver
// itself: a choice not made when the wait ends fails the request as a
// time-out, the mode left as it was and nothing posted.
void StartRequest(const std::shared_ptr<TZOLAudioPA::TCore>& core, bool input, uint8_t mode, int r,
                  bool postWithoutDevice) {
  TZOLAudioPA::TCore& c = *core;
  const uint32_t ms = requestWaitMs.load();
  const uint32_t ownChoiceMs = choiceWaitMs.load();
  const uint32_t choiceMs = ownChoiceMs != 0 ? ownChoiceMs : ms;
  const auto start = TSteadyClock::now();
  const int32_t device = ChooseForOwner(core, input, start + std::chrono::milliseconds(choiceMs));
  if (device == TZOLAudioPA::TCore::kNotChosen) {
    RequestTimedOut(c, r, choiceMs);
    return;
  }
  c.mode.store(mode);
  if (device >= 0 || postWithoutDevice) PostRequest(c, r, ms, ownChoiceMs != 0 ? TSteadyClock::now() : start);
}

// Asks the aborter to abort the stream numbered serial, starting it unless
// one runs.
void RequestAbort(const std::shared_ptr<TZOLAudioPA::TCore>& core, uint32_t serial) {
  TZOLAudioPA::TCore& c = *core;
  c.abortSerial.store(serial);
  if (c.aborterRunning.exchange(true)) return;  // the running one takes it
  try {
    StartCoreThread(core, "audio abort", [](TZOLAudioPA::TCore& a) { a.RunAborts(); }, nullptr);
  } catch (const std::exception& e) {
    c.aborterRunning.store(false);  // the next request tries again
    c.DoError(e.what());
  }
}

}  // namespace

void TZOLAudioPA::DoError(const std::string& text) { core_->DoError(text); }

void TZOLAudioPA::CaptStart() {
  TCore& c = *core_;
  const uint8_t m = c.mode.load();
  if (m == AUDIO_MODE_STOP) {
    StartRequest(core_, true, AUDIO_MODE_CAPT, REQ_START_CAPT, false);
  } else if (m == AUDIO_MODE_CAPT_BACK) {
    // The history goes out first, so it is queued before this returns. A
    // thread held up in the driver catches up itself at its next period.
    std::unique_lock<std::mutex> pass(c.passLock, std::try_to_lock);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(requestWaitMs.load());
    while (!pass.owns_lock() && !c.deviceFailed.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      pass.try_lock();
    }
    if (pass.owns_lock()) c.CatchUp();
    c.mode.store(AUDIO_MODE_CAPT);
    if (pass.owns_lock()) pass.unlock();
    c.requestWaiter.Signal();
  } else if (m == AUDIO_MODE_PLAY) {
    DoError(std::string("CaptStart: mode is ") + AudioModeName(m) + "; must be STOP or CAPT_BACK");
  }
}

void TZOLAudioPA::CaptStartBack() {
  TCore& c = *core_;
  const uint8_t m = c.mode.load();
  if (m == AUDIO_MODE_CAPT_BACK) return;
  if (m == AUDIO_MODE_PLAY) {
    DoError(std::string("CaptStartBack: mode is ") + AudioModeName(m) + "; must be STOP or CAPT");
    return;
  }
  c.ClearQueue();
  if (m == AUDIO_MODE_STOP) {
    c.ClearQueue();
    c.drained.store(true);
    StartRequest(core_, true, AUDIO_MODE_CAPT_BACK, REQ_START_CAPT_BACK, false);
  } else {
    c.mode.store(AUDIO_MODE_CAPT_BACK);
  }
}

void TZOLAudioPA::CaptStop() {
  TCore& c = *core_;
  const uint8_t m = c.mode.load();
  if (m == AUDIO_MODE_PLAY) {
    // Queued playback is not this request's to discard.
    DoError(std::string("CaptStop: mode is ") + AudioModeName(m) + "; must be CAPT or CAPT_BACK");
    return;
  }
  c.ClearQueue();
  c.drained.store(true);
  if (m == AUDIO_MODE_STOP) return;
  if (!CancelStart(c, {REQ_START_CAPT, REQ_START_CAPT_BACK}) && c.selected.load() >= 0 && c.streamOpen.load())
    PostRequest(c, REQ_STOP_CAPT, static_cast<uint32_t>(3 * 40 * c.inFactor + 1500 + c.streamLatencyMs.load()));
  c.mode.store(AUDIO_MODE_STOP);
  c.ClearQueue();
  c.drained.store(true);
}

void TZOLAudioPA::PlayStart(int32_t prerollMs, int32_t queueLimitMs, bool silent) {
  TCore& c = *core_;
  c.drained.store(true);
  const uint8_t m = c.mode.load();
  if (m != AUDIO_MODE_STOP) {
    DoError(std::string("PlayStart: mode is ") + AudioModeName(m) + "; must be STOP");
    return;
  }
  c.pendingSkip = 0;
  const int32_t period = 40 * c.outFactor;
  const int32_t periods = prerollMs > 0 ? (prerollMs + period / 2) / period : 0;
  c.prerollPeriods.store(periods);
  c.prerollFrames.store(periods * c.outFactor);
  SetPlayQueueLimit(queueLimitMs);
  c.silentRequested.store(silent);
  // A missing device was reported; the request still runs the no-device path.
  StartRequest(core_, false, AUDIO_MODE_PLAY, REQ_START_PLAY, true);
}

void TZOLAudioPA::PlayStop() {
  TCore& c = *core_;
  const uint8_t m = c.mode.load();
  c.ClearQueue();
  c.drained.store(true);
  if (m == AUDIO_MODE_STOP) return;
  if (m != AUDIO_MODE_PLAY) {
    DoError(std::string("PlayStop: mode is ") + AudioModeName(m) + "; must be PLAY");
    return;
  }
  if (!CancelStart(c, {REQ_START_PLAY}))
    PostRequest(c, REQ_STOP_PLAY, static_cast<uint32_t>(3 * 40 * c.outFactor + 1500 + c.streamLatencyMs.load()));
  c.mode.store(AUDIO_MODE_STOP);
  c.ClearQueue();
  c.drained.store(true);
}

void TZOLAudioPA::Stop() {
  switch (core_->mode.load()) {
    case AUDIO_MODE_CAPT:
    case AUDIO_MODE_CAPT_BACK: CaptStop(); break;
    case AUDIO_MODE_PLAY: PlayStop(); break;
    default: break;
  }
}

void TZOLAudioPA::PlayPCMArray(void* const* frames, int32_t count, bool voice) {
  TCore& c = *core_;
  if (count <= 0) return;
  c.playVoice.store(voice);
  auto release = [&c](void* const* from, int32_t n) {
    for (int32_t i = 0; i < n; ++i) TPoolBuffer(c.pool, from[i]);
  };
  if (c.deviceFailed.load()) {
    release(frames, count);
    return;
  }
  const uint8_t m = c.mode.load();
  if (m != AUDIO_MODE_PLAY) {
    release(frames, count);
    DoError(std::string("PlayPCMArray: mode is ") + AudioModeName(m) + "; must be PLAY");
    return;
  }
  int32_t first = 0;
  const int32_t limit = c.queueLimit.load();
  if (limit > 0) {
    if (c.pendingSkip > 0) {
      const int32_t n = std::min(c.pendingSkip, count);
      release(frames, n);
      c.pendingSkip -= n;
      first = n;
    }
    const int32_t left = count - first;
    const int32_t queued = c.queue->Count();
    const int32_t allowed = limit + c.prerollFrames.load() + 2;
    if (left > 0 && left + queued > allowed) {
      const int32_t excess = (left + queued - allowed + 4) / 5 * 5;
      const int32_t n = std::min(excess, left);
      release(frames + first, n);
      c.pendingSkip += excess - n;
      first += n;
    }
  }
  for (int32_t i = first; i < count; ++i) c.queue->PushBuffer(TPoolBuffer(c.pool, frames[i]));
  c.drops1.fetch_add(first);
  if (first < count) {
    c.drained.store(false);
    c.requestWaiter.Signal();
  }
}

void TZOLAudioPA::ClearPlayQueue() {
  core_->ClearQueue();
  core_->drained.store(true);
}

void TZOLAudioPA::SetPlayQueueLimit(int32_t ms) { core_->queueLimit.store(std::max(0, (ms + 20) / 40)); }

void TZOLAudioPA::TakeDropCounters(int32_t& first, int32_t& second) {
  first = core_->drops1.exchange(0);
  second = core_->drops2.exchange(0);
}

void TZOLAudioPA::TrimCaptureFifo() { core_->queue->TrimQueue(core_->preCaptured); }

void TZOLAudioPA::SetBackgroundNeeds(uint32_t needs) noexcept { core_->needs.store(needs); }

bool TZOLAudioPA::LastQuietPeriod(uint32_t& tick) const noexcept {
  if (!core_->anyQuiet.load(std::memory_order_acquire)) return false;
  tick = core_->quietTick.load(std::memory_order_relaxed);
  return true;
}

int32_t TZOLAudioPA::PopCaptured(void** frames, int32_t n) {
  int32_t total = 0;
  while (total < n) {
    const int32_t got = core_->queue->PopItems(frames + total, n - total);
    if (got <= 0) break;
    total += got;
  }
  return total;
}

int32_t TZOLAudioPA::QueuedFrames() const { return core_->queue->Count(); }

int32_t TZOLAudioPA::RoundToPlayPeriod(int32_t ms) const noexcept {
  const int32_t period = 40 * core_->outFactor;
  return (ms + period / 2) / period * period;
}

int32_t TZOLAudioPA::PlayPeriodsToMs(int32_t n) const noexcept { return n * 40 * core_->outFactor; }

uint8_t TZOLAudioPA::Mode() const noexcept { return core_->mode.load(); }
bool TZOLAudioPA::Drained() const noexcept { return core_->drained.load(); }
void TZOLAudioPA::SetDrained(bool on) noexcept { core_->drained.store(on); }
bool TZOLAudioPA::DeviceFailed() const noexcept { return core_->deviceFailed.load(); }
void TZOLAudioPA::SetSilent(bool on) noexcept { core_->silent.store(on); }
bool TZOLAudioPA::Silent() const noexcept { return core_->silent.load(); }

void TZOLAudioPA::SetDeviceFailed(bool on) {
  TCore& c = *core_;
  if (c.deviceFailed.exchange(on) == on || !on) return;
  c.ClearQueue();
  if (c.streamOpen.load()) RequestAbort(core_, c.streamSerial.load());
}

bool TZOLAudioPA::Running() const noexcept { return core_->running.load(std::memory_order_acquire); }
bool TZOLAudioPA::Finished() const noexcept { return core_->finished.load(std::memory_order_acquire); }
int32_t TZOLAudioPA::PreCapturedFrames() const noexcept { return core_->preCaptured; }
float TZOLAudioPA::CaptureGain() const noexcept { return core_->gain.load(); }
void TZOLAudioPA::SetCaptureGain(float gain) noexcept {
  if (!core_->passMode) core_->gain.store(gain);
}
int32_t TZOLAudioPA::CaptureFactor() const noexcept { return core_->inFactor; }
int32_t TZOLAudioPA::PlayFactor() const noexcept { return core_->outFactor; }
int32_t TZOLAudioPA::PlayQueueLimitFrames() const noexcept { return core_->queueLimit.load(); }
void TZOLAudioPA::SetClock(std::function<uint32_t()> clock) { core_->clock = std::move(clock); }
void TZOLAudioPA::SetPeriodTakenHook(std::function<void(int32_t frames)> hook) {
  core_->periodTakenHook = std::move(hook);
}
bool TZOLAudioPA::PlayStopPending() const noexcept { return core_->requests[REQ_STOP_PLAY].load() != 0; }
