#include "base/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace {

class Sleeper : public TWorkerThread {
 public:
  ~Sleeper() override {
    Terminate();
    WaitFor();
  }
  std::atomic<bool> entered{false};

 protected:
  void Execute() override {
    entered = true;
    std::unique_lock lock(mu_);
    while (!Terminated()) {
      cv_.wait(lock);
    }
  }
  void WakeUp() noexcept override {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(WorkerThread, StartsRunsAndStopsOnTerminate) {
  Sleeper s;
  EXPECT_FALSE(s.Running());
  s.Start();
  while (!s.Running()) {
  }
  s.Terminate();
  s.WaitFor();
  EXPECT_TRUE(s.Finished());
  EXPECT_TRUE(s.entered);
}

TEST(WorkerThread, DestroyedWithoutStartIsSafe) {
  Sleeper s;
  EXPECT_FALSE(s.Finished());
}

}  // namespace
