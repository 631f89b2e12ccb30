// The manager with its default workers end to end: the real protocol logged
// in to the test ZOL server, the real sound player and the real audio engine
// on the virtual ALSA card (paced to real time), FILE radio lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "../audio/support/soundcards.h"
#include "../protocol/support/zolserver.h"
#include "audio/engine.h"
#include "base/utf8.h"
#include "support/fakeworkers.h"

namespace {

// The card's keeping device plays (every play stream to a file of its own,
// so a test sees all it played); its second device captures, so that
// background capture writes nothing there.
TVirtualCard& Card() {
  static TVirtualCard card;
  static const bool added = [] {
    card.AddDevices();
    return true;
  }();
  (void)added;
  return card;
}

// The loudest frequency of a stretch, from its zero crossings.
double ToneOf(const std::vector<int16_t>& s, size_t from, size_t count) {
  return ZeroCrossingFrequency(&s[from], count, 8000);
}

bool Loud(int16_t v) { return std::abs(v) > 2000; }

class ManagerPlayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sound library's start on the paced card under a loaded sanitizer
    // run can take longer than the engine's 1.5 s for a start request: the
    // usual ceiling, as the start must come.
    SetAudioRequestWaitMs(kEventWaitMs);
    firstStream_ = Card().KeptStreams();
    ASSERT_EQ(server_.Start({"--keepalive", "0", "--client", "R2XYZ:Other"}), "");
    options_.CardFactory = [](const std::string& f) {
      return std::make_unique<TPacedSoundCard>(std::make_unique<TPaSoundCard>(f));
    };
    options_.StdErrFile = dir_.File("pa.log");
  }
  void TearDown() override { SetAudioRequestWaitMs(1500); }
  // The card's devices and 8 kHz; the roger sound is enabled.
  static void Tune(TZOLSetupData& s) {
    s.Audio.InDevice = TVirtualCard::kMicDevice;
    s.Audio.OutDevice = TVirtualCard::kKeepDevice;
    s.Audio.InSampleRate = 8000;
    s.Audio.OutSampleRate = 8000;
    s.Audio.InFactor = 1;
    s.Audio.OutFactor = 1;
    s.Sounds.SoundsDir = s.System.ProgramDir;
    s.Sounds.SoundEnabled[SOUND_ROGER] = true;
    s.Sounds.RogerSoundCfgEnabled = true;
    s.Sounds.RogerSoundCfgFileName = u"rogersounds.cfg";
  }
  // The manager logged in, its roger table naming a 0.4 s 440 Hz sound for
  // the talker R2XYZ. The audio watchdog and the PTT guard find no stall:
  // their clock stands still (a loaded machine may starve the engine's or
  // the manager's thread for seconds, which these tests are not about).
  std::unique_ptr<TManagerRig> StartRig() {
    auto rig = std::make_unique<TManagerRig>(Tune, 0, server_.Port(), nullptr, &options_);
    rig->UseSteppedClock();
    RunTool("sox -n -r 8000 -c 1 -b 16 '" + rig->Dir() + "/r2.wav' synth 0.4 sine 440 vol 0.5");
    std::ofstream(rig->Dir() + "/rogersounds.cfg") << "# talker  sound\nr2xyz  r2.wav\n";
    rig->StartLoggedIn();
    return rig;
  }
  // Everything the card played since the test began.
  std::vector<int16_t> Played() const { return Card().KeptPlayback(firstStream_); }

  size_t firstStream_ = 0;
  TZolTestServer server_;
  TTempDir dir_;
  TZOLWorkerOptions options_;
};

}  // namespace

TEST_F(ManagerPlayout, ServerVoicePlaysOnTheCardThenTheTalkersRoger) {
  const auto rig = StartRig();
  ASSERT_EQ(rig->m->State(), MNGR_STATE_IDLE);
  ASSERT_EQ(server_.Command("voice 2 6 200"), "OK");
  // The burst ends on its own: PTT may have come and gone before a look.
  ASSERT_TRUE(WaitUntil([&] { return rig->LineOns("ptt") >= 1; })) << rig->Describe();
  ASSERT_TRUE(WaitUntil([&] { return rig->rxStopped == 1 && !rig->m->PttKeyed(); }))
      << "state " << int(rig->m->State()) << " mode " << int(rig->m->SoundMode());
  // The manager marks PTT released just before it writes the line: the
  // marker file goes a moment after.
  EXPECT_TRUE(WaitUntil([&] { return !rig->FileExists("ptt"); }));
  EXPECT_EQ(EncodeUtf8(rig->realSounds->SoundFileName(SOUND_ROGER)), rig->Dir() + "/r2.wav");
  rig->Stop();
  EXPECT_EQ(rig->FreeBuffers(), TZOLManager::kPoolBuffers);
  for (const auto& line : rig->Lines()) EXPECT_EQ(line.find(u"ERROR"), std::u16string::npos) << EncodeUtf8(line);

  // The card got the voice (the server's 1 kHz tone) and then the roger.
  const auto played = Played();
  const auto first = std::find_if(played.begin(), played.end(), Loud);
  ASSERT_NE(first, played.end()) << played.size() << " samples played";
  const auto last = std::find_if(played.rbegin(), played.rend(), Loud).base();
  const size_t a = static_cast<size_t>(first - played.begin()), b = static_cast<size_t>(last - played.begin());
  ASSERT_GE(b - a, 8000u * 15 / 10) << "1.2 s of voice and 0.4 s of roger";
  EXPECT_NEAR(ToneOf(played, a + 400, 4000), 1000.0, 20.0);
  EXPECT_NEAR(ToneOf(played, b - 2400, 2000), 440.0, 10.0);
}

TEST_F(ManagerPlayout, PttRuleTwoMidBurstReleasesPttAndTheRestPlaysSilently) {
  const auto rig = StartRig();
  // The burst stays open (no end) until the rest of it is sent, after the switch.
  ASSERT_EQ(server_.Command("voice 2 5 200 noend"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return rig->FileExists("ptt"); }));
  // Some voice reaches the card first (the stream may open slowly).
  ASSERT_TRUE(WaitUntil([&] {
    const auto p = Played();
    return std::any_of(p.begin(), p.end(), Loud);
  }));
  rig->m->Post(MCMD_PLAYBACK_PTT_RULE, 2);
  ASSERT_TRUE(WaitUntil([&] { return !rig->FileExists("ptt"); }));
  EXPECT_EQ(rig->m->State(), MNGR_STATE_RX);  // the burst goes on
  // The stream is silent before PTT is released: from here on the card gets
  // only silence, but for what the sound library and the card held already.
  const size_t switched = Played().size();
  ASSERT_EQ(server_.Command("voice 2 15 200"), "OK");
  // The roger follows the burst; stopping before it has played out would cut it short.
  ASSERT_TRUE(WaitUntil([&] { return rig->rxStopped == 1 && rig->soundsStopped == 1; }))
      << "state " << int(rig->m->State()) << " mode " << int(rig->m->SoundMode());
  EXPECT_EQ(rig->pttEvents, 2) << "keyed by the burst, released by the rule, never keyed again";
  rig->Stop();
  EXPECT_FALSE(rig->FileExists("ptt"));
  EXPECT_EQ(rig->FreeBuffers(), TZOLManager::kPoolBuffers);

  // The rest of the burst and the roger were played, silently: the 3 s of
  // voice sent after the switch would reach past the second allowed for
  // what was held, and the roger comes after them.
  const auto played = Played();
  ASSERT_GE(played.size(), switched + 8000u * 4 / 10) << "at least the roger after the switch";
  const auto first = std::find_if(played.begin(), played.end(), Loud);
  ASSERT_NE(first, played.end()) << "the voice before the switch";
  const auto a = static_cast<size_t>(first - played.begin());
  ASSERT_LT(a, switched) << "the voice before the switch";
  const auto last = static_cast<size_t>(std::find_if(played.rbegin(), played.rend(), Loud).base() - played.begin());
  EXPECT_LT(last, switched + 8000) << "audible after the switch";
  EXPECT_NEAR(ToneOf(played, a, std::min<size_t>(last - a, 1600)), 1000.0, 20.0) << "the voice is the server's tone";
}

TEST_F(ManagerPlayout, DtmfTonesFromTheRadioRunTheTablesProgram) {
  // "3#" as sox-made tone pairs on the card's capture, 120 ms each with gaps.
  TTempDir tones;
  std::vector<int16_t> capture(8000 / 5, 0);
  for (const char* pair : {"697 sine 1477", "941 sine 1477"}) {
    const auto t = SoxSynth(tones, 8000, std::string("synth 0.12 sine ") + pair + " remix - vol 0.35");
    capture.insert(capture.end(), t.begin(), t.end());
    capture.insert(capture.end(), 8000 / 8, 0);
  }
  capture.insert(capture.end(), 8000, 0);
  WriteRaw16(Card().CaptureFile(), capture);
  TManagerRig rig(
      [&](TZOLSetupData& s) {
        Tune(s);
        s.Audio.InDtmfEnabled = true;
        s.Audio.InDtmfSilenceThreshold = -1;
        s.Audio.InDtmfQualityThreshold = -1;
        s.Audio.InDtmfFactor = -1;
        s.System.LogDtmfTones = true;
        s.System.LogAudioStreamStartStop = true;
      },
      0, server_.Port(), nullptr, &options_);
  rig.m->SetDtmfCommands(u"3#:EXECUTE:hook.sh");
  rig.StartLoggedIn();
  std::vector<std::vector<std::string>> runs;
  ASSERT_TRUE(WaitUntil([&] {
    runs = rig.HookRuns();
    return !runs.empty();
  })) << [&] {
    std::string all;
    for (const auto& l : rig.Lines()) all += EncodeUtf8(l) + "\n";
    return all;
  }();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0][0], "3#");
  rig.Stop();
  EXPECT_FALSE(rig.FileExists("ptt"));
  EXPECT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers);
}
