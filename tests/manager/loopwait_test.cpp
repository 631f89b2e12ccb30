#include "manager/loopwait.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(LoopWait, SleepsUntilTimersFallDueNeverShorterNorLaterThanTheRegularWait) {
  const struct {
    std::vector<uint32_t> due;
    uint32_t wait;
  } cases[] = {
      {{}, 130},                // nothing to wait for: the regular rhythm
      {{1000}, 1000},           // one timer: until it falls due
      {{1000, 500, 500}, 500},  // the earliest
      {{499, 500, 1000}, 500},  // close timers share one wake-up...
      {{400, 530, 531}, 530},   // ...at most one regular wait after the earliest
      {{131, 261}, 261},
      {{131, 262}, 131},
      {{0, 1000}, 130},         // one already due, or due within the regular
      {{1, 131}, 130},          // wait: the regular pass serves it
      {{130, 4294967295u}, 130},
      {{4294967295u, 200}, 200},  // no overflow near the top of the range
  };
  for (const auto& c : cases) EXPECT_EQ(NextLoopWaitMs(c.due, 130), c.wait) << c.due.size();
}

}  // namespace
