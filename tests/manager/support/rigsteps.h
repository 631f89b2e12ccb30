#pragma once
// Small steps the manager tests share over TManagerRig: a talker's record,
// a fence that waits until the manager has served what was queued, a gate,
// and the real audio engine on a scripted card in place of the engine double.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "fakeworkers.h"
#include "tests/audio/support/soundcards.h"

// A gate a test holds closed and opens once; Wait blocks until it is open.
class TGate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> g(lock_);
    ++waiting_;
    wake_.wait(g, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(lock_);
    open_ = true;
    wake_.notify_all();
  }
  bool Waiting() {
    std::lock_guard<std::mutex> g(lock_);
    return waiting_ > 0;
  }
  // Opens the gate when the scope ends, however the test ends: what waits
  // on it must not hold up the manager's or the main thread's end.
  struct TOpenAtEnd {
    TGate& gate;
    ~TOpenAtEnd() { gate.Open(); }
  };

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool open_ = false;
  int waiting_ = 0;
};

inline TZOLClientRec Talker(const char16_t* id) {
  TZOLClientRec r;
  r.Id = id;
  r.Operator = u"Op";
  return r;
}

// Posts a keep-alive and waits until the manager has dispatched it (and so
// everything queued before it); seen counts the keep-alives dispatched.
inline void Fence(TManagerRig& rig, std::atomic<int32_t>& seen) {
  const int32_t before = seen;
  rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
  ASSERT_TRUE(WaitUntil([&] { return seen > before; }));
}

// Waits until a pass of the manager that began after the call has ended
// (the pass under way may have begun before it).
inline bool WaitWholePass(TManagerRig& rig) {
  const uint32_t passes = rig.m->PassesEnded();
  return WaitUntil([&] { return rig.m->PassesEnded() - passes >= 2; });
}

// Steps the rig's clock (see UseSteppedClock) and waits until the watchdog
// and a whole pass have seen the new reading.
inline void StepClock(TManagerRig& rig, uint32_t ms) {
  rig.clock.Step(ms);
  ASSERT_TRUE(WaitWholePass(rig));
}

// Stops the engine double's reports and waits until none is on its way
// (each one made is posted); what it posted before may still wait in the
// manager's queue.
inline void SilenceEngine(TManagerRig& rig) {
  rig.audio->hang_ = true;
  const int32_t periods = rig.audio->hungPeriods_;
  ASSERT_TRUE(WaitUntil([&] { return rig.audio->hungPeriods_ > periods; }));
}

// A rig adjustment: the real audio engine on a card of the script whose one
// input and one output are named "card".
inline TManagerRig::TAdjust RealEngineOn(std::shared_ptr<TFakeCardScript> script) {
  return [script](TManagerRig& r, TZOLManager& m, TZOLManagerWorkers& w) {
    auto real = std::make_unique<TZOLAudioWorker>(m, r.setup.Audio, "", [script](const std::string&) {
      return std::make_unique<TFakeSoundCard>(script, std::vector<std::u16string>{u"card"},
                                              std::vector<std::u16string>{u"card"});
    });
    r.realAudio = real.get();
    r.audio = nullptr;
    w.Audio = std::move(real);
  };
}
