// The soak run in its short form: the whole client against the test ZOL
// server that drops every link at a random point must hand back every
// descriptor, thread and pool buffer, keep its memory and never leave PTT
// keyed. scripts/soak.sh runs the long form (ZOL_SOAK_CYCLES=10000).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "support/soak.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr int32_t kShortCycles = 30;
#else
constexpr int32_t kShortCycles = 100;
#endif

// The engine captures in the background while the link is down: a few
// frames of its pre-capture may be out of the pool at any moment.
constexpr int32_t kPoolSlack = 8;
// RSS may move by allocator noise; a leak of a few hundred bytes a cycle shows over the long run.
constexpr int64_t kRssSlackKb = 4096;

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

int32_t Hits(const std::string& drops, const std::string& point) {
  const size_t at = drops.find(point + "=");
  return at == std::string::npos ? -1 : std::atoi(drops.c_str() + at + point.size() + 1);
}

}  // namespace

TEST(Soak, RandomDropsGiveBackEveryResource) {
  TSoakOptions o;
  o.Cycles = EnvInt("ZOL_SOAK_CYCLES", kShortCycles);
  o.Seed = EnvInt("ZOL_SOAK_SEED", 1);
  if (const char* points = std::getenv("ZOL_SOAK_POINTS")) o.Points = points;
  TSoakFigures f;
  const std::string err = RunSoak(o, f);
  std::cout << f.Text() << std::flush;
  ASSERT_EQ(err, "");
  for (const char* point : {"login", "after", "reception", "transmission"}) {
    if (o.Points.empty() || o.Points.find(point) != std::string::npos) {
      EXPECT_GT(Hits(f.Drops, point), 0) << point << " never hit: " << f.Drops;
    }
  }
  EXPECT_EQ(Hits(f.Drops, "missed"), 0) << "a keyed COS sent no voice within 5 s: " << f.Drops;
  if (o.Points != "login") {
    EXPECT_GT(f.Logins, 0);
  }
  EXPECT_EQ(f.End.Fds, f.Start.Fds);
  EXPECT_EQ(f.End.Threads, f.Start.Threads);
  EXPECT_GE(f.End.PoolFree, f.Start.PoolFree - kPoolSlack);
  EXPECT_EQ(f.PoolFreeAfterStop, 750);
  EXPECT_EQ(f.PttKeyedAtConnect, 0);
  EXPECT_FALSE(f.PttFileAfterStop);
  // The sanitizers hold freed memory back (quarantine, shadow): RSS means nothing there.
  if (!kSanitized) {
    EXPECT_LE(f.End.RssKb - f.Warm.RssKb, kRssSlackKb);
  }
}
