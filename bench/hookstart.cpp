// What a hook's start costs the client: its CPU time (all its threads) and
// the time until the hook's first line, for the client's own start beside
// the trust check with a plain posix_spawn by path (from the same UTF-16
// names), posix_spawn alone, and fork + exec (which copies the client's
// page tables). The benchmark process is made to look like a
// running client: idle threads, and a heap of the argument's size (MiB),
// touched, since a fork's cost grows with what is mapped.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/charset.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "net/runner.h"

extern char** environ;

namespace {

// A folder with a "#!/bin/sh" hook that writes one line to the FIFO named
// by its first argument; removed at the end.
class THookBench {
 public:
  THookBench() {
    char folder[] = "/tmp/zol-hookbench-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::abort();
    dir_ = folder;
    hook_ = dir_ + "/hook.sh";
    fifo_ = dir_ + "/lines";
    const std::string body = "#!/bin/sh\necho started > \"$1\"\n";
    const int fd = ::open(hook_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0 || ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) std::abort();
    ::close(fd);
    if (::mkfifo(fifo_.c_str(), 0600) != 0) std::abort();
    // Read and write, so the FIFO never reads as ended between hooks.
    lines_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    if (lines_ < 0) std::abort();
  }
  ~THookBench() {
    ::close(lines_);
    ::unlink(fifo_.c_str());
    ::unlink(hook_.c_str());
    ::rmdir(dir_.c_str());
  }
  THookBench(const THookBench&) = delete;
  THookBench& operator=(const THookBench&) = delete;

  const std::string& Hook() const { return hook_; }
  const std::string& Fifo() const { return fifo_; }
  // Blocks until the hook's line has come.
  void WaitLine() const {
    char buf[64];
    struct pollfd p = {lines_, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1 || ::read(lines_, buf, sizeof buf) <= 0) std::abort();
  }

 private:
  std::string dir_, hook_, fifo_;
  int lines_ = -1;
};

// Idle threads and a touched heap, as a running client has them.
class TClientLike {
 public:
  explicit TClientLike(size_t heapMiB) : heap_(heapMiB << 20) {
    for (size_t i = 0; i < heap_.size(); i += 4096) heap_[i] = 1;
    for (int i = 0; i < 8; ++i)
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_; });
      });
  }
  ~TClientLike() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  TClientLike(const TClientLike&) = delete;
  TClientLike& operator=(const TClientLike&) = delete;

 private:
  std::vector<char> heap_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

double ProcessCpuSeconds() {
  struct timespec ts = {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

pid_t PosixSpawn(const std::string& hook, const std::string& fifo) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string a0 = hook, a1 = fifo;
  char* argv[] = {a0.data(), a1.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, &attr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

pid_t ForkExec(const std::string& hook, const std::string& fifo) {
  std::string a0 = hook, a1 = fifo;
  char* argv[] = {a0.data(), a1.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close_range(3, ~0u, 0);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  if (pid < 0) std::abort();
  return pid;
}

enum TStart { kStartProgram, kCheckThenPosixSpawn, kPosixSpawn, kForkExec };

void BM_HookStart(benchmark::State& state, TStart how) {
  const TClientLike client(static_cast<size_t>(state.range(0)));
  const THookBench bench;
  const std::u16string hook = DecodeUtf8(bench.Hook());
  const std::u16string args[] = {DecodeUtf8(bench.Fifo())};
  double cpu = 0;
  for (auto _ : state) {
    const double cpuBefore = ProcessCpuSeconds();
    const auto before = std::chrono::steady_clock::now();
    pid_t pid = 0;
    switch (how) {
      case kStartProgram: {
        std::u16string error;
        if (StartProgram(error, hook, args, kRunAndWaitMaxArgs, true, pid) != 0) std::abort();
        break;
      }
      case kCheckThenPosixSpawn: {
        // From the client's own UTF-16 names, as any start of its must.
        const std::string program = WideToSys(hook), fifo = WideToSys(args[0]);
        std::string reason;
        if (CheckTrustedProgram(program, reason) != 0) std::abort();
        pid = PosixSpawn(program, fifo);
        break;
      }
      case kPosixSpawn:
        pid = PosixSpawn(bench.Hook(), bench.Fifo());
        break;
      case kForkExec:
        pid = ForkExec(bench.Hook(), bench.Fifo());
        break;
    }
    cpu += ProcessCpuSeconds() - cpuBefore;
    bench.WaitLine();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
    WaitProgramEnd(pid);
  }
  state.counters["client_cpu_ms"] = benchmark::Counter(cpu * 1e3 / static_cast<double>(state.iterations()));
}
#define ZOL_HOOK_START(how)                                                                            \
  BENCHMARK_CAPTURE(BM_HookStart, how, k##how)->ArgName("heap_mib")->Arg(0)->Arg(256)->UseManualTime()->Unit( \
      benchmark::kMillisecond)
ZOL_HOOK_START(StartProgram);
ZOL_HOOK_START(CheckThenPosixSpawn);
ZOL_HOOK_START(PosixSpawn);
ZOL_HOOK_START(ForkExec);

}  // namespace
