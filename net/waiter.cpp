/*
 * Runs a thread's event loop over epoll: registered descriptors live in a gapless table, and one
 * wait collects the ready ones and hands them to the caller's callbacks. Register creates an
 * entry, SetEvents puts its descriptor into the epoll set, Wait dispatches, and Unregister takes
 * it out of both. Epoll carries the raw entry pointer, so an entry must leave the set before it is
 * freed. For the same reason Register and Unregister are barred while handlers run: the event
 * array still points at the entries.
 */
#include "net/waiter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/fileops.h"

// ---------------------------------------------------------------------------
// TWaiter2Base

TWaiter2Base::TWaiter2Base(uint32_t maxResources)
    : maxResources_(std::min(maxResources, kCapacity)), resources_(maxResources_ + 1) {}

TWaiter2Base::~TWaiter2Base() = default;

TWaiter2Resource* TWaiter2Base::Register(void* owner, int32_t handle) {
  if (inWait_)
    throw EWaiterRegisterNotAllowed(
        "Register on unregister operations are not allowed during event handling");
  // Index 0 goes to the wake-up, so the last usable index equals maxResources_: with 2, indexes 0,
  // 1 and 2 are given out and the next call, 3 > 2, throws.
  if (static_cast<int64_t>(lastIndex_) + 1 > static_cast<int64_t>(maxResources_))
    throw EWaiterNoFreeResources("No free wait resources");
  auto r = std::make_unique<TWaiter2Resource>();
  r->Owner = owner;
  r->Handle = handle;
  r->Index = lastIndex_ + 1;
  // Runs before the table is touched: if the hook throws, the entry is freed and lastIndex_ stays
  // as it was.
  Registered(r.get());
  TWaiter2Resource* p = r.get();
  resources_[static_cast<size_t>(p->Index)] = std::move(r);
  lastIndex_ = p->Index;
  return p;
}

void TWaiter2Base::Unregister(TWaiter2Resource* resource) {
  if (inWait_)
    throw EWaiterRegisterNotAllowed(
        "Register on unregister operations are not allowed during event handling");
  if (resource == nullptr) return;
  const int32_t i = resource->Index;
  if (i < 0 || i > lastIndex_ || resources_[static_cast<size_t>(i)].get() != resource) return;
  // Must come before the reset: the eventfd waiter's hook looks the entry up by index and needs
  // its Handle to take it out of epoll.
  Unregistering(i);
  resources_[static_cast<size_t>(i)].reset();
  // Closes the gap so that indexes stay contiguous: removing 1 from 0..3 moves 2 to 1 and 3 to 2,
  // and Unregistered then gets 3. Only the owning pointers move, so the entry addresses held by
  // epoll and by callers stay valid.
  for (int32_t j = i + 1; j <= lastIndex_; ++j) {
    resources_[static_cast<size_t>(j - 1)] = std::move(resources_[static_cast<size_t>(j)]);
    resources_[static_cast<size_t>(j - 1)]->Index = j - 1;
    Moved(j - 1);
  }
  const int32_t freed = lastIndex_;
  --lastIndex_;
  resources_[static_cast<size_t>(freed)].reset();
  Unregistered(freed);
}

TWaiter2Resource* TWaiter2Base::Resource(int32_t index) const noexcept {
  if (index < 0 || index > lastIndex_) return nullptr;
  return resources_[static_cast<size_t>(index)].get();
}

uint8_t TWaiter2Base::Sleep(uint32_t ms) {
  if (lastIndex_ > 0) throw EWaiterTooManyResources("Too many resources");
  TWaiter2WaitParams p;
  p.TimeoutMs = ms;
  return Wait(p);
}

void TWaiter2Base::CheckTimeout(uint32_t timeoutMs) {
  // The infinite value is also the largest 32-bit number, so it has to be let through before the
  // size test.
  if (timeoutMs != kWaitInfinite && timeoutMs > kWaitMaxTimeoutMs) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Timeout is too large: %u", timeoutMs);
    throw EWaiterTooLargeTime(buf);
  }
}

// ---------------------------------------------------------------------------
// TEpollSet

TEpollSet::TEpollSet(uint32_t maxResources)
    : events_(2 * (static_cast<size_t>(std::min(maxResources, TWaiter2Base::kCapacity)) + 1)) {
  fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (fd_ < 0) throw EWaiterErrorEpollCreate(SysErrorTextA(errno));
}

TEpollSet::~TEpollSet() {
  if (fd_ >= 0) close(fd_);
}

void TEpollSet::Add(int fd, uint32_t events, TWaiter2Resource* resource) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = resource;
  if (epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) != 0) throw EWaiterErrorEpollCtl(SysErrorTextA(errno));
}

// Unregister comes here even for a resource that was never watched; epoll then reports an unknown
// descriptor, which is harmless.
void TEpollSet::Remove(int fd) noexcept {
  epoll_event ev{};
  epoll_ctl(fd_, EPOLL_CTL_DEL, fd, &ev);
}

void TEpollSet::SetEvents(TWaiter2Resource* resource, uint8_t mask) {
  if (mask == resource->Mask) return;
  resource->Mask = mask;
  uint32_t set = 0;
  if (mask & (kWaitWrite | kWaitWrite2)) set |= EPOLLOUT;
  if (mask & (kWaitRead | kWaitRead2)) set |= EPOLLIN;
  if (set != 0) {
    epoll_event ev{};
    ev.events = set;
    ev.data.ptr = resource;
    int rc = 0;
    // Skips the system call when the epoll set stays the same: going from mask 1 to 5 is EPOLLIN
    // both times, and only Mask changes, which the dispatch uses to choose the reported bits.
    if (resource->EpollMask == 0)
      rc = epoll_ctl(fd_, EPOLL_CTL_ADD, resource->Handle, &ev);
    else if (resource->EpollMask != set)
      rc = epoll_ctl(fd_, EPOLL_CTL_MOD, resource->Handle, &ev);
    if (rc != 0) throw EWaiterErrorEpollCtl(SysErrorTextA(errno));
  } else if (resource->EpollMask != 0) {
    Remove(resource->Handle);
  }
  resource->EpollMask = set;
}

uint8_t TEpollSet::WaitAndDispatch(const TWaiter2WaitParams& params, const TWaiter2Resource* wake,
                                   int& lastError) {
  // kWaitInfinite is -1 as a signed time-out; every other value fits an int.
  const int timeout = params.TimeoutMs == kWaitInfinite ? -1 : static_cast<int>(params.TimeoutMs);
  const int maxEvents = static_cast<int>(std::min<size_t>(events_.size(), INT_MAX));
  wakeSeen_ = false;
  int n;
  for (;;) {
    n = epoll_wait(fd_, events_.data(), maxEvents, timeout);
    if (n >= 0) break;
    if (errno != EINTR) {
      lastError = errno;
      return kWaitError;
    }
  }
  if (n == 0) return kWaitTimedOut;
  // Known before any handler runs, so that a handler that throws cannot hide it.
  for (int k = 0; k < n; ++k)
    if (events_[static_cast<size_t>(k)].data.ptr == wake) wakeSeen_ = true;

  TWaiter2EventInfo info;
  info.Data = params.Data;
  info.Passes = params.Passes;
  info.Pass = params.Passes - 1;
  if (params.OnReady) params.OnReady(&info);

  if (params.OnEvent) {
    // Each pass walks the whole event list, counting down: Passes = 2 gives pass 1 for all
    // resources, then pass 0. Skip is read anew each time, so a handler can silence a resource for
    // the rest.
    for (int32_t p = params.Passes - 1; p >= 0; --p) {
      for (int k = 0; k < n; ++k) {
        auto* r = static_cast<TWaiter2Resource*>(events_[static_cast<size_t>(k)].data.ptr);
        if (r == wake || r->Skip != 0) continue;
        const uint32_t happened = events_[static_cast<size_t>(k)].events;
        uint8_t e = 0;
        if (happened & EPOLLOUT) e |= r->Mask & (kWaitWrite | kWaitWrite2);
        // Everything besides EPOLLOUT counts as readable, including EPOLLERR and EPOLLHUP, which
        // epoll reports unasked. A resource with mask 2 that gets EPOLLERR alone is still
        // dispatched, with Events 0.
        if (happened & ~static_cast<uint32_t>(EPOLLOUT)) e |= r->Mask & (kWaitRead | kWaitRead2);
        info.Resource = r;
        info.Pass = p;
        info.Events = e;
        params.OnEvent(&info);
      }
    }
  }
  return wakeSeen_ ? kWaitSignaled : kWaitEvents;
}

// ---------------------------------------------------------------------------
// TWaiter2LinuxEventfd

TWaiter2LinuxEventfd::TWaiter2LinuxEventfd(uint32_t maxResources)
    : TWaiter2Base(maxResources), epoll_(maxResources) {
  eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (eventFd_ < 0) throw EWaiterErrorEpollCreate(SysErrorTextA(errno));
  try {
    wakeResource_ = Register(nullptr, eventFd_);
    epoll_.Add(eventFd_, EPOLLIN | EPOLLET, wakeResource_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    close(eventFd_);
    eventFd_ = -1;
    throw;
  }
}

TWaiter2LinuxEventfd::~TWaiter2LinuxEventfd() {
  if (eventFd_ >= 0) close(eventFd_);
  eventFd_ = -1;
}

void TWaiter2LinuxEventfd::SetEvents(TWaiter2Resource* resource, uint8_t mask) {
  epoll_.SetEvents(resource, mask);
}

void TWaiter2LinuxEventfd::Unregistering(int32_t index) {
  TWaiter2Resource* r = Resource(index);
  if (r != nullptr) epoll_.Remove(r->Handle);
}

uint8_t TWaiter2LinuxEventfd::Wait(const TWaiter2WaitParams& params) {
  CheckTimeout(params.TimeoutMs);
  TInWaitGuard guard(*this);
  uint8_t result;
  try {
    result = epoll_.WaitAndDispatch(params, wakeResource_, lastError_);
  } catch (...) {
    // The edge-triggered wake-up was taken from the kernel but not consumed:
    // post it again, or the next Wait would never see it.
    if (epoll_.WakeSeen()) Signal();
    throw;
  }
  // One read also swallows signals that arrived while the handlers ran, so a caller must look for
  // queued work after Wait returns, not before.
  if (result == kWaitSignaled) ClearSignal();
  return result;
}

// Adds one to the eventfd counter, so signals pile up into a single wake-up. At the counter's
// maximum the non-blocking write fails, but then a wake-up is pending anyway.
void TWaiter2LinuxEventfd::Signal() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t rc = write(eventFd_, &one, sizeof one);
}

void TWaiter2LinuxEventfd::ClearSignal() {
  uint64_t value = 0;
  [[maybe_unused]] ssize_t rc = read(eventFd_, &value, sizeof value);
}
