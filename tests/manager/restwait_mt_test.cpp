// The manager at rest sleeps until its timers fall due: they still fire.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/manager/support/fakeworkers.h"

namespace {

// An inactive PTT line that something else switched on is put back by the
// line refresh while the logged-in manager has nothing else to do.
TEST(ManagerAtRest, LineRefreshStillRuns) {
  TManagerRig rig;
  rig.StartLoggedIn();
  ASSERT_EQ(rig.m->State(), MNGR_STATE_IDLE);
  ASSERT_FALSE(rig.m->PttKeyed());
  // Made, not looked for: the refresh may take the line back before a look.
  ASSERT_TRUE(std::ofstream(rig.Dir() + "/ptt").good());
  EXPECT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt"); }));
  rig.Stop();
}

}  // namespace
