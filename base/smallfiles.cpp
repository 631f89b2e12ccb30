/*
 * Replaces and reads back a file holding one integer, and tests by trial whether a folder or file
 * location can be written. The write fills a temporary file beside the target, syncs it and only
 * then renames it. The read takes one block and leaves judging the text to ParseIntFileText, which
 * also serves text from elsewhere. The integer file functions throw on system errors, while the
 * probes return false with the error text and clear that text on success.
 */
#include "base/smallfiles.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/charset.h"
#include "base/error.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/regularfile.h"
#include "base/staged.h"

namespace {

constexpr size_t kIntFileReadSize = 128;
constexpr size_t kIntFileParseSize = 20;

// The code comes in by value, so errno is read before building the message can change it.
[[noreturn]] void RaiseTempFileError(const char* what, int code) {
  throw Exception(std::string(what) + " temporary file error [" + std::to_string(code) + "]: " + SysErrorTextA(code));
}

// Sets the umask for one call and restores it on every way out.
class TUmaskScope {
 public:
  // A negative mask leaves the umask alone; 0 is a real mask and is set.
  explicit TUmaskScope(int32_t mask) : set_(mask >= 0) {
    if (set_) old_ = ::umask(static_cast<mode_t>(mask & 0777));
  }
  ~TUmaskScope() {
    if (set_) ::umask(old_);
  }
  TUmaskScope(const TUmaskScope&) = delete;
  TUmaskScope& operator=(const TUmaskScope&) = delete;

 private:
  bool set_;
  mode_t old_ = 0;
};

}  // namespace

void WriteIntFileAtomic(std::u16string_view fileName, int32_t value, int32_t fileCreationMask) {
  std::string name = WideToSys(fileName);
  std::string content = std::to_string(value) + "\n";
  std::string temp = name + "-XXXXXX.tmp";
  // Lasts until the function returns or throws. The final mode is 0644 whatever the mask, since
  // fchmod ignores the umask.
  TUmaskScope mask(fileCreationMask);

  // The 4 is the length of ".tmp", the suffix after the six X; the call writes the chosen name
  // back into temp, which the later steps use.
  int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) RaiseTempFileError("Creating", errno);
  ssize_t n;
  do {
    n = ::write(fd, content.data(), content.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(content.size())) {
    // A short write sets no errno, so it is reported as EIO.
    int e = n < 0 ? errno : EIO;
    ::close(fd);
    ::unlink(temp.c_str());
    RaiseTempFileError("Writing", e);
  }
  ::fsync(fd);
  ::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(temp.c_str(), name.c_str()) != 0) RaiseTempFileError("Renaming", errno);
  TrySyncDir(DirOfPathA(name));
}

bool ReadIntFile(std::u16string_view fileName, int32_t& value) {
  std::string name = WideToSys(fileName);
  const TRegularOpen r = OpenRegularNoWait(name, O_RDONLY);
  if (!r.Ok()) throw Exception(r.Reason());
  const int fd = r.Fd;
  char buf[kIntFileReadSize];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) throw Exception(SysErrorTextA(e));
  return ParseIntFileText(std::string_view(buf, static_cast<size_t>(n)), value);
}

bool ParseIntFileText(std::string_view text, int32_t& value) {
  // The limit counts leading blanks as well, and a longer line is cut, not refused. For
  // "4711\r\nabc" the scan stops at index 4 and 4711 is parsed.
  const size_t len = text.size() < kIntFileParseSize ? text.size() : kIntFileParseSize;
  size_t cut = 0;
  while (cut < len && text[cut] != 0 && text[cut] != '\n' && text[cut] != '\r') ++cut;
  int32_t v;
  if (!TryStrToInt32A(TrimA(text.substr(0, cut)), v) || v <= 0) return false;
  // Written on success only; after false the caller's value is unchanged.
  value = v;
  return true;
}

bool CheckDirWritable(std::u16string_view dir, std::u16string& errorText) {
  std::string parent = WideToSys(dir);
  thread_local std::mt19937 rng{std::random_device{}()};
  // The upper bound leaves room for the increment made before the first name is tried: 2147483646
  // becomes 2147483647 without wrapping.
  int32_t counter = std::uniform_int_distribution<int32_t>(0, 2147483646)(rng);
  std::string name;
  // This first clears stale folders with the same prefix, so one left by a killed check goes in a
  // later call.
  int e = TryCreateUniqueSubdir(name, parent, kWriteTestPrefix, counter);
  if (e != 0) {
    errorText = SysErrorTextW(e);
    return false;
  }
  // rmdir removes only an empty folder: one another account put at the
  // name meanwhile, with something in it, stays.
  ::rmdir((IncludeSlashA(parent) + name).c_str());
  errorText.clear();
  return true;
}

bool CheckFileCreatable(std::u16string_view path, std::u16string& errorText) {
  std::string probe = WideToSys(path) + ".$tmp$";
  // A new file only: a planted link or someone's file of that name is never
  // followed or truncated. When the name is taken, a unique variant of it
  // tests the same directory.
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // mkostemp needs six X at the very end of the name, replaces them in place and also creates
    // only a new file.
    probe += "XXXXXX";
    fd = ::mkostemp(probe.data(), O_CLOEXEC);
  }
  if (fd < 0) {
    errorText = SysErrorTextW(errno);
    return false;
  }
  int e = 0;
  ssize_t n;
  do {
    n = ::write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) e = n < 0 ? errno : EIO;
  // Some file systems report a failed write only at close, so its error counts unless an earlier
  // one is held. EINTR is no sign that the data was lost.
  if (::close(fd) != 0 && e == 0 && errno != EINTR) e = errno;
  ::unlink(probe.c_str());
  if (e != 0) {
    errorText = SysErrorTextW(e);
    return false;
  }
  errorText.clear();
  return true;
}
