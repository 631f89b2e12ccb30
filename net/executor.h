#pragma once
// TZOLExecutorProcess: runs announcement scripts whose printed output the
// client needs, one job at a time, on its own worker thread. Each job gets a
// private directory (mode 0700, made anew and removed after the job) holding
// the names of its input and output files; the script runs with the
// arguments: input file, output file, configuration file name, the client's
// process id, the first argument and, when not empty, the second. When it
// has ended, the non-empty trimmed lines of its output file are handed over
// through a thread-safe FIFO.
//
// Threads: Start, Cancel and PopOutputLine run on the owner's (manager)
// thread; the job and the events run on the executor thread, which sleeps on
// its waiter and polls the running script. A script that never ends holds
// the executor, not the client: once terminated, the executor kills the
// job's process group after StopGraceMs and ends.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/fifo.h"
#include "base/thread.h"
#include "net/waiter.h"

class TZOLExecutorProcess : public TWorkerThread {
 public:
  static constexpr uint32_t kDefaultStopGraceMs = 1500;

  TZOLExecutorProcess();
  // Terminates, waits for the thread (a running job is killed after the
  // grace time), then frees everything.
  ~TZOLExecutorProcess() override;

  // Set by the owner before Start(): passed to every script, and the
  // directory under which a job's private directory is made when the job
  // names none. Neither changes once the thread runs: each job carries its
  // own directory.
  std::u16string ConfigFileName;
  std::u16string TempDir;
  uint32_t StopGraceMs = kDefaultStopGraceMs;

  // Events, set before Start(), fired on the executor thread.
  std::function<void()> OnOutput;                      // lines are ready
  std::function<void(const std::u16string&)> OnError;  // "Busy", exec or loop errors
  std::function<void(const std::u16string&)> OnLog;    // the program line of each job that started

  // Start() without arguments starts the thread.
  using TWorkerThread::Start;
  // Hands over one job, whose private directory is made under tempDir (empty:
  // TempDir). Throws Exception "Busy" while a job is pending or runs.
  void Start(std::u16string program, std::u16string firstArg, std::u16string secondArg,
             std::u16string tempDir = std::u16string());
  // The next output line; false when none is left.
  bool PopOutputLine(std::u16string& line) { return output_.PopText(line); }
  // The running job's output will be discarded (the script still runs to its end).
  void Cancel() noexcept;
  // Asks the thread to end and wakes it; never blocks.
  void TerminateAndWake() noexcept { Terminate(); }

  bool Busy() const noexcept { return busy_.load(std::memory_order_acquire); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

 private:
  struct TJob {
    std::u16string program, firstArg, secondArg, tempDir;
  };
  // Runs one job; true when it left lines in the output FIFO.
  bool RunJob(const TJob& job);
  // Waits for the script, killing its group once terminated past the grace time.
  void WaitForScript(pid_t pid);
  void ReadOutput(const std::string& path);
  void Error(const std::u16string& text);

  TWaiter2Socket waiter_{0};
  TFifoStringThreadSafeU output_{32};
  std::mutex jobLock_;
  TJob job_;
  std::u16string errorText_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancel_{false};
  uint32_t jobCounter_ = 0;
};
