/*
 * Drives the announcement scheduler and the informer file picker without waiting for real time.
 * Scheduler tests give each pass a wall-clock time, which decides hour slots, guard time and time
 * range, and a separate millisecond tick, which measures informer and silence periods. The two are
 * set independently, so a test must move both when both matter. Picker tests work on real files in
 * a test folder and compare the names picked in successive calls.
 */
#include "manager/announcer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../radio/support/temp_dir.h"
#include "base/charset.h"
#include "base/utf8.h"

namespace {

DateTime At(int hour, int minute, int second, int ms = 0) {
  DateTime dt = 0;
  EXPECT_TRUE(TryEncodeDateTime(2026, 12, 14, hour, minute, second, ms, dt));
  return dt;
}

// The scheduler on a clock the test sets; ticks are passed per check.
class Announcer : public ::testing::Test {
 protected:
  // The clock is set before ResetSlot, so the slot holding start counts as already handled. A
  // second call in a test replaces the scheduler and drops its state.
  void Make(const TZOLAnnounceSettings& s, DateTime start, uint32_t tick = 0) {
    now = start;
    a = std::make_unique<TZOLAnnouncer>(s, tick, [this] { return now; });
    a->ResetSlot();
  }
  // What a pass at time t and tick starts; "HH_MM" for an hour announcement.
  std::string Pass(DateTime t, uint32_t tick = 0, bool blocked = false) {
    now = t;
    std::u16string name;
    switch (a->Check(tick, blocked, name)) {
      case ANNOUNCE_HOUR:
        return EncodeUtf8(name);
      case ANNOUNCE_INFORMER:
        return "informer";
      default:
        return "";
    }
  }
  static TZOLAnnounceSettings Hours(int32_t interval) {
    TZOLAnnounceSettings s;
    s.HoursEnabled = true;
    s.IntervalMin = interval;
    return s;
  }

  DateTime now = 0;
  std::unique_ptr<TZOLAnnouncer> a;
};

TEST_F(Announcer, HourAnnouncedAtTheSlotStartOnly) {
  Make(Hours(60), At(13, 59, 59, 900));
  EXPECT_EQ(Pass(At(14, 0, 0, 50)), "14_00");
  EXPECT_EQ(Pass(At(14, 0, 0, 180)), "");
  // Started inside a slot: nothing until the next one.
  Make(Hours(60), At(14, 0, 30));
  EXPECT_EQ(Pass(At(14, 0, 30, 100)), "");
  EXPECT_EQ(Pass(At(14, 59, 59, 990)), "");
  EXPECT_EQ(Pass(At(15, 0, 0, 120)), "15_00");
}

// The blocked pass comes inside the 15:00 window, the free one 40 s after the boundary, so that
// hour is lost and 16:00 is next.
TEST_F(Announcer, SlotReachedLateIsSkipped) {
  Make(Hours(60), At(14, 59, 0));
  EXPECT_EQ(Pass(At(15, 0, 0, 50), 0, true), "");  // a transmission blocks the scheduler
  EXPECT_EQ(Pass(At(15, 0, 40), 0, false), "");
  EXPECT_EQ(Pass(At(15, 30, 0)), "");
  EXPECT_EQ(Pass(At(16, 0, 0, 100)), "16_00");
  // Just past the window is late too.
  EXPECT_EQ(Pass(At(17, 0, 0, 201)), "");
}

TEST_F(Announcer, SlotsOfOtherIntervalsAndDebugNames) {
  Make(Hours(7), At(23, 54, 59, 900));
  // Slots count from midnight: 23:55 is minute 1435, or 205 * 7. Slot 206 would begin at minute
  // 1442, past the day's end, so slot 205 is cut to five minutes.
  EXPECT_EQ(Pass(At(23, 55, 0, 0)), "23_55");
  EXPECT_EQ(a->CurrentHourSlot(), 205);
  now = At(23, 59, 59, 999);
  EXPECT_EQ(a->CurrentHourSlot(), 205);  // the last slot lasts until midnight

  TZOLAnnounceSettings s = Hours(15);
  s.HoursDebug = true;
  Make(s, At(14, 14, 59, 950));
  // With HoursDebug the quarter-hour slot still fires at 14:15, but takes the name of the full
  // hour.
  EXPECT_EQ(Pass(At(14, 15, 0, 10)), "14_00");
}

TEST_F(Announcer, CorrectionAndWakeTimeMoveTheStart) {
  TZOLAnnounceSettings s = Hours(60);
  // A positive correction delays the start, here to 14:00:01; the wake time is taken off it, 1000
  // - 320 = 680 ms.
  s.CorrectionMs = 1000;
  Make(s, At(13, 59, 59));
  EXPECT_EQ(Pass(At(14, 0, 0, 900)), "");
  EXPECT_EQ(Pass(At(14, 0, 1, 100)), "14_00");
  // With the radio lines open a 300 ms wake time rounds to 320 ms: 680 ms after the boundary.
  Make(s, At(13, 59, 59));
  a->SetWakeCorrection(320);
  EXPECT_EQ(Pass(At(14, 0, 0, 670)), "");
  EXPECT_EQ(Pass(At(14, 0, 0, 700)), "14_00");
}

TEST_F(Announcer, InformerInTheGuardTimeIsDroppedNotPostponed) {
  TZOLAnnounceSettings s = Hours(60);
  s.GuardTimeS = 120;
  s.InformerEnabled = true;
  s.InformerIntervalMs = 900000;
  Make(s, At(14, 40, 0), 0);
  EXPECT_EQ(Pass(At(14, 55, 0), 899999), "");
  EXPECT_EQ(Pass(At(14, 58, 30), 900000), "");  // due, but inside the last 120 s
  // The dropped informer still uses up its period: the next is due at 900000 + 900000 = 1800000,
  // not as soon as the guard time ends.
  EXPECT_EQ(a->InformerTick(), 900000u);
  EXPECT_EQ(Pass(At(15, 1, 0), 1080000), "");
  EXPECT_EQ(Pass(At(15, 13, 30), 1800000), "informer");
}

TEST_F(Announcer, HourAnnouncementRestartsTheInformerPeriod) {
  TZOLAnnounceSettings s = Hours(60);
  s.InformerEnabled = true;
  s.InformerIntervalMs = 600000;
  Make(s, At(13, 50, 0), 0);
  EXPECT_EQ(Pass(At(14, 0, 0, 0), 500000), "14_00");
  // Counted from tick 0 the informer would be due at 600000; the hour at 500000 moves that to
  // 1100000.
  EXPECT_EQ(Pass(At(14, 3, 0), 680000), "");
  EXPECT_EQ(Pass(At(14, 10, 0), 1100000), "informer");
}

TEST_F(Announcer, GuardLongerThanTheSlotSilencesInformers) {
  TZOLAnnounceSettings s = Hours(2);
  s.GuardTimeS = 300;
  s.InformerEnabled = true;
  s.InformerIntervalMs = 20000;
  Make(s, At(10, 0, 10), 0);  // passes 10 s into each half minute: hour slots come late
  // A DateTime counts days, hence the division by 86400. Each pass is 30 s after the last, beyond
  // the 20 s informer period, so only the 300 s guard over 120 s slots keeps it quiet.
  for (uint32_t i = 1; i <= 20; ++i) EXPECT_EQ(Pass(At(10, 0, 10) + i * 30.0 / 86400.0, i * 30000), "") << i;
}

TEST_F(Announcer, ShortBurstsDoNotBreakTheSilence) {
  TZOLAnnounceSettings s;
  s.SilenceEnabled = true;
  s.SilenceIntervalMs = 300000;
  s.SilenceTimeMs = 2000;
  Make(s, At(9, 0, 0), 0);
  // 1500 ms is below SilenceTimeMs, so silence still counts from tick 0. The 2500 ms burst
  // restarts it at 400000, making 700000 the next due tick.
  a->NoteVoiceBurst(1500, 100000);
  EXPECT_EQ(Pass(At(9, 5, 0), 300000), "informer");
  a->NoteVoiceBurst(2500, 400000);
  EXPECT_EQ(Pass(At(9, 10, 0), 600000), "");
  EXPECT_EQ(Pass(At(9, 11, 40), 700000), "informer");
  // Outside the informer time range nothing is due.
  s.InformerRange = {true, 2200, 600};
  Make(s, At(12, 0, 0), 0);
  EXPECT_EQ(Pass(At(12, 30, 0), 2000000), "");
  // The range runs over midnight, and the pass outside it left the period unspent: the same tick
  // now starts an informer.
  EXPECT_EQ(Pass(At(23, 30, 0), 2000000), "informer");
}

TEST_F(Announcer, BlockedPassChangesNothing) {
  TZOLAnnounceSettings s;
  s.InformerEnabled = true;
  s.InformerIntervalMs = 20000;
  Make(s, At(9, 0, 0), 0);
  EXPECT_EQ(Pass(At(9, 1, 0), 60000, true), "");
  // The same time and tick again: the blocked pass must not have used up the due informer.
  EXPECT_EQ(Pass(At(9, 1, 0), 60000, false), "informer");
}

class InformerPicker : public ::testing::Test {
 protected:
  void AddFiles(int n) {
    for (int i = 0; i < n; ++i) std::ofstream(dir / ("f" + std::to_string(i) + ".wav")) << "x";
  }
  std::string Pick(TZOLInformerPicker& p) {
    std::u16string file;
    if (!p.Choose(SysToWide(dir.path()), file)) return "";
    return std::filesystem::path(EncodeUtf8(file)).filename().string();
  }
  TRadioTestDir dir;
};

TEST_F(InformerPicker, FewFilesPlayInTurnInEitherMode) {
  AddFiles(3);
  for (uint8_t mode : {0, 1}) {
    TZOLInformerPicker p(mode);
    const std::string a = Pick(p), b = Pick(p), c = Pick(p);
    EXPECT_EQ(std::set<std::string>({a, b, c}).size(), 3u);
    // The order the folder lists its files in is not assumed; the second round is compared with
    // the first.
    EXPECT_EQ(Pick(p), a);
    EXPECT_EQ(Pick(p), b);
  }
}

TEST_F(InformerPicker, RandomNeverRepeatsAFile) {
  AddFiles(4);
  TZOLInformerPicker p(1);
  std::string last = Pick(p);
  std::set<std::string> seen{last};
  for (int i = 0; i < 60; ++i) {
    const std::string next = Pick(p);
    // Only neighbouring picks must differ; a file may return later.
    ASSERT_NE(next, last);
    seen.insert(next);
    last = next;
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(InformerPicker, OneFileEveryTimeNoFileNothing) {
  TZOLInformerPicker p(0);
  // The picker is made before any file exists, so this also checks that it looks at the folder
  // again on each call.
  EXPECT_EQ(Pick(p), "");
  AddFiles(1);
  EXPECT_EQ(Pick(p), "f0.wav");
  EXPECT_EQ(Pick(p), "f0.wav");
}

TEST_F(InformerPicker, IndexWrapsWhenTheDirectoryShrinks) {
  AddFiles(3);
  TZOLInformerPicker p(0);
  Pick(p), Pick(p);
  const std::string third = Pick(p);
  EXPECT_EQ(p.Index(), 2);
  // Two files remain, so the next index, 3, is out of range and must wrap to 0.
  std::filesystem::remove(dir / third);
  EXPECT_NE(Pick(p), "");
  EXPECT_EQ(p.Index(), 0);
}

}  // namespace
