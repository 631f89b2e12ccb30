#pragma once
// The daemon start report that the final daemon process sends to its waiting
// parent through a pipe, and the small process helpers used around the fork:
// pipe creation, closing inherited descriptors, standard streams onto the
// null device, signal names. All of it runs in the single thread of the
// starting process; only WaitDaemonReport blocks (on the pipe, with a time-out).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

constexpr char kNullDevicePath[] = "/dev/null";

// 18 bytes, little-endian: magic E1 32 4B A9, the local date-time as a
// double (days since 1899-12-30), the 32-bit value, CRC-16 of bytes 0..15
// started at 0xB745.
constexpr size_t kDaemonReportSize = 18;
using TDaemonReport = std::array<uint8_t, kDaemonReportSize>;

// Fills the report with the magic, the current date-time, value and checksum.
void BuildDaemonReport(TDaemonReport& out, int32_t value);
// True when the checksum of bytes 0..15 equals bytes 16 and 17.
bool CheckDaemonReport(const TDaemonReport& report) noexcept;

// WaitDaemonReport statuses.
constexpr uint8_t kDaemonReportRead = 0;      // value set
constexpr uint8_t kDaemonReportWoken = 1;
constexpr uint8_t kDaemonReportTimedOut = 2;
constexpr uint8_t kDaemonReportEof = 3;       // the daemon closed the pipe without data
constexpr uint8_t kDaemonReportError = 4;     // errorCode set

// Waits up to timeoutMs for the report on the pipe's read end (which stays
// open) and reads it once. Throws only when its waiter cannot be created.
uint8_t WaitDaemonReport(int fd, uint32_t timeoutMs, int32_t& value, int& errorCode);

// pipe() with both ends close-on-exec: 0, or -1 with errno set.
int CreatePipe(int fds[2]) noexcept;

struct SignalRecord {
  const char16_t* Name;
  int32_t Number;
};
// The names of the Linux signals 1 to 31, in numeric order.
extern const std::array<SignalRecord, 31> kSignalNames;
// The table's name, else "Signal #" and the number.
std::u16string SignalName(int signal);

// Standard input from the null device, standard output and error onto it;
// failures leave a stream as it was.
void RedirectStdToNull() noexcept;
// Each of standard input, output and error that is closed is opened on the
// null device (input for reading, the others for writing), so that the
// files and sockets a program opens later never take the numbers of its
// standard streams, and what it writes there goes nowhere. Run first thing
// in a process that may be started with them closed (a supervisor, a
// script's "2>&-"). 0, or the errno of the open that failed and failedFd
// the stream it was for; the streams before it are open then.
int OpenClosedStdStreams(int& failedFd) noexcept;
// Closes every open descriptor from 3 to 1023.
void CloseInheritedFds() noexcept;
// The same, sparing the given descriptors.
void CloseInheritedFdsExcept(const std::vector<int>& keep) noexcept;
