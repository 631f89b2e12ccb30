// Whole-process figures of the zolconsole program: start to logged in at the
// test ZOL server on loopback, stop (SIGTERM) to exit, and the idle logged-in
// process's CPU share, wake-ups per thread and memory. The program runs "debug" on a
// configuration in a temporary directory, its sound card being the virtual
// one paced to real time (background capture runs as on a real card).
// ZOL_BENCH_PROGRAM names another build of the program to measure (an older
// one, for a before-and-after table).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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
    // The whole line: closing the pipe before the server's last write of it
    // would end the server with a broken pipe.
    while (seen.find('\n', std::min(seen.size(), seen.find("control="))) == std::string::npos) {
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
    WriteConfig("zol.cfg", "");
    // COS read from nowhere: nothing but a transmission uses background capture.
    WriteConfig("zol-nocos.cfg", "CosEnabled=NO\n");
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
    // ALSA's base configuration alone: the system's without the plugin
    // definitions its hooks load from the conf.d folders.
    RunQuiet("grep -v 'alsa/conf.d\"' /usr/share/alsa/alsa.conf > '" + Path + "/alsa-base.conf'");
    BaseAlsaConfig = Path + "/alsa-base.conf:" + std::string(ZOL_SOURCE_DIR) + "/tests/audio/alsa/zolcard.conf";
  }
  ~TBenchDir() { std::filesystem::remove_all(Path); }
  void WriteConfig(const std::string& name, const std::string& radioExtra) const {
    std::ofstream(Path + "/" + name) << "[Auth]\nCallsign=N0CALL\nOperatorName=Bench\nEMailAddress=b@example.org\n"
                                        "City=Town\nCountry=Nowhere\nBandChannel=2m\nPassword=pw-1\nCharsetName=UTF-8\n"
                                        "[Server]\nServerAddress=127.0.0.1\nServerPort="
                                     << Server().Port
                                     << "\n[Manager]\nDynamicPasswordMode=NO\n"
                                        "[Audio]\nInDevice=ALSA:zolcard\nOutDevice=ALSA:zolcard\n"
                                        "[Radio]\nPTT=FILE:"
                                     << Path << "/ptt\nCOS=FILE:" << Path << "/cos\n"
                                     << radioExtra << "[System]\nWriteDir=" << Path << "\nPidFile=" << Path
                                     << "/zol.pid\nCharsetName=UTF-8\n";
  }
  static void RunQuiet(const std::string& command) {
    if (std::system(command.c_str()) != 0) std::abort();
  }
  std::string Preload;
  std::string BaseAlsaConfig;
};

struct TRunning {
  pid_t Pid = -1;
  int Out = -1;
};

// baseAlsa: ALSA reads its base configuration only (no plugin definitions).
TRunning Start(const TBenchDir& dir, bool baseAlsa = false, const std::string& config = "zol.cfg") {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  TRunning r;
  r.Pid = ::fork();
  if (r.Pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("LD_PRELOAD", dir.Preload.c_str(), 1);
    if (baseAlsa) ::setenv("ALSA_CONFIG_PATH", dir.BaseAlsaConfig.c_str(), 1);
    const std::string cfg = dir.Path + "/" + config;
    const char* other = std::getenv("ZOL_BENCH_PROGRAM");
    const char* program = other != nullptr && *other != '\0' ? other : ZOLCONSOLE;
    ::execl(program, program, "debug", cfg.c_str(), static_cast<char*>(nullptr));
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

// One thread's name, CPU ticks and context switches (voluntary + forced: a
// switch is a wake-up of that thread, or a pre-emption).
struct TThreadUse {
  std::string Name;
  long Ticks = 0;
  long Switches = 0;
};

// A "Key: value" figure of a /proc status-like file; 0 when absent.
long ProcFigure(const std::string& file, const std::string& key) {
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// Ticks of CPU (user + system) of a /proc/.../stat file.
long StatTicks(const std::string& file) {
  std::ifstream stat(file);
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  if (s.rfind(')') == std::string::npos) return 0;
  std::istringstream fields(s.substr(s.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

// Every thread of a process by id.
std::map<long, TThreadUse> Threads(pid_t pid) {
  std::map<long, TThreadUse> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string t = e.path().string();
    TThreadUse u;
    std::getline(std::ifstream(t + "/comm"), u.Name);
    u.Ticks = StatTicks(t + "/stat");
    u.Switches = ProcFigure(t + "/status", "voluntary_ctxt_switches") +
                 ProcFigure(t + "/status", "nonvoluntary_ctxt_switches");
    out[std::stol(e.path().filename().string())] = u;
  }
  return out;
}

double BenchSeconds() {
  const char* s = std::getenv("ZOL_BENCH_SECONDS");
  const double v = s != nullptr ? std::atof(s) : 0;
  return v > 0 ? v : 60;
}

// The logged-in client left alone on the paced card (background capture
// running) for ZOL_BENCH_SECONDS (60): its CPU share of one core, its
// wake-ups a second (all threads, and the busiest thread but the audio
// engine's), its resident and private dirty memory, and the machine's load.
// Each thread's figures go to stderr. First argument 1: with ALSA's base
// configuration alone (what the system's ALSA plugins cost in memory);
// second argument 0: with COS disabled, so that no consumer of background
// capture is left (a COS line is read on every capture period).
void BM_IdleClient(benchmark::State& state) {
  TBenchDir dir;
  for (auto _ : state) {
    TRunning r = Start(dir, state.range(0) != 0, state.range(1) != 0 ? "zol.cfg" : "zol-nocos.cfg");
    WaitReady(r);
    // Start-up is over once the first periods have been captured.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string proc = "/proc/" + std::to_string(r.Pid);
    const auto before = Threads(r.Pid);
    const long t0 = StatTicks(proc + "/stat");
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(BenchSeconds()));
    const long t1 = StatTicks(proc + "/stat");
    const auto after = Threads(r.Pid);
    const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;

    double wakes = 0, busiest = 0;
    std::fprintf(stderr, "idle client, %s ALSA configuration, %s:\n", state.range(0) != 0 ? "base" : "system's",
                 state.range(1) != 0 ? "COS from a line" : "COS disabled");
    std::fprintf(stderr, "%8s %-16s %10s %8s\n", "tid", "thread", "wakeups/s", "cpu %");
    for (const auto& [tid, u] : after) {
      const auto b = before.find(tid);
      const long s0 = b != before.end() ? b->second.Switches : 0, k0 = b != before.end() ? b->second.Ticks : 0;
      const double w = static_cast<double>(u.Switches - s0) / wall;
      wakes += w;
      if (u.Name != "audio") busiest = std::max(busiest, w);
      std::fprintf(stderr, "%8ld %-16s %10.2f %8.3f\n", tid, u.Name.c_str(), w,
                   100.0 * static_cast<double>(u.Ticks - k0) / hz / wall);
    }
    state.counters["cpu_percent"] = 100.0 * static_cast<double>(t1 - t0) / hz / wall;
    state.counters["wakeups_per_s"] = wakes;
    state.counters["main_wakeups_per_s"] =
        static_cast<double>(after.at(r.Pid).Switches - before.at(r.Pid).Switches) / wall;
    state.counters["max_other_wakeups_per_s"] = busiest;
    state.counters["threads"] = static_cast<double>(after.size());
    state.counters["rss_MiB"] = static_cast<double>(ProcFigure(proc + "/status", "VmRSS")) / 1024.0;
    state.counters["private_dirty_MiB"] =
        static_cast<double>(ProcFigure(proc + "/smaps_rollup", "Private_Dirty")) / 1024.0;
    state.counters["load1"] = load;
    Stop(r);
  }
}
BENCHMARK(BM_IdleClient)->Args({0, 1})->Args({1, 1})->Args({1, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
