#pragma once
// Base of the event recorders of the threaded audio tests: events raised on
// a worker's thread change the record under the lock, and the test waits
// for a condition on it.
#include <chrono>
#include <condition_variable>
#include <mutex>

class TWaitLog {
 public:
  template <class F>
  void Add(F f) {
    std::lock_guard<std::mutex> g(m);
    f();
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, pred);
  }

  std::mutex m;
  std::condition_variable cv;
};
