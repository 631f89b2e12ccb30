/*
 * Exercises a waiter that is woken through a pipe: signals are written to one end, and a wait
 * drains them from the other, so many signals make one wake-up. The same wait also watches
 * registered descriptors and calls back for their events.
 */
#include "net/pipewaiter.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/tick.h"
#include "support/waits.h"

namespace {

// Counts the bytes left in fd and consumes them. It ends when read returns -1 on an empty pipe, so
// fd must be non-blocking.
int Pending(int fd) {
  int n = 0;
  char buf[4096];
  ssize_t r;
  while ((r = read(fd, buf, sizeof buf)) > 0) n += static_cast<int>(r);
  return n;
}

TEST(PipeWaiter, ManySignalsBeforeOneWaitAreAllDrained) {
  TWaiter2LinuxPipe w(0);
  for (int i = 0; i < 3000; ++i) w.Signal();  // more than one 1024-byte read
  EXPECT_EQ(kWaitSignaled, w.Sleep(1000));
  EXPECT_EQ(0, Pending(w.PipeRead()));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

TEST(PipeWaiter, SignalOnFullPipeIsHarmless) {
  TWaiter2LinuxPipe w(0);
  // Fill the pipe; further signals find it full and are dropped quietly.
  for (int i = 0; i < 200000; ++i) w.Signal();
  // A default Linux pipe holds 65536 bytes, fewer than the signals sent. Nobody reads meanwhile,
  // so a blocking write would have hung this thread above.
  EXPECT_EQ(kWaitSignaled, w.Sleep(1000));
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

TEST(PipeWaiter, SleepTimesOutOrWakes) {
  TWaiter2LinuxPipe w(0);
  const uint32_t t0 = GetTickMs();
  EXPECT_EQ(kWaitTimedOut, w.Sleep(30));
  // One millisecond is allowed for the rounding of the tick.
  EXPECT_GE(TickDiff(t0, GetTickMs()), 29u);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Signal();
  });
  // A signal sent before this Sleep begins stays in the pipe, so the order of the two threads does
  // not matter.
  EXPECT_EQ(kWaitSignaled, w.Sleep(kEventWaitMs));
  t.join();
}

TEST(PipeWaiter, ClearSignalDiscardsPendingWakeUp) {
  TWaiter2LinuxPipe w(0);
  w.Signal();
  w.Signal();
  w.ClearSignal();
  EXPECT_EQ(kWaitTimedOut, w.Sleep(0));
}

void Count(TWaiter2EventInfo* info) { ++*static_cast<int*>(info->Data); }

TEST(PipeWaiter, WatchesDescriptorsLikeTheEventfdWaiter) {
  TWaiter2LinuxPipe w(2);
  int sv[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  TWaiter2Resource* r = w.Register(nullptr, sv[0]);
  EXPECT_EQ(1, r->Index);
  w.SetEvents(r, kWaitRead);
  int calls = 0;
  TWaiter2WaitParams p;
  p.OnEvent = &Count;
  p.Data = &calls;
  p.TimeoutMs = 10;
  EXPECT_EQ(kWaitTimedOut, w.Wait(p));
  ASSERT_EQ(1, write(sv[1], "x", 1));
  p.TimeoutMs = 1000;
  EXPECT_EQ(kWaitEvents, w.Wait(p));
  EXPECT_EQ(1, calls);
  // A wake-up together with an event: both are seen, the result is 2.
  w.Signal();
  // The byte in the socket was never read, so it is still readable and Count runs a second time.
  EXPECT_EQ(kWaitSignaled, w.Wait(p));
  EXPECT_EQ(2, calls);
  w.Unregister(r);
  // The comma operator guarantees that Signal comes before Sleep.
  EXPECT_EQ(kWaitSignaled, (w.Signal(), w.Sleep(0)));
  close(sv[0]);
  close(sv[1]);
}

TEST(PipeWaiter, PipeEndsAreNonBlockingAndCloseOnExec) {
  TWaiter2LinuxPipe w(0);
  for (int fd : {w.PipeRead(), w.PipeWrite()}) {
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
}

}  // namespace
