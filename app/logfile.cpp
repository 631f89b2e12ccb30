#include "app/logfile.h"

#include <fcntl.h>

#include <cerrno>

#include "base/fileops.h"

int OpenLogFileFd(const std::string& name) noexcept {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  return OpenCloexecNoIntr(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0640);
}

int TryOpenLogFile(TTextFile& file, const std::string& name, uint8_t* buffer, int size) noexcept {
  const int fd = OpenLogFileFd(name);
  if (fd < 0) return errno;
  file.name = name;
  return TryOpenTextFd(file, fd, buffer, size);
}
