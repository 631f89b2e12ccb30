// What the radio needs follows from the manager's own state: a sound of ours
// that fails or goes silent still ends (through the real sound player with a
// sound file that exists but cannot be opened, and through held reports past
// a deadline), a server abort leaves the next talker's burst whole, a waiting
// DTMF change keeps its bound, and the end-of-pass check corrects the lines
// only where something outside the manager's steps went wrong.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

void Fence(TManagerRig& rig) { Fence(rig, rig.keepAlives); }

int32_t CountLines(TManagerRig& rig, const std::u16string& part) {
  int32_t n = 0;
  for (const auto& line : rig.Lines()) n += line.find(part) != std::u16string::npos;
  return n;
}

// Every line of the log, for a failure's message.
std::string LogText(TManagerRig& rig) {
  std::string all;
  for (const auto& line : rig.Lines()) all += "  " + EncodeUtf8(line) + "\n";
  return all;
}

void ExpectAtRestAfterStop(TManagerRig& rig) {
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
  EXPECT_EQ(rig.m->RadioCorrections(), 0u) << LogText(rig);
}

// A burst of five frames by one talker; waits for the reception's end.
void ReceiveABurst(TManagerRig& rig) {
  PushBurst(*rig.m, Talker(u"12"), 5);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; })) << rig.Describe() << "\n" << LogText(rig);
  EXPECT_EQ(rig.rxStarted, 1);
  EXPECT_GE(rig.audio->played_, 5) << "the voice, after the beginning sound when there is one";
}

// Queues a file and starts the queue, as the command channel does.
void PlayFile(TManagerRig& rig, const std::u16string& file) {
  rig.m->Post(MCMD_QUEUE_FILE, 0, 0, 0, file);
  rig.m->Post(MCMD_START_FILES);
}

// The client rests and stays so, with capture running and reception enabled.
void ExpectResting(TManagerRig& rig) {
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe() << "\n" << LogText(rig);
  Fence(rig);
  EXPECT_TRUE(rig.AtRest()) << rig.Describe();
  EXPECT_NE(rig.audio->Mode(), MNGR_AUDIO_STOP) << "capture is back";
  EXPECT_TRUE(rig.proto->receiving_);
}

// Deadlines no test run reaches: only the reports end a sound.
TZOLManager::TSoundDeadlines NoDeadlines() { return {600000, 600000, 600000}; }

// ---- a configured sound file that exists but cannot be opened ----

enum TUnopenable { kFifo, kSocket, kDirectory };
// Not a sound kind: the file is queued as an external file.
constexpr uint8_t kQueuedFile = 0xFF;

const char* UnopenableName(TUnopenable how) {
  switch (how) {
    case kFifo: return "a FIFO";
    case kSocket: return "a socket";
    default: return "a directory";
  }
}

// Makes path a file system entry that exists but is no sound file to open.
bool MakeUnopenable(const std::string& path, TUnopenable how) {
  switch (how) {
    case kFifo:
      return mkfifo(path.c_str(), 0644) == 0;
    case kDirectory:
      return mkdir(path.c_str(), 0755) == 0;
    case kSocket: {
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
      if (fd >= 0) close(fd);  // the socket's file stays
      return bound;
    }
  }
  return false;
}

// The real sound player in place of its double; the engine and the protocol stay doubles.
void UseRealPlayer(TManagerRig& rig, TZOLManager& m, TZOLManagerWorkers& w) {
  auto player = std::make_unique<TZOLSoundWorker>(m, rig.setup.System, rig.setup.Sounds);
  rig.realSounds = player.get();
  rig.sounds = nullptr;
  w.Sounds = std::move(player);
}

// A sound player whose sounds start and then give nothing more: no frame,
// no end, as a player that went silent.
class TSilentSounds : public TFakeSounds {
 public:
  explicit TSilentSounds(TZOLManager& m) : TFakeSounds(m), m_(m) {}
  void PlaySound(uint8_t kind, bool) override { m_.OnReaderSoundStarted(kind, StopsHandled()); }

 private:
  TZOLManager& m_;
};

// The rig's adjustment that puts a TSilentSounds in place of the player's double.
TManagerRig::TAdjust WithSilentSounds(TSilentSounds*& silent) {
  return [&silent](TManagerRig& r, TZOLManager& m, TZOLManagerWorkers& w) {
    auto s = std::make_unique<TSilentSounds>(m);
    silent = s.get();
    r.sounds = s.get();
    w.Sounds = std::move(s);
  };
}

// An engine that misses the requests ending one playback while armed: the
// play stream stays open.
class TForgetfulAudio : public TFakeAudio {
 public:
  using TFakeAudio::TFakeAudio;
  void PlayStop() override {
    if (missPlayStop_.exchange(false)) return;
    TFakeAudio::PlayStop();
  }
  void CaptStartBack() override {
    if (missCaptBack_.exchange(false)) return;
    TFakeAudio::CaptStartBack();
  }
  std::atomic<bool> missPlayStop_{false}, missCaptBack_{false};
};

}  // namespace

// A sound whose file cannot be opened makes the real player report an error
// and nothing else: that report ends the sound as its end would, so PTT is
// released, capture and the carrier check come back, waiting voice plays and
// reception is enabled after the connect sound. A queued file of that kind
// is skipped and the queue ends. The deadlines are out of reach here: only
// the player's reports can end the sound.
TEST(ManagerRadioNeeds, ASoundWhoseFileCannotBeOpenedEndsWithItsErrorReport) {
  struct Case {
    const char* name;
    uint8_t kind;
    TUnopenable how;
  } cases[] = {
      {"refusal courtesy sound", SOUND_REJECT, kFifo},
      {"roger after a reception", SOUND_ROGER, kSocket},
      {"connect sound with supremacy", SOUND_CONNECT, kDirectory},
      {"beginning sound of a reception", SOUND_RADIO_BOT, kFifo},
      {"queued file", kQueuedFile, kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", the file " + UnopenableName(c.how));
    TManagerRig rig(
        [&](TZOLSetupData& s) {
          s.Sounds.SoundsDir = s.System.ProgramDir;
          s.Sounds.ConnectSoundSupremacy = true;
          if (c.kind == kQueuedFile) return;
          s.Sounds.SoundEnabled[c.kind] = true;
          s.Sounds.SoundFile[c.kind] = u"bad.wav";
        },
        0, 0, nullptr, nullptr, 5, UseRealPlayer);
    ASSERT_TRUE(MakeUnopenable(rig.Dir() + "/bad.wav", c.how));
    rig.m->SetSoundDeadlines(NoDeadlines());
    rig.StartLoggedIn();
    switch (c.kind) {
      case SOUND_REJECT:
        rig.SetCos(true);
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
        rig.m->NetworkEvents().OnTxRejected();
        // The carrier is read again once the sound is over: still up, it asks anew.
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 2; }))
            << rig.Describe() << "\n" << LogText(rig);
        rig.SetCos(false);
        break;
      case SOUND_ROGER:
      case SOUND_RADIO_BOT:
        ReceiveABurst(rig);
        break;
      case SOUND_CONNECT:
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->receiving_.load(); })) << rig.Describe() << "\n" << LogText(rig);
        break;
      default:
        PlayFile(rig, DecodeUtf8(rig.Dir() + "/bad.wav"));
        ASSERT_TRUE(WaitUntil([&] { return CountLines(rig, u"ERROR: READER: external file") == 1; })) << LogText(rig);
        break;
    }
    ExpectResting(rig);
    int32_t reported = 0;
    for (const auto& line : rig.Lines())
      reported += line.rfind(u"ERROR: READER: ", 0) == 0 && line.find(u"/bad.wav\"") != std::u16string::npos;
    EXPECT_EQ(reported, 1) << LogText(rig);
    EXPECT_EQ(CountLines(rig, u"in time"), 0) << LogText(rig);
    EXPECT_EQ(rig.proto->Count("Connect"), 1) << "ended by the link's loss instead";
    ExpectAtRestAfterStop(rig);
  }
}

// An error report ends only the sound it was made for: one the player made
// before the manager's latest stop, or one that did not end the sound (the
// player plays its built-in sound instead), leaves the current sound alone.
TEST(ManagerRadioNeeds, AnErrorReportEndsOnlyTheCurrentSound) {
  TManagerRig rig([](TZOLSetupData& s) { s.Sounds.ConnectSoundSupremacy = true; });
  rig.sounds->enabled_ = {SOUND_CONNECT};
  rig.sounds->hold_ = 1;  // the connect sound's reports
  rig.sounds->lateOnStop_ = false;
  rig.m->SetSoundDeadlines(NoDeadlines());
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.sounds->Holding(); }));
  ASSERT_EQ(rig.m->SoundMode(), SOUND_MODE_CONNECT);
  const uint32_t stops = rig.sounds->StopsHandled();
  ASSERT_GT(stops, 0u);
  rig.m->OnReaderError(u"Execute: made before the stop", true, stops - 1);
  rig.m->OnReaderError(u"external file \"x.wav\" not found: use [INTERNAL]", false, stops);
  Fence(rig);
  EXPECT_EQ(rig.m->SoundMode(), SOUND_MODE_CONNECT);
  EXPECT_FALSE(rig.proto->receiving_);
  rig.m->OnReaderError(u"Execute: the connect sound failed", true, stops);
  ASSERT_TRUE(WaitUntil([&] { return rig.AtRest() && rig.proto->receiving_; })) << rig.Describe();
  EXPECT_EQ(CountLines(rig, u"ERROR: READER: "), 3);
  EXPECT_EQ(rig.proto->Count("Connect"), 1) << "ended by the link's loss instead";
  ExpectAtRestAfterStop(rig);
}

// The server aborts our transmission and at once the next talker's burst
// starts: the abort is served with that start already queued. It releases
// our transmission only; the burst plays whole, with one RXSTART and one
// RXSTOP.
TEST(ManagerRadioNeeds, AServerAbortLeavesTheNextTalkersBurstWhole) {
  TManagerRig rig;
  std::atomic<int32_t> phase{0};
  std::atomic<bool> gate{false};
  rig.m->Events().OnKeepAlive = [&] {
    ++rig.keepAlives;
    if (phase == 1) {
      // Holds the manager in this batch until the next two records are queued together.
      phase = 2;
      WaitUntil([&] { return gate.load(); });
    } else if (phase == 3) {
      phase = 4;
      rig.m->VoiceQueue().PushPlayStart(Talker(u"22"));
      PushFrames(*rig.m, 2);
      rig.m->NetworkEvents().OnPlayStart();
    }
  };
  rig.m->Events().OnTxAbortedByServer = [&](const TZOLVoiceStats&) {
    ++rig.aborted;
    // The rest of the burst, as the protocol goes on receiving it.
    PushFrames(*rig.m, 8);
    rig.m->VoiceQueue().PushPlayStop({500, 400, 0, 0});
    rig.m->NetworkEvents().OnPlayStop();
  };
  rig.StartLoggedIn();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
  rig.m->NetworkEvents().OnTxApproved();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; }));
  const int32_t playedBefore = rig.audio->played_;
  phase = 1;
  rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
  ASSERT_TRUE(WaitUntil([&] { return phase == 2; }));
  phase = 3;
  rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);  // queues the burst's start
  rig.m->NetworkEvents().OnTxAborted();          // served right after it
  gate = true;
  ASSERT_TRUE(WaitUntil([&] { return rig.aborted == 1 && rig.rxStopped == 1; })) << rig.Describe();
  EXPECT_EQ(rig.rxStarted, 1);
  EXPECT_EQ(rig.audio->played_ - playedBefore, 10) << "every frame of the burst";
  rig.SetCos(false);
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  Fence(rig);
  EXPECT_EQ(CountLines(rig, u" RXSTART "), 1);
  EXPECT_EQ(CountLines(rig, u" RXSTOP "), 1);
  ExpectAtRestAfterStop(rig);
}

// The end of a burst whose start this client never played (frames and the
// end without a start, as left by a dropped start) ends nothing: no roger,
// no reception stopped, no RXSTOP hook.
TEST(ManagerRadioNeeds, ABurstEndOutsideAReceptionDoesNothing) {
  TManagerRig rig;
  rig.sounds->enabled_ = {SOUND_ROGER};
  rig.StartLoggedIn();
  PushFrames(*rig.m, 4);
  rig.m->VoiceQueue().PushPlayStop({260, 160, 0, 0});
  rig.m->NetworkEvents().OnPlayStop();
  Fence(rig);
  ASSERT_TRUE(WaitUntil([&] { return rig.m->VoiceQueue().Count() == 0; }));
  Fence(rig);
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  EXPECT_TRUE(rig.sounds->Played().empty()) << "a roger for nobody";
  EXPECT_EQ(rig.rxStopped, 0);
  EXPECT_EQ(CountLines(rig, u" RXSTOP "), 0);
  EXPECT_TRUE(rig.AtRest()) << rig.Describe();
  ExpectAtRestAfterStop(rig);
}

// A network change typed while our transmission waits is deferred; typed
// again and again, it still runs once the bound has passed since the first.
TEST(ManagerRadioNeeds, AWaitingDtmfChangeCountsItsBoundFromTheFirstTone) {
  TManagerRig rig;
  std::atomic<int32_t> switches{0};
  rig.m->Events().OnServerSwitch = [&](const std::u16string&, int32_t, const std::u16string&) { ++switches; };
  rig.m->SetDtmfCommands(u"5#:N:NETA");
  rig.m->SetDeferredDtmfLimit(1000);
  rig.StartLoggedIn();
  rig.SetCos(true);  // the request is never answered: the change has to wait
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
  for (const char d : std::string("5#")) rig.m->PostDtmfDigit(d);
  ASSERT_TRUE(WaitUntil([&] { return !rig.proto->receiving_; }));
  // The same change typed every 50 ms: well inside the bound each time.
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (switches == 0 && std::chrono::steady_clock::now() < ceiling) {
    for (const char d : std::string("5#")) rig.m->PostDtmfDigit(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(switches, 1) << rig.Describe();
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->receiving_ && rig.AtRest(); })) << rig.Describe();
  ExpectAtRestAfterStop(rig);
}

// A sound whose start never comes (its reports held, as a stuck player's)
// ends at its start deadline as its end report would end it, with one line
// naming it: the lines come back to rest, waiting voice plays, reception is
// enabled after the connect sound and captured audio flows after the server
// sound.
TEST(ManagerRadioNeeds, ASoundThatNeverStartsEndsAtItsStartDeadline) {
  struct Case {
    const char* name;
    uint8_t kind;
    const char16_t* line;
  } cases[] = {
      {"refusal courtesy sound", SOUND_REJECT, u"WARNING: sound REJECT did not start in time: ended"},
      {"roger", SOUND_ROGER, u"WARNING: sound ROGER (RADIO EOT) did not start in time: ended"},
      {"connect sound", SOUND_CONNECT, u"WARNING: sound CONNECT did not start in time: ended"},
      {"beginning sound of a reception", SOUND_RADIO_BOT, u"WARNING: sound RADIO BOT did not start in time: ended"},
      {"queued files", 0xFF, u"WARNING: sound EXT_FILE files did not start in time: ended"},
      {"server's beginning sound", SOUND_SERVER_BOT, u"WARNING: sound SERVER BOT did not start in time: ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TManagerRig rig([](TZOLSetupData& s) { s.Sounds.ConnectSoundSupremacy = true; });
    if (c.kind != 0xFF) rig.sounds->enabled_ = {c.kind};
    rig.sounds->hold_ = 1;  // the sound's reports, never released
    if (c.kind == SOUND_SERVER_BOT) rig.sounds->framesPerSound_ = 0;  // nor frames to relay
    rig.m->SetSoundDeadlines({300, 600000, 600000});
    rig.StartLoggedIn();
    switch (c.kind) {
      case SOUND_REJECT:
      case SOUND_SERVER_BOT:
        rig.SetCos(true);
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
        if (c.kind == SOUND_REJECT) {
          // The carrier drops once the refusal is served: read before it, its
          // end would withdraw the request and leave nothing to refuse.
          rig.m->NetworkEvents().OnTxRejected();
          ASSERT_TRUE(WaitUntil([&] { return rig.rejected == 1; })) << rig.Describe();
          rig.SetCos(false);
          break;
        }
        // The server sound is given up: the captured audio goes out instead.
        ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_NORMAL; })) << rig.Describe();
        rig.m->NetworkEvents().OnTxApproved();
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->sent_ > 10; })) << rig.Describe();
        rig.SetCos(false);
        break;
      case SOUND_ROGER:
      case SOUND_RADIO_BOT:
        ReceiveABurst(rig);
        break;
      case SOUND_CONNECT:
        ASSERT_TRUE(WaitUntil([&] { return rig.proto->receiving_.load(); })) << rig.Describe();
        break;
      default:
        PlayFile(rig, u"a.wav");
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return CountLines(rig, c.line) == 1; }))
        << rig.Describe() << "\n" << rig.proto->LastCalls(10) << LogText(rig);
    ExpectResting(rig);
    EXPECT_EQ(CountLines(rig, u"in time"), 1) << LogText(rig);
    ExpectAtRestAfterStop(rig);
  }
}

// A sound that starts and then gets nothing more from the player (no frame,
// no end) ends once it has shown no progress for its quiet time.
TEST(ManagerRadioNeeds, ASoundThatGoesSilentEndsAtItsEndDeadline) {
  TSilentSounds* silent = nullptr;
  TManagerRig rig(nullptr, 0, 0, nullptr, nullptr, 5, WithSilentSounds(silent));
  silent->enabled_ = {SOUND_ROGER};
  rig.m->SetSoundDeadlines({600000, 300, 600000});
  rig.StartLoggedIn();
  ReceiveABurst(rig);
  ASSERT_TRUE(WaitUntil([&] {
    return CountLines(rig, u"WARNING: sound ROGER (RADIO EOT) did not end in time: ended") == 1;
  })) << LogText(rig);
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  // The event follows the lines' release on the manager thread.
  ASSERT_TRUE(WaitUntil([&] { return rig.soundsStopped >= 1; })) << "the roger's stopped event";
  Fence(rig);
  EXPECT_EQ(rig.soundsStopped, 1);
  ExpectAtRestAfterStop(rig);
}

// A PTT rule switched back while a started sound has nothing queued on the
// engine for a moment still keys PTT: the sound is still on the air.
TEST(ManagerRadioNeeds, APttRuleChangeReachesASoundBetweenItsFrames) {
  TSilentSounds* silent = nullptr;
  TManagerRig rig(nullptr, 0, 0, nullptr, nullptr, 5, WithSilentSounds(silent));
  silent->enabled_ = {SOUND_CONNECT};
  rig.m->SetSoundDeadlines(NoDeadlines());
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->SoundMode() == SOUND_MODE_CONNECT && rig.m->PttKeyed(); }));
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->Drained(); }));
  rig.m->Post(MCMD_PLAYBACK_PTT_RULE, 2);
  ASSERT_TRUE(WaitUntil([&] { return !rig.m->PttKeyed(); }));
  rig.m->Post(MCMD_PLAYBACK_PTT_RULE, 0);
  ASSERT_TRUE(WaitUntil([&] { return rig.m->PttKeyed(); })) << rig.Describe();
  Fence(rig);
  EXPECT_EQ(rig.m->RadioCorrections(), 0u) << LogText(rig);
  rig.m->OnReaderSoundEnd(silent->StopsHandled());
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  ExpectAtRestAfterStop(rig);
}

// The engine misses the requests that end a playback and keeps its play
// stream open with nothing left to play: the end-of-pass check closes it,
// returns to capture and says so in one warning line per correction.
TEST(ManagerRadioNeeds, TheCheckCorrectsWhatTheEngineLeftOpen) {
  TForgetfulAudio* forgetful = nullptr;
  TManagerRig rig(nullptr, 0, 0, nullptr, nullptr, 5, [&](TManagerRig& r, TZOLManager& m, TZOLManagerWorkers& w) {
    auto a = std::make_unique<TForgetfulAudio>(m, 5);
    forgetful = a.get();
    r.audio = a.get();
    w.Audio = std::move(a);
  });
  rig.StartLoggedIn();
  forgetful->missPlayStop_ = true;
  forgetful->missCaptBack_ = true;
  PushBurst(*rig.m, Talker(u"12"), 5);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; })) << rig.Describe();
  ASSERT_TRUE(WaitUntil([&] { return rig.m->RadioCorrections() == 1; })) << rig.Describe();
  ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
  EXPECT_EQ(rig.audio->Mode(), MNGR_AUDIO_CAPT_BACK);
  EXPECT_EQ(CountLines(rig, u"WARNING: radio lines corrected in state MNGR_STATE_IDLE, sound mode NORMAL: "
                            u"play stream closed, capture started"),
            1)
      << LogText(rig);
  Fence(rig);
  EXPECT_EQ(rig.m->RadioCorrections(), 1u);
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}
