// The manager over the real audio engine whose thread is held in the card
// (a capture read that does not return until the test lets it): every mode
// request the manager makes meanwhile misses its wait, and the engine
// carries the requests out only once the read returns. The manager must
// still end where its state needs the engine, without its end-of-pass check
// having to correct anything.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "audio/engine.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"
#include "tests/audio/support/soundcards.h"

namespace {

// A rig whose audio engine is the real one on a scripted card.
struct THeldEngineRig {
  std::shared_ptr<TFakeCardScript> script = std::make_shared<TFakeCardScript>();
  std::unique_ptr<TManagerRig> rig;

  THeldEngineRig() {
    auto tune = [](TZOLSetupData& s) {
      s.Audio.InDevice = s.Audio.OutDevice = u"card";
      s.Audio.InSampleRate = s.Audio.OutSampleRate = 8000;
      s.Audio.InFactor = s.Audio.OutFactor = 1;
    };
    rig = std::make_unique<TManagerRig>(tune, 0, 0, nullptr, nullptr, 5, RealEngineOn(script));
    // The engine is held on purpose: the watchdog must not end the hold.
    rig->m->SetAudioDeadTimes(600000, 600000);
    rig->m->SetReconnectIntervalUnclamped(600000);
  }
  // Holds the engine thread in its next capture read; returns once it waits there.
  bool HoldRead() {
    {
      std::lock_guard<std::mutex> g(script->lock);
      script->holdCaptureAt = script->capturePos;
    }
    std::unique_lock<std::mutex> g(script->lock);
    return script->changed.wait_for(g, std::chrono::seconds(120), [&] { return script->heldRead; });
  }
  bool Logged(const char16_t* part) {
    return WaitUntil([&] { return rig->HasLine(part); });
  }
};

}  // namespace

// A reception starts while the engine is held (its capture stop and its play
// start both miss their waits), and the link ends before the engine is let
// go (the play stop and the capture start miss theirs too). The engine then
// carries out what is left of them as they were posted (the play stop
// cancelled the play start it had not taken); the client must end
// disconnected, capturing in the background, with no play stream and no
// correction.
TEST(LateStart, ReceptionAndLinkEndWhileTheEngineIsHeld) {
  THeldEngineRig h;
  TManagerRig& rig = *h.rig;
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.realAudio->Mode() == MNGR_AUDIO_CAPT_BACK; }));
  int32_t opens = 0;
  {
    std::lock_guard<std::mutex> g(h.script->lock);
    opens = h.script->opens;
  }
  ASSERT_TRUE(h.HoldRead());

  PushBurst(*rig.m, Talker(u"12"), 5, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(h.Logged(u"HW_START_PLAY: timeout"));
  rig.m->NetworkEvents().OnDisconnected();
  ASSERT_TRUE(h.Logged(u"HW_START_CAPT_BACK: timeout"));
  // The line comes from the middle of the link's end, which goes on to end
  // the reception before the state moves.
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_DISCONNECTED; })) << rig.Describe();

  h.script->Release();
  // The engine carries out what it was left (the capture stream opens
  // again at least); the manager settles behind it.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> g(h.script->lock);
    return h.script->opens > opens;
  }));
  ASSERT_TRUE(WaitUntil([&] { return rig.realAudio->Mode() == MNGR_AUDIO_CAPT_BACK && rig.AtRest(); }))
      << rig.Describe();
  for (int i = 0; i < 5; ++i) Fence(rig, rig.keepAlives);
  EXPECT_TRUE(rig.AtRest()) << rig.Describe();
  EXPECT_EQ(rig.realAudio->Mode(), MNGR_AUDIO_CAPT_BACK);
  EXPECT_EQ(rig.m->RadioCorrections(), 0u);
  rig.Stop();
}
