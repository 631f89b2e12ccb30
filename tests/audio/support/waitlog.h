#pragma once
// Base of the event recorders of the threaded audio tests: events raised on
// a worker's thread change the record under the lock, and the test waits
// for a condition on it. WaitUntil waits for a state that no event
// announces (a count kept by the code under test, a file a script writes).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/net/support/waits.h"

// How long a test waits for what should come: the usual ceiling, since a
// loaded machine running sanitized builds is slow; the waits end when it comes.
inline constexpr std::chrono::milliseconds kAudioWaitCeiling{kEventWaitMs};

class TWaitLog {
 public:
  template <class F>
  void Add(F f) {
    std::lock_guard<std::mutex> g(m);
    f();
    cv.notify_all();
  }
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = kAudioWaitCeiling) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, limit, pred);
  }

  std::mutex m;
  std::condition_variable cv;
};

// Polls until pred holds; false when it still does not after the limit.
template <class P>
bool WaitUntil(P pred, std::chrono::milliseconds limit = kAudioWaitCeiling) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
