/*
 * Opens files by name and hands back a descriptor only when a regular file is behind it.
 * OpenRegularNoWaitAt does the open and the type check; the reader of whole files and the opener
 * of text files both go through it and pass its two kinds of failure on, a system error or the
 * kind of object found. In the int results a refusal is -1, so it can't be taken for success or an
 * errno. Nothing is shared between calls.
 */
#include "base/regularfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/fileops.h"

std::string ModeText(mode_t mode) {
  char text[8];
  // Masking with 07777 leaves at most four octal digits, so the text and its end mark fit: 0100750
  // becomes 0750 and prints as "0750".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

const char* NotRegularKind(mode_t mode) noexcept {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "something else";
}

std::string TRegularOpen::Reason() const {
  if (Refused != nullptr) return std::string("is ") + Refused + ", not a regular file: refused";
  if (Fd < 0) return SysErrorTextA(Error);
  return {};
}

TRegularOpen OpenRegularNoWait(const std::string& name, int flags, mode_t mode) noexcept {
  return OpenRegularNoWaitAt(AT_FDCWD, name, flags, mode);
}

TRegularOpen OpenRegularNoWaitAt(int folder, const std::string& name, int flags, mode_t mode) noexcept {
  TRegularOpen r;
  const int fd = OpenAtCloexecNoIntr(folder, name.c_str(), flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) {
    r.Error = errno;
    struct stat st = {};
    // A FIFO without a reader (or a socket) refuses a non-blocking open for
    // writing with ENXIO, a link refused by O_NOFOLLOW gives ELOOP, a
    // directory opened for writing EISDIR: say what is there instead.
    if ((r.Error == ENXIO || r.Error == ELOOP || r.Error == EISDIR || r.Error == EOPNOTSUPP) &&
        ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && NotRegularKind(st.st_mode) != nullptr) {
      r.Refused = NotRegularKind(st.st_mode);
      // Error and Refused exclude each other: once the kind is known, the errno that led here is
      // dropped.
      r.Error = 0;
    }
    return r;
  }
  if (::fstat(fd, &r.Stat) != 0) {
    // Saved before close, which may change errno.
    r.Error = errno;
    ::close(fd);
    return r;
  }
  // Judged from the open descriptor, not by the name again, so the answer holds for the very
  // object the caller will use.
  r.Refused = NotRegularKind(r.Stat.st_mode);
  if (r.Refused != nullptr) {
    ::close(fd);
    return r;
  }
  const int fl = ::fcntl(fd, F_GETFL);
  // Clears just the one flag, so others the caller passed, such as O_APPEND, stay set.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  r.Fd = fd;
  return r;
}

int TryReadRegularFile(const std::string& name, size_t maxBytes, std::string& bytes, const char** refused) noexcept {
  bytes.clear();
  if (refused != nullptr) *refused = nullptr;
  const TRegularOpen r = OpenRegularNoWait(name, O_RDONLY);
  if (!r.Ok()) {
    if (refused != nullptr) *refused = r.Refused;
    return r.Refused != nullptr ? -1 : r.Error;
  }
  int result = 0;
  // Turns away a file already too large before reading; st_size may be out of date by the time of
  // the reads, so the loop checks again.
  if (static_cast<unsigned long long>(r.Stat.st_size) > maxBytes) {
    result = EFBIG;
  } else {
    try {
      // Inside the try because the function is noexcept: a failed allocation here or in append
      // becomes ENOMEM.
      bytes.reserve(static_cast<size_t>(r.Stat.st_size));
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(r.Fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          result = errno;
          break;
        }
        if (n == 0) break;
        // Tested before appending, so bytes never exceeds the limit: with maxBytes 10000, 8192
        // bytes held and 1809 more read make 10001, which gives EFBIG.
        if (bytes.size() + static_cast<size_t>(n) > maxBytes) {
          result = EFBIG;
          break;
        }
        bytes.append(buf, static_cast<size_t>(n));
      }
    } catch (...) {
      result = ENOMEM;
    }
  }
  ::close(r.Fd);
  // A failure partway leaves no partial content with the caller.
  if (result != 0) bytes.clear();
  return result;
}

std::string RefusedFileText(const std::string& name, const char* kind) {
  return "File \"" + name + "\" is " + kind + ", not a regular file: refused";
}

void RaiseRefusedFile(const std::string& name, const char* kind) {
  throw EFileExceptionOpenError(RefusedFileText(name, kind));
}

int TryOpenTextRegular(TTextFile& file, const std::string& name, const char** refused, uint8_t* buffer,
                       int size) noexcept {
  TryCloseText(file);
  file.name = name;
  if (refused != nullptr) *refused = nullptr;
  if (name.empty()) return ENOENT;
  const TRegularOpen r = OpenRegularNoWait(name, O_RDONLY);
  if (!r.Ok()) {
    if (refused != nullptr) *refused = r.Refused;
    return r.Refused != nullptr ? -1 : r.Error;
  }
  const int e = TryOpenTextFdForReading(file, r.Fd, buffer, size);
  // On success the descriptor stays open for file to read from; on failure it is still this
  // function's to close.
  if (e != 0) ::close(r.Fd);
  return e;
}

bool OpenTextRegularIfExists(TTextFile& file, const std::string& name) {
  const char* refused = nullptr;
  const int e = TryOpenTextRegular(file, name, &refused);
  // An empty name ends here too, as TryOpenTextRegular gives ENOENT for it.
  if (e == ENOENT) return false;
  if (refused != nullptr) RaiseRefusedFile(name, refused);
  RaiseFileOpenError(e, name);
  return true;
}
