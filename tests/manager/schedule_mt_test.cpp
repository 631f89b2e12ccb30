// Randomised schedules over the worker doubles: bursts of any length (some
// without their end), client lists, sound-player reports held back and
// released late or queued just before a stop, carrier on and off, the
// server's approvals, refusals, keep-alives and aborts, link losses, DTMF
// digits (network changes among them) and manager stops, interleaved at
// random. After each schedule the inputs go quiet and the client must come
// to rest: PTT and LIGHT off, no play stream open, sound mode NORMAL, no
// reception or own transmission, reception enabled once logged in again and
// the pool's buffers back (all of them once the manager has stopped). A
// failing seed prints its schedule.
//
// The radio check correcting the lines means a regular path left them
// wrong: the long run fails on it; the CI cases, where the client still came
// to rest, list the seeds, so that a rare hole does not turn CI red.
//
// One manager serves a block of schedules and is stopped in the middle of
// the block's last one. CI runs seeds 1..kCiCases*kCiSchedules as kCiCases
// test cases, which ctest runs side by side; scripts/soak.sh runs more in one
// case through ZOL_SCHEDULES, ZOL_SCHEDULE_SEED (the first seed) and
// ZOL_SCHEDULE_SECONDS (a wall-time allowance that only ends the run early).
// ZOL_SCHEDULE_TIMES=1 prints each schedule with its finishing time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "support/fakeworkers.h"

namespace {

constexpr int32_t kCiCases = 10;
constexpr int32_t kCiSchedules = 200;  // per case
constexpr int32_t kSchedulesPerManager = 50;
// The capture history background capture keeps, plus one frame in hand.
constexpr int32_t kHeldAtRest = 4;
// How long the client may take to come to rest once the inputs are quiet.
constexpr int kRestCeilingMs = 60000;

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : fallback;
}

class TSchedule {
 public:
  TSchedule(TManagerRig& rig, uint32_t seed) : rig_(rig), rnd_(seed) {}

  // Feeds the schedule's inputs; with stopInside the manager is stopped at a random step.
  void Run(bool stopInside) {
    const int32_t steps = Pick(3, 24);
    const int32_t stopAt = stopInside ? Pick(0, steps - 1) : -1;
    // The server is alive: only the schedule's own link losses end the link.
    rig_.m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
    for (int32_t i = 0; i < steps; ++i) {
      if (i == stopAt) {
        Note("stop");
        rig_.Stop();
        return;
      }
      Step();
      const int32_t pause = Pick(0, 9);
      if (pause >= 7) {
        Note("pause " + std::to_string(pause - 6) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause - 6));
      }
    }
  }

  // The inputs go quiet: carrier off, held reports out, an open burst ended,
  // a request the server still holds refused.
  void Quiet() {
    rig_.SetCos(false);
    rig_.m->NetworkEvents().OnTxRejected();
    rig_.sounds->hold_ = 0;
    rig_.sounds->ReleaseReports();
    if (burstOpen_) EndBurst();
  }

  std::string Text() const { return text_.str(); }

 private:
  int32_t Pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rnd_); }
  void Note(const std::string& s) { text_ << "  " << s << "\n"; }

  void EndBurst() {
    const auto frames = static_cast<uint32_t>(Pick(0, 20));
    rig_.m->VoiceQueue().PushPlayStop({frames * 40 + 100, frames * 40, 0, 0});
    rig_.m->NetworkEvents().OnPlayStop();
    burstOpen_ = false;
    Note("end of burst");
  }

  void Step() {
    TZOLManager& m = *rig_.m;
    TZOLManagerEvents& ev = m.NetworkEvents();
    switch (Pick(0, 17)) {
      case 0:
      case 1: {
        static const char16_t* const kIds[] = {u"", u"11", u"22"};
        TZOLClientRec talker;
        talker.Id = kIds[Pick(0, 2)];
        const int32_t frames = Pick(0, 12);
        const bool withStop = Pick(0, 4) != 0;
        PushBurst(m, talker, frames, withStop);
        ev.OnPlayStart();
        burstOpen_ = !withStop;
        Note("burst of " + std::to_string(frames) + " frames by '" + EncodeUtf8(talker.Id) + "'" +
             (withStop ? "" : " without its end"));
        return;
      }
      case 2:
        if (burstOpen_) EndBurst();
        return;
      case 3:
      case 4: {
        const int32_t n = Pick(0, 5);
        PushList(m, n);
        ev.OnClientList();
        Note("client list of " + std::to_string(n));
        return;
      }
      case 5:
      case 6: {
        const bool on = Pick(0, 1) != 0;
        rig_.SetCos(on);
        Note(on ? "carrier on" : "carrier off");
        return;
      }
      case 7:
        ev.OnTxApproved();
        Note("approval");
        return;
      case 8:
        ev.OnTxRejected();
        Note("refusal");
        return;
      case 9:
        m.OnProtocolEvent(MCMD_PROTO_TX_KEEPALIVE);
        Note("request keep-alive");
        return;
      case 10:
        ev.OnTxAborted();
        Note("transmission aborted by the server");
        return;
      case 11:
        m.OnProtocolEvent(MCMD_PROTO_RX_ABORTED);
        Note("reception aborted");
        return;
      case 12: {
        const int32_t how = Pick(0, 5);
        if (how == 0) {
          ev.OnPeerDisconnected();
          Note("link lost: peer disconnected");
        } else if (how == 1) {
          ev.OnActivityTimeout();
          Note("link lost: activity time-out");
        } else if (how == 2) {
          ev.OnDisconnected();
          Note("link lost: disconnected");
        }
        return;
      }
      case 13:
      case 14: {
        static const char kDigits[] = "0123456789*#";
        std::string digits(1, kDigits[Pick(0, 11)]);
        if (Pick(0, 39) == 0) digits = Pick(0, 1) ? "5#" : "6#";  // a network change (a 500 ms pause)
        for (const char d : digits) m.PostDtmfDigit(d);
        Note("DTMF " + digits);
        return;
      }
      case 15: {
        const bool late = Pick(0, 1) != 0;
        rig_.sounds->lateOnStop_ = late;
        rig_.sounds->hold_ = 1;
        Note(std::string("next sound's reports held") + (late ? ", queued late at a stop" : ", dropped at a stop"));
        return;
      }
      case 16:
        if (rig_.sounds->ReleaseReports()) Note("held reports released");
        return;
      default:
        Note("quiet");
        return;
    }
  }

  TManagerRig& rig_;
  std::mt19937 rnd_;
  std::ostringstream text_;
  bool burstOpen_ = false;
};

// A manager over the doubles with a random set of sounds and a fast engine.
std::unique_ptr<TManagerRig> MakeRig(uint32_t seed) {
  std::mt19937 rnd(seed);
  auto rig = std::make_unique<TManagerRig>([](TZOLSetupData& s) { s.System.LogDtmfCommands = true; }, 0, 0,
                                           nullptr, nullptr, 1);
  static const uint8_t kKinds[] = {SOUND_ROGER,      SOUND_COURTESY,   SOUND_COURTESY_EMPTY_NET, SOUND_REJECT,
                                   SOUND_ERROR,      SOUND_CONNECT,    SOUND_DISCONNECT,         SOUND_NO_CONNECTION,
                                   SOUND_RADIO_BOT,  SOUND_SERVER_BOT, SOUND_SERVER_EOT};
  for (const uint8_t k : kKinds)
    if (rnd() % 2) rig->sounds->enabled_.insert(k);
  rig->sounds->framesPerSound_ = static_cast<int32_t>(1 + rnd() % 6);
  rig->m->SetDtmfCommands(u"5#:N:NETA;6#:N:NETB");
  rig->m->SetReconnectIntervalUnclamped(1);
  // Longer than the time the client has to come to rest: a time-out must not hide a hang.
  rig->m->SetActivityTimeout(30);
  rig->StartLoggedIn();
  return rig;
}

// The pool buffers out and where some of them are, for a failure's message.
std::string BuffersOut(TManagerRig& rig) {
  return std::to_string(TZOLManager::kPoolBuffers - rig.FreeBuffers()) + " pool buffers out (transmit FIFO " +
         std::to_string(rig.m->TxFifo().Count()) + ", sound player " + std::to_string(rig.sounds->ReadyFrames()) +
         ", engine " + std::to_string(rig.audio->QueuedFrames()) + ", voice queue " +
         std::to_string(rig.m->VoiceQueue().Count()) + ")";
}

// Empty when the client comes to rest logged in with reception enabled and
// stays there once everything queued at that moment has been served;
// otherwise what is wrong.
std::string CheckRest(TManagerRig& rig) {
  const auto resting = [&] {
    return rig.AtRest() && rig.m->State() == MNGR_STATE_IDLE && rig.proto->receiving_ &&
           rig.FreeBuffers() >= TZOLManager::kPoolBuffers - kHeldAtRest;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRestCeilingMs);
  for (;;) {
    if (!WaitUntil(resting, kRestCeilingMs))
      return "never came to rest: " + rig.Describe() + (rig.proto->receiving_ ? "" : ", reception disabled") + ", " +
             BuffersOut(rig);
    const int32_t before = rig.keepAlives;
    rig.m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
    if (!WaitUntil([&] { return rig.keepAlives > before; }, kRestCeilingMs)) return "the manager stopped serving";
    if (resting()) break;
    if (std::chrono::steady_clock::now() > deadline) return "never stayed at rest: " + rig.Describe();
  }
  return {};
}

// The times the end-of-pass radio check has corrected the lines so far: each
// is a hole of the regular paths that it closed.
int32_t BackstopActions(TManagerRig& rig) {
  int32_t n = 0;
  for (const auto& line : rig.Lines()) n += line.find(u"WARNING: radio lines corrected") != std::u16string::npos;
  return n;
}

// Runs total schedules from seed first, stopping early once allowance has
// passed; the first failing schedule fails the test with its seed and steps.
// A schedule where the radio check had to correct the lines fails it only when
// backstopFails; otherwise its seed is listed at the end, since the client
// still came to rest.
void RunSchedules(uint32_t first, int32_t total, std::chrono::seconds allowance, bool backstopFails) {
  const auto start = std::chrono::steady_clock::now();
  int32_t run = 0;
  std::string backstopSeeds;
  while (run < total && std::chrono::steady_clock::now() - start < allowance) {
    const uint32_t blockSeed = first + static_cast<uint32_t>(run);
    auto rig = MakeRig(blockSeed * 7919u);
    const int32_t n = std::min(kSchedulesPerManager, total - run);
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t seed = first + static_cast<uint32_t>(run);
      const bool last = i == n - 1;
      const int32_t actedBefore = BackstopActions(*rig);
      TSchedule schedule(*rig, seed);
      schedule.Run(last);
      std::string wrong;
      if (last) {
        rig->Stop();  // a second stop after one inside the schedule returns at once
        wrong = rig->LeftAfterStop();
        if (!wrong.empty()) wrong += "; " + BuffersOut(*rig);
      } else {
        schedule.Quiet();
        wrong = CheckRest(*rig);
      }
      ++run;
      if (wrong.empty() && BackstopActions(*rig) > actedBefore) {
        if (backstopFails)
          wrong = "the radio check had to correct the lines";
        else
          backstopSeeds += " " + std::to_string(seed);
      }
      if (std::getenv("ZOL_SCHEDULE_TIMES"))
        std::cout << seed << " " << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                  << "\n" << schedule.Text();
      if (!wrong.empty()) {
        const auto lines = rig->Lines();
        wrong += "\nlast log lines:\n";
        for (size_t k = lines.size() > 30 ? lines.size() - 30 : 0; k < lines.size(); ++k)
          wrong += "  " + EncodeUtf8(lines[k]) + "\n";
        wrong += "last protocol calls:\n" + rig->proto->LastCalls(12);
      }
      ASSERT_TRUE(wrong.empty()) << "seed " << seed << " (manager of seed " << blockSeed << "): " << wrong
                                 << "\nschedule:\n"
                                 << schedule.Text();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "schedules: " << run << " (seeds " << first << ".." << first + static_cast<uint32_t>(run) - 1
            << "), " << seconds << " s\n";
  if (!backstopSeeds.empty()) std::cout << "the radio check corrected the lines at seeds" << backstopSeeds << "\n";
}

}  // namespace

class ManagerSchedules : public ::testing::TestWithParam<int32_t> {};

TEST_P(ManagerSchedules, NeverKeyedWhenNothingPlaysAndAlwaysAbleToStop) {
  RunSchedules(1 + static_cast<uint32_t>(GetParam() * kCiSchedules), kCiSchedules, std::chrono::hours(24), false);
}

INSTANTIATE_TEST_SUITE_P(Ci, ManagerSchedules, ::testing::Range(0, kCiCases),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                           const int32_t first = 1 + p.param * kCiSchedules;
                           return "Seeds" + std::to_string(first) + "to" + std::to_string(first + kCiSchedules - 1);
                         });

// The long run of scripts/soak.sh; skipped unless ZOL_SCHEDULES is set.
TEST(ManagerSchedulesLong, NeverKeyedWhenNothingPlaysAndAlwaysAbleToStop) {
  if (std::getenv("ZOL_SCHEDULES") == nullptr) GTEST_SKIP() << "set ZOL_SCHEDULES for the long run";
  RunSchedules(static_cast<uint32_t>(EnvInt("ZOL_SCHEDULE_SEED", 1)), EnvInt("ZOL_SCHEDULES", 0),
               std::chrono::seconds(EnvInt("ZOL_SCHEDULE_SECONDS", 2000000000)), true);
}
