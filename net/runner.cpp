#include "net/runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "base/charset.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/trustedpath.h"

extern char** environ;

namespace {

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

  // 0 or the error number of the failing step.
  int Configure(bool ownGroup) noexcept {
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
    // Only the standard streams pass to the program.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    return rc;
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
    std::vector<std::string> texts;
    texts.reserve(std::min<size_t>(args.size(), static_cast<size_t>(std::max(maxArgs, 0))) + 1);
    texts.push_back(WideToSys(program));
    // A program another account could change, or one whose "#!" line has
    // the system run such a program, would run their code with this
    // client's rights (root's, as a daemon).
    std::string untrusted;
    if (const int rc = CheckTrustedProgram(texts[0], untrusted); rc != 0) {
      errorText = SysToWide(rc > 0 ? untrusted : untrusted + ": refused");
      return rc > 0 ? rc : EPERM;
    }
    for (size_t i = 0; i < args.size() && static_cast<int>(i) < maxArgs; ++i)
      texts.push_back(args[i].empty() ? std::string(" ") : WideToSys(args[i]));
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (auto& t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);

    TSpawnSetup setup;
    if (const int rc = setup.Configure(ownGroup); rc != 0) return Fail(errorText, rc);
    pid_t child = 0;
    const int rc = posix_spawn(&child, argv[0], setup.Actions(), setup.Attr(), argv.data(), environ);
    if (rc != 0) return Fail(errorText, rc);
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
  std::u16string s = u"Error of execiting \"";
  s += program;
  s += u"\": ";
  s += message;
  return s;
}

std::u16string QuoteForLog(std::u16string_view text) {
  if (text.empty()) return u"\"\"";
  std::u16string s = EscapeControlChars(text);
  if (s.find(u' ') != std::u16string::npos) return u"\"" + s + u"\"";
  return s;
}
