#pragma once
// Small steps the manager tests share over TManagerRig: a talker's record,
// a fence that waits until the manager has served what was queued, and the
// real audio engine on a scripted card in place of the engine double.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fakeworkers.h"
#include "tests/audio/support/soundcards.h"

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
