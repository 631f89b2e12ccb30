#include "tests/interpose/nameswap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace {

// The armed exchange: the name's folder and last entry, the spare, the step,
// and how far the opens have come.
struct TArmed {
  std::string Name, Spare, Entry;
  dev_t FolderDev = 0;
  ino_t FolderIno = 0;
  TSwapAt At = TSwapAt::WalkOpened;
  bool WalkOpened = false;  // the walk opened the entry; the next read open from the folder is the reopen
  bool Fired = false;       // a one-time step has come
  bool In = false;          // the spare stands at the name
};

std::mutex gLock;
TArmed gArmed;
std::atomic<bool> gOn{false};

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

// Exchanges the name and the spare. Called under gLock.
void Exchange() {
  if (::renameat2(AT_FDCWD, gArmed.Name.c_str(), AT_FDCWD, gArmed.Spare.c_str(), RENAME_EXCHANGE) == 0)
    gArmed.In = !gArmed.In;
}

// Whether path names an entry of the armed name's entry name, in any folder.
bool AtEntry(const char* path) {
  const std::string p = path;
  const size_t slash = p.rfind('/');
  return (slash == std::string::npos ? p : p.substr(slash + 1)) == gArmed.Entry;
}

// Whether path, opened relative to dirfd, is the armed name; fromFolder
// tells an entry opened from a descriptor of its folder (as the walk opens).
bool AtName(int dirfd, const char* path, bool& fromFolder) {
  const std::string p = path;
  const size_t slash = p.rfind('/');
  if (!AtEntry(path)) return false;
  struct stat st = {};
  int rc;
  if (slash == std::string::npos) {
    rc = dirfd == AT_FDCWD ? ::stat(".", &st) : ::fstat(dirfd, &st);
  } else {
    rc = ::fstatat(dirfd, slash == 0 ? "/" : p.substr(0, slash).c_str(), &st, 0);
  }
  fromFolder = slash == std::string::npos && dirfd != AT_FDCWD;
  return rc == 0 && st.st_dev == gArmed.FolderDev && st.st_ino == gArmed.FolderIno;
}

// Runs open, the real call, with the armed exchange made around it where
// this open is the armed step. read: an open for reading (not O_PATH);
// makes: one that may make the file.
template <typename TOpen>
auto Watched(int dirfd, const char* path, bool pathOnly, bool read, bool makes, TOpen open) {
  if (!gOn.load() || path == nullptr || (!pathOnly && !read && !makes)) return open();
  std::lock_guard<std::mutex> lock(gLock);
  TArmed& a = gArmed;
  bool fromFolder = false;
  if (!AtName(dirfd, path, fromFolder)) {
    const auto result = open();
    if (makes && a.At == TSwapAt::Staged && !a.Fired && AtEntry(path)) {
      a.Fired = true;
      Exchange();
    }
    return result;
  }
  if (pathOnly) {
    // Only the walk opens an entry from its folder to judge it.
    const auto result = open();
    if (!fromFolder) return result;
    a.WalkOpened = true;
    if ((a.At == TSwapAt::WalkOpened || a.At == TSwapAt::WhileJudged) && !a.Fired) {
      a.Fired = true;
      Exchange();
    }
    return result;
  }
  // The check opens the file it judged from the same folder, next; any
  // other open of the name for reading is a read by name.
  const bool reopen = fromFolder && a.WalkOpened;
  a.WalkOpened = false;
  if (reopen) {
    if (a.At == TSwapAt::WhileJudged && a.In) Exchange();
    const auto result = open();
    if (a.At == TSwapAt::Reopened && !a.Fired) {
      a.Fired = true;
      Exchange();
    }
    return result;
  }
  if (a.At != TSwapAt::LaterReads) return open();
  Exchange();
  const auto result = open();
  const int code = errno;
  Exchange();
  errno = code;
  return result;
}

bool ReadFlags(int flags) noexcept { return (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY; }

int OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  using TOpenAt = int (*)(int, const char*, int, ...);
  static const auto next = Next<TOpenAt>("openat");
  return Watched(dirfd, path, (flags & O_PATH) != 0, ReadFlags(flags), (flags & O_CREAT) != 0,
                 [&] { return next(dirfd, path, flags, mode); });
}

using TFopen = FILE* (*)(const char*, const char*);

FILE* OpenStream(const char* path, const char* mode, TFopen next) {
  const bool read = mode != nullptr && (mode[0] == 'r' || std::string(mode).find('+') != std::string::npos);
  const bool makes = mode != nullptr && (mode[0] == 'w' || mode[0] == 'a');
  return Watched(AT_FDCWD, path, false, read, makes, [&] { return next(path, mode); });
}

// The mode argument of an open that makes a file (as the C library takes it).
mode_t ModeArg(int flags, va_list args) {
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return makes ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt(dirfd, path, flags, mode);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  static const auto next = Next<TFopen>("fopen");
  return OpenStream(path, mode, next);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  static const auto next = Next<TFopen>("fopen64");
  return OpenStream(path, mode, next);
}

TNameSwap::TNameSwap(const std::string& name, const std::string& spare, TSwapAt at) : name_(name), spare_(spare) {
  struct stat folder = {}, object = {};
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos || ::stat(slash == 0 ? "/" : name.substr(0, slash).c_str(), &folder) != 0 ||
      ::lstat(spare.c_str(), &object) != 0)
    throw std::runtime_error("TNameSwap: no folder of \"" + name + "\" or no spare \"" + spare + "\"");
  spareDev_ = object.st_dev;
  spareIno_ = object.st_ino;
  std::lock_guard<std::mutex> lock(gLock);
  gArmed = {name, spare, name.substr(slash + 1), folder.st_dev, folder.st_ino, at};
  gOn.store(true);
}

TNameSwap::~TNameSwap() {
  std::lock_guard<std::mutex> lock(gLock);
  gOn.store(false);
  if (SwappedIn()) ::renameat2(AT_FDCWD, name_.c_str(), AT_FDCWD, spare_.c_str(), RENAME_EXCHANGE);
}

bool TNameSwap::SwappedIn() const {
  struct stat st = {};
  return ::lstat(name_.c_str(), &st) == 0 && st.st_dev == spareDev_ && st.st_ino == spareIno_;
}
