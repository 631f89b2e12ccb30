#include "app/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/regularfile.h"
#include "base/smallfiles.h"

namespace {

// The part of a PID file that is ever parsed, with room to spare.
constexpr size_t kPidFileReadSize = 128;

// The most of a process's status file that is read.
constexpr size_t kProcStatusMax = 64 * 1024;

// What the system says of a file that was deleted or replaced under a
// process that runs it.
constexpr std::string_view kReplaced = " (deleted)";

// What a /proc executable link reads; empty (errno set) when it cannot be
// read.
std::string ExecutableName(const std::string& link) {
  char buf[4096];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The file name of a program path without kReplaced.
std::string ProgramFileOf(std::string path) {
  if (path.ends_with(kReplaced)) path.resize(path.size() - kReplaced.size());
  return FileOfPathA(path);
}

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

// Opens the name, never through a link nor waiting on what is there, and
// keeps only a regular file, whose descriptor is blocking. -1 with errno
// when the open fails; raises EPidFileRefused for anything but a regular
// file. st is what the descriptor leads to.
int OpenRegular(const std::string& name, int flags, mode_t mode, struct stat& st) {
  const TRegularOpen r = OpenRegularNoWait(name, flags | O_NOFOLLOW, mode);
  if (r.Refused != nullptr) throw EPidFileRefused(name, std::string("is ") + r.Refused + ", not a regular file");
  if (!r.Ok()) {
    errno = r.Error;
    return -1;
  }
  st = r.Stat;
  return r.Fd;
}

// Refuses a file of another user: that user could lock it and so keep every
// client from starting.
void RefuseForeign(int fd, const std::string& name, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return;
  ::close(fd);
  throw EPidFileRefused(name, "belongs to another user (UID " + std::to_string(st.st_uid) + ")");
}

}  // namespace

TPidFileState ReadPidFileState(std::u16string_view fileName, TForeignPidFile foreign) {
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
  if (foreign == TForeignPidFile::Refuse || (foreign == TForeignPidFile::RefuseUnheld && state.Holder == 0))
    RefuseForeign(fd, name, st);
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

std::u16string ForeignHolderReason(int32_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string status;
  if (const int e = TryReadRegularFile(proc + "/status", kProcStatusMax, status); e != 0)
    return u"cannot be checked: " + SysErrorTextW(e < 0 ? EIO : e);
  long uid = -1;
  if (const size_t at = status.find("\nUid:"); at != std::string::npos) {
    // Real, effective, saved and file-system user: the effective one acts.
    char* end = nullptr;
    std::strtol(status.c_str() + at + 5, &end, 10);
    uid = std::strtol(end, nullptr, 10);
  }
  if (::geteuid() != 0 && uid != static_cast<long>(::geteuid()))
    return u"runs as another user (UID " + SysToWide(std::to_string(uid)) + u")";
  // Another copy of this program counts as this program: the tool may run
  // from the build tree while the client runs from where it was installed,
  // or from a file an upgrade replaced under it (" (deleted)"). The owner
  // checks keep other accounts out; a program of another name stays out.
  const std::string program = ExecutableName(proc + "/exe");
  if (program.empty()) return u"cannot be checked: " + SysErrorTextW(errno);
  if (ProgramFileOf(program) == ProgramFileOf(ExecutableName("/proc/self/exe"))) return {};
  return u"runs another program (\"" + EscapeControlChars(SysToWide(program)) + u"\")";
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
