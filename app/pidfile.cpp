#include "app/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"

bool ReadPidFile(std::u16string_view fileName, int32_t& pid) {
  const std::string name = WideToSys(fileName);
  const int fd = OpenCloexecNoIntr(name.c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) throw Exception(SysErrorTextA(errno));
  char buf[21];
  ssize_t n;
  do {
    n = ::read(fd, buf, 20);
  } while (n < 0 && errno == EINTR);
  const int e = errno;
  ::close(fd);
  if (n < 0) throw Exception(SysErrorTextA(e));
  std::string line(buf, static_cast<std::size_t>(n));
  const auto end = line.find_first_of("\r\n");
  if (end != std::string::npos) line.resize(end);
  int32_t value = 0;
  if (!TryStrToInt32A(TrimA(line), value) || value <= 0) return false;
  pid = value;
  return true;
}

bool IsOwnProgramInstance(int32_t pid) noexcept {
  if (pid <= 1 || pid == static_cast<int32_t>(::getpid())) return false;
  struct stat self = {}, other = {};
  if (::stat("/proc/self/exe", &self) != 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(path.c_str(), &other) != 0) return false;
  return self.st_dev == other.st_dev && self.st_ino == other.st_ino;
}

bool DeletePidFileIfOurs(std::u16string_view fileName, int32_t pid) noexcept {
  try {
    int32_t stored = 0;
    if (!ReadPidFile(fileName, stored) || stored != pid) return false;
    return TryDeleteFile(WideToSys(fileName)) == 0;
  } catch (...) {
    return false;
  }
}
