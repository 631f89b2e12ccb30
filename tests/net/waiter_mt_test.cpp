/*
 * Tests the wrap-around tick arithmetic and the epoll-based waiter, including its timeouts,
 * wake-ups, dispatch and refusals. A typical waiter test registers one end of a socket pair, picks
 * the wanted events with SetEvents, then calls Wait with callbacks that record into a Seen.
 * Assertions compare the return code with what was recorded, since a wait may dispatch handlers
 * and still report a signal, or report events and dispatch nothing. Tests of signals and timeouts
 * alone use Sleep, which needs a waiter with nothing registered. Signals and readiness are mostly
 * set up before the wait, so that the long timeouts are not used up.
 */
#include "net/waiter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "net/tick.h"
#include "support/blocked.h"
#include "support/sockpeers.h"

namespace {

// What one Wait dispatched, in order.
struct Seen {
  struct Item {
    TWaiter2Resource* r;
    uint8_t events;
    int32_t pass;
  };
  std::vector<Item> items;
  int ready = 0;
  bool skipFirst = false;
};

// Data must be the Seen that Params stored. Setting Skip here acts on the passes still to come,
// because the resource is flagged from inside its own dispatch.
void Record(TWaiter2EventInfo* info) {
  auto* s = static_cast<Seen*>(info->Data);
  s->items.push_back({info->Resource, info->Events, info->Pass});
  if (s->skipFirst) info->Resource->Skip = 1;
}

void CountReady(TWaiter2EventInfo* info) { ++static_cast<Seen*>(info->Data)->ready; }

// Keeps a pointer to s, so the Seen has to outlive the Wait call that uses the result.
TWaiter2WaitParams Params(Seen& s, uint32_t ms, int32_t passes = 1) {
  TWaiter2WaitParams p;
  p.OnReady = &CountReady;
  p.OnEvent = &Record;
  p.Data = &s;
  p.TimeoutMs = ms;
  p.Passes = passes;
  return p;
}

TEST(Tick, DifferencesWrap) {
  // 4294967280 is 2^32 - 16, so going from there to 16 takes 16 steps to reach zero and 16 more,
  // 32 in all. The arguments are the earlier tick, then the later one.
  EXPECT_EQ(32u, TickDiff(4294967280u, 16u));
  EXPECT_EQ(16u, TickAdd(4294967280u, 32u));
  EXPECT_EQ(4294967280u, TickSub(16u, 32u));
  EXPECT_EQ(0u, TickDiff(7u, 7u));
}

// The tick counts the milliseconds the monotonic clock counts around it,
// however long the machine keeps the test from running.
TEST(Tick, IsMonotonicAndCountsMilliseconds) {
  using std::chrono::steady_clock;
  // The clock readings nest: before and after enclose both tick readings, while inner0 and inner1
  // lie between them. The tick difference must therefore fall between the inner and outer
  // durations, whatever delay the scheduler adds.
  const auto before = steady_clock::now();
  const uint32_t t0 = GetTickMs();
  const auto inner0 = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const auto inner1 = steady_clock::now();
  const uint32_t d = TickDiff(t0, GetTickMs());
  const auto after = steady_clock::now();
  const auto ms = [](steady_clock::duration x) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(x).count());
  };
  EXPECT_GE(d, 29u);
  // Whole milliseconds on both sides: one of rounding each way.
  EXPECT_GE(d + 1, ms(inner1 - inner0));
  EXPECT_LE(d, ms(after - before) + 1);
}

TEST(Waiter, RemainingTimeIsClampedBeforeConversion) {
  // A plain conversion to 32 unsigned bits would turn -1 into 4294967295, and 2^40 into 0.
  // Clamping first gives no wait for the former and the longest permitted wait for the latter.
  EXPECT_EQ(0u, WaitMsFromRemaining(-5));
  EXPECT_EQ(0u, WaitMsFromRemaining(-1));
  EXPECT_EQ(0u, WaitMsFromRemaining(0));
  EXPECT_EQ(250u, WaitMsFromRemaining(250));
  EXPECT_EQ(kWaitMaxTimeoutMs, WaitMsFromRemaining(int64_t{1} << 40));
}

TEST(Waiter, SocketPairReadinessAndMasks) {
  TWaiter2Socket w(4);
  TSocketPair f;
  int owner = 0;
  TWaiter2Resource* r = w.Register(&owner, f.a);
  // Indexes start at 1, not 0.
  EXPECT_EQ(1, r->Index);
  EXPECT_EQ(&owner, r->Owner);

  // Registered but not watched: nothing to report.
  Seen s0;
  EXPECT_EQ(kWaitTimedOut, w.Wait(Params(s0, 0)));

  // Writable at once; a second write-type bit is reported alongside.
  w.SetEvents(r, kWaitWrite | kWaitWrite2);
  Seen s1;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s1, 1000)));
  ASSERT_EQ(1u, s1.items.size());
  EXPECT_EQ(r, s1.items[0].r);
  EXPECT_EQ(kWaitWrite | kWaitWrite2, s1.items[0].events);
  EXPECT_EQ(1, s1.ready);

  // Only readability asked: no event until the peer writes.
  w.SetEvents(r, kWaitRead);
  // The new mask replaces the old one: had the write bit stayed, the writable socket would end the
  // next wait at once.
  EXPECT_EQ(static_cast<uint32_t>(EPOLLIN), r->EpollMask);
  Seen s2;
  EXPECT_EQ(kWaitTimedOut, w.Wait(Params(s2, 20)));
  EXPECT_EQ(0, s2.ready);
  ASSERT_EQ(1, write(f.b, "x", 1));
  Seen s3;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s3, 1000)));
  ASSERT_EQ(1u, s3.items.size());
  EXPECT_EQ(kWaitRead, s3.items[0].events);

  // Level-triggered: still readable until read.
  Seen s4;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s4, 1000)));
  char c;
  ASSERT_EQ(1, read(f.a, &c, 1));

  // Mask 0 takes the descriptor out of the set.
  ASSERT_EQ(1, write(f.b, "y", 1));
  // The unread "y" keeps the socket readable, so the time-out below can come only from the
  // descriptor no longer being watched.
  w.SetEvents(r, 0);
  EXPECT_EQ(0u, r->EpollMask);
  Seen s5;
  EXPECT_EQ(kWaitTimedOut, w.Wait(Params(s5, 20)));
  w.Unregister(r);
}

TEST(Waiter, PipeReadinessAndWriterHangUp) {
  TWaiter2Socket w(1);
  int p[2];
  ASSERT_EQ(0, pipe2(p, O_CLOEXEC | O_NONBLOCK));
  TWaiter2Resource* r = w.Register(nullptr, p[0]);
  w.SetEvents(r, kWaitRead | kWaitRead2);
  Seen s0;
  EXPECT_EQ(kWaitTimedOut, w.Wait(Params(s0, 10)));
  ASSERT_EQ(2, write(p[1], "ab", 2));
  Seen s1;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s1, 1000)));
  ASSERT_EQ(1u, s1.items.size());
  EXPECT_EQ(kWaitRead | kWaitRead2, s1.items[0].events);
  char buf[4];
  ASSERT_EQ(2, read(p[0], buf, sizeof buf));
  // The writer going away is reported as readability (the read then gives 0).
  close(p[1]);
  Seen s2;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s2, 1000)));
  ASSERT_EQ(1u, s2.items.size());
  EXPECT_EQ(kWaitRead | kWaitRead2, s2.items[0].events);
  EXPECT_EQ(0, read(p[0], buf, sizeof buf));
  w.Unregister(r);
  close(p[0]);
}

TEST(Waiter, HangUpOnWriteOnlyWaitIsDispatchedWithNoEvents) {
  TWaiter2Socket w(1);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  // Fill the buffer so the socket is not writable; then the peer closes.
  std::vector<char> junk(1 << 16, 'z');
  // The pair is non-blocking, so a full buffer makes write return -1 and ends the loop instead of
  // hanging it.
  while (write(f.a, junk.data(), junk.size()) > 0) {
  }
  w.SetEvents(r, kWaitWrite);
  close(f.b);
  // Keeps the destructor of the pair from closing this number again, which by then could belong to
  // another descriptor.
  f.b = -1;
  Seen s;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s, 1000)));
  // The hang-up reaches the handler even though no readability was asked.
  EXPECT_EQ(1u, s.items.size());
}

TEST(Waiter, PassesAndSkipStopFurtherDispatch) {
  TWaiter2Socket w(2);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  w.SetEvents(r, kWaitWrite);
  Seen s;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s, 1000, 3)));
  ASSERT_EQ(3u, s.items.size());
  // Pass counts down to zero: three passes are dispatched as 2, 1, 0, so a handler can recognise
  // the last one by 0.
  EXPECT_EQ(2, s.items[0].pass);
  EXPECT_EQ(0, s.items[2].pass);

  Seen k;
  k.skipFirst = true;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(k, 1000, 3)));
  // The handler sets Skip during pass 2, which cancels passes 1 and 0.
  EXPECT_EQ(1u, k.items.size());
  // The flag stays until the owner clears it.
  Seen k2;
  // A skipped resource still counts as ready: Wait returns kWaitEvents and OnReady runs, but
  // OnEvent is not called.
  EXPECT_EQ(kWaitEvents, w.Wait(Params(k2, 1000)));
  EXPECT_TRUE(k2.items.empty());
  EXPECT_EQ(1, k2.ready);
  r->Skip = 0;
}

TEST(Waiter, SignalsBeforeWaitAreConsumedTogether) {
  TWaiter2Socket w(0);
  // Signals do not queue up: five of them satisfy one Sleep, and the next finds nothing pending.
  for (int i = 0; i < 5; ++i) w.Signal();
  EXPECT_EQ(kWaitSignaled, w.Sleep(1000));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(10));
}

TEST(Waiter, SleepZeroReturnsAtOnceUnlessSignalled) {
  TWaiter2Socket w(0);
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
  w.Signal();
  EXPECT_EQ(kWaitSignaled, w.Sleep(0));
  w.Signal();
  w.ClearSignal();
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

TEST(Waiter, SignalWithEventsStillReportsWakeUp) {
  TWaiter2Socket w(1);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  w.SetEvents(r, kWaitWrite);
  w.Signal();
  Seen s;
  // A signal takes precedence over events in the return code, so a caller must not read
  // kWaitSignaled as meaning that no handler ran. The second wait returns kWaitEvents, which shows
  // the signal was consumed by the first.
  EXPECT_EQ(kWaitSignaled, w.Wait(Params(s, 1000)));
  EXPECT_EQ(1u, s.items.size());  // the socket was dispatched as well
  Seen s2;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s2, 1000)));
}

TEST(Waiter, WakeUpFromAnotherThread) {
  TWaiter2Socket w(0);
  // The signal comes once the sleeper blocks in its wait.
  const pid_t sleeper = ThisThreadId();
  std::atomic<bool> blocked{false};
  std::thread t([&] {
    blocked = WaitBlockedInEpoll(sleeper);
    // Sent whatever the check above returned, as otherwise a failed check would leave Sleep
    // waiting for its full time-out. The result is asserted after the join, when the helper can no
    // longer write it.
    w.Signal();
  });
  EXPECT_EQ(kWaitSignaled, w.Sleep(kWaitMaxTimeoutMs));
  t.join();
  EXPECT_TRUE(blocked);
}

TEST(Waiter, ManySignallingThreadsWakeOneWaiter) {
  TWaiter2Socket w(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) w.Signal();
    });
  // Joining first puts all 4000 signals before the Sleep, so a single wake-up must absorb them and
  // leave none for the Sleep(0).
  for (auto& t : ts) t.join();
  EXPECT_EQ(kWaitSignaled, w.Sleep(1000));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

TEST(Waiter, TimeoutElapses) {
  TWaiter2Socket w(0);
  const uint32_t t0 = GetTickMs();
  EXPECT_EQ(kWaitTimedOut, w.Sleep(50));
  // One millisecond less than asked, to tolerate rounding in the tick.
  EXPECT_GE(TickDiff(t0, GetTickMs()), 49u);
}

TEST(Waiter, TimeoutLimits) {
  TWaiter2Socket w(0);
  // A pending signal lets the longest and the infinite time-out be tried without actually waiting.
  w.Signal();
  EXPECT_EQ(kWaitSignaled, w.Sleep(kWaitMaxTimeoutMs));
  w.Signal();
  EXPECT_EQ(kWaitSignaled, w.Sleep(kWaitInfinite));
  try {
    w.Sleep(86390001u);
    FAIL() << "no exception";
  } catch (const EWaiterTooLargeTime& e) {
    EXPECT_STREQ("Timeout is too large: 86390001", e.what());
  }
  // The refused call must not leave the waiter marked as waiting.
  EXPECT_FALSE(w.InWait());
}

TEST(Waiter, TableCapacity) {
  TSocketPair f;
  TWaiter2Socket none(0);
  EXPECT_THROW(none.Register(nullptr, f.a), EWaiterNoFreeResources);
  TWaiter2Socket one(1);
  one.Register(nullptr, f.a);
  try {
    one.Register(nullptr, f.b);
    FAIL() << "no exception";
  } catch (const EWaiterNoFreeResources& e) {
    EXPECT_STREQ("No free wait resources", e.what());
  }
  // Sleep refuses to run while a resource is registered, even one with no events set. What counts
  // is registration, not capacity: a waiter of capacity 1 can sleep once its resource is
  // unregistered.
  EXPECT_THROW(one.Sleep(0), EWaiterTooManyResources);
}

TEST(Waiter, UnregisterKeepsOrderAndIndexes) {
  TWaiter2Socket w(3);
  TSocketPair f;
  TSocketPair g;
  TWaiter2Resource* r1 = w.Register(nullptr, f.a);
  TWaiter2Resource* r2 = w.Register(nullptr, f.b);
  TWaiter2Resource* r3 = w.Register(nullptr, g.a);
  w.SetEvents(r3, kWaitWrite);
  // Removing the first entry moves the others down one place, r2 from 2 to 1 and r3 from 3 to 2.
  // The resource pointers stay valid, so callers should hold the pointer and not the index.
  w.Unregister(r1);
  EXPECT_EQ(2, w.LastIndex());
  EXPECT_EQ(r2, w.Resource(1));
  EXPECT_EQ(r3, w.Resource(2));
  EXPECT_EQ(1, r2->Index);
  EXPECT_EQ(2, r3->Index);
  EXPECT_EQ(nullptr, w.Resource(3));
  // The moved resource still dispatches under its pointer.
  Seen s;
  EXPECT_EQ(kWaitEvents, w.Wait(Params(s, 1000)));
  ASSERT_EQ(1u, s.items.size());
  EXPECT_EQ(r3, s.items[0].r);
  // An unregistered descriptor leaves the epoll set.
  w.Unregister(r3);
  Seen s2;
  EXPECT_EQ(kWaitTimedOut, w.Wait(Params(s2, 10)));
}

// Data is the waiter itself here, not a Seen, so that the handler can call back into it. Changing
// the table is refused during dispatch, while changing the event mask is permitted.
void RegisterInside(TWaiter2EventInfo* info) {
  auto* w = static_cast<TWaiter2Socket*>(info->Data);
  EXPECT_THROW(w->Register(nullptr, 0), EWaiterRegisterNotAllowed);
  EXPECT_THROW(w->Unregister(info->Resource), EWaiterRegisterNotAllowed);
  EXPECT_TRUE(w->InWait());
  w->SetEvents(info->Resource, kWaitRead);  // allowed inside a handler
}

TEST(Waiter, RegisterRefusedDuringDispatch) {
  TWaiter2Socket w(2);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  w.SetEvents(r, kWaitWrite);
  TWaiter2WaitParams p;
  p.OnEvent = &RegisterInside;
  p.Data = &w;
  p.TimeoutMs = 1000;
  EXPECT_EQ(kWaitEvents, w.Wait(p));
  EXPECT_FALSE(w.InWait());
  // The mask set inside the handler persists after the wait, replacing the kWaitWrite set before
  // it.
  EXPECT_EQ(kWaitRead, r->Mask);
}

void Throwing(TWaiter2EventInfo*) { throw Exception("handler failed"); }

TEST(Waiter, InWaitClearedWhenHandlerThrows) {
  TWaiter2Socket w(1);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  w.SetEvents(r, kWaitWrite);
  TWaiter2WaitParams p;
  p.OnEvent = &Throwing;
  p.TimeoutMs = 1000;
  EXPECT_THROW(w.Wait(p), Exception);
  EXPECT_FALSE(w.InWait());
  // Also depends on the flag being cleared, since Unregister throws while a wait is in progress.
  w.Unregister(r);
}

// A wake-up that arrived together with the event whose handler threw is
// not lost: the next wait still reports it.
TEST(Waiter, WakeUpSurvivesAThrowingHandler) {
  TWaiter2Socket w(1);
  TSocketPair f;
  TWaiter2Resource* r = w.Register(nullptr, f.a);
  w.SetEvents(r, kWaitWrite);
  w.Signal();
  TWaiter2WaitParams p;
  p.OnEvent = &Throwing;
  p.TimeoutMs = 1000;
  EXPECT_THROW(w.Wait(p), Exception);
  // Has to come before the Sleep calls, which throw while a resource is registered.
  w.Unregister(r);
  // The signal is reported exactly once: the first Sleep takes it and the second times out.
  EXPECT_EQ(kWaitSignaled, w.Sleep(0));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

TEST(Waiter, EpollCtlFailureRaises) {
  TWaiter2Socket w(1);
  // Register accepts the number without checking it; the error surfaces when SetEvents first hands
  // the descriptor to epoll.
  TWaiter2Resource* r = w.Register(nullptr, 987654);  // not a descriptor
  EXPECT_THROW(w.SetEvents(r, kWaitRead), EWaiterErrorEpollCtl);
}

TEST(Waiter, DescriptorsAreCloseOnExec) {
  // Every descriptor a waiter opens must be close-on-exec; hook programs are
  // started from this process.
  TWaiter2Socket w(0);
  int found = 0;
  // Starts after the three standard streams and looks at the whole process, so descriptors of
  // these kinds not belonging to w are checked too.
  for (int fd = 3; fd < 1024; ++fd) {
    const int fl = fcntl(fd, F_GETFD);
    if (fl < 0) continue;
    char path[64], target[256];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // readlink adds no terminating zero, so one byte is held back for it.
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    const std::string t(target);
    if (t.find("eventpoll") != std::string::npos || t.find("eventfd") != std::string::npos) {
      ++found;
      EXPECT_TRUE(fl & FD_CLOEXEC) << t;
    }
  }
  // At least one epoll and one eventfd descriptor are expected from w; without this the test would
  // pass when the scan matched nothing.
  EXPECT_GE(found, 2);
}

}  // namespace
