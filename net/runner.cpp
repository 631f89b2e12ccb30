#include "net/runner.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/statvfs.h>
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

int32_t Fail(std::u16string& errorText, int code) {
  errorText = SysErrorTextW(code);
  return code;
}

// The first descriptor a script is handed over at in the child: the
// standard streams stay where they are.
constexpr int kFirstHanded = 3;

// How many scripts in a row the system runs before it gives up (ELOOP):
// one interpreter may be a script in turn, up to this many.
constexpr size_t kMaxScriptsInARow = 5;

// Moves fd (close-on-exec) to the lowest free number of at least lowest, so
// that nothing the child puts below lowest can land on it. 0 or an error number.
int MoveAtLeast(int& fd, int lowest) noexcept {
  if (fd >= lowest) return 0;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (moved < 0) return errno;
  ::close(fd);
  fd = moved;
  return 0;
}

// EACCES where the system would not run the file open at fd as a program
// (no execute right for this user, or on a file system mounted noexec), as
// an exec of it by name would refuse it; else 0.
int MayRun(int fd) noexcept {
  struct statvfs fs = {};
  if (::fstatvfs(fd, &fs) == 0 && (fs.f_flag & ST_NOEXEC) != 0) return EACCES;
  if (::faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) return errno == ENOSYS ? 0 : errno;
  return 0;
}

// Everything the child needs, made before the fork: after it, in a child of
// a process with other threads, only calls safe in a signal handler run.
struct TChildPlan {
  std::vector<int> Scripts;  // handed over at kFirstHanded, kFirstHanded + 1, ...
  int Program = -1;          // the file to start, close-on-exec
  int Report = -1;           // where the child writes why its start failed (close-on-exec)
  char* const* Argv = nullptr;
  bool OwnGroup = false;
};

// Runs in the forked child: default dispositions, an empty mask, its own
// group when asked, only the standard streams and the scripts handed over;
// then the program from its descriptor. Never returns.
[[noreturn]] void RunChild(const TChildPlan& plan) noexcept {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  int code = 0;
  if (plan.OwnGroup && ::setpgid(0, 0) != 0) code = errno;
  // Every descriptor the plan names stands at or above the first one kept
  // past the scripts, so these copies overwrite none of them; a copy is
  // left open across the exec, where the interpreter opens it as /dev/fd/N.
  const int keptFrom = kFirstHanded + static_cast<int>(plan.Scripts.size());
  for (size_t i = 0; i < plan.Scripts.size() && code == 0; ++i)
    if (::dup2(plan.Scripts[i], kFirstHanded + static_cast<int>(i)) < 0) code = errno;
  if (code == 0) {
    const int low = std::min(plan.Program, plan.Report), high = std::max(plan.Program, plan.Report);
    if (low > keptFrom) ::close_range(static_cast<unsigned>(keptFrom), static_cast<unsigned>(low - 1), 0);
    if (high > low + 1) ::close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    ::close_range(static_cast<unsigned>(high + 1), ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execveat(plan.Program, "", plan.Argv, environ, AT_EMPTY_PATH);
    code = errno;
  }
  while (::write(plan.Report, &code, sizeof code) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Forks the child of plan and waits until its program runs: 0 with pid
// set, or the error number of the step that failed (the child reaped).
// Closes plan.Report, the child's end of the report.
int ForkChild(const TChildPlan& plan, int reportRead, pid_t& pid) noexcept {
  // No handler of this process may run in the child before it has set the
  // default ones.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t child = ::fork();
  if (child == 0) RunChild(plan);
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(plan.Report);
  if (child < 0) return forkError;
  int code = 0;
  ssize_t n;
  do {
    n = ::read(reportRead, &code, sizeof code);
  } while (n < 0 && errno == EINTR);
  // Nothing read: the report was closed by the exec.
  if (n == static_cast<ssize_t>(sizeof code)) {
    WaitProgramEnd(child);
    return code != 0 ? code : EIO;
  }
  pid = child;
  return 0;
}

}  // namespace

int32_t StartProgram(std::u16string& errorText, std::u16string_view program,
                     std::span<const std::u16string> args, int maxArgs, bool ownGroup, pid_t& pid) {
  pid = 0;
  try {
    const std::string name = WideToSys(program);
    // A program another account could change, or one whose "#!" line has
    // the system run such a program, would run their code with this
    // client's rights (root's, as a daemon). What runs is what was judged:
    // the program, and the interpreter its "#!" line names, are started
    // from the descriptors the check opened, never looked up by name again.
    TJudgedProgram judged;
    std::string untrusted;
    if (const int rc = OpenTrustedProgram(name, judged, untrusted); rc != 0) {
      errorText = SysToWide(rc > 0 ? untrusted : untrusted + ": refused");
      return rc > 0 ? rc : EPERM;
    }
    std::vector<TJudgedProgram::TFile>& files = judged.Files;
    const size_t scripts = files.size() - 1;
    if (scripts > kMaxScriptsInARow) return Fail(errorText, ELOOP);
    for (size_t i = 0; i < scripts; ++i)
      if (const int rc = MayRun(files[i].Fd); rc != 0) return Fail(errorText, rc);
    // As the system runs a script: the interpreter's name, the argument of
    // the "#!" line, the script (here the judged file handed over), and the
    // arguments after the program's name; an interpreter that is a script
    // in turn the same way around that.
    std::vector<std::string> words;
    if (scripts > 0) {
      words.push_back(files.back().Name);
      for (size_t i = scripts; i-- > 0;) {
        if (!files[i].Arg.empty()) words.push_back(files[i].Arg);
        words.push_back("/dev/fd/" + std::to_string(kFirstHanded + static_cast<int>(i)));
      }
    } else {
      words.push_back(name);
    }
    for (size_t i = 0; i < args.size() && static_cast<int>(i) < maxArgs; ++i)
      words.push_back(args[i].empty() ? std::string(" ") : WideToSys(args[i]));
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    TChildPlan plan;
    plan.Scripts.reserve(scripts);  // nothing below may throw with the report open
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0) return Fail(errorText, errno);
    const int lowest = kFirstHanded + static_cast<int>(scripts);
    int rc = MoveAtLeast(report[1], lowest);
    for (size_t i = 0; i < files.size() && rc == 0; ++i) rc = MoveAtLeast(files[i].Fd, lowest);
    plan.Program = files.back().Fd;
    plan.Report = report[1];
    plan.Argv = argv.data();
    plan.OwnGroup = ownGroup;
    if (rc == 0) {
      for (size_t i = 0; i < scripts; ++i) plan.Scripts.push_back(files[i].Fd);
      rc = ForkChild(plan, report[0], pid);
    } else {
      ::close(report[1]);
    }
    ::close(report[0]);
    if (rc != 0) return Fail(errorText, rc);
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
