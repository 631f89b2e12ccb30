#pragma once
// TZOLMainCalls: runs a call on the main thread while the calling thread
// waits for it. The manager thread hands every shell event over this way so
// that all console and log output happens on the main thread, one event at
// a time, in the order the events were fired.
//
// Call runs on any thread but the main one and blocks until the main thread
// has run the function (or the calls are shut down). Serve runs on the main
// thread and blocks up to its time-out; ServeOrWait blocks, with no time-out,
// until there is work for the main thread (a call, a Wake, a readable
// descriptor). In direct mode (no main thread serves) Call runs the function
// at once on the calling thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>

class TZOLMainCalls {
 public:
  explicit TZOLMainCalls(bool direct = true);
  ~TZOLMainCalls();
  TZOLMainCalls(const TZOLMainCalls&) = delete;
  TZOLMainCalls& operator=(const TZOLMainCalls&) = delete;

  // Switches between direct mode and serving by the main thread; set before
  // any thread calls.
  void SetDirect(bool direct) noexcept { direct_ = direct; }
  bool Direct() const noexcept { return direct_; }

  // Runs fn on the main thread and waits for it; an exception of fn is
  // raised here. After Shutdown the function is skipped and false returned.
  bool Call(const std::function<void()>& fn);

  // Main thread: runs every waiting call; waits up to ms for the first one
  // when none waits. Returns how many ran.
  int32_t Serve(uint32_t ms);
  // Main thread: runs every waiting call; when none waits, blocks until a
  // call is posted, Wake is called, fd (when >= 0) is readable or timeoutMs
  // (when >= 0) has passed, then runs the calls that wait. Returns how many
  // ran (0 after a Wake, fd or the time-out).
  int32_t ServeOrWait(int fd, int timeoutMs = -1);
  // Any thread: ends the current or next ServeOrWait wait; never blocks.
  void Wake() noexcept;

  // Skips every waiting and later call (their callers return false).
  void Shutdown();

 private:
  struct TJob {
    const std::function<void()>* Fn = nullptr;
    bool Done = false;
    bool Skipped = false;
    std::exception_ptr Error;
  };
  bool direct_;
  std::mutex lock_;
  std::condition_variable posted_;
  std::condition_variable done_;
  std::deque<TJob*> jobs_;
  bool shut_ = false;
  int wakeFd_ = -1;  // eventfd: written by Call and Wake, read by ServeOrWait
};
