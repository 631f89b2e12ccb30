// Whole-process figures of the zolconsole program: start to logged in at the
// test ZOL server on loopback, stop (SIGTERM) to exit, and the idle logged-in
// process's CPU share and resident memory. The program runs "debug" on a
// configuration in a temporary directory, its sound card being the virtual
// one paced to real time (background capture runs as on a real card).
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
constexpr char kReadyLine[] = ": Logged in at phase 3";

// The test ZOL server on a free loopback port, for the whole benchmark run.
struct TBenchServer {
  pid_t Pid = -1;
  int Port = 0;
  TBenchServer() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    Pid = ::fork();
    if (Pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      const std::string script = std::string(ZOL_SOURCE_DIR) + "/tests/server/zolserver.py";
      ::execlp("python3", "python3", "-u", script.c_str(), "--port", "0", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string seen;
    char buf[512];
    while (seen.find("control=") == std::string::npos) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) std::abort();
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    Port = std::stoi(seen.substr(seen.find("port=") + 5));
  }
  ~TBenchServer() {
    ::kill(Pid, SIGTERM);
    ::waitpid(Pid, nullptr, 0);
  }
};

TBenchServer& Server() {
  static TBenchServer server;
  return server;
}

struct TBenchDir {
  std::string Path;
  TBenchDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zolbenchXXXXXX").string();
    Path = ::mkdtemp(t.data());
    std::ofstream(Path + "/zol.cfg") << "[Auth]\nCallsign=N0CALL\nOperatorName=Bench\nEMailAddress=b@example.org\n"
                                        "City=Town\nCountry=Nowhere\nBandChannel=2m\nPassword=pw-1\nCharsetName=UTF-8\n"
                                        "[Server]\nServerAddress=127.0.0.1\nServerPort="
                                     << Server().Port
                                     << "\n[Manager]\nDynamicPasswordMode=NO\n"
                                        "[Audio]\nInDevice=ALSA:zolcard\nOutDevice=ALSA:zolcard\n"
                                        "[Radio]\nPTT=FILE:"
                                     << Path << "/ptt\nCOS=FILE:" << Path << "/cos\n[System]\nWriteDir=" << Path
                                     << "\nPidFile=" << Path << "/zol.pid\nCharsetName=UTF-8\n";
    // One second of silence to capture (read again and again).
    std::ofstream(Path + "/capture.raw", std::ios::binary) << std::string(96000, '\0');
    const std::string shim = Path + "/zolpace.so";
    const std::string build = "cc -shared -fPIC -O2 -o '" + shim + "' '" + ZOL_SOURCE_DIR +
                              "/tests/audio/alsa/pace.c' -ldl -lasound";
    if (std::system(build.c_str()) != 0) std::abort();
    ::setenv("ALSA_CONFIG_PATH",
             ("/usr/share/alsa/alsa.conf:" + std::string(ZOL_SOURCE_DIR) + "/tests/audio/alsa/zolcard.conf").c_str(), 1);
    ::setenv("ZOL_CARD_DIR", Path.c_str(), 1);
    Preload = shim;
  }
  ~TBenchDir() { std::filesystem::remove_all(Path); }
  std::string Preload;
};

struct TRunning {
  pid_t Pid = -1;
  int Out = -1;
};

TRunning Start(const TBenchDir& dir) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  TRunning r;
  r.Pid = ::fork();
  if (r.Pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("LD_PRELOAD", dir.Preload.c_str(), 1);
    const std::string cfg = dir.Path + "/zol.cfg";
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

void BM_StartToLoggedIn(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    TRunning r = Start(dir);
    WaitReady(r);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    Stop(r);
  }
}
BENCHMARK(BM_StartToLoggedIn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StopToExit(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    TRunning r = Start(dir);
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
    TRunning r = Start(dir);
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
