/*
 * Exercises the file layer against real files in temporary directories: buffered text files, plain
 * descriptors, directory and path helpers, and the errors they report. Most operations are tested
 * in two forms, one that returns 0 or an error code and one that turns the code into an exception
 * with a fixed message. Tests that write usually read the file back by name, which shows what has
 * truly left the buffer. Missing paths, permissions, links and a full device provoke the failures.
 */
#include "base/fileops.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/file_test_util.h"

namespace {

// Appends the system's text for code 2, the code used by the rows of the table below that carry
// one.
std::string Expect(const char* text) { return std::string(text) + SysErrorTextA(2); }

TEST(FileErrors, RaisersFormatTheirExactTexts) {
  struct Case {
    std::function<void()> raise;
    std::string message;
    // True if the raiser must throw EFileExceptionOpenError, which callers can catch apart from
    // other file errors.
    bool openClass;
  };
  const std::vector<Case> cases = {
      {[] { RaiseFileWriteError(2, "a b"); }, Expect("error [2] of writing file \"a b\": "), false},
      {[] { RaiseFileReadError(2, "a b"); }, Expect("error [2] of reading file \"a b\": "), false},
      {[] { RaiseFileError(2, "a b"); }, Expect("error [2]: file \"a b\": "), false},
      {[] { RaiseFileOpenError(2, "a b"); }, Expect("error [2] of opening file \"a b\": "), true},
      {[] { RaiseFileCreateError(2, "a b"); }, Expect("Error [2] of creating file \"a b\": "), false},
      {[] { RaiseFileSeekError(2, "a b"); }, Expect("error [2] of seeking on the file \"a b\": "), false},
      {[] { RaiseFileOpenOrCreateError(2, "a b"); }, Expect("error [2] of opening or creating file \"a b\": "), false},
      {[] { RaiseCreateDirError(2, "a b"); }, Expect("error [2] of creating directory \"a b\": "), false},
      {[] { RaiseFileDeleteError(2, "a b"); }, Expect("Error [2] of deleting file \"a b\": "), false},
      {[] { RaiseFileGetAttrError(2, "a b"); }, Expect("error [2] of getting attributes of file \"a b\": "), false},
      {[] { RaiseRenameError(2, "o", "n"); }, Expect("error [2] of renaming file/dir \"o\" to \"n\": "), false},
      {[] { RaiseMoveError(2, "s", "t"); }, Expect("error [2] of moving of file \"s\" into \"t\": "), false},
      {[] { RaiseInvalidBufferSize(); }, "invalid buffer size", false},
      {[] { RaiseInvalidBufferAddress(); }, "invalid buffer address", false},
  };
  for (const Case& c : cases) {
    try {
      // Handlers are tried in order, so the narrower open error is caught before the general
      // class; each handler then checks that the row expected its class.
      c.raise();
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const EFileExceptionOpenError& e) {
      EXPECT_TRUE(c.openClass) << c.message;
      EXPECT_EQ(e.what(), c.message);
    } catch (const EFileException& e) {
      EXPECT_FALSE(c.openClass) << c.message;
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Literal texts pin down SysErrorTextA itself, since the table compares its output only with
  // itself. The capital in "Error" belongs to the create and delete messages; the others start in
  // lower case.
  EXPECT_EQ(SysErrorTextA(2), "No such file or directory");
  EXPECT_EQ(FileCreateErrorText(13, "f"), "Error [13] of creating file \"f\": Permission denied");
  EXPECT_EQ(FileOpenErrorText(2, "f"), "error [2] of opening file \"f\": No such file or directory");
  EXPECT_EQ(FileDeleteErrorText(2, "f"), "Error [2] of deleting file \"f\": No such file or directory");
}

// Code 0 means success, so a result can be handed straight to a raiser without a test before it.
TEST(FileErrors, ZeroCodeRaisesNothing) {
  EXPECT_NO_THROW(RaiseFileWriteError(0, "x"));
  EXPECT_NO_THROW(RaiseFileOpenError(0, "x"));
  EXPECT_NO_THROW(RaiseRenameError(0, "x", "y"));
}

// An empty name gives 2, the code for a missing file, in each of these forms, and neither file
// object may end up open.
TEST(TextFile, NamedFormsWithEmptyNameGiveTwoAndStayClosed) {
  TTextFile f;
  TBinFile b;
  uint8_t buf[16];
  const std::vector<std::function<int()>> calls = {
      [&] { return TryOpenTextNamed(f, ""); },
      [&] { return TryOpenTextNamedBuf(f, "", buf, sizeof buf); },
      [&] { return TryRewriteTextNamed(f, ""); },
      [&] { return TryRewriteTextNamedBuf(f, "", buf, sizeof buf); },
      [&] { return TryAppendOrCreateTextNamed(f, ""); },
      [&] { return TryCreateTextExclNamedBuf(f, "", 0600, buf, sizeof buf); },
      [&] { return TryCreateFileNamed(b, ""); },
      [&] { return TryOpenFileNamed(b, 0, ""); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i](), 2) << i;
    EXPECT_FALSE(f.IsOpen()) << i;
    EXPECT_FALSE(b.IsOpen()) << i;
  }
}

TEST(TextFile, RewriteRaisesOpenTextAndNamedRewriteCreateText) {
  TTestDir dir;
  // The parent directory does not exist, so creating the file fails with ENOENT in both calls;
  // only the exception class and the message differ.
  std::string name = dir / "missing/x.txt";
  TTextFile f(name);
  try {
    RewriteTextOrRaise(f);
    FAIL();
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_EQ(e.what(), FileOpenErrorText(ENOENT, name));
  }
  TTextFile g;
  try {
    RewriteTextNamedOrRaise(g, name);
    FAIL();
  } catch (const EFileExceptionOpenError&) {
    FAIL() << "create failure must not be an open error";
  } catch (const EFileException& e) {
    EXPECT_EQ(e.what(), FileCreateErrorText(ENOENT, name));
  }
}

TEST(TextFile, LinesEndAtLfCrOrCrLfWhateverTheBufferSize) {
  TTestDir dir;
  std::string name = dir / "lines.txt";
  // Covers each line ending, and a CR followed by CR LF: after "four" the first CR ends that line
  // and the CR LF ends an empty one. The last line has no ending at all.
  WriteWholeFile(name, "one\r\ntwo\nthree\rfour\r\r\nlast");
  const std::vector<std::string> expected = {"one", "two", "three", "four", "", "last"};
  // Small caller buffers put CR and LF on either side of a refill.
  for (int size : {1, 2, 3, 4, 5, 0}) {
    uint8_t buf[8];
    TTextFile f;
    // Size 0 passes no buffer. With size 4 the first fill is "one" plus CR, so the LF arrives with
    // the next fill and must not count as a second line end.
    ASSERT_EQ(TryOpenTextNamedBuf(f, name, size ? buf : nullptr, size), 0);
    std::vector<std::string> lines;
    while (!f.Eof()) {
      std::string line;
      TextReadLnOrRaise(f, line);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, expected) << "buffer " << size;
    std::string after = "x";
    TextReadLnOrRaise(f, after);  // at the end: an empty line, no error
    EXPECT_EQ(after, "");
    EXPECT_EQ(TryCloseText(f), 0);
  }
}

TEST(TextFile, WritesCollectInTheBufferAndReachTheFile) {
  TTestDir dir;
  std::string name = dir / "w.txt";
  uint8_t buf[4];
  TTextFile f;
  ASSERT_EQ(TryRewriteTextNamedBuf(f, name, buf, sizeof buf), 0);
  // The text and its line feed take 3 of the 4 buffer bytes, so nothing has to be written yet.
  EXPECT_EQ(TextWriteLn(f, "ab"), 0);
  EXPECT_EQ(ReadWholeFile(name), "");  // still in the buffer
  EXPECT_EQ(TextWriteLn(f, ""), 0);
  EXPECT_EQ(TextWriteLn(f, "a longer line"), 0);
  // The flush matters here, because the file is read back while it is still open.
  EXPECT_EQ(TextWriteLnFlush(f, "z"), 0);
  EXPECT_EQ(ReadWholeFile(name), "ab\n\na longer line\nz\n");
  EXPECT_EQ(TryCloseText(f), 0);
  // The closed file object refuses the write with an error code, as does one opened for reading
  // below.
  EXPECT_EQ(TryTextWrite(f, "x"), EBADF);

  TTextFile r;
  ASSERT_EQ(TryOpenTextNamed(r, name), 0);
  EXPECT_EQ(TryTextWrite(r, "x"), EBADF);  // open for reading
  EXPECT_EQ(TryCloseText(r), 0);
  EXPECT_EQ(ReadWholeFile(name), "ab\n\na longer line\nz\n");
}

TEST(TextFile, FailedWriteOfTheTextWritesNoLineFeed) {
  uint8_t buf[4];
  TTextFile f;
  // On Linux /dev/full opens normally but fails each write with ENOSPC, so errors appear only when
  // the buffer is written out.
  ASSERT_EQ(TryRewriteTextNamedBuf(f, "/dev/full", buf, sizeof buf), 0);
  // The text exceeds the 4-byte buffer, so the device is reached, and the error returned, within
  // this call.
  EXPECT_EQ(TextWriteLn(f, "longer than the buffer"), ENOSPC);
  EXPECT_EQ(TextFlush(f), 0);  // no line feed was left waiting
  // With an empty text the line feed is the only byte, and flushing it must still report the
  // failure.
  EXPECT_EQ(TextWriteLnFlush(f, ""), ENOSPC);
  try {
    TextWriteOrRaise(f, "12345678", 8);
    FAIL();
  } catch (const EFileException& e) {
    EXPECT_EQ(e.what(), "error [28] of writing file \"/dev/full\": " + SysErrorTextA(ENOSPC));
  }
  TryCloseText(f);
}

TEST(TextFile, AppendOrRewriteCreatesOnlyAMissingFile) {
  TTestDir dir;
  std::string name = dir / "log.txt";
  TTextFile f;
  // The first call finds no file and creates it; the second, after the close, must keep "first"
  // and add behind it.
  ASSERT_EQ(TryAppendOrCreateTextNamed(f, name), 0);
  EXPECT_EQ(TextWriteLn(f, "first"), 0);
  EXPECT_EQ(TryCloseText(f), 0);
  ASSERT_EQ(TryAppendOrCreateTextNamed(f, name), 0);
  EXPECT_EQ(TextWriteLn(f, "second"), 0);
  EXPECT_EQ(TryCloseText(f), 0);
  EXPECT_EQ(ReadWholeFile(name), "first\nsecond\n");

  TTextFile a(name);
  ASSERT_EQ(TryAppendText(a), 0);
  EXPECT_EQ(TextWriteLnFlush(a, "third"), 0);
  EXPECT_EQ(TryCloseText(a), 0);
  EXPECT_EQ(ReadWholeFile(name), "first\nsecond\nthird\n");

  // An existing log that cannot be appended to is reported, not truncated.
  ::chmod(name.c_str(), ::getuid() == 0 ? 0644 : 0444);
  ::chmod(dir.path().c_str(), 0777);
  // Permission bits do not hold back root, so the attempt runs without privileges. The mode set
  // above denies writing in both cases: as another user's file under root, or as a read-only file
  // of the same user.
  int code = RunAsUnprivileged([&] {
    TTextFile g(name);
    return TryAppendOrRewriteText(g);
  });
  ASSERT_NE(code, -1);
  EXPECT_EQ(code, EACCES);
  EXPECT_EQ(ReadWholeFile(name), "first\nsecond\nthird\n");

  TTextFile m(dir / "none");
  // Plain append, unlike the append-or-create form, reports a missing file and leaves the
  // directory unchanged.
  EXPECT_EQ(TryAppendText(m), ENOENT);
  EXPECT_FALSE(PathExists(dir / "none"));
}

TEST(TextFile, ExclusiveCreateRefusesExistingFilesAndPlantedLinks) {
  TTestDir dir;
  std::string victim = dir / "victim";
  WriteWholeFile(victim, "keep");
  std::string link = dir / ".cfg.$new";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  TTextFile f;
  uint8_t buf[64];
  // Exclusive creation does not follow the link: the name itself is taken, so the call fails and
  // the file behind it stays as it was.
  EXPECT_EQ(TryCreateTextExclNamedBuf(f, link, 0600, buf, sizeof buf), EEXIST);
  EXPECT_EQ(TryCreateTextExclNamedBuf(f, victim, 0600, buf, sizeof buf), EEXIST);
  EXPECT_EQ(ReadWholeFile(victim), "keep");

  // The exact mode is given whatever the umask lets through.
  mode_t old = ::umask(0);
  // The result is kept and checked only after the old mask is back, because ASSERT_EQ leaves the
  // test on failure and the mask applies to the whole process.
  int e = TryCreateTextExclNamedBuf(f, dir / "secret", 0600, buf, sizeof buf);
  ::umask(old);
  ASSERT_EQ(e, 0);
  EXPECT_EQ(FileMode(dir / "secret"), 0600u);
  EXPECT_EQ(TextWriteLn(f, "pw"), 0);
  // Three bytes do not fill the 64-byte buffer, so finding them in the file before the close shows
  // that the sync also writes out the buffer.
  EXPECT_EQ(TextSync(f), 0);
  EXPECT_EQ(ReadWholeFile(dir / "secret"), "pw\n");
  EXPECT_EQ(TryCloseText(f), 0);
}

TEST(TextFile, DescriptorsAreCloseOnExec) {
  TTestDir dir;
  TTextFile f;
  ASSERT_EQ(TryRewriteTextNamed(f, dir / "a"), 0);
  // With this flag a program started through exec does not inherit the open file.
  EXPECT_TRUE(::fcntl(f.Fd(), F_GETFD) & FD_CLOEXEC);
  TBinFile b;
  ASSERT_EQ(TryOpenFileNamed(b, 2, dir / "a"), 0);
  EXPECT_TRUE(::fcntl(b.fd, F_GETFD) & FD_CLOEXEC);
}

TEST(BinFile, ModeChoosesAccessAndCreateTruncates) {
  TTestDir dir;
  std::string name = dir / "b";
  WriteWholeFile(name, "old content");
  TBinFile b;
  // The low bits choose the access: 0 reads, 1 writes, 2 does both. The read and write attempts
  // below must fail when the mode does not allow them.
  ASSERT_EQ(TryOpenFileNamed(b, 0 | 0x40, name), 0);  // high bits ignored: read only
  EXPECT_LT(::write(b.fd, "x", 1), 0);
  ASSERT_EQ(TryOpenFileNamed(b, 1, name), 0);
  char c;
  EXPECT_LT(::read(b.fd, &c, 1), 0);
  EXPECT_EQ(TryCloseFile(b), 0);
  // Opening never creates the file, even in read and write mode.
  EXPECT_EQ(TryOpenFileNamed(b, 2, dir / "missing"), ENOENT);
  try {
    OpenFileNamedOrRaise(b, 0, dir / "missing");
    FAIL();
  } catch (const EFileExceptionOpenError&) {
  }
  // Without truncation, writing "new" over "old content" would leave "new content".
  ASSERT_EQ(TryCreateFileNamed(b, name), 0);
  EXPECT_EQ(::write(b.fd, "new", 3), 3);
  EXPECT_EQ(TryCloseFile(b), 0);
  EXPECT_EQ(ReadWholeFile(name), "new");
}

TEST(Files, DeleteRenameAndAttributes) {
  TTestDir dir;
  std::string a = dir / "a", b = dir / ".b";
  WriteWholeFile(a, "1");
  uint32_t attr = 0;
  ASSERT_EQ(TryFileGetAttr(dir.path(), attr), 0);
  EXPECT_TRUE(IsDirAttr(attr));
  ASSERT_EQ(TryFileGetAttr(a, attr), 0);
  EXPECT_TRUE(IsNotDirAttr(attr));
  EXPECT_EQ(attr & kFileAttrHidden, 0u);
  RenameFileOrRaise(a, b);
  // The hidden attribute follows from the leading dot in the name, so the rename alone turns it
  // on.
  ASSERT_EQ(TryFileGetAttr(b, attr), 0);
  EXPECT_NE(attr & kFileAttrHidden, 0u);
  EXPECT_EQ(TryFileGetAttr(a, attr), ENOENT);
  EXPECT_THROW(FileGetAttrOrRaise(a, attr), EFileException);
  // The source name is gone after the first rename, so repeating it has to fail.
  EXPECT_THROW(RenameFileOrRaise(a, b), EFileException);
  EXPECT_EQ(TryDeleteFile(b), 0);
  EXPECT_EQ(TryDeleteFile(b), ENOENT);
}

TEST(Directories, CreateAndForce) {
  TTestDir dir;
  // Trailing slashes are accepted, and the next call shows that the directory was made under the
  // plain name.
  EXPECT_EQ(TryCreateDir(dir / "one//"), 0);
  EXPECT_EQ(TryCreateDir(dir / "one"), EEXIST);
  try {
    CreateDirOrRaise(dir / "no/such/");
    FAIL();
  } catch (const EFileException& e) {
    // The message names the directory as the caller gave it.
    EXPECT_NE(std::string(e.what()).find("\"" + dir / "no/such/" + "\""), std::string::npos);
  }
  // Creates each missing level in turn, where TryCreateDir above needs an existing parent.
  EXPECT_EQ(TryForceDirectories(dir / "x/y/z/"), 0);
  struct stat st;
  EXPECT_EQ(::stat((dir / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An existing directory counts as success here, while TryCreateDir answers EEXIST.
  EXPECT_EQ(TryForceDirectories(dir / "x/y/z"), 0);
  // An empty path gets -1, which is not an errno value, so callers can tell it from a system
  // error.
  EXPECT_EQ(TryForceDirectories(""), -1);
  WriteWholeFile(dir / "file", "");
  // A regular file in the middle of the path cannot hold a directory, and the system's code for
  // that is passed on.
  EXPECT_EQ(TryForceDirectories(dir / "file/sub"), ENOTDIR);
  EXPECT_THROW(ForceDirectoriesOrRaise(dir / "file/sub"), EFileException);
}

TEST(PathHelpers, SlashesAndDotSegments) {
  EXPECT_EQ(IncludeSlashA("/a"), "/a/");
  EXPECT_EQ(IncludeSlashA("/a/"), "/a/");
  EXPECT_EQ(IncludeSlashA(""), "/");
  EXPECT_EQ(IncludeSlash(u"a"), u"a/");
  EXPECT_EQ(IncludeSlash(u""), u"/");
  EXPECT_EQ(ExcludeSlashesA("/a//"), "/a");
  // The root path loses its only slash and becomes empty; adding a slash to the empty string gives
  // "/" again, so the two helpers undo each other here.
  EXPECT_EQ(ExcludeSlashesA("/"), "");
  EXPECT_EQ(ExcludeSlashes(u"a///"), u"a");
  EXPECT_EQ(ExcludeSlashes(u"/"), u"");
  // Only a whole segment of one or two dots counts, so a dot inside a name or a name that begins
  // with two dots passes.
  EXPECT_TRUE(HasNoDotSegments("/a/b.c/..d"));
  EXPECT_FALSE(HasNoDotSegments("/a/../b"));
  EXPECT_FALSE(HasNoDotSegments("/a/."));
  EXPECT_FALSE(HasNoDotSegments("/a/.."));
  EXPECT_TRUE(IsDotOrDotDot("."));
  EXPECT_TRUE(IsDotOrDotDot(".."));
  EXPECT_FALSE(IsDotOrDotDot("..."));
}

TEST(Descriptors, CloseFdVarAndNonBlocking) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(SetFdNonBlocking(fds[0]), 0);
  EXPECT_TRUE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  // Closing also sets the variable to -1, so a second call on it cannot close a descriptor number
  // that has since been reused.
  CloseFdVar(fds[0]);
  CloseFdVar(fds[1]);
  EXPECT_EQ(fds[0], -1);
  CloseFdVar(fds[0]);  // -1 stays -1
  // Failure comes back as the errno value itself, not as -1.
  EXPECT_EQ(SetFdNonBlocking(-1), EBADF);
}

}  // namespace
