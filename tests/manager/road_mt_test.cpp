// The two main roads end to end with the real protocol thread logged in to
// the test ZOL server on loopback: the server's voice keys PTT on the FILE
// line and plays out; a carrier on the COS file is sent to the server.
#include <gtest/gtest.h>

#include "../protocol/support/zolserver.h"
#include "support/fakeworkers.h"

namespace {

class ManagerRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string err = server_.Start({"--keepalive", "0", "--client", "R2XYZ:Other"});
    ASSERT_EQ(err, "");
  }
  TZolTestServer server_;
};

int32_t Hooks(TManagerRig& rig, const std::string& action, std::vector<std::string>* args = nullptr) {
  int32_t n = 0;
  for (const auto& a : rig.HookRuns()) {
    if (a.empty() || a[0] != action) continue;
    ++n;
    if (args) *args = a;
  }
  return n;
}

}  // namespace

// The burst keys PTT for well under a second: the test looks at the line
// only once the reception has ended, through the rig's record of it, as a
// test thread starved for longer than the burst would.
TEST_F(ManagerRoad, ServerVoiceKeysPttAndEndsWithRogerAndRelease) {
  TManagerRig rig(nullptr, 0, server_.Port());
  rig.sounds->enabled_ = {SOUND_ROGER};
  // The audio watchdog finds no stall: a starved engine thread would be
  // found dead and its unplayed voice dropped.
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  ASSERT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  ASSERT_EQ(server_.Command("voice 2 6 40"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && !rig.m->PttKeyed(); }))
      << rig.Describe() << ", rx " << rig.rxStopped << ", played " << rig.audio->played_;
  // The manager marks PTT released just before it writes the line: the
  // marker file goes a moment after.
  EXPECT_TRUE(WaitUntil([&] { return rig.LineOns("ptt") >= 1 && !rig.FileExists("ptt"); })) << rig.Describe();
  EXPECT_EQ(rig.sounds->Played(), std::vector<uint8_t>{SOUND_ROGER});
  EXPECT_GE(rig.audio->played_.load(), 30);  // 6 packets of 5 blocks
  std::vector<std::string> stop;
  ASSERT_TRUE(WaitUntil([&] { return Hooks(rig, "RXSTOP", &stop) == 1; }));
  EXPECT_EQ(stop[9], "1200");
  rig.Stop();
  EXPECT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers);
}

TEST_F(ManagerRoad, CarrierIsSentToTheServerAndEndsWithCourtesy) {
  TManagerRig rig(nullptr, 0, server_.Port());
  rig.sounds->enabled_ = {SOUND_COURTESY};
  rig.StartLoggedIn();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("light"); }));  // the server approved
  EXPECT_EQ(rig.m->State(), MNGR_STATE_TX);
  ASSERT_TRUE(server_.Wait("VOICE", "-", 3, 120000));
  rig.SetCos(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.txStopped == 1 && rig.sounds->Played().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("light") && !rig.m->PttKeyed(); }));
  EXPECT_EQ(rig.sounds->Played()[0], SOUND_COURTESY);
  // The hook script runs on the executor's thread: its file may come later.
  ASSERT_TRUE(WaitUntil([&] { return Hooks(rig, "TXSTOP") == 1; }));
  EXPECT_EQ(Hooks(rig, "TXSTART"), 1);
  rig.Stop();
  EXPECT_FALSE(rig.FileExists("ptt"));
  EXPECT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers);
}

TEST_F(ManagerRoad, TransmissionWithoutCapturedFramesEndsCleanly) {
  TManagerRig rig(nullptr, 0, server_.Port());
  rig.sounds->enabled_ = {SOUND_COURTESY};
  rig.audio->noCapture_ = true;
  rig.StartLoggedIn();
  const size_t endLines = server_.Entries("LINE", "RX0").size();
  rig.SetCos(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("light"); }));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_TX);
  rig.SetCos(false);
  // The end needs no frame to flush: it comes on the regular path (the
  // protocol's last packet), which alone reports the transmission stopped;
  // a link dropped for want of traffic would end it without that report.
  ASSERT_TRUE(WaitUntil([&] { return rig.txStopped == 1 && rig.sounds->Played().size() == 1; }))
      << "state " << int(rig.m->State());
  ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("light") && !rig.m->PttKeyed(); }));
  EXPECT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  EXPECT_EQ(rig.sounds->Played()[0], SOUND_COURTESY);
  // The transmission's end line follows any voice on the link: once the
  // server has it, all the voice there was has arrived.
  ASSERT_TRUE(server_.Wait("LINE", "RX0", static_cast<int>(endLines) + 1, 120000));
  EXPECT_TRUE(server_.Entries("VOICE").empty());
  EXPECT_EQ(server_.Entries("CONNECT").size(), 1u) << "the link was dropped";
  rig.Stop();
  EXPECT_FALSE(rig.FileExists("ptt"));
  EXPECT_EQ(rig.FreeBuffers(), TZOLManager::kPoolBuffers);
}
