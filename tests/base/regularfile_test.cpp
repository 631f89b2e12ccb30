#include "base/regularfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/file_test_util.h"

namespace {

// Makes a listening-free Unix socket file at path.
void MakeSocketFile(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

// Nothing at a name can hold the open: a FIFO with no other end, opened for
// reading or for writing, returns at once as refused (a blocking open would
// hang this test), and so do the other kinds that are not regular files.
TEST(RegularFile, OnlyARegularFileIsTakenAndNothingThereIsWaitedOn) {
  TTestDir dir;
  WriteWholeFile(dir / "plain", "abc");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  MakeSocketFile(dir / "sock");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("plain", (dir / "link").c_str()), 0);
  struct Case {
    std::string name;
    int flags;
    const char* refused;  // null: taken or a plain error
    int error;
  };
  const Case cases[] = {
      {"plain", O_RDONLY, nullptr, 0},
      {"plain", O_WRONLY | O_APPEND, nullptr, 0},
      {"fifo", O_RDONLY, "a FIFO", 0},
      {"fifo", O_WRONLY, "a FIFO", 0},
      {"fifo", O_RDWR, "a FIFO", 0},
      {"sock", O_RDONLY, "a socket", 0},
      {"dir", O_RDONLY, "a directory", 0},
      {"dir", O_WRONLY, "a directory", 0},
      {"link", O_RDONLY, nullptr, 0},
      {"link", O_RDONLY | O_NOFOLLOW, "a symbolic link", 0},
      {"missing", O_RDONLY, nullptr, ENOENT},
      {"/dev/null", O_RDONLY, "a character device", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " flags " + std::to_string(c.flags));
    const std::string path = c.name[0] == '/' ? c.name : dir / c.name;
    TRegularOpen r = OpenRegularNoWait(path, c.flags);
    EXPECT_EQ(r.Ok(), c.refused == nullptr && c.error == 0);
    EXPECT_EQ(r.Error, c.error);
    if (c.refused == nullptr) {
      EXPECT_EQ(r.Refused, nullptr);
    } else {
      ASSERT_NE(r.Refused, nullptr);
      EXPECT_STREQ(r.Refused, c.refused);
      EXPECT_EQ(r.Reason(), std::string("is ") + c.refused + ", not a regular file: refused");
    }
    if (r.Ok()) {
      EXPECT_TRUE(S_ISREG(r.Stat.st_mode));
      EXPECT_EQ(::fcntl(r.Fd, F_GETFL) & O_NONBLOCK, 0);  // blocking again
      EXPECT_NE(::fcntl(r.Fd, F_GETFD) & FD_CLOEXEC, 0);
      ::close(r.Fd);
    }
  }
}

TEST(RegularFile, ReadsAWholeFileWithinItsBoundOrSaysWhy) {
  TTestDir dir;
  WriteWholeFile(dir / "small", "0123456789");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::string bytes = "old";
  EXPECT_EQ(TryReadRegularFile(dir / "small", 10, bytes), 0);
  EXPECT_EQ(bytes, "0123456789");
  EXPECT_EQ(TryReadRegularFile(dir / "small", 9, bytes), EFBIG);
  EXPECT_EQ(bytes, "");
  const char* refused = nullptr;
  EXPECT_EQ(TryReadRegularFile(dir / "fifo", 10, bytes, &refused), -1);
  EXPECT_STREQ(refused, "a FIFO");
  EXPECT_EQ(TryReadRegularFile(dir / "missing", 10, bytes, &refused), ENOENT);
  EXPECT_EQ(refused, nullptr);
}

}  // namespace
