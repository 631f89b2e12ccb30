#pragma once
// Opening a file by a name someone configured, without waiting on what is
// there: a blocking open of a FIFO waits for its other end (for good, when
// nobody opens it), and a device may do anything on open. Only a regular
// file is taken; its descriptor is made blocking again, as a regular file's
// reads and writes never wait on the flag anyway. Plain functions for any
// thread.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

class TTextFile;

// What a file of this mode is ("a FIFO"), or null for a regular file.
const char* NotRegularKind(mode_t mode) noexcept;

// Whether two statuses are of one object (same device and inode).
inline bool SameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The permission and set-id bits of mode in octal, as "0750".
std::string ModeText(mode_t mode);

// What opening a configured name gave: the descriptor, or -1 and why.
struct TRegularOpen {
  int Fd = -1;
  int Error = 0;                  // the system error of a failed open (0 when refused)
  const char* Refused = nullptr;  // what is at the name instead of a regular file ("a FIFO")
  struct stat Stat = {};          // what the descriptor leads to, when open
  bool Ok() const noexcept { return Fd >= 0; }
  // "is a FIFO, not a regular file: refused" or the system's error text
  // ("No such file or directory"); empty when open.
  std::string Reason() const;
};

// Opens name with flags (O_CLOEXEC and O_NONBLOCK are added; O_NOFOLLOW is
// the caller's choice, and a link it refuses is reported as "a symbolic
// link"), retried on EINTR, and keeps only a regular file. The caller owns
// and closes Fd.
TRegularOpen OpenRegularNoWait(const std::string& name, int flags, mode_t mode = 0) noexcept;
// The same for name in the folder open at folder (AT_FDCWD: the working folder).
TRegularOpen OpenRegularNoWaitAt(int folder, const std::string& name, int flags, mode_t mode = 0) noexcept;

// Reads a whole regular file of at most maxBytes by name, without waiting on
// what is at the name: 0 and the bytes, or an errno (EFBIG when larger than
// maxBytes) with refused set to what is there instead of a regular file
// (then the result is -1).
int TryReadRegularFile(const std::string& name, size_t maxBytes, std::string& bytes,
                       const char** refused = nullptr) noexcept;

// "File \"name\" is a FIFO, not a regular file: refused": the one line that
// says why a configured name was not taken.
std::string RefusedFileText(const std::string& name, const char* kind);
// Raises EFileExceptionOpenError with RefusedFileText.
[[noreturn]] void RaiseRefusedFile(const std::string& name, const char* kind);

// Opens name for reading lines through file (the buffer as for
// TryOpenTextNamedBuf), without waiting on what is at the name: 0, an errno,
// or -1 with refused set to what is there instead of a regular file.
int TryOpenTextRegular(TTextFile& file, const std::string& name, const char** refused, uint8_t* buffer = nullptr,
                       int size = 0) noexcept;
// The same, raising: false when nothing is at the name; the open error, or
// RaiseRefusedFile for what is not a regular file.
bool OpenTextRegularIfExists(TTextFile& file, const std::string& name);
