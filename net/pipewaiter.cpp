/*
 * Lets one thread end another's epoll wait by writing to a non-blocking pipe. The base constructor
 * creates the pipe and registers its read end, and only then can the derived constructor add that
 * handle and resource to its epoll set. Signal writes to one end; Wait learns through epoll that
 * the other end is readable and drains it before returning.
 */
#include "net/pipewaiter.h"

#include <unistd.h>

#include <cerrno>

#include "base/fileops.h"
#include "net/daemon.h"

TWaiter2Pipe::TWaiter2Pipe(uint32_t maxResources) : TWaiter2Base(maxResources) {
  int fds[2];
  if (CreatePipe(fds) != 0) throw EWaiterErrorCreatePipe(SysErrorTextA(errno));
  pipeRead_ = fds[0];
  pipeWrite_ = fds[1];
  wakeHandle_ = pipeRead_;
  try {
    // ClearSignal reads until the pipe is empty and Signal may meet a full one; neither may block
    // there.
    for (int fd : fds) {
      const int e = SetFdNonBlocking(fd);
      if (e != 0) throw EWaiterErrorCreatePipe(SysErrorTextA(e));
    }
    wakeResource_ = Register(nullptr, wakeHandle_);
    ClearSignal();
  } catch (...) {
    // A throwing constructor gets no destructor call, so both ends are closed here.
    close(pipeRead_);
    close(pipeWrite_);
    throw;
  }
}

TWaiter2Pipe::~TWaiter2Pipe() {
  CloseFdVar(pipeRead_);
  CloseFdVar(pipeWrite_);
}

void TWaiter2Pipe::Signal() {
  const char a = 'A';
  if (write(pipeWrite_, &a, 1) < 0) {
    const int e = errno;
    if (e != 0 && e != EAGAIN) throw EWaiterErrorWritePipe(SysErrorTextA(e));
  }
}

void TWaiter2Pipe::ClearSignal() {
  char buf[1024];
  for (;;) {
    const ssize_t n = read(wakeHandle_, buf, sizeof buf);
    // A completely filled buffer may leave bytes behind, so only a shorter read ends the loop.
    if (n == static_cast<ssize_t>(sizeof buf)) continue;
    if (n >= 0) return;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EINPROGRESS || e == 0) return;
    throw EWaiterErrorWritePipe(SysErrorTextA(e));
  }
}

TWaiter2LinuxPipe::TWaiter2LinuxPipe(uint32_t maxResources)
    : TWaiter2Pipe(maxResources), epoll_(maxResources) {
  epoll_.Add(WakeHandle(), EPOLLIN, WakeResource());
}

void TWaiter2LinuxPipe::SetEvents(TWaiter2Resource* resource, uint8_t mask) {
  epoll_.SetEvents(resource, mask);
}

void TWaiter2LinuxPipe::Unregistering(int32_t index) {
  TWaiter2Resource* r = Resource(index);
  if (r != nullptr) epoll_.Remove(r->Handle);
}

uint8_t TWaiter2LinuxPipe::Wait(const TWaiter2WaitParams& params) {
  CheckTimeout(params.TimeoutMs);
  TInWaitGuard guard(*this);
  const uint8_t result = epoll_.WaitAndDispatch(params, WakeResource(), lastError_);
  if (result == kWaitSignaled) ClearSignal();
  return result;
}
