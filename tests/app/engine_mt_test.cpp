// The engine run with the manager: radio lines opened and listed, the
// connection enabled, and the stop by signal.
#include <gtest/gtest.h>

#include <signal.h>

#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Engine, RadioStatusStartAndStopBySignal) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig({{"Radio.PTT", "FILE:" + (dir / "ptt")},
                                           {"Radio.STATIC", "FILE:" + (dir / "s1")},
                                           {"Audio.InDevice", ""}});
  const TShellProcess p = dir.Start({"debug", cfg});
  // "Started" follows the sound library's start on the default device, which
  // takes seconds under the thread sanitizer on a busy machine.
  ASSERT_TRUE(WaitForText(p.OutFile, ": Started\n", kProgramWaitMs)) << ReadFileText(p.OutFile);
  // STATIC outputs are held on while the client runs.
  EXPECT_TRUE(PathExists(dir / "s1"));
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0) << r.Out;
  EXPECT_TRUE(Has(r.Out, ": Radio interface status:\n"));
  EXPECT_TRUE(Has(r.Out, ":   PTT: FILE:"));
  EXPECT_TRUE(Has(r.Out, ":   COS: not used\n"));
  EXPECT_TRUE(Has(r.Out, ":   STATIC[1]: FILE:"));
  EXPECT_TRUE(Has(r.Out, ": Aborted [SIGTERM]\n"));
  // Every output line is off again after the run.
  EXPECT_FALSE(PathExists(dir / "s1"));
  EXPECT_FALSE(PathExists(dir / "ptt"));
}

}  // namespace
