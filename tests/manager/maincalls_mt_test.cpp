// The main thread's wait for work: it sleeps until a call, a wake-up or its
// descriptor, with no periodic time-out. A call it has taken but does not
// finish holds the caller only so long.
#include "manager/maincalls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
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
  // Waits up to the usual ceiling for at least n returns.
  bool WaitReturns(int n) {
    return WaitUntil([&] { return returns >= n; });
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

// A call the main thread took and is stuck in: the caller goes on after the
// limit, a later call is withdrawn at once (its take limit, an hour, is
// never waited), and the stuck call ends later on the copy it owns, its
// caller's data long gone. Then the main thread serves as before.
TEST(MainCalls, ATakenCallThatDoesNotEndHoldsItsCallerOnlySoLong) {
  TWaitingMain m;
  m.calls.SetFinishWithin(100);
  m.calls.SetTakeWithin(3600 * 1000);
  m.Start();
  std::promise<void> gate;
  const std::shared_future<void> open = gate.get_future().share();
  std::atomic<bool> entered{false};
  std::string seen;  // written by the stuck call, read after it ended
  std::future<bool> first, second;
  {
    // Opens the gate however the test ends: the calls waiting behind it end.
    struct TOpenAtEnd {
      std::promise<void>& gate;
      ~TOpenAtEnd() {
        try {
          gate.set_value();
        } catch (const std::future_error&) {
        }
      }
    } opener{gate};
    first = std::async(std::launch::async, [&] {
      std::string text = "the caller's own text";
      const bool ended = m.calls.Call([&entered, &seen, open, copy = text] {
        entered = true;
        open.wait();
        seen = copy;
      });
      text.assign(64, 'x');
      return ended;
    });
    constexpr auto kCeiling = std::chrono::milliseconds(kEventWaitMs);
    ASSERT_EQ(first.wait_for(kCeiling), std::future_status::ready) << "the caller waits for a stuck call";
    EXPECT_FALSE(first.get());
    // The caller's limit counts from the take: a main thread starved past it
    // enters the call only after the caller went on.
    EXPECT_TRUE(WaitUntil([&] { return entered.load(); }));
    second = std::async(std::launch::async, [&] { return m.calls.Call([] {}); });
    ASSERT_EQ(second.wait_for(kCeiling), std::future_status::ready) << "a later call waits for a stuck main thread";
    EXPECT_FALSE(second.get());
    EXPECT_EQ(m.calls.TakeOverrun(), 1u);
    EXPECT_EQ(m.calls.TakeWithdrawn(), 1u);
  }
  ASSERT_TRUE(m.WaitReturns(1));
  EXPECT_TRUE(m.calls.Call([] {}));
  EXPECT_EQ(seen, "the caller's own text");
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
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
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
