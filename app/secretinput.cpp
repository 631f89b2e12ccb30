#include "app/secretinput.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The signals the read takes over: every one whose default action ends or
// stops the process, and SIGCONT, which follows a SIGSTOP that could not be
// caught (the shell turns echo back on while the process is stopped).
// Faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) are left alone:
// they come from the program's own instructions, and blocking or catching
// them would hide a crash.
constexpr int kTakenSignals[] = {
    SIGHUP,  SIGINT,  SIGQUIT,   SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF, SIGIO,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
    SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT};

bool IsStop(int signo) noexcept { return signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU; }

// The signals an operator ends a prompt with (a key, kill's default, the
// terminal's hangup): taken whatever the program does with them otherwise
// (its own stop handlers, an ignored SIGHUP). The others are taken only
// while they have their default action: one the process ignores (SIGPIPE,
// whose write errors the program reads instead) ends nothing.
bool EndsThePrompt(int signo) noexcept {
  return signo == SIGHUP || signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
}

// What came while the read waited: the first signal that ends the process,
// the last stop, and whether the process was continued.
volatile sig_atomic_t gEnding = 0;
volatile sig_atomic_t gStopping = 0;
volatile sig_atomic_t gContinued = 0;

void NoteSignal(int signo) {
  if (signo == SIGCONT)
    gContinued = 1;
  else if (IsStop(signo))
    gStopping = signo;
  else if (gEnding == 0)
    gEnding = signo;
}

bool AnyNoted() noexcept { return gEnding != 0 || gStopping != 0 || gContinued != 0; }

void WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The taken signals blocked, and noted by NoteSignal where a call lets them
// in, for the life of the object; the handlers and the mask it found come
// back on destruction. A signal that came meanwhile and is still pending is
// taken, and noted, before that. A stop signal the process ignores stays
// ignored, as whoever started it meant: it would stop nothing.
class TSignalsTaken {
 public:
  TSignalsTaken() noexcept {
    gEnding = 0;
    gStopping = 0;
    gContinued = 0;
    sigemptyset(&ours_);
    auto take = [this](int signo) {
      struct sigaction now = {};
      if (::sigaction(signo, nullptr, &now) != 0) return;
      const bool byDefault = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL;
      if (!byDefault && !EndsThePrompt(signo)) return;
      sigaddset(&ours_, signo);
    };
    for (int s : kTakenSignals) take(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) take(s);
    ::pthread_sigmask(SIG_BLOCK, &ours_, &old_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &blocked_);
    letIn_ = old_;
    struct sigaction sa = {};
    sa.sa_handler = NoteSignal;
    sa.sa_mask = ours_;  // no SA_RESTART: a let-in call ends with EINTR
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&ours_, s) != 1) continue;
      sigdelset(&letIn_, s);
      ::sigaction(s, &sa, &saved_[s]);
    }
  }
  ~TSignalsTaken() {
    TakePending();
    for (int s = 1; s < NSIG; ++s)
      if (sigismember(&ours_, s) == 1) ::sigaction(s, &saved_[s], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TSignalsTaken(const TSignalsTaken&) = delete;
  TSignalsTaken& operator=(const TSignalsTaken&) = delete;

  bool Takes(int signo) const noexcept { return sigismember(&ours_, signo) == 1; }
  // The mask a wait lets the taken signals in with.
  const sigset_t* LetInMask() const noexcept { return &letIn_; }

  // Runs call with the taken signals let in; errno is call's.
  template <typename TCall>
  auto LetIn(TCall&& call) const noexcept {
    ::pthread_sigmask(SIG_SETMASK, &letIn_, nullptr);
    const auto result = call();
    const int error = errno;
    ::pthread_sigmask(SIG_SETMASK, &blocked_, nullptr);
    errno = error;
    return result;
  }

 private:
  // Notes every taken signal still pending.
  void TakePending() const noexcept {
    const struct timespec now = {0, 0};
    int s = 0;
    while ((s = ::sigtimedwait(&ours_, nullptr, &now)) > 0) NoteSignal(s);
  }

  sigset_t ours_ = {}, old_ = {}, blocked_ = {}, letIn_ = {};
  struct sigaction saved_[NSIG] = {};
};

// The terminal at fd with echo off for the life of the object, where fd is
// a terminal of this process's foreground; the settings it found come back
// on destruction. From the background the change is refused with a stop
// signal (noted), and nothing is changed.
class TQuietTerminal {
 public:
  TQuietTerminal(int fd, const TSignalsTaken& signals) noexcept : fd_(fd) {
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) return;
    terminal_ = true;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // What was typed before the prompt is not taken as the password. The
    // signals are let in: from the background the terminal answers with
    // SIGTTOU only to a process that does not block it.
    for (;;) {
      if (signals.LetIn([&] { return ::tcsetattr(fd, TCSAFLUSH, &quiet); }) == 0) {
        active_ = true;
        return;
      }
      if (errno != EINTR) {
        error_ = errno;
        return;
      }
      if (AnyNoted()) return;
    }
  }
  ~TQuietTerminal() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  TQuietTerminal(const TQuietTerminal&) = delete;
  TQuietTerminal& operator=(const TQuietTerminal&) = delete;

  bool Terminal() const noexcept { return terminal_; }
  bool Active() const noexcept { return active_; }
  // Why echo could not be turned off on a terminal (0: it was, or a signal came).
  int Error() const noexcept { return error_; }

 private:
  int fd_;
  bool terminal_ = false;
  bool active_ = false;
  int error_ = 0;
  struct termios saved_ = {};
};

// What one prompt and its read got, and the signals that came meanwhile.
struct TAttempt {
  TSecretLine::TStatus Status = TSecretLine::NoLine;
  int Error = 0;
  bool Terminal = false;
  std::string Data;
  int Ending = 0;
  int Stopping = 0;
  bool Continued = false;

  ~TAttempt() { ::explicit_bzero(Data.data(), Data.size()); }
};

bool InBackground(int fd) noexcept {
  const pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

// Reads into a.Data up to the first line end, the end of input, enough to
// tell the line too long, an error or a noted signal.
void ReadLine(int fd, const TSignalsTaken& signals, TAttempt& a) {
  char buffer[512];
  // Grown in place, the line leaves no copies behind in freed memory.
  a.Data.reserve(kSecretLineMax + 2 + sizeof buffer);
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, signals.LetInMask()) < 0) {
      if (errno != EINTR) {
        a.Status = TSecretLine::Failed;
        a.Error = errno;
        break;
      }
      if (AnyNoted()) break;
      continue;
    }
    // Read with the signals blocked: from the background the terminal then
    // fails it with EIO instead of sending SIGTTIN, which is the stop.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0 && errno == EIO && a.Terminal && signals.Takes(SIGTTIN) && InBackground(fd)) {
      gStopping = SIGTTIN;
      break;
    }
    if (n < 0) {
      a.Status = TSecretLine::Failed;
      a.Error = errno;
      break;
    }
    if (n == 0) break;
    a.Data.append(buffer, static_cast<size_t>(n));
    // Enough for the longest line with its CR LF, and one byte more.
    if (a.Data.find('\n') != std::string::npos || a.Data.size() > kSecretLineMax + 2) break;
  }
  ::explicit_bzero(buffer, sizeof buffer);
}

void ReadOnce(int fd, int promptFd, std::string_view prompt, TAttempt& a) {
  {
    const TSignalsTaken signals;
    bool prompted = false;
    {
      const TQuietTerminal quiet(fd, signals);
      a.Terminal = quiet.Terminal();
      if (quiet.Error() != 0) {
        // A terminal that would echo what is typed is not read.
        a.Status = TSecretLine::Failed;
        a.Error = quiet.Error();
      } else if (!AnyNoted()) {
        prompted = quiet.Active();
        if (prompted) WriteAll(promptFd, prompt);
        ReadLine(fd, signals, a);
      }
    }
    // The typed line was not echoed, nor its line end.
    if (prompted) WriteAll(promptFd, "\n");
  }
  // Read once the handlers are back: a signal still pending was noted as
  // they went, and any later one acts as it would have without the read.
  a.Ending = gEnding;
  a.Stopping = gStopping;
  a.Continued = gContinued != 0;
}

// Stops the process by signo (whose action is the default again), as it
// would have stopped without the read; returns once it is continued.
void StopBy(int signo) noexcept {
  sigset_t one, old;
  sigemptyset(&one);
  sigaddset(&one, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &one, &old);
  ::raise(signo);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

TSecretLine ReadSecretLine(int fd, int promptFd, std::string_view prompt) {
  TSecretLine result;
  for (;;) {
    TAttempt a;
    ReadOnce(fd, promptFd, prompt, a);
    if (a.Ending != 0) {
      result.Status = TSecretLine::Interrupted;
      result.Signal = a.Ending;
      return result;
    }
    // What was typed before a stop is dropped: the prompt starts again.
    if (a.Stopping != 0) StopBy(a.Stopping);
    if (a.Stopping != 0 || a.Continued) continue;
    if (a.Terminal) result.Max = kTerminalSecretLineMax;
    if (a.Status == TSecretLine::Failed) {
      result.Status = TSecretLine::Failed;
      result.Error = a.Error;
      return result;
    }
    const size_t end = a.Data.find('\n');
    result.Line = a.Data.substr(0, end);
    if (end != std::string::npos && !result.Line.empty() && result.Line.back() == '\r') result.Line.pop_back();
    if (result.Line.size() > result.Max)
      result.Status = TSecretLine::TooLong;
    else
      result.Status = result.Line.empty() ? TSecretLine::NoLine : TSecretLine::Read;
    if (result.Status != TSecretLine::Read) {
      ::explicit_bzero(result.Line.data(), result.Line.size());
      result.Line.clear();
    }
    return result;
  }
}

void EndBySignal(int signo) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  ::sigaction(signo, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signo);
}

void WipeArgument(char* argument) noexcept {
  if (argument != nullptr) ::explicit_bzero(argument, ::strlen(argument));
}
