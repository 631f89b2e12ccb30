#include "net/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../base/support/file_test_util.h"
#include "../base/support/testgroup.h"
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
  ASSERT_EQ(RunProgramAndWait(error, W(script), args), 0) << EncodeUtf8(error);
  std::vector<std::string> lines = ReadLines(out);
  ASSERT_FALSE(lines.empty()) << "the program wrote nothing";
  EXPECT_EQ(lines.front(), "10");
  ::unlink(out.c_str());
  ASSERT_EQ(RunProgramNoWait(error, W(script), args), 0) << EncodeUtf8(error);
  ASSERT_TRUE(WaitForFile(out));
  lines = ReadLines(out);
  ASSERT_FALSE(lines.empty()) << "the program wrote nothing";
  EXPECT_EQ(lines.front(), "13");
  EXPECT_EQ(lines.back(), "[12]");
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

// Runs hook and judges the outcome: with refusal empty it must run (and
// leave the mark ran); otherwise it must be refused with an error that
// starts with refusal, and nothing of it may run.
void ExpectRunOrRefused(const std::string& hook, const std::string& ran, const std::string& refusal) {
  ::unlink(ran.c_str());
  std::u16string error;
  const int32_t rc = RunProgramAndWait(error, W(hook), {});
  if (refusal.empty()) {
    EXPECT_EQ(rc, 0) << EncodeUtf8(error);
    EXPECT_TRUE(PathExists(ran));
    return;
  }
  EXPECT_EQ(rc, EPERM);
  EXPECT_EQ(EncodeUtf8(error).substr(0, refusal.size()), refusal);
  EXPECT_TRUE(EncodeUtf8(error).ends_with(": refused")) << EncodeUtf8(error);
  EXPECT_FALSE(PathExists(ran));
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
    ExpectRunOrRefused(hook, ran, c.Refusal);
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

// A program named by a bare name on a "#!" line is searched for on PATH by
// nice, setsid and the like just as env searches: whatever the interpreter,
// the program found must pass and no folder searched before it may let
// another account add one. Another account's program in a sticky folder
// first on PATH, or such a folder searched for a name found nowhere, is
// refused and nothing runs; root's program runs.
TEST(RunProgram, ABareNameOnTheInterpreterLineIsJudgedAsEnvJudgesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kNobody = 65534;
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ran = dir / "ran", open = dir / "open", bin = dir / "bin";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  const std::string theirs = WriteScript(open + "/zoltool", "touch '" + ran + "'");
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  WriteScript(bin + "/zoltool", "touch '" + ran + "'");
  const char* oldPath = ::getenv("PATH");
  const std::string restore = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  const std::string openFirst = open + ":" + bin + ":/usr/bin:/bin", safe = bin + ":/usr/bin:/bin";
  const std::string runsTheirs = "\", which runs \"" + theirs + "\", which belongs to another user (";
  struct TCase {
    std::string Interpreter;
    std::string Arg;
    std::string Path;
    std::string Refusal;  // what follows "has interpreter \"<interpreter> <arg>"; empty: it runs
  } cases[] = {
      {"/usr/bin/env", "zoltool", openFirst, runsTheirs},
      {"/usr/bin/nice", "zoltool", openFirst, runsTheirs},
      {"/usr/bin/setsid", "zoltool", openFirst, runsTheirs},
      {"/usr/bin/nohup", "zoltool", openFirst, runsTheirs},
      {"/usr/bin/nice", "zolnone", openFirst,
       "\", which looks for \"zolnone\" in folder \"" + open + "\" of PATH first, where that folder can be "
       "written by other users ("},
      {"/usr/bin/nice", "zoltool", safe, ""},
      {"/usr/bin/env", "zoltool", safe, ""},
  };
  for (const TCase& c : cases) {
    if (::access(c.Interpreter.c_str(), X_OK) != 0) continue;
    const std::string line = "#!" + c.Interpreter + " " + c.Arg;
    SCOPED_TRACE(line + " with PATH " + c.Path);
    ::setenv("PATH", c.Path.c_str(), 1);
    const std::string hook = dir / "hook";
    WriteWholeFile(hook, line + "\n");
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    ExpectRunOrRefused(hook, ran,
                       c.Refusal.empty() ? "" : "has interpreter \"" + c.Interpreter + " " + c.Arg + c.Refusal);
  }
  ::setenv("PATH", restore.c_str(), 1);
}

// Whatever exec could take in place of the program a hook's "#!" line
// means is judged before the hook runs, and another account's program never
// runs as root: one that is not executable yet in a folder searched first
// (its owner may set the bits at any moment); the program each wrapper
// runs, down to the last, where a folder on PATH lets another account add
// one or holds theirs (env -S parts words at a carriage return and a
// vertical tab too); and a bare name handed to a shell from a working
// folder open to all. Root's program runs where nothing else could be
// taken, wrapped with option values too, from a working folder open to all.
TEST(RunProgram, EverythingExecCouldTakeInsteadIsJudgedBeforeTheHookRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  if (::access("/usr/bin/env", X_OK) != 0 || ::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no env or bash";
  constexpr uid_t kNobody = 65534;
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ran = dir / "ran", theirsRan = dir / "theirs-ran";
  const std::string open = dir / "open", bin = dir / "bin", folder = dir / "theirs", shadow = dir / "shadow";
  for (const std::string& f : {open, bin, folder, shadow}) ASSERT_EQ(::mkdir(f.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
  WriteScript(bin + "/zolhelp", "touch '" + ran + "'");
  // The other account's programs, in the open folder and in folders of
  // root's where an archive unpacked as root left them, one not executable.
  for (const std::string& theirs : {open + "/zolhelp", folder + "/zolhelp", shadow + "/sh"}) {
    WriteScript(theirs, "touch '" + theirsRan + "'");
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chmod((folder + "/zolhelp").c_str(), 0644), 0);
  const char* oldPath = ::getenv("PATH");
  const std::string restore = oldPath != nullptr ? oldPath : "/usr/bin:/bin";
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string safe = "/usr/bin:/bin:" + bin, openLast = "/usr/bin:/bin:" + open + ":" + bin;
  const std::string shadowed = shadow + ":" + safe;
  struct TCase {
    std::string Line;
    std::string Path;
    std::string Cwd;
    bool Refused;
  } cases[] = {
      {"/usr/bin/env zolhelp", folder + ":" + safe, dir.path(), true},
      {"/usr/bin/env -S nice zolhelp", openLast, dir.path(), true},
      {"/usr/bin/env -S nice -n 10 zolhelp", openLast, dir.path(), true},
      {"/usr/bin/env -S nice -n 10 zolhelp", openLast, open, true},
      {"/usr/bin/env -S timeout 30 zolhelp", openLast, dir.path(), true},
      {"/usr/bin/env -S setsid zolhelp", openLast, dir.path(), true},
      {"/usr/bin/env -S env zolhelp", openLast, dir.path(), true},
      {"/usr/bin/env -S /usr/bin/nice zolhelp", openLast, dir.path(), true},
      {"/bin/bash zolhelp", safe, open, true},
      {"/usr/bin/env -S nice sh\r", shadowed, dir.path(), true},
      {"/usr/bin/env -S nice -n 10 sh\v", shadowed, dir.path(), true},
      {"/usr/bin/env -S nice -n 10 zolhelp", safe, dir.path(), false},
      {"/usr/bin/env -S timeout 30 zolhelp", safe, dir.path(), false},
      {"/bin/bash zolhelp", safe, dir.path(), false},
      {"/usr/bin/env -S timeout 30 sh", safe, open, false},
      {"/usr/bin/env -S nice -n 10 sh", safe, open, false},
      {"/usr/bin/env -S ionice -c 3 sh", safe, open, false},
      {"/bin/sh -e", safe, open, false},
      {"/usr/bin/env -S nice -n 10 python3", safe, open, false},
      {"/usr/bin/env -S python3 -u", safe, open, false},
  };
  const bool python = ::access("/usr/bin/python3", X_OK) == 0;
  for (const TCase& c : cases) {
    // A reason shows a carriage return or a vertical tab as an escape.
    std::string shown = c.Line;
    for (size_t at = 0; (at = shown.find_first_of("\r\v", at)) != std::string::npos; at += 2)
      shown.replace(at, 1, shown[at] == '\r' ? "\\r" : "\\v");
    SCOPED_TRACE("#!" + shown + " with PATH " + c.Path + " from " + c.Cwd);
    const bool inPython = c.Line.find("python3") != std::string::npos;
    if (inPython && !python) continue;
    ::setenv("PATH", c.Path.c_str(), 1);
    ASSERT_EQ(::chdir(c.Cwd.c_str()), 0);
    ::unlink(theirsRan.c_str());
    const std::string hook = dir / "hook";
    // The body leaves the mark where the line has a shell or python3 read
    // the hook; zolhelp leaves it itself.
    WriteWholeFile(hook, "#!" + c.Line + "\n" +
                             (inPython ? "open('" + ran + "', 'w').close()\n" : "touch '" + ran + "'\n"));
    ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
    ExpectRunOrRefused(hook, ran, c.Refused ? "has interpreter \"" + shown + "\", which " : "");
    EXPECT_FALSE(PathExists(theirsRan));
  }
  EXPECT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  ::setenv("PATH", restore.c_str(), 1);
}

// A client run as another user with root's PATH (started from root's shell
// through setpriv or runuser) meets folders it cannot search first, as
// /root/.cargo/bin: env passes over them, and so does the check, where the
// folder that shuts this user out is root's. One of another account's
// could be opened by it at will: that stays refused.
TEST(RunProgram, APathFolderThisUserCannotSearchIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  const TTestGroup user;
  ASSERT_TRUE(user.Made()) << "groupadd failed";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string marks = dir / "marks", ran = marks + "/ran";
  ASSERT_EQ(::mkdir(marks.c_str(), 0755), 0);
  ASSERT_EQ(::chown(marks.c_str(), user.Uid(), user.Gid()), 0);
  const std::string hook = dir / "hook";
  WriteWholeFile(hook, "#!/usr/bin/env sh\ntouch '" + ran + "'\n");
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  struct TCase {
    const char* What;
    uid_t Owner;          // of the shut folder
    std::string Refusal;  // the start of the error; empty: it runs
  } cases[] = {
      {"root's", 0, ""},
      {"another account's", kNobody,
       "has interpreter \"/usr/bin/env sh\", which looks for \"sh\" in folder \"" + (dir / "shut1/bin") +
           "\" of PATH first, where that folder is in folder \"" + (dir / "shut1") +
           "\", which belongs to another user ("},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string shut = dir / (c.Owner == 0 ? "shut0" : "shut1");
    ASSERT_EQ(::mkdir(shut.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((shut + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(::chown(shut.c_str(), c.Owner, c.Owner), 0);
    ::unlink(ran.c_str());
    const std::string said = SaidByChild([&]() -> std::string {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user.Gid(), user.Gid(), user.Gid()) != 0 ||
          ::setresuid(user.Uid(), user.Uid(), user.Uid()) != 0)
        return "could not become the user";
      ::setenv("PATH", (shut + "/bin:/usr/bin:/bin").c_str(), 1);
      std::u16string error;
      return RunProgramAndWait(error, W(hook), {}) == 0 ? "0" : EncodeUtf8(error);
    });
    if (c.Refusal.empty()) {
      EXPECT_EQ(said, "0");
      EXPECT_TRUE(PathExists(ran));
    } else {
      EXPECT_EQ(said.substr(0, c.Refusal.size()), c.Refusal);
      EXPECT_FALSE(PathExists(ran));
    }
  }
}

// A hook, or a folder on its way, whose access ACL lets another account
// write (after the mask) is refused when it should run, and nothing of it
// runs; an entry the mask cuts back, or one for a group with no member but
// the client's user, lets it run.
TEST(RunProgram, AHookAnAclLetsAnotherAccountWriteIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  if (::access("/usr/bin/setfacl", X_OK) != 0) GTEST_SKIP() << "no setfacl";
  const TTestGroup own;
  ASSERT_TRUE(own.Made()) << "groupadd failed";
  const struct group* shared = ::getgrgid(65534);
  const std::string nogroup = shared != nullptr ? shared->gr_name : "65534";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string ran = dir / "ran";
  struct TCase {
    std::string Entries;  // setfacl's, on the hook or its folder
    bool OnFolder;
    std::string Refusal;  // the start of the error; empty: it runs
  } cases[] = {
      {"u:nobody:rwx", false, "can be written by user \"nobody\" (UID 65534) through an ACL entry ("},
      {"g:" + nogroup + ":rwx", false, "can be written by members of group \"" + nogroup + "\" (such as \""},
      {"u:nobody:rwx", true, "is in folder \"FOLDER\", which can be written by user \"nobody\" (UID 65534) "
                             "through an ACL entry without the sticky bit ("},
      {"u:nobody:rwx,m::r-x", false, ""},
      {"g:" + own.Name() + ":rwx", false, ""},
  };
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Entries + (c.OnFolder ? " on the folder" : " on the hook"));
    const std::string folder = dir / ("d" + std::to_string(++n));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string hook = WriteScript(folder + "/hook", "touch '" + ran + "'");
    ASSERT_EQ(std::system(("setfacl -m '" + c.Entries + "' '" + (c.OnFolder ? folder : hook) + "'").c_str()), 0);
    std::string refusal = c.Refusal;
    if (const size_t at = refusal.find("FOLDER"); at != std::string::npos) refusal.replace(at, 6, folder);
    ExpectRunOrRefused(hook, ran, refusal);
  }
}

// A script whose interpreter is a script in turn gets what the system gives
// it: the outer interpreter runs with its own "#!" argument, then the inner
// script, its argument, the hook (each by its path) and the hook's
// arguments.
TEST(RunProgram, AnInterpreterThatIsAScriptGetsTheWordsTheSystemWouldGiveIt) {
  TTestDir dir;
  const std::string out = dir / "args";
  const std::string outer = WriteScript(dir / "outer", ArgsRecorderBody(out));
  const std::string inner = dir / "inner", hook = dir / "hook";
  WriteWholeFile(inner, "#!" + outer + " -o\n");
  WriteWholeFile(hook, "#!" + inner + " -i\n");
  ASSERT_EQ(::chmod(inner.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(hook.c_str(), 0755), 0);
  std::u16string error;
  ASSERT_EQ(RunProgramAndWait(error, W(hook), std::vector<std::u16string>{u"a", u"b c"}), 0) << EncodeUtf8(error);
  ASSERT_TRUE(WaitForFile(out));
  EXPECT_EQ(ReadLines(out),
            (std::vector<std::string>{"6", "[-o]", "[" + inner + "]", "[-i]", "[" + hook + "]", "[a]", "[b c]"}));
}

// A refusal's line is one record whatever the hook's folder is called: the
// name it quotes, the program's own and the folder's in the reason, show a
// backslash, a TAB and a line end alike, escaped.
TEST(RunProgram, TheExecLineEscapesTheNamesItQuotes) {
  if (::geteuid() != 0) GTEST_SKIP() << "the reason names the owner root";
  TTestDir dir;
  const std::string folder = dir / "a\\b\tc\nd";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const std::string hook = WriteScript(folder + "/hook.sh", "true");
  std::u16string error;
  ASSERT_EQ(RunProgramAndWait(error, W(hook), {}), EPERM);
  const std::string shown = dir / "a\\x005Cb\\x0009c\\x000Ad";
  EXPECT_EQ(EncodeUtf8(ExecErrorText(W(hook), error)),
            "Error of execiting \"" + shown + "/hook.sh\": is in folder \"" + shown +
                "\", which can be written by other users without the sticky bit (owner root, UID 0, mode 0777): refused");
}

}  // namespace
