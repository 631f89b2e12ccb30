// The manager asks background capture only for what its consumers use, and
// an engine that captures without reporting is not taken for dead.
#include <gtest/gtest.h>

#include "command/settings.h"
#include "net/tick.h"
#include "tests/manager/support/fakeworkers.h"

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
// watchdog keeps quiet well past its time-out, and still fires once the
// engine stops for good.
TEST(ManagerCaptureNeeds, QuietCaptureIsNotTakenForDead) {
  TManagerRig rig([](TZOLSetupData& s) {
    s.Radio.CosEnabled = false;
    s.Audio.AudioDeadTimeout = 2;
  });
  rig.StartLoggedIn();
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->anyQuiet_.load(); }));
  const uint32_t quietSince = rig.audio->quietTick_;
  // Two time-outs and a half of quiet periods, watched by the manager.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const uint32_t d = TickDiff(quietSince, rig.audio->quietTick_);
        return d >= 5000 && d < 0x80000000u;
      },
      60000));
  EXPECT_EQ(rig.audioDead, 0);
  EXPECT_FALSE(rig.audio->DeviceFailed());
  rig.audio->hang_ = true;
  EXPECT_TRUE(WaitUntil([&] { return rig.audioDead == 1; }));
  EXPECT_TRUE(rig.audio->DeviceFailed());
  rig.Stop();
}

}  // namespace
