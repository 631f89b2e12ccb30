#include "net/hookrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../base/support/file_test_util.h"
#include "base/utf8.h"
#include "support/hunghook.h"
#include "support/scriptfile.h"
#include "support/waits.h"

namespace {

// The runner's report lines, once at least n have come (at most 120 s).
std::vector<std::string> WaitReports(TZOLHookRunner& runner, size_t n) {
  std::vector<std::string> lines;
  for (int i = 0; i < 12000 && lines.size() < n; ++i) {
    std::u16string text;
    while (runner.PopReport(text)) lines.push_back(EncodeUtf8(text));
    if (lines.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lines;
}

size_t CountNamed(const std::string& dir, const std::string& prefix) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

// A burst of hook runs: the queue takes what fits and counts the rest as
// dropped, no more than the limit run at once (as the scripts themselves
// see it), and every accepted run happens with its own arguments.
TEST(HookRunner, BurstIsQueuedBoundedAndCounted) {
  TTestDir dir;
  const std::string d = dir.path();
  const std::string script = WriteScript(
      dir / "hook.sh", "mkdir \"" + d + "/run.$$\"; ls -d \"" + d + "\"/run.* | wc -l >> \"" + d +
                           "/counts\"; sleep 0.2; rmdir \"" + d + "/run.$$\"; touch \"" + d + "/done.$1\"");
  const int queueMax = 8;
  const int limit = 2;
  TZOLHookRunner runner(queueMax, limit);
  runner.Start();
  const int burst = 40;
  std::vector<std::string> accepted;
  for (int i = 0; i < burst; ++i)
    if (runner.Push(DecodeUtf8(script), {DecodeUtf8(std::to_string(i)), u"second arg"}))
      accepted.push_back(std::to_string(i));
  EXPECT_GE(accepted.size(), static_cast<size_t>(queueMax));
  EXPECT_LT(accepted.size(), static_cast<size_t>(burst));
  EXPECT_EQ(static_cast<uint32_t>(burst) - accepted.size(), runner.TakeDropped());
  EXPECT_EQ(0u, runner.TakeDropped());
  PollUntil([&] { return CountNamed(d, "done.") >= accepted.size(); });
  ASSERT_EQ(accepted.size(), CountNamed(d, "done."));
  for (const auto& a : accepted) EXPECT_TRUE(std::filesystem::exists(dir / ("done." + a))) << a;
  int most = 0;
  for (const auto& line : ReadLines(dir / "counts")) most = std::max(most, std::stoi(line));
  EXPECT_GE(most, 1);
  EXPECT_LE(most, limit);
  EXPECT_LE(runner.MostRunning(), limit);
}

TEST(HookRunner, StartFailureIsReportedAndTheQueueGoesOn) {
  TTestDir dir;
  const std::string script = WriteScript(dir / "hook.sh", "touch \"" + dir.path() + "/ran\"");
  TZOLHookRunner runner;
  runner.Start();
  ASSERT_TRUE(runner.Push(DecodeUtf8(dir / "missing.sh"), {u"x"}, u"EXEC: missing"));
  ASSERT_TRUE(runner.Push(DecodeUtf8(script), {u"x"}));
  ASSERT_TRUE(WaitForFile(dir / "ran", 120000));
  // The start line is told only for a program that started.
  EXPECT_EQ(WaitReports(runner, 1),
            std::vector<std::string>{"ERROR: EXEC: Error of execiting \"" + (dir / "missing.sh") +
                                     "\": No such file or directory"});
}

// A hook that another account could change would run their code with the
// client's rights (root's, as a daemon): it is refused with a line naming it,
// its owner and mode, and never runs; a sound one runs.
TEST(HookRunner, AHookAnotherAccountCouldChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TTestDir dir;
  struct TCase {
    const char* Folder;
    mode_t FolderMode;
    uid_t Owner;
    mode_t Mode;
    std::string Refusal;  // empty: it runs
  } cases[] = {
      {"nobodys", 0755, 65534, 0755, "belongs to another user (owner nobody, UID 65534, mode 0755)"},
      {"open", 0755, 0, 0777, "can be written by other users (owner root, UID 0, mode 0777)"},
      {"shared", 0777, 0, 0755,
       "is in folder \"" + (dir / "shared") +
           "\", which can be written by other users without the sticky bit (owner root, UID 0, mode 0777)"},
      {"roots", 0755, 0, 0755, ""},
  };
  TZOLHookRunner runner;
  runner.Start();
  std::vector<std::string> expected;
  for (const TCase& c : cases) {
    const std::string folder = dir / c.Folder, hook = folder + "/hook.sh";
    ASSERT_EQ(::mkdir(folder.c_str(), c.FolderMode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.FolderMode), 0);
    WriteScript(hook, "touch '" + folder + ".ran'");
    ASSERT_EQ(::chown(hook.c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(::chmod(hook.c_str(), c.Mode), 0);
    ASSERT_TRUE(runner.Push(DecodeUtf8(hook), {u"x"}));
    if (!c.Refusal.empty())
      expected.push_back("ERROR: EXEC: Error of execiting \"" + hook + "\": " + c.Refusal + ": refused");
  }
  EXPECT_EQ(WaitReports(runner, expected.size()), expected);
  EXPECT_TRUE(WaitForFile(dir / "roots.ran", 120000));
  for (const char* folder : {"nobodys", "open", "shared"}) EXPECT_FALSE(PathExists(dir / folder + ".ran")) << folder;
}

// A hook that never ends (it ignores SIGTERM and waits on a child that
// blocks on a FIFO nobody opens) gets SIGTERM at its time limit and SIGKILL
// after the grace, with its child: both slots come free and the queued hook
// runs, to its end. The runner's clock is the test's: it passes the limit
// and the grace only once both hung hooks run, and stands still from then
// on, so the limit never reaches the hook that must finish. Each run's start
// line comes once, when it starts.
TEST(HookRunner, HungHooksEndAtTheirTimeLimitAndTheQueueGoesOn) {
  TTestDir dir;
  const std::string hung = WriteHungScript(dir.path());
  THungGroups reaper(dir.path(), {"a", "b"});
  const std::string done = WriteScript(dir / "done.sh", "touch \"" + dir.path() + "/done.$1\"");
  std::atomic<uint32_t> tick{1000};
  TZOLHookRunner runner(8, 2);
  runner.RunLimitMs = 300;
  runner.KillGraceMs = 200;
  runner.Clock = [&tick] { return tick.load(); };
  runner.Start();
  ASSERT_TRUE(runner.Push(DecodeUtf8(hung), {u"a"}, u"EXEC: hung a"));
  ASSERT_TRUE(runner.Push(DecodeUtf8(hung), {u"b"}, u"EXEC: hung b"));
  ASSERT_TRUE(runner.Push(DecodeUtf8(done), {u"c"}, u"EXEC: done c"));
  for (const char* name : {"a", "b"}) ASSERT_TRUE(WaitForFile(dir / (std::string("child.") + name), 120000)) << name;
  tick += 300;
  // Both start lines and both ends at the limit: each hung hook had its SIGTERM.
  std::vector<std::string> reports = WaitReports(runner, 4);
  ASSERT_EQ(reports.size(), 4u);
  tick += 200;
  ASSERT_TRUE(WaitForFile(dir / "done.c", 120000)) << "the hung hooks held their slots";
  for (const std::string& line : WaitReports(runner, 1)) reports.push_back(line);
  std::vector<std::string> expected = {"EXEC: hung a", "EXEC: hung b", "EXEC: done c"};
  for (const char* name : {"a", "b"}) {
    const std::string leader = HungPid(dir.path(), "leader", name);
    expected.push_back("ERROR: EXEC: " + hung + " (process " + leader + ") ran longer than 300 ms: terminated");
    EXPECT_TRUE(ProcessGone(leader)) << name;
    EXPECT_TRUE(ProcessGone(HungPid(dir.path(), "child", name))) << name;
  }
  std::sort(reports.begin(), reports.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reports, expected);
}

// At its stop the runner drops the queued jobs, counting them, and gives the
// running hook a short grace, then ends it and its child: nothing outlives it.
TEST(HookRunner, StopEndsTheHooksStillRunning) {
  TTestDir dir;
  const std::string hung = WriteHungScript(dir.path());
  THungGroups reaper(dir.path(), {"a", "b"});
  const std::string done = WriteScript(dir / "done.sh", "touch \"" + dir.path() + "/done.$1\"");
  TZOLHookRunner runner(8, 1);
  runner.StopGraceMs = 100;
  runner.KillGraceMs = 200;
  runner.Start();
  ASSERT_TRUE(runner.Push(DecodeUtf8(hung), {u"a"}, u"EXEC: hung a"));
  ASSERT_TRUE(runner.Push(DecodeUtf8(done), {u"b"}, u"EXEC: done b"));
  ASSERT_TRUE(WaitForFile(dir / "child.a", 120000));
  const std::string leader = HungPid(dir.path(), "leader", "a");
  runner.Terminate();
  runner.WaitFor();
  EXPECT_TRUE(ProcessGone(leader));
  EXPECT_TRUE(ProcessGone(HungPid(dir.path(), "child", "a")));
  EXPECT_FALSE(std::filesystem::exists(dir / "done.b"));
  EXPECT_EQ(runner.TakeDropped(), 1u);
  EXPECT_EQ(WaitReports(runner, 2),
            (std::vector<std::string>{"EXEC: hung a",
                                      "WARNING: EXEC: " + hung + " (process " + leader +
                                          ") still running at stop: terminated"}));
}

}  // namespace
