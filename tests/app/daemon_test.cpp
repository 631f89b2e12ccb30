// The program as a daemon and as a foreground run: the PID hand-over, the
// lock on the PID file, the PID-file commands, SIGTERM, SIGHUP and the log
// file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <thread>
#include <tuple>
#include <utility>

#include "command/requests.h"
#include "support/channelpeer.h"
#include "support/shell.h"
#include "tests/base/support/testgroup.h"
#include "tests/net/support/sockpeers.h"

extern char** environ;

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Kills a started process on every path out of a test: a child of the test
// by its number (reaped here), a daemon through its TProcessRef, so that a
// daemon that ended is never mistaken for whatever took its number since.
struct TKillAtEnd {
  explicit TKillAtEnd(pid_t pid = -1, bool child = false) : Pid(pid), Child(child) {
    if (!child) held_ = TProcessRef(pid);
  }
  ~TKillAtEnd() {
    if (Pid <= 0) return;
    if (!Child) {
      held_.Kill();
      return;
    }
    ::kill(Pid, SIGKILL);
    ::waitpid(Pid, nullptr, 0);
  }
  TKillAtEnd(const TKillAtEnd&) = delete;
  TKillAtEnd& operator=(const TKillAtEnd&) = delete;
  // Holds the daemon pid from now on.
  void Hold(pid_t pid) {
    Pid = pid;
    held_ = TProcessRef(pid);
  }

  pid_t Pid = -1;
  bool Child = false;

 private:
  TProcessRef held_;
};

// The PID of a started daemon, from the started line.
pid_t StartedPid(const TShellResult& started) {
  std::smatch m;
  const std::regex line(".* started as daemon with PID=(\\d+) .*\n");
  return std::regex_match(started.Out, m, line) ? std::stoi(m[1].str()) : -1;
}

// The daemon a start may have left running, known as soon as the start has
// ended, for the clean-up to hold before anything is asserted: from the
// start's line, or else from the PID file (a start that reported a failure
// may still have left one running).
pid_t LeftRunningPid(const TShellResult& started, const std::string& pidFile) {
  const pid_t pid = StartedPid(started);
  if (pid > 0) return pid;
  int32_t fromFile = -1;
  try {
    fromFile = std::stoi(ReadFileText(pidFile));
  } catch (const std::exception&) {
  }
  return fromFile > 0 ? static_cast<pid_t>(fromFile) : -1;
}

void WaitGone(pid_t pid) {
  for (int i = 0; i < kProgramWaitMs / 10 && ProcessAlive(pid); ++i) ::usleep(10000);
}

// Stops a daemon with the tool and waits until it is gone.
void StopDaemon(const TShellFixtureDir& dir, const std::string& cfg, pid_t pid) {
  const TShellResult stop = dir.Run({"stop", cfg});
  // The daemon's log tells why one ended before its stop.
  EXPECT_EQ(stop.ExitCode, 0) << stop.Err << "log:\n" << ReadFileText(dir / "zol.log");
  WaitGone(pid);
  EXPECT_FALSE(ProcessAlive(pid));
}

std::string AlreadyRunningText(const TShellFixtureDir& dir) {
  return "ZOL client daemon already running? (check " + (dir / "zol.pid") + ")\n";
}

// The live processes (of any parent) whose command line is the program's
// "daemon" with this configuration file.
std::vector<pid_t> DaemonsOf(const std::string& cfg) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = ReadFileText(entry.path().string() + "/cmdline");
    if (!Has(cmdline, std::string("\0daemon\0", 8) + cfg + '\0')) continue;
    const pid_t pid = std::stoi(name);
    if (ProcessAlive(pid)) found.push_back(pid);
  }
  return found;
}

// A program that shares only the client's file name: /bin/sleep copied under
// it, run for ten minutes (killed at the end of the test).
struct TNamesake {
  explicit TNamesake(const TShellFixtureDir& dir) {
    namespace fs = std::filesystem;
    fs::create_directory(dir / "bin");
    const std::string copy = (fs::path(dir / "bin") / fs::path(ZOLCONSOLE).filename()).string();
    fs::copy_file("/bin/sleep", copy);
    std::string path = copy, seconds = "600";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    if (posix_spawn(&Process.Pid, argv[0], nullptr, nullptr, argv, environ) != 0) Process.Pid = -1;
  }
  TKillAtEnd Process{-1, true};
};

TEST(Daemon, StartsHandsOverItsPidReopensItsLogAndStops) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const TShellResult started = dir.Run({"daemon", cfg});
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  std::smatch m;
  const std::regex line("Quendrix-Client-r7094-Linux-armhf \\[(.*)\\] started as daemon with PID=(\\d+) \\[(.*)\\]\n");
  ASSERT_TRUE(std::regex_match(started.Out, m, line)) << started.Out;
  EXPECT_EQ(m[1].str(), cfg);
  EXPECT_EQ(m[3].str(), dir / "zol.pid");
  const pid_t pid = std::stoi(m[2].str());
  dir.KillAtEnd(pid);
  EXPECT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(ReadFileText(dir / "zol.pid"), m[2].str() + "\n");
  EXPECT_EQ(dir.Run({"pid", cfg}).Out, m[2].str() + "\n");

  // A second daemon refuses to start, and the file of the running one stays.
  const TShellResult second = dir.Run({"daemon", cfg});
  EXPECT_EQ(second.ExitCode, 4);
  EXPECT_EQ(second.Err, AlreadyRunningText(dir));
  const TShellResult deleted = dir.Run({"deletepidfile", cfg});
  EXPECT_EQ(deleted.ExitCode, 5);
  EXPECT_EQ(deleted.Err, "ERROR: delete PID-file: " + (dir / "zol.pid") + " is held by a running client with PID " +
                             m[2].str() + "\n");
  EXPECT_TRUE(PathExists(dir / "zol.pid"));

  // After a rotation the log comes back under its name.
  ASSERT_TRUE(WaitForText(dir / "zol.log", "Output audio HPF enabled: No", kProgramWaitMs));
  ASSERT_EQ(::rename((dir / "zol.log").c_str(), (dir / "zol.log.1").c_str()), 0);
  EXPECT_EQ(dir.Run({"reopenlog", cfg}).ExitCode, 0);
  EXPECT_TRUE(PathExists(dir / "zol.log"));

  const TShellResult stop = dir.Run({"stop", cfg});
  // The daemon's log tells why one ended before its stop.
  EXPECT_EQ(stop.ExitCode, 0) << stop.Err << "log:\n" << ReadFileText(dir / "zol.log");
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
  EXPECT_TRUE(WaitForText(dir / "zol.log", "Aborted [SIGTERM]\n", kProgramWaitMs)) << ReadFileText(dir / "zol.log");
  EXPECT_FALSE(Has(ReadFileText(dir / "zol.log.1"), "Aborted"));
  for (int i = 0; i < 6000 && ProcessAlive(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_EQ(dir.Run({"pid", cfg}).ExitCode, 5);
}

// Starts the daemon of cfg from a copy of the program at copy, and waits
// until it has opened its sound card; daemon holds its PID once it started.
void StartDaemonFromACopy(TShellFixtureDir& dir, const std::string& cfg, const std::filesystem::path& copy,
                          TKillAtEnd& daemon) {
  std::filesystem::create_directory(copy.parent_path());
  std::filesystem::copy_file(ZOLCONSOLE, copy);
  dir.SetProgram(copy.string());
  const TShellResult started = dir.Run({"daemon", cfg});
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  daemon.Hold(StartedPid(started));
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  ASSERT_TRUE(WaitForText(dir / "zol.log", "Output audio HPF enabled: No", kProgramWaitMs));
}

// A package upgrade replaces the program file under a running daemon (its
// executable link then ends in " (deleted)"), and the tool may be run from
// another copy: the daemon is still recognised as this program.
TEST(Daemon, StopAndReopenLogReachADaemonWhoseProgramFileWasReplaced) {
  namespace fs = std::filesystem;
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const fs::path copy = fs::path(dir / "bin") / fs::path(ZOLCONSOLE).filename();
  TKillAtEnd daemon;
  StartDaemonFromACopy(dir, cfg, copy, daemon);
  if (HasFatalFailure()) return;

  // The upgrade: a new file under the same name.
  fs::remove(copy);
  fs::copy_file(ZOLCONSOLE, copy);
  for (const std::string& program : {copy.string(), std::string(ZOLCONSOLE)}) {
    dir.SetProgram(program);
    ASSERT_EQ(::rename((dir / "zol.log").c_str(), (dir / "zol.log.1").c_str()), 0);
    const TShellResult reopen = dir.Run({"reopenlog", cfg});
    EXPECT_EQ(reopen.ExitCode, 0) << reopen.Err;
    EXPECT_TRUE(WaitForFile(dir / "zol.log", kProgramWaitMs)) << program;
  }
  StopDaemon(dir, cfg, daemon.Pid);
}

// A killed client leaves its PID file behind (and may linger as a zombie
// that nobody reaps): the next start removes the stale file and runs, while
// a live client still keeps its file.
TEST(Daemon, StartsAgainAfterAKilledClientLeftItsPidFile) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const TShellProcess first = dir.Start({"-p", "run", cfg});
  TKillAtEnd killed{first.Pid, true};
  ASSERT_TRUE(WaitForFile(dir / "zol.pid", kProgramWaitMs));
  ASSERT_TRUE(WaitForText(dir / "zol.log", "Output audio HPF enabled: No", kProgramWaitMs));
  const TShellResult refused = dir.Run({"daemon", cfg});
  EXPECT_EQ(refused.ExitCode, 4) << refused.Out << refused.Err;

  // Killed and not reaped: a zombie of this test that still holds its PID.
  ::kill(first.Pid, SIGKILL);
  WaitGone(first.Pid);
  ASSERT_EQ(ReadFileText(dir / "zol.pid"), std::to_string(first.Pid) + "\n");
  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  EXPECT_EQ(ReadFileText(dir / "zol.pid"), std::to_string(daemon.Pid) + "\n");
  EXPECT_TRUE(WaitForText(dir / "zol.log",
                          ": Removed stale PID file " + (dir / "zol.pid") + ": PID " + std::to_string(first.Pid) +
                              " is not a running instance of this program\n",
                          kProgramWaitMs))
      << ReadFileText(dir / "zol.log");
  StopDaemon(dir, cfg, daemon.Pid);
}

TEST(Daemon, RunWritesOnlyTheLogAndEndsOnSigterm) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const TShellProcess p = dir.Start({"-p", "run", cfg});
  ASSERT_TRUE(WaitForText(dir / "zol.log", "Output audio HPF enabled: No", kProgramWaitMs));
  ASSERT_TRUE(WaitForFile(dir / "zol.pid", kProgramWaitMs));
  EXPECT_EQ(ReadFileText(dir / "zol.pid"), std::to_string(p.Pid) + "\n");
  ::kill(p.Pid, SIGTERM);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "");
  const std::string log = ReadFileText(dir / "zol.log");
  EXPECT_EQ(log.rfind("ZOLClient-console (Linux-armhf) revision 7094\n", 0), 0u);
  EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: "
                                                "Aborted \\[SIGTERM\\]\n$")))
      << log;
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
  struct stat st = {};
  ASSERT_EQ(::stat((dir / "zol.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Daemon, DebugWritesToStandardOutputAndIgnoresSighup) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const TShellProcess p = dir.Start({"debug", cfg});
  ASSERT_TRUE(WaitForText(p.OutFile, "Output audio HPF enabled: No", kProgramWaitMs));
  ::kill(p.Pid, SIGHUP);
  ::usleep(100000);
  EXPECT_TRUE(ProcessAlive(p.Pid));
  ::kill(p.Pid, SIGINT);
  const TShellResult r = dir.Wait(p);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(Has(r.Out, ": Aborted [SIGINT]\n"));
  EXPECT_FALSE(PathExists(dir / "zol.log"));
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
}

TEST(PidCommands, MissingBadAndForeignPidFiles) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const TShellResult missing = dir.Run({"pid", cfg});
  EXPECT_EQ(missing.ExitCode, 5);
  EXPECT_EQ(missing.Err.rfind("ERROR: read PID-file [" + (dir / "zol.pid") + "]: ", 0), 0u) << missing.Err;
  EXPECT_EQ(dir.Run({"deletepidfile", cfg}).ExitCode, 0);

  WriteFileText(dir / "zol.pid", "garbage\n");
  const TShellResult bad = dir.Run({"stop", cfg});
  EXPECT_EQ(bad.ExitCode, 5);
  EXPECT_EQ(bad.Err, "");

  // A PID file that no client holds and that names some other process:
  // nothing is signalled.
  pid_t sleeper = 0;
  char sleepPath[] = "/bin/sleep", seconds[] = "30";
  char* argv[] = {sleepPath, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&sleeper, argv[0], nullptr, nullptr, argv, environ), 0);
  for (const std::string& pidText : {std::to_string(sleeper), std::string("1")}) {
    WriteFileText(dir / "zol.pid", pidText + "\n");
    for (const char* command : {"stop", "reopenlog", "pid"}) {
      const TShellResult r = dir.Run({command, cfg});
      EXPECT_EQ(r.ExitCode, 5) << command;
      EXPECT_TRUE(Has(r.Err, "is not a running instance of this program")) << r.Err;
    }
  }
  EXPECT_TRUE(ProcessAlive(sleeper));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);

  // A PID file planted as a symbolic link is not read through.
  ::unlink((dir / "zol.pid").c_str());
  WriteFileText(dir / "target", "1234\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "zol.pid").c_str()), 0);
  EXPECT_EQ(dir.Run({"pid", cfg}).ExitCode, 5);
  EXPECT_EQ(dir.Run({"deletepidfile", cfg}).ExitCode, 0);
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
  EXPECT_TRUE(PathExists(dir / "target"));
}

// Whatever a PID file holds, only the process that holds its lock is the
// client: a file nobody holds is stale and is taken over by the next start.
// Each content is a case of its own, which ctest runs beside the others.
class StaleFile : public testing::TestWithParam<std::string> {};

TEST_P(StaleFile, NoClientHoldsItWhateverItHolds) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  WriteFileText(dir / "zol.pid", GetParam());
  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  EXPECT_EQ(ReadFileText(dir / "zol.pid"), std::to_string(daemon.Pid) + "\n");
  StopDaemon(dir, cfg, daemon.Pid);
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
}

INSTANTIATE_TEST_SUITE_P(Daemon, StaleFile, testing::Values("garbage\n", "", "0\n"),
                         [](const testing::TestParamInfo<std::string>& p) {
                           return p.param.empty() ? std::string("Empty") : p.param == "0\n" ? "Zero" : "Garbage";
                         });

// A foreground run with -p takes a stale file over in the same way.
TEST(Daemon, AForegroundRunTakesAStaleFileOver) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  WriteFileText(dir / "zol.pid", "garbage\n");
  const TShellProcess run = dir.Start({"-p", "debug", cfg});
  ASSERT_TRUE(WaitForText(dir / "zol.pid", std::to_string(run.Pid) + "\n", kProgramWaitMs))
      << ReadFileText(run.ErrFile);
  ASSERT_TRUE(WaitForText(run.OutFile,
                          ": Removed stale PID file " + (dir / "zol.pid") +
                              ": no running instance of this program holds it\n",
                          kProgramWaitMs))
      << ReadFileText(run.OutFile);
  EXPECT_EQ(dir.Run({"pid", cfg}).Out, std::to_string(run.Pid) + "\n");
  ::kill(run.Pid, SIGINT);
  const TShellResult ended = dir.Wait(run);
  EXPECT_EQ(ended.ExitCode, 0) << ended.Err;
  EXPECT_FALSE(PathExists(dir / "zol.pid"));
}

// A program under the client's file name is not the client: it is never
// signalled, it does not keep the client from starting, and a running client
// is stopped even when the file names that program.
TEST(Daemon, AProgramSharingOnlyTheFileNameIsNeverSignalledNorBlocksAStart) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  TNamesake namesake(dir);
  ASSERT_GT(namesake.Process.Pid, 0);
  const std::string namesakePid = std::to_string(namesake.Process.Pid);
  WriteFileText(dir / "zol.pid", namesakePid + "\n");
  for (const char* command : {"stop", "reopenlog", "pid"}) {
    const TShellResult r = dir.Run({command, cfg});
    EXPECT_EQ(r.ExitCode, 5) << command;
    EXPECT_EQ(r.Out, "") << command;
    EXPECT_EQ(r.Err, "ERROR: PID " + namesakePid + " of PID-file [" + (dir / "zol.pid") +
                         "] is not a running instance of this program\n");
  }
  EXPECT_TRUE(ProcessAlive(namesake.Process.Pid));

  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  EXPECT_TRUE(WaitForText(dir / "zol.log",
                          ": Removed stale PID file " + (dir / "zol.pid") + ": PID " + namesakePid +
                              " is not a running instance of this program\n",
                          kProgramWaitMs))
      << ReadFileText(dir / "zol.log");

  // The file's number changed under the running client: the lock still
  // names the client.
  WriteFileText(dir / "zol.pid", namesakePid + "\n");
  EXPECT_EQ(dir.Run({"pid", cfg}).Out, std::to_string(daemon.Pid) + "\n");
  StopDaemon(dir, cfg, daemon.Pid);
  EXPECT_TRUE(ProcessAlive(namesake.Process.Pid));
}

// A stale PID file of one configuration that names the daemon of another:
// stop and reopenlog of the first leave that daemon alone, and the first
// starts beside it.
TEST(Daemon, StopOfOneConfigurationNeverSignalsTheDaemonOfAnother) {
  TShellFixtureDir dirA, dirB;
  const std::string cfgA = dirA.WriteConfig(), cfgB = dirB.WriteConfig();
  const TShellResult startedB = dirB.Run({"daemon", cfgB});
  TKillAtEnd daemonB{LeftRunningPid(startedB, dirB / "zol.pid")};
  ASSERT_EQ(startedB.ExitCode, 0) << startedB.Out << startedB.Err;
  ASSERT_GT(daemonB.Pid, 0) << startedB.Out;
  ASSERT_TRUE(WaitForText(dirB / "zol.log", "Output audio HPF enabled: No", kProgramWaitMs));

  WriteFileText(dirA / "zol.pid", std::to_string(daemonB.Pid) + "\n");
  for (const char* command : {"stop", "reopenlog"}) {
    const TShellResult r = dirA.Run({command, cfgA});
    EXPECT_EQ(r.ExitCode, 5) << command << r.Err;
  }
  ::usleep(200000);
  EXPECT_TRUE(ProcessAlive(daemonB.Pid));
  EXPECT_FALSE(Has(ReadFileText(dirB / "zol.log"), "Aborted"));

  const TShellResult startedA = dirA.Run({"daemon", cfgA});
  TKillAtEnd daemonA{LeftRunningPid(startedA, dirA / "zol.pid")};
  ASSERT_EQ(startedA.ExitCode, 0) << startedA.Out << startedA.Err;
  ASSERT_GT(daemonA.Pid, 0) << startedA.Out;
  StopDaemon(dirA, cfgA, daemonA.Pid);
  EXPECT_TRUE(ProcessAlive(daemonB.Pid));
  StopDaemon(dirB, cfgB, daemonB.Pid);
}

// Two daemons started at the same moment on one configuration, ten times
// after a clean stop and ten times after a killed daemon left its file
// behind: exactly one runs and the other ends with exit code 4. The ten
// rounds of each are five cases of two, which ctest runs side by side; each
// case first leaves the file as a stopped (or killed) daemon does. The PID
// file lock's interleavings are placed step by step in pidlock_test.cpp;
// this is the short end-to-end extra over the whole start of two programs.
class TwoDaemonsAtOnce : public testing::TestWithParam<std::tuple<bool, int>> {};

TEST_P(TwoDaemonsAtOnce, ExactlyOneRuns) {
  const bool killWinner = std::get<0>(GetParam());
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  // Ends the daemon that won as the case says.
  const auto end = [&](pid_t pid) {
    if (killWinner) {
      ::kill(pid, SIGKILL);
      WaitGone(pid);
      ASSERT_FALSE(ProcessAlive(pid));
    } else {
      StopDaemon(dir, cfg, pid);
    }
  };
  {
    const TShellResult started = dir.Run({"daemon", cfg});
    ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
    const pid_t pid = StartedPid(started);
    ASSERT_GT(pid, 0) << started.Out;
    dir.KillAtEnd(pid);
    end(pid);
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const TShellProcess first = dir.Start({"daemon", cfg});
    const TShellProcess second = dir.Start({"daemon", cfg});
    TShellResult a = dir.Wait(first), b = dir.Wait(second);
    if (a.ExitCode != 0) std::swap(a, b);
    const pid_t pid = StartedPid(a);
    for (const TShellResult* r : {&a, &b})
      if (StartedPid(*r) > 0) dir.KillAtEnd(StartedPid(*r));
    ASSERT_EQ(a.ExitCode, 0) << a.Out << a.Err;
    ASSERT_EQ(b.ExitCode, 4) << b.Out << b.Err;
    EXPECT_EQ(b.Err, AlreadyRunningText(dir));
    ASSERT_GT(pid, 0) << a.Out;
    // The loser's daemon process, when it got that far, ends at once.
    std::vector<pid_t> running;
    for (int i = 0; i < kProgramWaitMs / 10 && (running = DaemonsOf(cfg)).size() > 1; ++i) ::usleep(10000);
    EXPECT_EQ(running, std::vector<pid_t>{pid});
    EXPECT_EQ(ReadFileText(dir / "zol.pid"), std::to_string(pid) + "\n");
    end(pid);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, TwoDaemonsAtOnce, testing::Combine(testing::Bool(), testing::Range(0, 5)),
                         [](const testing::TestParamInfo<std::tuple<bool, int>>& p) {
                           return std::string(std::get<0>(p.param) ? "AfterAKilledOne" : "AfterAStoppedOne") +
                                  std::to_string(std::get<1>(p.param));
                         });

// The command channel on the port, over "4" (IPv4), "6" or "46" (both).
std::map<std::string, std::string> CommandKeys(const std::string& port, const std::string& ipVersion) {
  return {{"Command.CommandEnabled", "1"}, {"Command.CommandPort", port}, {"Command.CommandIPVersion", ipVersion}};
}

// "user NAME, UID N", as the program names an account.
std::string AccountOf(uid_t uid) {
  const struct passwd* pw = ::getpwuid(uid);
  return (pw != nullptr ? "user " + std::string(pw->pw_name) + ", " : std::string()) + "UID " + std::to_string(uid);
}

// Starts a daemon of the directory's configuration with its command channel
// on a free port over ipVersion, picked again when another process takes it
// first; port is the one it got. The daemon's PID (killed at the end of the
// test), or -1 after a failure the test is told of.
pid_t StartDaemonOnAFreeCommandPort(TShellFixtureDir& dir, const std::string& ipVersion, std::string& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = std::to_string(FreeLoopbackPort());
    const TShellResult started = dir.Run({"daemon", dir.WriteConfig(CommandKeys(port, ipVersion))});
    if (started.ExitCode == 16) continue;
    const pid_t pid = StartedPid(started);
    if (pid > 0) dir.KillAtEnd(pid);
    EXPECT_EQ(started.ExitCode, 0) << started.Out << started.Err;
    EXPECT_GT(pid, 0) << started.Out;
    return started.ExitCode == 0 ? pid : -1;
  }
  ADD_FAILURE() << "no free command port";
  return -1;
}

// Two daemons of two configurations with one command port. One that can
// open the port on none of its addresses does not start and says why, and
// whose process holds it, on standard error. One that serves its other
// address (the first holds the IPv4 one only) runs, and the tool of its
// configuration never acts on the first: dpid and dstop, which reach the
// first on 127.0.0.1, are refused; once the first has gone they reach the
// second.
TEST(Daemon, TwoDaemonsOnOneCommandPortNeverStandInForEachOther) {
  if (!CanBindIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TShellFixtureDir dirA, dirB;
  std::string port;
  const pid_t first = StartDaemonOnAFreeCommandPort(dirA, "4", port);
  ASSERT_GT(first, 0);
  const std::string cfgA = dirA.Config();
  // The daemon holds its port from before it says it started.
  EXPECT_TRUE(WaitForText(dirA / "zol.log", "Start listening: Command: 127.0.0.1:" + port + "\n", kProgramWaitMs))
      << ReadFileText(dirA / "zol.log");

  const std::string cfgB = dirB.Config();
  dirB.WriteConfig(CommandKeys(port, "4"));
  for (const char* mode : {"daemon", "run"}) {
    SCOPED_TRACE(mode);
    const TShellResult r = dirB.Run({mode, cfgB}, 60000);
    if (StartedPid(r) > 0) dirB.KillAtEnd(StartedPid(r));
    EXPECT_EQ(r.ExitCode, 16) << r.Out << r.Err;
    EXPECT_EQ(r.Err, "ERROR: Command channel: command port " + port + " cannot be opened on any of its addresses: " +
                         "127.0.0.1:" + port +
                         ": Bind: Socket error (98): Address already in use (held by a process of " +
                         AccountOf(::geteuid()) + ")\n");
    EXPECT_TRUE(DaemonsOf(cfgB).empty());
    EXPECT_FALSE(PathExists(dirB / "zol.pid"));
    // Its log says so too: that is where a daemon's operator looks.
    EXPECT_TRUE(Has(ReadFileText(dirB / "zol.log"), ": " + r.Err)) << ReadFileText(dirB / "zol.log");
  }

  dirB.WriteConfig(CommandKeys(port, "46"));
  const TShellResult startedB = dirB.Run({"daemon", cfgB});
  ASSERT_EQ(startedB.ExitCode, 0) << startedB.Out << startedB.Err;
  const pid_t second = StartedPid(startedB);
  ASSERT_GT(second, 0) << startedB.Out;
  dirB.KillAtEnd(second);
  ASSERT_TRUE(WaitForText(dirB / "zol.log", "Start listening: Command: [::1]:" + port + "\n", kProgramWaitMs))
      << ReadFileText(dirB / "zol.log");
  const std::string refused = ": the client on command port " + port + " (PID " + std::to_string(first) +
                              ") runs the configuration file \"" + std::filesystem::canonical(cfgA).string() +
                              "\", not this one: refused\n";
  const TShellResult dpid = dirB.Run({"dpid", cfgB});
  EXPECT_EQ(dpid.ExitCode, 16);
  EXPECT_EQ(dpid.Out, "");
  EXPECT_EQ(dpid.Err, "ERROR: dpid" + refused);
  const TShellResult dstop = dirB.Run({"dstop", cfgB});
  EXPECT_EQ(dstop.ExitCode, 16);
  EXPECT_EQ(dstop.Err, "ERROR: stop" + refused);
  EXPECT_TRUE(ProcessAlive(first));

  EXPECT_EQ(dirA.Run({"dpid", cfgA}).Out, std::to_string(first) + "\n");
  const TShellResult stopA = dirA.Run({"dstop", cfgA});
  EXPECT_EQ(stopA.ExitCode, 0) << stopA.Err;
  WaitGone(first);
  EXPECT_FALSE(ProcessAlive(first));
  EXPECT_EQ(dirB.Run({"dpid", cfgB}).Out, std::to_string(second) + "\n");
  const TShellResult stopB = dirB.Run({"dstop", cfgB});
  EXPECT_EQ(stopB.ExitCode, 0) << stopB.Err;
  WaitGone(second);
  EXPECT_FALSE(ProcessAlive(second));
}

// A socket listening on port at the loopback address of the family (IPv6
// only for AF_INET6), made as any program would, with SO_REUSEADDR; -1 when
// it cannot be had. Inherited by an exec.
int ListenOnLoopback(int family, uint16_t port) {
  const int fd = ::socket(family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in4 = {};
  sockaddr_in6 in6 = {};
  const sockaddr* address = nullptr;
  socklen_t length = 0;
  if (family == AF_INET) {
    in4.sin_family = AF_INET;
    in4.sin_port = htons(port);
    in4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address = reinterpret_cast<const sockaddr*>(&in4);
    length = sizeof in4;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    in6.sin6_addr = in6addr_loopback;
    address = reinterpret_cast<const sockaddr*>(&in6);
    length = sizeof in6;
  }
  if (::bind(fd, address, length) != 0 || ::listen(fd, 5) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another program that takes the command port the moment the PID file
// appears, on 127.0.0.1 and ::1: a thread that waits for the file's name in
// the folder (inotify) and then binds the port on both.
class TPortSnatcher {
 public:
  TPortSnatcher(const std::string& folder, const std::string& name, uint16_t port) {
    notify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_ < 0 || ::inotify_add_watch(notify_, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0)
      return;
    thread_ = std::thread([this, name, port] {
      if (!WaitForName(name)) return;
      for (int family : {AF_INET, AF_INET6})
        if (const int fd = ListenOnLoopback(family, port); fd >= 0) bound_.push_back(fd);
      attempted_ = true;
    });
  }
  ~TPortSnatcher() {
    if (thread_.joinable()) {
      if (::write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the snatcher";
      thread_.join();
    }
    for (int fd : bound_) ::close(fd);
    for (int fd : {notify_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  TPortSnatcher(const TPortSnatcher&) = delete;
  TPortSnatcher& operator=(const TPortSnatcher&) = delete;

  bool Watching() const { return thread_.joinable(); }
  // After Finish: whether the name appeared, and how many addresses it took.
  void Finish() {
    if (!thread_.joinable()) return;
    if (::write(stop_[1], "x", 1) != 1) ADD_FAILURE() << "cannot stop the snatcher";
    thread_.join();
  }
  bool Attempted() const { return attempted_; }
  size_t Bound() const { return bound_.size(); }

 private:
  bool WaitForName(const std::string& name) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{notify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) return false;
      // The name may have come just before the stop: it is looked at first.
      const ssize_t n = ::read(notify_, buffer, sizeof buffer);
      for (ssize_t at = 0; n > 0 && at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name == event->name) return true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
      if (fds[1].revents != 0) return false;
    }
  }

  int notify_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<int> bound_;
  bool attempted_ = false;
};

// The daemon holds its command port before its PID file appears and before
// it says it started: a program that binds the port the moment the PID file
// appears gets neither address, the daemon runs and answers on the port.
TEST(Daemon, ADaemonHoldsItsCommandPortBeforeItsPidFileAppears) {
  const bool six = CanBindIPv6Loopback();
  TShellFixtureDir dir;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t port = FreeLoopbackPort();
    const std::string portText = std::to_string(port);
    const std::string cfg = dir.WriteConfig(CommandKeys(portText, six ? "46" : "4"));
    TPortSnatcher snatcher(dir.Path(), "zol.pid", port);
    ASSERT_TRUE(snatcher.Watching());
    const TShellResult started = dir.Run({"daemon", cfg});
    const pid_t pid = StartedPid(started);
    if (pid > 0) dir.KillAtEnd(pid);
    // Taken by some other process before the start: a fresh port.
    if (started.ExitCode == 16 && !PathExists(dir / "zol.pid")) continue;
    ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
    ASSERT_GT(pid, 0) << started.Out;
    snatcher.Finish();
    EXPECT_TRUE(snatcher.Attempted());
    EXPECT_EQ(snatcher.Bound(), 0u);
    const TShellResult dpid = dir.Run({"dpid", cfg});
    EXPECT_EQ(dpid.Out, std::to_string(pid) + "\n") << dpid.Err;
    EXPECT_TRUE(ProcessAlive(pid));
    EXPECT_FALSE(Has(ReadFileText(dir / "zol.log"), "cannot be opened")) << ReadFileText(dir / "zol.log");
    StopDaemon(dir, cfg, pid);
    return;
  }
  FAIL() << "no free command port";
}

// A process of another account that holds the command port on every
// address: the start ends with exit code 16 and names that account.
TEST(Daemon, ACommandPortHeldByAnotherAccountIsNamedAndRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TShellFixtureDir dir;
  const uid_t nobody = 65534;
  const uint16_t port = FreeLoopbackPort();
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // The listening socket goes on through the exec; the pipe closes there.
    ::close(ready[0]);
    if (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0 &&
        ::setresuid(nobody, nobody, nobody) == 0 && ListenOnLoopback(AF_INET, port) >= 0) {
      char sleep[] = "/bin/sleep", seconds[] = "600";
      char* argv[] = {sleep, seconds, nullptr};
      ::execv(argv[0], argv);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(2);
    ::_exit(1);
  }
  TKillAtEnd killed{holder, true};
  ::close(ready[1]);
  char byte = 0;
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ASSERT_EQ(n, 0) << "the port was taken before the other account could listen on it";
  const std::string portText = std::to_string(port);
  const std::string cfg = dir.WriteConfig(CommandKeys(portText, "4"));
  const TShellResult r = dir.Run({"daemon", cfg});
  for (pid_t pid : DaemonsOf(cfg)) dir.KillAtEnd(pid);
  EXPECT_EQ(r.ExitCode, 16);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "ERROR: Command channel: command port " + portText + " cannot be opened on any of its addresses: " +
                       "127.0.0.1:" + portText + ": Bind: Socket error (98): Address already in use (held by a " +
                       "process of " + AccountOf(nobody) + ")\n");
  EXPECT_TRUE(DaemonsOf(cfg).empty());
}

// Two configurations on one command port while only A's client runs: the
// tool of B never takes A's client for B's, whether B's PID file is missing
// or stale (even naming A's PID); the tool of A reaches A.
TEST(Daemon, DpidAndDstopActOnlyOnTheClientOfTheirOwnConfiguration) {
  TShellFixtureDir dirA, dirB;
  std::string port;
  const pid_t a = StartDaemonOnAFreeCommandPort(dirA, "4", port);
  ASSERT_GT(a, 0);
  const std::string cfgA = dirA.Config();
  const std::string cfgB = dirB.WriteConfig(CommandKeys(port, "4"));
  const std::string refused = ": the client on command port " + port + " (PID " + std::to_string(a) +
                              ") runs the configuration file \"" + std::filesystem::canonical(cfgA).string() +
                              "\", not this one: refused\n";
  const std::string missing;
  for (const std::string& pidFile : {missing, std::string("garbage\n"), std::to_string(a) + "\n"}) {
    SCOPED_TRACE("B's PID file: " + (pidFile.empty() ? std::string("none") : pidFile));
    if (!pidFile.empty()) WriteFileText(dirB / "zol.pid", pidFile);
    const TShellResult dpid = dirB.Run({"dpid", cfgB});
    EXPECT_EQ(dpid.ExitCode, 16);
    EXPECT_EQ(dpid.Out, "");
    EXPECT_EQ(dpid.Err, "ERROR: dpid" + refused);
    const TShellResult dstop = dirB.Run({"dstop", cfgB});
    EXPECT_EQ(dstop.ExitCode, 16);
    EXPECT_EQ(dstop.Err, "ERROR: stop" + refused);
  }
  ::usleep(200000);
  EXPECT_TRUE(ProcessAlive(a));
  EXPECT_FALSE(Has(ReadFileText(dirA / "zol.log"), "Aborted"));

  const TShellResult dpid = dirA.Run({"dpid", cfgA});
  EXPECT_EQ(dpid.ExitCode, 0) << dpid.Err;
  EXPECT_EQ(dpid.Out, std::to_string(a) + "\n");
  const TShellResult dstop = dirA.Run({"dstop", cfgA});
  // A refused stop leaves the daemon running: no wait for it to go.
  ASSERT_EQ(dstop.ExitCode, 0) << dstop.Err << "log:\n" << ReadFileText(dirA / "zol.log");
  WaitGone(a);
  EXPECT_FALSE(ProcessAlive(a));
}

// The tool run from another copy of the program (the build tree, while the
// client runs from where it was installed) reaches the client: a holder of
// the PID file whose program has this program's file name is this program.
TEST(PidCommands, AnotherCopyOfTheProgramReachesTheClient) {
  namespace fs = std::filesystem;
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const fs::path copy = fs::path(dir / "bin") / fs::path(ZOLCONSOLE).filename();
  TKillAtEnd daemon;
  StartDaemonFromACopy(dir, cfg, copy, daemon);
  if (HasFatalFailure()) return;

  dir.SetProgram(ZOLCONSOLE);
  const TShellResult pid = dir.Run({"pid", cfg});
  EXPECT_EQ(pid.ExitCode, 0) << pid.Err;
  EXPECT_EQ(pid.Out, std::to_string(daemon.Pid) + "\n");
  ASSERT_EQ(::rename((dir / "zol.log").c_str(), (dir / "zol.log.1").c_str()), 0);
  const TShellResult reopen = dir.Run({"reopenlog", cfg});
  EXPECT_EQ(reopen.ExitCode, 0) << reopen.Err;
  EXPECT_TRUE(WaitForFile(dir / "zol.log", kProgramWaitMs));
  StopDaemon(dir, cfg, daemon.Pid);
}

// A FIFO or a symbolic link at the PID file's name: every start and every
// PID-file command refuses it at once and says what is there, none waits for
// the FIFO's other end nor reads or writes through the link; deletepidfile
// clears it away.
TEST(PidCommands, AFifoOrALinkAtThePidFileNameIsRefusedAtOnce) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  WriteFileText(dir / "target", "1234\n");
  struct TCase {
    const char* Kind;
    std::function<int()> Make;
  } cases[] = {
      {"a FIFO", [&] { return ::mkfifo((dir / "zol.pid").c_str(), 0600); }},
      {"a symbolic link", [&] { return ::symlink((dir / "target").c_str(), (dir / "zol.pid").c_str()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Kind);
    ASSERT_EQ(c.Make(), 0);
    const std::string refused =
        "ERROR: PID file \"" + (dir / "zol.pid") + "\" is " + c.Kind + ", not a regular file: refused\n";
    const std::vector<std::vector<std::string>> commands = {
        {"daemon", cfg}, {"-p", "run", cfg}, {"stop", cfg}, {"reopenlog", cfg}, {"pid", cfg}};
    for (const auto& args : commands) {
      SCOPED_TRACE(args[args.size() - 2]);
      const TShellResult r = dir.Run(args);
      EXPECT_EQ(r.ExitCode, 5);
      EXPECT_EQ(r.Out + r.Err, refused);
    }
    EXPECT_TRUE(DaemonsOf(cfg).empty());
    EXPECT_EQ(dir.Run({"deletepidfile", cfg}).ExitCode, 0);
    EXPECT_FALSE(PathExists(dir / "zol.pid"));
  }
  EXPECT_EQ(ReadFileText(dir / "target"), "1234\n");
}

// A PID file of another account (made ahead in a shared folder) is not taken
// over: that account could lock it later and keep every start out.
// A hook that will be refused each time it should run is told at start:
// on standard error before the daemon detaches, and in its log; the client
// starts all the same. Run by a user with a private group and umask 002,
// whose RX/TX hook at mode 0775 is in a group another account is in; the
// message hook at 0775 in the user's own group is taken.
TEST(Daemon, AProgramThatWillBeRefusedIsToldAtStartAndTheClientRuns) {
  TShellFixtureDir dir;
  const TTestGroup group;
  const uid_t user = group.Uid();
  if (!group.Made() || WriteRunAsUserScript(dir / "as-user", user, user).empty())
    GTEST_SKIP() << "needs root, groupadd and setpriv";
  const std::string shared = dir / "rxtx.sh", own = dir / "message.sh";
  const std::string cfg = dir.WriteConfig({{"Server.RxTxHookScript", shared}, {"Message.MessageHookScript", own}});
  for (const auto& [name, gid] : {std::pair(shared, SharedGroupId()), std::pair(own, user)}) {
    WriteFileText(name, "#!/bin/sh\n");
    ASSERT_EQ(::chown(name.c_str(), user, gid), 0);
    ASSERT_EQ(::chmod(name.c_str(), 0775), 0);
  }
  for (const std::string& name : {cfg, dir.Path()}) ASSERT_EQ(::chown(name.c_str(), user, user), 0);
  // Group-writable in the user's own group, and kept from other accounts:
  // it holds the account's password.
  ASSERT_EQ(::chmod(cfg.c_str(), 0660), 0);
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0775), 0);
  dir.SetProgram(dir / "as-user");

  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  const std::string refusal = "ERROR: [Server] RxTxHookScript \"" + shared +
                              "\" will not run: can be written by members of group \"" +
                              GroupNameOrNumber(SharedGroupId()) + "\" (such as \"";
  const std::string end = "\") (UID " + std::to_string(user) + ", mode 0775); mend with \"chmod g-w " + shared +
                          "\": refused\n";
  EXPECT_TRUE(started.Err.starts_with(refusal) && started.Err.ends_with(end) &&
              std::count(started.Err.begin(), started.Err.end(), '\n') == 1)
      << started.Err;
  EXPECT_TRUE(WaitForText(dir / "zol.log", refusal, kProgramWaitMs)) << ReadFileText(dir / "zol.log");
  EXPECT_FALSE(Has(ReadFileText(dir / "zol.log"), own + "\" will not run"));
  EXPECT_TRUE(ProcessAlive(daemon.Pid));
  StopDaemon(dir, cfg, daemon.Pid);
}

// A hook name that leads to a folder or a FIFO (a slip in the setting) is
// told at start with the other programs that will not run.
TEST(Daemon, AProgramThatIsNotARegularFileIsToldAtStart) {
  TShellFixtureDir dir;
  const std::string folder = dir / "hooks", fifo = dir / "message.fifo";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string cfg = dir.WriteConfig({{"Server.RxTxHookScript", folder}, {"Message.MessageHookScript", fifo}});
  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  EXPECT_EQ(started.Err, "ERROR: [Message] MessageHookScript \"" + fifo +
                             "\" will not run: is a FIFO, not a regular file: refused\n"
                             "ERROR: [Server] RxTxHookScript \"" + folder +
                             "\" will not run: is a directory, not a regular file: refused\n");
  StopDaemon(dir, cfg, daemon.Pid);
}

// A daemon started from a folder that has since been removed, with an
// empty entry on PATH (the working folder), cannot judge what env would
// find there: it says so and starts, without end-less looking.
TEST(Daemon, ADaemonStartedFromARemovedFolderStarts) {
  TShellFixtureDir dir;
  const std::string hook = dir / "hook.sh";
  WriteFileText(hook, "#!/usr/bin/env sh\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const std::string cfg = dir.WriteConfig({{"Server.RxTxHookScript", hook}});
  const std::string gone = dir / "gone";
  WriteFileText(dir / "from-gone", "#!/bin/sh\nmkdir '" + gone + "' && cd '" + gone + "' && rmdir '" + gone +
                                       "' || exit 90\nPATH=:/usr/bin:/bin exec '" ZOLCONSOLE "' \"$@\"\n");
  ASSERT_EQ(::chmod((dir / "from-gone").c_str(), 0755), 0);
  dir.SetProgram(dir / "from-gone");
  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  EXPECT_EQ(started.Err, "ERROR: [Server] RxTxHookScript \"" + hook + "\" will not run: has interpreter "
                         "\"/usr/bin/env sh\", which looks for \"sh\" in folder \".\" of PATH first, where that "
                         "folder is relative to the working folder, which cannot be found (No such file or "
                         "directory): refused\n");
  dir.SetProgram(ZOLCONSOLE);
  StopDaemon(dir, cfg, daemon.Pid);
}

// "daemon cfg" run with PATH set to path.
TShellResult RunDaemonWithPath(TShellFixtureDir& dir, const std::string& cfg, const std::string& path) {
  WriteFileText(dir / "with-path", "#!/bin/sh\nPATH='" + path + "' exec '" ZOLCONSOLE "' \"$@\"\n");
  EXPECT_EQ(::chmod((dir / "with-path").c_str(), 0755), 0);
  dir.SetProgram(dir / "with-path");
  TShellResult started = dir.Run({"daemon", cfg});
  dir.SetProgram(ZOLCONSOLE);
  return started;
}

// A hook whose "#!" line has env search PATH, where exec could take
// another account's program instead of root's (last on PATH), is told at
// start: one that account left in a folder searched first, not executable
// yet, and a PATH folder that is not there, reached through root's link
// into a folder open to all, where that account could make it.
TEST(Daemon, AProgramExecCouldTakeFromAnotherAccountIsToldAtStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string left = dir / "unpacked", open = dir / "open", links = dir / "links", bin = dir / "bin";
  for (const std::string& folder : {left, open, links, bin}) ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  // Root's programs, which the hooks mean, last on PATH.
  for (const std::string& program : {bin + "/zolA", bin + "/zolB"}) {
    WriteFileText(program, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  }
  WriteFileText(left + "/zolA", "#!/bin/sh\n");
  ASSERT_EQ(::chown((left + "/zolA").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((left + "/zolA").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((open + "/new").c_str(), (links + "/new").c_str()), 0);
  const std::string rxtx = dir / "rxtx.sh", message = dir / "message.sh";
  WriteFileText(rxtx, "#!/usr/bin/env zolA\n");
  WriteFileText(message, "#!/usr/bin/env zolB\n");
  for (const std::string& hook : {rxtx, message}) ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const std::string cfg = dir.WriteConfig({{"Server.RxTxHookScript", rxtx}, {"Message.MessageHookScript", message}});
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);  // its password is no other account's to read
  const TShellResult started = RunDaemonWithPath(dir, cfg, left + ":" + links + "/new/bin:/usr/bin:/bin:" + bin);
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  EXPECT_EQ(started.Err, "ERROR: [Message] MessageHookScript \"" + message + "\" will not run: has interpreter "
                         "\"/usr/bin/env zolB\", which looks for \"zolB\" in folder \"" + links + "/new/bin\" of "
                         "PATH first, where folder \"" + open + "\", which would hold it, can be written by other "
                         "users (owner root, UID 0, mode 1777): refused\n"
                         "ERROR: [Server] RxTxHookScript \"" + rxtx + "\" will not run: has interpreter "
                         "\"/usr/bin/env zolA\", which looks for \"zolA\" in folder \"" + left + "\" of PATH first, "
                         "where \"" + left + "/zolA\" belongs to another user (owner nobody, UID 65534, mode 0644): "
                         "refused\n");
  StopDaemon(dir, cfg, daemon.Pid);
}

// A daemon keeps the folder it was started from as its working folder, and
// one anyone may add to (as /tmp) is no reason to refuse a hook that wraps
// its program with option values: "10" of "nice -n 10" names no file.
TEST(Daemon, AWrappedHookIsNotToldWhenStartedFromAFolderOpenToAll) {
  TShellFixtureDir dir;
  const std::string open = dir / "open", hook = dir / "rxtx.sh", start = dir / "from-open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  WriteFileText(hook, "#!/usr/bin/env -S nice -n 10 sh\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  const std::string cfg = dir.WriteConfig({{"Server.RxTxHookScript", hook}});
  WriteFileText(start, "#!/bin/sh\ncd '" + open + "' && PATH=/usr/bin:/bin exec '" ZOLCONSOLE "' \"$@\"\n");
  ASSERT_EQ(::chmod(start.c_str(), 0755), 0);
  dir.SetProgram(start);
  const TShellResult started = dir.Run({"daemon", cfg});
  dir.SetProgram(ZOLCONSOLE);
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  EXPECT_EQ(started.Err, "");
  StopDaemon(dir, cfg, daemon.Pid);
}

// The start reads a hook's "#!" line as far as the system reads it:
// blanks past its 255 bytes, after the name or after an argument, are no
// reason to refuse the hook, and a name longer than that is refused as too
// long. A line saved with a carriage return at its end shows it once, as
// the check writes it ("\r"), where the check refuses what env would find.
TEST(Daemon, AHookIsToldAtStartAsTheSystemReadsItsHashBangLine) {
  TShellFixtureDir dir;
  const std::string open = dir / "open", blanks = dir / "blanks.sh", arg = dir / "arg.sh", tooLong = dir / "long.sh",
                    cr = dir / "cr.sh";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  const std::pair<std::string, std::string> hooks[] = {
      {blanks, "#!/bin/sh" + std::string(300, ' ')},
      {arg, "#!/bin/sh -e" + std::string(300, ' ')},
      {tooLong, "#!/bin" + std::string(262, '/') + "sh"},
      {cr, "#!/usr/bin/env -S nice sh\r"},
  };
  for (const auto& [hook, line] : hooks) {
    WriteFileText(hook, line + "\nexit 0\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  }
  const std::string cfg = dir.WriteConfig({{"Message.MessageHookScript", blanks},
                                           {"Server.RxTxHookScript", arg},
                                           {"Audio.AudioDeadScript", tooLong},
                                           {"Server.InvalidStaticPasswordScript", cr}});
  // env searches a folder anyone may add to first.
  const TShellResult started = RunDaemonWithPath(dir, cfg, open + ":/usr/bin:/bin");
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  const struct passwd* pw = ::getpwuid(::geteuid());
  const std::string owner = (pw != nullptr ? "owner " + std::string(pw->pw_name) + ", " : std::string()) + "UID " +
                            std::to_string(::geteuid());
  EXPECT_EQ(started.Err, "ERROR: [Audio] AudioDeadScript \"" + tooLong + "\" will not run: has a \"#!\" line too "
                         "long to run: refused\n"
                         "ERROR: [Server] InvalidStaticPasswordScript \"" + cr + "\" will not run: has interpreter "
                         "\"/usr/bin/env -S nice sh\\r\", which looks for \"nice\" in folder \"" + open + "\" of "
                         "PATH first, where that folder can be written by other users (" + owner + ", mode 1777): "
                         "refused\n");
  StopDaemon(dir, cfg, daemon.Pid);
}

TEST(Daemon, APidFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const uid_t nobody = 65534;
  WriteFileText(dir / "zol.pid", "");
  ASSERT_EQ(::chown((dir / "zol.pid").c_str(), nobody, nobody), 0);
  const std::string refused = "ERROR: PID file \"" + (dir / "zol.pid") + "\" belongs to another user (UID " +
                              std::to_string(nobody) + "): refused\n";
  for (const auto& args : std::vector<std::vector<std::string>>{{"daemon", cfg}, {"-p", "run", cfg}}) {
    SCOPED_TRACE(args[args.size() - 2]);
    const TShellResult r = dir.Run(args);
    for (pid_t pid : DaemonsOf(cfg)) dir.KillAtEnd(pid);
    EXPECT_EQ(r.ExitCode, 5);
    EXPECT_EQ(r.Out + r.Err, refused);
  }
  EXPECT_TRUE(DaemonsOf(cfg).empty());
  struct stat st = {};
  ASSERT_EQ(::stat((dir / "zol.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody);
}

// A process that takes the write lock on file and then runs /bin/sleep
// (the lock goes with it through the exec), as the user uid; killed at the
// end of the test.
struct TLockHolder {
  TLockHolder(const std::string& file, uid_t uid) {
    // The pipe closes at the exec: its end tells the lock is taken and
    // /bin/sleep runs; a byte tells a step failed.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const int fd = ::open(file.c_str(), O_RDWR);
      struct flock lock = {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      if (fd >= 0 && (uid == ::geteuid() || (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                                               ::setresuid(uid, uid, uid) == 0)) &&
          ::fcntl(fd, F_SETLK, &lock) == 0) {
        char sleep[] = "/bin/sleep", seconds[] = "600";
        char* argv[] = {sleep, seconds, nullptr};
        ::execv(argv[0], argv);
      }
      if (::write(ready[1], "x", 1) != 1) ::_exit(2);
      ::_exit(1);
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid > 0 && ::read(ready[0], &byte, 1) == 0) Process.Pid = pid;
    ::close(ready[0]);
    if (Process.Pid < 0 && pid > 0) ::waitpid(pid, nullptr, 0);
  }
  TKillAtEnd Process{-1, true};
};

// Runs the commands that act on a running client; each refuses with text
// and exit code 5, and the holder of the lock gets no signal.
void ExpectEveryPidCommandRefused(const TShellFixtureDir& dir, const std::string& cfg, pid_t holder,
                                  const std::string& text) {
  for (const char* command : {"stop", "reopenlog", "pid"}) {
    SCOPED_TRACE(command);
    const TShellResult r = dir.Run({command, cfg});
    EXPECT_EQ(r.ExitCode, 5);
    EXPECT_EQ(r.Out + r.Err, text);
  }
  // A signal sent would have reached it long before the tool ended.
  EXPECT_TRUE(ProcessAlive(holder));
  const std::string status = ReadFileText("/proc/" + std::to_string(holder) + "/status");
  EXPECT_TRUE(Has(status, "\nSigPnd:\t0000000000000000\n")) << status;
}

// Another account made the PID file in a shared folder and holds its lock
// from a process of its own: the tool acts on neither, as the start takes
// neither for its client.
TEST(PidCommands, APidFileOfAnotherUserIsRefusedWhoeverHoldsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  const uid_t nobody = 65534;
  WriteFileText(dir / "zol.pid", "");
  ASSERT_EQ(::chown((dir / "zol.pid").c_str(), nobody, nobody), 0);
  TLockHolder holder(dir / "zol.pid", nobody);
  ASSERT_GT(holder.Process.Pid, 0);
  ExpectEveryPidCommandRefused(dir, cfg, holder.Process.Pid,
                               "ERROR: PID file \"" + (dir / "zol.pid") + "\" belongs to another user (UID " +
                                   std::to_string(nobody) + "): refused\n");
}

// The user's own PID file held by a process that is not this program (it
// inherited the lock, or took it itself): that process is never signalled.
TEST(PidCommands, AHolderThatIsNotThisProgramIsNeverSignalled) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  WriteFileText(dir / "zol.pid", "");
  TLockHolder holder(dir / "zol.pid", ::geteuid());
  ASSERT_GT(holder.Process.Pid, 0);
  const std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(holder.Process.Pid) + "/exe");
  ExpectEveryPidCommandRefused(dir, cfg, holder.Process.Pid,
                               "ERROR: PID-file [" + (dir / "zol.pid") + "] is held by PID " +
                                   std::to_string(holder.Process.Pid) + ", which runs another program (\"" + exe +
                                   "\"): refused\n");
}

// A client of another user is not this user's to stop, even when its PID
// file was given to this user: the tool, run as nobody, leaves root's daemon
// alone.
TEST(PidCommands, AClientRunByAnotherUserIsNotThisUsersToSignal) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  TShellFixtureDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string cfg = dir.WriteConfig();
  const std::string asNobody = dir / "as-nobody";
  WriteFileText(asNobody, std::string("#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups -- ") +
                              ZOLCONSOLE + " \"$@\"\n");
  ASSERT_EQ(::chmod(asNobody.c_str(), 0755), 0);
  dir.SetProgram(asNobody);
  if (dir.Run({"help"}).ExitCode != 0) GTEST_SKIP() << "the user nobody cannot run " << ZOLCONSOLE;
  dir.SetProgram(ZOLCONSOLE);
  const TShellResult started = dir.Run({"daemon", cfg});
  TKillAtEnd daemon{LeftRunningPid(started, dir / "zol.pid")};
  ASSERT_EQ(started.ExitCode, 0) << started.Out << started.Err;
  ASSERT_GT(daemon.Pid, 0) << started.Out;
  ASSERT_EQ(::chown((dir / "zol.pid").c_str(), 65534, 65534), 0);
  dir.SetProgram(asNobody);
  ExpectEveryPidCommandRefused(dir, cfg, daemon.Pid,
                               "ERROR: PID-file [" + (dir / "zol.pid") + "] is held by PID " +
                                   std::to_string(daemon.Pid) + ", which runs as another user (UID 0): refused\n");
  dir.SetProgram(ZOLCONSOLE);
  ASSERT_EQ(::chown((dir / "zol.pid").c_str(), 0, 0), 0);
  StopDaemon(dir, cfg, daemon.Pid);
}

// How a stand-in client answers the requests it does not know.
enum TUnknownRequests {
  kCloses,     // closes the connection without an answer
  kErrorWord,  // answers "-ERROR"
  kSameLines,  // answers every request, known or not, as the PID request
};

// A running client that knows only the requests of the channel's request
// table, as the client's side is described there: "00X:00" is answered
// with "+1" and its PID, "00B:00" with "+OK" (after which it stops), and a
// line with any other letter as unknown says.
TChannelPeer::TAnswer PlainClient(pid_t pid, TUnknownRequests unknown = kCloses) {
  return [pid, unknown](const std::string& line) -> std::string {
    const std::string pidLines = "+1\r\n" + std::to_string(pid) + "\r\n";
    const bool valid =
        line.size() >= 6 && line.compare(0, 2, "00") == 0 && line[3] == ':' && line.compare(4, 2, "00") == 0;
    if (unknown == kSameLines || (valid && line[2] == 'X')) return pidLines;
    if (valid && line[2] == 'B') return "+OK\r\n";
    return unknown == kErrorWord ? "-ERROR\r\n" : "";
  };
}

// A client that knows only the usual requests, such as one of an earlier
// build still running after an upgrade, is reached as ever, however it
// answers the identity request it does not know: the tool opens with the
// PID request, dpid prints the PID and dstop stops the client where this
// configuration's PID file is held by that client or by no one; where
// another process holds it, both refuse and nothing is stopped. A client
// whose identity names another PID is refused, whoever holds the file.
TEST(PidCommands, DpidAndDstopReachAClientThatKnowsOnlyTheUsualRequests) {
  enum THolder { kNoOne, kTheClient, kAnother };
  struct TClient {
    const char* What;
    TUnknownRequests Unknown;
    bool OtherPid;  // answers the identity request naming another PID
  } clients[] = {{"closes on unknown requests", kCloses, false},
                 {"answers unknown requests with an error word", kErrorWord, false},
                 {"answers every request with its PID", kSameLines, false},
                 {"its identity names another PID", kCloses, true}};
  for (const TClient& kind : clients) {
    for (const THolder held : {kNoOne, kTheClient, kAnother}) {
      SCOPED_TRACE(std::string(kind.What) + (held == kNoOne       ? ", held by no one"
                                             : held == kTheClient ? ", held by the client"
                                                                  : ", held by another"));
      TShellFixtureDir dir;
      std::optional<TLockHolder> holder;
      if (held != kNoOne) {
        WriteFileText(dir / "zol.pid", "");
        holder.emplace(dir / "zol.pid", ::geteuid());
        ASSERT_GT(holder->Process.Pid, 0);
      }
      const pid_t pid = held == kTheClient ? holder->Process.Pid : ::getpid();
      const std::string cfg = dir.Config();
      TChannelPeer::TAnswer plain = PlainClient(pid, kind.Unknown);
      if (kind.OtherPid) {
        plain = [plain, pid, cfg](const std::string& line) -> std::string {
          if (line != "00Y:00") return plain(line);
          return "+2\r\n" + std::to_string(pid + 1) + "\r\n" + ChannelConfigIdentity(cfg) + "\r\n";
        };
      }
      TChannelPeer client(plain);
      ASSERT_NE(client.Port(), 0);
      const std::string port = std::to_string(client.Port());
      dir.WriteConfig(CommandKeys(port, "4"));
      const TShellResult dpid = dir.Run({"dpid", cfg});
      const std::vector<std::string> asked = client.Requests();
      ASSERT_EQ(asked.size(), 2u);
      EXPECT_EQ(asked[0], "00X:00");
      EXPECT_EQ(asked[1], "00Y:00");
      const TShellResult dstop = dir.Run({"dstop", cfg});
      if (held != kAnother && !kind.OtherPid) {
        EXPECT_EQ(dpid.ExitCode, 0) << dpid.Err;
        EXPECT_EQ(dpid.Out, std::to_string(pid) + "\n");
        EXPECT_EQ(dstop.ExitCode, 0) << dstop.Err;
        EXPECT_EQ(client.LastRequest(), "00B:00");
        continue;
      }
      const std::string refused =
          ": the client on command port " + port + " (PID " + std::to_string(pid) + ") " +
          (kind.OtherPid ? "does not say which configuration it runs"
                         : "is not the client of this configuration, whose PID file " + (dir / "zol.pid") +
                               " is held by PID " + std::to_string(holder->Process.Pid)) +
          ": refused\n";
      EXPECT_EQ(dpid.ExitCode, 16);
      EXPECT_EQ(dpid.Out, "");
      EXPECT_EQ(dpid.Err, "ERROR: dpid" + refused);
      EXPECT_EQ(dstop.ExitCode, 16);
      EXPECT_EQ(dstop.Err, "ERROR: stop" + refused);
      const std::vector<std::string> requests = client.Requests();
      EXPECT_EQ(std::count(requests.begin(), requests.end(), "00B:00"), 0);
    }
  }
}

TEST(PidCommands, LogSymlinkIsRefused) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  WriteFileText(dir / "elsewhere", "keep\n");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "zol.log").c_str()), 0);
  const TShellResult r = dir.Run({"run", cfg});
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(ReadFileText(dir / "elsewhere"), "keep\n");
}

}  // namespace
