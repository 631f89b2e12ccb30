// A client far behind the server with short overs: the voice queue's bound
// drops the oldest voice on the protocol thread while the manager takes the
// queue on its own. Every burst the manager starts must end, and nothing it
// takes as voice may be anything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

// The engine double, counting the bursts the manager started (it empties
// the play queue at each).
class TBurstCountingAudio : public TFakeAudio {
 public:
  using TFakeAudio::TFakeAudio;
  void ClearPlayQueue() override {
    TFakeAudio::ClearPlayQueue();
    ++bursts_;
  }
  std::atomic<int32_t> bursts_{0};
};

// The protocol side: bursts of three frames, each frame a pool buffer taken
// as soon as one is free (what it holds does not matter here), a notice
// after each burst as the protocol posts. It pushes far faster than the
// manager plays bursts.
class TShortBursts {
 public:
  explicit TShortBursts(TZOLManager& m) : m_(m) {}
  // Pushes n bursts; false when the pool stayed empty for a long while.
  bool Push(int32_t n) {
    TZOLQueueFlat& q = m_.VoiceQueue();
    for (int32_t i = 0; i < n; ++i) {
      if (!q.PushPlayStart(Talker(u"5"))) return false;
      for (int f = 0; f < 3; ++f) {
        void* frame = nullptr;
        if (!WaitUntil([&] { return m_.Pool().FreeList().PopMany(&frame, 1) == 1; })) return false;
        if (!q.PushPlayData(frame)) {
          m_.Pool().ReleaseBuffer(frame);
          return false;
        }
      }
      if (!q.PushPlayStop({220, 120, 0, 0})) return false;
      m_.NetworkEvents().OnPlayData();
    }
    return true;
  }

 private:
  TZOLManager& m_;
};

// The scripted card as the real engine's one device, at 8000 Hz, one frame
// a period.
void OnTheCard(TZOLSetupData& s) {
  s.Audio.InDevice = s.Audio.OutDevice = u"card";
  s.Audio.InSampleRate = s.Audio.OutSampleRate = 8000;
  s.Audio.InFactor = s.Audio.OutFactor = 1;
}

// The frames the dropped-voice lines of the log count, all lines together.
int32_t CountedDropped(TManagerRig& rig) {
  int32_t counted = 0;
  const std::u16string prefix = u"WARNING: Received voice dropped: ";
  for (const std::u16string& line : rig.Lines()) {
    if (line.starts_with(prefix)) counted += std::stoi(EncodeUtf8(line.substr(prefix.size())));
  }
  return counted;
}

// The frames the card played that were not silence (one frame a period).
int32_t PlayedFrames(TFakeCardScript& script) {
  int32_t played = 0;
  std::lock_guard<std::mutex> g(script.lock);
  for (size_t at = 0; at + 320 <= script.played.size(); at += 320)
    if (std::any_of(&script.played[at], &script.played[at] + 320, [](int16_t v) { return v != 0; })) ++played;
  return played;
}

}  // namespace

// The manager is held until far more than the bound has come, then takes the
// queue while 3-frame bursts keep coming, each of whose frames drops the
// oldest waiting one. It plays on, every reception it starts ends (its
// stop is never taken for voice), the client comes to rest, and the voice
// it could not play is counted in the log.
TEST(VoiceBound, ShortBurstsBeyondTheBoundEndEveryReception) {
  std::mutex lock;
  std::condition_variable wake;
  bool held = false, open = false;
  TManagerRig rig(
      [](TZOLSetupData& s) { s.Server.Work.RxTxHookScript.clear(); }, 0, 0, nullptr, nullptr, 5,
      [](TManagerRig& r, TZOLManager& m, TZOLManagerWorkers& w) {
        auto audio = std::make_unique<TBurstCountingAudio>(m, r.order);
        r.audio = audio.get();
        w.Audio = std::move(audio);
      });
  const auto release = [&] {
    std::lock_guard<std::mutex> g(lock);
    open = true;
    wake.notify_all();
  };
  rig.probe = [&] {
    std::unique_lock<std::mutex> g(lock);
    held = true;
    wake.notify_all();
    wake.wait(g, [&] { return open; });
  };
  rig.StartLoggedIn();
  rig.m->NetworkEvents().OnServerKeepAlive();
  {
    std::unique_lock<std::mutex> g(lock);
    ASSERT_TRUE(wake.wait_for(g, std::chrono::seconds(120), [&] { return held; }));
  }
  TShortBursts server(*rig.m);
  ASSERT_TRUE(server.Push(TZOLManager::kVoiceLimitFrames));
  ASSERT_GT(rig.m->VoiceQueue().Count(), TZOLManager::kVoiceLimitFrames);
  // Bursts keep coming, each frame dropping the oldest, until the manager
  // has started 5000 of them.
  auto* audio = static_cast<TBurstCountingAudio*>(rig.audio);
  bool pushed = true;
  std::thread protocol([&] {
    while (pushed && audio->bursts_ < 5000) pushed = server.Push(1);
  });
  release();
  protocol.join();
  EXPECT_TRUE(pushed) << "a push was refused: the queue was not bounded";
  ASSERT_TRUE(WaitUntil([&] { return rig.m->VoiceQueue().Count() == 0 && rig.AtRest(); })) << rig.Describe();
  EXPECT_GT(rig.rxStarted, 0);
  EXPECT_EQ(rig.rxStarted, rig.rxStopped);
  ASSERT_TRUE(WaitUntil([&] { return rig.HasTally(u"WARNING: Received voice dropped: "); })) << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// The voice the client could not play is counted in the one line whichever
// bound dropped it: the voice queue's, or the engine's play-queue limit
// behind it (the manager hands the engine a whole backlog at once). What
// the lines count and what the card played add up to the burst.
TEST(VoiceBound, TheDroppedVoiceLineCountsTheEnginesDropsToo) {
  constexpr int32_t kFrames = 1000;
  auto script = std::make_shared<TFakeCardScript>();
  TManagerRig rig(
      OnTheCard, 0, 0, nullptr, nullptr, 5, RealEngineOn(script));
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"5"), kFrames);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && rig.AtRest(); })) << rig.Describe();
  rig.Stop();
  const int32_t counted = CountedDropped(rig), played = PlayedFrames(*script);
  EXPECT_GT(played, 0);
  EXPECT_EQ(counted + played, kFrames) << counted << " counted, " << played << " played";
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

namespace {

// Bursts as the protocol queues them when voice comes faster than real
// time: each frame a pool buffer holding voice (never silence), a notice
// after each start, frame batch and stop. Counts the frames it queued.
class TVoiceSender {
 public:
  explicit TVoiceSender(TZOLManager& m) : m_(m) {}
  // False when the pool stayed empty for a long while or a push was refused.
  bool Burst(const char16_t* talker, int32_t frames) {
    TZOLQueueFlat& q = m_.VoiceQueue();
    if (!q.PushPlayStart(Talker(talker))) return false;
    m_.NetworkEvents().OnPlayStart();
    for (int32_t f = 0; f < frames; ++f) {
      void* frame = nullptr;
      if (!WaitUntil([&] { return m_.Pool().FreeList().PopMany(&frame, 1) == 1; })) return false;
      std::fill_n(static_cast<int16_t*>(frame), TZOLManager::kFrameSamples, int16_t{1500});
      if (!q.PushPlayData(frame)) {
        m_.Pool().ReleaseBuffer(frame);
        return false;
      }
      ++sent;
    }
    m_.NetworkEvents().OnPlayData();
    if (!q.PushPlayStop({static_cast<uint32_t>(frames * 40), static_cast<uint32_t>(frames * 40), 0, 0})) return false;
    m_.NetworkEvents().OnPlayStop();
    return true;
  }
  int32_t sent = 0;

 private:
  TZOLManager& m_;
};

struct TBurstShape {
  const char* name;
  int32_t bursts;
  int32_t frames;
  bool held;        // all queued before the manager takes any
};

}  // namespace

// However the voice comes, faster than real time, every frame the client
// receives is either played or counted in the dropped-voice line: dropped
// by the voice queue's bound, by the engine's play-queue limit, or cleared
// from the engine's queue when the next burst starts.
TEST(VoiceBound, EveryFrameReceivedIsPlayedOrCountedDropped) {
  const TBurstShape shapes[] = {
      {"ten one-second bursts at once", 10, 25, true},
      {"a storm of short bursts", 400, 3, false},
      {"bursts of a second and a half taken as they come", 12, 37, false},
  };
  for (const TBurstShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto script = std::make_shared<TFakeCardScript>();
    TGate gate;
    TManagerRig rig(
        OnTheCard, 0, 0, nullptr, nullptr, 5, RealEngineOn(script));
    const TGate::TOpenAtEnd opener{gate};
    if (shape.held) rig.probe = [&] { gate.Wait(); };
    rig.StartLoggedIn();
    TVoiceSender server(*rig.m);
    if (shape.held) {
      rig.m->NetworkEvents().OnServerKeepAlive();
      ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
    }
    for (int32_t b = 0; b < shape.bursts; ++b)
      ASSERT_TRUE(server.Burst(u"5", shape.frames));
    gate.Open();
    ASSERT_TRUE(WaitUntil([&] {
      return rig.m->VoiceQueue().Count() == 0 && rig.rxStopped > 0 && rig.rxStopped == rig.rxStarted && rig.AtRest();
    })) << rig.Describe();
    rig.Stop();
    const int32_t counted = CountedDropped(rig), played = PlayedFrames(*script);
    EXPECT_GT(played, 0);
    EXPECT_EQ(counted + played, server.sent) << counted << " counted, " << played << " played";
    EXPECT_EQ(rig.LeftAfterStop(), "");
  }
}

// The bound drops the oldest voice between the manager's look at the head
// of the queue and its take: the take stays within the run it looked at,
// and what follows that run (the burst's end, the next burst) is never
// taken for voice. The drop is made at that very point by the protocol's
// side, held there by two gates.
TEST(VoiceBound, ADropBetweenTheManagersLookAndTakeTakesNothingBeyondTheRun) {
  TGate held, looked, dropped;
  TManagerRig rig;
  const TGate::TOpenAtEnd openHeld{held}, openLooked{looked}, openDropped{dropped};
  rig.probe = [&] { held.Wait(); };
  bool fired = false;
  rig.m->SetVoiceLookHook([&](uint8_t kind, int32_t run) {
    if (fired || kind != kQueueFlatPlayData || run != 3) return;
    fired = true;
    looked.Open();
    dropped.Wait();
  });
  rig.StartLoggedIn();
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return held.Waiting(); }));
  // A 3-frame burst, then one that brings the voice waiting up to the bound.
  PushBurst(*rig.m, Talker(u"5"), 3);
  PushBurst(*rig.m, Talker(u"5"), TZOLManager::kVoiceLimitFrames - 3, false);
  ASSERT_EQ(rig.m->VoiceQueue().Count(), TZOLManager::kVoiceLimitFrames + 3);
  std::thread protocol([&] {
    looked.Wait();
    PushFrames(*rig.m, 1);  // one over the bound: the first burst's first frame goes
    dropped.Open();
  });
  rig.m->NetworkEvents().OnPlayStart();
  held.Open();
  protocol.join();
  rig.m->VoiceQueue().PushPlayStop({});
  rig.m->NetworkEvents().OnPlayStop();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->VoiceQueue().Count() == 0 && rig.rxStopped > 0 && rig.AtRest(); }))
      << rig.Describe();
  EXPECT_TRUE(fired);
  EXPECT_EQ(rig.rxStarted, rig.rxStopped);
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// A stop in the middle of a long reception: the voice still waiting in the
// engine's play queue and in the voice queue goes with the stop, and the
// dropped-voice line counts it (it may come after "Aborting ...").
TEST(VoiceBound, VoiceTheStopLetsGoIsCountedDropped) {
  auto script = std::make_shared<TFakeCardScript>();
  script->transferMs = 40;  // the card plays in real time: most of the voice waits at the stop
  TManagerRig rig(OnTheCard, 0, 0, nullptr, nullptr, 5, RealEngineOn(script));
  rig.StartLoggedIn();
  constexpr int32_t kSent = 200;
  PushBurst(*rig.m, Talker(u"5"), kSent, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return PlayedFrames(*script) > 0; })) << rig.Describe();
  rig.Stop();
  const int32_t counted = CountedDropped(rig), played = PlayedFrames(*script);
  EXPECT_LT(played, kSent);
  EXPECT_EQ(counted + played, kSent) << counted << " counted, " << played << " played";
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// The link ends while voice of the reception waits in the voice queue: the
// manager lets it go with the link and counts it. The voice comes in the
// very pass that serves the link's end, between a keep-alive held at a
// gate and that end: nothing takes it off the queue before.
TEST(VoiceBound, VoiceWaitingWhenTheLinkEndsIsCountedDropped) {
  auto script = std::make_shared<TFakeCardScript>();
  script->transferMs = 40;  // the card's reports come at its real pace, few per pass
  TGate first, second;
  std::atomic<bool> armed{false};
  std::atomic<int32_t> held{0};
  TManagerRig rig(OnTheCard, 0, 0, nullptr, nullptr, 5, RealEngineOn(script));
  const TGate::TOpenAtEnd openFirst{first}, openSecond{second};
  rig.probe = [&] {
    if (!armed) return;
    const int32_t n = ++held;
    if (n == 1) first.Wait();
    if (n == 2) second.Wait();
  };
  rig.StartLoggedIn();
  constexpr int32_t kPlaying = 10, kWaiting = 20;
  PushBurst(*rig.m, Talker(u"5"), kPlaying, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return PlayedFrames(*script) > 0; })) << rig.Describe();
  // Held at the first keep-alive, the manager finds the second and the
  // link's end queued together: one batch serves both.
  armed = true;
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return first.Waiting(); }));
  rig.m->NetworkEvents().OnServerKeepAlive();
  rig.m->OnProtocolEvent(MCMD_PROTO_DISCONNECTED);
  first.Open();
  ASSERT_TRUE(WaitUntil([&] { return second.Waiting(); }));
  PushFrames(*rig.m, kWaiting);
  second.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && rig.AtRest(); })) << rig.Describe();
  EXPECT_EQ(rig.m->VoiceQueue().Count(), 0);
  rig.Stop();
  const int32_t counted = CountedDropped(rig), played = PlayedFrames(*script);
  EXPECT_EQ(counted + played, kPlaying + kWaiting) << counted << " counted, " << played << " played";
  EXPECT_EQ(rig.LeftAfterStop(), "");
}
