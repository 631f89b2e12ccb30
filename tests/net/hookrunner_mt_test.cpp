#include "net/hookrunner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../base/support/file_test_util.h"
#include "base/utf8.h"
#include "support/scriptfile.h"

namespace {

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
  for (int i = 0; i < 3000 && CountNamed(d, "done.") < accepted.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  ASSERT_TRUE(runner.Push(DecodeUtf8(dir / "missing.sh"), {u"x"}));
  ASSERT_TRUE(runner.Push(DecodeUtf8(script), {u"x"}));
  ASSERT_TRUE(WaitForFile(dir / "ran", 30000));
  std::u16string error;
  ASSERT_TRUE(runner.PopError(error));
  EXPECT_NE(std::u16string::npos, error.find(u"missing.sh"));
}

}  // namespace
