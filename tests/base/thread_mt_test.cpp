/*
 * Runs real threads through two subclasses of TWorkerThread to check starting, stopping, naming
 * and the order of the last steps. Sleeper blocks until Terminate() wakes it, while Namer records
 * what its thread sees and ends by itself.
 */
#include "base/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

class Sleeper : public TWorkerThread {
 public:
  // The thread uses mu_, cv_ and the overrides of this class, so it must have ended before they
  // are destroyed.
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
    // Without the lock the notify could fall between the Terminated() test and the wait, and the
    // thread would sleep on.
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

// Records the name its thread carries and whether it was finished when its
// last act ran.
class Namer : public TWorkerThread {
 public:
  explicit Namer(const char* name) : TWorkerThread(name) {}
  ~Namer() override { WaitFor(); }
  // Not atomic: read it only after WaitFor().
  std::string seen;
  std::atomic<bool> finishedAtEnd{false};
  std::atomic<bool> ended{false};

 protected:
  void Execute() override {
    // Linux limits a thread name to 15 characters and a NUL; ThreadName() still returns the full
    // one.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    seen = name;
  }
  void AfterFinished() noexcept override {
    finishedAtEnd = Finished();
    ended = true;
  }
};

TEST(WorkerThread, CarriesItsNameCutToTheSystemsLimit) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {{"manager", "manager"}, {"a-name-of-twenty-chr", "a-name-of-twent"}};
  for (const auto& c : cases) {
    Namer t(c.given);
    t.Start();
    t.WaitFor();
    EXPECT_EQ(t.seen, c.shown);
    EXPECT_STREQ(t.ThreadName(), c.given);
  }
}

TEST(WorkerThread, LastActRunsAfterTheFinishedFlag) {
  Namer t("last");
  t.Start();
  t.WaitFor();
  EXPECT_TRUE(t.ended);
  EXPECT_TRUE(t.finishedAtEnd);
}

}  // namespace
