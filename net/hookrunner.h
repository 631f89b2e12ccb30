#pragma once
// TZOLHookRunner: starts hook programs (run without waiting for their end)
// from a bounded queue, at most a few at a time, on its own worker thread.
// A burst of events (a message flood) cannot start an unbounded number of
// processes: jobs wait in the queue while the limit is reached, and a job
// that finds the queue full is dropped and counted for the owner's log.
// Arguments go to the program as they are (no shell).
//
// Threads: Push, TakeDropped and PopError run on the owner's thread; the
// worker starts the programs, polls the running ones (every 20 ms while any
// runs, else it sleeps until a push) and reaps them. Terminate stops
// starting programs; the ones running are left to end on their own.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/fifo.h"
#include "base/thread.h"
#include "net/waiter.h"

class TZOLHookRunner : public TWorkerThread {
 public:
  static constexpr int32_t kDefaultQueueMax = 32;
  static constexpr int32_t kDefaultConcurrency = 2;

  explicit TZOLHookRunner(int32_t queueMax = kDefaultQueueMax, int32_t concurrency = kDefaultConcurrency);
  // Terminates and waits for the thread; queued jobs are dropped.
  ~TZOLHookRunner() override;

  // Queues one run of program with the arguments (at most 10); false, and
  // the job counted as dropped, when the queue is full.
  bool Push(std::u16string program, std::vector<std::u16string> args);
  // The jobs dropped since the last call.
  uint32_t TakeDropped() noexcept { return dropped_.exchange(0); }
  // The next start failure as "Error of execiting ..." text; false when none.
  bool PopError(std::u16string& text) { return errors_.PopText(text); }
  // The most programs that ever ran at once.
  int32_t MostRunning() const noexcept { return mostRunning_.load(); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

 private:
  struct TJob {
    std::u16string program;
    std::vector<std::u16string> args;
  };
  void Reap();
  void StartQueued();

  const size_t queueMax_;
  const size_t concurrency_;
  TWaiter2Socket waiter_{0};
  std::mutex lock_;  // the queue
  std::deque<TJob> queue_;
  std::vector<pid_t> running_;  // worker thread only
  TFifoStringThreadSafeU errors_{16};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<int32_t> mostRunning_{0};
};
