#include "radio/pttguard.h"

#include <chrono>
#include <exception>

#include "base/numbers.h"
#include "base/utf8.h"
#include "net/tick.h"
#include "radio/signaler.h"

namespace {

uint32_t Passes(uint64_t pass) noexcept { return static_cast<uint32_t>(pass >> 32); }
uint32_t PassTick(uint64_t pass) noexcept { return static_cast<uint32_t>(pass); }

}  // namespace

TZOLPttGuard::TZOLPttGuard(TZOLSignaler& signaler) : TWorkerThread("pttguard"), signaler_(signaler), clock_(GetTickMs) {
  signaler_.SetPttKeyedHandler([this] { WakeUp(); });
}

TZOLPttGuard::~TZOLPttGuard() {
  Stop();
  signaler_.SetPttKeyedHandler(nullptr);
}

void TZOLPttGuard::SetClock(std::function<uint32_t()> clock) { clock_ = clock ? std::move(clock) : GetTickMs; }

void TZOLPttGuard::PassDone() noexcept {
  // Only the manager thread stamps, so the count needs no read-modify-write;
  // it skips 0, which means "no pass yet".
  uint32_t passes = Passes(pass_.load(std::memory_order_relaxed)) + 1;
  if (passes == 0) passes = 1;
  pass_.store((static_cast<uint64_t>(passes) << 32) | clock_(), std::memory_order_release);
}

void TZOLPttGuard::Stop() noexcept {
  Terminate();
  WaitFor();
}

void TZOLPttGuard::WakeUp() noexcept {
  { std::lock_guard<std::mutex> g(waitLock_); }
  wake_.notify_all();
}

void TZOLPttGuard::Execute() {
  startTick_ = clock_();
  while (!Terminated()) {
    // Read before the look: a PTT keyed after it is looked at again at
    // once, as the write that keyed it woke nobody yet.
    const bool keyedAtLook = signaler_.WrittenValue(ZOL_LINE_PTT) != 0;
    try {
      Check();
    } catch (const std::exception& e) {
      Report(u"ERROR: RADIO: PTT guard: " + DecodeUtf8(e.what()));
    } catch (...) {
      Report(u"ERROR: RADIO: PTT guard: unknown error");
    }
    checks_.fetch_add(1, std::memory_order_release);
    std::unique_lock<std::mutex> g(waitLock_);
    // Released PTT needs no look until a write keys it: that write wakes
    // the guard (the value is read under the wait's lock, which the wake
    // takes after the write, so none is missed).
    const auto keyed = [this] { return signaler_.WrittenValue(ZOL_LINE_PTT) != 0; };
    if (keyed()) {
      if (keyedAtLook) wake_.wait_for(g, std::chrono::milliseconds(checkMs_), [this] { return Terminated(); });
    } else {
      wake_.wait(g, [&] { return Terminated() || keyed(); });
    }
  }
}

void TZOLPttGuard::Check() {
  // The pass is read before the clock, so a pass stamped meanwhile is never
  // younger than now (and a clock that goes back reads as no stall).
  const uint64_t pass = pass_.load(std::memory_order_acquire);
  const uint32_t passes = Passes(pass);
  const int32_t age = static_cast<int32_t>(TickDiff(passes == 0 ? startTick_ : PassTick(pass), clock_()));
  if (waitRun_) {
    if (passes == tripPasses_) return;
    waitRun_ = false;
  }
  if (age < static_cast<int64_t>(stallMs_) || signaler_.WrittenValue(ZOL_LINE_PTT) == 0) return;

  std::unique_lock<TZOLSignaler::TMutex> hold = signaler_.TryHold(std::chrono::milliseconds(kLockWaitMs));
  if (!hold.owns_lock()) {
    if (busyReported_ && busyPasses_ == passes) return;
    busyReported_ = true;
    busyPasses_ = passes;
    Report(u"WARNING: RADIO: PTT guard: the radio lines are busy, PTT not released yet; the manager has not run for " +
           IntToStrW(age) + u" ms");
    return;
  }
  // Settled under the lock: the manager may have released it just now.
  if (signaler_.WrittenValue(ZOL_LINE_PTT) == 0) return;
  const uint32_t tick = GetTickMs();
  // Tripped, then counted, then written: whoever sees the lines released by
  // it sees the count, and whoever sees the count sees the trip; a manager
  // that takes the trip at once writes its lines back only after these
  // writes, behind the lock held here.
  tripped_.store(true, std::memory_order_release);
  releases_.fetch_add(1, std::memory_order_acq_rel);
  signaler_.WriteLine(ZOL_LINE_PTT, 0, tick);
  signaler_.WriteLine(ZOL_LINE_LIGHT, 0, tick);
  hold.unlock();
  waitRun_ = true;
  tripPasses_ = passes;
  Report(u"WARNING: RADIO: PTT released: the manager has not run for " + IntToStrW(age) + u" ms");
}

void TZOLPttGuard::Report(const std::u16string& text) {
  if (!OnReport) return;
  try {
    OnReport(text);
  } catch (...) {
    // A report that fails must not end the guard.
  }
}
