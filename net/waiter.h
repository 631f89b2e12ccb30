#pragma once
// The wait facility every worker thread sleeps on. A waiter owns a table of
// registered descriptors ("resources") and one wake-up descriptor at index 0;
// Wait blocks in one epoll_wait until a watched descriptor is ready, Signal
// is called from another thread, or the time-out runs out.
//
// Threads: a waiter belongs to the thread that owns it. Register, Unregister,
// SetEvents, Wait, Sleep and ClearSignal run only there, without locks;
// Signal may be called from any thread at any time, also before a Wait.
#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

// Event mask bits of a resource.
constexpr uint8_t kWaitRead = 1;    // readable (EPOLLIN)
constexpr uint8_t kWaitWrite = 2;   // writable (EPOLLOUT)
constexpr uint8_t kWaitRead2 = 4;   // second read-type bit (EPOLLIN)
constexpr uint8_t kWaitWrite2 = 8;  // second write-type bit; a pending async connect (EPOLLOUT)

// Wait results.
constexpr uint8_t kWaitTimedOut = 0;
constexpr uint8_t kWaitEvents = 1;
constexpr uint8_t kWaitSignaled = 2;
constexpr uint8_t kWaitError = 3;

// Time-outs: all 32 bits set waits without limit; any other value must be
// at most kWaitMaxTimeoutMs (23 h 59 min 50 s).
constexpr uint32_t kWaitInfinite = 0xFFFFFFFFu;
constexpr uint32_t kWaitMaxTimeoutMs = 86390000u;

// Turns a remaining time computed by a caller (time-out minus elapsed, which
// may have gone negative) into a wait time-out: negative gives 0, values
// beyond the largest allowed time-out give that time-out.
constexpr uint32_t WaitMsFromRemaining(int64_t remainingMs) noexcept {
  if (remainingMs <= 0) return 0;
  if (remainingMs > static_cast<int64_t>(kWaitMaxTimeoutMs)) return kWaitMaxTimeoutMs;
  return static_cast<uint32_t>(remainingMs);
}

class EWaiterException : public Exception {
 public:
  using Exception::Exception;
};
class EWaiterTooLargeTime : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterRegisterNotAllowed : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterNoFreeResources : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterTooManyResources : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterErrorEpollCreate : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterErrorEpollCtl : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterErrorCreatePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
class EWaiterErrorWritePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

// One registered descriptor. Allocated and freed by the waiter.
struct TWaiter2Resource {
  void* Owner = nullptr;   // the registering object; never used by the waiter
  int32_t Handle = -1;     // the descriptor
  int32_t Index = 0;       // position in the waiter's table, kept current
  uint8_t Skip = 0;        // set by an event handler to stop further dispatch in this Wait
  uint8_t Mask = 0;        // the event mask asked for with SetEvents
  uint32_t EpollMask = 0;  // the epoll set currently registered (0 = not in the set)
  uint8_t OwnerFlag = 0;   // free for the owner (the command thread keeps its close flag here)
};

struct TWaiter2EventInfo {
  TWaiter2Resource* Resource = nullptr;
  void* Data = nullptr;    // from the wait parameters
  int32_t Pass = 0;        // passes still to come after this one
  int32_t Passes = 1;
  uint8_t Events = 0;      // the part of the resource's Mask that occurred
};

using TWaiter2Proc = void (*)(TWaiter2EventInfo* info);

struct TWaiter2WaitParams {
  // Called once when the wait returns with events, before any dispatch.
  TWaiter2Proc OnReady = nullptr;
  // Called for each reported resource whose Skip is 0.
  TWaiter2Proc OnEvent = nullptr;
  void* Data = nullptr;
  uint32_t TimeoutMs = kWaitInfinite;
  int32_t Passes = 1;
};

class TWaiter2Base {
 public:
  static constexpr uint32_t kCapacity = 1000000;

  // Room for maxResources descriptors (clamped to 0..kCapacity) besides the wake-up.
  explicit TWaiter2Base(uint32_t maxResources);
  TWaiter2Base(const TWaiter2Base&) = delete;
  TWaiter2Base& operator=(const TWaiter2Base&) = delete;
  virtual ~TWaiter2Base();

  // Appends a resource (not yet watched: call SetEvents). Throws
  // EWaiterRegisterNotAllowed during Wait, EWaiterNoFreeResources when full.
  TWaiter2Resource* Register(void* owner, int32_t handle);
  // Removes and frees the resource; later ones move down one place.
  void Unregister(TWaiter2Resource* resource);
  // Interruptible sleep on a waiter with no descriptors besides the wake-up:
  // 0 time ran out, 2 woken, 3 error. Throws EWaiterTooManyResources otherwise.
  uint8_t Sleep(uint32_t ms);

  // Watches the resource for the mask's events; 0 stops watching it.
  virtual void SetEvents(TWaiter2Resource* resource, uint8_t mask) = 0;
  // Waits once; result kWaitTimedOut, kWaitEvents, kWaitSignaled or kWaitError.
  virtual uint8_t Wait(const TWaiter2WaitParams& params) = 0;
  // Wakes a Wait, now or the next one; safe from any thread.
  virtual void Signal() = 0;
  // Discards a pending wake-up.
  virtual void ClearSignal() = 0;

  uint32_t MaxResources() const noexcept { return maxResources_; }
  int32_t LastIndex() const noexcept { return lastIndex_; }
  int LastError() const noexcept { return lastError_; }
  bool InWait() const noexcept { return inWait_; }
  // The resource at a table index (0 is the wake-up), nullptr past LastIndex.
  TWaiter2Resource* Resource(int32_t index) const noexcept;

 protected:
  virtual void Registered(TWaiter2Resource* resource) {}
  virtual void Unregistering(int32_t index) {}
  virtual void Moved(int32_t index) {}
  virtual void Unregistered(int32_t index) {}

  // Throws EWaiterTooLargeTime for a time-out that is neither infinite nor allowed.
  static void CheckTimeout(uint32_t timeoutMs);

  // Sets InWait for its lifetime.
  class TInWaitGuard {
   public:
    explicit TInWaitGuard(TWaiter2Base& w) noexcept : w_(w) { w_.inWait_ = true; }
    ~TInWaitGuard() { w_.inWait_ = false; }
    TInWaitGuard(const TInWaitGuard&) = delete;
    TInWaitGuard& operator=(const TInWaitGuard&) = delete;

   private:
    TWaiter2Base& w_;
  };

  int lastError_ = 0;

 private:
  uint32_t maxResources_;
  int32_t lastIndex_ = -1;
  std::vector<std::unique_ptr<TWaiter2Resource>> resources_;
  bool inWait_ = false;
};

// An epoll set with its event array: the common machinery of the Linux
// waiters. The resource pointer travels in the event's 64-bit data pointer.
class TEpollSet {
 public:
  // Event array of 2 * (maxResources + 1); throws EWaiterErrorEpollCreate.
  explicit TEpollSet(uint32_t maxResources);
  TEpollSet(const TEpollSet&) = delete;
  TEpollSet& operator=(const TEpollSet&) = delete;
  ~TEpollSet();

  // Adds a descriptor with the given epoll events; throws EWaiterErrorEpollCtl.
  void Add(int fd, uint32_t events, TWaiter2Resource* resource);
  // Applies a resource's new mask to the set (level-triggered).
  void SetEvents(TWaiter2Resource* resource, uint8_t mask);
  // Removes a descriptor; failures are ignored.
  void Remove(int fd) noexcept;
  // One epoll_wait (EINTR retried with the full time-out) and the dispatch of
  // the events. Returns kWaitTimedOut, kWaitEvents, kWaitError (errno in
  // lastError) or kWaitSignaled when `wake` was among the events; the caller
  // consumes the wake-up. An exception from a handler passes on; WakeSeen
  // then tells whether the wake-up was among the events.
  uint8_t WaitAndDispatch(const TWaiter2WaitParams& params, const TWaiter2Resource* wake,
                          int& lastError);
  // Whether the last WaitAndDispatch saw the wake-up descriptor.
  bool WakeSeen() const noexcept { return wakeSeen_; }
  int Fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::vector<epoll_event> events_;
  bool wakeSeen_ = false;
};

// The waiter woken through an eventfd.
class TWaiter2LinuxEventfd : public TWaiter2Base {
 public:
  // Throws EWaiterErrorEpollCreate or EWaiterErrorEpollCtl.
  explicit TWaiter2LinuxEventfd(uint32_t maxResources);
  ~TWaiter2LinuxEventfd() override;

  void SetEvents(TWaiter2Resource* resource, uint8_t mask) override;
  uint8_t Wait(const TWaiter2WaitParams& params) override;
  void Signal() override;
  void ClearSignal() override;

 protected:
  void Unregistering(int32_t index) override;

 private:
  TEpollSet epoll_;
  int eventFd_ = -1;
  TWaiter2Resource* wakeResource_ = nullptr;
};

// The waiter that the rest of the program creates.
class TWaiter2Socket : public TWaiter2LinuxEventfd {
 public:
  using TWaiter2LinuxEventfd::TWaiter2LinuxEventfd;
};

