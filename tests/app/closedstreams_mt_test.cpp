// The program started with some of its standard streams closed, as a
// supervisor or a script line (">&- 2>&-") may start it: it runs as one
// started with them on /dev/null. Nothing it opens takes their numbers, so
// nothing meant for them lands in a socket, the PID file or the
// configuration, and a daemon reports its real start. Where /dev/null
// cannot be opened in their place, the program ends before it does anything.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/shell.h"
#include "tests/protocol/support/zolserver.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A script that runs command (the program and its arguments, as "$@" gives
// them) as a shell line would, with the redirection given ("2>&-").
std::string WriteScript(const TShellFixtureDir& dir, const std::string& command) {
  const std::string name = dir / "closed.sh";
  WriteFileText(name, "#!/bin/sh\n" + command + "\n");
  if (::chmod(name.c_str(), 0755) != 0) return {};
  return name;
}

// Runs the program from now on with the streams the redirection closes.
void CloseStreams(TShellFixtureDir& dir, const std::string& redirection) {
  dir.SetProgram(WriteScript(dir, "exec " + std::string(ZOLCONSOLE) + " \"$@\" " + redirection));
}

// The lines of the log that tell of an error, but for the sound card's
// absence, which a test machine without one logs at every start.
std::string ErrorLines(const std::string& log) {
  std::string errors, line;
  std::istringstream in(log);
  while (std::getline(in, line))
    if (Has(line, "ERROR") && !Has(line, ": ERROR: AUDIO: No any available ")) errors += line + "\n";
  return errors;
}

struct TDaemonCase {
  const char* Name;
  const char* Redirection;
  bool Channel;
};
void PrintTo(const TDaemonCase& c, std::ostream* os) { *os << c.Name; }

class ClosedStreamsDaemon : public ::testing::TestWithParam<TDaemonCase> {};

// The daemon reports its start with exit code 0, logs in, holds /dev/null
// as its standard streams and only its PID in the PID file, logs no error
// (a listener on a standard stream's number would), sends the server
// nothing meant for them, answers pid (and dpid) and ends on stop.
TEST_P(ClosedStreamsDaemon, StartsAsWithTheStreamsOnDevNull) {
  const TDaemonCase& c = GetParam();
  TShellFixtureDir dir;
  TZolTestServer server;
  ASSERT_EQ(server.Start({"--account", "tester@example.org:secret-pw:OK"}), "");
  std::map<std::string, std::string> keys = {{"Server.ServerPort", std::to_string(server.Port())}};
  CloseStreams(dir, c.Redirection);
  const auto log = [&](const TShellProcess&) { return ReadFileText(dir / "zol.log"); };
  TShellResult started;
  if (c.Channel) {
    const TShellProcess p = StartWithCommandPort(
        dir,
        [&](const std::string& port) {
          keys.insert_or_assign("Command.CommandEnabled", "1");
          keys.insert_or_assign("Command.CommandIPVersion", "4");
          keys.insert_or_assign("Command.CommandPort", port);
          return dir.Start({"daemon", dir.WriteConfig(keys)});
        },
        log);
    started = dir.Wait(p);
  } else {
    started = dir.Run({"daemon", dir.WriteConfig(keys)});
  }
  dir.SetProgram({});
  const std::string pidText = ReadFileText(dir / "zol.pid");
  const pid_t pid = std::atoi(pidText.c_str());
  if (pid > 0) dir.KillAtEnd(pid);
  EXPECT_EQ(started.ExitCode, 0) << log({});
  ASSERT_TRUE(std::regex_match(pidText, std::regex("[1-9][0-9]*\n"))) << pidText << log({});
  // A daemon that ended at once never logs in: no wait for it.
  for (int i = 0; i < kProgramWaitMs / 10 && !Has(log({}), ": Logged in at phase 3\n") && ProcessAlive(pid); ++i)
    ::usleep(10000);
  ASSERT_TRUE(Has(log({}), ": Logged in at phase 3\n")) << log({});
  for (const int fd : {0, 1, 2}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string(),
              "/dev/null")
        << "descriptor " << fd;
  }
  EXPECT_EQ(dir.Run({"pid", dir.Config()}).Out, pidText);
  if (c.Channel) {
    EXPECT_EQ(dir.Run({"dpid", dir.Config()}).Out, pidText);
  }
  const TShellResult stop = dir.Run({"stop", dir.Config()});
  ASSERT_EQ(stop.ExitCode, 0) << stop.Err;
  for (int i = 0; i < kProgramWaitMs / 10 && ProcessAlive(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessAlive(pid));
  EXPECT_TRUE(WaitForText(dir / "zol.log", ": Aborted [SIGTERM]\n", kProgramWaitMs)) << log({});
  EXPECT_EQ(ErrorLines(log({})), "") << log({});
  // Nothing meant for a standard stream reached the server.
  for (const TZolTestServer::TEntry& entry : server.Log()) EXPECT_FALSE(Has(entry.Data, "ERROR")) << entry.Data;
}

INSTANTIATE_TEST_SUITE_P(ClosedStreams, ClosedStreamsDaemon,
                         ::testing::Values(TDaemonCase{"ErrorClosed", "2>&-", false},
                                           TDaemonCase{"OutputAndErrorClosed", ">&- 2>&-", false},
                                           TDaemonCase{"AllClosed", "<&- >&- 2>&-", false},
                                           TDaemonCase{"ErrorClosedWithChannel", "2>&-", true},
                                           TDaemonCase{"OutputAndErrorClosedWithChannel", ">&- 2>&-", true},
                                           TDaemonCase{"AllClosedWithChannel", "<&- >&- 2>&-", true}),
                         [](const ::testing::TestParamInfo<TDaemonCase>& p) { return std::string(p.param.Name); });

// Every file in the directory (the programs' own output files and the
// script aside) by its name, with its content, the directory's name in it
// replaced: two directories that had the same done to them compare equal.
std::map<std::string, std::string> Snapshot(const TShellFixtureDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
    const std::string name = std::filesystem::relative(entry.path(), dir.Path()).string();
    if (name.starts_with(".out") || name.starts_with(".err") || name == "closed.sh") continue;
    std::string text = entry.is_regular_file() ? ReadFileText(entry.path().string()) : "<not a file>";
    for (size_t at = text.find(dir.Path()); at != std::string::npos; at = text.find(dir.Path(), at))
      text.replace(at, dir.Path().size(), "@DIR@");
    files[name] = text;
  }
  return files;
}

struct TEditCase {
  const char* Name;
  const char* Redirection;
  bool Fails;  // the configuration has a second name: the edit is refused with an error
};
void PrintTo(const TEditCase& c, std::ostream* os) { *os << c.Name; }

class ClosedStreamsEdit : public ::testing::TestWithParam<TEditCase> {};

// An edit with closed streams exits as the same edit with them open, and
// leaves the same files: the configuration with only the new value, its
// edit lock file empty, nothing else written.
TEST_P(ClosedStreamsEdit, ExitsAndWritesAsWithTheStreamsOpen) {
  const TEditCase& c = GetParam();
  TShellFixtureDir open, closed;
  TShellResult results[2];
  int i = 0;
  for (TShellFixtureDir* dir : {&open, &closed}) {
    dir->WriteConfig();
    if (c.Fails) {
      ASSERT_EQ(::link(dir->Config().c_str(), (*dir / "second.cfg").c_str()), 0);
    }
    if (dir == &closed) CloseStreams(*dir, c.Redirection);
    results[i++] = dir->Run({"setparameter", "Server", "ServerPort", "5300", dir->Config()});
  }
  const TShellResult& withStreams = results[0];
  EXPECT_EQ(results[1].ExitCode, withStreams.ExitCode);
  EXPECT_EQ(withStreams.ExitCode, c.Fails ? 2 : 0) << withStreams.Out << withStreams.Err;
  // The failure has something to say where the closed streams were.
  EXPECT_EQ(Has(withStreams.Err, "ERROR: "), c.Fails) << withStreams.Err;
  EXPECT_EQ(Has(ReadFileText(open.Config()), "ServerPort=5300\n"), !c.Fails);
  EXPECT_EQ(Snapshot(closed), Snapshot(open));
}

INSTANTIATE_TEST_SUITE_P(ClosedStreams, ClosedStreamsEdit,
                         ::testing::Values(TEditCase{"ErrorClosed", "2>&-", false},
                                           TEditCase{"OutputAndErrorClosed", ">&- 2>&-", false},
                                           TEditCase{"AllClosed", "<&- >&- 2>&-", false},
                                           TEditCase{"ErrorClosedAndRefused", "2>&-", true},
                                           TEditCase{"OutputAndErrorClosedAndRefused", ">&- 2>&-", true},
                                           TEditCase{"AllClosedAndRefused", "<&- >&- 2>&-", true}),
                         [](const ::testing::TestParamInfo<TEditCase>& p) { return std::string(p.param.Name); });

// /dev/null replaced, in a mount namespace of the program's own, by a
// socket's name, which no open passes: the program says why on the stream
// that is open and ends with exit code 3 before it reads its configuration,
// creates its log or starts a daemon.
TEST(ClosedStreams, NoDevNullEndsTheProgramBeforeItDoesAnything) {
  TShellFixtureDir dir;
  const std::string socketPath = dir / "null.sock";
  ASSERT_EQ(std::system(("python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"" + socketPath + "\")'")
                            .c_str()),
            0);
  const std::string bind = "unshare --mount --propagation private sh -c 'mount --bind \"$0\" /dev/null || exit 125";
  if (std::system((bind + "' " + socketPath + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no mount namespace of its own for this account";
  const std::string cfg = dir.WriteConfig();
  for (const auto& [redirection, said] :
       std::map<std::string, std::string>{{"2>&-", "Standard error"}, {">&-", "Standard output"}}) {
    SCOPED_TRACE(redirection);
    dir.SetProgram(WriteScript(
        dir, "exec " + bind + "; exec \"$@\" " + redirection + "' " + socketPath + " " + ZOLCONSOLE + " \"$@\""));
    const TShellResult r = dir.Run({"daemon", cfg});
    EXPECT_EQ(r.ExitCode, 3) << r.Out << r.Err;
    EXPECT_EQ(r.Out + r.Err, "ERROR: " + said + " is closed and cannot be opened on /dev/null: " +
                                 "No such device or address\n");
    EXPECT_FALSE(PathExists(dir / "zol.log"));
    EXPECT_FALSE(PathExists(dir / "zol.pid"));
  }
}

}  // namespace
