/*
 * Tests copying, moving, listing and deleting files on a real file system, in temporary
 * directories. The Try functions return an error number, the others throw, and the tests check
 * both the result and what is left on disk, above all that a failed operation leaves no partial
 * target and harms no file it did not touch. Helpers supply a second file system, so that a move
 * cannot be a rename, and a child process with a file size limit that acts as a full disk. Some
 * tests are skipped when there is no second file system.
 */
#include "base/copy.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/fileops.h"
#include "support/file_test_util.h"

namespace {

// Gives 0 when the path cannot be examined. Comparing inodes tells a rename, which keeps the
// inode, from a copy.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A second temporary directory on another file system, when there is one.
std::unique_ptr<TTestDir> OtherFileSystemDir(const TTestDir& near) {
  struct stat a, b;
  // Equal device numbers mean the same file system, where a move would be a plain rename, so no
  // directory is offered and the caller skips its test.
  if (::stat("/dev/shm", &b) != 0 || ::stat(near.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) return nullptr;
  const char* old = ::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/dev/shm", 1);
  auto dir = std::make_unique<TTestDir>();
  // TMPDIR is changed just around the construction above. A variable that was not set is removed
  // again, not left empty.
  if (old) ::setenv("TMPDIR", saved.c_str(), 1); else ::unsetenv("TMPDIR");
  return dir;
}

// Runs body in a child whose files may not grow beyond limit bytes.
int RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  // A child is used because an unprivileged process cannot raise a lowered hard limit again, and
  // the rest of the tests must not run under it.
  pid_t pid = ::fork();
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the child.
  // The result travels as the exit status, which holds 8 bits, so body must return a small number.
  // _exit keeps the child from running the exit handlers inherited from the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    ::_exit(body() & 0xFF);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CopyFdData, CopiesUpToCountAndChecksTheBuffer) {
  TTestDir dir;
  WriteWholeFile(dir / "src", "0123456789");
  int in = ::open((dir / "src").c_str(), O_RDONLY);
  int out = ::open((dir / "dst").c_str(), O_WRONLY | O_CREAT, 0600);
  uint8_t buf[3];
  // With a buffer of 3, the count of 7 takes rounds of 3, 3 and 1, so the last round must stop
  // short of a full buffer.
  EXPECT_EQ(CopyFdData(in, out, 7, buf, sizeof buf), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst"), "0123456");
  // Both descriptors keep their offsets, so this call goes on at byte 7 and appends "789".
  EXPECT_EQ(CopyFdData(in, out, kCopyWholeFile, buf, sizeof buf), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst"), "0123456789");
  // A buffer without size or address is a caller's mistake and throws, even in the variant that
  // otherwise returns error numbers.
  EXPECT_THROW(CopyFdData(in, out, 1, buf, 0), EFileException);
  EXPECT_THROW(CopyFdData(in, out, 1, nullptr, 3), EFileException);
  EXPECT_EQ(CopyFdData(in, -1, 1, buf, 3), 0);  // nothing left to read, nothing written
  ::lseek(in, 0, SEEK_SET);
  // Now there is a byte to read, so the bad target descriptor is really used and its error comes
  // back.
  EXPECT_EQ(CopyFdData(in, -1, 1, buf, 3), EBADF);
  try {
    CopyFdDataOrRaise(-1, out, 1, buf, 3, "from", "to");
    FAIL();
  } catch (const EFileException& e) {
    // EBADF is 9 on Linux. The text must name the side that failed, here the source.
    EXPECT_EQ(e.what(), "error [9] of reading file \"from\": " + SysErrorTextA(EBADF));
  }
  ::close(in);
  ::close(out);
}

TEST(CopyFdData, ShortWriteGivesFive) {
  TTestDir dir;
  std::string big(262144, 'x');  // more than any pipe holds
  WriteWholeFile(dir / "src", big);
  int in = ::open((dir / "src").c_str(), O_RDONLY);
  int p[2];
  // Without O_NONBLOCK the write would wait forever, as nobody reads from the pipe.
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ::fcntl(p[1], F_SETPIPE_SZ, 4096);
  // The buffer takes the whole file, so the data goes out in a single write that the pipe accepts
  // in part. A partial write sets no errno, which is why the result is the fixed number 5.
  std::vector<uint8_t> buf(big.size());
  EXPECT_EQ(CopyFdData(in, p[1], kCopyWholeFile, buf.data(), static_cast<int>(buf.size())), 5);
  ::lseek(in, 0, SEEK_SET);
  std::vector<uint8_t> buf2(65536);
  try {
    CopyFdDataOrRaise(in, p[1], kCopyWholeFile, buf2.data(), 65536, "s", "t");
    FAIL();
  } catch (const EFileException& e) {
    // The pipe is full now: the write itself fails.
    EXPECT_EQ(std::string(e.what()).rfind("error [11] of writing file \"t\"", 0), 0u) << e.what();
  }
  ::close(in);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(CopyFile, CopiesContentAndNeverWidensTheMode) {
  TTestDir dir;
  WriteWholeFile(dir / "empty", "");
  // An empty source must still create its target, although there is no data to write.
  CopyFile128K(dir / "empty", dir / "empty2");
  EXPECT_TRUE(PathExists(dir / "empty2"));
  EXPECT_EQ(ReadWholeFile(dir / "empty2"), "");

  WriteWholeFile(dir / "secret", "pw");
  ::chmod((dir / "secret").c_str(), 0600);
  std::vector<uint8_t> buf(2);
  EXPECT_EQ(TryCopyFile(dir / "secret", dir / "copy", buf.data(), 2), 0);
  EXPECT_EQ(ReadWholeFile(dir / "copy"), "pw");
  // The source is readable by its owner alone, and the copy must give no rights to group or
  // others.
  EXPECT_EQ(FileMode(dir / "copy") & 077, 0u);

  // Copying over an existing file replaces its content.
  WriteWholeFile(dir / "old", "a much longer old content");
  // The old content is longer than the new, so a missing truncation would leave its tail behind
  // "pw".
  EXPECT_EQ(TryCopyFile(dir / "secret", dir / "old", buf.data(), 2), 0);
  EXPECT_EQ(ReadWholeFile(dir / "old"), "pw");
  // A file copied onto itself is not destroyed.
  EXPECT_NE(TryCopyFile(dir / "old", dir / "old", buf.data(), 2), 0);
  EXPECT_EQ(ReadWholeFile(dir / "old"), "pw");
}

TEST(CopyFile, RaisesTheErrorOfTheFailingSide) {
  TTestDir dir;
  WriteWholeFile(dir / "src", "x");
  try {
    CopyFile128K(dir / "missing", dir / "t");
    FAIL();
  } catch (const EFileExceptionOpenError& e) {
    // A missing source gives the open error with the source path; the next case gives the create
    // error with the target path.
    EXPECT_EQ(e.what(), FileOpenErrorText(ENOENT, dir / "missing"));
  }
  try {
    CopyFile128K(dir / "src", dir / "no/t");
    FAIL();
  } catch (const EFileExceptionOpenError&) {
    FAIL() << "target failure is a create error";
  } catch (const EFileException& e) {
    EXPECT_EQ(e.what(), FileCreateErrorText(ENOENT, dir / "no/t"));
  }
  // The copy that failed on its source must not have created an empty target.
  EXPECT_FALSE(PathExists(dir / "t"));
}

// A locked source is copied only by the copy that does not lock it.
TEST(CopyFile, LockedSourceIsNotCopied) {
  TTestDir dir;
  WriteWholeFile(dir / "src", "x");
  int holder = ::open((dir / "src").c_str(), O_RDONLY);
  // Even a shared lock stops the copy, which does not wait but returns EWOULDBLOCK. flock locks
  // belong to the open file, not the process, so two opens in one process do conflict.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  uint8_t buf[4];
  EXPECT_EQ(TryCopyFile(dir / "src", dir / "dst", buf, 4), EWOULDBLOCK);
  // The lock is tested before the target is created, so no empty file is left behind.
  EXPECT_FALSE(PathExists(dir / "dst"));
  CopyFile128KUnlocked(dir / "src", dir / "unlocked");
  EXPECT_EQ(ReadWholeFile(dir / "unlocked"), "x");
  ::close(holder);
  // Closing the descriptor released the lock, and the same call now succeeds.
  EXPECT_EQ(TryCopyFile(dir / "src", dir / "dst", buf, 4), 0);
}

// Only a regular file is copied: a FIFO whose writer stays silent would hold
// the copy's reads for good, and a directory is no file's content.
TEST(CopyFile, SomethingElseThanARegularFileIsNotCopied) {
  TTestDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for both reading and writing does not wait for a partner on Linux, and it keeps
  // a writer present, so a read would block instead of reporting the end.
  const int writer = ::open((dir / "fifo").c_str(), O_RDWR);  // a writer that never writes
  ASSERT_GE(writer, 0);
  uint8_t buf[4];
  EXPECT_EQ(TryCopyFile(dir / "fifo", dir / "dst", buf, 4), EINVAL);
  EXPECT_EQ(TryCopyFile(dir.path(), dir / "dst", buf, 4), EISDIR);
  EXPECT_FALSE(PathExists(dir / "dst"));
  ::close(writer);
}

TEST(CopyFile, FailureOnAFullDiskLeavesNoTarget) {
  TTestDir dir;
  WriteWholeFile(dir / "src", std::string(20000, 'x'));
  // Four writes of 1024 bytes reach the limit of 4096 exactly, so no write is partial and the
  // fifth fails with EFBIG.
  int code = RunWithFileSizeLimit(4096, [&] {
    std::vector<uint8_t> buf(1024);
    return TryCopyFile(dir / "src", dir / "dst", buf.data(), 1024);
  });
  EXPECT_EQ(code, EFBIG);
  EXPECT_FALSE(PathExists(dir / "dst"));
}

TEST(MoveFile, RenamesWithinOneFileSystem) {
  TTestDir dir;
  WriteWholeFile(dir / "a", "content");
  ino_t ino = InodeOf(dir / "a");
  MoveFileOrRaise(dir / "a", dir / "b");
  EXPECT_FALSE(PathExists(dir / "a"));
  // The same inode shows that the file was renamed and its data not copied.
  EXPECT_EQ(InodeOf(dir / "b"), ino);
}

TEST(MoveFile, CopiesAcrossFileSystemsKeepingTheMode) {
  TTestDir dir;
  auto other = OtherFileSystemDir(dir);
  if (!other) GTEST_SKIP() << "no second file system";
  WriteWholeFile(dir / "a", "content");
  ::chmod((dir / "a").c_str(), 0640);
  // The existing target must be replaced, and its mode must become that of the source, 0640.
  WriteWholeFile(*other / "b", "old");
  EXPECT_EQ(TryMoveFile(dir / "a", *other / "b"), 0);
  EXPECT_FALSE(PathExists(dir / "a"));
  EXPECT_EQ(ReadWholeFile(*other / "b"), "content");
  EXPECT_EQ(FileMode(*other / "b"), 0640u);
}

TEST(MoveFile, FailedCopyKeepsATargetItNeverTouched) {
  TTestDir dir;
  WriteWholeFile(dir / "target", "precious");
  // The source fails before the target is opened, so the clean-up after a failure must not delete
  // the target.
  EXPECT_EQ(TryMoveFile(dir / "missing", dir / "target"), ENOENT);
  EXPECT_EQ(ReadWholeFile(dir / "target"), "precious");
  try {
    MoveFileOrRaise(dir / "missing", dir / "target");
    FAIL();
  } catch (const EFileException& e) {
    // The / that joins paths binds tighter than +, so the paths are built before the texts are put
    // together.
    EXPECT_EQ(e.what(), "error [2] of moving of file \"" + dir / "missing" + "\" into \"" + dir / "target" +
                            "\": No such file or directory");
  }
}

TEST(MoveFile, FailedCopyRemovesTheTargetItTruncated) {
  TTestDir dir;
  auto other = OtherFileSystemDir(dir);
  if (!other) GTEST_SKIP() << "no second file system";
  WriteWholeFile(dir / "a", std::string(20000, 'x'));
  // The copy has already truncated the target when it fails, so a broken file would remain unless
  // it is removed. The result is 5 and not EFBIG because a write crossing the limit is accepted in
  // part.
  int code = RunWithFileSizeLimit(4096, [&] { return TryMoveFile(dir / "a", *other / "b"); });
  EXPECT_EQ(code, 5);  // the system took only the bytes below the limit
  EXPECT_FALSE(PathExists(*other / "b"));
  EXPECT_TRUE(PathExists(dir / "a"));  // the source stays when the copy failed
}

// Builds a source tree with a plain file, a hidden file, a subdirectory and a link to a directory
// outside the tree. The file "keep" behind that link shows whether an operation followed it.
class DirTree : public ::testing::Test {
 protected:
  // The results of mkdir and symlink are not checked, so it can be called again in the middle of a
  // test to refill a tree that partly exists.
  void SetUp() override {
    ::mkdir((dir / "src").c_str(), 0755);
    ::mkdir((dir / "src/sub").c_str(), 0755);
    ::mkdir((dir / "outside").c_str(), 0755);
    WriteWholeFile(dir / "src/a.txt", "a");
    WriteWholeFile(dir / "src/.hidden", "h");
    WriteWholeFile(dir / "src/sub/b.txt", "b");
    WriteWholeFile(dir / "outside/keep", "k");
    ::symlink((dir / "outside").c_str(), (dir / "src/link").c_str());
  }
  TTestDir dir;
};

TEST_F(DirTree, CopyPathCreatesTheSameNamedDirectory) {
  ::mkdir((dir / "dst").c_str(), 0755);
  // The trailing slash must not lead to an empty name: the copy still lands in "dst/src".
  EXPECT_EQ(CopyPath(dir / "src/", dir / "dst"), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst/src/a.txt"), "a");
  EXPECT_EQ(ReadWholeFile(dir / "dst/src/.hidden"), "h");
  EXPECT_EQ(ReadWholeFile(dir / "dst/src/sub/b.txt"), "b");
  // A directory link is copied as a link, the linked tree is not.
  struct stat st;
  // lstat looks at the link itself; stat would follow it and report a directory.
  ASSERT_EQ(::lstat((dir / "dst/src/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Into an existing copy: files are overwritten.
  WriteWholeFile(dir / "src/a.txt", "new");
  // The directories and the link exist already from the first copy, and that must not count as an
  // error.
  EXPECT_EQ(CopyPath(dir / "src", dir / "dst"), 0);
  EXPECT_EQ(ReadWholeFile(dir / "dst/src/a.txt"), "new");

  EXPECT_EQ(CopyPath(dir / "nothing", dir / "dst"), ENOENT);
}

TEST_F(DirTree, CopyPathIntoItsOwnSubdirectoryEnds) {
  EXPECT_EQ(CopyPath(dir / "src", dir / "src/sub"), 0);
  EXPECT_EQ(ReadWholeFile(dir / "src/sub/src/a.txt"), "a");
  EXPECT_EQ(ReadWholeFile(dir / "src/sub/src/sub/b.txt"), "b");
  // The copy lies inside the tree being copied. If it were taken as part of the source, it would
  // be copied into itself without end, so the new "src" must not appear one level deeper.
  EXPECT_FALSE(PathExists(dir / "src/sub/src/sub/src"));
}

TEST_F(DirTree, CopyPathReportsAnUnreadableDirectory) {
  ::mkdir((dir / "src/locked").c_str(), 0700);
  WriteWholeFile(dir / "src/locked/x", "x");
  ::mkdir((dir / "dst").c_str(), 0777);
  ::chmod(dir.path().c_str(), 0755);
  // For root, mode 0700 already shuts out the unprivileged user who makes the copy. Otherwise the
  // copy runs with the owner's rights, so the owner's own access has to go as well.
  if (::getuid() != 0) ::chmod((dir / "src/locked").c_str(), 0);
  int code = RunAsUnprivileged([&] { return CopyPath(dir / "src", dir / "dst"); });
  ::chmod((dir / "src/locked").c_str(), 0700);
  ASSERT_NE(code, -1);
  // The one directory that cannot be read must show up in the result of the whole copy.
  EXPECT_EQ(code, EACCES);
}

TEST_F(DirTree, RemoveDirTreeDeletesLinksNotWhatTheyLinkTo) {
  // Empties the directory but keeps it, while TryRemoveDirTree below removes the directory too.
  EXPECT_EQ(DeleteDirEntries(dir / "src"), 0);
  EXPECT_TRUE(PathExists(dir / "src"));
  EXPECT_FALSE(PathExists(dir / "src/a.txt"));
  // Refills the tree for the second deletion.
  SetUp();
  EXPECT_EQ(TryRemoveDirTree(dir / "src/"), 0);
  EXPECT_FALSE(PathExists(dir / "src"));
  EXPECT_EQ(ReadWholeFile(dir / "outside/keep"), "k");

  // A missing tree, the root directory, an empty path and a link share the result 3, and nothing
  // is deleted for them.
  EXPECT_EQ(TryRemoveDirTree(dir / "src"), 3);
  EXPECT_EQ(TryRemoveDirTree("/"), 3);
  EXPECT_EQ(TryRemoveDirTree(""), 3);
  // A link given as the tree itself is not a directory to empty.
  ::symlink((dir / "outside").c_str(), (dir / "alias").c_str());
  EXPECT_EQ(TryRemoveDirTree(dir / "alias"), 3);
  EXPECT_EQ(ReadWholeFile(dir / "outside/keep"), "k");
}

TEST_F(DirTree, ForEachFileListsPlainFilesMatchingTheMask) {
  WriteWholeFile(dir / "src/b.TXT", "");
  ::mkdir((dir / "src/d.txt").c_str(), 0755);
  ::symlink((dir / "none").c_str(), (dir / "src/dangling.txt").c_str());
  ::mkfifo((dir / "src/pipe.txt").c_str(), 0600);
  // The result is sorted because directory entries come in no fixed order.
  auto list = [&](const std::string& mask, uint32_t attrs) {
    std::vector<std::string> l;
    ForEachFile(dir / "src", mask, attrs, l);
    std::sort(l.begin(), l.end());
    return l;
  };
  // Upper-case "b.TXT" does not match, as letter case counts. The directory, the dangling link and
  // the FIFO match by name but are no plain files.
  EXPECT_EQ(list("*.txt", 0), std::vector<std::string>{dir / "src/a.txt"});
  EXPECT_EQ(list("*", kFileAttrHidden),
            (std::vector<std::string>{dir / "src/.hidden", dir / "src/a.txt", dir / "src/b.TXT"}));
  // The system attribute adds the FIFO, and the hidden attribute above adds the file with a
  // leading dot.
  EXPECT_EQ(list("*.txt", kFileAttrSystem), (std::vector<std::string>{dir / "src/a.txt", dir / "src/pipe.txt"}));
  // With these attribute bits the list holds .hidden, a.txt, b.TXT and pipe.txt. Directories and
  // the two links stay out.
  EXPECT_TRUE(list("*", 0xFFFF).size() == 4u);
  std::vector<std::string> none;
  // A missing directory gives an empty list and no exception.
  ForEachFile(dir / "missing", "*", 0, none);
  EXPECT_TRUE(none.empty());
}

TEST(Mask, WildCards) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // The mask must cover the whole name, so "*.wav" rejects "a.wav.bak". "*" may stand for nothing,
  // "?" needs exactly one character, and in "a.b.c" the star has to reach past the first dot.
  const Case cases[] = {
      {"a.wav", "*.wav", true},   {"a.wav.bak", "*.wav", false}, {"abc", "a?c", true},
      {"ac", "a?c", false},       {"", "*", true},               {"x", "", false},
      {"aXbYc", "a*b*c", true},   {"ab", "a*b*c", false},        {"a.b.c", "*.c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

TEST(UniqueName, TenBase36CharactersFromTimeAndArguments) {
  const double t = 46000.5;
  // With the time passed in, the name depends on the arguments alone and can be repeated. The
  // checks below change one argument at a time, and each change must give another name.
  std::string n = MakeUniqueNameAt(t, 1, 2, "dir", "12");
  ASSERT_EQ(n.size(), 10u);
  EXPECT_EQ(n.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  EXPECT_EQ(MakeUniqueNameAt(t, 1, 2, "dir", "12"), n);
  EXPECT_NE(MakeUniqueNameAt(t, 1, 3, "dir", "12"), n);
  EXPECT_NE(MakeUniqueNameAt(t, 1, 2, "dir", "13"), n);
  EXPECT_NE(MakeUniqueNameAt(t + 1e-6, 1, 2, "dir", "12"), n);
  // Here the caller passes no time, so just the length can be checked.
  EXPECT_EQ(MakeUniqueName(0, 0, "", "").size(), 10u);
}

TEST(UniqueName, FreeFileNameIsHiddenAndAbsent) {
  TTestDir dir;
  std::string name;
  ASSERT_EQ(FindFreeFileName(dir.path(), "fi", name), 0);
  // A dot, the prefix "fi" and ten generated characters make 13. The result is a bare name without
  // its directory, and no file is created for it.
  EXPECT_EQ(name.size(), 13u);
  EXPECT_EQ(name.rfind(".fi", 0), 0u);
  EXPECT_FALSE(PathExists(dir / name));
}

}  // namespace
