#include "net/executor.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../base/support/file_test_util.h"
#include "base/utf8.h"
#include "support/scriptfile.h"
#include "support/waits.h"

namespace {

std::u16string W(const std::string& s) { return DecodeUtf8(s); }

// Collects the executor's events for the test thread.
struct TEvents {
  std::mutex mu;
  std::condition_variable cv;
  int outputs = 0;
  std::vector<std::string> errors, logs;

  void Wire(TZOLExecutorProcess& e) {
    e.OnOutput = [this] {
      std::lock_guard l(mu);
      ++outputs;
      cv.notify_all();
    };
    e.OnError = [this](const std::u16string& t) {
      std::lock_guard l(mu);
      errors.push_back(EncodeUtf8(t));
      cv.notify_all();
    };
    e.OnLog = [this](const std::u16string& t) {
      std::lock_guard l(mu);
      logs.push_back(EncodeUtf8(t));
    };
  }
};

class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "tmp").c_str(), 0755), 0);
    exec = std::make_unique<TZOLExecutorProcess>();
    exec->ConfigFileName = u"my config.cfg";
    exec->TempDir = W(dir / "tmp");
    events.Wire(*exec);
    exec->Start();
  }
  // Waits until the executor is idle again. A job handed over counts as
  // busy only once the thread took it: wait for a sign of the job first.
  void WaitIdle() { ASSERT_TRUE(PollUntil([&] { return !exec->Busy(); })); }
  // Waits until OnOutput has fired exactly n times in all.
  bool WaitOutputs(int n) {
    std::unique_lock l(events.mu);
    return events.cv.wait_for(l, std::chrono::milliseconds(kEventWaitMs), [&] { return events.outputs == n; });
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (std::u16string l; exec->PopOutputLine(l);) lines.push_back(EncodeUtf8(l));
    return lines;
  }

  TTestDir dir;
  TEvents events;
  std::unique_ptr<TZOLExecutorProcess> exec;
};

TEST_F(ExecutorTest, JobGetsItsArgumentsAndReturnsTrimmedNonEmptyLines) {
  const std::string args = dir / "args.txt";
  const std::string script = WriteScript(
      dir / "job.sh", ArgsRecorderBody(args) + "\n" +
                          "stat -c %a \"$(dirname \"$1\")\" > '" + dir / "mode.txt" + "'\n"
                          "printf '  first line  \\n\\n   \\n\\tsecond\\r\\n' > \"$2\"");
  for (bool withSecond : {true, false}) {
    ::unlink(args.c_str());
    exec->Start(W(script), u"hour 12", withSecond ? u"b" : u"");
    ASSERT_TRUE(WaitForFile(args));
    WaitIdle();
    ASSERT_TRUE(WaitOutputs(withSecond ? 1 : 2));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"first line", "second"}));

    const auto got = ReadLines(args);
    ASSERT_EQ(got.size(), withSecond ? 7u : 6u);
    EXPECT_EQ(got[0], withSecond ? "6" : "5");
    EXPECT_TRUE(got[1].ends_with(".fi]")) << got[1];
    EXPECT_TRUE(got[2].ends_with(".fo]")) << got[2];
    EXPECT_EQ(got[3], "[my config.cfg]");
    EXPECT_EQ(got[4], "[" + std::to_string(::getpid()) + "]");
    EXPECT_EQ(got[5], "[hour 12]");
    EXPECT_EQ(ReadLines(dir / "mode.txt"), std::vector<std::string>{"700"});
    // The job's private directory is gone with both files.
    EXPECT_TRUE(Entries(dir / "tmp").empty());
    std::lock_guard g(events.mu);
    ASSERT_FALSE(events.logs.empty());
    const std::string in = got[1].substr(1, got[1].size() - 2), out = got[2].substr(1, got[2].size() - 2);
    EXPECT_EQ(events.logs.back(), script + " " + in + " " + out + " \"my config.cfg\" " +
                                      std::to_string(::getpid()) + " \"hour 12\"" + (withSecond ? " b" : ""));
  }
  std::lock_guard g(events.mu);
  EXPECT_TRUE(events.errors.empty());
}

TEST_F(ExecutorTest, BusyWhileAJobRunsAndCancelDiscardsItsLines) {
  const std::string started = dir / "started";
  const std::string script = WriteScript(
      dir / "slow.sh", "touch '" + started + "'; echo line > \"$2\"; sleep 0.3");
  exec->Start(W(script), u"x", u"");
  ASSERT_TRUE(WaitForFile(started));
  EXPECT_THROW(exec->Start(W(script), u"y", u""), Exception);
  exec->Cancel();
  WaitIdle();
  EXPECT_TRUE(Lines().empty());
  // The executor takes the next job normally.
  exec->Start(W(script), u"z", u"");
  ASSERT_TRUE(WaitOutputs(1));  // none for the cancelled job
  WaitIdle();
  EXPECT_EQ(Lines(), std::vector<std::string>{"line"});
}

// Each job carries its own directory: a job handed over (and refused as
// busy) while another runs changes nothing the running job reads, and the
// next job's directory is made where that job asked.
TEST_F(ExecutorTest, EachJobRunsInTheDirectoryItWasGiven) {
  ASSERT_EQ(::mkdir((dir / "other").c_str(), 0755), 0);
  const std::string release = dir / "release";
  const std::string script = WriteScript(
      dir / "where.sh", "dirname \"$(dirname \"$1\")\" > '" + dir.path() + "/where.'$5; touch '" + dir.path() +
                            "/started.'$5; while [ ! -e '" + release + "' ]; do sleep 0.02; done");
  exec->Start(W(script), u"a", u"", W(dir / "tmp"));
  ASSERT_TRUE(WaitForFile(dir / "started.a", 30000));
  // Whoever hands over a job while one runs writes nothing the executor reads.
  for (int i = 0; i < 20; ++i) EXPECT_THROW(exec->Start(W(script), u"b", u"", W(dir / "other")), Exception);
  WriteWholeFile(release, "");
  WaitIdle();
  exec->Start(W(script), u"c", u"", W(dir / "other"));
  ASSERT_TRUE(WaitForFile(dir / "started.c", 30000));
  WaitIdle();
  EXPECT_EQ(ReadLines(dir / "where.a"), std::vector<std::string>{dir / "tmp"});
  EXPECT_EQ(ReadLines(dir / "where.c"), std::vector<std::string>{dir / "other"});
  EXPECT_FALSE(std::filesystem::exists(dir / "where.b"));
}

TEST_F(ExecutorTest, MissingScriptIsReportedAndLeavesNothingBehind) {
  exec->Start(W(dir / "missing.sh"), u"x", u"");
  std::unique_lock l(events.mu);
  ASSERT_TRUE(events.cv.wait_for(l, std::chrono::milliseconds(kEventWaitMs), [&] { return !events.errors.empty(); }));
  EXPECT_EQ(events.errors[0], "Error of execiting \"" + dir / "missing.sh" + "\": No such file or directory");
  EXPECT_EQ(events.outputs, 0);
  EXPECT_TRUE(events.logs.empty());  // the program line is told only for a script that started
  l.unlock();
  WaitIdle();
  EXPECT_TRUE(Entries(dir / "tmp").empty());
}

TEST_F(ExecutorTest, ScriptThatNeverEndsIsKilledWithItsChildrenOnStop) {
  const std::string pids = dir / "pids";
  const std::string script =
      WriteScript(dir / "hang.sh", "sleep 1000 & echo \"$$ $!\" > '" + pids + ".tmp'; mv '" + pids + ".tmp' '" + pids + "'; wait");
  exec->StopGraceMs = 100;
  exec->Start(W(script), u"x", u"");
  ASSERT_TRUE(WaitForFile(pids));
  const auto words = ReadWholeFile(pids);
  const pid_t shell = std::stoi(words), sleeper = std::stoi(words.substr(words.find(' ')));

  const auto begin = std::chrono::steady_clock::now();
  exec.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));  // not the script's 1000 s
  EXPECT_NE(::kill(shell, 0), 0);  // killed and reaped
  // The orphaned child is killed too (its zombie belongs to init).
  EXPECT_TRUE(PollUntil([&] {
    const std::string stat = ReadWholeFile("/proc/" + std::to_string(sleeper) + "/stat");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  }));
  EXPECT_TRUE(Entries(dir / "tmp").empty());
}

}  // namespace
