#pragma once
// The PID file of a running client and the lock that makes the client the
// only one of its configuration. The client (the final daemon process, or a
// run with -p) holds a POSIX write lock on the whole file for its whole life.
// The lock, not the number in the file, says which process runs: the kernel
// drops it when the process ends however it ends, keeps it when the program
// file is replaced, and names the process that holds it. Main thread; blocks
// only on the file system.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// What a PID file says about a running client.
struct TPidFileState {
  bool Exists = false;  // a file is there under the name
  // The process that holds a client's lock on the file: 0 when none does (a
  // stale file), -1 when one does that this process cannot see (another PID
  // namespace).
  int32_t Holder = 0;
  int32_t Stored = 0;  // the PID written in the file, 0 when it holds none
};

// What is at a PID file's name when it is not a file the client may use:
// the message names the file and says why ("PID file "..." is a FIFO, not a
// regular file: refused").
class EPidFileRefused : public Exception {
 public:
  EPidFileRefused(const std::string& name, const std::string& why)
      : Exception("PID file \"" + name + "\" " + why + ": refused") {}
};

// Which PID files of another user ReadPidFileState refuses.
enum class TForeignPidFile : uint8_t {
  Read,          // none: the file is only looked at
  RefuseUnheld,  // one that no client holds: a start would take it over
  Refuse,        // every one: the caller would act on its holder
};

// The state of the file, never opened through a symbolic link nor waiting on
// what is at the name. Raises EPidFileRefused when that is not a regular
// file, or a file of another user that foreign refuses, and Exception with
// the system's text when a file there cannot be opened or read.
TPidFileState ReadPidFileState(std::u16string_view fileName, TForeignPidFile foreign = TForeignPidFile::Read);

// Why the process pid, the holder of a PID file's lock, is not a client this
// process may act on ("runs as another user (UID 65534)", "runs another
// program (\"/usr/bin/sleep\")"), or empty when it is: it runs a program
// file of this program's name (any copy of it, or one an upgrade replaced
// under the running client) as this process's user, or this process is root.
std::u16string ForeignHolderReason(int32_t pid);

// The lock of the running client on its PID file. The lock belongs to the
// process and ends when any descriptor of the file in it is closed: the
// process keeps this one descriptor (not inherited by programs it starts) and
// never opens the file otherwise. Not inherited by a fork either: the process
// that takes it is the one that runs.
class TPidFileLock {
 public:
  TPidFileLock() = default;
  ~TPidFileLock() { Release(); }
  TPidFileLock(const TPidFileLock&) = delete;
  TPidFileLock& operator=(const TPidFileLock&) = delete;

  // Opens the file (created with mode 0600 when missing, never truncated
  // before the lock is ours) and takes the lock without waiting. False when
  // another process holds it. True when this process now holds it, with what
  // a previous holder left in it (empty for a new file). Raises
  // EPidFileRefused when something else than a regular file, or a file of
  // another user that no client holds, is at the name, and Exception with
  // the system's text when the file cannot be opened or locked.
  bool Acquire(std::u16string_view fileName, std::string& staleContent);
  // Replaces the file's content with pid and LF (readers see the old or the
  // new number, never an empty file). Raises Exception with the system's text.
  void WritePid(int32_t pid);
  // Deletes the file while the lock still guards it (only when the name still
  // leads to it), then closes it, which drops the lock. Safe to repeat.
  void Release() noexcept;
  bool Held() const noexcept { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string name_;
};
