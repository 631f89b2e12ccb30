#include "soak.h"

#include <dirent.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include "audio/soundcard.h"
#include "fakeworkers.h"
#include "tests/protocol/support/zolserver.h"

namespace {

using TClock = std::chrono::steady_clock;

// A stream that moves samples at CardSpeed times real time: reads give a
// quiet 500 Hz tone, writes are dropped. Abort ends a blocked transfer.
class TSoakStream : public TAudioStream {
 public:
  TSoakStream(int32_t rate, int32_t speed) : rate_(static_cast<uint64_t>(rate) * static_cast<uint64_t>(speed)) {}
  int Start() override {
    std::lock_guard<std::mutex> g(lock_);
    start_ = TClock::now();
    moved_ = 0;
    aborted_ = false;
    return paNoError;
  }
  int Stop() override { return paNoError; }
  // The flag is set under the lock so that a transfer between its test of the flag and its sleep
  // can't miss the wake-up. Later transfers fail as well, until Start clears the flag.
  int Abort() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      aborted_ = true;
    }
    changed_.notify_all();
    return paNoError;
  }
  int Close() override { return paNoError; }
  int Read(int16_t* samples, unsigned long count) override {
    // Eight samples per half wave make a 16-sample period, which is 500 Hz at 8000 Hz. The phase
    // carries over from one read to the next, so the wave has no break between blocks.
    for (unsigned long i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(((phase_++ / 8) % 2) ? 1000 : -1000);
    return Pace(count);
  }
  int Write(const int16_t*, unsigned long count) override { return Pace(count); }
  double Latency() override { return 0.02; }

 private:
  // Blocks until the moment the samples moved so far would have taken, counted from Start rather
  // than from the last call. Waking late therefore adds no drift, and a caller that has fallen
  // behind returns at once until it catches up. At 8000 Hz and speed 8 the rate is 64000, so the
  // first 320 samples are due after 5 ms.
  int Pace(unsigned long count) {
    std::unique_lock<std::mutex> g(lock_);
    moved_ += count;
    const auto due = start_ + std::chrono::microseconds(moved_ * 1000000ull / rate_);
    changed_.wait_until(g, due, [this] { return aborted_; });
    return aborted_ ? paUnanticipatedHostError : paNoError;
  }
  const uint64_t rate_;
  std::mutex lock_;
  std::condition_variable changed_;
  TClock::time_point start_ = TClock::now();
  uint64_t moved_ = 0;
  uint64_t phase_ = 0;
  bool aborted_ = false;
};

// One input and one output device, whatever their names.
class TSoakCard : public TSoundCard {
 public:
  explicit TSoakCard(int32_t speed) : speed_(speed) {}
  void Reinitialise() override {}
  void EnumerateDevices() override {}
  int32_t InputDeviceCount() const override { return 1; }
  int32_t OutputDeviceCount() const override { return 1; }
  int32_t LookupInput(std::u16string_view) const override { return 0; }
  int32_t LookupOutput(std::u16string_view) const override { return 0; }
  double DeviceLatency(int32_t, bool) const override { return 0.01; }
  std::unique_ptr<TAudioStream> Open(int32_t, bool, int32_t rate, unsigned long, double) override {
    return std::make_unique<TSoakStream>(rate, speed_);
  }
  std::string ErrorText(int code) const override { return PaErrorText(code); }

 private:
  const int32_t speed_;
};

// Counts the names that don't begin with a dot, which leaves out "." and ".."; -1 means the
// directory could not be opened.
int32_t CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int32_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

// Matching the key with its colon at the line's start keeps a longer key from matching. atoll
// skips the blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120; a key that isn't found
// gives -1.
int64_t StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key + ":", 0) == 0) return std::atoll(line.c_str() + key.size() + 1);
  return -1;
}

// The last log lines, for a failure's message; the run keeps no more.
class TLogTail {
 public:
  void Add(std::u16string line) {
    std::lock_guard<std::mutex> g(lock_);
    lines_.push_back(std::move(line));
    if (lines_.size() > 40) lines_.pop_front();
  }
  std::string Text() {
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    for (const auto& l : lines_) out += "\n  " + std::string(l.begin(), l.end());
    return out;
  }

 private:
  std::mutex lock_;
  std::deque<std::u16string> lines_;
};

bool Online(const TZOLManager& m) { return (MngrStateFlags(m.State()) & MSF_ONLINE) != 0; }

}  // namespace

// PoolFree stays 0 here, because /proc knows nothing of the pool; the soak fills it in itself.
TProcessFigures ProcessFigures() {
  TProcessFigures f;
  f.Fds = CountEntries("/proc/self/fd");
  f.Threads = CountEntries("/proc/self/task");
  f.RssKb = StatusKb("VmRSS");
  return f;
}

std::string TSoakFigures::Text() const {
  char buf[1024];
  std::string out;
  std::snprintf(buf, sizeof buf,
                "soak: %d connections (%d logins, %d with COS keyed); the measured cycles took %.1f s\n"
                "drop points hit: %s\n",
                Connects, Logins, Transmissions, Seconds, Drops.c_str());
  out += buf;
  // The buffer is reused, which works because the first part has already been copied to out.
  std::snprintf(buf, sizeof buf,
                "              start     warm      end\n"
                "open fds   %8d %8d %8d\n"
                "threads    %8d %8d %8d\n"
                "pool free  %8d %8d %8d   (after the stop: %d of 750)\n"
                "RSS kB     %8lld %8lld %8lld   (peak %lld)\n"
                "PTT keyed at a new connection: %d; PTT line keyed after the stop: %s\n",
                Start.Fds, Warm.Fds, End.Fds, Start.Threads, Warm.Threads, End.Threads, Start.PoolFree,
                Warm.PoolFree, End.PoolFree, PoolFreeAfterStop, static_cast<long long>(Start.RssKb),
                static_cast<long long>(Warm.RssKb), static_cast<long long>(End.RssKb),
                static_cast<long long>(PeakRssKb), PttKeyedAtConnect, PttFileAfterStop ? "yes" : "no");
  return out + buf;
}

std::string RunSoak(const TSoakOptions& o, TSoakFigures& fig) {
  TZolTestServer server;
  const std::string seed = std::to_string(o.Seed);
  const std::string points = o.Points.empty() ? "login,after,reception,transmission" : o.Points;
  std::string err = server.Start(
      {"--keepalive", "0", "--drop-seed", seed, "--drop-points", points, "--client", "R2XYZ:Other"});
  if (!err.empty()) return err;

  TZOLWorkerOptions workers;
  const int32_t speed = o.CardSpeed;
  workers.CardFactory = [speed](const std::string&) { return std::make_unique<TSoakCard>(speed); };
  TManagerRig rig(
      [](TZOLSetupData& s) {
        s.Audio.InDevice = s.Audio.OutDevice = u"soak";
        s.Audio.InSampleRate = s.Audio.OutSampleRate = 8000;
        s.Audio.InFactor = s.Audio.OutFactor = 1;
        s.Server.Work.RxTxHookScript.clear();
        s.System.LogRx = s.System.LogTx = false;
      },
      0, server.Port(), nullptr, &workers);
  TZOLManager& m = *rig.m;
  std::atomic<int32_t> connects{0}, logins{0}, keyedAtConnect{0};
  TLogTail tail;
  m.Events().OnLog = [&] {
    std::u16string line;
    while (m.PopLogLine(line)) tail.Add(std::move(line));
  };
  m.Events().OnServerConnecting = [&](const std::u16string&, int32_t) {
    // PTT is checked both in the manager's state and on the FILE line, and a connection that finds
    // both keyed counts once.
    if (m.PttKeyed() || rig.FileExists("ptt")) ++keyedAtConnect;
    ++connects;
  };
  m.Events().OnLoggedIn = [&] { ++logins; };
  m.SetReconnectIntervalUnclamped(5);

  // The test thread's part: COS keyed while a connection the server drops
  // mid-transmission is logged in, released once the link is down.
  bool cos = false;
  int32_t seenLogin = 0, cleared = 0;
  // One pass of the test thread's work, called from both waiting loops. It acts once per login by
  // comparing the login count, not just the online flag: a drop and a new login between two passes
  // would look like one unbroken link.
  auto step = [&] {
    const int32_t l = logins.load();
    if (Online(m) && l != seenLogin) {
      seenLogin = l;
      const bool want = server.Command("drops").find("point=transmission") != std::string::npos;
      if (want) ++fig.Transmissions;
      // COS may still be keyed from a link whose end no pass saw, so it changes only when the new
      // connection wants something else.
      if (want != cos) rig.SetCos(cos = want);
    } else if (!Online(m) && cos) {
      rig.SetCos(cos = false);
    }
    if (connects - cleared >= 500) {  // the server's log would grow with every packet
      cleared = connects;
      server.Command("clear");
    }
  };
  // Steps until done() holds. The stall clock restarts with each new connection, so StallMs limits
  // the gap between connections and not the length of the run.
  auto runUntil = [&](const std::function<bool()>& done, const char* what) -> std::string {
    int32_t last = connects;
    auto moved = TClock::now();
    while (!done()) {
      step();
      if (connects != last) {
        last = connects;
        moved = TClock::now();
      } else if (TClock::now() - moved > std::chrono::milliseconds(o.StallMs)) {
        return std::string("no new connection for ") + std::to_string(o.StallMs) + " ms " + what + " (state " +
               MngrStateName(m.State()) + ", " + std::to_string(connects) + " connections); last log lines:" +
               tail.Text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  // Connecting off, the link down for a while, the figures steady.
  auto quiet = [&](TProcessFigures& f, const char* what) -> std::string {
    m.RequestConnectEnabled(false);
    auto downSince = TClock::now();
    const auto end = TClock::now() + std::chrono::seconds(10);  // the server drops every link within 5 s
    while (TClock::now() - downSince < std::chrono::milliseconds(300)) {
      step();
      // The 300 ms must be unbroken: a link still up or COS still keyed starts them again.
      if (m.State() != MNGR_STATE_DISCONNECTED || cos) downSince = TClock::now();
      if (TClock::now() > end) return std::string("the link did not stay down ") + what + tail.Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    TProcessFigures prev = ProcessFigures();
    // Two samples in a row, 50 ms apart, must agree on descriptors and threads; RSS is left out of
    // the comparison. After 40 tries, about 2 s, the last sample is taken as it is.
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      f = ProcessFigures();
      if (f.Fds == prev.Fds && f.Threads == prev.Threads) break;
      prev = f;
    }
    // Filled in after the loop, since each new sample resets it to 0.
    f.PoolFree = rig.FreeBuffers();
    return {};
  };

  m.StartAll();
  m.WaitThreadsStarted();
  m.RequestRadioEnabled(true);
  if (!(err = quiet(fig.Start, "at the start")).empty()) return err;
  m.RequestConnectEnabled(true);
  err = runUntil([&] { return connects >= o.WarmUp; }, "in the warm-up");
  if (err.empty()) err = quiet(fig.Warm, "after the warm-up");
  m.RequestConnectEnabled(true);
  const auto t0 = TClock::now();
  // The count includes the warm-up, so with the defaults the cycles end at 160 connections. An
  // earlier error skips the remaining phases but still reaches the stop and the figures below.
  if (err.empty()) err = runUntil([&] { return connects >= o.WarmUp + o.Cycles; }, "in the cycles");
  fig.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
  if (err.empty()) err = quiet(fig.End, "at the end");
  const std::string drops = server.Command("drops");
  // Keeps what follows the "point=" word. With no such word the search yields npos and the whole
  // reply is kept.
  const size_t at = drops.find(' ', drops.find("point="));
  fig.Drops = at == std::string::npos ? drops : drops.substr(at + 1);
  rig.Stop();
  fig.Connects = connects;
  fig.Logins = logins;
  fig.PttKeyedAtConnect = keyedAtConnect;
  // Read after the stop, so it shows the buffers that are back once the client has shut down.
  fig.PoolFreeAfterStop = rig.FreeBuffers();
  fig.PttFileAfterStop = rig.FileExists("ptt");
  // VmHWM is the kernel's high-water mark for the whole process, so it also covers whatever ran in
  // it before the soak.
  fig.PeakRssKb = StatusKb("VmHWM");
  return err;
}
