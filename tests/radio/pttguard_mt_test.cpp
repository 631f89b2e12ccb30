// The PTT guard against real FILE lines (marker files): the test thread plays
// the manager (keys PTT, stamps passes) and drives the guard's stall clock, so
// no case depends on how fast the machine is. A gated driver on CONNECT holds
// the signaler's lock the way a manager stuck inside a driver call would.
#include "radio/pttguard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "net/tick.h"
#include "radio/signaler.h"
#include "support/fake_radio_ifc.h"
#include "tests/net/support/waits.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kCeiling = std::chrono::milliseconds(kEventWaitMs);

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Texts reported on any thread, with a wait for the count to reach n.
class TLines {
 public:
  void Add(const std::u16string& text) {
    {
      std::lock_guard<std::mutex> g(lock_);
      texts_.push_back(EncodeUtf8(text));
    }
    cv_.notify_all();
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, kCeiling, [&] { return texts_.size() >= n; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

// A device whose writes, once CloseGate() was called, wait until OpenGate(): the
// thread that writes holds the signaler's lock all that time.
class TGatedIfc : public TFakeRadioIfc {
 public:
  TGatedIfc() : TFakeRadioIfc(nullptr, ZOL_IFC_KIND_COM, u"COM", u"G") {}
  int32_t WriteWire(int32_t, uint8_t) override {
    std::unique_lock<std::mutex> g(lock_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(g, [this] { return open_; });
    return 0;
  }
  void CloseGate() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard<std::mutex> g(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, kCeiling, [this] { return entered_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = true;
  bool entered_ = false;
};

struct PttGuard : ::testing::Test {
  TRadioTestDir dir;
  const std::string ptt = dir / "ptt";
  const std::string light = dir / "light";
  TLines errors;
  TLines reports;
  TGatedIfc* gated = nullptr;
  TZOLSignaler signaler;
  // The stall clock starts just short of the wrap, so the stalls cross it.
  std::atomic<uint32_t> now{0xFFFFF000u};
  std::unique_ptr<TZOLPttGuard> guard;

  void SetUp() override {
    signaler.SetErrorHandler([this](const std::u16string& t) { errors.Add(t); });
    auto g = std::make_unique<TGatedIfc>();
    gated = g.get();
    signaler.Pool().Add(std::move(g));
    Set(ZOL_LINE_PTT, "FILE:" + ptt);
    Set(ZOL_LINE_LIGHT, "FILE:" + light);
    Set(ZOL_LINE_CONNECT, "COM:G:connect");
    signaler.OpenAll(true, GetTickMs());

    guard = std::make_unique<TZOLPttGuard>(signaler);
    guard->SetCheckMs(5);
    guard->SetClock([this] { return now.load(); });
    guard->OnReport = [this](const std::u16string& t) { reports.Add(t); };
    guard->Start();
  }
  void TearDown() override {
    gated->OpenGate();
    guard->Stop();
    EXPECT_TRUE(errors.Texts().empty());
  }

  void Set(uint8_t id, const std::string& spec) {
    std::u16string err;
    ASSERT_TRUE(signaler.SetLine(nullptr, id, DecodeUtf8(spec), err)) << EncodeUtf8(err);
  }
  // What the manager writes while it transmits.
  void Key() {
    signaler.WriteLine(ZOL_LINE_PTT, 1, GetTickMs());
    signaler.WriteLine(ZOL_LINE_LIGHT, 1, GetTickMs());
  }
  void Advance(uint32_t ms) { now.fetch_add(ms); }
  // A guard in place of the fixture's (which is stopped) that pauses an
  // hour between looks while PTT is keyed, on the given clock; not started.
  std::unique_ptr<TZOLPttGuard> Sleeper(std::function<uint32_t()> clock) {
    guard->Stop();
    auto sleeper = std::make_unique<TZOLPttGuard>(signaler);
    sleeper->SetCheckMs(3600 * 1000);
    sleeper->SetClock(std::move(clock));
    sleeper->OnReport = [this](const std::u16string& t) { reports.Add(t); };
    return sleeper;
  }
  // Returns once a whole check has run after the call.
  void Settle() {
    const uint32_t target = guard->Checks() + 2;
    const auto deadline = std::chrono::steady_clock::now() + kCeiling;
    while (guard->Checks() < target) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the guard stopped checking";
      std::this_thread::sleep_for(1ms);
    }
  }
  bool Keyed() { return Exists(ptt) && Exists(light) && signaler.WrittenValue(ZOL_LINE_PTT) == 1; }
  bool Released() { return !Exists(ptt) && !Exists(light) && signaler.WrittenValue(ZOL_LINE_PTT) == 0; }
  static std::string ReleaseLine(int ms) {
    return "WARNING: RADIO: PTT released: the manager has not run for " + std::to_string(ms) + " ms";
  }
};

TEST_F(PttGuard, KeyedPttIsReleasedOnceWhenTheManagerStalls) {
  guard->PassDone();
  Key();
  Advance(TZOLPttGuard::kDefaultStallMs - 1);
  Settle();
  EXPECT_TRUE(Keyed());
  EXPECT_TRUE(reports.Texts().empty());

  Advance(1);
  ASSERT_TRUE(reports.WaitCount(1));
  EXPECT_TRUE(Released());
  EXPECT_EQ(reports.Texts(), std::vector<std::string>{ReleaseLine(3000)});
  EXPECT_TRUE(guard->TakeTripped());
  EXPECT_FALSE(guard->TakeTripped());

  // Keyed again while the manager still has not run: the guard waits for it.
  Key();
  Advance(60000);
  Settle();
  EXPECT_TRUE(Keyed());
  EXPECT_EQ(reports.Texts().size(), 1u);
  EXPECT_FALSE(guard->TakeTripped());
}

TEST_F(PttGuard, AfterTheManagerRanANewStallReleasesAgain) {
  guard->PassDone();
  Key();
  Advance(5000);
  ASSERT_TRUE(reports.WaitCount(1));
  ASSERT_TRUE(Released());
  ASSERT_TRUE(guard->TakeTripped());

  guard->PassDone();
  Key();
  Settle();
  EXPECT_TRUE(Keyed());
  Advance(4000);
  ASSERT_TRUE(reports.WaitCount(2));
  EXPECT_TRUE(Released());
  EXPECT_EQ(reports.Texts(), (std::vector<std::string>{ReleaseLine(5000), ReleaseLine(4000)}));
  EXPECT_TRUE(guard->TakeTripped());
}

TEST_F(PttGuard, PassesKeepPttKeyed) {
  guard->PassDone();
  Key();
  for (int i = 0; i < 20; ++i) {
    Advance(1000);
    guard->PassDone();
    Advance(1000);
    Settle();
  }
  EXPECT_TRUE(Keyed());
  EXPECT_TRUE(reports.Texts().empty());
  EXPECT_FALSE(guard->TakeTripped());
}

TEST_F(PttGuard, UnkeyedPttIsLeftAloneHoweverLongTheStall) {
  guard->PassDone();
  Key();
  signaler.WriteLine(ZOL_LINE_PTT, 0, GetTickMs());  // LIGHT stays on: not the guard's business
  Advance(100000);
  guard->Stop();  // whatever look it was taking is over
  EXPECT_FALSE(Exists(ptt));
  EXPECT_TRUE(Exists(light));
  EXPECT_TRUE(reports.Texts().empty());
  EXPECT_FALSE(guard->TakeTripped());
}

// With PTT released the guard sleeps, however long its pause between
// looks: the write that keys PTT wakes it, and a stall already past is
// released at once. (A guard that looked only at its pause would leave PTT
// keyed for the hour.)
TEST_F(PttGuard, TheWriteThatKeysWakesTheSleepingGuard) {
  const auto sleeper = Sleeper([this] { return now.load(); });
  sleeper->PassDone();
  sleeper->Start();
  // Its first look found PTT released.
  const auto deadline = std::chrono::steady_clock::now() + kCeiling;
  while (sleeper->Checks() < 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the guard never looked";
    std::this_thread::sleep_for(1ms);
  }
  Advance(TZOLPttGuard::kDefaultStallMs);
  // LIGHT first: the stall is already past, so the guard that the PTT write
  // wakes may release both lines at once, before a LIGHT written after PTT
  // would be on (and that LIGHT would then stay on).
  signaler.WriteLine(ZOL_LINE_LIGHT, 1, GetTickMs());
  signaler.WriteLine(ZOL_LINE_PTT, 1, GetTickMs());
  ASSERT_TRUE(reports.WaitCount(1)) << "the keying write did not wake the guard";
  EXPECT_TRUE(Released());
  EXPECT_EQ(reports.Texts(), std::vector<std::string>{ReleaseLine(TZOLPttGuard::kDefaultStallMs)});
  sleeper->Stop();
}

// A write that keys PTT while the guard looks (after its look read the
// line, before it waits) finds the guard awake: its wake-up reaches nobody.
// The guard looks again at once, not after its pause (an hour here). The
// guard's clock places the write: it keys PTT inside the guard's first look
// (its second reading; the first is the guard's start), where the stall is
// not yet past, and moves the stall past for the next look.
TEST_F(PttGuard, APttKeyedDuringALookIsLookedAtAgainAtOnce) {
  std::atomic<int> guardReadings{0};
  const std::thread::id test = std::this_thread::get_id();
  const auto sleeper = Sleeper([&] {
    const uint32_t t = now.load();
    if (std::this_thread::get_id() != test && ++guardReadings == 2) {
      signaler.WriteLine(ZOL_LINE_LIGHT, 1, GetTickMs());
      signaler.WriteLine(ZOL_LINE_PTT, 1, GetTickMs());
      Advance(TZOLPttGuard::kDefaultStallMs);
    }
    return t;
  });
  sleeper->PassDone();
  sleeper->Start();
  ASSERT_TRUE(reports.WaitCount(1)) << "PTT keyed during the look waited for the guard's pause";
  EXPECT_GE(guardReadings, 3);
  EXPECT_TRUE(Released());
  EXPECT_EQ(reports.Texts(), std::vector<std::string>{ReleaseLine(TZOLPttGuard::kDefaultStallMs)});
  sleeper->Stop();
}

// The manager stuck inside a driver call, holding the signaler's lock.
struct PttGuardBusy : PttGuard {
  std::thread manager;

  void HoldSignaler() {
    guard->PassDone();
    Key();
    gated->CloseGate();
    manager = std::thread([this] { signaler.WriteLine(ZOL_LINE_CONNECT, 1, GetTickMs()); });
    ASSERT_TRUE(gated->WaitEntered());
    Advance(7000);
  }
  void TearDown() override {
    gated->OpenGate();
    if (manager.joinable()) manager.join();
    PttGuard::TearDown();
  }
  static std::string BusyLine(int ms) {
    return "WARNING: RADIO: PTT guard: the radio lines are busy, PTT not released yet; the manager has not run for " +
           std::to_string(ms) + " ms";
  }
};

TEST_F(PttGuardBusy, ReportsOnceAndReleasesWhenTheLinesComeFree) {
  HoldSignaler();
  ASSERT_TRUE(reports.WaitCount(1));
  Settle();  // still checking: each try gives up
  Settle();
  EXPECT_TRUE(Keyed());
  EXPECT_EQ(reports.Texts(), std::vector<std::string>{BusyLine(7000)});
  EXPECT_FALSE(guard->TakeTripped());

  gated->OpenGate();
  manager.join();
  ASSERT_TRUE(reports.WaitCount(2));
  EXPECT_TRUE(Released());
  EXPECT_EQ(reports.Texts().at(1), ReleaseLine(7000));
  EXPECT_TRUE(guard->TakeTripped());
}

TEST_F(PttGuardBusy, StopReturnsWhileTheLinesAreHeld) {
  HoldSignaler();
  ASSERT_TRUE(reports.WaitCount(1));
  std::mutex lock;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    guard->Stop();
    std::lock_guard<std::mutex> g(lock);
    stopped = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> g(lock);
    EXPECT_TRUE(cv.wait_for(g, kCeiling, [&] { return stopped; })) << "Stop blocked behind the held lines";
  }
  gated->OpenGate();  // lets a guard that did block end, so the test can finish
  stopper.join();
  EXPECT_TRUE(Keyed());
}

// Two threads through one signaler on the same lines: the manager's writes,
// reads, polls and listings against the guard's held release. Meant for the
// ThreadSanitizer build, which reports any access outside the lock.
TEST(SignalerThreads, TwoWritersOnTheSameLinesStayConsistent) {
  TRadioTestDir dir;
  TZOLSignaler signaler;
  TLines errors;
  signaler.SetErrorHandler([&](const std::u16string& t) { errors.Add(t); });
  std::u16string err;
  ASSERT_TRUE(signaler.SetLine(nullptr, ZOL_LINE_PTT, DecodeUtf8("FILE:" + dir / "ptt"), err));
  ASSERT_TRUE(signaler.SetLine(nullptr, ZOL_LINE_LIGHT, DecodeUtf8("FILE:" + dir / "light"), err));
  signaler.OpenAll(true, GetTickMs());

  constexpr int kRounds = 2000;
  std::latch go(2);
  std::thread manager([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t t = GetTickMs();
      signaler.WriteLine(ZOL_LINE_PTT, 1, t);
      signaler.WriteLine(ZOL_LINE_LIGHT, 1, t);
      signaler.Poll(t);
      TZOLSignalInfo info;
      signaler.LineInfo(ZOL_LINE_PTT, info);
    }
  });
  std::thread other([&] {
    go.arrive_and_wait();
    for (int i = 0; i < kRounds; ++i) {
      auto hold = signaler.TryHold(1000ms);
      if (!hold.owns_lock() || signaler.WrittenValue(ZOL_LINE_PTT) == 0) continue;
      signaler.WriteLine(ZOL_LINE_PTT, 0, GetTickMs());
      signaler.WriteLine(ZOL_LINE_LIGHT, 0, GetTickMs());
    }
  });
  manager.join();
  other.join();
  EXPECT_EQ(Exists(dir / "ptt"), signaler.WrittenValue(ZOL_LINE_PTT) == 1);
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
