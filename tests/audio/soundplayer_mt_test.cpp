/*
 * Runs the sound reader on its own thread and checks the frames, reports and buffer counts that
 * come out of it. A test makes its sound files and sets the parameters, starts the rig, asks for a
 * sound or a file queue, then takes the frames itself. The reader's callbacks record into the rig
 * through Add, and Drain waits on the same mutex and condition variable for the end report.
 * Lengths are the main evidence: a frame is 320 samples, so the frame count tells which source was
 * played.
 */
#include "audio/soundplayer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "audio/builtinsounds.h"
#include "base/utf8.h"
#include "tests/audio/support/tools.h"
#include "tests/audio/support/waitlog.h"

namespace {

using namespace std::chrono_literals;

// A player over a sounds directory, with its events recorded. Frames are
// taken out (and given back to the pool) by the test, as the manager would.
struct TPlayerRig : TWaitLog {
  TTempDir dir;
  // The tests expect all 750 buffers back on the free list, so a frame that is popped must also be
  // released.
  TZxPoolBuffers pool{1281, 750};
  TZOLSystemParameters system;
  TZOLSoundParameters sounds;
  std::unique_ptr<TZOLSoundReader> player;

  std::vector<std::u16string> errors;
  std::vector<uint8_t> started;
  std::vector<uint32_t> startedAfterStops;  // the player's stop count when each sound started
  int filesStarted = 0, ends = 0, ready = 0;

  TPlayerRig() {
    system.ProgramDir = DecodeUtf8(dir.Path());
    // A relative folder, looked up under ProgramDir, which is the temporary directory here.
    sounds.SoundsDir = u"snd";
    RunTool("mkdir -p " + dir.File("snd"));
  }
  ~TPlayerRig() {
    if (player) player->TerminateAndWake();
    // The callbacks write to members declared after player, which would be destroyed before it.
    // Resetting it here ends the player while they still exist.
    player.reset();
  }
  void Start() {
    player = std::make_unique<TZOLSoundReader>(pool, system, sounds);
    // The callbacks are set before the player's Start, so its thread finds them in place from the
    // first event.
    player->OnError = [this](const std::u16string& t) { Add([&] { errors.push_back(t); }); };
    player->OnSoundStarted = [this](uint8_t k) {
      const uint32_t stops = player->StopsHandled();  // read on the player's thread, as the client does
      // Both lists grow inside one Add, so a waiter that sees a new sound also sees its stop count
      // at the same index.
      Add([&] {
        started.push_back(k);
        startedAfterStops.push_back(stops);
      });
    };
    player->OnFileStarted = [this] { Add([&] { ++filesStarted; }); };
    player->OnSoundEnd = [this] { Add([&] { ++ends; }); };
    player->OnFramesReady = [this] { Add([&] { ++ready; }); };
    player->Start();
  }
  // Takes every frame until the sound ended and the ring is empty.
  std::vector<int16_t> Drain() {
    std::vector<int16_t> out;
    // A player that gets stuck makes Drain return short, and the caller's size check fails instead
    // of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + kAudioWaitCeiling;
    for (;;) {
      void* f[16];
      const int32_t n = player->PopFrames(f, 16);
      for (int32_t i = 0; i < n; ++i) {
        const auto* s = static_cast<const int16_t*>(f[i]);
        out.insert(out.end(), s, s + 320);
        pool.ReleaseBuffer(f[i]);
      }
      if (n == 0) {
        std::unique_lock<std::mutex> g(m);
        // Both conditions are needed: the end may be reported while frames still wait, and the
        // ring may be empty for a moment in mid-sound. Drain does not reset ends, so a test that
        // drains again for another sound sets it to zero first.
        if (ends > 0 && player->GetBufferedFrames() == 0) break;
        if (std::chrono::steady_clock::now() > deadline) break;
        cv.wait_for(g, 20ms);
      }
    }
    return out;
  }
  std::string Sox(const std::string& name, const std::string& format, const std::string& effects) {
    const std::string path = dir.File("snd/" + name);
    // The format applies to the null input too, so lengths in samples are the file's.
    RunTool("sox -D " + format + " -n " + format + " " + path + " " + effects);
    return path;
  }
};

}  // namespace

TEST(SoundPlayer, KindsWithoutFilesPlayTheirBuiltinSounds) {
  struct Case {
    uint8_t kind;
    size_t frames;
  } cases[] = {{SOUND_COURTESY, 6}, {SOUND_CONNECT, 10}, {SOUND_ERROR, 30}};
  for (const auto& c : cases) {
    TPlayerRig rig;
    rig.Start();
    rig.player->PlaySound(c.kind, false);
    const auto samples = rig.Drain();
    EXPECT_EQ(samples.size(), c.frames * 320) << SoundKindName(c.kind);
    // Rules out silence of the right length.
    EXPECT_GT(Rms(samples.data(), samples.size()), 1000);
    EXPECT_TRUE(rig.errors.empty());
    EXPECT_EQ(rig.started, std::vector<uint8_t>{c.kind});
    EXPECT_EQ(rig.ends, 1);
    EXPECT_EQ(rig.player->GetSoundFileName(c.kind), u"");
    EXPECT_EQ(rig.player->PlayState(), TZOLSoundReader::kIdle);
    EXPECT_EQ(rig.pool.FreeList().Count(), 750);
  }
}

TEST(SoundPlayer, FilesOverridesAndRejectedFiles) {
  TPlayerRig rig;
  rig.Sox("roger.wav", "-r 8000 -c 1 -b 16", "synth 800s sine 1000 vol 0.5");
  rig.Sox("court.wav", "-r 8000 -c 1 -b 16", "synth 0.2 sine 700 vol 0.5");
  rig.Sox("cd.wav", "-r 44100 -c 2 -b 16", "synth 0.5 sine 500 vol 0.5");
  rig.sounds.SoundFile[SOUND_ROGER] = u"court.wav";
  // The spaces around the name must be ignored. 0.2 s at 8000 Hz is 1600 samples, or 5 frames,
  // while the builtin courtesy sound has 6, so the length shows that the file was used.
  rig.sounds.SoundFile[SOUND_COURTESY] = u" court.wav ";
  rig.sounds.SoundFile[SOUND_REJECT] = u"missing.wav";
  rig.sounds.SoundFile[SOUND_ERROR] = u"cd.wav";
  rig.sounds.SoundEnabled[SOUND_ERROR] = true;
  const std::u16string snd = DecodeUtf8(rig.dir.File("snd/"));
  rig.Start();
  EXPECT_TRUE(rig.player->GetSoundEnable(SOUND_ERROR));
  // The sound is reported as disabled, yet the table below still gets it from PlaySound: the flag
  // does not hold back a direct request.
  EXPECT_TRUE(rig.player->IsSoundDisabled(SOUND_COURTESY));

  // The roger override wins over the configured file; 800 samples end in a padded frame.
  rig.player->SetRogerSoundFile(u"roger.wav");
  rig.player->PlaySound(SOUND_ROGER, false);
  auto samples = rig.Drain();
  ASSERT_EQ(samples.size(), 3u * 320);
  // At 8 samples a period, sample 799 is off the zero crossing. The zeros from 800 up to 959 are
  // therefore padding, and the file's own last sample was kept.
  EXPECT_NE(samples[799], 0);
  EXPECT_TRUE(std::all_of(samples.begin() + 800, samples.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(rig.player->GetSoundFileName(SOUND_ROGER), snd + u"roger.wav");

  struct Case {
    uint8_t kind;
    // A silent request still delivers its 30 frames, but reports neither the missing file nor the
    // start.
    bool silent, convert;
    std::u16string error;  // empty: none
    size_t frames;
  } cases[] = {
      {SOUND_COURTESY, false, false, u"", 5},
      {SOUND_REJECT, false, false, u"external file \"" + snd + u"missing.wav\" not found: use [INTERNAL]", 30},
      {SOUND_REJECT, true, false, u"", 30},
      {SOUND_ERROR, false, false, u"external file \"" + snd + u"cd.wav\" has sample rate not 8000 hz: use [INTERNAL]", 30},
  };
  for (const auto& c : cases) {
    rig.errors.clear();
    rig.started.clear();
    rig.ends = 0;
    rig.player->PlaySound(c.kind, c.silent);
    EXPECT_EQ(rig.Drain().size(), c.frames * 320) << SoundKindName(c.kind);
    EXPECT_EQ(rig.errors, c.error.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.error});
    EXPECT_EQ(rig.started, c.silent ? std::vector<uint8_t>{} : std::vector<uint8_t>{c.kind});
    // The name is empty when the builtin sound stood in for the file, which includes the silent
    // case, where no error tells of it.
    EXPECT_EQ(rig.player->GetSoundFileName(c.kind).empty(), !c.error.empty() || c.silent);
  }
  EXPECT_EQ(rig.pool.FreeList().Count(), 750);
}

TEST(SoundPlayer, ResampledFilesWhenConversionIsOn) {
  TPlayerRig rig;
  // The tone is in the left channel and the right one is silent, so mixing to mono halves the
  // amplitude from 0.5 to 0.25.
  rig.Sox("cd.wav", "-r 44100 -c 2 -b 16", "synth 0.5 sine 500 vol 0.5 remix 1 0");
  rig.sounds.SoundFile[SOUND_ERROR] = u"cd.wav";
  rig.system.AudioFilesConvert = true;
  rig.Start();
  rig.player->PlaySound(SOUND_ERROR, false);
  const auto samples = rig.Drain();
  EXPECT_EQ(samples.size(), 13u * 320);  // 4000 samples, the last frame padded
  EXPECT_TRUE(rig.errors.empty());
  // The window covers samples 400 to 3399 of 4000, away from both edges of the resampled sound and
  // from the padding.
  EXPECT_NEAR(ZeroCrossingFrequency(samples.data() + 400, 3000, 8000), 500, 2);
  EXPECT_NEAR(Rms(samples.data() + 400, 3000), 0.25 * 32767 / std::sqrt(2.0), 300);
}

TEST(SoundPlayer, QueuedFilesSkipTheUnreadableOne) {
  TPlayerRig rig;
  // 640 samples fill exactly two frames, so no padding comes between this file and the next one.
  const std::string a = rig.Sox("a.wav", "-r 8000 -c 1 -b 16", "synth 640s sine 300");
  const std::string c = rig.Sox("c.wav", "-r 8000 -c 1 -e gsm-full-rate", "synth 0.08 sine 900");
  // The file can be opened but holds four bytes, so it fails on its format and not on opening.
  RunTool("printf 'RIFF' > " + rig.dir.File("snd/bad.wav"));
  rig.Start();
  for (const std::string& f : {a, rig.dir.File("snd/none.wav"), rig.dir.File("snd/bad.wav"), c})
    rig.player->QueueFile(DecodeUtf8(f));
  // Queueing accepts missing and bad files alike; their errors come when playback reaches them.
  EXPECT_EQ(rig.player->GetQueuedFileCount(), 4);
  rig.player->PlayNextFile();
  const auto samples = rig.Drain();
  EXPECT_EQ(samples.size(), 4u * 320);  // a's two frames, then c's two blocks directly
  EXPECT_EQ(rig.filesStarted, 2);
  // The whole queue counts as one sound: a single PlayNextFile runs through it and a single end is
  // reported.
  EXPECT_EQ(rig.ends, 1);
  ASSERT_EQ(rig.errors.size(), 2u);
  EXPECT_EQ(rig.errors[0], DecodeUtf8("external file \"" + rig.dir.File("snd/none.wav") + "\": No such file or directory"));
  EXPECT_EQ(rig.errors[1], DecodeUtf8("external file \"" + rig.dir.File("snd/bad.wav") + "\": unknown format"));
  std::u16string name;
  ASSERT_TRUE(rig.player->PopStartedFile(name));
  EXPECT_EQ(name, DecodeUtf8(a));
  ASSERT_TRUE(rig.player->PopStartedFile(name));
  EXPECT_EQ(name, DecodeUtf8(c));
  EXPECT_FALSE(rig.player->PopStartedFile(name));
}

TEST(SoundPlayer, RingMarksAndStopAll) {
  TPlayerRig rig;
  const std::string longFile = rig.Sox("long.wav", "-r 8000 -c 1 -b 16", "synth 5 sine 440");  // 125 frames
  rig.Start();
  rig.player->QueueFile(DecodeUtf8(longFile));
  rig.player->QueueFile(DecodeUtf8(longFile));
  rig.player->PlayNextFile();
  // Nobody takes frames: filling stops a few frames past the high mark.
  ASSERT_TRUE(rig.WaitFor([&] { return rig.player->GetBufferedFrames() >= 56; }));
  // Gives the player time to overrun the mark if it had not paused; the two files hold 250 frames.
  std::this_thread::sleep_for(100ms);
  const int32_t held = rig.player->GetBufferedFrames();
  EXPECT_GE(held, 56);
  EXPECT_LE(held, 60);
  // Taking them down to the low mark lets it fill again.
  void* f[64];
  // Leaves 19 frames if none were added meanwhile. With held at 60 this takes 41, which fits in f.
  const int32_t n = rig.player->PopFrames(f, held - 19);
  for (int32_t i = 0; i < n; ++i) rig.pool.ReleaseBuffer(f[i]);
  ASSERT_TRUE(rig.WaitFor([&] { return rig.player->GetBufferedFrames() >= 56; }));

  // A sound request ends the file playback and empties the file queue.
  rig.player->PlaySound(SOUND_COURTESY, false);
  // Draining starts after the new sound has begun, so the 6 frames counted next show that the
  // file's buffered frames were dropped.
  ASSERT_TRUE(rig.WaitFor([&] { return !rig.started.empty(); }));
  EXPECT_EQ(rig.Drain().size(), 6u * 320);
  EXPECT_EQ(rig.player->GetQueuedFileCount(), 0);

  rig.player->QueueFile(DecodeUtf8(longFile));
  rig.player->PlayNextFile();
  ASSERT_TRUE(rig.WaitFor([&] { return rig.player->GetBufferedFrames() >= 56; }));
  const auto start = std::chrono::steady_clock::now();
  rig.player->StopAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20000ms);  // not held by the unplayed file
  // StopAll stops waiting for the thread after a second: the stop is done
  // once the thread counts it.
  ASSERT_TRUE(WaitUntil([&] { return rig.player->StopsHandled() == 1; }));
  EXPECT_EQ(rig.player->GetBufferedFrames(), 0);
  EXPECT_EQ(rig.player->PlayState(), TZOLSoundReader::kIdle);
  // The frames StopAll threw away were never popped here, so the player itself must have returned
  // them to the pool.
  EXPECT_EQ(rig.pool.FreeList().Count(), 750);
  // Reports tell which stop their sound came after.
  rig.player->PlaySound(SOUND_COURTESY, false);
  ASSERT_TRUE(rig.WaitFor([&] { return rig.started.size() == 2; }));
  // The player's thread is still alive and records under this mutex. The guard is destroyed before
  // rig, so the lock is free again when the player is shut down.
  std::lock_guard<std::mutex> g(rig.m);
  // The first courtesy sound interrupted a file but still has count 0: a sound request is not
  // counted as a stop, while StopAll is.
  EXPECT_EQ(rig.startedAfterStops, (std::vector<uint32_t>{0, 1}));
}
