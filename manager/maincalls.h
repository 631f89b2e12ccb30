#pragma once
// TZOLMainCalls: runs calls on the main thread for the manager thread. The
// manager hands every shell event over this way so that all console and log
// output happens on the main thread, one call at a time, in the order the
// calls were made.
//
// Call runs on any thread but the main one and waits for the main thread to
// run the function, each wait bounded: a call the main thread has not taken
// within one limit is withdrawn (counted, see TakeWithdrawn); a call it has
// taken but not finished within another is no longer awaited (counted, see
// TakeOverrun) and ends on the main thread whenever that thread gets out of
// it. The call owns its function, so what the function holds stays alive
// for such a late end; it must hold copies, never the caller's data. While
// the main thread has not come back since a withdrawal or an overrun, later
// calls are withdrawn at once. So a main thread held in I/O costs the
// caller one limit, never more. Post hands over a function of its own
// without waiting at all. Serve runs on the main thread and blocks up to its
// time-out; ServeOrWait blocks, with no time-out, until there is work for
// the main thread (a call, a Wake, a readable descriptor). In direct mode
// (no main thread serves) Call and Post run the function at once on the
// calling thread. Destroy the object on the thread that serves it, or once
// that thread no longer does.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

class TZOLMainCalls {
 public:
  // How long a call waits for the main thread to take it.
  static constexpr uint32_t kTakeWithinMs = 5000;
  // How long a call waits, once taken, for the main thread to finish it.
  static constexpr uint32_t kFinishWithinMs = 5000;

  explicit TZOLMainCalls(bool direct = true);
  ~TZOLMainCalls();
  TZOLMainCalls(const TZOLMainCalls&) = delete;
  TZOLMainCalls& operator=(const TZOLMainCalls&) = delete;

  // Switches between direct mode and serving by the main thread; set before
  // any thread calls.
  void SetDirect(bool direct) noexcept { direct_ = direct; }
  bool Direct() const noexcept { return direct_; }
  // The limits for the main thread to take a call and to finish it (tests
  // shorten them; set before any thread calls).
  void SetTakeWithin(uint32_t ms) noexcept { takeWithinMs_ = ms; }
  void SetFinishWithin(uint32_t ms) noexcept { finishWithinMs_ = ms; }

  // Runs fn on the main thread and waits for it; an exception of fn is
  // raised here. False, with fn not run, after Shutdown or when the main
  // thread did not take the call in time; false too when it took the call
  // but did not finish it in time (fn then ends there later, and an
  // exception of it is dropped).
  bool Call(std::function<void()> fn);
  // Queues fn to run on the main thread in its turn; never waits. An
  // exception of fn is dropped.
  void Post(std::function<void()> fn);
  // The calls withdrawn since the last look (any thread).
  uint64_t TakeWithdrawn() noexcept;
  // The calls taken but no longer awaited since the last look (any thread).
  uint64_t TakeOverrun() noexcept;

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
  // Shared by the caller and the queue: a caller that stops waiting leaves
  // the job to the main thread, which frees it once it has run.
  struct TJob {
    std::function<void()> Fn;
    bool Posted = false;
    bool Taken = false;
    bool Done = false;
    bool Skipped = false;
    std::exception_ptr Error;
  };
  using TJobPtr = std::shared_ptr<TJob>;
  void Queue(TJobPtr job);
  bool direct_;
  uint32_t takeWithinMs_ = kTakeWithinMs;
  uint32_t finishWithinMs_ = kFinishWithinMs;
  std::mutex lock_;
  std::condition_variable posted_;
  std::condition_variable done_;
  std::deque<TJobPtr> jobs_;
  bool shut_ = false;
  // A call was withdrawn or overran and the main thread has not served since.
  bool stalled_ = false;
  uint64_t withdrawn_ = 0;
  uint64_t overrun_ = 0;
  int wakeFd_ = -1;  // eventfd: written by Call and Wake, read by ServeOrWait
};
