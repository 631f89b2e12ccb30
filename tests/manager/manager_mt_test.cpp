// The manager end to end over its worker doubles: radio lines are FILE lines
// in a temp directory (PTT and LIGHT are files the manager creates, COS a
// file the test creates) and the hook program dumps its argument vector.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

TZOLClientRec Talker(const char16_t* id, const char16_t* op, const char16_t* descr = u"") {
  TZOLClientRec r;
  r.Id = id;
  r.Operator = op;
  r.City = u"Town";
  r.Country = u"Land";
  r.BandChannel = u"145.500";
  r.Description = descr;
  return r;
}

int32_t CountHooks(TManagerRig& rig, const std::string& action) {
  int32_t n = 0;
  for (const auto& args : rig.HookRuns()) n += !args.empty() && args[0] == action;
  return n;
}

std::vector<std::string> Hook(TManagerRig& rig, const std::string& action) {
  for (const auto& args : rig.HookRuns())
    if (!args.empty() && args[0] == action) return args;
  return {};
}

bool HasLine(TManagerRig& rig, const std::u16string& part) { return rig.HasLine(part); }

void ExpectAtRest(TManagerRig& rig) { EXPECT_EQ(rig.LeftAfterStop(), ""); }

}  // namespace

TEST(ManagerReceive, TalkSpurtKeysPttPlaysOutThenRogerAndRelease) {
  TManagerRig rig([](TZOLSetupData& s) { s.Radio.CTCSSWakeTime = 300; });
  rig.sounds->enabled_ = {SOUND_ROGER};
  // The audio watchdog finds no stall: a starved engine thread would be
  // found dead and its unplayed voice dropped.
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"12", u"R1ABC Bob", u""), 10);
  rig.m->NetworkEvents().OnPlayStart();

  // The burst ends on its own: PTT may have come and gone before a look.
  ASSERT_TRUE(WaitUntil([&] { return rig.LineOns("ptt") >= 1; })) << rig.Describe();
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->lastPreroll_ >= 0; }));
  EXPECT_EQ(rig.audio->lastPreroll_.load(), 300);  // PTT was just keyed: wake silence first
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; }));
  // The roger sound plays after the voice, PTT still keyed, then everything is released.
  ASSERT_TRUE(WaitUntil([&] {
    return !rig.m->PttKeyed() && rig.m->State() == MNGR_STATE_IDLE && rig.m->SoundMode() == SOUND_MODE_NORMAL;
  }));
  EXPECT_EQ(rig.sounds->Played(), std::vector<uint8_t>{SOUND_ROGER});
  EXPECT_GE(rig.audio->played_.load(), 10 + 4);
  EXPECT_EQ(rig.rxStarted, 1);
  EXPECT_EQ(rig.m->SoundMode(), SOUND_MODE_NORMAL);

  ASSERT_TRUE(WaitUntil([&] { return CountHooks(rig, "RXSTOP") == 1 && CountHooks(rig, "RXSTART") == 1; }));
  const auto start = Hook(rig, "RXSTART");
  ASSERT_EQ(start.size(), 10u);
  EXPECT_EQ(start[1], "test.cfg");
  EXPECT_EQ(start[3], "R1ABC Bob");  // one argument with its blank
  EXPECT_EQ(start[7], " ");          // an empty description keeps its place as a blank
  EXPECT_EQ(start[8], "12");
  EXPECT_EQ(start[9], "0");
  EXPECT_EQ(Hook(rig, "RXSTOP")[9], "400");
  EXPECT_TRUE(HasLine(rig, u"RXSTART \"test.cfg\"") || HasLine(rig, u" RXSTART test.cfg "));
  EXPECT_TRUE(HasLine(rig, u"\"R1ABC Bob\""));
  EXPECT_TRUE(HasLine(rig, u"Land 145.500 \"\" 12 0"));
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerReceive, RogerFileComesFromTheRogerTableByTalker) {
  struct Case {
    const char* table;  // nullptr: no table file
    const char16_t* talker;
    const char16_t* roger;  // the override handed to the sound player
    bool error;             // "ERROR: ROGER SOUND: " logged
  } cases[] = {
      {"# id  file\nr1abc  abc.wav\n", u"R1ABC", u"abc.wav", false},
      {"r1abc  abc.wav\n", u"R9ZZZ", u"", false},
      {nullptr, u"R1ABC", u"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.talker));
    TManagerRig rig([](TZOLSetupData& s) {
      s.Sounds.RogerSoundCfgEnabled = true;
      s.Sounds.RogerSoundCfgFileName = u"r.cfg/";  // trailing slashes are dropped
    });
    if (c.table) std::ofstream(rig.Dir() + "/r.cfg") << c.table;
    rig.sounds->enabled_ = {SOUND_ROGER};
    rig.sounds->SetRogerSoundFile(u"stale.wav");
    rig.StartLoggedIn();
    PushBurst(*rig.m, Talker(c.talker, u"Op", u""), 3);
    rig.m->NetworkEvents().OnPlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Played() == std::vector<uint8_t>{SOUND_ROGER}; }));
    EXPECT_EQ(rig.sounds->RogerFile(), c.roger);
    ASSERT_TRUE(WaitUntil([&] { return !rig.m->PttKeyed() && rig.m->SoundMode() == SOUND_MODE_NORMAL; }));
    rig.Stop();
    EXPECT_EQ(HasLine(rig, u"ERROR: ROGER SOUND: "), c.error);
    ExpectAtRest(rig);
  }
}

// Filter and gain control on in both directions: every frame passes through them.
void FiltersOn(TZOLSetupData& s) {
  s.Audio.InHpfEnabled = s.Audio.OutHpfEnabled = true;
  s.Audio.InHpfOrder = s.Audio.OutHpfOrder = 10;
  s.Audio.InHpfGain = 1.0f;
  s.Audio.InAgc.Enabled = s.Audio.OutAgc.Enabled = -1;  // not set counts as on
}

// A talker the client list does not name (no list yet) has an empty ID:
// each of its receptions still starts and stops once, hooks and events.
TEST(ManagerReceive, ReceptionsOfAnUnnamedTalkerStartAndStopInPairs) {
  TManagerRig rig;
  rig.StartLoggedIn();
  for (int32_t i = 1; i <= 2; ++i) {
    PushBurst(*rig.m, TZOLClientRec(), 5);
    rig.m->NetworkEvents().OnPlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == i && !rig.m->PttKeyed(); })) << rig.Describe();
    EXPECT_EQ(rig.rxStarted, i);
  }
  // The hook programs run on their own: wait for all four.
  ASSERT_TRUE(WaitUntil([&] { return CountHooks(rig, "RXSTOP") == 2 && CountHooks(rig, "RXSTART") == 2; }));
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerReceive, TwoBurstsOfOneTalkerAreOneReceptionAndSumTheirVoice) {
  TManagerRig rig(FiltersOn);
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"5", u"A"), 30);
  PushBurst(*rig.m, Talker(u"5", u"A"), 20);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && rig.pttEvents == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return CountHooks(rig, "RXSTOP") == 1; }));
  EXPECT_EQ(CountHooks(rig, "RXSTART"), 1);
  EXPECT_EQ(Hook(rig, "RXSTOP")[9], "2000");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.pttEvents, 2);  // keyed once, released once
  EXPECT_FALSE(rig.m->PttKeyed());
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerReceive, BeginningSoundPlaysFirstAndTheVoiceFollowsWithoutANewStart) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_RADIO_BOT};
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"6", u"G"), 8);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && rig.pttEvents == 2; }));
  EXPECT_FALSE(rig.m->PttKeyed());
  EXPECT_EQ(rig.sounds->Played(), std::vector<uint8_t>{SOUND_RADIO_BOT});
  EXPECT_GE(rig.audio->played_.load(), 4 + 8);
  EXPECT_EQ(rig.pttEvents, 2);
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  rig.Stop();
  ExpectAtRest(rig);
}

// The manager may take the lists one by one or all at once, as they reach
// it: however they come, each event hands the shell the newest list queued
// so far, never one older than it had.
TEST(ManagerReceive, ClientListsReachTheShellNewestFirstAndSetTheCount) {
  TManagerRig rig;
  std::mutex lock;
  std::vector<size_t> sizes;  // under lock: the handler runs on the manager thread
  const auto seen = [&] {
    std::lock_guard<std::mutex> g(lock);
    return sizes;
  };
  rig.m->Events().OnClientList = [&] {
    const size_t n = rig.m->GetLastClientList().size();
    std::lock_guard<std::mutex> g(lock);
    sizes.push_back(n);
  };
  rig.sounds->enabled_ = {SOUND_RADIO_BOT};  // holds the voice back; lists still pass
  rig.StartLoggedIn();
  PushList(*rig.m, 2);
  PushList(*rig.m, 3);
  PushList(*rig.m, 5);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<size_t> s = seen();
    return !s.empty() && s.back() == 5 && rig.m->ClientCount() == 5;
  }));
  const std::vector<size_t> s = seen();
  EXPECT_TRUE(std::adjacent_find(s.begin(), s.end(), std::greater_equal<>()) == s.end())
      << "a list no newer than the one before reached the shell: " << testing::PrintToString(s);
  EXPECT_TRUE(rig.m->GetLastClientList().empty());
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerReceive, PttRuleChangeReleasesAndSilencesARunningBurst) {
  TManagerRig rig;
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"9", u"B"), 200, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); }));
  // The line and the play stream change in one step of the manager's, which
  // the test may see half done: it waits for both.
  rig.m->Post(MCMD_PLAYBACK_PTT_RULE, 2);
  EXPECT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt") && rig.audio->silent_; }));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_RX);  // the reception runs on, silently
  rig.m->Post(MCMD_PLAYBACK_PTT_RULE, 0);
  EXPECT_TRUE(WaitUntil([&] { return rig.FileExists("ptt") && !rig.audio->silent_; }));
  rig.Stop();
  ExpectAtRest(rig);
}

// A reception the link's end cuts short (no end of its burst came) gives
// its stop hook the voice received before the cut, whichever way the link
// ended: the command channel's disconnect, a silent server, the link lost.
TEST(ManagerReceive, AReceptionCutByTheLinksEndReportsItsVoice) {
  const std::pair<const char*, uint8_t> cuts[] = {{"disconnect", MCMD_CHANNEL_DISCONNECT},
                                                  {"silent server", MCMD_PROTO_ACTIVITY_TIMEOUT},
                                                  {"link lost", MCMD_PROTO_DISCONNECTED}};
  for (const auto& [name, code] : cuts) {
    SCOPED_TRACE(name);
    TManagerRig rig;
    rig.StartLoggedIn();
    PushBurst(*rig.m, Talker(u"3", u"C"), 50, false);
    rig.m->NetworkEvents().OnPlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); }));
    rig.m->OnProtocolEvent(code);
    ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && CountHooks(rig, "RXSTOP") == 1; })) << rig.Describe();
    EXPECT_EQ(Hook(rig, "RXSTOP")[9], "2000");
    rig.Stop();
    ExpectAtRest(rig);
  }
}

// Every way out of a reception leaves PTT released and the pool whole.
TEST(ManagerReceive, PttIsReleasedOnEveryPathOut) {
  enum Path { kStop, kDisconnect, kRxAborted, kWatchdog, kException, kExceptionInTheCheck };
  for (Path path : {kStop, kDisconnect, kRxAborted, kWatchdog, kException, kExceptionInTheCheck}) {
    SCOPED_TRACE(path);
    TManagerRig rig([](TZOLSetupData& s) { s.Audio.AudioDeadTimeout = 2; });
    rig.UseSteppedClock();  // the watchdog fires only where the test says
    rig.StartLoggedIn();
    if (path == kException || path == kExceptionInTheCheck) {
      // The play stream is refused after PTT was keyed: the burst's end still
      // releases it. Refused again when the end of the pass's check opens it,
      // the manager goes on, and a later check opens it.
      rig.audio->failPlayStarts_ = path == kException ? 1 : 2;
      PushBurst(*rig.m, Talker(u"3", u"C"), 20, true);
      rig.m->NetworkEvents().OnPlayStart();
      ASSERT_TRUE(WaitUntil([&] { return HasLine(rig, u"ERROR: ZOL main loop: PlayStart: stream refused"); }));
      ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && !rig.FileExists("ptt"); })) << rig.Describe();
      EXPECT_EQ(rig.audio->failPlayStarts_, 0);
      EXPECT_TRUE(rig.m->FatalError().empty()) << EncodeUtf8(rig.m->FatalError());
      rig.Stop();
      ExpectAtRest(rig);
      continue;
    }
    PushBurst(*rig.m, Talker(u"3", u"C"), 400, path == kRxAborted);
    rig.m->NetworkEvents().OnPlayStart();
    // A burst with its end may be over before a look.
    ASSERT_TRUE(WaitUntil([&] { return rig.LineOns("ptt") >= 1; })) << rig.Describe();
    switch (path) {
      case kStop:
        rig.Stop();
        break;
      case kDisconnect:
        rig.m->NetworkEvents().OnDisconnected();
        ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt"); }));
        // The reception the link's end cut short is reported ended.
        ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && CountHooks(rig, "RXSTOP") == 1; })) << rig.Describe();
        break;
      case kRxAborted:
        rig.m->OnProtocolEvent(MCMD_PROTO_RX_ABORTED);
        ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt"); }));
        ASSERT_TRUE(WaitUntil([&] { return CountHooks(rig, "RXSTOP") == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(CountHooks(rig, "RXSTOP"), 1);  // the cut-off reception's RXSTOP runs once
        break;
      case kWatchdog:
        ASSERT_NO_FATAL_FAILURE(SilenceEngine(rig));
        ASSERT_NO_FATAL_FAILURE(Fence(rig, rig.keepAlives));  // its last report is served
        rig.clock.Step(2000);
        ASSERT_TRUE(WaitUntil([&] { return rig.audioDead == 1; }));
        EXPECT_FALSE(rig.FileExists("ptt"));
        EXPECT_TRUE(rig.audio->DeviceFailed());
        break;
      case kException:
      case kExceptionInTheCheck:
        break;
    }
    rig.Stop();
    ExpectAtRest(rig);
  }
}

TEST(ManagerTransmit, CarrierRequestsApprovalSendsAndEndsWithCourtesy) {
  TManagerRig rig([](TZOLSetupData& s) {
    FiltersOn(s);
    s.Radio.CarrierCatchTime = 60;
    s.Radio.CarrierLostTime = 60;
  });
  rig.sounds->enabled_ = {SOUND_COURTESY};
  rig.StartLoggedIn();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_TX_REQUESTED);
  rig.m->NetworkEvents().OnTxApproved();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("light"); }));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_TX);
  EXPECT_FALSE(rig.m->PttKeyed());
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->sent_ > 10; }));
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.txStopped == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Played() == std::vector<uint8_t>{SOUND_COURTESY}; }));
  ASSERT_TRUE(WaitUntil([&] { return !rig.m->PttKeyed() && rig.m->SoundMode() == SOUND_MODE_NORMAL; }));
  EXPECT_FALSE(rig.FileExists("light"));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  EXPECT_EQ(rig.proto->Count("EndOfSource"), 1);
  // The two scripts run on their own: either may end first.
  ASSERT_TRUE(WaitUntil([&] { return CountHooks(rig, "TXSTOP") == 1 && CountHooks(rig, "TXSTART") == 1; }));
  const auto start = Hook(rig, "TXSTART");
  ASSERT_EQ(start.size(), 10u);
  // The own texts the client logs in with, and the own client id from the login.
  EXPECT_EQ(start[3], EncodeUtf8(rig.login->GetOperatorText()));
  EXPECT_EQ(start[3], "R1TST");
  EXPECT_EQ(start[4], EncodeUtf8(rig.login->GetCityText()) + (rig.login->GetCityText().empty() ? " " : ""));
  EXPECT_EQ(start[6], EncodeUtf8(rig.login->GetBandChannel()));
  EXPECT_EQ(start[8], "77");
  rig.Stop();
  ExpectAtRest(rig);
}

// The manager reads COS at each report of the engine. The test makes those
// reports itself while the carrier is up, the engine silent: the manager
// sees the carrier rise and fall with no report between, which is shorter
// than the catch time however slowly the test runs.
TEST(ManagerTransmit, PulseShorterThanCatchTimeNeverRequests) {
  TManagerRig rig([](TZOLSetupData& s) { s.Radio.CarrierCatchTime = 400; });
  rig.m->SetAudioDeadTimes(600000, 600000);  // the engine is silenced on purpose
  rig.StartLoggedIn();
  ASSERT_NO_FATAL_FAILURE(SilenceEngine(rig));
  Fence(rig, rig.keepAlives);  // no report of the engine's is left to read COS
  rig.SetCos(true);
  rig.m->OnAudioCapture(0, MNGR_AUDIO_CAPT_BACK);
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->Mode() == MNGR_AUDIO_CAPT; })) << rig.Describe();
  rig.SetCos(false);
  rig.m->OnAudioCapture(0, MNGR_AUDIO_CAPT);
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->Mode() == MNGR_AUDIO_CAPT_BACK; })) << rig.Describe();
  // Nothing comes of the pulse once the catch time is over either.
  rig.audio->hang_ = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Fence(rig, rig.keepAlives);
  EXPECT_EQ(rig.proto->Count("RequestTransmit"), 0);
  rig.Stop();
  ExpectAtRest(rig);
}

// The server's answers to a request and the courtesy sound of each outcome.
// The answers are served before the carrier ends, and a sound that starts
// before that end (the manager then hears no carrier) plays until it has.
TEST(ManagerTransmit, OutcomesOfARequest) {
  struct Case {
    const char* name;
    std::vector<uint8_t> answers;  // queue codes the server's answers become
    std::vector<uint8_t> sounds;   // sounds played once the carrier has ended
    int rejected, discarded;
  };
  const Case cases[] = {
      {"refused", {MCMD_PROTO_TX_REJECTED}, {SOUND_REJECT}, 1, 0},
      {"keep-alive then carrier end", {MCMD_PROTO_TX_KEEPALIVE}, {SOUND_REJECT}, 0, 0},
      {"no answer then carrier end", {}, {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TManagerRig rig;
    rig.sounds->enabled_ = {SOUND_REJECT, SOUND_COURTESY};
    rig.sounds->hold_ = 1;  // the first sound's end waits until the carrier has ended
    rig.sounds->holdFrom_ = TFakeSounds::kFromEnd;
    rig.StartLoggedIn();
    rig.SetCos(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
    for (uint8_t a : c.answers) rig.m->Post(a);
    Fence(rig, rig.keepAlives);
    rig.SetCos(false);
    ASSERT_TRUE(WaitUntil([&] {
      rig.sounds->ReleaseReports();  // a sound that starts only now ends as soon as it can
      return rig.AtRest() && rig.m->State() == MNGR_STATE_IDLE && rig.sounds->Played().size() == c.sounds.size() &&
             rig.discarded == c.discarded;
    })) << rig.Describe();
    EXPECT_EQ(rig.sounds->Played(), c.sounds);
    EXPECT_EQ(rig.rejected, c.rejected);
    EXPECT_EQ(rig.discarded, c.discarded);
    EXPECT_EQ(rig.proto->Count("RequestTransmit"), 1);
    rig.Stop();
    ExpectAtRest(rig);
  }
}

TEST(ManagerTransmit, EndArrivingDuringServerSoundFinishesWhenItEnds) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_SERVER_EOT, SOUND_COURTESY};
  rig.sounds->framesPerSound_ = 130;  // beyond the transit budget
  rig.StartLoggedIn();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
  rig.m->NetworkEvents().OnTxApproved();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; }));
  const int32_t before = rig.proto->sent_;
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.txStopped == 1 && rig.sounds->Played().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_NORMAL && !rig.m->PttKeyed(); }));
  // At most 125 frames of the server sound went out; the courtesy followed on the radio.
  EXPECT_LE(rig.proto->sent_ - before, 125 + 64);
  const auto played = rig.sounds->Played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0], SOUND_SERVER_EOT);
  EXPECT_EQ(played[1], SOUND_COURTESY);
  EXPECT_FALSE(rig.FileExists("light"));
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerTransmit, ServerAbortDuringOthersReceptionDoesNotCutIt) {
  TManagerRig rig;
  // Neither the audio watchdog nor the PTT guard releases the line when the
  // machine starves a thread: only the abort could.
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"4", u"D"), 300, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); }));
  rig.m->NetworkEvents().OnTxAborted();
  ASSERT_TRUE(WaitUntil([&] { return rig.aborted == 1; }));
  Fence(rig, rig.keepAlives);  // the abort has been served to its end
  EXPECT_TRUE(rig.FileExists("ptt")) << rig.Describe();
  EXPECT_EQ(rig.m->State(), MNGR_STATE_RX);
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerLoop, SessionTimeLimitDisconnects) {
  TManagerRig rig([](TZOLSetupData& s) { s.Server.Conn.SessionMaxTime = 1; s.Server.Conn.ServerReconnectInterval = 60000; });
  rig.m->SetServerReconnectInterval(60000);
  // Before the login, where the session begins: the test may see the login late.
  const auto t0 = std::chrono::steady_clock::now();
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("Disconnect") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(700));
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_DISCONNECTED; }));
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerDispatch, OneBadRecordIsLoggedAndTheBatchGoesOn) {
  TManagerRig rig;
  rig.StartLoggedIn();
  // 40 records at once: the unknown code in the middle fails alone.
  for (int i = 0; i < 20; ++i) rig.m->Post(MCMD_PROTO_KEEPALIVE);
  rig.m->Post(200);
  rig.m->Post(MCMD_RADIO_CONTROL, 0x83);  // radio off: COS disabled, PTT disabled
  for (int i = 0; i < 18; ++i) rig.m->Post(MCMD_PROTO_KEEPALIVE);
  rig.m->PostLog(u"marker line");
  ASSERT_TRUE(WaitUntil([&] { return HasLine(rig, u"marker line"); }));
  int errors = 0;
  for (const auto& l : rig.Lines()) errors += l == u"ERROR: ZOL main loop: Unknown manager queue command: 200";
  EXPECT_EQ(errors, 1);
  // With COS disabled by the record after the bad one, a carrier is never
  // seen, not even by a report of the engine made once it rose.
  rig.SetCos(true);
  rig.m->OnAudioCapture(0, MNGR_AUDIO_CAPT_BACK);
  Fence(rig, rig.keepAlives);
  EXPECT_EQ(rig.proto->Count("RequestTransmit"), 0);
  rig.Stop();
  ExpectAtRest(rig);
}

TEST(ManagerLifecycle, EventsRunOnTheMainThreadWhileTheManagerWaits) {
  TManagerRig rig;
  std::thread::id handlerThread;
  rig.m->Events().OnPtt = [&] { handlerThread = std::this_thread::get_id(); };
  rig.m->MainCalls().SetDirect(false);
  rig.m->StartAll();
  rig.m->RequestRadioEnabled(true);
  rig.m->RequestConnectEnabled(true);
  // The test thread is the main thread: it serves the calls while it waits.
  const auto serving = [&](const std::function<bool()>& done) {
    return WaitUntil([&] {
      rig.m->MainCalls().Serve(5);
      return done();
    });
  };
  // A connect attempt drops queued voice: the burst comes once logged in.
  ASSERT_TRUE(serving([&] { return rig.m->State() == MNGR_STATE_IDLE; })) << rig.Describe();
  PushBurst(*rig.m, Talker(u"8", u"E"), 5);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(serving([&] { return handlerThread != std::thread::id(); }));
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  rig.Stop();
  ExpectAtRest(rig);
}

// An exception of any class from a pass is logged and the loop goes on;
// one that ends the thread (here from the start of the loop) is kept for
// the shell to report.
TEST(ManagerLifecycle, ExceptionsOfAPassAreLoggedAndOneThatEndsTheThreadIsKept) {
  {
    TManagerRig rig;
    std::atomic<int32_t> keepAlives{0};
    rig.m->Events().OnKeepAlive = [&] {
      if (++keepAlives == 1) throw 42;
    };
    rig.StartLoggedIn();
    rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
    ASSERT_TRUE(WaitUntil([&] { return keepAlives == 1; }));
    rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
    ASSERT_TRUE(WaitUntil([&] { return keepAlives == 2; })) << "the manager thread ended";
    EXPECT_TRUE(HasLine(rig, u"ERROR: ZOL main loop: unknown exception"));
    rig.Stop();
    EXPECT_TRUE(rig.m->FatalError().empty());
    ExpectAtRest(rig);
  }
  TManagerRig rig;
  rig.audio->failCaptBack_ = true;
  rig.m->StartAll();
  rig.m->WaitForEnd();
  EXPECT_EQ(EncodeUtf8(rig.m->FatalError()), "capture refused");
  ExpectAtRest(rig);
}

TEST(ManagerLifecycle, StopIsBoundedWithANeverEndingScript) {
  TManagerRig rig;
  rig.m->Executor().StopGraceMs = 300;
  rig.StartLoggedIn();
  const std::string script = rig.Dir() + "/forever.sh";
  {
    FILE* f = fopen(script.c_str(), "w");
    fputs("#!/bin/sh\nwhile true; do sleep 1; done\n", f);
    fclose(f);
  }
  chmod(script.c_str(), 0755);
  rig.m->Executor().Start(DecodeUtf8(script), u"x", u"");
  ASSERT_TRUE(WaitUntil([&] { return rig.m->Executor().Busy(); }));
  // The script never ends by itself: a stop that waited for it would never return.
  auto stop = std::async(std::launch::async, [&] { rig.Stop(); });
  ASSERT_EQ(stop.wait_for(std::chrono::milliseconds(kEventWaitMs)), std::future_status::ready)
      << "the stop waited for the script";
  ExpectAtRest(rig);
}

// A protocol thread hanging in a system call is left running after its wait:
// the stop still ends, says which worker it left, and PTT and LIGHT are off.
TEST(ManagerLifecycle, StopLeavesAWorkerThatNeverEndsBehind) {
  TManagerRig rig;
  rig.proto->stuck_ = true;
  rig.StartLoggedIn();
  auto stop = std::async(std::launch::async, [&] { rig.Stop(); });
  const bool ended = stop.wait_for(std::chrono::milliseconds(kEventWaitMs)) == std::future_status::ready;
  rig.proto->Unstick();  // lets the thread go on every path, so that nothing hangs
  stop.wait();
  ASSERT_TRUE(ended) << "the stop waited for the stuck protocol thread";
  EXPECT_TRUE(rig.HasLine(u"WARNING: protocol thread did not end in time: left running"));
  EXPECT_EQ(rig.m->WorkersLeftBehind(), 1u);
  ExpectAtRest(rig);
}

// The stuck thread wakes after its owner has ended the manager, and reports
// to it: the manager must still be there (ASan tells a freed one).
TEST(ManagerLifecycle, AWorkerLeftBehindStillReachesItsManagerAfterTheEnd) {
  auto rig = std::make_unique<TManagerRig>();
  TFakeProtocol* proto = rig->proto;
  proto->stuck_ = true;
  rig->StartLoggedIn();
  rig.reset();  // ends the manager as the shell does
  proto->Unstick();
  EXPECT_TRUE(proto->Finished());
}

// A hundred start and stop cycles, as cases of a few cycles each that run
// side by side: a cycle costs a whole manager, long under a sanitizer on a
// loaded machine.
constexpr int kCyclesPerCase = 10;

class ManagerLifecycleCycles : public ::testing::TestWithParam<int> {};

TEST_P(ManagerLifecycleCycles, EachStopKeepsItsFirstReasonAndGivesEveryBufferBack) {
  for (int i = GetParam(); i < GetParam() + kCyclesPerCase; ++i) {
    TManagerRig rig;
    rig.m->StartAll();
    rig.m->WaitThreadsStarted();
    if (i % 2) rig.m->RequestStop(u"first");
    rig.m->RequestStop(u"second");
    rig.m->WaitForEnd();
    EXPECT_EQ(rig.m->StopReason(), i % 2 ? u"first" : u"second");
    ASSERT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers) << "cycle " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Hundred, ManagerLifecycleCycles, ::testing::Range(0, 100, kCyclesPerCase),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Cycles" + std::to_string(p.param) + "to" +
                                  std::to_string(p.param + kCyclesPerCase - 1);
                         });

TEST(ManagerLifecycle, NoAudioEngineMeansNoWatchdog) {
  TManagerRig rig([](TZOLSetupData& s) { s.Audio.AudioDeadTimeout = 2; }, MNGR_OPT_NO_AUDIO);
  rig.sounds->enabled_ = {SOUND_ROGER};
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(u"1", u"F"), 3);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; }));
  // The roger sound has no engine to play on; it still ends and releases
  // PTT, and then the sound mode is back.
  ASSERT_TRUE(WaitUntil([&] {
    return rig.sounds->Played().size() == 1 && rig.pttEvents == 2 && rig.m->SoundMode() == SOUND_MODE_NORMAL;
  })) << rig.Describe();
  ASSERT_NO_FATAL_FAILURE(StepClock(rig, 3000));  // past the time-out
  EXPECT_EQ(rig.audioDead, 0);
  rig.Stop();
  ExpectAtRest(rig);
}

// The network workers' handlers: log lines with their prefixes, passwords never in the log.
TEST(ManagerAdapters, WorkerTextsBecomeLogLinesWithTheirPrefixes) {
  TManagerRig rig;
  rig.StartLoggedIn();
  TZOLManagerEvents& ev = rig.m->NetworkEvents();
  TZOLClientRec who = Talker(u"42", u"R2 Ann");
  ev.OnProtoError(u"bad marker");
  ev.OnProtoWarning(u"late block");
  ev.OnProtoTally(u"Incoming messages backlog full: 9 oldest messages dropped");
  ev.OnCheckerError(u"no route");
  ev.OnSpeakerIsCacheElement(3, who);
  ev.OnLoginWrong(u"s3cret", "WRONG");
  ev.OnSysPassword(u"s3cret");
  rig.m->PostLog(u"end marker");
  ASSERT_TRUE(WaitUntil([&] { return HasLine(rig, u"end marker"); }));
  for (const char16_t* line : {u"ERROR: PROTO: bad marker", u"WARNING: PROTO: late block",
                               u"ERROR: CHECKER: no route", u"PROTO: speaker is cache element [3]: "}) {
    EXPECT_TRUE(HasLine(rig, line)) << EncodeUtf8(line);
  }
  EXPECT_FALSE(HasLine(rig, u"s3cret"));
  // A count of what was dropped comes as a tally, which no flood limit of
  // the shell's log may leave out; the other lines are plain.
  EXPECT_TRUE(rig.HasTally(u"WARNING: PROTO: Incoming messages backlog full: 9 oldest messages dropped"));
  EXPECT_FALSE(rig.HasTally(u"late block"));
  rig.Stop();
  ExpectAtRest(rig);
}

// Out-of-range settings as the manager keeps them; the DTMF time-out is read
// back from the commander that times the sequences.
TEST(ManagerSettings, ClampedTimes) {
  TManagerRig rig([](TZOLSetupData& s) { s.Radio.DtmfTimeout = -1; });
  TZOLManager& m = *rig.m;
  EXPECT_EQ(m.ClampedTimes().DtmfTimeoutMs, 15000u);  // not set
  struct Case {
    int32_t in;
    int64_t want;
  };
  const Case guard[] = {{1, 2}, {0, 20}, {500, 120}, {7, 7}};
  for (const Case& c : guard) {
    m.SetInvalidPasswordGuardTime(c.in);
    EXPECT_EQ(m.ClampedTimes().GuardTimeMin, c.want) << c.in;
  }
  const Case dtmf[] = {{0, 1000}, {-1, 15000}, {61, 60000}};
  for (const Case& c : dtmf) {
    m.SetDtmfTimeout(c.in);
    EXPECT_EQ(m.ClampedTimes().DtmfTimeoutMs, c.want) << c.in;
  }
  const Case skip[] = {{61, 80}, {59, 40}};
  for (const Case& c : skip) {
    m.SetSkipShortTime(c.in);
    EXPECT_EQ(m.ClampedTimes().SkipShortMs, c.want) << c.in;
  }
}
