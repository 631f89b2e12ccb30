#pragma once
// Whether a thread of this process sleeps in the kernel's event wait, where
// the waiters of the network layer block: the proof that a blocking call
// has begun, which no sleep of the test can stand for.
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "waits.h"

// The calling thread's kernel id.
inline pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Waits until the thread (its kernel id) blocks in epoll_wait; false after ms.
inline bool WaitBlockedInEpoll(pid_t tid, int ms = kEventWaitMs) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  return PollUntil(
      [&] {
        std::ifstream f(path);
        long nr = -1;  // a running thread shows "running"
        return static_cast<bool>(f >> nr) && (nr == SYS_epoll_wait || nr == SYS_epoll_pwait);
      },
      ms);
}
