#include "net/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/support/file_test_util.h"
#include "base/fileops.h"
#include "base/utf8.h"
#include "support/scriptfile.h"

namespace {

std::u16string W(const std::string& s) { return DecodeUtf8(s); }

TEST(QuoteForLog, QuotesEmptyAndBlankTextsAndEscapesControls) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"two words", u"\"two words\""},
      {u"trailing ", u"\"trailing \""},
      {u"-x", u"-x"},
      // A CR or LF from the network must not start a forged log line.
      {u"a\nERROR: b", u"\"a\\x000AERROR: b\""},
      {u"c\rd", u"c\\x000Dd"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteForLog(c.in), c.out) << EncodeUtf8(c.in);
  EXPECT_EQ(ExecErrorText(u"/x/s.sh", u"No such file or directory"),
            u"Error of execiting \"/x/s.sh\": No such file or directory");
}

TEST(RunProgram, ArgumentsPassUnchangedAndEmptyOnesAsOneBlank) {
  TTestDir dir;
  const std::string out = dir / "args.txt";
  const std::string script = WriteScript(dir / "args.sh", ArgsRecorderBody(out));
  const std::vector<std::u16string> args = {u"-n", u"two words", u"", u"$HOME;rm x", u"\u00e9t\u00e9"};
  std::u16string error;
  ASSERT_EQ(RunProgramAndWait(error, W(script), args), 0) << EncodeUtf8(error);
  EXPECT_EQ(ReadLines(out), (std::vector<std::string>{"5", "[-n]", "[two words]", "[ ]", "[$HOME;rm x]",
                                                      "[\u00e9t\u00e9]"}));
}

TEST(RunProgram, ArgumentCountsAreCapped) {
  TTestDir dir;
  const std::string out = dir / "args.txt";
  const std::string script = WriteScript(dir / "args.sh", ArgsRecorderBody(out));
  std::vector<std::u16string> args;
  for (int i = 0; i < 15; ++i) args.push_back(W(std::to_string(i)));
  std::u16string error;
  ASSERT_EQ(RunProgramAndWait(error, W(script), args), 0);
  EXPECT_EQ(ReadLines(out).front(), "10");
  ::unlink(out.c_str());
  ASSERT_EQ(RunProgramNoWait(error, W(script), args), 0);
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadLines(out).front(), "13");
  EXPECT_EQ(ReadLines(out).back(), "[12]");
}

TEST(RunProgram, MissingOrUnrunnableProgramGivesTheSystemError) {
  TTestDir dir;
  WriteWholeFile(dir / "notexec", "#!/bin/sh\n");
  struct Case {
    std::string path;
    int code;
  } cases[] = {{dir / "missing.sh", ENOENT}, {dir / "notexec", EACCES}};
  for (const auto& c : cases) {
    std::u16string error;
    EXPECT_EQ(RunProgramAndWait(error, W(c.path), {}), c.code) << c.path;
    EXPECT_EQ(error, SysErrorTextW(c.code));
    EXPECT_EQ(RunProgramNoWait(error, W(c.path), {}), c.code) << c.path;
  }
}

// Every way a program starts (hooks, the recorder's and the announcements'
// scripts) refuses one that another user could write, and does not run it.
TEST(RunProgram, AProgramOthersCanWriteIsRefused) {
  TTestDir dir;
  const std::string ran = dir / "ran";
  const std::string script = WriteScript(dir / "open.sh", "touch '" + ran + "'");
  ASSERT_EQ(::chmod(script.c_str(), 0757), 0);
  std::u16string error;
  EXPECT_EQ(RunProgramAndWait(error, W(script), {}), EPERM);
  EXPECT_TRUE(EncodeUtf8(error).starts_with("can be written by other users (")) << EncodeUtf8(error);
  EXPECT_TRUE(EncodeUtf8(error).ends_with(", mode 0757): refused")) << EncodeUtf8(error);
  EXPECT_EQ(RunProgramNoWait(error, W(script), {}), EPERM);
  EXPECT_FALSE(PathExists(ran));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  EXPECT_EQ(RunProgramAndWait(error, W(script), {}), 0) << EncodeUtf8(error);
  EXPECT_TRUE(PathExists(ran));
}

// A sound root hook whose "#!" line has the system run another account's
// script, or has env find another account's program on PATH, would run
// their code as root: it is refused and nothing of it runs. The sound forms
// of both lines run.
TEST(RunProgram, AHookWhoseInterpreterAnotherAccountControlsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kNobody = 65534;
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string theirs = dir / "theirs", ran = dir / "ran";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  // Their interpreter and their program on PATH each leave a mark when run.
  const std::string interpreter = WriteScript(theirs + "/interp", "touch '" + ran + "'");
  WriteScript(theirs + "/zoltool", "touch '" + ran + "'");
  for (const std::string& name : {theirs, interpreter, theirs + "/zoltool"})
    ASSERT_EQ(::chown(name.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const char* oldPath = ::getenv("PATH");
  const std::string restore = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  const std::string theirsFirst = theirs + ":/usr/bin:/bin";
  struct TCase {
    std::string Line;
    std::string Path;
    std::string Refusal;  // the start of the error; empty: it runs
  } cases[] = {
      {"#!" + interpreter, theirsFirst, "has interpreter \"" + interpreter + "\", which "},
      {"#!/usr/bin/env zoltool", theirsFirst,
       "has interpreter \"/usr/bin/env zoltool\", which runs \"" + theirs + "/zoltool\""},
      {"#!/bin/sh", theirsFirst, ""},
      {"#!/usr/bin/env sh", "/usr/bin:/bin", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    ::setenv("PATH", c.Path.c_str(), 1);
    const std::string hook = dir / "hook";
    WriteWholeFile(hook, c.Line + "\ntouch '" + ran + "'\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    ::unlink(ran.c_str());
    std::u16string error;
    const int32_t rc = RunProgramAndWait(error, W(hook), {});
    if (c.Refusal.empty()) {
      EXPECT_EQ(rc, 0) << EncodeUtf8(error);
      EXPECT_TRUE(PathExists(ran));
    } else {
      EXPECT_EQ(rc, EPERM);
      EXPECT_TRUE(EncodeUtf8(error).starts_with(c.Refusal)) << EncodeUtf8(error);
      EXPECT_TRUE(EncodeUtf8(error).ends_with(": refused")) << EncodeUtf8(error);
      EXPECT_FALSE(PathExists(ran));
    }
  }
  ::setenv("PATH", restore.c_str(), 1);
}

TEST(RunProgram, ChildGetsCleanSignalsAndOnlyTheStandardStreams) {
  TTestDir dir;
  const std::string out = dir / "state.txt";
  // An inherited descriptor without close-on-exec, a blocked and an ignored
  // signal: none of them may reach the program.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &previous);

  const std::string script = WriteScript(
      dir / "state.sh",
      // The masks are read by the program the shell becomes: a shell reading
      // its own status from a child may be caught blocking signals around
      // that child's fork.
      "{ [ -e /proc/$$/fd/$1 ] && echo open || echo closed; } > '" + out + "'; exec grep -E '^Sig(Blk|Ign)' " +
          "/proc/self/status >> '" + out + "'");
  std::u16string error;
  const int rc = RunProgramAndWait(error, W(script), std::vector<std::u16string>{W(std::to_string(fds[1]))});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR2, &previous, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_EQ(rc, 0);
  const auto lines = ReadLines(out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "closed");
  EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
  // The C library's own real-time signals may show as ignored; ours must not.
  const unsigned long long ignored = std::stoull(lines[2].substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGUSR2 - 1)), 0u) << lines[2];
}

TEST(RunProgram, WaitEndsWhenTheSystemReapsTheChild) {
  // The client ignores SIGCHLD: the wait then ends with ECHILD, which counts as ran.
  TTestDir dir;
  const std::string marker = dir / "done";
  const std::string script = WriteScript(dir / "slow.sh", "sleep 0.2; touch '" + marker + "'");
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ignore, &previous);
  std::u16string error;
  const int rc = RunProgramAndWait(error, W(script), {});
  sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(PathExists(marker));
}

}  // namespace
