#include "manager/loopwait.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LoopWait, SleepsUntilTimersFallDueNeverLaterThanTheRegularWait) {
  const struct {
    std::vector<uint32_t> due;
    uint32_t wait;
  } cases[] = {
      {{}, 130},                   // nothing to wait for: the regular rhythm
      {{1000}, 1000},              // one timer: until it falls due
      {{1000, 500, 500}, 500},     // the earliest
      {{499, 500, 1000}, 500},     // close timers share one wake-up...
      {{400, 530, 531}, 530},      // ...at most one regular wait after the earliest
      {{0, 1000}, 130},            // one already due: the regular wait
      {{1, 131}, 131},
      {{1, 132}, 1},
      {{4294967295u, 7}, 7},       // no overflow near the top of the range
  };
  for (const auto& c : cases) EXPECT_EQ(NextLoopWaitMs(c.due, 130), c.wait) << c.due.size();
}

}  // namespace
