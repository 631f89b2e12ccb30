// PTT is released on every road out of a playback, over the worker doubles:
// client lists queued behind the end of a burst or while a sound plays, and
// sound-player reports that arrive after their sound was stopped. Where a
// test needs entries to sit together in the voice queue it pushes them from
// an event handler, which runs on the manager thread between two passes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

void ExpectAtRest(TManagerRig& rig) {
  EXPECT_EQ(rig.LeftAfterStop(), "");
  EXPECT_EQ(rig.m->RadioCorrections(), 0u) << "the regular path left the radio lines wrong";
}

}  // namespace

TEST(ManagerRelease, ClientListBehindTheEndOfABurstStillEndsTheReception) {
  for (const bool roger : {false, true}) {
    SCOPED_TRACE(roger ? "with roger" : "without roger");
    TManagerRig rig;
    if (roger) rig.sounds->enabled_ = {SOUND_ROGER};
    // The server's list update came in the same read as the end of the voice.
    rig.m->Events().OnKeepAlive = [&] {
      PushBurst(*rig.m, Talker(u"12"), 10);
      PushList(*rig.m, 3);
    };
    rig.StartLoggedIn();
    rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
    ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; })) << rig.Describe();
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
    EXPECT_EQ(rig.m->ClientCount(), 3);
    EXPECT_EQ(rig.sounds->Played(), roger ? std::vector<uint8_t>{SOUND_ROGER} : std::vector<uint8_t>{});
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// A list that arrives just as a connect or courtesy sound has played out
// (pushed with each drained report while the sound's mode lasts) is taken at
// the sound's end and the playback still ends.
TEST(ManagerRelease, ClientListWaitingAtTheEndOfASoundDoesNotHoldThePlayback) {
  for (const uint8_t kind : {SOUND_CONNECT, SOUND_REJECT}) {
    SCOPED_TRACE(static_cast<int>(kind));
    TManagerRig rig;
    rig.sounds->enabled_ = {kind};
    const uint8_t mode = kind == SOUND_CONNECT ? SOUND_MODE_CONNECT : SOUND_MODE_SERVICE;
    rig.m->Events().OnPlayBufferEmpty = [&] {
      if (rig.m->SoundMode() == mode) PushList(*rig.m, 4);
    };
    rig.StartLoggedIn();
    if (kind == SOUND_REJECT) {
      rig.SetCos(true);
      ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
      rig.m->NetworkEvents().OnTxRejected();
      ASSERT_TRUE(WaitUntil([&] { return rig.rejected == 1; }));
      rig.SetCos(false);
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.soundsStopped == 1; })) << rig.Describe();
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    EXPECT_EQ(rig.m->ClientCount(), 4);
    EXPECT_EQ(rig.m->VoiceQueue().Count(), 0);
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// A burst that waits when the roger has played out follows on the open
// stream; the shell is told which sound ended (its kind, not the mode).
TEST(ManagerRelease, BurstWaitingAtTheEndOfTheRogerFollowsAndTheRogerIsReported) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_ROGER};
  std::mutex lock;
  std::vector<int> stopped;
  rig.m->Events().OnServiceSoundStopped = [&](uint8_t kind) {
    std::lock_guard<std::mutex> g(lock);
    stopped.push_back(kind);
  };
  std::atomic<bool> pushed{false};
  rig.m->Events().OnPlayBufferEmpty = [&] {
    if (rig.m->SoundMode() == SOUND_MODE_RADIO_EOT && !pushed.exchange(true)) PushBurst(*rig.m, Talker(u"7"), 3);
  };
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"12"), 3);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 2 && rig.sounds->Played().size() == 2; }))
      << rig.Describe();
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  rig.Stop();
  std::lock_guard<std::mutex> g(lock);
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped[0], SOUND_ROGER);
  ExpectAtRest(rig);
}

// Frames whose burst start was dropped (the link went down between them)
// wait when the roger has played out: no burst follows, so the roger's
// playback ends and PTT is released, and the frames go back to the pool.
TEST(ManagerRelease, FramesWithoutTheirStartDoNotHoldTheRogersPlayback) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_ROGER};
  std::atomic<bool> pushed{false};
  rig.m->Events().OnPlayBufferEmpty = [&] {
    if (rig.m->SoundMode() == SOUND_MODE_RADIO_EOT && !pushed.exchange(true)) PushFrames(*rig.m, 4);
  };
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"12"), 3);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && pushed && rig.m->VoiceQueue().Count() == 0; }))
      << rig.Describe();
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  rig.Stop();
  ExpectAtRest(rig);
}

// A reception aborted while its beginning sound has not started yet: the
// sound's late reports must not key PTT and open a playback for a reception
// that is over, nor start a reception the shell is never told the end of;
// nor may its end be told (or a roger played) when its start never was.
TEST(ManagerRelease, ReceptionAbortedDuringItsBeginningSoundCutsTheSound) {
  for (const bool roger : {false, true}) {
    SCOPED_TRACE(roger ? "with roger" : "without roger");
    TManagerRig rig;
    rig.sounds->enabled_ = {SOUND_RADIO_BOT};
    if (roger) rig.sounds->enabled_.insert(SOUND_ROGER);
    rig.sounds->hold_ = 1;
    std::atomic<int32_t> seen{0};
    rig.m->Events().OnKeepAlive = [&] { ++seen; };
    rig.StartLoggedIn();
    PushBurst(*rig.m, Talker(u"12"), 5);
    rig.m->NetworkEvents().OnPlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Holding(); })) << rig.Describe();
    ASSERT_EQ(rig.m->SoundMode(), SOUND_MODE_RADIO_BOT);
    rig.m->OnProtocolEvent(MCMD_PROTO_RX_ABORTED);
    ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_IDLE; })) << rig.Describe();
    rig.sounds->ReleaseReports();
    Fence(rig, seen);
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    Fence(rig, seen);
    EXPECT_EQ(rig.rxStarted, rig.rxStopped);
    EXPECT_EQ(rig.sounds->Played(), std::vector<uint8_t>{SOUND_RADIO_BOT});
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// The rest of a burst that comes after a gap, with its end, reaches the
// engine in the pass that then serves the reports the engine sent while it
// played the first frames and then ran dry: those reports, the ones that
// still had frames as much as the drained ones, are stale and must not end
// the reception while the new frames wait to be played (the roger or the
// release would drop them).
TEST(ManagerRelease, DrainedReportsOfAGapDoNotCutTheRestOfTheBurst) {
  for (const bool roger : {false, true}) {
    SCOPED_TRACE(roger ? "with roger" : "without roger");
    TManagerRig rig;
    if (roger) rig.sounds->enabled_ = {SOUND_ROGER};
    std::atomic<bool> hold{false}, held{false}, open{false};
    rig.m->Events().OnKeepAlive = [&] {
      if (!hold) return;
      held = true;
      while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    rig.StartLoggedIn();
    // The burst's first frames reach the engine; then the manager waits in
    // a handler while the engine plays them and, with nothing left, reports
    // drained.
    hold = true;
    PushBurst(*rig.m, Talker(u"12"), 3, false);
    rig.m->NetworkEvents().OnPlayStart();
    rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
    ASSERT_TRUE(WaitUntil([&] { return held.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return rig.audio->voicePlayed_ == 3; })) << rig.Describe();
    const uint64_t dry = rig.order.Last();
    ASSERT_TRUE(WaitUntil([&] { return rig.audio->PlayedOut().Drained > dry; }));
    PushFrames(*rig.m, 5);
    rig.m->VoiceQueue().PushPlayStop({400, 320, 0, 0});
    rig.m->NetworkEvents().OnPlayStart();
    open = true;
    ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; })) << rig.Describe();
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    EXPECT_EQ(rig.audio->voicePlayed_, 8);
    EXPECT_EQ(rig.audio->voiceDropped_, 0);
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// The server's keep-alive while the request waits and the carrier is still
// up stops the server's beginning sound; its reports never come, so the
// relay of that sound must end with the stop, or the transmission that
// follows never ends.
TEST(ManagerRelease, KeepAliveWhileWaitingEndsTheRelayedServerSound) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_SERVER_BOT};
  rig.sounds->hold_ = 1;
  rig.sounds->lateOnStop_ = false;
  std::atomic<int32_t> seen{0};
  rig.m->Events().OnKeepAlive = [&] { ++seen; };
  rig.StartLoggedIn();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; })) << rig.Describe();
  ASSERT_EQ(rig.m->SoundMode(), SOUND_MODE_TRANSIT);
  rig.m->OnProtocolEvent(MCMD_PROTO_TX_KEEPALIVE);
  rig.m->NetworkEvents().OnTxApproved();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; })) << rig.Describe();
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.txStopped == 1; })) << rig.Describe();
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  Fence(rig, seen);
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  rig.Stop();
  ExpectAtRest(rig);
}

// The player had queued a sound's reports when the stop reached it. A late
// "started" must not key PTT or open a play stream; a late "end" must not
// end the next sound (the disconnect sound) before it has started.
TEST(ManagerRelease, ReportsOfAStoppedSoundAreDropped) {
  for (const bool linkLoss : {false, true}) {
    SCOPED_TRACE(linkLoss ? "link lost: the disconnect sound follows" : "connecting switched off");
    TManagerRig rig;
    rig.sounds->enabled_ = {SOUND_CONNECT, SOUND_DISCONNECT};
    rig.sounds->framesPerSound_ = 40;
    rig.sounds->hold_ = linkLoss ? 2 : 1;  // the connect sound's reports (and the disconnect sound's)
    std::atomic<int32_t> keepAlives{0};
    rig.m->Events().OnKeepAlive = [&] { ++keepAlives; };
    rig.m->SetReconnectIntervalUnclamped(600000);
    rig.StartLoggedIn();
    ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Holding(); }));
    ASSERT_EQ(rig.m->SoundMode(), SOUND_MODE_CONNECT);
    if (linkLoss) {
      rig.m->NetworkEvents().OnDisconnected();
    } else {
      rig.m->RequestConnectEnabled(false);
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_DISCONNECTED; }));
    Fence(rig, keepAlives);  // the late reports have been dispatched
    if (linkLoss) {
      // The disconnect sound's own reports come after the late ones.
      ASSERT_TRUE(rig.sounds->ReleaseReports());
      ASSERT_TRUE(WaitUntil([&] { return rig.soundsStopped == 1; })) << rig.Describe();
      EXPECT_EQ(rig.sounds->Played(), (std::vector<uint8_t>{SOUND_CONNECT, SOUND_DISCONNECT}));
    }
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    Fence(rig, keepAlives);
    EXPECT_FALSE(rig.m->PttKeyed()) << rig.Describe();
    EXPECT_NE(rig.audio->Mode(), MNGR_AUDIO_PLAY);
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// The real player's StopAll stops waiting for its thread after a second:
// reports the thread made before it reached the stop can then come after the
// stop has returned, and must still be taken for the stopped sound's.
TEST(ManagerRelease, ReportsMadeBeforeALateStopAreDropped) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_CONNECT};
  rig.sounds->framesPerSound_ = 40;
  rig.sounds->hold_ = 1;  // the connect sound's reports
  rig.sounds->slowStop_ = true;
  std::atomic<int32_t> keepAlives{0};
  rig.m->Events().OnKeepAlive = [&] { ++keepAlives; };
  rig.m->SetReconnectIntervalUnclamped(600000);
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Holding(); }));
  ASSERT_EQ(rig.m->SoundMode(), SOUND_MODE_CONNECT);
  rig.m->RequestConnectEnabled(false);  // stops the connect sound
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_DISCONNECTED; }));
  Fence(rig, keepAlives);
  const int32_t pttEvents = rig.pttEvents;
  ASSERT_TRUE(rig.sounds->ReleaseReports());  // started, frames and end, made before the stop
  Fence(rig, keepAlives);
  EXPECT_FALSE(rig.m->PttKeyed()) << rig.Describe();
  EXPECT_EQ(rig.pttEvents, pttEvents) << "PTT was keyed for a stopped sound";
  EXPECT_NE(rig.audio->Mode(), MNGR_AUDIO_PLAY);
  rig.Stop();
  ExpectAtRest(rig);
}

// Whatever path a sound was abandoned on, a sound the manager has no mode
// for starts nothing on the radio side.
TEST(ManagerRelease, ASoundStartingWithoutASoundModeKeysNothing) {
  TManagerRig rig;
  std::atomic<int32_t> keepAlives{0};
  rig.m->Events().OnKeepAlive = [&] { ++keepAlives; };
  rig.StartLoggedIn();
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  const int32_t pttEvents = rig.pttEvents;
  rig.m->OnReaderSoundStarted(SOUND_ROGER, rig.sounds->StopsHandled());
  Fence(rig, keepAlives);
  rig.m->OnReaderFileStarted(rig.sounds->StopsHandled());
  Fence(rig, keepAlives);
  EXPECT_EQ(rig.pttEvents, pttEvents) << rig.Describe();
  EXPECT_NE(rig.audio->Mode(), MNGR_AUDIO_PLAY);
  rig.Stop();
  ExpectAtRest(rig);
}

// The server's beginning sound goes out only with the request it was played
// for: a refusal served before the sound's frames were taken (both queued
// together) stops it, so that its frames go back to the pool instead of
// staying in the player with nobody to take them.
TEST(ManagerRelease, ServerSoundEndsWithItsRefusedRequest) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_SERVER_BOT};
  rig.sounds->framesPerSound_ = 6;
  std::atomic<bool> posted{false};
  std::atomic<int32_t> keepAlives{0};
  rig.m->Events().OnKeepAlive = [&] {
    ++keepAlives;
    if (posted.exchange(true)) return;
    rig.m->OnProtocolEvent(MCMD_REQUEST_TRANSMIT);
    rig.m->NetworkEvents().OnTxRejected();
  };
  rig.StartLoggedIn();
  rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
  ASSERT_TRUE(WaitUntil([&] { return rig.rejected == 1; })) << rig.Describe();
  Fence(rig, keepAlives);
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  EXPECT_EQ(rig.m->SoundMode(), SOUND_MODE_NORMAL);
  EXPECT_EQ(rig.sounds->ReadyFrames(), 0);
  rig.Stop();
  ExpectAtRest(rig);
}

// A NETWORK change typed on the keypad disables reception at once and waits
// for what plays or transmits; it must run when nothing is left to wait
// for, so that reception comes back with the new network.
TEST(ManagerRelease, WaitingDtmfChangeRunsOnceNothingIsLeftToWaitFor) {
  struct Case {
    const char* name;
    bool cos;       // the carrier detector is enabled
    bool approve;   // the server approves the transmission
  } cases[] = {
      {"own transmission ends without a courtesy sound", true, true},
      {"carrier drops before the server approves", true, false},
      {"carrier detector disabled", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TManagerRig rig([&](TZOLSetupData& s) { s.Radio.CosEnabled = c.cos; });
    std::atomic<int32_t> switches{0};
    rig.m->Events().OnServerSwitch = [&](const std::u16string&, int32_t, const std::u16string& network) {
      if (network == u"NETA") ++switches;
    };
    rig.m->SetDtmfCommands(u"5#:N:NETA");
    rig.m->SetDtmfReconnectInterval(100);
    rig.StartLoggedIn();
    ASSERT_TRUE(WaitUntil([&] { return rig.proto->receiving_.load(); }));
    if (c.cos) {
      rig.SetCos(true);
      ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
      if (c.approve) {
        rig.m->NetworkEvents().OnTxApproved();
        ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; }));
      }
    }
    for (const char d : std::string("5#")) rig.m->PostDtmfDigit(d);
    ASSERT_TRUE(WaitUntil([&] { return !rig.proto->receiving_; }));
    if (c.cos) rig.SetCos(false);
    ASSERT_TRUE(WaitUntil([&] { return switches == 1; })) << rig.Describe();
    ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("Connect") == 2 && rig.proto->receiving_; }))
        << rig.Describe();
    EXPECT_EQ(EncodeUtf8(rig.m->LinkAttr().Network()), "NETA");
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// A disconnect of our own (connecting switched off, the command channel's
// disconnect) in the middle of a reception or of our own transmission ends
// it as a lost link does: the play stream or the transmission's capture is
// closed and capture goes back to the background, so the end-of-pass check
// finds nothing to correct. What the disconnect left is read on the manager
// thread at the fence: later capture reports go on being served, and one of
// them may catch the carrier, still up, again once the settling guard the
// release armed has run out; while it learns that nothing can be requested
// offline it holds full capture for a moment. The test's clock for the
// guard places that catch after the fence, held while the test looks.
TEST(ManagerRelease, OwnDisconnectEndsWhatTheLinkHadGoing) {
  struct TCase {
    const char* name;
    bool transmit;  // else a reception
    bool channel;   // else connecting switched off
  };
  for (const TCase& c : {TCase{"reception, connecting off", false, false}, TCase{"reception, channel", false, true},
                         TCase{"transmission, connecting off", true, false}}) {
    SCOPED_TRACE(c.name);
    TManagerRig rig;
    TSteppedClock settle;
    rig.m->SetSettleClock(settle.Fn());
    TGate caughtAgain;
    const TGate::TOpenAtEnd opener{caughtAgain};
    std::atomic<int32_t> carriers{0};
    rig.m->Events().OnCarrierOn = [&] {
      if (++carriers == 2) caughtAgain.Wait();
    };
    rig.m->SetReconnectIntervalUnclamped(600000);
    rig.StartLoggedIn();
    settle.Step(1);  // the guard armed at the start runs out
    if (c.transmit) {
      rig.SetCos(true);
      ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
      rig.m->NetworkEvents().OnTxApproved();
      ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; }));
    } else {
      PushBurst(*rig.m, Talker(u"12"), 50, false);
      rig.m->NetworkEvents().OnPlayStart();
      ASSERT_TRUE(WaitUntil([&] { return rig.audio->Mode() == MNGR_AUDIO_PLAY; }));
    }
    if (c.channel) {
      rig.m->Post(MCMD_CHANNEL_DISCONNECT);
    } else {
      rig.m->RequestConnectEnabled(false);
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("Disconnect") == 1; }));
    uint8_t state = 0, mode = 0;
    bool atRest = false;
    std::string described;
    ASSERT_TRUE(rig.LookAtFence([&] {
      state = rig.m->State();
      mode = rig.audio->Mode();
      atRest = rig.AtRest();
      described = rig.Describe();
    }));
    if (c.transmit) {
      // A capture report served while the guard holds resets the carrier;
      // the first one after the guard has run out catches it again.
      const uint64_t reports = rig.order.Last();
      ASSERT_TRUE(WaitUntil([&] { return rig.order.Last() > reports; }));
      Fence(rig, rig.keepAlives);
      settle.Step(1);
      ASSERT_TRUE(WaitUntil([&] { return caughtAgain.Waiting(); })) << rig.Describe();
    }
    EXPECT_EQ(state, MNGR_STATE_DISCONNECTED);
    EXPECT_EQ(mode, MNGR_AUDIO_CAPT_BACK);
    EXPECT_TRUE(atRest) << described;
    EXPECT_EQ(rig.proto->Count("StopTransmit"), c.transmit ? 1 : 0);
    caughtAgain.Open();
    if (c.transmit) {
      // Offline, the carrier caught again requests nothing and capture
      // goes back to the background.
      EXPECT_TRUE(WaitUntil([&] { return rig.audio->Mode() == MNGR_AUDIO_CAPT_BACK; })) << rig.Describe();
      EXPECT_EQ(rig.proto->Count("RequestTransmit"), 1);
    }
    rig.SetCos(false);
    rig.Stop();
    ExpectAtRest(rig);
  }
}
