#include "app/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

namespace {

// The whole of a small /proc file, empty when it cannot be read.
std::string ReadProcText(const std::string& name) {
  const int fd = OpenCloexecNoIntr(name.c_str(), O_RDONLY);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The file name (without directory) of a process's executable; the kernel's
// " (deleted)" mark of a replaced file is dropped. Empty when unreadable
// (a zombie, or another user's process).
std::string ExecutableBaseName(const std::string& procDir) {
  char target[4096];
  const ssize_t n = ::readlink((procDir + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return {};
  std::string path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path.substr(path.rfind('/') + 1);
}

// The process's state letter from its stat line ('Z' for a zombie), 0 when
// the process does not exist.
char ProcessState(const std::string& procDir) {
  const std::string stat = ReadProcText(procDir + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool IsOwnProgramInstance(int32_t pid) noexcept {
  if (pid <= 1 || pid == static_cast<int32_t>(::getpid())) return false;
  try {
    const std::string procDir = "/proc/" + std::to_string(pid);
    const char state = ProcessState(procDir);
    // A zombie or a dead task only waits to be reaped: it runs no client.
    if (state == 0 || state == 'Z' || state == 'X' || state == 'x') return false;
    // An upgrade or another copy of the program changes the file on disk but
    // not its name; the command name (the name cut to 15 bytes) stands in when
    // the executable link cannot be read.
    const std::string own = ExecutableBaseName("/proc/self");
    const std::string other = ExecutableBaseName(procDir);
    if (!own.empty() && !other.empty()) return own == other;
    const std::string ownComm = ReadProcText("/proc/self/comm"), otherComm = ReadProcText(procDir + "/comm");
    return !ownComm.empty() && ownComm == otherComm;
  } catch (...) {
    return false;
  }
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
