#include "app/secretinput.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

volatile sig_atomic_t gArrived = 0;

void NoteSignal(int signo) { gArrived = signo; }

void WriteAll(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal's settings with echo off for the life of the object; the
// settings it found come back on destruction.
class TEchoOff {
 public:
  explicit TEchoOff(int fd) noexcept : fd_(fd) {
    if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) return;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // What was typed before the prompt is not taken as the password.
    active_ = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

  bool Active() const noexcept { return active_; }

 private:
  int fd_;
  bool active_ = false;
  struct termios saved_ = {};
};

// The ending signals blocked, and handled by NoteSignal while a wait lets
// them in (WaitMask), for the life of the object; the handlers and the mask
// it found come back on destruction. A signal that came meanwhile and is
// still pending is taken, and noted, before that.
class TSignalsNoted {
 public:
  TSignalsNoted() noexcept {
    sigemptyset(&ours_);
    for (int s : kEndingSignals) sigaddset(&ours_, s);
    ::pthread_sigmask(SIG_BLOCK, &ours_, &old_);
    wait_ = old_;
    for (int s : kEndingSignals) sigdelset(&wait_, s);
    gArrived = 0;
    struct sigaction sa = {};
    sa.sa_handler = NoteSignal;
    sa.sa_mask = ours_;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &sa, &saved_[i]);
  }
  ~TSignalsNoted() {
    TakePending();
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) ::sigaction(kEndingSignals[i], &saved_[i], nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  TSignalsNoted(const TSignalsNoted&) = delete;
  TSignalsNoted& operator=(const TSignalsNoted&) = delete;

  const sigset_t* WaitMask() const noexcept { return &wait_; }
  // The signal that came (0: none), one still pending included.
  int Arrived() noexcept {
    TakePending();
    return gArrived;
  }

 private:
  void TakePending() noexcept {
    const struct timespec now = {0, 0};
    const int s = ::sigtimedwait(&ours_, nullptr, &now);
    if (s > 0 && gArrived == 0) gArrived = s;
  }

  sigset_t ours_ = {}, old_ = {}, wait_ = {};
  struct sigaction saved_[std::size(kEndingSignals)] = {};
};

}  // namespace

TSecretLine ReadSecretLine(int fd, int promptFd, std::string_view prompt) {
  TSecretLine result;
  std::string data;
  bool terminal = false;
  {
    TSignalsNoted signals;
    {
      const TEchoOff echoOff(fd);
      terminal = echoOff.Active();
      if (terminal) WriteAll(promptFd, prompt);
      for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::ppoll(&p, 1, nullptr, signals.WaitMask()) < 0) {
          if (errno != EINTR) {
            result.Status = TSecretLine::Failed;
            result.Error = errno;
            break;
          }
          if (gArrived != 0) break;
          continue;
        }
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
          result.Status = TSecretLine::Failed;
          result.Error = errno;
          break;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<size_t>(n));
        // Enough for the longest line with its CR LF, and one byte more.
        if (data.find('\n') != std::string::npos || data.size() > kSecretLineMax + 2) break;
      }
    }
    // The typed line was not echoed, nor its line end.
    if (terminal) WriteAll(promptFd, "\n");
    result.Signal = signals.Arrived();
  }
  if (result.Signal != 0) {
    ::explicit_bzero(data.data(), data.size());
    result.Status = TSecretLine::Interrupted;
    return result;
  }
  if (result.Status == TSecretLine::Failed) return result;
  const size_t end = data.find('\n');
  result.Line = data.substr(0, end);
  ::explicit_bzero(data.data(), data.size());
  if (end != std::string::npos && !result.Line.empty() && result.Line.back() == '\r') result.Line.pop_back();
  if (result.Line.size() > kSecretLineMax)
    result.Status = TSecretLine::TooLong;
  else
    result.Status = result.Line.empty() ? TSecretLine::NoLine : TSecretLine::Read;
  if (result.Status != TSecretLine::Read) {
    ::explicit_bzero(result.Line.data(), result.Line.size());
    result.Line.clear();
  }
  return result;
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
