/*
 * Turns signals into bytes on a non-blocking pipe, so that the main thread can wait for them with
 * poll and act outside the handler. SIGINT and SIGTERM also set a flag, which holds even if the
 * pipe had no room. The pipe must exist before the handlers are installed.
 */
#include "app/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>

#include "base/fileops.h"

namespace {

volatile sig_atomic_t gStopArrived = 0;
int gPipe[2] = {-1, -1};

void PassOn(int signo) noexcept {
  // write may change errno, which the interrupted code may be about to test.
  const int saved = errno;
  if (gPipe[1] >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    // A full pipe already holds enough wake-ups.
    [[maybe_unused]] ssize_t n = ::write(gPipe[1], &b, 1);
  }
  errno = saved;
}

void StopHandler(int signo) {
  gStopArrived = 1;
  PassOn(signo);
}

void ReopenHandler(int signo) { PassOn(signo); }

void SetHandler(int signo, void (*handler)(int)) {
  struct sigaction sa = {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, nullptr);
}

}  // namespace

bool InstallSignalHandlers(bool reopenOnHup) {
  if (gPipe[0] < 0) {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      gPipe[0] = gPipe[1] = -1;
      return false;
    }
  }
  SetHandler(SIGPIPE, SIG_IGN);
  SetHandler(SIGCHLD, SIG_IGN);
  SetHandler(SIGHUP, reopenOnHup ? ReopenHandler : SIG_IGN);
  SetHandler(SIGINT, StopHandler);
  SetHandler(SIGTERM, StopHandler);
  return true;
}

void ResetSignalHandlers() {
  // The handlers go first: one that ran after the close could write into a descriptor number since
  // reused.
  for (int s : {SIGPIPE, SIGCHLD, SIGHUP, SIGINT, SIGTERM}) SetHandler(s, SIG_DFL);
  CloseFdVar(gPipe[0]);
  CloseFdVar(gPipe[1]);
}

bool StopSignalArrived() noexcept { return gStopArrived != 0; }

int SignalPipeFd() noexcept { return gPipe[0]; }

int WaitSignal(int32_t timeoutMs) noexcept {
  if (gPipe[0] < 0) return 0;
  struct pollfd p = {gPipe[0], POLLIN, 0};
  // SA_RESTART does not cover poll: a handler that interrupts the wait makes this call return 0,
  // and its byte stays in the pipe for the next call.
  const int r = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
  if (r <= 0) return 0;
  unsigned char b = 0;
  if (::read(gPipe[0], &b, 1) != 1) return 0;
  return b;
}

TBlockStopSignals::TBlockStopSignals() noexcept {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, &old_);
}

TBlockStopSignals::~TBlockStopSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
