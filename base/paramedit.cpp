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
#include <random>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

// The refusal of an edit whose file was replaced by another than the edit.
std::u16string ReplacedText(std::u16string_view fileName) {
  return u"Configuration file \"" + std::u16string(fileName) + u"\" was replaced while the edit took its lock: refused";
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

// The lock file (entry name of the folder open at folder), made when
// missing; never through a link, and never blocking on a special file put
// there. -1 with the error when it cannot be opened.
int OpenLockFile(int folder, const std::string& name, int& error) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = OpenAtCloexecNoIntr(folder, name.c_str(), O_RDWR | O_CREAT | kFlags, kLockFileMode);
  error = fd < 0 ? errno : 0;
  // Root's file of another user's configuration may be readable only to
  // that user: locally a read-only descriptor locks too. Where that fails
  // as well, the first error tells why (a folder this account may not
  // write, not the missing file the second try finds).
  if (fd < 0 && error == EACCES) {
    fd = OpenAtCloexecNoIntr(folder, name.c_str(), O_RDONLY | kFlags);
    if (fd >= 0) error = 0;
  }
  return fd;
}

// A new empty file at a free name that starts with head, in the folder open
// at folder (mode 0600): its descriptor, with name its name.
int CreateSpareFile(int folder, const std::string& head, std::string& name, const std::string& shown) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = head + ".";
    for (int i = 0; i < 6; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    const int fd = OpenAtCloexecNoIntr(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kLockFileMode);
    if (fd >= 0 || errno != EEXIST) {
      if (fd < 0) RaiseFileCreateError(errno, shown + name);
      return fd;
    }
  }
  RaiseFileCreateError(EEXIST, shown + head + ".XXXXXX");
  return -1;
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
  return "can be opened by other users (mode " + ModeText(st.st_mode) + ")";
}

// Removes what an exchange took off the lock's name, now at the spare name:
// a file or an empty folder goes. A folder with something in it stays there,
// whole: emptying another account's tree in a folder that account can write
// would let it turn each step aside with a link, and root would remove
// whatever it chose.
void RemoveSwappedOut(int folder, const std::string& spare) noexcept {
  if (::unlinkat(folder, spare.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
    ::unlinkat(folder, spare.c_str(), AT_REMOVEDIR);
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
bool ReplaceLockFile(int folder, const std::string& shown, const std::string& name, const struct stat& seen,
                     const struct stat& config, bool keepOwn) {
  const std::string path = shown + name;
  std::string spare;
  const int fd = CreateSpareFile(folder, name, spare, shown);
  if (::geteuid() == 0) {
    [[maybe_unused]] const int ignored = ::fchown(fd, config.st_uid, config.st_gid);
  }
  [[maybe_unused]] const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  if (::renameat2(folder, spare.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    ::unlinkat(folder, spare.c_str(), 0);
    ::close(fd);
    if (code == ENOENT) return true;  // gone meanwhile: the next look makes one
    if (code == EINVAL && keepOwn) return false;
    throw EConfigEditLockRefused("Edit lock file \"" + path + "\" " + LockFileFault(seen, config) +
                                 " and cannot be replaced (" + SysErrorTextA(code) +
                                 "): its owner or root may remove it");
  }
  struct stat old{};
  if (::fstatat(folder, spare.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      (old.st_dev != seen.st_dev || old.st_ino != seen.st_ino) && LockFileFit(old, config)) {
    [[maybe_unused]] const int back = ::renameat2(folder, spare.c_str(), folder, name.c_str(), RENAME_EXCHANGE);
  }
  RemoveSwappedOut(folder, spare);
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

// Closes what it holds when it goes.
struct TOpenGuard {
  TRegularOpen File;
  TEntryAt At;
  TOpenGuard() = default;
  TOpenGuard(const TOpenGuard&) = delete;
  TOpenGuard& operator=(const TOpenGuard&) = delete;
  ~TOpenGuard() { Close(); }
  void Close() noexcept {
    CloseNoThrow(std::exchange(File.Fd, -1));
    CloseNoThrow(std::exchange(At.Folder, -1));
  }
};

// Where the file name leads, as the system follows it (a link at its end is
// followed to the file, as an edit replaces that file and keeps the link):
// the folder that holds it, open, and its entry there. Raises the file error
// of a name that leads nowhere.
TEntryAt LocateFile(const std::string& name) {
  TEntryAt at;
  std::string path = name;
  for (int links = 0;; ++links) {
    const size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string entry = slash == std::string::npos ? path : path.substr(slash + 1);
    if (entry.empty() || entry == "." || entry == "..") {
      // No entry of a folder: the name is a folder, or nothing at all.
      dir = path;
      entry = ".";
    }
    const int base = at.Folder >= 0 ? at.Folder : AT_FDCWD;
    const int folder = ::openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int code = errno;
    CloseNoThrow(std::exchange(at.Folder, folder));
    if (folder < 0) RaiseFileError(code, name);
    struct stat st{};
    if (::fstatat(folder, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      CloseNoThrow(std::exchange(at.Folder, -1));
      RaiseFileError(error, name);
    }
    if (entry == ".") {
      CloseNoThrow(std::exchange(at.Folder, -1));
      RaiseRefusedFile(name, NotRegularKind(st.st_mode));
    }
    if (!S_ISLNK(st.st_mode)) {
      at.Name = entry;
      return at;
    }
    std::string content(PATH_MAX + 1, '\0');
    const ssize_t n = ::readlinkat(folder, entry.c_str(), content.data(), content.size());
    if (n <= 0 || static_cast<size_t>(n) > PATH_MAX || links == kMaxLinks) {
      const int error = n < 0 ? errno : links == kMaxLinks ? ELOOP : ENAMETOOLONG;
      CloseNoThrow(std::exchange(at.Folder, -1));
      RaiseFileError(error, name);
    }
    content.resize(static_cast<size_t>(n));
    path = content;
  }
}

// Under the edit lock taken in the folder at, the caller's check of the
// name once more: it opens the file that passed (into checked), which must
// still be found in that very folder under that entry, and be the file at
// that entry when the lock was taken and now. Empty when the edit may go
// on, else the refusal. The check alone is not enough where it cannot see
// every account that may write a folder on the way (a group member the
// group database does not list): such an account may put its link at the
// name between any two looks and take it away again. So the edit works
// only in the folder the check reached and reads only the file the check
// opened.
std::u16string RecheckLocked(std::u16string_view fileName, const TEntryAt& at, const std::string& shown,
                             const TConfigRecheck& recheck, TOpenGuard& checked) {
  struct stat locked{};
  if (::fstatat(at.Folder, at.Name.c_str(), &locked, AT_SYMLINK_NOFOLLOW) != 0) RaiseFileError(errno, shown);
  std::u16string refusal = recheck(fileName, checked.File, checked.At);
  if (!refusal.empty()) return refusal;
  struct stat folder{}, reached{}, now{};
  if (checked.File.Ok() && checked.At.Folder >= 0 && checked.At.Name == at.Name && ::fstat(at.Folder, &folder) == 0 &&
      ::fstat(checked.At.Folder, &reached) == 0 && SameFile(folder, reached) && SameFile(locked, checked.File.Stat) &&
      ::fstatat(at.Folder, at.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, checked.File.Stat))
    return {};
  return ReplacedText(fileName);
}

// The file at the entry of at, opened for reading there; raises what is
// there instead of a regular file, or the error of opening it.
void OpenAt(const TEntryAt& at, const std::string& shown, TRegularOpen& file) {
  file = OpenRegularNoWaitAt(at.Folder, at.Name, O_RDONLY | O_NOFOLLOW);
  if (file.Refused != nullptr) RaiseRefusedFile(shown, file.Refused);
  RaiseFileOpenError(file.Error, shown);
}

// Refuses, with EFileException, a file with other hard links, once the
// backup links that killed transactions left in its folder are removed: a
// rename would leave those names with the old content.
void RefuseOtherHardLinksAt(const TEntryAt& at, const TRegularOpen& file, const std::string& shown) {
  if (file.Stat.st_nlink <= 1) return;
  RemoveStaleStagingDirsAt(at.Folder, kConfigStagingPrefix);
  RemoveStaleStagingDirsAt(at.Folder, kRewriteStagingPrefix);
  struct stat st{};
  if (::fstat(file.Fd, &st) == 0 && st.st_nlink > 1) {
    throw EFileException("File \"" + shown + "\" has " + std::to_string(st.st_nlink) +
                         " hard links: replacing it would leave the other names with the old content");
  }
}

// Writes all of text at fd.
void WriteAll(int fd, std::string_view text, const std::string& name) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) RaiseFileWriteError(n < 0 ? errno : EIO, name);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Copies the whole file open at source (named name) to the start of out (named staged).
void CopyOpenFile(int source, const std::string& name, int out, const std::string& staged) {
  std::vector<uint8_t> buffer(kCopyFileBufferSize);
  if (::lseek(source, 0, SEEK_SET) != 0) RaiseFileReadError(errno, name);
  CopyFdDataOrRaise(source, out, kCopyWholeFile, buffer.data(), kCopyFileBufferSize, name, staged);
}

// Loads the file, lets edit change it through the INI class and puts the
// result in place of the file, all under the file's edit lock, in the folder
// where the file was found and nothing by name again: the new content is
// staged in that folder (the file as it was, changed) and renamed over its
// entry there. edit returns a result code; only kParamOk puts the new file
// in place. recheck, when given, finds the file (the folder where its edit
// lock is taken), and is run again under the lock before anything is read;
// the edit reads the file it opened and gives the new file that file's
// mode, owner and access ACL.
int EditConfigFile(std::u16string_view fileName, const std::function<int(TIniFileUTF8&)>& edit,
                   std::u16string& errorText, uint32_t lockWaitMs, const TConfigRecheck& recheck) {
  errorText.clear();
  const std::string name = WideToSys(fileName);
  struct stat st{};
  if (stat(name.c_str(), &st) != 0) RaiseFileError(errno, name);

  // Through a link, the file it leads to is edited (staged beside it) and
  // the link stays. Where the caller checks the name, the lock is taken
  // only in the folder its check reached.
  TOpenGuard located;
  if (recheck) {
    errorText = recheck(fileName, located.File, located.At);
    if (errorText.empty() && (!located.File.Ok() || located.At.Folder < 0)) errorText = ReplacedText(fileName);
    if (!errorText.empty()) return kParamFailed;
  } else {
    located.At = LocateFile(name);
  }
  const TEntryAt& at = located.At;
  const std::string shownFolder = ShownFolder(at.Folder, DirOfPathA(name));
  const std::string shown = shownFolder + at.Name;
  std::optional<TConfigEditLock> lock;
  TOpenGuard source;
  try {
    struct stat config = located.File.Stat;
    if (!recheck && ::fstatat(at.Folder, at.Name.c_str(), &config, AT_SYMLINK_NOFOLLOW) != 0)
      RaiseFileOpenError(errno, shown);
    CloseNoThrow(std::exchange(located.File.Fd, -1));
    lock.emplace(at, shownFolder, config, lockWaitMs);
    if (recheck) {
      errorText = RecheckLocked(fileName, at, shown, recheck, source);
      if (!errorText.empty()) return kParamFailed;
    } else {
      OpenAt(at, shown, source.File);
    }
    // A file with other hard links is refused; counted only under the lock,
    // as a killed edit may have left a backup link of the file.
    RefuseOtherHardLinksAt(at, source.File, shown);
  } catch (const EConfigEditBusy& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  } catch (const EConfigEditLockRefused& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  } catch (const EFileException& e) {
    if (!lock) throw;  // the file or the lock file could not be opened
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
  TFolderRewrite rewrite(at.Folder, at.Name, shownFolder, kConfigStagingPrefix);
  std::string text;
  bool modified = false;
  try {
    // Read without a lock on the file: any account that may read it could
    // hold one against every edit, and the edit lock keeps editors apart.
    TIniFileUTF8 ini(shown, source.File.Fd);
    const int result = edit(ini);
    if (result != kParamOk) return result;  // the file stays as it was
    modified = ini.Modified();
    if (modified) text = ini.TakeSavedText();
  } catch (const std::exception& e) {
    errorText = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
  // A failure from here on (a full disk, a group the new file cannot be
  // given) is the edit's own, not the configuration's: it is thrown.
  if (modified) {
    WriteAll(rewrite.Fd(), text, rewrite.StagedName());
  } else {
    CopyOpenFile(source.File.Fd, shown, rewrite.Fd(), rewrite.StagedName());
  }
  if (!rewrite.Commit(source.File.Fd)) {
    errorText = ReplacedText(fileName);
    return kParamFailed;
  }
  return kParamOk;
}

}  // namespace

TConfigEditLock::TConfigEditLock(const std::string& target, uint32_t waitMs) {
  TOpenGuard held;
  held.At = LocateFile(target);
  struct stat config{};
  if (::fstatat(held.At.Folder, held.At.Name.c_str(), &config, AT_SYMLINK_NOFOLLOW) != 0)
    RaiseFileOpenError(errno, target);
  Take(held.At, ShownFolder(held.At.Folder, DirOfPathA(target)), config, waitMs);
}

TConfigEditLock::TConfigEditLock(const TEntryAt& at, const std::string& shownFolder, const struct stat& config,
                                 uint32_t waitMs) {
  Take(at, shownFolder, config, waitMs);
}

void TConfigEditLock::Take(const TEntryAt& at, const std::string& shownFolder, const struct stat& config,
                           uint32_t waitMs) {
  const int folder = at.Folder;
  const std::string name = "." + at.Name + ".lock";
  const std::string path = shownFolder + name;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (int attempt = 0;; ++attempt) {
    // Another editor, or someone else, may change what is at the name between
    // two looks; a name that keeps changing is given up on.
    if (attempt == kLockAttempts) {
      throw EConfigEditBusy("Edit lock file \"" + path + "\" keeps being replaced: gave up");
    }
    int openError = 0;
    const int fd = OpenLockFile(folder, name, openError);
    struct stat st{};
    if (fd >= 0 ? ::fstat(fd, &st) != 0 : ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
      if (ReplaceLockFile(folder, shownFolder, name, st, config, own)) {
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
      throw EConfigEditBusy("Configuration file \"" + shownFolder + at.Name +
                            "\" is being changed by another process: gave up after waiting " +
                            std::to_string(waitMs) + " ms");
    }
    // The file may have been replaced while this edit waited for it: the
    // lock counts only on the file the name still leads to.
    struct stat now{};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st)) {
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

void CheckConfigEditable(std::u16string_view fileName, const TConfigRecheck& recheck) {
  const std::string name = WideToSys(fileName);
  TOpenGuard located;
  if (recheck) {
    if (!recheck(fileName, located.File, located.At).empty() || located.At.Folder < 0) return;
  } else {
    located.At = LocateFile(name);
  }
  // Every edit makes its lock file, when missing, and its new copy in that
  // folder. Only a clear no is said here; where the look itself fails, the
  // edit finds out for itself.
  if (::faccessat(located.At.Folder, ".", W_OK | X_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS))
    RaiseFileCreateError(errno, ShownFolder(located.At.Folder, DirOfPathA(name)) + "." + located.At.Name + ".lock");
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
