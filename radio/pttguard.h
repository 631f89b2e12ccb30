#pragma once
// TZOLPttGuard: the transmitter's safety net outside the manager thread. Its
// own worker thread looks at one signaler a few times a second while the PTT
// line's written value is keyed, and sleeps while it is not (the write that
// keys PTT wakes it, so an idle client pays nothing for the guard); when PTT
// is keyed and the manager thread has not finished a pass for the stall
// time, it writes PTT 0 and LIGHT 0 through the signaler, reports one line
// and marks itself tripped. It acts again only after the manager has run
// again and then stalls anew with PTT keyed.
//
// Threads: the owner sets the fields and the times, then Start(); the manager
// thread calls PassDone and TakeTripped (atomics, never block). The guard's
// thread takes the signaler's lock only through a bounded try (the manager may
// be stuck inside a driver call holding it) and tries again at the next
// check; holding it, it blocks only on the PTT and LIGHT drivers' own writes.
// OnReport runs on the guard's thread, outside the signaler's lock. The guard
// owns the signaler's PTT keyed handler from construction to destruction.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/thread.h"

class TZOLSignaler;

class TZOLPttGuard : public TWorkerThread {
 public:
  static constexpr uint32_t kDefaultStallMs = 3000;
  static constexpr uint32_t kDefaultCheckMs = 250;
  // How long one check waits for the signaler's lock.
  static constexpr uint32_t kLockWaitMs = 100;

  // The signaler is not owned and must outlive the guard.
  explicit TZOLPttGuard(TZOLSignaler& signaler);
  ~TZOLPttGuard() override;

  // Times and clock, set before Start(): the stall that releases PTT (it must
  // exceed the manager's longest wait between passes), the pause between
  // checks (both at least 1 ms), and the millisecond clock the stall is
  // measured with (GetTickMs unless set; called on the manager's and the
  // guard's threads, must not throw). Before the first pass the stall counts
  // from the guard's start.
  void SetStallMs(uint32_t ms) noexcept { stallMs_ = ms > 0 ? ms : 1; }
  void SetCheckMs(uint32_t ms) noexcept { checkMs_ = ms > 0 ? ms : 1; }
  void SetClock(std::function<uint32_t()> clock);

  // Manager thread, at the end of every pass: stamps the pass; never blocks.
  void PassDone() noexcept;
  // Manager thread: true once after each release (the manager then writes
  // its lines again as its own state needs). A release is marked tripped
  // before it is counted and before it writes the lines, under the
  // signaler's lock: whoever sees the count sees the trip (or its taking),
  // and lines written back after the trip is taken wait for the release's.
  bool TakeTripped() noexcept { return tripped_.exchange(false, std::memory_order_acq_rel); }
  // The passes stamped so far (any thread).
  uint32_t PassesDone() const noexcept { return static_cast<uint32_t>(pass_.load(std::memory_order_acquire) >> 32); }
  // Terminate, wake and join; returns within one check (a bounded lock try,
  // or the PTT and LIGHT writes of a release under way).
  void Stop() noexcept;

  // Checks completed so far (lets a test wait for the guard to have looked;
  // none come while PTT is released).
  uint32_t Checks() const noexcept { return checks_.load(std::memory_order_acquire); }
  // Releases so far, counted before the lines are written (any thread).
  uint32_t Releases() const noexcept { return releases_.load(std::memory_order_acquire); }
  uint32_t StallMs() const noexcept { return stallMs_; }

  // One line per release, and at most one per stall while the signaler stays
  // busy; set before Start(), runs on the guard's thread.
  std::function<void(const std::u16string& text)> OnReport;

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  // One look: releases PTT when it is keyed and the manager stalled.
  void Check();
  void Report(const std::u16string& text);

  TZOLSignaler& signaler_;
  uint32_t stallMs_ = kDefaultStallMs;
  uint32_t checkMs_ = kDefaultCheckMs;
  std::function<uint32_t()> clock_;
  // The passes so far (high 32 bits) and the tick of the latest (low 32).
  std::atomic<uint64_t> pass_{0};
  std::atomic<bool> tripped_{false};
  std::atomic<uint32_t> checks_{0};
  std::atomic<uint32_t> releases_{0};
  std::mutex waitLock_;
  std::condition_variable wake_;
  // The guard thread's own: when it started, the pass count of the latest
  // release (none acts again until it changes), and the pass count of the
  // stall for which the busy signaler was reported.
  uint32_t startTick_ = 0;
  bool waitRun_ = false;
  uint32_t tripPasses_ = 0;
  bool busyReported_ = false;
  uint32_t busyPasses_ = 0;
};
