// The main thread's wait for work: it sleeps until a call, a wake-up or its
// descriptor, with no periodic time-out.
#include "manager/maincalls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/manager/support/fakeworkers.h"

namespace {

using namespace std::chrono_literals;

// Runs ServeOrWait on a thread of its own (standing in for the main thread)
// and counts its returns.
struct TWaitingMain {
  TZOLMainCalls calls{false};
  std::atomic<int> returns{0};
  std::atomic<int> ran{0};
  std::atomic<bool> stop{false};
  int fd = -1;
  std::thread main;

  void Start() {
    main = std::thread([this] {
      while (!stop) {
        ran += calls.ServeOrWait(fd);
        ++returns;
      }
    });
  }
  void End() {
    stop = true;
    calls.Wake();
    main.join();
  }
  // Waits up to a generous ceiling for at least n returns.
  bool WaitReturns(int n) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (returns < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return returns >= n;
  }
};

TEST(MainCalls, WaitEndsOnlyForWork) {
  TWaitingMain m;
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  m.fd = pipe[0];
  m.Start();
  // Nothing to do: the wait does not come back by itself (a periodic
  // time-out would have returned many times over).
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(m.returns, 0);

  // A call from another thread is run on the waiting thread.
  std::thread::id where;
  ASSERT_TRUE(m.calls.Call([&] { where = std::this_thread::get_id(); }));
  EXPECT_EQ(where, m.main.get_id());
  ASSERT_TRUE(m.WaitReturns(1));

  // A wake-up, then the descriptor, each end one wait without a call.
  const int afterCall = m.returns;
  m.calls.Wake();
  ASSERT_TRUE(m.WaitReturns(afterCall + 1));
  const int afterWake = m.returns;
  ASSERT_EQ(::write(pipe[1], "x", 1), 1);
  ASSERT_TRUE(m.WaitReturns(afterWake + 1));
  char b;
  ASSERT_EQ(::read(pipe[0], &b, 1), 1);
  EXPECT_EQ(m.ran, 1);
  m.End();
  ::close(pipe[0]);
  ::close(pipe[1]);
}

TEST(MainCalls, ManyCallsFromManyThreadsAllRun) {
  TWaitingMain m;
  m.Start();
  std::atomic<int> done{0};
  std::thread callers[4];
  for (auto& c : callers)
    c = std::thread([&] {
      for (int i = 0; i < 200; ++i) m.calls.Call([&] { ++done; });
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(done, 800);
  m.End();
}

// The manager's end is work too: a main thread that sleeps until it comes
// is woken, so it can join the manager.
TEST(MainCalls, ManagersEndWakesTheWaitingMainThread) {
  TManagerRig rig;
  rig.m->MainCalls().SetDirect(false);
  rig.m->StartAll();
  std::atomic<bool> rescued{false}, over{false};
  std::thread watchdog([&] {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!over && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    if (!over) {
      rescued = true;
      rig.m->MainCalls().Wake();
    }
  });
  rig.m->RequestStop(u"test");
  while (!rig.m->Finished() && !rescued) rig.m->MainCalls().ServeOrWait(-1);
  over = true;
  watchdog.join();
  EXPECT_FALSE(rescued);
  rig.Stop();
}

}  // namespace
