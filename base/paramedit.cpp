#include "base/paramedit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// Copies the file into a staging directory beside it, lets edit change the
// staged copy through the INI class and moves the result into place, all
// under the file's edit lock. edit returns a result code; only kParamOk
// puts the staged copy in place.
int EditConfigFile(std::u16string_view fileName, const std::function<int(TIniFileUTF8&)>& edit,
                   std::u16string& errorText, uint32_t lockWaitMs) {
  errorText.clear();
  const std::string name = WideToSys(fileName);
  struct stat st{};
  if (stat(name.c_str(), &st) != 0) RaiseFileError(errno, name);

  // Through a link, the file it leads to is edited (staged beside it) and
  // the link stays.
  const std::string target = ResolveRewriteTarget(name);
  std::optional<TConfigEditLock> lock;
  try {
    lock.emplace(target, lockWaitMs);
    // A file with other hard links is refused; counted only under the lock,
    // as an edit in progress keeps a backup link of the file until it is done.
    RefuseOtherHardLinks(target);
  } catch (const EConfigEditBusy& e) {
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
  // Read without a lock on the file: any account that may read it could hold
  // one against every edit, and the edit lock keeps editors apart.
  CopyFile128KUnlocked(full, staged);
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
  // Never through a link, and never blocking on a special file put there.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  fd_ = OpenCloexecNoIntr(path.c_str(), O_RDWR | O_CREAT | kFlags, kLockFileMode);
  // One made by another user may be readable only: locally that locks too.
  if (fd_ < 0 && errno == EACCES) fd_ = OpenCloexecNoIntr(path.c_str(), O_RDONLY | kFlags);
  if (fd_ < 0) RaiseFileCreateError(errno, path);
  struct stat st{};
  if (fstat(fd_, &st) != 0) {
    const int code = errno;
    ::close(fd_);
    RaiseFileOpenError(code, path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw EFileExceptionOpenError("File \"" + path + "\" is not a regular file");
  }
  // Root's lock file of another user's configuration goes to that user, who
  // could not open it otherwise; one that others may read (made so by an
  // older version) is closed to them from now on. Both are best effort: the
  // lock works either way. Only an empty file with no other name is changed:
  // a hard link put there could lead to any file of the system.
  struct stat config{};
  if (st.st_nlink == 1 && st.st_size == 0) {
    if (::geteuid() == 0 && ::stat(target.c_str(), &config) == 0 &&
        (st.st_uid != config.st_uid || st.st_gid != config.st_gid)) {
      [[maybe_unused]] const int ignored = ::fchown(fd_, config.st_uid, config.st_gid);
    }
    if ((st.st_mode & 07777) != kLockFileMode && (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
      [[maybe_unused]] const int ignored = ::fchmod(fd_, kLockFileMode);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      if (code != EWOULDBLOCK) RaiseFileOpenError(code, path);
      throw EConfigEditBusy("Configuration file \"" + target + "\" is being changed by another process: " +
                            "gave up after waiting " + std::to_string(waitMs) + " ms");
    }
    std::this_thread::sleep_for(kLockRetry);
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
                       std::u16string& text) {
  text.clear();
  try {
    TIniFileUTF8 ini(WideToSys(fileName), true);
    text = TrimW(ini.ReadRawValue(section, key, u""));
    return kParamOk;
  } catch (const std::exception& e) {
    text = IconvUtf8ToWide(e.what());
    return kParamFailed;
  }
}

int SetConfigParameter(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value, std::u16string& errorText, uint32_t lockWaitMs) {
  errorText = CheckConfigParameterText(section, key, value);
  if (!errorText.empty()) return kParamFailed;
  return EditConfigFile(
      fileName,
      [&](TIniFileUTF8& ini) {
        ini.WriteConfigString(section, key, value);
        return kParamOk;
      },
      errorText, lockWaitMs);
}

int DeleteConfigParameter(std::u16string_view fileName, std::u16string_view section,
                          std::u16string_view key, std::u16string& errorText, uint32_t lockWaitMs) {
  std::u16string notFound;
  const int result = EditConfigFile(
      fileName,
      [&](TIniFileUTF8& ini) {
        if (ini.DeleteConfigKey(section, key)) return kParamOk;
        notFound = u"Parameter \"" + std::u16string(key) + u"\" of section [" + std::u16string(section) +
                   u"] not found: nothing deleted";
        return kParamNotFound;
      },
      errorText, lockWaitMs);
  if (result == kParamNotFound) errorText = notFound;
  return result;
}
