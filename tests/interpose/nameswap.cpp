#include "tests/interpose/nameswap.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace {

// The armed exchange: the name's folder and last entry, the spare, the step,
// and how far the opens have come.
struct TArmed {
  std::string Name, Spare, Entry, Folder;
  dev_t FolderDev = 0;
  ino_t FolderIno = 0;
  TSwapAt At = TSwapAt::WalkOpened;
  bool WalkOpened = false;  // the walk opened the entry; its next open of it for reading is the reopen
  int WalkFd = -1;          // the walk's descriptor of the entry, which a reopen through /proc names
  // TBeforeReopen's: what runs right before each reopen, and whether a
  // reopen through /proc fails as where /proc is not mounted.
  std::function<void()> Action;
  bool HideProc = false;
  int ProcError = ENOENT;
  bool Fired = false;       // a one-time step has come
  bool In = false;          // the spare stands at the name
  std::string Taken;        // where a folder step put the spare
  std::string Made;         // FolderFilled: the head's folder made, which waits for its first folder
  dev_t MadeDev = 0;
  ino_t MadeIno = 0;
};

std::mutex gLock;
TArmed gArmed;
std::atomic<bool> gOn{false};

// The watch of changes by name: the watched folder's real path and the calls
// noted.
std::mutex gWatchLock;
std::string gWatched;
std::vector<std::string> gNoted;
std::atomic<bool> gWatching{false};
// Set while the interposer makes its own moves: they are not the program's.
thread_local bool tOwnCall = false;
// Set while a TBeforeReopen's action runs: its own opens are not watched.
thread_local bool tInAction = false;

template <typename T>
T Next(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_NEXT, name));
}

// Renames from to to with flags, as the interposer's own move.
int MoveOwn(const std::string& from, const std::string& to, unsigned flags) {
  tOwnCall = true;
  const int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
  tOwnCall = false;
  return rc;
}

// Exchanges what is at at with the spare. Called under gLock.
void Exchange(const std::string& at) {
  if (MoveOwn(at, gArmed.Spare, RENAME_EXCHANGE) == 0) gArmed.In = !gArmed.In;
}

// The last entry of path.
std::string EntryOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether path names an entry of the armed name's entry name, in any folder.
bool AtEntry(const char* path) { return EntryOf(path) == gArmed.Entry; }

// Whether path, relative to dirfd, names an entry of the folder dev and
// ino tell; fromFolder tells an entry named from a descriptor of its folder
// (as the walk opens).
bool InFolder(int dirfd, const char* path, dev_t dev, ino_t ino, bool& fromFolder) {
  const std::string p = path;
  const size_t slash = p.rfind('/');
  struct stat st = {};
  int rc;
  if (slash == std::string::npos) {
    rc = dirfd == AT_FDCWD ? ::stat(".", &st) : ::fstat(dirfd, &st);
  } else {
    rc = ::fstatat(dirfd, slash == 0 ? "/" : p.substr(0, slash).c_str(), &st, 0);
  }
  fromFolder = slash == std::string::npos && dirfd != AT_FDCWD;
  return rc == 0 && st.st_dev == dev && st.st_ino == ino;
}

// Whether path, relative to dirfd, names an entry of the armed name's folder.
bool InArmedFolder(int dirfd, const char* path, bool& fromFolder) {
  return InFolder(dirfd, path, gArmed.FolderDev, gArmed.FolderIno, fromFolder);
}

// Whether path, opened relative to dirfd, is the armed name.
bool AtName(int dirfd, const char* path, bool& fromFolder) {
  return AtEntry(path) && InArmedFolder(dirfd, path, fromFolder);
}

// What a failed call of open's type returns.
template <typename TResult>
TResult Failed() {
  if constexpr (std::is_integral_v<TResult>) {
    return -1;
  } else {
    return nullptr;
  }
}

// Whether path, relative to dirfd, names the walk's own descriptor of the
// armed entry through /proc, as a reopen of that descriptor does.
bool ThroughWalkFd(int dirfd, const char* path) {
  return gArmed.WalkOpened && gArmed.WalkFd >= 0 && dirfd == AT_FDCWD &&
         std::string_view(path) == "/proc/self/fd/" + std::to_string(gArmed.WalkFd);
}

// Runs open, the real call, with the armed exchange made around it where
// this open is the armed step. read: an open for reading (not O_PATH);
// makes: one that may make the file.
template <typename TOpen>
auto Watched(int dirfd, const char* path, bool pathOnly, bool read, bool makes, TOpen open) {
  using TResult = decltype(open());
  if (!gOn.load() || tInAction || path == nullptr || (!pathOnly && !read && !makes)) return open();
  std::unique_lock<std::mutex> lock(gLock);
  TArmed& a = gArmed;
  bool fromFolder = false;
  const bool throughFd = read && ThroughWalkFd(dirfd, path);
  if (!throughFd && !AtName(dirfd, path, fromFolder)) {
    const auto result = open();
    if (makes && a.At == TSwapAt::Staged && !a.Fired && AtEntry(path)) {
      a.Fired = true;
      Exchange(a.Name);
    }
    return result;
  }
  if (pathOnly) {
    // Only the walk opens an entry from its folder to judge it.
    const auto result = open();
    if (!fromFolder) return result;
    a.WalkOpened = true;
    if constexpr (std::is_integral_v<TResult>) a.WalkFd = result;
    if ((a.At == TSwapAt::WalkOpened || a.At == TSwapAt::WhileJudged) && !a.Fired) {
      a.Fired = true;
      Exchange(a.Name);
    }
    return result;
  }
  if (throughFd && a.HideProc) {
    // The walk then opens the name again from its folder: that is the reopen.
    errno = a.ProcError;
    return Failed<TResult>();
  }
  // The check opens the file it judged next, through its own descriptor or
  // by name from the same folder; any other open of the name for reading is
  // a read by name.
  const bool reopen = throughFd || (fromFolder && a.WalkOpened);
  a.WalkOpened = false;
  if (reopen && a.Action) {
    const std::function<void()> action = a.Action;
    lock.unlock();
    tInAction = true;
    action();
    tInAction = false;
    return open();
  }
  if (reopen) {
    if (a.At == TSwapAt::WhileJudged && a.In) Exchange(a.Name);
    const auto result = open();
    if (a.At == TSwapAt::Reopened && !a.Fired) {
      a.Fired = true;
      Exchange(a.Name);
    }
    return result;
  }
  if (a.At != TSwapAt::LaterReads) return open();
  Exchange(a.Name);
  const auto result = open();
  const int code = errno;
  Exchange(a.Name);
  errno = code;
  return result;
}

bool FolderStep(TSwapAt at) noexcept {
  return at == TSwapAt::FolderMade || at == TSwapAt::BeforeFolderMade || at == TSwapAt::FolderFilled;
}

// Runs make, the real making of the folder at path relative to dirfd, with
// the armed folder step around it where the folder is one of the head's.
template <typename TMake>
int MadeFolder(int dirfd, const char* path, TMake make) {
  if (!gOn.load()) return make();
  std::lock_guard<std::mutex> lock(gLock);
  TArmed& a = gArmed;
  bool fromFolder = false;
  if (a.At == TSwapAt::FolderFilled && !a.Fired && !a.Made.empty() &&
      InFolder(dirfd, path, a.MadeDev, a.MadeIno, fromFolder)) {
    const int rc = make();
    const int code = errno;
    if (rc == 0) {
      a.Fired = true;
      Exchange(a.Made);
      if (a.In) a.Taken = a.Made;
    }
    errno = code;
    return rc;
  }
  if (!FolderStep(a.At) || a.Fired || EntryOf(path).rfind(a.Entry, 0) != 0 || !InArmedFolder(dirfd, path, fromFolder))
    return make();
  const std::string made = a.Folder + "/" + EntryOf(path);
  if (a.At == TSwapAt::FolderFilled) {
    const int rc = make();
    const int code = errno;
    struct stat st = {};
    if (rc == 0 && ::lstat(made.c_str(), &st) == 0) {
      a.Made = made;
      a.MadeDev = st.st_dev;
      a.MadeIno = st.st_ino;
    }
    errno = code;
    return rc;
  }
  if (a.At == TSwapAt::BeforeFolderMade) {
    a.Fired = true;
    if (MoveOwn(a.Spare, made, RENAME_NOREPLACE) == 0) {
      a.In = true;
      a.Taken = made;
    }
    return make();
  }
  const int rc = make();
  const int code = errno;
  if (rc == 0) {
    // Only a folder that was made counts: the making may still try another name.
    a.Fired = true;
    Exchange(made);
    if (a.In) a.Taken = made;
  }
  errno = code;
  return rc;
}

// One name a call gives: a path relative to a folder's descriptor.
struct TNamed {
  int Dirfd;
  const char* Path;
};

// Whether the call reaches its object by a path rather than through an open
// folder.
bool ByName(const TNamed& n) noexcept {
  return n.Path != nullptr && n.Path[0] != '\0' &&
         (n.Dirfd == AT_FDCWD || n.Path[0] == '/' || std::strchr(n.Path, '/') != nullptr);
}

// The real path of what n names, by the real path of its parent folder (the
// object itself need not exist): empty where that folder cannot be resolved.
std::string RealTarget(const TNamed& n) {
  std::string p = n.Path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  std::string entry = slash == std::string::npos ? p : p.substr(slash + 1);
  if (entry == "." || entry == "..") {
    parent = p;
    entry.clear();
  }
  if (parent[0] != '/' && n.Dirfd != AT_FDCWD) parent = "/proc/self/fd/" + std::to_string(n.Dirfd) + "/" + parent;
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string target = real;
  ::free(real);
  if (entry.empty()) return target;
  return target == "/" ? target + entry : target + "/" + entry;
}

// Notes call where one of the names it gives is a path into the watched
// folder; errno is kept.
void NoteChange(const char* call, std::initializer_list<TNamed> names) {
  if (!gWatching.load() || tOwnCall) return;
  const int code = errno;
  std::lock_guard<std::mutex> lock(gWatchLock);
  bool inside = false;
  std::string shown;
  for (const TNamed& n : names) {
    const std::string target = ByName(n) ? RealTarget(n) : std::string();
    inside = inside || (!target.empty() && (gWatched == "/" || target.rfind(gWatched + "/", 0) == 0));
    shown += (shown.empty() ? "" : ", ") + (target.empty() ? std::string(n.Path ? n.Path : "") : target);
  }
  if (inside && gWatching.load()) gNoted.push_back(std::string(call) + "(" + shown + ")");
  errno = code;
}

// TKillAtChange's: the change at which the process ends (0: none), whether
// right after it rather than right before, and the changes counted.
std::atomic<long> gKillAt{0};
std::atomic<bool> gKillAfter{false};
std::atomic<long> gChanges{0};

// Ends the process at once, as a SIGKILL from outside would.
[[noreturn]] void KillSelf() noexcept {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

// One counted change: ends the process right before the call, or when it
// goes out of scope right after it, where the call is the armed one.
class TStep {
 public:
  explicit TStep(bool counts) noexcept {
    if (!counts || tOwnCall || gKillAt.load() == 0) return;
    if (++gChanges != gKillAt.load()) return;
    if (!gKillAfter.load()) KillSelf();
    after_ = true;
  }
  ~TStep() {
    if (after_) KillSelf();
  }
  TStep(const TStep&) = delete;
  TStep& operator=(const TStep&) = delete;

 private:
  bool after_ = false;
};

// TAtFileStep's: the name's folder and entry, the step, the action, the
// process that runs it, the descriptor the name's last open there returned,
// and whether the step came.
struct TFileStepArmed {
  std::string Entry;
  dev_t FolderDev = 0;
  ino_t FolderIno = 0;
  TFileStep Step = TFileStep::Opened;
  std::function<void()> Action;
  pid_t Owner = 0;
  int OpenedFd = -1;
  bool Fired = false;
};

std::mutex gStepLock;
TFileStepArmed gStep;
std::atomic<bool> gStepOn{false};

// Notes a step of this process: on the name dirfd and path give (an open,
// where fd is what it returned, or a delete), or on the descriptor fd (a
// lock); runs the action where it is the armed step's first coming. errno
// is kept.
void FileStep(TFileStep step, int dirfd, const char* path, int fd) {
  if (!gStepOn.load() || tInAction) return;
  const int code = errno;
  std::unique_lock<std::mutex> lock(gStepLock);
  TFileStepArmed& s = gStep;
  bool fromFolder = false;
  const bool named = step == TFileStep::Locked
                         ? fd >= 0 && fd == s.OpenedFd
                         : path != nullptr && EntryOf(path) == s.Entry &&
                               InFolder(dirfd, path, s.FolderDev, s.FolderIno, fromFolder);
  if (!named || s.Owner != ::getpid()) {
    errno = code;
    return;
  }
  if (step == TFileStep::Opened) s.OpenedFd = fd;
  if (step == s.Step && !s.Fired) {
    s.Fired = true;
    const std::function<void()> action = s.Action;
    lock.unlock();
    tInAction = true;
    action();
    tInAction = false;
  }
  errno = code;
}

// Whether a successful fcntl of cmd with arg set a lock.
bool SetsLock(int cmd, const void* arg) noexcept {
  const bool set = cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW;
  return set && arg != nullptr && static_cast<const struct flock*>(arg)->l_type != F_UNLCK;
}

// Runs the real fcntl and notes a lock it set.
int Fcntl(int fd, int cmd, void* arg) {
  using TFcntl = int (*)(int, int, ...);
  static const auto next = Next<TFcntl>("fcntl");
  const int rc = next(fd, cmd, arg);
  if (rc == 0 && SetsLock(cmd, arg)) FileStep(TFileStep::Locked, AT_FDCWD, nullptr, fd);
  return rc;
}

// Runs remove, the real delete of the name dirfd and path give, with the
// armed steps around it.
template <typename TRemove>
int Unlinked(int dirfd, const char* path, TRemove remove) {
  FileStep(TFileStep::BeforeUnlink, dirfd, path, -1);
  const int rc = remove();
  if (rc == 0) FileStep(TFileStep::Unlinked, dirfd, path, -1);
  return rc;
}

bool ReadFlags(int flags) noexcept { return (flags & O_PATH) == 0 && (flags & O_ACCMODE) != O_WRONLY; }

bool ChangeFlags(int flags) noexcept {
  return (flags & O_PATH) == 0 && ((flags & (O_CREAT | O_TRUNC)) != 0 || (flags & O_ACCMODE) != O_RDONLY);
}

int OpenAt(const char* call, int dirfd, const char* path, int flags, mode_t mode) {
  using TOpenAt = int (*)(int, const char*, int, ...);
  static const auto next = Next<TOpenAt>("openat");
  if (ChangeFlags(flags)) NoteChange(call, {{dirfd, path}});
  const TStep step(ChangeFlags(flags));
  const int fd = Watched(dirfd, path, (flags & O_PATH) != 0, ReadFlags(flags), (flags & O_CREAT) != 0,
                         [&] { return next(dirfd, path, flags, mode); });
  if (fd >= 0) FileStep(TFileStep::Opened, dirfd, path, fd);
  return fd;
}

using TFopen = FILE* (*)(const char*, const char*);

FILE* OpenStream(const char* call, const char* path, const char* mode, TFopen next) {
  const bool read = mode != nullptr && (mode[0] == 'r' || std::string(mode).find('+') != std::string::npos);
  const bool makes = mode != nullptr && (mode[0] == 'w' || mode[0] == 'a');
  const bool changes = makes || (mode != nullptr && std::strchr(mode, '+') != nullptr);
  if (changes) NoteChange(call, {{AT_FDCWD, path}});
  const TStep step(changes);
  return Watched(AT_FDCWD, path, false, read, makes, [&] { return next(path, mode); });
}

// The mode argument of an open that makes a file (as the C library takes it).
mode_t ModeArg(int flags, va_list args) {
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return makes ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// A watched name's last entry and its folder ("" for the root, as names
// are joined), which must exist.
struct TNameParts {
  std::string Entry, Folder;
  dev_t FolderDev = 0;
  ino_t FolderIno = 0;
};

// Splits name; throws std::runtime_error for who when it has no folder.
TNameParts SplitName(const std::string& name, const char* who) {
  struct stat folder = {};
  const size_t slash = name.rfind('/');
  const std::string folderName = slash == 0 ? "/" : name.substr(0, slash);
  if (slash == std::string::npos || ::stat(folderName.c_str(), &folder) != 0)
    throw std::runtime_error(std::string(who) + ": no folder of \"" + name + "\"");
  return {name.substr(slash + 1), slash == 0 ? "" : folderName, folder.st_dev, folder.st_ino};
}

// The C library's (or the next library's) call of that name and type.
#define ZOL_NEXT(name) \
  static const auto next = Next<decltype(&name)>(#name)

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt("open", AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = ModeArg(flags, args);
  va_end(args);
  return OpenAt("openat", dirfd, path, flags, mode);
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  static const auto next = Next<TFopen>("fopen");
  return OpenStream("fopen", path, mode, next);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  static const auto next = Next<TFopen>("fopen64");
  return OpenStream("fopen64", path, mode, next);
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  ZOL_NEXT(mkdir);
  NoteChange("mkdir", {{AT_FDCWD, path}});
  const TStep step(true);
  return MadeFolder(AT_FDCWD, path, [&] { return next(path, mode); });
}

extern "C" int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  ZOL_NEXT(mkdirat);
  NoteChange("mkdirat", {{dirfd, path}});
  const TStep step(true);
  return MadeFolder(dirfd, path, [&] { return next(dirfd, path, mode); });
}

extern "C" int chown(const char* path, uid_t uid, gid_t gid) noexcept {
  ZOL_NEXT(chown);
  NoteChange("chown", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(path, uid, gid);
}

extern "C" int lchown(const char* path, uid_t uid, gid_t gid) noexcept {
  ZOL_NEXT(lchown);
  NoteChange("lchown", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(path, uid, gid);
}

extern "C" int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) noexcept {
  ZOL_NEXT(fchownat);
  NoteChange("fchownat", {{dirfd, path}});
  const TStep step(true);
  return next(dirfd, path, uid, gid, flags);
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
  ZOL_NEXT(chmod);
  NoteChange("chmod", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(path, mode);
}

extern "C" int fchmodat(int dirfd, const char* path, mode_t mode, int flags) noexcept {
  ZOL_NEXT(fchmodat);
  NoteChange("fchmodat", {{dirfd, path}});
  const TStep step(true);
  return next(dirfd, path, mode, flags);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  ZOL_NEXT(rename);
  NoteChange("rename", {{AT_FDCWD, from}, {AT_FDCWD, to}});
  const TStep step(true);
  return next(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  ZOL_NEXT(renameat);
  NoteChange("renameat", {{fromDir, from}, {toDir, to}});
  const TStep step(true);
  return next(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  ZOL_NEXT(renameat2);
  NoteChange("renameat2", {{fromDir, from}, {toDir, to}});
  const TStep step(true);
  return next(fromDir, from, toDir, to, flags);
}

extern "C" int link(const char* from, const char* to) noexcept {
  ZOL_NEXT(link);
  NoteChange("link", {{AT_FDCWD, from}, {AT_FDCWD, to}});
  const TStep step(true);
  return next(from, to);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept {
  ZOL_NEXT(linkat);
  NoteChange("linkat", {{fromDir, from}, {toDir, to}});
  const TStep step(true);
  return next(fromDir, from, toDir, to, flags);
}

extern "C" int symlink(const char* target, const char* path) noexcept {
  ZOL_NEXT(symlink);
  NoteChange("symlink", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(target, path);
}

extern "C" int symlinkat(const char* target, int dirfd, const char* path) noexcept {
  ZOL_NEXT(symlinkat);
  NoteChange("symlinkat", {{dirfd, path}});
  const TStep step(true);
  return next(target, dirfd, path);
}

extern "C" int unlink(const char* path) noexcept {
  ZOL_NEXT(unlink);
  NoteChange("unlink", {{AT_FDCWD, path}});
  const TStep step(true);
  return Unlinked(AT_FDCWD, path, [&] { return next(path); });
}

extern "C" int unlinkat(int dirfd, const char* path, int flags) noexcept {
  ZOL_NEXT(unlinkat);
  NoteChange("unlinkat", {{dirfd, path}});
  const TStep step(true);
  return Unlinked(dirfd, path, [&] { return next(dirfd, path, flags); });
}

// The third argument taken as the C library takes it, whatever the command.
// (A program built with 64-bit file offsets on a 32-bit system would call
// fcntl64, which is not watched.)
extern "C" int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  void* const arg = va_arg(args, void*);
  va_end(args);
  return Fcntl(fd, cmd, arg);
}

extern "C" int rmdir(const char* path) noexcept {
  ZOL_NEXT(rmdir);
  NoteChange("rmdir", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(path);
}

extern "C" int acl_set_file(const char* path, acl_type_t type, acl_t acl) {
  ZOL_NEXT(acl_set_file);
  NoteChange("acl_set_file", {{AT_FDCWD, path}});
  const TStep step(true);
  return next(path, type, acl);
}

TNameSwap::TNameSwap(const std::string& name, const std::string& spare, TSwapAt at)
    : name_(name), spare_(spare), at_(at) {
  struct stat folder = {}, object = {};
  const size_t slash = name.rfind('/');
  const std::string folderName = slash == 0 ? "/" : name.substr(0, slash);
  if (slash == std::string::npos || ::stat(folderName.c_str(), &folder) != 0 || ::lstat(spare.c_str(), &object) != 0)
    throw std::runtime_error("TNameSwap: no folder of \"" + name + "\" or no spare \"" + spare + "\"");
  spareDev_ = object.st_dev;
  spareIno_ = object.st_ino;
  std::lock_guard<std::mutex> lock(gLock);
  gArmed = TArmed();
  gArmed.Name = name;
  gArmed.Spare = spare;
  gArmed.Entry = name.substr(slash + 1);
  gArmed.Folder = slash == 0 ? "" : folderName;
  gArmed.FolderDev = folder.st_dev;
  gArmed.FolderIno = folder.st_ino;
  gArmed.At = at;
  gOn.store(true);
}

TNameSwap::~TNameSwap() {
  std::lock_guard<std::mutex> lock(gLock);
  gOn.store(false);
  if (!FolderStep(at_) && SwappedIn()) MoveOwn(name_, spare_, RENAME_EXCHANGE);
}

bool TNameSwap::SwappedIn() const {
  const std::string at = FolderStep(at_) ? Taken() : name_;
  struct stat st = {};
  return !at.empty() && ::lstat(at.c_str(), &st) == 0 && st.st_dev == spareDev_ && st.st_ino == spareIno_;
}

std::string TNameSwap::Taken() const {
  std::lock_guard<std::mutex> lock(gLock);
  return FolderStep(at_) ? gArmed.Taken : std::string();
}

TBeforeReopen::TBeforeReopen(const std::string& name, std::function<void()> action, bool hideProc,
                             int procError) {
  const TNameParts parts = SplitName(name, "TBeforeReopen");
  std::lock_guard<std::mutex> lock(gLock);
  gArmed = TArmed();
  gArmed.Name = name;
  gArmed.Entry = parts.Entry;
  gArmed.Folder = parts.Folder;
  gArmed.FolderDev = parts.FolderDev;
  gArmed.FolderIno = parts.FolderIno;
  // No exchange step: only the action runs.
  gArmed.At = TSwapAt::Reopened;
  gArmed.Fired = true;
  gArmed.Action = std::move(action);
  gArmed.HideProc = hideProc;
  gArmed.ProcError = procError;
  gOn.store(true);
}

TBeforeReopen::~TBeforeReopen() {
  std::lock_guard<std::mutex> lock(gLock);
  gOn.store(false);
  gArmed.Action = nullptr;
}

TNamedChangeWatch::TNamedChangeWatch(const std::string& folder) {
  char* real = ::realpath(folder.c_str(), nullptr);
  if (real == nullptr) throw std::runtime_error("TNamedChangeWatch: no folder \"" + folder + "\"");
  std::lock_guard<std::mutex> lock(gWatchLock);
  gWatched = real;
  ::free(real);
  gNoted.clear();
  gWatching.store(true);
}

TNamedChangeWatch::~TNamedChangeWatch() {
  std::lock_guard<std::mutex> lock(gWatchLock);
  gWatching.store(false);
  gNoted.clear();
}

std::vector<std::string> TNamedChangeWatch::Calls() const {
  std::lock_guard<std::mutex> lock(gWatchLock);
  return gNoted;
}

TKillAtChange::TKillAtChange(long n, bool after) {
  gChanges.store(0);
  gKillAfter.store(after);
  gKillAt.store(n);
}

TKillAtChange::~TKillAtChange() { gKillAt.store(0); }

TAtFileStep::TAtFileStep(const std::string& name, TFileStep step, std::function<void()> action) {
  const TNameParts parts = SplitName(name, "TAtFileStep");
  std::lock_guard<std::mutex> lock(gStepLock);
  gStep = TFileStepArmed();
  gStep.Entry = parts.Entry;
  gStep.FolderDev = parts.FolderDev;
  gStep.FolderIno = parts.FolderIno;
  gStep.Step = step;
  gStep.Action = std::move(action);
  gStep.Owner = ::getpid();
  gStepOn.store(true);
}

TAtFileStep::~TAtFileStep() {
  std::lock_guard<std::mutex> lock(gStepLock);
  gStepOn.store(false);
  gStep.Action = nullptr;
}

bool TAtFileStep::Fired() const {
  std::lock_guard<std::mutex> lock(gStepLock);
  return gStep.Fired;
}
