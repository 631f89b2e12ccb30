#include "base/paramedit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "base/charset.h"
#include "base/copy.h"
#include "base/fileops.h"
#include "base/inifile.h"
#include "base/paths.h"
#include "base/staged.h"
#include "base/text.h"
#include "base/utf8.h"

namespace {

bool IsBlankByteUnit(char16_t c) noexcept { return c <= 32; }

bool HasControl(std::u16string_view s, bool allowTab) noexcept {
  for (char16_t c : s)
    if (c < 32 && !(allowTab && c == u'\t')) return true;
  return false;
}

bool HasBlankEnds(std::u16string_view s) noexcept {
  return !s.empty() && (IsBlankByteUnit(s.front()) || IsBlankByteUnit(s.back()));
}

// How often a waiting change tries the edit lock again.
constexpr auto kLockRetry = std::chrono::milliseconds(10);
// The edit lock file's mode: only its owner may open it, as whoever can
// open it can hold a lock on it, even a shared one, against every edit.
constexpr mode_t kLockFileMode = 0600;
// How many times an edit looks again at a lock file name whose file changed.
constexpr int kLockAttempts = 20;

void CloseNoThrow(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

// The lock file, made when missing; never through a link, and never blocking
// on a special file put there. -1 with the error when it cannot be opened.
int OpenLockFile(const std::string& path, int& error) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = OpenCloexecNoIntr(path.c_str(), O_RDWR | O_CREAT | kFlags, kLockFileMode);
  // Root's file of another user's configuration may be readable only to
  // that user: locally a read-only descriptor locks too.
  if (fd < 0 && errno == EACCES) fd = OpenCloexecNoIntr(path.c_str(), O_RDONLY | kFlags);
  error = fd < 0 ? errno : 0;
  return fd;
}

// A lock file only the editor or the configuration's owner can hold: theirs,
// a regular file with no other name (a hard link put there could lead to any
// file) that no other account may open.
bool LockFileFit(const struct stat& st, const struct stat& config) noexcept {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0 &&
         (st.st_uid == ::geteuid() || st.st_uid == config.st_uid);
}

// Why the file at the lock's name is not used.
std::string LockFileFault(const struct stat& st, const struct stat& config) {
  if (st.st_uid != ::geteuid() && st.st_uid != config.st_uid)
    return "belongs to user " + std::to_string(st.st_uid) + ", not to this configuration's owner,";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_nlink != 1) return "has other hard links";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string("can be opened by other users (mode ") + mode + ")";
}

// Removes what an exchange took off the lock's name, now at the spare name:
// a file or an empty folder goes. A folder with something in it stays there,
// whole: emptying another account's tree in a folder that account can write
// would let it turn each step aside with a link, and root would remove
// whatever it chose.
void RemoveSwappedOut(const std::string& spare) noexcept {
  if (::unlink(spare.c_str()) != 0 && (errno == EISDIR || errno == EPERM)) ::rmdir(spare.c_str());
}

// Puts a fresh lock file in place of the unfit one seen at path (a file or a
// folder), by an atomic exchange with a new file beside it. The new file is
// locked until it is in place, so that no editor takes it while it may still
// go back: when the exchange met another editor's fresh file rather than the
// one seen, that file is put back and this edit waits its turn on it. False, with
// nothing changed, when the file system cannot exchange names and keepOwn
// allows keeping the file seen. Throws EConfigEditLockRefused when the editor
// may not remove what is there (a folder with the sticky bit and a file of
// another account), or the file system cannot exchange names.
bool ReplaceLockFile(const std::string& path, const struct stat& seen, const struct stat& config, bool keepOwn) {
  std::string spare = path + ".XXXXXX";
  const int fd = ::mkostemp(spare.data(), O_CLOEXEC);
  if (fd < 0) RaiseFileCreateError(errno, spare);
  if (::geteuid() == 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, config.st_uid, config.st_gid);
  }
  [[maybe_unused]] const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    ::unlink(spare.c_str());
    ::close(fd);
    if (code == ENOENT) return true;  // gone meanwhile: the next look makes one
    if (code == EINVAL && keepOwn) return false;
    throw EConfigEditLockRefused("Edit lock file \"" + path + "\" " + LockFileFault(seen, config) +
                                 " and cannot be replaced (" + SysErrorTextA(code) +
                                 "): its owner or root may remove it");
  }
  struct stat old{};
  if (::lstat(spare.c_str(), &old) == 0 && (old.st_dev != seen.st_dev || old.st_ino != seen.st_ino) &&
      LockFileFit(old, config)) {
    [[maybe_unused]] const int back = ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
  }
  RemoveSwappedOut(spare);
  ::close(fd);
  return true;
}

// Takes the lock on fd, trying again until deadline while another holds it:
// false when the time ran out; raises another failure.
bool WaitForLock(int fd, std::chrono::steady_clock::time_point deadline, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK) {
      ::close(fd);
      RaiseFileOpenError(code, path);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockRetry);
  }
}

// The limit of links followed in one name, as the system's.
constexpr int kMaxLinks = 40;

// The file name leads to, named as ResolveRewriteTarget names it, where each
// link followed at the end of a name is read from the very link judged this
// user's or root's, as the trust check requires of a link: a link another
// account put at the name between two looks is never followed. Empty when
// name leads through such a link; a name that leads nowhere raises its file
// error.
std::string ResolveThroughOwnLinks(const std::string& name) {
  std::string path = name;
  for (int links = 0;; ++links) {
    const int fd = OpenCloexecNoIntr(path.c_str(), O_PATH | O_NOFOLLOW);
    if (fd < 0) RaiseFileError(errno, path);
    struct stat st{};
    const bool known = ::fstat(fd, &st) == 0;
    const int code = errno;
    std::string content;
    if (known && S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid())) {
      content.resize(PATH_MAX + 1);
      const ssize_t n = ::readlinkat(fd, "", content.data(), content.size());
      content.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fd);
    if (!known) RaiseFileError(code, path);
    if (!S_ISLNK(st.st_mode)) {
      if (links == 0) return name;
      char* real = ::realpath(DirOfPathA(path).c_str(), nullptr);
      if (real == nullptr) RaiseFileError(errno, path);
      const std::string dir = real;
      ::free(real);
      return (dir == "/" ? dir : dir + "/") + FileOfPathA(path);
    }
    if (content.empty() || content.size() > PATH_MAX || links == kMaxLinks) return {};
    path = content[0] == '/' ? content : DirOfPathA(path) + "/" + content;
  }
}

// Under the edit lock of target, the file name led to: the caller's check
// of name once more, which opens the file that passed (into opened), then
// name must still lead to that very file, at target. Empty when the edit may
// go on, else the refusal. The check alone is not enough where it cannot
// see every account that may write a folder on the way (a group member the
// group database does not list): such an account may put its link at the
// name between any two looks and take it away again. So the edit reads only
// the file the check opened, no link of another account is followed (each
// is judged on the very link read), and the file at target must be the one
// opened, which the new file then replaces.
std::u16string RecheckLocked(std::u16string_view fileName, const std::string& name, const std::string& target,
                             const TConfigRecheck& recheck, TRegularOpen& opened) {
  struct stat locked{};
  if (::stat(target.c_str(), &locked) != 0) RaiseFileError(errno, target);
  std::u16string refusal = recheck(fileName, opened);
  if (!refusal.empty()) return refusal;
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  };
  struct stat now{};
  if (opened.Ok() && same(opened.Stat, locked) && ResolveThroughOwnLinks(name) == target &&
      ::lstat(target.c_str(), &now) == 0 && same(now, opened.Stat))
    return {};
  return u"Configuration file \"" + std::u16string(fileName) + u"\" was replaced while the edit took its lock: refused";
}

// Copies the whole file open at source (named name) into a new file at staged.
void CopyOpenFile(int source, const std::string& name, const std::string& staged) {
  const int out = OpenCloexecNoIntr(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (out < 0) RaiseFileCreateError(errno, staged);
  std::vector<uint8_t> buffer(kCopyFileBufferSize);
  try {
    if (::lseek(source, 0, SEEK_SET) != 0) RaiseFileReadError(errno, name);
    CopyFdDataOrRaise(source, out, kCopyWholeFile, buffer.data(), kCopyFileBufferSize, name, staged);
  } catch (...) {
    ::close(out);
    throw;
  }
  if (::close(out) != 0) RaiseFileWriteError(errno, staged);
}

// Closes what it holds when it goes.
struct TOpenGuard {
  TRegularOpen File;
  TOpenGuard() = default;
  TOpenGuard(const TOpenGuard&) = delete;
  TOpenGuard& operator=(const TOpenGuard&) = delete;
  ~TOpenGuard() { CloseNoThrow(File.Fd); }
};

// Copies the file into a staging directory beside it, lets edit change the
// staged copy through the INI class and moves the result into place, all
// under the file's edit lock. edit returns a result code; only kParamOk
// puts the staged copy in place. recheck, when given, is run under the lock
// before anything is read, and the edit reads the file it opened and gives
// the new file that file's mode, owner and access ACL.
int EditConfigFile(std::u16string_view fileName, const std::function<int(TIniFileUTF8&)>& edit,
                   std::u16string& errorText, uint32_t lockWaitMs, const TConfigRecheck& recheck) {
  errorText.clear();
  const std::string name = WideToSys(fileName);
  struct stat st{};
  if (stat(name.c_str(), &st) != 0) RaiseFileError(errno, name);

  // Through a link, the file it leads to is edited (staged beside it) and
  // the link stays.
  const std::string target = ResolveRewriteTarget(name);
  std::optional<TConfigEditLock> lock;
  TOpenGuard source;
  try {
    lock.emplace(target, lockWaitMs);
    if (recheck) {
      errorText = RecheckLocked(fileName, name, target, recheck, source.File);
      if (!errorText.empty()) return kParamFailed;
    } else {
      source.File = OpenRegularNoWait(target, O_RDONLY);
      if (source.File.Refused != nullptr) RaiseRefusedFile(target, source.File.Refused);
      RaiseFileOpenError(source.File.Error, target);
    }
    // A file with other hard links is refused; counted only under the lock,
    // as an edit in progress keeps a backup link of the file until it is done.
    RefuseOtherHardLinks(target);
  } catch (const EConfigEditBusy& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  } catch (const EConfigEditLockRefused& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  } catch (const EFileException& e) {
    if (!lock) throw;  // the lock file could not be opened
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
  const std::string full = ExpandFileNameA(target);
  const std::string dir = DirOfPathA(full);
  const std::string base = FileOfPathA(full);
  TFileMoverGuard mover(FileMoverCreate(kConfigStagingPrefix, dir));
  TFileMoverSync* synchro = FileMoverAddSynchro(mover.get(), dir);
  const std::string staged = FileMoverAddMasterFile(synchro, base, TStagedMode::KeepOldElsePrivate);
  FileMoverSetMasterSource(synchro, source.File.Fd);
  // Read without a lock on the file: any account that may read it could hold
  // one against every edit, and the edit lock keeps editors apart.
  CopyOpenFile(source.File.Fd, full, staged);
  try {
    int result;
    {
      TIniFileUTF8 ini(staged, true);
      result = edit(ini);
      if (result == kParamOk) ini.SaveIfModified();
    }
    // Anything else leaves the file as it was (the mover removes the copy).
    if (result == kParamOk) FileMoverApply(mover.get());
    return result;
  } catch (const std::exception& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
}

}  // namespace

TConfigEditLock::TConfigEditLock(const std::string& target, uint32_t waitMs) {
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  const std::string path = dir + "." + FileOfPathA(target) + ".lock";
  struct stat config{};
  if (::stat(target.c_str(), &config) != 0) RaiseFileOpenError(errno, target);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (int attempt = 0;; ++attempt) {
    // Another editor, or someone else, may change what is at the name between
    // two looks; a name that keeps changing is given up on.
    if (attempt == kLockAttempts) {
      throw EConfigEditBusy("Edit lock file \"" + path + "\" keeps being replaced: gave up");
    }
    int openError = 0;
    const int fd = OpenLockFile(path, openError);
    struct stat st{};
    if (fd >= 0 ? ::fstat(fd, &st) != 0 : ::lstat(path.c_str(), &st) != 0) {
      const int code = fd >= 0 ? errno : openError;
      CloseNoThrow(fd);
      RaiseFileCreateError(code, path);
    }
    if (!LockFileFit(st, config)) {
      // Whoever can open it can hold a lock against every edit, and a lock
      // on what another account put there would be theirs to hold: a fresh
      // file takes its place, or the edit is refused at once. Only where
      // names cannot be exchanged (some network file systems) is the
      // editor's own file, open to others by an older version, closed to
      // them and kept.
      const bool own = fd >= 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
      if (ReplaceLockFile(path, st, config, own)) {
        CloseNoThrow(fd);
        continue;
      }
      [[maybe_unused]] const int ignored = ::fchmod(fd, kLockFileMode);
    }
    if (fd < 0) RaiseFileCreateError(openError, path);
    // Root's lock file of another user's configuration goes to that user, who
    // could not open it otherwise (best effort: the lock works either way).
    // Only an empty file is given away.
    if (::geteuid() == 0 && st.st_size == 0 && (st.st_uid != config.st_uid || st.st_gid != config.st_gid)) {
      [[maybe_unused]] const int ignored = ::fchown(fd, config.st_uid, config.st_gid);
    }
    if (!WaitForLock(fd, deadline, path)) {
      ::close(fd);
      throw EConfigEditBusy("Configuration file \"" + target + "\" is being changed by another process: " +
                            "gave up after waiting " + std::to_string(waitMs) + " ms");
    }
    // The file may have been replaced while this edit waited for it: the
    // lock counts only on the file the name still leads to.
    struct stat now{};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

TConfigEditLock::~TConfigEditLock() { ::close(fd_); }  // closing releases the lock

std::u16string CheckConfigParameterText(std::u16string_view section, std::u16string_view key,
                                        std::u16string_view value) {
  if (section.empty()) return u"Section name must not be empty";
  if (HasControl(section, false)) return u"Section name must not contain control characters";
  if (HasBlankEnds(section)) return u"Section name must not begin or end with a blank";
  if (section.find(u']') != std::u16string_view::npos) return u"Section name must not contain \"]\"";
  if (key.empty()) return u"Parameter name must not be empty";
  if (HasControl(key, false)) return u"Parameter name must not contain control characters";
  if (HasBlankEnds(key)) return u"Parameter name must not begin or end with a blank";
  if (key.find(u'=') != std::u16string_view::npos) return u"Parameter name must not contain \"=\"";
  if (key.front() == u';' || key.front() == u'#' || key.front() == u'[')
    return u"Parameter name must not begin with \";\", \"#\" or \"[\"";
  if (HasControl(value, true)) return u"Parameter value must not contain control characters other than TAB";
  if (HasLoneSurrogate(section) || HasLoneSurrogate(key) || HasLoneSurrogate(value))
    return u"Section name, parameter name and value must not contain an unpaired UTF-16 surrogate";
  return {};
}

int GetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string& text, int fd) {
  text.clear();
  try {
    const TIniFileUTF8 ini = fd >= 0 ? TIniFileUTF8(WideToSys(fileName), fd) : TIniFileUTF8(WideToSys(fileName), true);
    text = TrimW(ini.ReadRawValue(section, key, u""));
    return kParamOk;
  } catch (const std::exception& e) {
    text = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
}

int SetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value, std::u16string& errorText, uint32_t lockWaitMs,
                       const TConfigRecheck& recheck) {
  errorText = CheckConfigParameterText(section, key, value);
  if (!errorText.empty()) return kParamFailed;
  return EditConfigFile(
      fileName,
      [&](TIniFileUTF8& ini) {
        ini.WriteConfigString(section, key, value);
        return kParamOk;
      },
      errorText, lockWaitMs, recheck);
}

int DeleteConfigParameter(std::u16string_view fileName, std::u16string_view section,
                          std::u16string_view key, std::u16string& errorText, uint32_t lockWaitMs,
                          const TConfigRecheck& recheck) {
  std::u16string notFound;
  const int result = EditConfigFile(
      fileName,
      [&](TIniFileUTF8& ini) {
        if (ini.DeleteConfigKey(section, key)) return kParamOk;
        notFound = u"Parameter \"" + std::u16string(key) + u"\" of section [" + std::u16string(section) +
                   u"] not found: nothing deleted";
        return kParamNotFound;
      },
      errorText, lockWaitMs, recheck);
  if (result == kParamNotFound) errorText = notFound;
  return result;
}
