#pragma once
// TWorkerThread: the base of every worker thread. Owns one pthread with a
// 4 MiB stack. The owner constructs the object, wires its events, then calls
// Start(); Execute() runs on the new thread. Terminate() asks the loop to end
// and calls WakeUp() so a sleeping loop notices; WaitFor() joins.
#include <atomic>
#include <pthread.h>

class TWorkerThread {
 public:
  static constexpr size_t kStackSize = 4u << 20;

  TWorkerThread() = default;
  TWorkerThread(const TWorkerThread&) = delete;
  TWorkerThread& operator=(const TWorkerThread&) = delete;
  // The derived destructor must call Terminate() and WaitFor() first: a thread
  // still running Execute() cannot outlive the derived part of the object.
  virtual ~TWorkerThread();

  // Creates the thread; throws Exception when the system refuses.
  void Start();
  // Sets the terminate flag and wakes the thread; never blocks.
  void Terminate() noexcept;
  // Joins the thread if it was started and not yet joined.
  void WaitFor() noexcept;

  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Running() const noexcept { return running_.load(std::memory_order_acquire); }
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }

 protected:
  virtual void Execute() = 0;
  // Wakes the thread's wait object; the default does nothing.
  virtual void WakeUp() noexcept {}

 private:
  static void* Entry(void* self);

  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
};
