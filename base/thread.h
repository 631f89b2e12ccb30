#pragma once
// TWorkerThread: the base of every worker thread. Owns one pthread with a
// 4 MiB stack. The owner constructs the object, wires its events, then calls
// Start(); Execute() runs on the new thread. Terminate() asks the loop to end
// and calls WakeUp() so a sleeping loop notices; WaitFor() joins. The thread
// carries its worker's name (what top -H, ps -L and a profiler show).
#include <pthread.h>

#include <atomic>
#include <cstddef>

// Names the calling thread (at most 15 characters are kept); never fails
// loudly: a name is a help for people, not a need of the program.
void NameThisThread(const char* name) noexcept;

class TWorkerThread {
 public:
  static constexpr size_t kStackSize = 4u << 20;

  // name: the thread's name as the system shows it, at most 15 characters
  // (longer names are cut); a static string.
  explicit TWorkerThread(const char* name = "worker") noexcept : name_(name) {}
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
  // Gives up on a thread that does not end: detaches it, so that WaitFor and
  // the destructor no longer wait. The owner must then keep the object alive
  // for the rest of the process, since the thread still runs on it.
  void Detach() noexcept;

  bool Terminated() const noexcept { return terminated_.load(std::memory_order_acquire); }
  bool Running() const noexcept { return running_.load(std::memory_order_acquire); }
  bool Finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  const char* ThreadName() const noexcept { return name_; }

 protected:
  virtual void Execute() = 0;
  // Wakes the thread's wait object; the default does nothing.
  virtual void WakeUp() noexcept {}
  // Runs on the thread right after the finished flag is set, as its last
  // act (the owner joins before freeing the object): tells a waiter that
  // sleeps until the end. The default does nothing.
  virtual void AfterFinished() noexcept {}

 private:
  static void* Entry(void* self);

  const char* name_;
  pthread_t thread_{};
  bool started_ = false;
  bool joined_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
};
