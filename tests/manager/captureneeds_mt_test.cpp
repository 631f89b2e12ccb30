// The manager asks background capture only for what its consumers use, and
// an engine that captures without reporting is not taken for dead.
#include <gtest/gtest.h>

#include "command/settings.h"
#include "net/tick.h"
#include "tests/manager/support/fakeworkers.h"
#include "tests/manager/support/rigsteps.h"

namespace {

TEST(ManagerCaptureNeeds, FollowTheConsumers) {
  struct Case {
    const char* name;
    std::function<void(TZOLSetupData&)> tune;
    bool amplitude, meter;
    bool reports, audio;
  } cases[] = {
      {"COS from a line", nullptr, false, false, true, false},
      {"COS disabled", [](TZOLSetupData& s) { s.Radio.CosEnabled = false; }, false, false, false, false},
      {"VOX", [](TZOLSetupData& s) { s.Radio.COS = u"VOX:250"; }, false, false, true, true},
      {"amplitude port", [](TZOLSetupData& s) { s.Radio.CosEnabled = false; }, true, false, true, true},
      {"level meter", [](TZOLSetupData& s) { s.Radio.CosEnabled = false; }, false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TZOLCommandSettings cs;
    cs.CommandEnabled = false;
    cs.AmplitudeEnabled = true;
    cs.AmplitudePort = 0;
    TManagerRig rig(c.tune, 0, 0, c.amplitude ? &cs : nullptr);
    if (c.meter) rig.m->SetCaptureMeter(true);
    rig.audio->level_ = 0;  // silence: VOX keeps the carrier off
    rig.StartLoggedIn();
    ASSERT_TRUE(WaitUntil([&] { return rig.audio->needsSet_.load(); }));
    EXPECT_EQ(rig.audio->needsReports_.load(), c.reports);
    EXPECT_EQ(rig.audio->needsAudio_.load(), c.audio);
    EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
    rig.Stop();
  }
}

// Disabling COS at run time stops the reports; enabling it brings them back
// at once, and a rising COS is then caught as ever.
TEST(ManagerCaptureNeeds, CosSwitchBringsReportsBackAndTransmits) {
  TManagerRig rig;
  rig.StartLoggedIn();
  rig.m->Post(MCMD_COS_ENABLE, 0, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !rig.audio->needsReports_; }));
  rig.m->Post(MCMD_COS_ENABLE, 0, 0, 1);
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->needsReports_.load(); }));
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
  rig.m->NetworkEvents().OnTxApproved();
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->sent_ > 10; }));
  rig.SetCos(false);
  EXPECT_TRUE(WaitUntil([&] { return rig.txStopped == 1; }));
  rig.Stop();
}

// Periods captured without a report still show the engine alive: the audio
// watchdog keeps quiet through two time-outs and a half of them, and still
// fires once the engine stops for good. Its clock moves only in the test's
// steps, each shorter than the time-out, and a step is taken only once the
// manager has seen a quiet period stamped at the clock's reading.
TEST(ManagerCaptureNeeds, QuietCaptureIsNotTakenForDead) {
  TManagerRig rig([](TZOLSetupData& s) {
    s.Radio.CosEnabled = false;
    s.Audio.AudioDeadTimeout = 2;
  });
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  const auto quietSeen = [&] {
    const uint32_t now = rig.clock.Now();
    return WaitUntil([&] { return rig.audio->anyQuiet_ && rig.audio->quietTick_ == now; }) && WaitWholePass(rig);
  };
  for (int step = 0; step < 5; ++step) {
    ASSERT_TRUE(quietSeen()) << "step " << step;
    rig.clock.Step(1000);
  }
  ASSERT_TRUE(quietSeen());
  EXPECT_EQ(rig.audioDead, 0);
  EXPECT_FALSE(rig.audio->DeviceFailed());
  ASSERT_NO_FATAL_FAILURE(SilenceEngine(rig));  // no quiet period comes any more
  rig.clock.Step(2000);
  EXPECT_TRUE(WaitUntil([&] { return rig.audioDead == 1; }));
  EXPECT_TRUE(rig.audio->DeviceFailed());
  rig.Stop();
}

}  // namespace
