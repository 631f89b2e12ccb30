// The soak run: the whole client (manager, real protocol thread, real audio
// engine and sound player, FILE radio lines) cycles through connect, login,
// voice and a dropped link against the test ZOL server started with
// --drop-seed, which drops every connection at a seeded random point
// (mid-login, after the login, mid-reception, mid-transmission). The run
// keys COS for the connections the server drops mid-transmission, so the
// client transmits there. It measures the process at three quiet moments
// (connecting off, link down): at the start, after a warm-up and at the end,
// and checks PTT at every new connection. Every few drops it also keeps the
// link down a while: the client must come to rest (PTT and LIGHT off, no play
// stream) and stay there. Some receptions end with a client list in the same
// read as the end of the voice. Afterwards every descriptor, thread and pool
// buffer must be back, memory must not have grown, PTT must never have been
// left keyed and the manager must never have had to correct its radio lines.
//
// CI runs the short form; scripts/soak.sh runs the long one
// (ZOL_SOAK_CYCLES=10000, ZOL_SOAK_SEED, ZOL_SOAK_POINTS, ZOL_SOAK_SETTLE_EVERY).
#include <dirent.h>

#include <gtest/gtest.h>

#include "audio/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "audio/soundcard.h"
#include "base/utf8.h"
#include "bench/usage.h"
#include "support/fakeworkers.h"
#include "tests/protocol/support/zolserver.h"

namespace {

struct TSoakOptions {
  int32_t Cycles = 150;   // connections after the warm-up
  int32_t WarmUp = 10;    // connections before the warm-up figures
  int32_t Seed = 1;       // the server's drop seed
  int32_t CardSpeed = 8;  // the sound card runs this many times faster than real time
  int32_t StallMs = 120000;  // fails when no new connection starts for this long
  std::string Points;       // the server's --drop-points (empty: all)
  int32_t SettleEvery = 5;     // every this many drops the link stays down for a rest check
  int32_t SettleHoldMs = 1500;  // how long the client must stay at rest there
};

// What /proc says about this process at one moment.
struct TProcessFigures {
  int32_t Fds = 0;
  int32_t Threads = 0;
  int32_t PoolFree = 0;
  int64_t RssKb = 0;
};

struct TSoakFigures {
  int32_t Connects = 0;  // connections started (warm-up included)
  int32_t Logins = 0;
  int32_t Transmissions = 0;  // connections on which COS was keyed
  double Seconds = 0;          // the measured cycles alone
  TProcessFigures Start, Warm, End;
  int32_t PoolFreeAfterStop = 0;
  int64_t PeakRssKb = 0;
  int32_t PttKeyedAtConnect = 0;  // new connections that found PTT keyed
  int32_t RestChecks = 0;         // drops after which the link stayed down for a check
  int32_t NotAtRest = 0;          // of those, the ones where the client did not come to rest or left it
  std::string FirstNotAtRest;     // what the first of them found
  bool PttFileAfterStop = false;
  int32_t Corrections = 0;      // times the manager had to correct its radio lines
  std::string FirstCorrection;  // the log line of the first
  std::string Drops;  // the server's count of drop points hit
  std::string Text() const;
};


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
    for (unsigned long i = 0; i < count; ++i) samples[i] = static_cast<int16_t>(((phase_++ / 8) % 2) ? 1000 : -1000);
    return Pace(count);
  }
  int Write(const int16_t*, unsigned long count) override { return Pace(count); }
  double Latency() override { return 0.02; }

 private:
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

int32_t CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int32_t n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the listing's own descriptor
}

// The last log lines, for a failure's message; the run keeps no more.
class TLogTail {
 public:
  // An event of the connection, with the milliseconds since the run began.
  void Note(const char* what) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start_).count();
    std::string text = std::to_string(ms) + " " + what;
    Add(std::u16string(text.begin(), text.end()));
  }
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
  const TClock::time_point start_ = TClock::now();
  std::mutex lock_;
  std::deque<std::u16string> lines_;
};

bool Online(const TZOLManager& m) { return (MngrStateFlags(m.State()) & MSF_ONLINE) != 0; }

TProcessFigures ProcessFigures() {
  TProcessFigures f;
  f.Fds = CountEntries("/proc/self/fd");
  f.Threads = CountEntries("/proc/self/task");
  f.RssKb = RssKiB();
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
  std::snprintf(buf, sizeof buf,
                "              start     warm      end\n"
                "open fds   %8d %8d %8d\n"
                "threads    %8d %8d %8d\n"
                "pool free  %8d %8d %8d   (after the stop: %d of 750)\n"
                "RSS kB     %8lld %8lld %8lld   (peak %lld)\n"
                "PTT keyed at a new connection: %d; PTT line keyed after the stop: %s\n"
                "rest checks after a drop: %d, not at rest: %d\n"
                "radio lines the manager had to correct: %d\n",
                Start.Fds, Warm.Fds, End.Fds, Start.Threads, Warm.Threads, End.Threads, Start.PoolFree,
                Warm.PoolFree, End.PoolFree, PoolFreeAfterStop, static_cast<long long>(Start.RssKb),
                static_cast<long long>(Warm.RssKb), static_cast<long long>(End.RssKb),
                static_cast<long long>(PeakRssKb), PttKeyedAtConnect, PttFileAfterStop ? "yes" : "no", RestChecks,
                NotAtRest, Corrections);
  return out + buf;
}

// Runs the soak; returns an empty text, or why it could not finish (the
// figures gathered so far are kept). Checking the figures is the caller's.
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
  // The manager's corrections of its own radio lines: each is a path that left them wrong.
  std::atomic<int32_t> corrections{0};
  std::mutex firstLock;
  std::u16string firstCorrection;
  m.Events().OnLog = [&] {
    std::u16string line;
    while (m.PopLogLine(line)) {
      if (IsCorrectionLine(line) && corrections++ == 0) {
        std::lock_guard<std::mutex> g(firstLock);
        firstCorrection = line;
      }
      tail.Add(std::move(line));
    }
  };
  m.Events().OnServerConnecting = [&](const std::u16string&, int32_t) {
    if (m.PttKeyed() || rig.FileExists("ptt")) ++keyedAtConnect;
    ++connects;
    tail.Note("connecting");
  };
  m.Events().OnLoggedIn = [&] {
    ++logins;
    tail.Note("logged in");
  };
  // The connection's steps, for the message of a stalled run.
  m.Events().OnServerConnected = [&] { tail.Note("server connected"); };
  m.Events().OnHandshaked = [&](int32_t, int32_t, const std::u16string&) { tail.Note("handshaked"); };
  m.Events().OnLoginPhase1 = [&] { tail.Note("login phase 1"); };
  m.Events().OnLoggedInPhase2 = [&] { tail.Note("logged in phase 2"); };
  m.Events().OnDisconnected = [&] { tail.Note("disconnected"); };
  m.Events().OnServerTimeoutHard = [&] { tail.Note("server time-out"); };
  m.Events().OnCarrierOn = [&] { tail.Note("carrier on"); };
  m.Events().OnCarrierOff = [&] { tail.Note("carrier off"); };
  m.Events().OnTxStopped = [&](const TZOLVoiceStats&) { tail.Note("TX stopped"); };
  m.Events().OnRxStarted = [&](const TZOLClientRec&) { tail.Note("RX started"); };
  m.Events().OnRxStopped = [&](const TZOLVoiceStats&) { tail.Note("RX stopped"); };
  m.SetReconnectIntervalUnclamped(5);

  // The test thread's part: COS keyed while a connection the server drops
  // mid-transmission is logged in, released once the link is down.
  bool cos = false;
  int32_t seenLogin = 0, cleared = 0;
  auto step = [&] {
    const int32_t l = logins.load();
    if (Online(m) && l != seenLogin) {
      seenLogin = l;
      const bool want = server.Command("drops").find("point=transmission") != std::string::npos;
      if (want) ++fig.Transmissions;
      if (want != cos) rig.SetCos(cos = want);
    } else if (!Online(m) && cos) {
      rig.SetCos(cos = false);
    }
    if (connects - cleared >= 500) {  // the server's log would grow with every packet
      cleared = connects;
      server.Command("clear");
    }
  };
  // A drop the link stays down after: the client must come to rest with
  // nothing left to release PTT, and stay there.
  auto restCheck = [&] {
    ++fig.RestChecks;
    const int32_t disables = rig.connectDisables;
    m.RequestConnectEnabled(false);
    if (cos) rig.SetCos(cos = false);
    const auto atRest = [&] {
      return m.State() == MNGR_STATE_DISCONNECTED && rig.AtRest() && !rig.FileExists("ptt") &&
             !rig.FileExists("light");
    };
    std::string wrong;
    // Until the manager has served the request, a reconnect it had due may
    // still start: rest is judged only from then on.
    if (!WaitUntil([&] { return rig.connectDisables > disables; })) {
      wrong = "the request to stop connecting was never served: " + rig.Describe();
    } else if (!WaitUntil(atRest)) {
      wrong = "never came to rest after a drop: " + rig.Describe();
    } else {
      const auto until = TClock::now() + std::chrono::milliseconds(o.SettleHoldMs);
      while (wrong.empty() && TClock::now() < until) {
        if (!atRest()) wrong = "left its rest after a drop: " + rig.Describe();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    m.RequestConnectEnabled(true);
    if (wrong.empty()) return;
    if (fig.NotAtRest++ == 0) fig.FirstNotAtRest = wrong + "; the client's last log lines:" + tail.Text();
  };
  bool wasOnline = false;
  int32_t linkDrops = 0;
  auto runUntil = [&](const std::function<bool()>& done, const char* what) -> std::string {
    int32_t last = connects;
    auto moved = TClock::now();
    while (!done()) {
      step();
      const bool online = Online(m);
      if (wasOnline && !online && o.SettleEvery > 0 && ++linkDrops % o.SettleEvery == 0) {
        restCheck();
        moved = TClock::now();
      }
      wasOnline = online;
      if (connects != last) {
        last = connects;
        moved = TClock::now();
      } else if (TClock::now() - moved > std::chrono::milliseconds(o.StallMs)) {
        std::string serverSide = server.Command("state") + "; " + server.Command("drops") + "; its last entries:";
        const auto entries = server.Log();
        for (size_t i = entries.size() > 12 ? entries.size() - 12 : 0; i < entries.size(); ++i)
          serverSide += "\n  " + std::to_string(entries[i].Ms) + " " + std::to_string(entries[i].Session) + " " +
                        entries[i].Kind + " " + TZolTestServer::Escape(entries[i].Data.substr(0, 40));
        return std::string("no new connection for ") + std::to_string(o.StallMs) + " ms " + what + " (state " +
               MngrStateName(m.State()) + ", " + std::to_string(connects) + " connections); the server: " +
               serverSide + "\nthe client's last log lines:" + tail.Text();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return {};
  };
  // Connecting off, the link down for a while, the figures steady. With
  // back, until the descriptors and threads are as back has them: what the
  // last link held goes as the threads that hold it get to it, which a
  // loaded machine delays; a leak keeps them off until the ceiling.
  auto quiet = [&](TProcessFigures& f, const char* what, const TProcessFigures* back = nullptr) -> std::string {
    m.RequestConnectEnabled(false);
    auto downSince = TClock::now();
    const auto end = TClock::now() + std::chrono::minutes(2);
    while (TClock::now() - downSince < std::chrono::milliseconds(300)) {
      step();
      if (m.State() != MNGR_STATE_DISCONNECTED || cos) downSince = TClock::now();
      if (TClock::now() > end) return std::string("the link did not stay down ") + what + tail.Text();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (back != nullptr) {
      WaitUntil([&] {
        f = ProcessFigures();
        return f.Fds == back->Fds && f.Threads == back->Threads;
      });
    } else {
      TProcessFigures prev = ProcessFigures();
      for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f = ProcessFigures();
        if (f.Fds == prev.Fds && f.Threads == prev.Threads) break;
        prev = f;
      }
    }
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
  if (err.empty()) err = runUntil([&] { return connects >= o.WarmUp + o.Cycles; }, "in the cycles");
  fig.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
  if (err.empty()) err = quiet(fig.End, "at the end", &fig.Start);
  const std::string drops = server.Command("drops");
  const size_t at = drops.find(' ', drops.find("point="));
  fig.Drops = at == std::string::npos ? drops : drops.substr(at + 1);
  rig.Stop();
  fig.Connects = connects;
  fig.Logins = logins;
  fig.PttKeyedAtConnect = keyedAtConnect;
  fig.PoolFreeAfterStop = rig.FreeBuffers();
  fig.PttFileAfterStop = rig.FileExists("ptt");
  fig.Corrections = corrections;
  {
    std::lock_guard<std::mutex> g(firstLock);
    fig.FirstCorrection = EncodeUtf8(firstCorrection);
  }
  fig.PeakRssKb = std::max(StatusKiB("VmHWM"), fig.End.RssKb);
  return err;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#if defined(__SANITIZE_THREAD__)
constexpr int32_t kShortCycles = 30;
#else
constexpr int32_t kShortCycles = 100;
#endif

// The engine captures in the background while the link is down: a few
// frames of its pre-capture may be out of the pool at any moment.
constexpr int32_t kPoolSlack = 8;
// RSS may move by allocator noise; a leak of a few hundred bytes a cycle shows over the long run.
constexpr int64_t kRssSlackKb = 4096;

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

int32_t Hits(const std::string& drops, const std::string& point) {
  const size_t at = drops.find(point + "=");
  return at == std::string::npos ? -1 : std::atoi(drops.c_str() + at + point.size() + 1);
}

}  // namespace

TEST(Soak, RandomDropsGiveBackEveryResource) {
  // No part of this is about the engine's 1.5 s start budget, which a
  // loaded machine running sanitized builds can miss (the program tests
  // lengthen it the same way).
  SetAudioRequestWaitMs(kEventWaitMs);
  struct TRestoreWait {
    ~TRestoreWait() { SetAudioRequestWaitMs(1500); }
  } restoreWait;
  TSoakOptions o;
  o.Cycles = EnvInt("ZOL_SOAK_CYCLES", kShortCycles);
  o.Seed = EnvInt("ZOL_SOAK_SEED", 1);
  o.SettleEvery = EnvInt("ZOL_SOAK_SETTLE_EVERY", o.SettleEvery);
  if (const char* points = std::getenv("ZOL_SOAK_POINTS")) o.Points = points;
  TSoakFigures f;
  const std::string err = RunSoak(o, f);
  std::cout << f.Text() << std::flush;
  ASSERT_EQ(err, "");
  for (const char* point : {"login", "after", "reception", "transmission"}) {
    if (o.Points.empty() || o.Points.find(point) != std::string::npos) {
      EXPECT_GT(Hits(f.Drops, point), 0) << point << " never hit: " << f.Drops;
    }
  }
  EXPECT_EQ(Hits(f.Drops, "missed"), 0) << "a keyed COS sent no voice within 5 s: " << f.Drops;
  if (o.Points.empty() || o.Points.find("reception") != std::string::npos) {
    EXPECT_GT(Hits(f.Drops, "listed"), 0) << "no burst ended with a list behind it: " << f.Drops;
  }
  EXPECT_GT(f.RestChecks, 0);
  EXPECT_EQ(f.NotAtRest, 0) << f.FirstNotAtRest;
  if (o.Points != "login") {
    EXPECT_GT(f.Logins, 0);
  }
  EXPECT_EQ(f.End.Fds, f.Start.Fds);
  EXPECT_EQ(f.End.Threads, f.Start.Threads);
  EXPECT_GE(f.End.PoolFree, f.Start.PoolFree - kPoolSlack);
  EXPECT_EQ(f.PoolFreeAfterStop, 750);
  EXPECT_EQ(f.PttKeyedAtConnect, 0);
  EXPECT_EQ(f.Corrections, 0) << "the first: " << f.FirstCorrection;
  EXPECT_FALSE(f.PttFileAfterStop);
  // The sanitizers hold freed memory back (quarantine, shadow): RSS means nothing there.
  if (!kSanitized) {
    EXPECT_LE(f.End.RssKb - f.Warm.RssKb, kRssSlackKb);
  }
}
