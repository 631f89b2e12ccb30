/*
 * Tests the fixed 18-byte record that a daemon sends through a pipe to the process waiting for it,
 * along with signal names and the descriptor helpers. The record is built, written to a pipe and
 * read back under a time limit, with the outcomes for damage, end of file and silence kept apart.
 * Helpers that close or redirect descriptors would wreck the test runner, so they run in a forked
 * child that packs its findings into its exit code.
 */
#include "net/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/crc.h"

namespace {

// Owns both pipe ends; -1 marks an end that is already closed, so the destructor does not close a
// number that may have been reused.
struct PipeFds {
  int r = -1, w = -1;
  PipeFds() {
    int fds[2];
    EXPECT_EQ(0, CreatePipe(fds));
    r = fds[0];
    w = fds[1];
  }
  // The reader sees end of file only when no write end is left open, so tests for a vanished
  // writer have to call this.
  void CloseWrite() {
    close(w);
    w = -1;
  }
  ~PipeFds() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
};

TEST(DaemonReport, LayoutAndChecksum) {
  TDaemonReport rep{};
  BuildDaemonReport(rep, 1234);
  EXPECT_EQ(0xE1, rep[0]);
  EXPECT_EQ(0x32, rep[1]);
  EXPECT_EQ(0x4B, rep[2]);
  EXPECT_EQ(0xA9, rep[3]);
  // 1234 little-endian at offset 12.
  EXPECT_EQ(0xD2, rep[12]);
  // 1234 is 0x04D2, so the low byte 0xD2 comes first and 0x04 follows.
  EXPECT_EQ(0x04, rep[13]);
  EXPECT_EQ(0, rep[14]);
  EXPECT_EQ(0, rep[15]);
  // The checksum covers the 16 bytes before it and is stored low byte first.
  const uint16_t crc = Crc16Update(0xB745, rep.data(), 16);
  EXPECT_EQ(crc & 0xFF, rep[16]);
  EXPECT_EQ(crc >> 8, rep[17]);
  // The date-time is today's, as days since 1899-12-30 (after 2020, before 2200).
  double dt;
  // Copied rather than read through a cast pointer, as offset 4 need not be aligned for a double.
  std::memcpy(&dt, rep.data() + 4, 8);
  EXPECT_GT(dt, 43831.0);
  EXPECT_LT(dt, 109574.0);

  EXPECT_TRUE(CheckDaemonReport(rep));
  // Flips each of the 144 bits in turn, including those of the checksum itself; a single wrong bit
  // anywhere must be refused.
  for (size_t byte = 0; byte < rep.size(); ++byte)
    for (int bit = 0; bit < 8; ++bit) {
      TDaemonReport bad = rep;
      bad[byte] ^= static_cast<uint8_t>(1u << bit);
      EXPECT_FALSE(CheckDaemonReport(bad)) << byte << ":" << bit;
    }
}

TEST(DaemonReport, ReaderOutcomes) {
  {
    PipeFds p;
    TDaemonReport rep{};
    BuildDaemonReport(rep, -42);
    ASSERT_EQ(18, write(p.w, rep.data(), rep.size()));
    int32_t value = 0;
    int err = 0;
    EXPECT_EQ(kDaemonReportRead, WaitDaemonReport(p.r, 1000, value, err));
    EXPECT_EQ(-42, value);
    // The descriptor stays open.
    EXPECT_NE(-1, fcntl(p.r, F_GETFD));
  }
  {
    PipeFds p;
    TDaemonReport rep{};
    BuildDaemonReport(rep, 7);
    // A full-length record with a damaged checksum gives EINVAL and leaves the caller's value at
    // 99.
    rep[17] ^= 1;
    ASSERT_EQ(18, write(p.w, rep.data(), rep.size()));
    int32_t value = 99;
    int err = 0;
    EXPECT_EQ(kDaemonReportError, WaitDaemonReport(p.r, 1000, value, err));
    EXPECT_EQ(EINVAL, err);
    EXPECT_EQ(99, value);
  }
  {
    PipeFds p;
    // Ten of 18 bytes and then the end is an error, while an end with no bytes at all is reported
    // as end of file.
    ASSERT_EQ(10, write(p.w, "0123456789", 10));
    p.CloseWrite();
    int32_t value = 0;
    int err = 0;
    EXPECT_EQ(kDaemonReportError, WaitDaemonReport(p.r, 1000, value, err));
    EXPECT_EQ(EINVAL, err);
  }
  {
    PipeFds p;
    p.CloseWrite();
    int32_t value = 0;
    int err = 0;
    EXPECT_EQ(kDaemonReportEof, WaitDaemonReport(p.r, 1000, value, err));
  }
  {
    PipeFds p;
    int32_t value = 0;
    int err = 0;
    // The write end stays open here, so only the 30 ms limit can end the wait.
    EXPECT_EQ(kDaemonReportTimedOut, WaitDaemonReport(p.r, 30, value, err));
  }
}

TEST(DaemonReport, ReportFromAnotherProcess) {
  PipeFds p;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TDaemonReport rep{};
    // The child reports its own process id, which the parent can compare with what fork returned.
    BuildDaemonReport(rep, static_cast<int32_t>(getpid()));
    const ssize_t n = write(p.w, rep.data(), rep.size());
    // Leaves without running the exit handlers and buffers copied from the parent test process.
    _exit(n == 18 ? 0 : 1);
  }
  int32_t value = 0;
  int err = 0;
  EXPECT_EQ(kDaemonReportRead, WaitDaemonReport(p.r, 6000, value, err));
  EXPECT_EQ(child, value);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, status);
}

TEST(SignalNames, TableAndFallback) {
  EXPECT_EQ(u"SIGHUP", SignalName(1));
  EXPECT_EQ(u"SIGTERM", SignalName(15));
  EXPECT_EQ(u"SIGSTKFLT", SignalName(16));
  EXPECT_EQ(u"SIGIO", SignalName(29));
  EXPECT_EQ(u"SIGPWR", SignalName(30));
  EXPECT_EQ(u"SIGUNUSED", SignalName(31));
  // Numbers outside the table get a generated name, and so does 0.
  EXPECT_EQ(u"Signal #64", SignalName(64));
  EXPECT_EQ(u"Signal #0", SignalName(0));
  // Entry i must hold number i + 1, so the table has neither gaps nor entries out of order.
  for (size_t i = 0; i < kSignalNames.size(); ++i)
    EXPECT_EQ(static_cast<int32_t>(i + 1), kSignalNames[i].Number);
}

TEST(Descriptors, PipeIsCloseOnExec) {
  PipeFds p;
  EXPECT_TRUE(fcntl(p.r, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(p.w, F_GETFD) & FD_CLOEXEC);
}

// The closing helpers run in a child process, which reports through its exit
// code which descriptors are still open.
TEST(Descriptors, CloseInheritedFdsExceptSparesTheGivenOnes) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Make sure descriptors 5 and 9 are open.
    const int a = open("/dev/null", O_RDONLY);
    // dup2 puts the file on known numbers, whatever open returned.
    if (a < 0 || dup2(a, 5) < 0 || dup2(a, 9) < 0) _exit(10);
    CloseInheritedFdsExcept({5});
    struct stat st;
    int code = 0;
    // Each check owns one bit, so the exit code tells which of them failed.
    if (fstat(5, &st) != 0) code |= 1;  // 5 must stay
    if (fstat(9, &st) == 0) code |= 2;  // 9 must be gone
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != 5 && fstat(fd, &st) == 0) code |= 4;
    if (fstat(0, &st) != 0 || fstat(2, &st) != 0) code |= 8;
    // The form without exceptions must now close 5 as well.
    CloseInheritedFds();
    if (fstat(5, &st) == 0) code |= 16;
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

TEST(Descriptors, RedirectStdToNull) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RedirectStdToNull();
    struct stat nul, st;
    int code = 0;
    if (stat("/dev/null", &nul) != 0) _exit(100);
    for (int fd = 0; fd <= 2; ++fd) {
      // Comparing device numbers shows that the descriptor really is the null device and not
      // merely open.
      if (fstat(fd, &st) != 0 || st.st_rdev != nul.st_rdev) code |= 1 << fd;
      // The redirected descriptors must survive an exec, or the next program would start without
      // them.
      if (fcntl(fd, F_GETFD) & FD_CLOEXEC) code |= 8;
    }
    if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) code |= 16;
    if ((fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) code |= 32;
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
