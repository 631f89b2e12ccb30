#include "base/smallfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/charset.h"
#include "support/file_test_util.h"
#include "support/testgroup.h"
#include "tests/interpose/nameswap.h"

namespace {

std::u16string W(const std::string& s) { return SysToWide(s); }

TEST(IntFile, WritesDigitsAndLineFeedReadableByEveryone) {
  TTestDir dir;
  std::string pid = dir / "zol.pid";
  WriteWholeFile(pid, "old content");
  mode_t before = ::umask(077);
  WriteIntFileAtomic(W(pid), 1234, 022);
  EXPECT_EQ(::umask(before), 077u);  // the mask of the call was restored
  EXPECT_EQ(ReadWholeFile(pid), "1234\n");
  EXPECT_EQ(FileMode(pid), 0644u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"zol.pid"});
  int32_t v = 0;
  EXPECT_TRUE(ReadIntFile(W(pid), v));
  EXPECT_EQ(v, 1234);
}

TEST(IntFile, FailuresNameTheStepAndKeepTheOldFile) {
  TTestDir dir;
  EXPECT_EQ(MessageOf([&] { WriteIntFileAtomic(W(dir / "missing/x.pid"), 1, -1); }),
            "Creating temporary file error [2]: No such file or directory");
  ::mkdir((dir / "taken").c_str(), 0755);
  WriteWholeFile(dir / "taken/inside", "x");
  EXPECT_EQ(MessageOf([&] { WriteIntFileAtomic(W(dir / "taken"), 1, -1); }),
            "Renaming temporary file error [21]: Is a directory");
  EXPECT_EQ(ReadWholeFile(dir / "taken/inside"), "x");
}

TEST(IntFile, ReadersSeeTheOldOrTheNewNumberNeverAGap) {
  TTestDir dir;
  std::string pid = dir / "zol.pid";
  WriteIntFileAtomic(W(pid), 111111, -1);
  TChildLoop writer([&, i = 0]() mutable { WriteIntFileAtomic(W(pid), ++i % 2 ? 222222 : 111111, -1); });
  int bad = 0, changes = 0;
  std::string last = "111111\n";
  // Reads go on for a while and until the reader saw the number change a few
  // times, or the race was never run: a loaded machine may let the writer
  // change it only a few times a second, so the ceiling is the usual one.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto limit = until + std::chrono::seconds(120);
  while ((std::chrono::steady_clock::now() < until || changes < 10) && std::chrono::steady_clock::now() < limit) {
    std::string s = ReadWholeFile(pid);
    if (s != "111111\n" && s != "222222\n") {
      ++bad;
    } else if (s != last) {
      ++changes;
      last = s;
    }
  }
  EXPECT_GE(changes, 10);
  EXPECT_TRUE(writer.Stop());
  EXPECT_EQ(bad, 0);
}

TEST(IntFile, ReadTakesAPositiveNumberFromTheFirstTwentyBytes) {
  TTestDir dir;
  struct Case {
    std::string content;
    bool ok;
    int32_t value;
  };
  const std::vector<Case> cases = {
      {" 42 \nmore", true, 42},
      {"42\r\n", true, 42},
      {std::string("7\0junk", 6), true, 7},
      {"1234" + std::string(16, ' ') + "5", true, 1234},  // only 20 bytes are looked at
      {"2147483647", true, 2147483647},
      {"0", false, 0},
      {"-5", false, 0},
      {"word", false, 0},
      {"", false, 0},
      {"12 34", false, 0},
  };
  for (const Case& c : cases) {
    WriteWholeFile(dir / "n", c.content);
    int32_t v = -1;
    EXPECT_EQ(ReadIntFile(W(dir / "n"), v), c.ok) << c.content;
    EXPECT_EQ(v, c.ok ? c.value : -1) << c.content;
  }
  int32_t v;
  EXPECT_EQ(MessageOf([&] { ReadIntFile(W(dir / "none"), v); }), "No such file or directory");
  EXPECT_EQ(MessageOf([&] { ReadIntFile(W(dir.path()), v); }), "is a directory, not a regular file: refused");
  // A FIFO without a writer is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(MessageOf([&] { ReadIntFile(W(dir / "fifo"), v); }), "is a FIFO, not a regular file: refused");
}

TEST(WriteChecks, DirWritable) {
  TTestDir dir;
  std::u16string err = u"x";
  EXPECT_TRUE(CheckDirWritable(W(dir.path()), err));
  EXPECT_EQ(err, u"");
  EXPECT_TRUE(Entries(dir.path()).empty());
  EXPECT_FALSE(CheckDirWritable(W(dir / "missing"), err));
  EXPECT_EQ(err, u"No such file or directory");

  ::chmod(dir.path().c_str(), ::getuid() == 0 ? 0755 : 0555);
  int code = RunAsUnprivileged([&] {
    std::u16string e;
    bool ok = CheckDirWritable(W(dir.path()), e);
    return ok ? 1 : (e == u"Permission denied" ? 0 : 2);
  });
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_NE(code, -1);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// A member of a team's working folder may rename root's folder (not delete
// its files) to the name of a write test that a killed start left: the next
// write test removes only an empty folder of its own, so root's recordings
// stay.
TEST(WriteChecks, AStaleWriteTestNameNeverCostsAnotherFolderItsFiles) {
  TTestGroup team, member;
  if (!team.Made() || !member.Made()) GTEST_SKIP() << "needs root and groupadd";
  TTestDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string work = dir / "team";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::chown(work.c_str(), 0, team.Gid()), 0);
  ASSERT_EQ(::chmod(work.c_str(), 02775), 0);
  const std::string rec = work + "/rec";
  ASSERT_EQ(::mkdir(rec.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((rec + "/sub").c_str(), 0755), 0);
  WriteWholeFile(rec + "/a.wav", "RIFF a");
  WriteWholeFile(rec + "/sub/b.wav", "RIFF b");
  struct timespec twoMinutesAgo[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, rec.c_str(), twoMinutesAgo, 0), 0);
  // A real leftover: an empty write-test folder of root's, as old.
  const std::string leftover = work + "/.CCD$BBBBBBBBBB";
  ASSERT_EQ(::mkdir(leftover.c_str(), 0700), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), twoMinutesAgo, 0), 0);

  const std::string renamed = work + "/.CCD$AAAAAAAAAA";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const gid_t groups[] = {team.Gid()};
    if (::setgroups(1, groups) != 0 || ::setresgid(member.Gid(), member.Gid(), member.Gid()) != 0 ||
        ::setresuid(member.Uid(), member.Uid(), member.Uid()) != 0)
      ::_exit(10);
    // Root's files cannot be deleted by the member, the folder can be renamed.
    ::_exit(::unlink((rec + "/a.wav").c_str()) == 0 ? 11 : ::rename(rec.c_str(), renamed.c_str()) == 0 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::u16string err;
  EXPECT_TRUE(CheckDirWritable(W(work), err)) << WideToSys(err);
  EXPECT_EQ(ReadWholeFile(renamed + "/a.wav"), "RIFF a");
  EXPECT_EQ(ReadWholeFile(renamed + "/sub/b.wav"), "RIFF b");
  EXPECT_FALSE(PathExists(leftover));
  EXPECT_EQ(Entries(work), std::vector<std::string>{".CCD$AAAAAAAAAA"});
}

// Whoever may rename entries in the folder can put another folder at the
// write test's fresh name right after it is made: the test removes only an
// empty folder there, so what the other one holds stays.
TEST(WriteChecks, TheWriteTestRemovesOnlyAnEmptyFolderAtItsName) {
  TTestDir dir;
  const std::string spare = dir / "rec";
  ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((spare + "/sub").c_str(), 0700), 0);
  WriteWholeFile(spare + "/sub/a.wav", "RIFF a");
  std::u16string err;
  std::string taken;
  {
    const TNameSwap swap(dir / ".CCD$", spare, TSwapAt::FolderMade);
    EXPECT_TRUE(CheckDirWritable(W(dir.path()), err)) << WideToSys(err);
    taken = swap.Taken();
  }
  ASSERT_FALSE(taken.empty()) << "the write test's folder was not exchanged";
  EXPECT_EQ(ReadWholeFile(taken + "/sub/a.wav"), "RIFF a");
}

TEST(WriteChecks, FileCreatableNeverFollowsOrTruncates) {
  TTestDir dir;
  std::u16string err;
  EXPECT_TRUE(CheckFileCreatable(W(dir / "zol.log"), err));
  EXPECT_TRUE(Entries(dir.path()).empty());
  EXPECT_FALSE(CheckFileCreatable(W(dir / "missing/zol.log"), err));
  EXPECT_EQ(err, u"No such file or directory");

  // A link planted at the probe name must not lead the probe to another file.
  WriteWholeFile(dir / "victim", "precious");
  ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "zol.log.$tmp$").c_str()), 0);
  EXPECT_TRUE(CheckFileCreatable(W(dir / "zol.log"), err));
  EXPECT_EQ(ReadWholeFile(dir / "victim"), "precious");
  struct stat st;
  EXPECT_EQ(::lstat((dir / "zol.log.$tmp$").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  WriteWholeFile(dir / "other.$tmp$", "someone's");
  EXPECT_TRUE(CheckFileCreatable(W(dir / "other"), err));
  EXPECT_EQ(ReadWholeFile(dir / "other.$tmp$"), "someone's");
  EXPECT_EQ(Entries(dir.path()).size(), 3u);
}

}  // namespace
