/*
 * Builds, checks and receives a small checksummed report, and puts a process's descriptors in
 * order around a fork. BuildDaemonReport and the reading side share the byte order helpers, the
 * field offsets and the CRC start value, so a change to one side needs the same change on the
 * other. WaitDaemonReport turns what happens on the pipe into a status. Of the stream helpers,
 * RedirectStdToNull replaces the standard streams whatever their state, while OpenClosedStdStreams
 * fills only the gaps.
 */
#include "net/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc.h"
#include "base/datetime.h"
#include "base/numbers.h"
#include "net/waiter.h"

namespace {

constexpr uint16_t kReportCrcStart = 0xB745;
constexpr uint8_t kReportMagic[4] = {0xE1, 0x32, 0x4B, 0xA9};

// Shifts the bytes out lowest first, so the layout does not depend on the machine's byte order:
// 0xB745 in two bytes is stored as 45 B7.
void PutLE(uint8_t* p, uint64_t v, int bytes) noexcept {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int bytes) noexcept {
  uint64_t v = 0;
  // The cast comes before the shift because a plain byte is promoted to int, which cannot be
  // shifted by the 32 to 56 bits that an 8-byte value needs.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

}  // namespace

const std::array<SignalRecord, 31> kSignalNames = {{
    {u"SIGHUP", 1},     {u"SIGINT", 2},     {u"SIGQUIT", 3},   {u"SIGILL", 4},
    {u"SIGTRAP", 5},    {u"SIGABRT", 6},    {u"SIGBUS", 7},    {u"SIGFPE", 8},
    {u"SIGKILL", 9},    {u"SIGUSR1", 10},   {u"SIGSEGV", 11},  {u"SIGUSR2", 12},
    {u"SIGPIPE", 13},   {u"SIGALRM", 14},   {u"SIGTERM", 15},  {u"SIGSTKFLT", 16},
    {u"SIGCHLD", 17},   {u"SIGCONT", 18},   {u"SIGSTOP", 19},  {u"SIGTSTP", 20},
    {u"SIGTTIN", 21},   {u"SIGTTOU", 22},   {u"SIGURG", 23},   {u"SIGXCPU", 24},
    {u"SIGXFSZ", 25},   {u"SIGVTALRM", 26}, {u"SIGPROF", 27},  {u"SIGWINCH", 28},
    {u"SIGIO", 29},     {u"SIGPWR", 30},    {u"SIGUNUSED", 31},
}};

void BuildDaemonReport(TDaemonReport& out, int32_t value) {
  std::memcpy(out.data(), kReportMagic, 4);
  const double now = DateTimeNow();
  uint64_t bits;
  std::memcpy(&bits, &now, sizeof bits);
  PutLE(out.data() + 4, bits, 8);
  PutLE(out.data() + 12, static_cast<uint32_t>(value), 4);
  // Must stay the last step, since the checksum covers the magic, time and value written above.
  PutLE(out.data() + 16, Crc16Update(kReportCrcStart, out.data(), 16), 2);
}

bool CheckDaemonReport(const TDaemonReport& report) noexcept {
  return Crc16Update(kReportCrcStart, report.data(), 16) == GetLE(report.data() + 16, 2);
}

uint8_t WaitDaemonReport(int fd, uint32_t timeoutMs, int32_t& value, int& errorCode) {
  TWaiter2Socket waiter(1);
  TWaiter2Resource* r = waiter.Register(nullptr, fd);
  // Error is the starting status, so the paths that set only errorCode return it without further
  // work.
  uint8_t status = kDaemonReportError;
  try {
    waiter.SetEvents(r, kWaitRead);
    TWaiter2WaitParams params;
    params.TimeoutMs = timeoutMs;
    switch (waiter.Wait(params)) {
      case kWaitTimedOut:
        status = kDaemonReportTimedOut;
        break;
      case kWaitSignaled:
        status = kDaemonReportWoken;
        break;
      case kWaitError:
        errorCode = waiter.LastError();
        break;
      default: {
        TDaemonReport report{};
        // One read is enough for a report written in one piece, because a pipe does not split a
        // write this small. Any other length counts as a bad report and gives EINVAL, as does a
        // wrong checksum.
        const ssize_t n = read(fd, report.data(), report.size());
        if (n < 0) {
          errorCode = errno;
        } else if (n == 0) {
          status = kDaemonReportEof;
        } else if (n != static_cast<ssize_t>(report.size()) || !CheckDaemonReport(report)) {
          errorCode = EINVAL;
        } else {
          value = static_cast<int32_t>(static_cast<uint32_t>(GetLE(report.data() + 12, 4)));
          status = kDaemonReportRead;
        }
      }
    }
  } catch (...) {
    // The registration is undone on the exception path too, before the local waiter is destroyed.
    waiter.Unregister(r);
    throw;
  }
  waiter.Unregister(r);
  return status;
}

int CreatePipe(int fds[2]) noexcept { return pipe2(fds, O_CLOEXEC); }

std::u16string SignalName(int signal) {
  for (const auto& s : kSignalNames)
    if (s.Number == signal) return s.Name;
  // Numbers outside the table still get a readable text: 40 gives "Signal #40".
  return u"Signal #" + IntToStrW(signal);
}

namespace {

// The standard streams and how each is opened on the null device.
constexpr struct {
  int Fd;
  int Flags;
} kStdStreams[] = {{STDIN_FILENO, O_RDONLY}, {STDOUT_FILENO, O_WRONLY}, {STDERR_FILENO, O_WRONLY}};

// Opens the null device on the stream's number, kept open across exec: 0,
// or the open's errno with the stream as it was.
int PutNullDeviceOn(int target, int flags) noexcept {
  const int fd = open(kNullDevicePath, flags | O_CLOEXEC);
  if (fd < 0) return errno;
  // dup2 clears close-on-exec on the copy, so the stream survives an exec while the temporary
  // descriptor is closed. When open already returned the target number there is no copy, and the
  // flag has to be cleared by hand.
  if (fd != target) {
    dup2(fd, target);
    close(fd);
  } else {
    // Opened straight onto the stream's number.
    fcntl(fd, F_SETFD, 0);
  }
  return 0;
}

}  // namespace

void RedirectStdToNull() noexcept {
  for (const auto& s : kStdStreams) PutNullDeviceOn(s.Fd, s.Flags);
}

int OpenClosedStdStreams(int& failedFd) noexcept {
  // Goes upwards from 0 because open returns the lowest free number: with 0 closed, the null
  // device lands directly on 0.
  for (const auto& s : kStdStreams) {
    // Only EBADF means that the stream is closed; after any other outcome it is left alone.
    if (fcntl(s.Fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (const int error = PutNullDeviceOn(s.Fd, s.Flags); error != 0) {
      failedFd = s.Fd;
      return error;
    }
  }
  return 0;
}

void CloseInheritedFdsExcept(const std::vector<int>& keep) noexcept {
  struct stat st;
  for (int fd = 3; fd <= 1023; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    // fstat serves as the test for an open descriptor, so unused numbers are skipped.
    if (fstat(fd, &st) == 0) close(fd);
  }
}

void CloseInheritedFds() noexcept { CloseInheritedFdsExcept({}); }
