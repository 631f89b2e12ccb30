#include "app/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/logfile.h"
#include "base/charset.h"
#include "base/fileops.h"
#include "base/smallfiles.h"

namespace {

// The part of a PID file that is ever parsed, with room to spare.
constexpr size_t kPidFileReadSize = 128;

// A lock on the whole file, however long it grows.
struct flock WholeFileLock(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

// The start of the file's content; raises with the system's text.
std::string ReadStart(int fd) {
  char buf[kPidFileReadSize];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Exception(SysErrorTextA(errno));
  return std::string(buf, static_cast<size_t>(n));
}

// True when the name (not followed through a link) leads to the open file.
bool NameLeadsTo(const std::string& name, int fd) noexcept {
  struct stat open = {}, named = {};
  return ::fstat(fd, &open) == 0 && ::lstat(name.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

// Closes the descriptor and raises the system's text for code.
[[noreturn]] void CloseAndRaise(int fd, int code) {
  ::close(fd);
  throw Exception(SysErrorTextA(code));
}

// Opens the name without waiting on what is there (a blocking open of a FIFO
// waits for its other end, and is retried through every signal) and keeps
// only a regular file, whose descriptor is blocking again. -1 with errno when
// the open fails; raises EPidFileRefused for anything but a regular file. st
// is what the descriptor leads to.
int OpenRegular(const std::string& name, int flags, mode_t mode, struct stat& st) {
  const int fd = OpenCloexecNoIntr(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) {
    const int e = errno;
    // A FIFO without a reader (or a socket) refuses a non-blocking open for
    // writing with ENXIO: say what is there.
    const char* kind = e == ENXIO && ::lstat(name.c_str(), &st) == 0 ? NotRegularKind(st.st_mode) : nullptr;
    if (kind != nullptr) throw EPidFileRefused(name, std::string("is ") + kind + ", not a regular file");
    errno = e;
    return -1;
  }
  if (::fstat(fd, &st) != 0) CloseAndRaise(fd, errno);
  if (const char* kind = NotRegularKind(st.st_mode)) {
    ::close(fd);
    throw EPidFileRefused(name, std::string("is ") + kind + ", not a regular file");
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Refuses a file of another user: that user could lock it and so keep every
// client from starting.
void RefuseForeign(int fd, const std::string& name, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return;
  ::close(fd);
  throw EPidFileRefused(name, "belongs to another user (UID " + std::to_string(st.st_uid) + ")");
}

}  // namespace

TPidFileState ReadPidFileState(std::u16string_view fileName, bool toTakeOver) {
  TPidFileState state;
  const std::string name = WideToSys(fileName);
  struct stat st = {};
  const int fd = OpenRegular(name, O_RDONLY, 0, st);
  if (fd < 0) {
    if (errno == ENOENT) return state;
    throw Exception(SysErrorTextA(errno));
  }
  state.Exists = true;
  // Asks who would keep a client from taking its lock. A read lock is no
  // client's: a client holds a write lock.
  struct flock lock = WholeFileLock(F_WRLCK);
  if (::fcntl(fd, F_GETLK, &lock) != 0) CloseAndRaise(fd, errno);
  if (lock.l_type == F_WRLCK) state.Holder = lock.l_pid > 0 ? static_cast<int32_t>(lock.l_pid) : -1;
  if (toTakeOver && state.Holder == 0) RefuseForeign(fd, name, st);
  std::string text;
  try {
    text = ReadStart(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  int32_t pid = 0;
  if (ParseIntFileText(text, pid)) state.Stored = pid;
  return state;
}

bool TPidFileLock::Acquire(std::u16string_view fileName, std::string& staleContent) {
  Release();
  staleContent.clear();
  const std::string name = WideToSys(fileName);
  // A client that ends deletes its file while it still holds the lock: a
  // start that opened the file just before may get the lock on a file no
  // longer under the name, and opens the name again.
  constexpr int kAttempts = 100;
  for (int attempt = 1;; ++attempt) {
    bool created = true;
    struct stat st = {};
    int fd = OpenRegular(name, O_RDWR | O_CREAT | O_EXCL, 0600, st);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = OpenRegular(name, O_RDWR, 0, st);
      if (fd < 0 && errno == ENOENT && attempt < kAttempts) continue;
    }
    if (fd < 0) throw Exception(SysErrorTextA(errno));
    struct flock lock = WholeFileLock(F_WRLCK);
    if (::fcntl(fd, F_SETLK, &lock) != 0) {
      const int e = errno;
      if (e != EAGAIN && e != EACCES) CloseAndRaise(fd, e);
      ::close(fd);
      return false;
    }
    // Checked once the lock is ours: a file another client holds means that
    // one runs, whoever owns it.
    RefuseForeign(fd, name, st);
    if (!NameLeadsTo(name, fd)) {
      if (attempt < kAttempts) {
        ::close(fd);
        continue;
      }
      CloseAndRaise(fd, ESTALE);
    }
    if (!created) {
      try {
        staleContent = ReadStart(fd);
      } catch (...) {
        ::close(fd);
        throw;
      }
    }
    fd_ = fd;
    name_ = name;
    return true;
  }
}

void TPidFileLock::WritePid(int32_t pid) {
  const std::string content = std::to_string(pid) + "\n";
  // The new number goes over the old one before the rest is cut off, so
  // that the first line always holds a whole number.
  ssize_t n;
  do {
    n = ::pwrite(fd_, content.data(), content.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(content.size())) throw Exception(SysErrorTextA(n < 0 ? errno : EIO));
  if (::ftruncate(fd_, static_cast<off_t>(content.size())) != 0) throw Exception(SysErrorTextA(errno));
  // Only the owner may read the file, and so lock it: a read lock that
  // another account held on it would keep every client from starting. (A file
  // left by an older client may be readable by everyone.)
  ::fchmod(fd_, 0600);
  ::fsync(fd_);
}

void TPidFileLock::Release() noexcept {
  if (fd_ < 0) return;
  if (NameLeadsTo(name_, fd_)) ::unlink(name_.c_str());
  CloseFdVar(fd_);
  name_.clear();
}
