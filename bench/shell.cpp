// Whole-process figures of the zolconsole program: start to ready, stop
// (SIGTERM) to exit, and the idle process's CPU share and resident memory.
// The program runs "debug" on a configuration in a temporary directory.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// The line after which the client waits for work.
constexpr char kReadyLine[] = "Output audio HPF enabled";

struct TBenchDir {
  std::string Path;
  TBenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zolbenchXXXXXX").string();
    Path = ::mkdtemp(t.data());
    std::ofstream(Path + "/zol.cfg") << "[Auth]\nCallsign=N0CALL\nOperatorName=Bench\nEMailAddress=b@example.org\n"
                                        "City=Town\nCountry=Nowhere\nBandChannel=2m\nPassword=pw-1\nCharsetName=UTF-8\n"
                                        "[Server]\nServerAddress=127.0.0.1\nServerPort=1\n[Manager]\n"
                                        "DynamicPasswordMode=NO\n[System]\nWriteDir="
                                     << Path << "\nPidFile=" << Path << "/zol.pid\nCharsetName=UTF-8\n";
  }
  ~TBenchDir() { std::filesystem::remove_all(Path); }
};

struct TRunning {
  pid_t Pid = -1;
  int Out = -1;
};

TRunning Start(const std::string& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  TRunning r;
  r.Pid = ::fork();
  if (r.Pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string cfg = dir + "/zol.cfg";
    ::execl(ZOLCONSOLE, ZOLCONSOLE, "debug", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  r.Out = fds[0];
  return r;
}

void WaitReady(const TRunning& r) {
  std::string seen;
  char buf[4096];
  while (seen.find(kReadyLine) == std::string::npos) {
    const ssize_t n = ::read(r.Out, buf, sizeof buf);
    if (n <= 0) std::abort();
    seen.append(buf, static_cast<size_t>(n));
  }
}

void Stop(TRunning& r) {
  ::kill(r.Pid, SIGTERM);
  ::waitpid(r.Pid, nullptr, 0);
  ::close(r.Out);
}

void BM_StartToReady(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    TRunning r = Start(dir.Path);
    WaitReady(r);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Stop(r);
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StopToExit(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    TRunning r = Start(dir.Path);
    WaitReady(r);
    const auto t0 = Clock::now();
    Stop(r);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}
BENCHMARK(BM_StopToExit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Ticks of CPU used and resident kB of a process.
void Usage(pid_t pid, long& ticks, long& rssKb) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  ticks = utime + stime;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  rssKb = 0;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) rssKb = std::stol(line.substr(6));
}

void BM_IdleClient(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    TRunning r = Start(dir.Path);
    WaitReady(r);
    long t0 = 0, t1 = 0, rss = 0;
    Usage(r.Pid, t0, rss);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Usage(r.Pid, t1, rss);
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(t1 - t0) / (2.0 * ::sysconf(_SC_CLK_TCK));
    state.counters["rss_kB"] = static_cast<double>(rss);
    Stop(r);
  }
}
BENCHMARK(BM_IdleClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
