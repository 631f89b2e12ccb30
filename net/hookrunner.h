#pragma once
// TZOLHookRunner: starts hook programs (run without waiting for their end)
// from a bounded queue, at most a few at a time, on its own worker thread.
// A burst of events (a message flood) cannot start an unbounded number of
// processes: jobs wait in the queue while the limit is reached, and a job
// that finds the queue full is dropped and counted for the owner's log.
// A hook that never ends cannot hold its slot for ever either: each run
// leads its own process group and has a time limit, after which the group
// gets SIGTERM and, KillGraceMs later, SIGKILL. When the runner is
// terminated, queued jobs are dropped (and counted) and hooks still running get the same
// end after StopGraceMs, so none outlives it.
// Arguments go to the program as they are (no shell).
//
// Threads: Push, TakeDropped and PopReport run on the owner's thread; the
// worker starts the programs, polls the running ones (every 20 ms while any
// runs, else it sleeps until a push), signals and reaps them, and queues the
// lines to log (OnReport tells the owner). Terminate + WaitFor block until
// every hook it started has ended (bounded by the graces above).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/fifo.h"
#include "base/thread.h"
#include "net/tick.h"
#include "net/waiter.h"

class TZOLHookRunner : public TWorkerThread {
 public:
  static constexpr int32_t kDefaultQueueMax = 32;
  static constexpr int32_t kDefaultConcurrency = 2;
  static constexpr uint32_t kDefaultRunLimitMs = 60000;
  static constexpr uint32_t kDefaultKillGraceMs = 2000;
  static constexpr uint32_t kDefaultStopGraceMs = 1000;

  explicit TZOLHookRunner(int32_t queueMax = kDefaultQueueMax, int32_t concurrency = kDefaultConcurrency);
  // Terminates and waits for the thread: queued jobs are dropped, running
  // hooks ended as described above.
  ~TZOLHookRunner() override;

  // Set before Start(): how long one run may last, how long a group has
  // between SIGTERM and SIGKILL, and how long running hooks may go on once
  // the runner is terminated.
  uint32_t RunLimitMs = kDefaultRunLimitMs;
  uint32_t KillGraceMs = kDefaultKillGraceMs;
  uint32_t StopGraceMs = kDefaultStopGraceMs;
  // Set before Start(): the tick those times are measured with (called on
  // the worker thread).
  std::function<uint32_t()> Clock = GetTickMs;
  // Set before Start(), fired on the worker thread after a line was queued
  // for PopReport; it must not block (the owner only wakes its thread).
  std::function<void()> OnReport;

  // Queues one run of program with the arguments (at most 10); false, and
  // the job counted as dropped, when the queue is full. startLine (when not
  // empty) is reported once the program has really started.
  bool Push(std::u16string program, std::vector<std::u16string> args, std::u16string startLine = {});
  // The jobs dropped since the last call: those that found the queue full,
  // and those still queued when the runner was terminated.
  uint32_t TakeDropped() noexcept { return dropped_.exchange(0); }
  // The next line to log: a start line, "ERROR: EXEC: " and the start
  // failure, or the one line on a hook ended by its time limit ("ERROR:
  // EXEC: ") or by the stop ("WARNING: EXEC: "); false when none.
  bool PopReport(std::u16string& text) { return reports_.PopText(text); }
  // The most programs that ever ran at once.
  int32_t MostRunning() const noexcept { return mostRunning_.load(); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

 private:
  struct TJob {
    std::u16string program;
    std::vector<std::u16string> args;
    std::u16string startLine;
  };
  // One started hook: its process (the leader of its group) and how far its
  // end has gone (0 running, 1 SIGTERM sent, 2 SIGKILL sent).
  struct TRun {
    pid_t pid = 0;
    std::u16string program;
    uint32_t started = 0;
    uint32_t signalled = 0;  // tick of the last signal
    uint8_t stage = 0;
  };
  void Reap();
  void StartQueued();
  // Ends the runs past their time limit or, once stopping, past the stop
  // grace; a run that SIGKILL has not ended within KillGraceMs is forgotten
  // when stopping (it cannot hold the owner's stop).
  void EndOverdue(uint32_t now, bool stopping, uint32_t stopTick);
  void Report(std::u16string text);

  const size_t queueMax_;
  const size_t concurrency_;
  TWaiter2Socket waiter_{0};
  std::mutex lock_;  // the queue
  std::deque<TJob> queue_;
  std::vector<TRun> running_;  // worker thread only
  TFifoStringThreadSafeU reports_{16};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<int32_t> mostRunning_{0};
};
