#include "net/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <vector>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/trustedpath.h"

extern char** environ;

namespace {

// The first descriptor a program does not get: it keeps only the standard
// streams.
constexpr int kFirstClosed = 3;

// Whether the system closes a range of descriptors in one call (close_range,
// Linux 5.9; an older kernel or a container's filter may lack it): asked by
// closing the one number no process can hold.
bool CanCloseRange() noexcept { return ::close_range(~0u, ~0u, 0) == 0; }

// Whether descriptor fd is open here and would pass through an exec.
bool Inherited(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// The descriptors from kFirstClosed up that an exec would pass on, for a
// system that cannot close a range: read from /proc/self/fd where it is
// there, else asked of every number below the descriptor limit.
std::vector<int> InheritedDescriptors() {
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd"); dir != nullptr) {
    const int own = ::dirfd(dir);
    while (const struct dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd < kFirstClosed || fd > INT_MAX || fd == own) continue;
      if (Inherited(static_cast<int>(fd))) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return fds;
  }
  struct rlimit limit = {};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                          ? std::min<rlim_t>(limit.rlim_cur, INT_MAX)
                          : static_cast<rlim_t>(INT_MAX);
  for (rlim_t fd = kFirstClosed; fd < last; ++fd)
    if (Inherited(static_cast<int>(fd))) fds.push_back(static_cast<int>(fd));
  return fds;
}

// posix_spawn attributes and file actions, released on every path.
class TSpawnSetup {
 public:
  TSpawnSetup() {
    attrOk_ = posix_spawnattr_init(&attr_) == 0;
    actionsOk_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~TSpawnSetup() {
    if (attrOk_) posix_spawnattr_destroy(&attr_);
    if (actionsOk_) posix_spawn_file_actions_destroy(&actions_);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;

  // Default dispositions, an empty mask, a group of its own with ownGroup,
  // and only the standard streams. 0 or the error number of the failing step.
  int Configure(bool ownGroup) {
    if (!attrOk_ || !actionsOk_) return ENOMEM;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    int rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0 && ownGroup) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, flags);
    if (rc != 0) return rc;
    // The child closes the range itself. Where the system cannot, the C
    // library would read /proc in the child, which may not be there: the
    // child closes each descriptor the client holds open for an exec now
    // (the client's own are all close-on-exec; this catches a library's).
    if (CanCloseRange()) return posix_spawn_file_actions_addclosefrom_np(&actions_, kFirstClosed);
    for (const int fd : InheritedDescriptors())
      if ((rc = posix_spawn_file_actions_addclose(&actions_, fd)) != 0) return rc;
    return 0;
  }
  const posix_spawnattr_t* Attr() const noexcept { return &attr_; }
  const posix_spawn_file_actions_t* Actions() const noexcept { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attrOk_ = false;
  bool actionsOk_ = false;
};

int32_t Fail(std::u16string& errorText, int code) {
  errorText = SysErrorTextW(code);
  return code;
}

}  // namespace

int32_t StartProgram(std::u16string& errorText, std::u16string_view program,
                     std::span<const std::u16string> args, int maxArgs, bool ownGroup, pid_t& pid) {
  pid = 0;
  try {
    std::vector<std::string> words;
    words.reserve(std::min<size_t>(args.size(), static_cast<size_t>(std::max(maxArgs, 0))) + 1);
    words.push_back(WideToSys(program));
    // A program another account could change, or one whose "#!" line has
    // the system run such a program, would run their code with this
    // client's rights (root's, as a daemon).
    std::string untrusted;
    if (const int rc = CheckTrustedProgram(words[0], untrusted); rc != 0) {
      errorText = SysToWide(rc > 0 ? untrusted : untrusted + ": refused");
      return rc > 0 ? rc : EPERM;
    }
    for (size_t i = 0; i < args.size() && static_cast<int>(i) < maxArgs; ++i)
      words.push_back(args[i].empty() ? std::string(" ") : WideToSys(args[i]));
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    TSpawnSetup setup;
    if (const int rc = setup.Configure(ownGroup); rc != 0) return Fail(errorText, rc);
    pid_t child = 0;
    if (const int rc = posix_spawn(&child, argv[0], setup.Actions(), setup.Attr(), argv.data(), environ); rc != 0)
      return Fail(errorText, rc);
    pid = child;
    return 0;
  } catch (const std::exception& e) {
    errorText = IconvUtf8ToWide(e.what());
    return -1;
  }
}

void WaitProgramEnd(pid_t pid) noexcept {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ProgramEnded(pid_t pid) noexcept {
  int status = 0;
  pid_t rc;
  do {
    rc = waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // reaped, or not our child any more (ECHILD)
}

int32_t RunProgramNoWait(std::u16string& errorText, std::u16string_view program,
                         std::span<const std::u16string> args) {
  pid_t pid = 0;
  return StartProgram(errorText, program, args, kRunNoWaitMaxArgs, false, pid);
}

int32_t RunProgramAndWait(std::u16string& errorText, std::u16string_view program,
                          std::span<const std::u16string> args) {
  pid_t pid = 0;
  const int32_t rc = StartProgram(errorText, program, args, kRunAndWaitMaxArgs, false, pid);
  if (rc == 0) WaitProgramEnd(pid);
  return rc;
}

std::u16string ExecErrorText(std::u16string_view program, std::u16string_view message) {
  return u"Error of execiting \"" + EscapeControlChars(program) + u"\": " + ShownReason(message);
}

std::u16string ShownReason(std::u16string_view reason) {
  std::u16string shown;
  for (size_t from = 0;;) {
    const size_t backslash = reason.find(u'\\', from);
    shown += EscapeControlChars(reason.substr(from, backslash - from));
    if (backslash == std::u16string_view::npos) return shown;
    shown += u'\\';
    from = backslash + 1;
  }
}

std::u16string QuoteForLog(std::u16string_view text) {
  if (text.empty()) return u"\"\"";
  std::u16string s = EscapeControlChars(text);
  if (s.find(u' ') != std::u16string::npos) return u"\"" + s + u"\"";
  return s;
}
