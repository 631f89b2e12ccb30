#include "audio/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "audio/resampler.h"
#include "tests/audio/support/soundcards.h"
#include "tests/audio/support/tools.h"
#include "tests/audio/support/waitlog.h"

namespace {

using namespace std::chrono_literals;

// One virtual card for the whole program: ALSA reads its configuration once.
TVirtualCard& Card() {
  static TVirtualCard card;
  return card;
}

// Collects the engine's events from whichever thread raises them.
struct TEventLog : TWaitLog {
  std::vector<std::string> errors, warnings;
  std::vector<uint32_t> plays, captures;
  std::string digits;
  int opened = 0, closed = 0, notResponding = 0, reinitialised = 0;
  // The streams opened ("in", "out") and closed ("close"), in order, and the
  // reports (capture, play, idle tick) since the last of them.
  std::vector<std::string> streams;
  int reportsSinceStreams = 0;

  void Wire(TZOLAudioEvents& e) {
    e.OnError = [this](const std::string& t) { Add([&] { errors.push_back(t); }); };
    e.OnWarning = [this](const std::string& t) { Add([&] { warnings.push_back(t); }); };
    e.OnCapture = [this](uint32_t level, uint8_t) {
      Add([&] {
        captures.push_back(level);
        ++reportsSinceStreams;
      });
    };
    e.OnPlay = [this](uint32_t level, uint8_t) {
      Add([&] {
        plays.push_back(level);
        ++reportsSinceStreams;
      });
    };
    e.OnIdleTick = [this] { Add([&] { ++reportsSinceStreams; }); };
    e.OnDtmf = [this](char d) { Add([&] { digits += d; }); };
    e.OnStreamOpened = [this](bool input, uint8_t) { Add([&] { Stream(input ? "in" : "out", opened); }); };
    e.OnStreamClosed = [this](uint8_t) { Add([&] { Stream("close", closed); }); };
    e.OnNotResponding = [this] { Add([&] { ++notResponding; }); };
    e.OnEngineReinitialized = [this] { Add([&] { ++reinitialised; }); };
  }
  void Stream(const char* what, int& count) {
    ++count;
    streams.push_back(what);
    reportsSinceStreams = 0;
  }
  template <class T>
  T Get(const T& member) {
    std::lock_guard<std::mutex> g(m);
    return member;
  }
};

TZOLAudioParams Params() {
  TZOLAudioParams p;
  p.InSampleRate = 8000;
  p.OutSampleRate = 8000;
  p.InQuality = QUALITY_SUPER;
  p.OutQuality = QUALITY_SUPER;
  p.InFactor = 2;
  p.OutFactor = 2;
  p.InGainK = 1.0f;
  p.InPreCapturedTime = -1;
  p.OutBufferLimitTime = -1;
  p.InDtmfSilenceThreshold = -1;
  p.InDtmfQualityThreshold = -1;
  p.InDtmfFactor = -1;
  return p;
}

// Frames of the pool filled from samples (320 each, the last padded with 0).
std::vector<void*> Frames(TZxPoolBuffers& pool, const std::vector<int16_t>& samples) {
  std::vector<void*> frames;
  for (size_t at = 0; at < samples.size(); at += 320) {
    void* f = nullptr;
    EXPECT_EQ(pool.FreeList().PopMany(&f, 1), 1);
    auto* s = static_cast<int16_t*>(f);
    for (size_t i = 0; i < 320; ++i) s[i] = at + i < samples.size() ? samples[at + i] : 0;
    frames.push_back(f);
  }
  return frames;
}

struct TFakeRig {
  std::shared_ptr<TFakeCardScript> script = std::make_shared<TFakeCardScript>();
  TSoundCardFactory Factory() {
    auto s = script;
    return [s](const std::string&) {
      return std::make_unique<TFakeSoundCard>(s, std::vector<std::u16string>{u"ALSA:mic"},
                                              std::vector<std::u16string>{u"ALSA:speaker"});
    };
  }
  template <class F>
  auto With(F f) {
    std::lock_guard<std::mutex> g(script->lock);
    return f(*script);
  }
};

// An engine on a scripted card (a rig, or any card factory), wired, given
// the owner's background needs and started.
std::unique_ptr<TZOLAudioPA> FakeEngine(TSoundCardFactory factory, TZxPoolBuffers& pool, const TZOLAudioParams& p,
                                        TEventLog& log, uint32_t needs = AUDIO_NEEDS_REPORTS | AUDIO_NEEDS_AUDIO) {
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, p, std::move(factory));
  log.Wire(engine->Events());
  engine->SetBackgroundNeeds(needs);
  engine->Start();
  return engine;
}

TZOLAudioParams FakeParams() {
  TZOLAudioParams p = Params();
  p.InDevice = u"ALSA:mic";
  p.OutDevice = u"ALSA:speaker";
  return p;
}

}  // namespace

// --- the real engine on the virtual ALSA card --------------------------------

// The real PortAudio card paced to real time, wired to the log and started.
std::unique_ptr<TZOLAudioPA> VirtualCardEngine(TZxPoolBuffers& pool, const TZOLAudioParams& p,
                                               const TTempDir& dir, TEventLog& log) {
  auto engine = std::make_unique<TZOLAudioPA>(0, dir.File("pa.log"), pool, p, [](const std::string& f) {
    return std::make_unique<TPacedSoundCard>(std::make_unique<TPaSoundCard>(f));
  });
  log.Wire(engine->Events());
  engine->Start();
  return engine;
}

// A start request waits 1.5 s for the audio thread: a budget that a loaded
// machine under a sanitizer can miss (the sound library's start on the paced
// card, or just a starved audio thread), and no test here is about it.
class TLongStartRequests : public testing::Environment {
 public:
  void SetUp() override { SetAudioRequestWaitMs(kEventWaitMs); }
  void TearDown() override { SetAudioRequestWaitMs(1500); }
};
testing::Environment* const kLongStartRequests = testing::AddGlobalTestEnvironment(new TLongStartRequests);

class EngineVirtualCard : public testing::TestWithParam<int> {};

TEST_P(EngineVirtualCard, PlaysASoxToneAtTheCardRate) {
  const int rate = GetParam();
  TVirtualCard& card = Card();
  TTempDir dir;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = Params();
  p.OutDevice = TVirtualCard::kDevice;
  p.OutSampleRate = rate;
  p.ReinitAudioEngine = rate == 48000;  // PortAudio ended and started again before the device search
  TEventLog log;
  {
    auto engine = VirtualCardEngine(pool, p, dir, log);
    const auto voice = SoxSynth(dir, 8000, "synth 0.4 sine 1000 vol 0.5");
    auto frames = Frames(pool, voice);
    engine->PlayStart(0, 3000, false);
    engine->PlayPCMArray(frames.data(), static_cast<int32_t>(frames.size()));
    // A drained report can come before the first frame is queued: the one
    // awaited follows the tone's periods.
    ASSERT_TRUE(log.WaitFor([&] {
      const auto tone = std::find_if(log.plays.rbegin(), log.plays.rend(),
                                     [](uint32_t w) { return w <= AUDIO_LEVEL_MASK && w > 8000; });
      return tone != log.plays.rend() && std::find(log.plays.rbegin(), tone, AUDIO_LEVEL_DRY_DRAINED) != tone;
    }));
    EXPECT_TRUE(engine->Drained());
    engine->PlayStop();
    EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
  }
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_EQ(log.opened, 1);
  EXPECT_EQ(log.closed, 1);
  EXPECT_EQ(log.reinitialised, rate == 48000 ? 1 : 0);
  EXPECT_EQ(pool.FreeList().Count(), 750);
  // The level of the played periods is the tone's peak.
  const uint32_t peak = *std::max_element(log.plays.begin(), log.plays.end(), [](uint32_t a, uint32_t b) {
    return (a & AUDIO_LEVEL_MASK) < (b & AUDIO_LEVEL_MASK) || a > AUDIO_LEVEL_MASK;
  });
  EXPECT_NEAR(static_cast<double>(peak & AUDIO_LEVEL_MASK), 16384, 300);

  // The card's file is written as the device takes the periods: wait until
  // it holds the tone's steady middle.
  const size_t count = static_cast<size_t>(rate) * 3 / 10;
  std::vector<int16_t> played;
  size_t start = 0;
  ASSERT_TRUE(WaitUntil([&] {
    played = ReadRaw16(card.PlayFile());
    auto first = std::find_if(played.begin(), played.end(), [](int16_t s) { return std::abs(s) > 2000; });
    if (first == played.end()) return false;
    start = static_cast<size_t>(first - played.begin()) + rate / 20;
    return start + count <= played.size();
  })) << played.size();
  EXPECT_NEAR(ZeroCrossingFrequency(&played[start], count, rate), 1000.0, 2.0);
  EXPECT_NEAR(Rms(&played[start], count), 16384 / std::sqrt(2.0), 300);
  EXPECT_GT(SineSnrDb(&played[start], count, rate, 1000.0), 60.0);
}

TEST_P(EngineVirtualCard, CapturesDtmfDigitsAndLevels) {
  const int rate = GetParam();
  TVirtualCard& card = Card();
  TTempDir dir;
  // Four digits of 100 ms with 100 ms gaps, then a second of silence.
  std::vector<int16_t> capture;
  const char* tones[] = {"697 sine 1209", "770 sine 1336", "852 sine 1477", "941 sine 1477"};
  for (const char* t : tones) {
    const auto tone = SoxSynth(dir, rate, std::string("synth 0.1 sine ") + t + " remix - vol 0.35");
    capture.insert(capture.end(), tone.begin(), tone.end());
    capture.insert(capture.end(), static_cast<size_t>(rate / 10), 0);
  }
  capture.insert(capture.end(), static_cast<size_t>(rate), 0);
  WriteRaw16(card.CaptureFile(), capture);

  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = Params();
  p.InDevice = TVirtualCard::kDevice;
  p.InSampleRate = rate;
  p.InDtmfEnabled = true;
  TEventLog log;
  {
    auto engine = VirtualCardEngine(pool, p, dir, log);
    engine->CaptStartBack();
    EXPECT_TRUE(log.WaitFor([&] { return log.digits.size() >= 4 && log.captures.size() >= 12; }));
    EXPECT_LE(engine->QueuedFrames(), 25);
    engine->CaptStop();
  }
  EXPECT_TRUE(log.errors.empty()) << log.errors.front();
  EXPECT_EQ(log.digits, "159#");
  uint32_t loudest = 0;
  for (uint32_t c : log.captures) {
    EXPECT_EQ(c & ~AUDIO_LEVEL_MASK, 0u);  // background capture: nothing queued for sending
    loudest = std::max(loudest, c);
  }
  // sox mixes the two tones at half scale each, times 0.35.
  EXPECT_NEAR(static_cast<double>(loudest), 0.35 * 32767, 400);
  EXPECT_LT(log.captures.back(), 100u);  // the trailing silence
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

INSTANTIATE_TEST_SUITE_P(Rates, EngineVirtualCard, testing::Values(44100, 48000));

// --- scripted card ------------------------------------------------------------

TEST(Engine, PeriodSizesAndRefusedRate) {
  struct Case {
    int32_t rate, factor;
    unsigned long samples;  // per read; 0 for a refused rate
  } cases[] = {{44100, 2, 3528}, {48000, 1, 1920}, {8000, 5, 1600}, {37800, 2, 0}};
  for (const auto& c : cases) {
    TFakeRig rig;
    TZxPoolBuffers pool(1281, 750);
    TZOLAudioParams p = FakeParams();
    p.InSampleRate = c.rate;
    p.InFactor = c.factor;
    TEventLog log;
    auto engine = FakeEngine(rig.Factory(), pool, p, log);
    engine->CaptStart();
    if (c.samples == 0) {
      EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{"CAPT: Invalid sample rate: 37800"});
      EXPECT_EQ(engine->Mode(), AUDIO_MODE_CAPT);  // kept, without a stream
      EXPECT_TRUE(log.WaitFor([&] { return !log.captures.empty(); }));
      EXPECT_EQ(log.Get(log.captures).front(), 0u);
      continue;
    }
    ASSERT_TRUE(log.WaitFor([&] { return log.captures.size() >= 2; }));
    rig.With([&](TFakeCardScript& s) {
      EXPECT_EQ(s.framesPerBuffer, c.samples);
      EXPECT_EQ(s.transfers.front(), c.samples);
    });
    // Capture for sending: every period's frames are queued and flagged.
    EXPECT_NE(log.Get(log.captures).front() & AUDIO_LEVEL_QUEUED, 0u);
    engine->CaptStop();
    EXPECT_EQ(engine->QueuedFrames(), 0);
  }
}

TEST(Engine, CaptureAt8000PassesSamplesWithTheGain) {
  struct Case {
    float gain;
    bool passMode;
    int16_t in, out;
  } cases[] = {{1.0f, false, -12345, -12345}, {2.0f, false, 1001, 2002}, {2.0f, false, 20000, 32767},
               {0.5f, false, 3, 2}, {2.0f, true, 1001, 1001}};
  for (const auto& c : cases) {
    TFakeRig rig;
    rig.With([&](TFakeCardScript& s) {
      for (int i = 0; i < 640; ++i) s.capture.push_back(static_cast<int16_t>(i % 2 ? c.in : -c.in));
    });
    TZxPoolBuffers pool(1281, 750);
    TZOLAudioParams p = FakeParams();
    p.InGainK = c.gain;
    p.GsmPassMode = c.passMode;
    TEventLog log;
    auto engine = FakeEngine(rig.Factory(), pool, p, log);
    engine->SetCaptureGain(c.gain);  // ignored in pass-through mode
    engine->CaptStart();
    // Until the stream is open the engine reports an empty level each
    // period, which a loaded machine can make come first.
    const auto firstLevel = [](const std::vector<uint32_t>& levels) {
      const auto it = std::find_if(levels.begin(), levels.end(), [](uint32_t l) { return l != 0; });
      return it == levels.end() ? 0u : *it;
    };
    ASSERT_TRUE(log.WaitFor([&] { return firstLevel(log.captures) != 0; }));
    void* f[2];
    ASSERT_EQ(engine->PopCaptured(f, 2), 2);
    const auto* s = static_cast<const int16_t*>(f[1]);
    const int16_t negOut = c.out == 32767 ? -32767 : static_cast<int16_t>(-c.out);
    EXPECT_EQ(s[0], negOut) << c.gain;
    EXPECT_EQ(s[1], c.out) << c.gain;
    EXPECT_EQ(firstLevel(log.Get(log.captures)), AUDIO_LEVEL_QUEUED | static_cast<uint32_t>(std::abs(negOut)));
    pool.ReleaseBuffer(f[0]);
    pool.ReleaseBuffer(f[1]);
    engine->CaptStop();
  }
}

TEST(Engine, CaptureModeSwitchesKeepTheStream) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  engine->CaptStartBack();
  ASSERT_TRUE(log.WaitFor([&] { return log.captures.size() >= 3; }));
  EXPECT_GT(engine->QueuedFrames(), 0);
  engine->CaptStart();  // from CAPT_BACK: same stream, the history stays
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_CAPT);
  EXPECT_GT(engine->QueuedFrames(), 0);
  engine->CaptStartBack();  // from CAPT: queue emptied, stream kept
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_CAPT_BACK);
  ASSERT_TRUE(log.WaitFor([&] { return log.captures.size() >= 6; }));
  engine->CaptStop();
  EXPECT_EQ(log.Get(log.opened), 1);
  EXPECT_EQ(log.Get(log.closed), 1);
  EXPECT_TRUE(log.Get(log.errors).empty());
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

// Waits, with a generous ceiling, for a condition on the card's script.
template <class P>
bool WaitScript(TFakeRig& rig, P pred) {
  std::unique_lock<std::mutex> g(rig.script->lock);
  return rig.script->changed.wait_for(g, kAudioWaitCeiling, [&] { return pred(*rig.script); });
}

// Moves the fake card's capture hold point to `samples` and waits until the
// engine's next read waits there, or where it stands when it was past the
// point already (a point set after the capture began). The engine thread
// reports each period before it reads the next: every period before the
// held read was reported then.
bool HoldCaptureAt(TFakeRig& rig, size_t samples) {
  TFakeCardScript& s = *rig.script;
  std::unique_lock<std::mutex> g(s.lock);
  s.holdCaptureAt = samples;
  s.changed.notify_all();
  return s.changed.wait_for(g, kAudioWaitCeiling, [&] { return s.capturePos >= samples && s.heldRead; });
}

// Background capture that nobody listens to keeps raw periods and converts
// them only when a transmission starts: the history that reaches the
// transmit path, and the audio after it, come out as from an engine that
// converted every period. Cases: both converters, both rates, history
// longer than what was captured, and short or no history.
struct THistoryCase {
  int32_t rate, factor, preMs;
  uint8_t quality;
  size_t heldPeriods;       // background periods before the transmission starts
  size_t convertedPeriods;  // of them, converted before the needs went
};

// One case a test: each converts seconds of audio twice, which under the
// thread checker is the slow part, and the cases run side by side.
class EngineHistory : public testing::TestWithParam<THistoryCase> {};

TEST_P(EngineHistory, UnconvertedBackgroundHistoryComesOutAsAlwaysConverted) {
  TTempDir dir;
  {
    const THistoryCase& c = GetParam();
    SCOPED_TRACE(testing::Message() << c.rate << " Hz x" << c.factor << " history " << c.preMs << " ms quality "
                                    << int(c.quality) << " after " << c.heldPeriods << " periods, "
                                    << c.convertedPeriods << " converted");
    const std::vector<int16_t> signal = SoxSynth(dir, c.rate, "synth 8 sine 200-3400 vol 0.6");
    const size_t period = static_cast<size_t>(CardSamplesPerPeriod(c.rate, c.factor));
    struct Outcome {
      size_t backgroundReports = 0;
      int32_t history = 0;
      std::vector<int16_t> sent;  // the history and three periods after it
    };
    auto run = [&](bool needsNothing) {
      Outcome o;
      TFakeRig rig;
      rig.With([&](TFakeCardScript& s) {
        s.capture = signal;
        s.transferMs = 0;
      });
      TZxPoolBuffers pool(1281, 750);
      TZOLAudioParams p = FakeParams();
      p.InSampleRate = c.rate;
      p.InFactor = c.factor;
      p.InPreCapturedTime = c.preMs;
      p.InQuality = c.quality;
      TEventLog log;
      const uint32_t needs = needsNothing && c.convertedPeriods == 0 ? 0 : AUDIO_NEEDS_REPORTS | AUDIO_NEEDS_AUDIO;
      auto engine = FakeEngine(rig.Factory(), pool, p, log, needs);
      // Held from the start at the first point the reports are counted at:
      // the engine reads as fast as it can and could pass a point set later.
      const size_t firstHold = c.convertedPeriods > 0 ? c.convertedPeriods : c.heldPeriods;
      rig.With([&](TFakeCardScript& s) { s.holdCaptureAt = period * firstHold; });
      engine->CaptStartBack();
      if (c.convertedPeriods > 0) {
        EXPECT_TRUE(HoldCaptureAt(rig, period * c.convertedPeriods));
        if (needsNothing) engine->SetBackgroundNeeds(0);
      }
      EXPECT_TRUE(HoldCaptureAt(rig, period * c.heldPeriods));
      o.backgroundReports = log.Get(log.captures).size();
      // What the manager does when a transmission starts.
      engine->CaptStart();
      engine->TrimCaptureFifo();
      o.history = engine->QueuedFrames();
      // The transmit path takes the frames every period.
      for (size_t k = 0; k <= 3; ++k) {
        if (k > 0) {
          EXPECT_TRUE(HoldCaptureAt(rig, period * (c.heldPeriods + k)));
        }
        void* f[64];
        const int32_t n = engine->PopCaptured(f, 64);
        for (int32_t i = 0; i < n; ++i) {
          const auto* x = static_cast<const int16_t*>(f[i]);
          o.sent.insert(o.sent.end(), x, x + 320);
          pool.ReleaseBuffer(f[i]);
        }
      }
      rig.script->Release();
      engine->CaptStop();
      EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{});
      EXPECT_EQ(pool.FreeList().Count(), 750);
      return o;
    };
    const Outcome always = run(false), lazy = run(true);
    EXPECT_EQ(always.backgroundReports, c.heldPeriods);
    EXPECT_EQ(lazy.backgroundReports, c.convertedPeriods);
    EXPECT_EQ(always.history, std::min((c.preMs + 20) / 40, static_cast<int32_t>(c.heldPeriods) * c.factor));
    EXPECT_EQ(lazy.history, always.history);
    ASSERT_EQ(lazy.sent.size(), always.sent.size());
    ASSERT_EQ(always.sent.size(), static_cast<size_t>(always.history + 3 * c.factor) * 320);
    int maxDiff = 0;
    for (size_t i = 0; i < always.sent.size(); ++i) maxDiff = std::max(maxDiff, std::abs(lazy.sent[i] - always.sent[i]));
    RecordProperty("max_difference", maxDiff);
    EXPECT_LE(maxDiff, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Engine, EngineHistory,
                         testing::Values(THistoryCase{48000, 2, 0, QUALITY_SUPER, 40, 0},
                                         THistoryCase{48000, 2, 120, QUALITY_SUPER, 40, 0},
                                         THistoryCase{48000, 1, 1000, QUALITY_SUPER, 60, 0},
                                         THistoryCase{44100, 2, 200, QUALITY_SUPER, 40, 0},
                                         THistoryCase{44100, 2, 200, QUALITY_HIGH, 40, 0},
                                         THistoryCase{48000, 2, 1000, QUALITY_SUPER, 3, 0},
                                         THistoryCase{44100, 2, 120, QUALITY_SUPER, 40, 20},
                                         THistoryCase{44100, 2, 120, QUALITY_HIGH, 40, 20}));

// Background reports follow the owner's needs from the very next period:
// none (the engine still shows it runs), reports with the raw level and no
// conversion, then converted audio again.
TEST(Engine, BackgroundReportsAndConversionFollowTheNeeds) {
  TTempDir dir;
  TFakeRig rig;
  rig.With([&](TFakeCardScript& s) {
    s.capture = SoxSynth(dir, 48000, "synth 4 sine 700 vol 0.3");  // peak about 9830
    s.transferMs = 0;
    s.holdCaptureAt = 0;
  });
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.InSampleRate = 48000;
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, p, log, 0);
  uint32_t tick = 0;
  EXPECT_FALSE(engine->LastQuietPeriod(tick));
  engine->CaptStartBack();
  const size_t period = 3840;
  ASSERT_TRUE(HoldCaptureAt(rig, 5 * period));
  EXPECT_TRUE(log.Get(log.captures).empty());
  EXPECT_EQ(engine->QueuedFrames(), 0);
  EXPECT_TRUE(engine->LastQuietPeriod(tick));

  engine->SetBackgroundNeeds(AUDIO_NEEDS_REPORTS);
  ASSERT_TRUE(HoldCaptureAt(rig, 6 * period));
  auto captures = log.Get(log.captures);
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_NEAR(captures[0], 9830, 100);  // the raw peak, no flags
  EXPECT_EQ(engine->QueuedFrames(), 0);

  engine->SetBackgroundNeeds(AUDIO_NEEDS_REPORTS | AUDIO_NEEDS_AUDIO);
  ASSERT_TRUE(HoldCaptureAt(rig, 7 * period));
  captures = log.Get(log.captures);
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_NEAR(captures[1], 9830, 200);  // the converted period's peak
  EXPECT_EQ(engine->QueuedFrames(), 2);  // the kept period settled the converter; this one is queued

  // Converted audio without reports: frames, no events.
  engine->SetBackgroundNeeds(AUDIO_NEEDS_AUDIO);
  ASSERT_TRUE(HoldCaptureAt(rig, 8 * period));
  EXPECT_EQ(log.Get(log.captures).size(), 2u);
  EXPECT_EQ(engine->QueuedFrames(), 4);
  rig.script->Release();
  engine->CaptStop();
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

// DTMF decoding needs every period converted, whatever the owner needs.
TEST(Engine, DtmfKeepsBackgroundCaptureConverted) {
  TTempDir dir;
  TFakeRig rig;
  rig.With([&](TFakeCardScript& s) {
    s.capture = SoxSynth(dir, 48000, "synth 0.5 sine 852 sine 1477 remix - vol 0.5");
    s.transferMs = 0;
  });
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.InSampleRate = 48000;
  p.InDtmfEnabled = true;
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, p, log, 0);
  engine->CaptStartBack();
  EXPECT_TRUE(log.WaitFor([&] { return !log.digits.empty(); }));
  EXPECT_EQ(log.Get(log.digits).substr(0, 1), "9");
  EXPECT_TRUE(log.Get(log.captures).empty());
  engine->CaptStop();
}

// Without a device, background capture ticks quietly too.
TEST(Engine, BackgroundTicksWithoutADeviceAreQuietWithoutNeeds) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.InDevice = u"ALSA:gone";
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, p, log, 0);
  engine->CaptStartBack();
  uint32_t tick = 0;
  EXPECT_TRUE(WaitUntil([&] { return engine->LastQuietPeriod(tick); }));
  EXPECT_TRUE(log.Get(log.captures).empty());
  engine->SetBackgroundNeeds(AUDIO_NEEDS_REPORTS);
  EXPECT_TRUE(log.WaitFor([&] { return !log.captures.empty(); }));
  engine->CaptStop();
}

TEST(Engine, StreamErrorsReopenAndGlitchesWarnEverySecondTime) {
  struct Case {
    bool play;
    std::vector<int> errors;
    std::vector<std::string> expectErrors;
    size_t warnings;
    int opens;
  } cases[] = {
      {false, {paNoError, paUnanticipatedHostError}, {"Pa_ReadStream: " + PaErrorText(paUnanticipatedHostError)}, 0, 2},
      {false, {paInputOverflowed, paInputOverflowed, paNoError, paInputOverflowed, paInputOverflowed, paInputOverflowed}, {}, 2, 1},
      {true, {paNoError, paTimedOut}, {"Pa_WriteStream: " + PaErrorText(paTimedOut)}, 0, 2},
      {true, {paOutputUnderflowed, paOutputUnderflowed, paOutputUnderflowed}, {}, 1, 1},
  };
  for (const auto& c : cases) {
    TFakeRig rig;
    rig.With([&](TFakeCardScript& s) { s.errors.assign(c.errors.begin(), c.errors.end()); });
    TZxPoolBuffers pool(1281, 750);
    TEventLog log;
    auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
    if (c.play)
      engine->PlayStart(0, 1200, false);
    else
      engine->CaptStartBack();
    ASSERT_TRUE(log.WaitFor([&] { return (c.play ? log.plays : log.captures).size() >= 10; }));
    engine->Stop();
    EXPECT_EQ(log.Get(log.errors), c.expectErrors);
    EXPECT_EQ(log.Get(log.warnings).size(), c.warnings);
    EXPECT_EQ(log.Get(log.opened), c.opens);
    if (c.play && c.opens == 2) {
      const auto plays = log.Get(log.plays);
      EXPECT_GE(std::count(plays.begin(), plays.end(), AUDIO_LEVEL_PREROLL), 2);
    }
    if (!c.warnings) continue;
    EXPECT_EQ(log.Get(log.warnings).front(),
              c.play ? "write underflowed (system too slow?)" : "read overflowed (system too slow?)");
  }
}

TEST(Engine, PrerollSilenceThenFramesThenDrainAfterTheOutputDelay) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.OutDelayConst = 150;
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, p, log);
  rig.With([](TFakeCardScript& s) { s.hang = true; });  // hold the preroll until the frames are queued
  engine->PlayStart(200, 1200, false);                   // 200 ms -> 3 periods of 80 ms
  auto frames = Frames(pool, std::vector<int16_t>(640, 1000));
  engine->PlayPCMArray(frames.data(), 2);
  EXPECT_FALSE(engine->Drained());
  const auto started = std::chrono::steady_clock::now();
  rig.script->Release();
  ASSERT_TRUE(log.WaitFor([&] { return !log.plays.empty() && log.plays.back() == AUDIO_LEVEL_DRY_DRAINED; }));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(engine->Drained());
  engine->PlayStop();
  const auto plays = log.Get(log.plays);
  ASSERT_GE(plays.size(), 6u);
  EXPECT_EQ(std::vector<uint32_t>(plays.begin(), plays.begin() + 4),
            (std::vector<uint32_t>{AUDIO_LEVEL_PREROLL, AUDIO_LEVEL_PREROLL, AUDIO_LEVEL_PREROLL, 1000}));
  EXPECT_EQ(plays[4], AUDIO_LEVEL_DRY);
  EXPECT_GE(took, 150ms);
  rig.With([](TFakeCardScript& s) {
    ASSERT_GE(s.played.size(), 4u * 640);
    EXPECT_TRUE(std::all_of(s.played.begin(), s.played.begin() + 3 * 640, [](int16_t x) { return x == 0; }));
    EXPECT_TRUE(std::all_of(s.played.begin() + 3 * 640, s.played.begin() + 4 * 640, [](int16_t x) { return x == 1000; }));
  });
  EXPECT_EQ(engine->RoundToPlayPeriod(200), 240);
  EXPECT_EQ(engine->PlayPeriodsToMs(3), 240);
}

TEST(Engine, PlayQueueLimitDropsInStepsOfFive) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.OutDevice.clear();  // no device: frames are consumed by the clock alone
  TEventLog log;
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, p, rig.Factory());
  log.Wire(engine->Events());
  engine->SetClock([] { return 1000u; });  // frozen: nothing is consumed
  engine->Start();
  engine->PlayStart(0, 1200, false);  // 30 frames; with no preroll at most 32 queued
  EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{"No audio output (playback) device specified"});
  struct Step {
    int32_t batch, queued, dropped;
  } steps[] = {{30, 30, 0}, {10, 30, 10}, {6, 31, 15}, {3, 31, 18}, {2, 31, 20}, {1, 32, 20}};
  int32_t total = 0;
  for (const auto& s : steps) {
    auto frames = Frames(pool, std::vector<int16_t>(static_cast<size_t>(s.batch) * 320, 7));
    engine->PlayPCMArray(frames.data(), s.batch);
    total += s.batch;
    EXPECT_EQ(engine->QueuedFrames(), s.queued) << "after a batch of " << s.batch;
    EXPECT_EQ(pool.FreeList().Count(), 750 - s.queued);
  }
  int32_t first = -1, second = -1;
  engine->TakeDropCounters(first, second);
  EXPECT_EQ(first, 20);
  EXPECT_EQ(second, 0);
  engine->TakeDropCounters(first, second);
  EXPECT_EQ(first, 0);
  engine->PlayStop();
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

// The drops are the owner's to take: a stream that opens before it took
// them (the capture stream after the playback, or a play stream whose start
// came late) does not lose them.
TEST(Engine, PlayQueueDropsWaitForTheOwnerAcrossStreams) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  engine->PlayStart(0, 1200, false);  // at most 32 queued
  ASSERT_EQ(engine->Mode(), AUDIO_MODE_PLAY);
  auto frames = Frames(pool, std::vector<int16_t>(100 * 320, 7));
  engine->PlayPCMArray(frames.data(), 100);  // 68 or more too many: at least 70 go
  engine->PlayStop();
  engine->CaptStartBack();
  ASSERT_TRUE(log.WaitFor([&] { return log.opened == 2; }));
  int32_t first = -1, second = -1;
  engine->TakeDropCounters(first, second);
  EXPECT_GE(first, 70);
  EXPECT_LE(first, 100);
  EXPECT_EQ(second, 0);
  engine->Stop();
  EXPECT_TRUE(log.Get(log.errors).empty());
}

// Voice the engine has taken off its queue for a period when a stop comes
// goes unplayed and counts in the drops, as the voice the stop clears from
// the queue does: every frame handed over is played or counted. The stop
// comes between the take and the write, held there by the test's gates.
TEST(Engine, VoiceTakenForAPeriodAStopCutsCountsAsDropped) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, FakeParams(), rig.Factory());
  log.Wire(engine->Events());
  std::promise<int32_t> taken;
  std::promise<void> stopAsked;
  std::shared_future<void> asked = stopAsked.get_future().share();
  bool first = true;
  engine->SetPeriodTakenHook([&](int32_t frames) {
    if (!std::exchange(first, false)) return;
    taken.set_value(frames);
    asked.wait();
  });
  engine->Start();
  engine->PlayStart(0, 1200, false);
  ASSERT_EQ(engine->Mode(), AUDIO_MODE_PLAY);
  constexpr int32_t kSent = 6;
  auto frames = Frames(pool, std::vector<int16_t>(kSent * 320, 900));
  engine->PlayPCMArray(frames.data(), kSent, true);
  std::future<int32_t> took = taken.get_future();
  ASSERT_EQ(took.wait_for(kAudioWaitCeiling), std::future_status::ready);
  const int32_t inPeriod = took.get();
  std::thread owner([&] { engine->PlayStop(); });
  const bool pending = WaitUntil([&] { return engine->PlayStopPending(); });
  stopAsked.set_value();
  owner.join();
  ASSERT_TRUE(pending);
  EXPECT_GT(inPeriod, 0);
  int32_t dropped = -1, refused = -1;
  engine->TakeDropCounters(dropped, refused);
  const int32_t played = rig.With([](TFakeCardScript& s) {
    return static_cast<int32_t>(std::count_if(s.played.begin(), s.played.end(), [](int16_t x) { return x != 0; }) / 320);
  });
  EXPECT_EQ(played, 0);
  EXPECT_EQ(dropped, kSent) << inPeriod << " frames taken for the period the stop cut";
  EXPECT_EQ(pool.FreeList().Count(), 750);
  EXPECT_TRUE(log.Get(log.errors).empty());
}

// Without a device the frames go by the engine's clock, here the test's: it
// stands still until the test moves it, so each period's two frames go only
// when it has moved by a period. Then it runs: a period after the last
// frame the dry queue is reported drained, and again each period after.
// (Time that passed with nothing to play is not owed to later frames: a
// clock moved before the pass that emptied the queue had ended would be
// lost, hence the running clock for the last step.)
TEST(Engine, WithoutADevicePlayConsumesFramesByTheClock) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.OutDevice = u"ALSA:no such card";
  TEventLog log;
  std::atomic<uint32_t> now{1000};
  std::atomic<int64_t> runsSince{-1};  // steady milliseconds when it began to run
  const auto steadyMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, p, rig.Factory());
  log.Wire(engine->Events());
  engine->SetClock([&] {
    const int64_t since = runsSince.load();
    return now.load() + (since < 0 ? 0u : static_cast<uint32_t>(steadyMs() - since));
  });
  engine->Start();
  engine->PlayStart(0, 1200, false);
  EXPECT_EQ(log.Get(log.errors),
            std::vector<std::string>{"Output (playback) audio device not found: \"ALSA:no such card\""});
  auto frames = Frames(pool, std::vector<int16_t>(4 * 320, 5));
  engine->PlayPCMArray(frames.data(), 4);
  EXPECT_EQ(engine->QueuedFrames(), 4);
  // A period of 80 ms takes two frames of 40 ms.
  for (const int32_t left : {2, 0}) {
    now.fetch_add(80);
    const size_t periods = left == 2 ? 1 : 2;
    ASSERT_TRUE(log.WaitFor([&] { return log.plays.size() >= periods; }));
    EXPECT_EQ(log.Get(log.plays), std::vector<uint32_t>(periods, 0));
    EXPECT_EQ(engine->QueuedFrames(), left);
  }
  runsSince.store(steadyMs());
  ASSERT_TRUE(log.WaitFor([&] { return log.plays.back() == AUDIO_LEVEL_QUEUED && engine->Drained(); }));
  std::vector<uint32_t> plays = log.Get(log.plays);
  while (plays.size() > 3 && plays.back() == AUDIO_LEVEL_QUEUED) plays.pop_back();
  EXPECT_EQ(plays, (std::vector<uint32_t>{0, 0, AUDIO_LEVEL_QUEUED}));
  EXPECT_EQ(pool.FreeList().Count(), 750);
  engine->PlayStop();
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.opens; }), 0);
}

TEST(Engine, WrongModeRequestsAreRefusedWithTheirTexts) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  rig.With([](TFakeCardScript& s) { s.hang = true; });  // keep queued frames queued
  engine->PlayStart(0, 1200, false);
  auto frames = Frames(pool, std::vector<int16_t>(3 * 320, 1));
  engine->PlayPCMArray(frames.data(), 3);
  engine->CaptStart();
  engine->CaptStartBack();
  engine->CaptStop();
  EXPECT_GE(engine->QueuedFrames(), 1);  // a refused CaptStop leaves playback alone
  rig.script->Release();
  engine->PlayStop();
  engine->CaptStart();
  engine->PlayStart(0, 1200, false);
  engine->PlayStop();
  auto more = Frames(pool, std::vector<int16_t>(320, 1));
  engine->PlayPCMArray(more.data(), 1);
  engine->CaptStop();
  EXPECT_EQ(log.Get(log.errors), (std::vector<std::string>{
                                     "CaptStart: mode is PLAY; must be STOP or CAPT_BACK",
                                     "CaptStartBack: mode is PLAY; must be STOP or CAPT",
                                     "CaptStop: mode is PLAY; must be CAPT or CAPT_BACK",
                                     "PlayStart: mode is CAPT; must be STOP",
                                     "PlayStop: mode is CAPT; must be PLAY",
                                     "PlayPCMArray: mode is CAPT; must be PLAY",
                                 }));
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

TEST(Engine, MissingDevicesAndUnsetErrorHandler) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TZOLAudioParams p = FakeParams();
  p.InDevice.clear();
  TEventLog log;
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, p, rig.Factory());
  EXPECT_THROW(engine->Start(), Exception);  // required events missing
  EXPECT_THROW(engine->DoError("boom"), Exception);
  log.Wire(engine->Events());
  engine->Start();
  engine->CaptStart();
  EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{"No audio input (capture) device specified."});
  EXPECT_TRUE(log.WaitFor([&] { return log.captures.size() >= 2; }));  // ticks with level 0
  engine->CaptStop();
  TFakeRig none;
  auto factory = [s = none.script](const std::string&) {
    return std::make_unique<TFakeSoundCard>(s, std::vector<std::u16string>{}, std::vector<std::u16string>{});
  };
  TEventLog log2;
  auto empty = FakeEngine(factory, pool, FakeParams(), log2);
  empty->CaptStartBack();
  empty->Stop();
  empty->PlayStart(0, 0, false);
  empty->Stop();
  EXPECT_EQ(log2.Get(log2.errors), (std::vector<std::string>{"No any available input (capture) audio devices",
                                                             "No any available output (playback) audio devices"}));
}

// A driver that never returns: the stop request times out, destruction reports
// the engine as not responding once and leaves the thread with what it uses.
TEST(Engine, HungDriverTimesOutAndIsLeftBehindSafely) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = std::make_unique<TZOLAudioPA>(0, "", pool, FakeParams(), rig.Factory());
  log.Wire(engine->Events());
  engine->Start();
  engine->CaptStartBack();
  ASSERT_TRUE(log.WaitFor([&] { return log.captures.size() >= 2; }));
  rig.With([](TFakeCardScript& s) { s.hang = true; });
  // Stopped while the read hangs: a stop posted before would be served.
  ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.transferHung; }));
  engine->CaptStop();  // waits 3 x 80 + 1500 + 20 ms
  EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{"HW_STOP_CAPT: timeout: 1760"});
  EXPECT_TRUE(engine->DeviceFailed());
  EXPECT_EQ(engine->QueuedFrames(), 0);
  engine.reset();
  EXPECT_EQ(log.Get(log.notResponding), 1);
  const size_t capturesBefore = log.Get(log.captures).size();
  rig.script->Release();  // the driver returns: the left thread closes its stream and ends
  // The card goes with the last thread that holds the core.
  ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.cards == 0; }));
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.closes; }), 1);
  EXPECT_EQ(log.Get(log.captures).size(), capturesBefore);  // no event after it was left
  EXPECT_EQ(log.Get(log.notResponding), 1);
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

TEST(Engine, DeviceFailedAbortsABlockedRead) {
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  engine->CaptStartBack();
  rig.With([](TFakeCardScript& s) { s.hang = true; });
  ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.transferHung; }));
  engine->SetDeviceFailed(true);
  EXPECT_TRUE(log.WaitFor([&] { return !log.errors.empty(); }));
  EXPECT_EQ(log.Get(log.errors).front(), "Pa_ReadStream: " + PaErrorText(paUnanticipatedHostError));
  EXPECT_GE(rig.With([](TFakeCardScript& s) { return s.aborts; }), 1);
  rig.script->Release();
  engine->SetDeviceFailed(false);
  engine->CaptStop();
  EXPECT_FALSE(engine->DeviceFailed());
}

// --- a driver that hangs in the abort or the open ------------------------------

namespace {

// A call on a thread of its own, for calls that must return while the fake
// driver still hangs: Returned() waits for it with a generous ceiling. The
// destructor opens every gate of the card first, so that a call that does
// wait for the driver still ends (and is joined).
class TCallOff {
 public:
  TCallOff(TFakeRig& rig, std::function<void()> call)
      : rig_(rig), done_(std::async(std::launch::async, std::move(call))) {}
  ~TCallOff() { rig_.script->Release(); }
  TCallOff(const TCallOff&) = delete;
  TCallOff& operator=(const TCallOff&) = delete;
  bool Returned() { return done_.wait_for(kAudioWaitCeiling) == std::future_status::ready; }

 private:
  TFakeRig& rig_;
  std::future<void> done_;
};

// The threads of this process that carry the name (what the system lists;
// a list read while another thread ends may miss one: ThreadsNamedBecome
// waits for a count).
int ThreadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

bool ThreadsNamedBecome(const std::string& name, int count) {
  return WaitUntil([&] { return ThreadsNamed(name) == count; });
}

// The request wait for one test; the binary's long wait comes back after it.
class TRequestWait {
 public:
  explicit TRequestWait(uint32_t ms) { SetAudioRequestWaitMs(ms); }
  ~TRequestWait() { SetAudioRequestWaitMs(kEventWaitMs); }
  TRequestWait(const TRequestWait&) = delete;
  TRequestWait& operator=(const TRequestWait&) = delete;
};

// For one test, the device choice waits the usual ceiling of its own: the
// short request wait then cuts only the acknowledgement, which the test
// holds in the driver, and never a choice that must be made.
class TChoiceMustCome {
 public:
  TChoiceMustCome() { SetAudioChoiceWaitMs(kEventWaitMs); }
  ~TChoiceMustCome() { SetAudioChoiceWaitMs(0); }
  TChoiceMustCome(const TChoiceMustCome&) = delete;
  TChoiceMustCome& operator=(const TChoiceMustCome&) = delete;
};

// An engine in background capture whose third read waits in the driver, on a
// card whose abort hangs until the gates open; null when the read never came.
std::unique_ptr<TZOLAudioPA> EngineWaitingInARead(TFakeRig& rig, TZxPoolBuffers& pool, TEventLog& log) {
  rig.With([](TFakeCardScript& s) {
    s.capture.assign(8000, 100);
    s.holdCaptureAt = 0;
    s.abortHang = true;
  });
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  engine->CaptStartBack();
  if (!HoldCaptureAt(rig, 2 * 640)) return nullptr;
  return engine;
}

// What a failed read reports (an aborted one fails so too).
const std::string kReadFailed = "Pa_ReadStream: " + PaErrorText(paUnanticipatedHostError);

}  // namespace

// The owner's device-failed flag returns at once while the driver hangs in
// the abort and the engine thread in a read; one aborter serves every ask,
// clearing the flag cancels nothing, and the read ends when the abort does.
TEST(Engine, DeviceFailedReturnsWhileTheDriverHangsInTheAbort) {
  ASSERT_TRUE(ThreadsNamedBecome("audio abort", 0));  // none left from an earlier test
  TFakeRig rig;
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = EngineWaitingInARead(rig, pool, log);
  ASSERT_TRUE(engine);
  ASSERT_GT(engine->QueuedFrames(), 0);

  TCallOff call(rig, [&] { engine->SetDeviceFailed(true); });
  ASSERT_TRUE(call.Returned());
  EXPECT_TRUE(engine->DeviceFailed());
  EXPECT_EQ(engine->QueuedFrames(), 0);
  ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.abortsHeld == 1; }));
  EXPECT_EQ(ThreadsNamed("audio abort"), 1);

  for (int i = 0; i < 20; ++i) {
    engine->SetDeviceFailed(false);
    engine->SetDeviceFailed(true);
  }
  engine->SetDeviceFailed(false);
  EXPECT_FALSE(engine->DeviceFailed());
  EXPECT_EQ(ThreadsNamed("audio abort"), 1);
  rig.With([](TFakeCardScript& s) {
    EXPECT_EQ(s.abortsHeld, 1);
    EXPECT_EQ(s.aborts, 0);
    EXPECT_TRUE(s.heldRead);
  });

  rig.script->Release();  // the abort returns, and so does the read
  ASSERT_TRUE(log.WaitFor([&] { return !log.errors.empty() && log.opened >= 2; }));  // read failed, reopened
  EXPECT_TRUE(ThreadsNamedBecome("audio abort", 0));
  engine->CaptStop();
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
  EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{kReadFailed});
  EXPECT_EQ(log.Get(log.closed), 2);
  // The asks while it hung did not abort the stream again: the abort and the
  // engine's own on the failed stream.
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.aborts; }), 2);
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

// Destruction while the abort hangs returns, reports the engine as not
// responding, and leaves the threads with the core: when the driver lets
// go, the stream is closed, nothing is reopened or reported, and the card
// (the sound library) goes with the last thread. The engine thread hangs in
// the driver's read, or has its read fail and waits for the aborted stream.
TEST(Engine, DestroyedWhileTheDriverHangsInTheAbort) {
  for (const bool readFails : {false, true}) {
    SCOPED_TRACE(readFails ? "engine thread waits for the aborted stream" : "engine thread in the read");
    TFakeRig rig;
    TZxPoolBuffers pool(1281, 750);
    TEventLog log;
    auto engine = EngineWaitingInARead(rig, pool, log);
    ASSERT_TRUE(engine);
    TCallOff fail(rig, [&] { engine->SetDeviceFailed(true); });
    ASSERT_TRUE(fail.Returned());
    ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.abortsHeld == 1; }));
    if (readFails) {
      rig.With([](TFakeCardScript& s) {
        s.errors.push_back(paUnanticipatedHostError);
        s.holdCaptureAt = SIZE_MAX;
        s.changed.notify_all();
      });
      ASSERT_TRUE(log.WaitFor([&] { return !log.errors.empty(); }));
    }

    TCallOff destroy(rig, [&] { engine.reset(); });
    ASSERT_TRUE(destroy.Returned());
    EXPECT_EQ(log.Get(log.notResponding), 1);
    const size_t captures = log.Get(log.captures).size();
    rig.With([](TFakeCardScript& s) {
      EXPECT_EQ(s.abortsHeld, 1);  // still hung
      EXPECT_EQ(s.cards, 1);
      EXPECT_EQ(s.closes, 0);
    });

    rig.script->Release();
    ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.cards == 0; }));
    rig.With([](TFakeCardScript& s) {
      EXPECT_EQ(s.aborts, 2);  // the hung one, then the engine thread's own on its way out
      EXPECT_EQ(s.closes, 1);
      EXPECT_EQ(s.opens, 1);
    });
    EXPECT_EQ(log.Get(log.captures).size(), captures);
    EXPECT_EQ(log.Get(log.errors).size(), readFails ? 1u : 0u);
    EXPECT_EQ(log.Get(log.notResponding), 1);
    EXPECT_EQ(pool.FreeList().Count(), 750);
  }
}

// The engine thread holds the card while a driver opens a stream; a start
// request waits for the card no longer than a request's wait, then fails
// as timed out with the mode left alone. Once the driver returns, the same
// request succeeds.
TEST(Engine, StartRequestsWaitForAHungOpenNoLongerThanARequest) {
  struct Case {
    const char* request;
    std::function<void(TZOLAudioPA&)> start;
    uint8_t mode;
  } cases[] = {
      {"HW_START_PLAY", [](TZOLAudioPA& e) { e.PlayStart(0, 1200, false); }, AUDIO_MODE_PLAY},
      {"HW_START_CAPT", [](TZOLAudioPA& e) { e.CaptStart(); }, AUDIO_MODE_CAPT},
      {"HW_START_CAPT_BACK", [](TZOLAudioPA& e) { e.CaptStartBack(); }, AUDIO_MODE_CAPT_BACK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    TFakeRig rig;
    TZxPoolBuffers pool(1281, 750);
    TEventLog log;
    auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
    engine->CaptStartBack();
    ASSERT_TRUE(log.WaitFor([&] { return log.captures.size() >= 2; }));
    rig.With([](TFakeCardScript& s) {
      s.errors.push_back(paUnanticipatedHostError);
      s.openHang = true;
    });
    // The read fails and the engine thread's reopen hangs in the driver.
    ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.openHeld; }));
    engine->CaptStop();  // the failed stream is gone: nothing to ask the thread
    {
      TRequestWait wait(200);
      TCallOff call(rig, [&] { c.start(*engine); });
      ASSERT_TRUE(call.Returned());
      EXPECT_TRUE(rig.With([](TFakeCardScript& s) { return s.openHeld; }));
      EXPECT_EQ(log.Get(log.errors),
                (std::vector<std::string>{kReadFailed, std::string(c.request) + ": timeout: 200"}));
      EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
      EXPECT_TRUE(engine->DeviceFailed());
    }
    // The open returns; in STOP the thread closes that stream.
    ASSERT_TRUE(log.WaitFor([&] { return log.closed >= 2; }));
    c.start(*engine);
    EXPECT_EQ(engine->Mode(), c.mode);
    EXPECT_FALSE(engine->DeviceFailed());
    ASSERT_TRUE(log.WaitFor([&] { return log.opened >= 3; }));
    engine->Stop();
    EXPECT_EQ(log.Get(log.errors).size(), 2u);
    EXPECT_EQ(pool.FreeList().Count(), 750);
  }
}

// --- a driver that hangs in the device choice ----------------------------------

namespace {

// An engine on the rig's card, started, that starts the sound library again
// before every device choice (or only lists the devices, without reinit).
std::unique_ptr<TZOLAudioPA> ReinitEngine(TFakeRig& rig, TZxPoolBuffers& pool, TEventLog& log, bool reinit = true) {
  TZOLAudioParams p = FakeParams();
  p.ReinitAudioEngine = reinit;
  return FakeEngine(rig.Factory(), pool, p, log);
}

}  // namespace

// A start request chooses the device first: with ReinitAudioEngine on the
// sound library is ended and started again, and the devices are always
// listed anew; a driver can hang in either. The request still returns
// within its wait, failed as timed out with the mode left alone, and so
// does one more while the driver still hangs (no second chooser). When the
// driver returns, the two choices are made, each restart reported though
// nobody waits for it any more (the hung one's failure, in one case), and
// the next request works.
TEST(Engine, StartRequestsWaitForAHungDeviceChoiceNoLongerThanARequest) {
  ASSERT_TRUE(ThreadsNamedBecome("audio devices", 0));  // none left from an earlier test
  struct Case {
    const char* request;
    bool reinit;  // hangs in the restart; else in the device listing
    int restartError;  // the hung restart then fails with it
    std::function<void(TZOLAudioPA&)> start;
    uint8_t mode;
  } cases[] = {
      {"HW_START_PLAY", true, 0, [](TZOLAudioPA& e) { e.PlayStart(0, 1200, false); }, AUDIO_MODE_PLAY},
      {"HW_START_CAPT_BACK", true, 0, [](TZOLAudioPA& e) { e.CaptStartBack(); }, AUDIO_MODE_CAPT_BACK},
      {"HW_START_CAPT", false, 0, [](TZOLAudioPA& e) { e.CaptStart(); }, AUDIO_MODE_CAPT},
      {"HW_START_PLAY", true, paNoDevice, [](TZOLAudioPA& e) { e.PlayStart(0, 1200, false); }, AUDIO_MODE_PLAY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << (c.reinit ? " hung in the restart" : " hung in the listing")
                                    << (c.restartError != 0 ? ", which then fails" : ""));
    TFakeRig rig;
    rig.With([&](TFakeCardScript& s) {
      (c.reinit ? s.reinitHang : s.enumerateHang) = true;
      s.reinitError = c.restartError;
    });
    TZxPoolBuffers pool(1281, 750);
    TEventLog log;
    auto engine = ReinitEngine(rig, pool, log, c.reinit);
    const std::string timedOut = std::string(c.request) + ": timeout: 200";
    {
      TRequestWait wait(200);
      TCallOff first(rig, [&] { c.start(*engine); });
      ASSERT_TRUE(first.Returned());
      EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{timedOut});
      ASSERT_TRUE(WaitScript(rig, [&](TFakeCardScript& s) { return c.reinit ? s.reinitHeld : s.enumerateHeld; }));
      EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
      EXPECT_TRUE(engine->DeviceFailed());
      TCallOff second(rig, [&] { c.start(*engine); });
      ASSERT_TRUE(second.Returned());
      EXPECT_EQ(log.Get(log.errors), (std::vector<std::string>{timedOut, timedOut}));
      EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
      EXPECT_EQ(log.Get(log.reinitialised), 0);
      EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.opens; }), 0);
      EXPECT_TRUE(ThreadsNamedBecome("audio devices", 1));
    }
    // The gates are open: the restart that hung completes (or fails), then
    // the second request's.
    std::vector<std::string> errors{timedOut, timedOut};
    if (c.restartError != 0) errors.push_back(PaErrorText(c.restartError));
    const int late = c.reinit ? (c.restartError != 0 ? 1 : 2) : 0;
    ASSERT_TRUE(log.WaitFor([&] { return log.reinitialised == late && log.errors.size() == errors.size(); }));
    ASSERT_TRUE(WaitScript(rig, [&](TFakeCardScript& s) { return s.reinits == late; }));
    const int restarts = c.reinit ? late + 1 : 0;
    c.start(*engine);
    EXPECT_EQ(engine->Mode(), c.mode);
    EXPECT_FALSE(engine->DeviceFailed());
    ASSERT_TRUE(log.WaitFor([&] { return log.opened == 1; }));
    EXPECT_EQ(log.Get(log.reinitialised), restarts);
    engine->Stop();
    EXPECT_EQ(log.Get(log.errors), errors);
    EXPECT_EQ(pool.FreeList().Count(), 750);
    EXPECT_TRUE(ThreadsNamedBecome("audio devices", 0));
  }
}

// A sound library that fails to start again fails the request that asked
// for it, on the owner's thread as a direct call would, with nothing
// opened and the mode left alone; the next request starts it.
TEST(Engine, AFailedRestartReachesTheRequest) {
  TFakeRig rig;
  rig.With([](TFakeCardScript& s) { s.reinitError = paNoDevice; });
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = ReinitEngine(rig, pool, log);
  EXPECT_THROW(
      {
        try {
          engine->PlayStart(0, 1200, false);
        } catch (const EPortAudioException& e) {
          EXPECT_EQ(std::string(e.what()), PaErrorText(paNoDevice));
          throw;
        }
      },
      EPortAudioException);
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
  EXPECT_EQ(log.Get(log.reinitialised), 0);
  engine->PlayStart(0, 1200, false);
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_PLAY);
  ASSERT_TRUE(log.WaitFor([&] { return log.opened == 1; }));
  EXPECT_EQ(log.Get(log.reinitialised), 1);
  engine->PlayStop();
  EXPECT_TRUE(log.Get(log.errors).empty());
}

// Destruction while the driver hangs in the restart returns, and leaves
// the device choice with the core: when the driver lets go, nothing is
// reported and the card (the sound library) goes with that thread.
TEST(Engine, DestroyedWhileTheDriverHangsInTheDeviceChoice) {
  ASSERT_TRUE(ThreadsNamedBecome("audio devices", 0));
  TFakeRig rig;
  rig.With([](TFakeCardScript& s) { s.reinitHang = true; });
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = ReinitEngine(rig, pool, log);
  {
    TRequestWait wait(200);
    TCallOff start(rig, [&] { engine->PlayStart(0, 1200, false); });
    ASSERT_TRUE(start.Returned());
    ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.reinitHeld; }));
    TCallOff destroy(rig, [&] { engine.reset(); });
    ASSERT_TRUE(destroy.Returned());
    rig.With([](TFakeCardScript& s) {
      EXPECT_TRUE(s.reinitHeld);  // still hung
      EXPECT_EQ(s.cards, 1);
    });
    EXPECT_TRUE(ThreadsNamedBecome("audio devices", 1));
  }
  ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.cards == 0; }));
  EXPECT_TRUE(ThreadsNamedBecome("audio devices", 0));
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.reinits; }), 1);
  EXPECT_EQ(log.Get(log.reinitialised), 0);
  EXPECT_EQ(log.Get(log.errors), std::vector<std::string>{"HW_START_PLAY: timeout: 200"});
  EXPECT_EQ(pool.FreeList().Count(), 750);
}

// --- requests left to a thread held in the driver --------------------------------

// The engine thread is held in a capture read while the owner stops the
// capture and makes further requests, all of which miss their waits. Once
// the read returns, the thread carries out what was left as the owner
// posted it and ends where the last request put it: a stop cancels the
// start before it that the thread had not taken (no stream is opened for
// it), a start still standing is served, and the mode is the owner's.
TEST(Engine, RequestsLeftWhileTheThreadIsHeldEndWhereTheLastOnePutsIt) {
  struct Case {
    const char* name;
    std::function<void(TZOLAudioPA&)> requests;  // after the capture stop
    std::vector<std::string> timedOut;           // besides the capture stop
    uint8_t mode;
    std::vector<std::string> streams;  // opened and closed once the read returns
  } cases[] = {
      {"play start, play stop, background capture start",
       [](TZOLAudioPA& e) {
         e.PlayStart(0, 1200, false);
         e.PlayStop();
         e.CaptStartBack();
       },
       {"HW_START_PLAY", "HW_START_CAPT_BACK"}, AUDIO_MODE_CAPT_BACK, {"close", "in"}},
      {"capture start, capture stop",
       [](TZOLAudioPA& e) {
         e.CaptStart();
         e.CaptStop();
       },
       {"HW_START_CAPT"}, AUDIO_MODE_STOP, {"close"}},
      {"play start, stop",
       [](TZOLAudioPA& e) {
         e.PlayStart(0, 1200, false);
         e.Stop();
       },
       {"HW_START_PLAY"}, AUDIO_MODE_STOP, {"close"}},
      {"background capture start, capture start",
       [](TZOLAudioPA& e) {
         e.CaptStartBack();
         e.CaptStart();
       },
       {"HW_START_CAPT_BACK"}, AUDIO_MODE_CAPT, {"close", "in"}},
      {"capture start, background capture start",
       [](TZOLAudioPA& e) {
         e.CaptStart();
         e.CaptStartBack();
       },
       {"HW_START_CAPT"}, AUDIO_MODE_CAPT_BACK, {"close", "in"}},
      {"play start", [](TZOLAudioPA& e) { e.PlayStart(0, 1200, false); }, {"HW_START_PLAY"}, AUDIO_MODE_PLAY,
       {"close", "out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeRig rig;
    rig.With([](TFakeCardScript& s) { s.capture.assign(8000, 100); });
    TZxPoolBuffers pool(1281, 750);
    TEventLog log;
    auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
    engine->CaptStartBack();
    ASSERT_TRUE(HoldCaptureAt(rig, 2 * 640));

    engine->CaptStop();  // waits 3 x 80 + 1500 + 20 ms
    std::vector<std::string> errors{"HW_STOP_CAPT: timeout: 1760"};
    {
      TRequestWait wait(200);
      TChoiceMustCome choice;
      c.requests(*engine);
    }
    for (const std::string& r : c.timedOut) errors.push_back(r + ": timeout: 200");
    EXPECT_EQ(log.Get(log.errors), errors);
    EXPECT_EQ(engine->Mode(), c.mode);
    const size_t before = log.Get(log.streams).size();

    rig.script->Release();
    // Caught up: a stream was closed or opened, and the reports go on after it.
    ASSERT_TRUE(log.WaitFor([&] { return log.streams.size() > before && log.reportsSinceStreams >= 3; }));
    const std::vector<std::string> streams = log.Get(log.streams);
    EXPECT_EQ(std::vector<std::string>(streams.begin() + static_cast<std::ptrdiff_t>(before), streams.end()),
              c.streams);
    EXPECT_EQ(engine->Mode(), c.mode);
    EXPECT_EQ(log.Get(log.errors), errors);
    // The period the held read brought back is captured audio for a
    // capture mode only: nothing else queues it, let alone plays it.
    if (c.mode == AUDIO_MODE_STOP) {
      EXPECT_EQ(engine->QueuedFrames(), 0);
    } else if (c.mode == AUDIO_MODE_PLAY) {
      const std::vector<int16_t> played = rig.With([](TFakeCardScript& s) { return s.played; });
      EXPECT_EQ(std::count(played.begin(), played.end(), 0), static_cast<std::ptrdiff_t>(played.size()));
    }

    // The requests work as before once the thread has caught up.
    engine->Stop();
    engine->CaptStartBack();
    EXPECT_EQ(engine->Mode(), AUDIO_MODE_CAPT_BACK);
    EXPECT_FALSE(engine->DeviceFailed());
    engine->Stop();
    EXPECT_EQ(engine->Mode(), AUDIO_MODE_STOP);
    EXPECT_EQ(log.Get(log.errors), errors);
    engine.reset();
    EXPECT_EQ(pool.FreeList().Count(), 750);
  }
}

// A start whose stream the driver starts only after the request missed its
// wait: the owner's stop finds no stream open yet, and its next start is
// left to the thread too. The thread closes the late stream before it opens
// the next one, which it reports, so no stream is ever replaced unclosed.
TEST(Engine, AStreamStartedLateIsClosedBeforeTheNextStartsOpen) {
  TFakeRig rig;
  rig.With([](TFakeCardScript& s) { s.startHang = true; });
  TZxPoolBuffers pool(1281, 750);
  TEventLog log;
  auto engine = FakeEngine(rig.Factory(), pool, FakeParams(), log);
  {
    TRequestWait wait(200);
    TChoiceMustCome choice;
    engine->CaptStartBack();
    ASSERT_TRUE(WaitScript(rig, [](TFakeCardScript& s) { return s.startHeld; }));
    engine->CaptStop();  // the thread has taken the start: nothing to cancel, no stream to stop
    engine->PlayStart(0, 1200, false);
  }
  EXPECT_EQ(log.Get(log.errors),
            (std::vector<std::string>{"HW_START_CAPT_BACK: timeout: 200", "HW_START_PLAY: timeout: 200"}));
  rig.script->Release();
  ASSERT_TRUE(log.WaitFor(
      [&] { return !log.streams.empty() && log.streams.back() == "out" && log.reportsSinceStreams >= 3; }));
  EXPECT_EQ(log.Get(log.streams), (std::vector<std::string>{"in", "close", "out"}));
  EXPECT_EQ(engine->Mode(), AUDIO_MODE_PLAY);
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.closes; }), 1);
  engine->Stop();
  EXPECT_EQ(rig.With([](TFakeCardScript& s) { return s.closes; }), 2);
  EXPECT_EQ(log.Get(log.errors).size(), 2u);
  engine.reset();
  EXPECT_EQ(pool.FreeList().Count(), 750);
}
