// What must not hold the thread that keys the transmitter: a main thread
// stuck in the log or in an event handler, a flood of voice ahead of the
// link's end, a link whose reports never come, a sound engine that died
// mid-reception, a sound request that throws.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "radio/gpioifc.h"
#include "support/fakeworkers.h"
#include "support/rigsteps.h"

namespace {

// Stands in for the program's main thread: serves the manager's main-thread
// calls until it is destroyed.
class TServingMain {
 public:
  explicit TServingMain(TZOLManager& m) : m_(m) {
    m.MainCalls().SetDirect(false);
    thread_ = std::thread([this] {
      while (!stop_) m_.MainCalls().ServeOrWait(-1);
    });
  }
  ~TServingMain() {
    stop_ = true;
    m_.MainCalls().Wake();
    thread_.join();
  }
  TServingMain(const TServingMain&) = delete;
  TServingMain& operator=(const TServingMain&) = delete;

 private:
  TZOLManager& m_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TZOLClientRec Talker() {
  TZOLClientRec t;
  t.Id = u"3";
  t.Operator = u"C";
  return t;
}

// Serves the main thread until hold has stuck it at the gate, then runs a
// whole reception, which keys and releases PTT while the main thread stays
// stuck; then opens the gate and waits for the tally line counting the
// events the main thread was late for, and stops the manager.
void ExpectAReceptionWhileTheMainThreadIsStuck(TManagerRig& rig, TGate& gate, const std::function<void()>& hold,
                                                const std::u16string& tally) {
  TServingMain main(*rig.m);
  const TGate::TOpenAtEnd opener{gate};
  rig.StartLoggedIn();
  hold();
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
  PushBurst(*rig.m, Talker(), 10);
  rig.m->NetworkEvents().OnPlayStart();
  // The burst ends on its own: PTT may have come and gone before a look.
  ASSERT_TRUE(WaitUntil([&] { return rig.LineOns("ptt") >= 1; })) << rig.Describe();
  ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt") && rig.m->State() == MNGR_STATE_IDLE; }))
      << rig.Describe();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.HasTally(tally); })) << rig.Describe();
  rig.Stop();
}

// An event handler that does not return (a blocking open of a FIFO, a hung
// disk): the manager waits for it only so long, then goes on through a
// whole reception while the handler still hangs; when it ends at last, it
// ends on the arguments the call owns (the record they came from is long
// freed), and the wait it overran is counted in the log.
TEST(ManagerHeld, AnEventHandlerThatDoesNotReturnHoldsTheManagerOnlySoLong) {
  TGate gate;
  TManagerRig rig;
  std::mutex lock;
  std::u16string host, counter;
  rig.m->Events().OnCheckServer = [&](uint8_t, const std::u16string& h, int32_t, bool, const std::u16string& c) {
    gate.Wait();
    std::lock_guard<std::mutex> g(lock);
    host = h;
    counter = c;
  };
  rig.m->MainCalls().SetFinishWithin(200);
  ExpectAReceptionWhileTheMainThreadIsStuck(
      rig, gate, [&] { rig.m->Post(MCMD_CHECK_SERVER, 0, 5200, 1, u"main.example", u"17"); },
      u"event(s) in time: not awaited");
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(host, u"main.example");
  EXPECT_EQ(counter, u"17");
  EXPECT_EQ(rig.corrections, 0);
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// The log is written by the main thread; when that thread is stuck writing
// it (a full pipe, a FIFO, a hung disk), the manager goes on: a whole
// reception keys and releases PTT before the log moves again, and the
// events the main thread could not take are counted in the log once it can.
TEST(ManagerHeld, AMainThreadStuckInTheLogHoldsNoReception) {
  TGate gate;
  TManagerRig rig;
  const TZOLEvent write = rig.m->Events().OnLog;
  rig.m->Events().OnLog = [&] {
    gate.Wait();
    write();
  };
  rig.m->MainCalls().SetTakeWithin(200);
  ExpectAReceptionWhileTheMainThreadIsStuck(
      rig, gate, [&] { rig.m->PostLog(u"a line the main thread cannot write"); }, u"event(s) in time: left out");
  EXPECT_EQ(rig.corrections, 0);
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// A stop while nobody serves the main thread: the stop's events are left
// out, and the count of them, with the stop's other last lines, still
// reaches the log once the main thread waits for the manager's end.
TEST(ManagerHeld, TheLastLinesOfAStopNobodyServedReachTheLog) {
  TManagerRig rig;
  bool terminated = false;
  rig.m->Events().OnTerminated = [&] { terminated = true; };
  {
    TServingMain main(*rig.m);
    rig.StartLoggedIn();
  }
  rig.m->MainCalls().SetTakeWithin(100);
  rig.m->RequestStop(u"test");
  ASSERT_TRUE(WaitUntil([&] { return rig.m->Finished(); }));
  rig.m->WaitForEnd();
  EXPECT_TRUE(rig.HasLine(u"Aborting ..."));
  EXPECT_FALSE(terminated);
  EXPECT_TRUE(rig.HasTally(u"event(s) in time: left out"));
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// A flood of voice that came while the manager was busy leaves one notice in
// its queue, not one a packet: the link's end behind it is served at once,
// the voice queue keeps only the newest voice, and the drop is told in one line.
TEST(ManagerHeld, AVoiceFloodLeavesTheLinksEndFirstInLine) {
  TGate gate;
  TManagerRig rig;
  const TGate::TOpenAtEnd opener{gate};
  rig.probe = [&] { gate.Wait(); };
  rig.m->SetReconnectIntervalUnclamped(50);
  rig.StartLoggedIn();
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
  // The engine's reports would pile up beside the flood for as long as the
  // flood takes to come: only the flood's own records are counted.
  ASSERT_NO_FATAL_FAILURE(SilenceEngine(rig));
  const int32_t before = rig.m->QueuedRecords();
  PushBurst(*rig.m, Talker(), 0, false);
  for (int i = 0; i < 500; ++i) {
    PushFrames(*rig.m, 1);
    for (int n = 0; n < 200; ++n) rig.m->NetworkEvents().OnPlayData();
  }
  rig.m->NetworkEvents().OnDisconnected();
  // 100,000 notices came: one waits, besides the end.
  EXPECT_LE(rig.m->QueuedRecords() - before, 2);
  EXPECT_LE(rig.m->VoiceQueue().Count(), TZOLManager::kVoiceLimitFrames + 1);
  rig.audio->hang_ = false;
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("Connect") >= 2; })) << rig.Describe();
  ASSERT_TRUE(WaitUntil([&] { return rig.HasTally(u"WARNING: Received voice dropped: 125 frame(s)"); }))
      << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// An attempt whose reports never come is given up, and the next one starts.
TEST(ManagerHeld, AConnectingAttemptWithoutAnyReportEnds) {
  TManagerRig rig;
  rig.proto->silentConnect_ = true;
  rig.m->SetConnectingDeadline(300);
  rig.m->SetReconnectIntervalUnclamped(50);
  rig.m->StartAll();
  rig.m->WaitThreadsStarted();
  rig.m->RequestRadioEnabled(true);
  rig.m->RequestConnectEnabled(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("Connect") >= 2; })) << rig.Describe();
  EXPECT_TRUE(rig.HasLine(u"ERROR: ZOL main loop: no answer to connecting within 300 ms: the link is closed"));
  rig.proto->silentConnect_ = false;
  ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_IDLE; })) << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// The engine stops reporting mid-reception: the watchdog releases PTT, and
// nothing keys it again onto the dead engine, through any number of the
// watchdog's rounds; the burst's end ends the reception without the
// engine's drained report; once the engine reports again, a reception that
// goes on has PTT again. The watchdog's clock moves only in the test's
// steps: a starved engine thread is not found dead.
TEST(ManagerHeld, ADeadEngineGetsNoPttBackAndItsReceptionEnds) {
  for (const bool withEnd : {false, true}) {
    SCOPED_TRACE(withEnd ? "the burst ends while the engine is dead" : "the engine comes back mid-burst");
    TManagerRig rig;
    rig.m->SetAudioDeadTimes(300, 600);
    rig.m->SetActivityTimeout(30);  // the double's link sends nothing
    rig.UseSteppedClock();
    rig.StartLoggedIn();
    PushBurst(*rig.m, Talker(), 300, false);
    rig.m->NetworkEvents().OnPlayStart();
    ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); })) << rig.Describe();
    ASSERT_NO_FATAL_FAILURE(SilenceEngine(rig));
    ASSERT_NO_FATAL_FAILURE(Fence(rig, rig.keepAlives));  // its last report is served
    rig.clock.Step(300);
    ASSERT_TRUE(WaitUntil([&] { return rig.audioDead == 1; })) << rig.Describe();
    ASSERT_TRUE(WaitUntil([&] { return !rig.m->PttKeyed(); })) << rig.Describe();
    const int32_t released = rig.pttEvents;
    // Two more rounds: the pause after a finding, then the time-out again.
    for (int32_t round = 2; round <= 3; ++round) {
      ASSERT_NO_FATAL_FAILURE(StepClock(rig, 600));
      rig.clock.Step(300);
      ASSERT_TRUE(WaitUntil([&] { return rig.audioDead == round; })) << rig.Describe();
    }
    EXPECT_EQ(rig.pttEvents, released) << "PTT keyed again onto the dead engine";
    EXPECT_FALSE(rig.FileExists("ptt"));
    if (withEnd) {
      rig.m->VoiceQueue().PushPlayStop({});
      rig.m->NetworkEvents().OnPlayStop();
      ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1; })) << rig.Describe();
      EXPECT_FALSE(rig.FileExists("ptt"));
    } else {
      rig.audio->hang_ = false;
      ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); })) << rig.Describe();
    }
    rig.Stop();
    EXPECT_EQ(rig.corrections, 0);
    EXPECT_EQ(rig.LeftAfterStop(), "");
  }
}

// A reception keys PTT; then the manager is held at the gate in the pass
// after, with the guard's stall at a second of the rig's clock: the guard
// finds no stall until the test steps that clock.
void HoldAReception(TManagerRig& rig, TGate& gate) {
  rig.probe = [&] { gate.Wait(); };
  rig.m->SetPttGuardStall(1000);
  rig.UseSteppedClock();
  rig.StartLoggedIn();
  PushBurst(*rig.m, Talker(), 300, false);
  rig.m->NetworkEvents().OnPlayStart();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); })) << rig.Describe();
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
}

// Whatever holds the manager thread, the guard beside the radio lines
// releases PTT and LIGHT once no pass has ended for its stall time; when the
// manager runs again it writes the lines as its state needs them: the
// reception that goes on is keyed again.
TEST(ManagerHeld, TheGuardReleasesPttWhileTheManagerIsHeld) {
  TGate gate;
  TManagerRig rig;
  const TGate::TOpenAtEnd opener{gate};
  ASSERT_NO_FATAL_FAILURE(HoldAReception(rig, gate));
  rig.clock.Step(1000);
  ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt"); })) << rig.Describe();
  EXPECT_TRUE(rig.m->PttKeyed()) << "the manager's own state is left alone";
  EXPECT_GE(rig.m->PttGuardReleases(), 1u);
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); })) << rig.Describe();
  ASSERT_TRUE(WaitUntil([&] { return rig.HasLine(u"WARNING: RADIO: PTT released: the manager has not run for"); }));
  rig.m->VoiceQueue().PushPlayStop({});
  rig.m->NetworkEvents().OnPlayStop();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && !rig.FileExists("ptt"); })) << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.corrections, 0);
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// A fake sysfs GPIO tree with pin 7 exported, installed as the process's
// GPIO root while it lives. Gate() puts a FIFO at the pin's value file, so
// that the next write to the pin waits in its open until Let() reads it.
class TGatedGpioPin {
 public:
  TGatedGpioPin() {
    char tmpl[] = "/tmp/zolgpioXXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = tmpl;
    std::filesystem::create_directories(Pin());
    for (const char* f : {"/sys/class/gpio/export", "/sys/class/gpio/unexport"}) WriteFile(root_ + f);
    for (const char* f : {"/value", "/direction", "/active_low"}) WriteFile(Pin() + f);
    SetGpioSysfsRoot(DecodeUtf8(root_));
  }
  ~TGatedGpioPin() {
    if (fd_ >= 0) ::close(fd_);
    SetGpioSysfsRoot(u"");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TGatedGpioPin(const TGatedGpioPin&) = delete;
  TGatedGpioPin& operator=(const TGatedGpioPin&) = delete;

  bool Gate() { return ::unlink(Value().c_str()) == 0 && ::mkfifo(Value().c_str(), 0600) == 0; }
  // Reads the waiting write (true once it came) and puts a plain file back.
  bool Let() {
    // Reader and writer at once: this open never waits, and the pin's
    // writer never meets a pipe without a reader.
    fd_ = ::open(Value().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    char c = 0;
    if (!WaitUntil([&] { return ::read(fd_, &c, 1) == 1; })) return false;
    WriteFile(Pin() + "/value.new");
    return std::rename((Pin() + "/value.new").c_str(), Value().c_str()) == 0;
  }

 private:
  std::string Pin() const { return root_ + "/sys/class/gpio/gpio7"; }
  std::string Value() const { return Pin() + "/value"; }
  static void WriteFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }

  std::string root_;
  int fd_ = -1;
};

// The guard marks and counts its release before it writes the lines, under
// the signaler's lock: held in its LIGHT write, after its PTT write, the
// release is already counted (what the manager's write-back and any check
// of the lines go by).
TEST(ManagerHeld, AGuardReleaseIsCountedBeforeItsWritesEnd) {
  TGatedGpioPin light;
  TGate gate;
  TManagerRig rig([](TZOLSetupData& s) { s.Radio.LIGHT = u"GPIO:7:gpio7"; });
  const TGate::TOpenAtEnd opener{gate};
  ASSERT_NO_FATAL_FAILURE(HoldAReception(rig, gate));
  ASSERT_TRUE(light.Gate());
  rig.clock.Step(1000);
  ASSERT_TRUE(WaitUntil([&] { return !rig.FileExists("ptt"); })) << rig.Describe();
  EXPECT_EQ(rig.m->PttGuardReleases(), 1u) << "the PTT line is released and the release not counted";
  ASSERT_TRUE(light.Let());
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.FileExists("ptt"); })) << rig.Describe();
  rig.m->VoiceQueue().PushPlayStop({});
  rig.m->NetworkEvents().OnPlayStop();
  ASSERT_TRUE(WaitUntil([&] { return rig.rxStopped == 1 && !rig.FileExists("ptt"); })) << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.corrections, 0);
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// A backlog of records is served batch after batch without the loop's
// sleep in between. The sleep is made longer than the test's patience and
// nothing else wakes the loop (the engine is silent, the link double sends
// nothing): only serving what waits at once brings the last record through.
TEST(ManagerHeld, ABacklogIsServedWithoutASleepBetweenBatches) {
  TGate gate;
  TManagerRig rig;
  const TGate::TOpenAtEnd opener{gate};
  std::atomic<bool> armed{false};
  std::atomic<int32_t> served{0};
  rig.probe = [&] {
    if (armed && served++ == 0) gate.Wait();
  };
  rig.m->SetAudioDeadTimes(600000, 600000);
  rig.m->SetActivityTimeout(600);
  rig.StartLoggedIn();
  SilenceEngine(rig);
  rig.m->SetLoopWaitMs(3600 * 1000);
  armed = true;
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
  for (int32_t i = 0; i < 4 * TZOLManager::kBatch; ++i) rig.m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
  rig.m->NetworkEvents().OnServerKeepAlive();
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return served == 2; })) << "the backlog waited for the loop's sleep";
  rig.Stop();
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// Reports the engine made before the watchdog found it dead, served after
// that finding, say nothing of the engine now: it stays dead (PTT is kept
// off it) until a report made after the finding comes.
TEST(ManagerHeld, ReportsMadeBeforeTheEngineWasFoundDeadDoNotReviveIt) {
  // The watchdog's time never runs out but when the test says: a short time
  // would run out whenever a loaded machine starves the engine's thread.
  constexpr uint32_t kNever = 600000;
  TGate gate;
  TManagerRig rig;
  const TGate::TOpenAtEnd opener{gate};
  std::atomic<bool> armed{false};
  std::atomic<int32_t> served{0}, deadAtEnd{-1};
  // The probe runs on the manager thread, where the watchdog reads its times.
  rig.probe = [&] {
    if (!armed) return;
    const int32_t n = served++;
    if (n == 0) {
      gate.Wait();
      // Out of time from now on: the watchdog finds the engine dead in
      // this pass, after the batch the held record belongs to.
      rig.m->SetAudioDeadTimes(0, kNever);
    }
    if (n == 1) {
      deadAtEnd = rig.m->AudioDead() ? 1 : 0;
      rig.m->SetAudioDeadTimes(kNever, kNever);  // the revival below then lasts
    }
  };
  rig.m->SetAudioDeadTimes(kNever, kNever);
  rig.m->SetActivityTimeout(600);
  rig.StartLoggedIn();
  SilenceEngine(rig);
  armed = true;
  rig.m->NetworkEvents().OnServerKeepAlive();
  ASSERT_TRUE(WaitUntil([&] { return gate.Waiting(); }));
  // Queued while the manager is held, behind the batch it is serving.
  rig.m->OnAudioCapture(200, MNGR_AUDIO_CAPT_BACK);  // made before the finding
  rig.m->NetworkEvents().OnServerKeepAlive();
  gate.Open();
  ASSERT_TRUE(WaitUntil([&] { return rig.audioDead == 1 && served == 2; })) << rig.Describe();
  EXPECT_EQ(deadAtEnd, 1) << "a report made before the watchdog's finding revived the engine";
  // A report made after the finding does.
  rig.audio->hang_ = false;
  EXPECT_TRUE(WaitUntil([&] { return !rig.m->AudioDead(); })) << rig.Describe();
  rig.Stop();
  EXPECT_EQ(rig.audioDead, 1);
  EXPECT_EQ(rig.LeftAfterStop(), "");
}

// The sound after our transmission, or after a refused request, is refused
// by the player: PTT is not keyed for it, and the client goes on as without
// the sound, leaving nothing for the radio check to mend.
TEST(ManagerHeld, ARefusedCourtesySoundKeysNothing) {
  for (const bool approved : {true, false}) {
    SCOPED_TRACE(approved ? "the courtesy sound after our transmission" : "the sound of a refused request");
    TManagerRig rig([](TZOLSetupData& s) {
      s.Radio.CarrierCatchTime = 20;
      s.Radio.CarrierLostTime = 20;
    });
    rig.sounds->enabled_ = {SOUND_COURTESY, SOUND_REJECT};
    rig.StartLoggedIn();
    rig.SetCos(true);
    ASSERT_TRUE(WaitUntil([&] { return rig.proto->Count("RequestTransmit") == 1; }));
    rig.sounds->throwNext_ = true;
    if (approved) {
      rig.m->NetworkEvents().OnTxApproved();
      ASSERT_TRUE(WaitUntil([&] { return rig.m->State() == MNGR_STATE_TX; }));
      rig.SetCos(false);
    } else {
      rig.m->NetworkEvents().OnTxRejected();
    }
    ASSERT_TRUE(WaitUntil([&] { return rig.HasLine(u"PlaySound: refused"); })) << rig.Describe();
    rig.SetCos(false);
    ASSERT_TRUE(rig.WaitAtRest()) << rig.Describe();
    rig.Stop();
    EXPECT_EQ(rig.pttEvents, 0);
    EXPECT_EQ(rig.corrections, 0) << testing::PrintToString(rig.Lines());
  }
}

}  // namespace
