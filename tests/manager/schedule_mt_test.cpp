// Randomised schedules over the worker doubles: bursts of any length (some
// without their end), client lists, sound-player reports held back from any
// report on and released late or queued just before a stop, sounds that
// fail (an error and nothing else) and sound files that cannot be opened,
// carrier on and off, the server's approvals, refusals, keep-alives and
// aborts (one of them together with the next talker's burst start), link
// losses, DTMF digits (network changes among them) and manager stops,
// interleaved at random, each schedule under one of the playback PTT rules.
//
// After every step a fence follows it through the manager's queue, and when
// the manager dispatches the fence the radio lines are checked on its thread
// against what the client plays at that point:
// - our own transmission (from its request to its end) and the server's
//   sound that goes to the network with it never key PTT nor open the play
//   stream;
// - received voice and a sound of ours that has started (its player's start
//   report dispatched, until it has played out) go out on the radio: the
//   play stream open and PTT keyed, unless the playback PTT rule silences
//   it (rule 1: received voice and the sounds that open and close a
//   reception; rule 2: everything), and then PTT released;
// - a sound of ours asked for and not yet started may leave the lines as
//   the previous playback left them, but only within the manager's start
//   deadline; a started one whose end has not come, within its deadline for
//   a sign of progress. A deadline is over once a fence dispatched at a
//   tick past it has been followed by the manager's end of that pass (a
//   fence sent after that one was checked): no wall-clock allowance;
// - with nothing of that, PTT released, the play stream closed and, when
//   idle, capture running;
// - LIGHT on only while we transmit; no reception reported stopped that was
//   not reported started; the manager never had to correct its own radio
//   lines (its log says so when it does).
// An audio engine the manager has declared dead waives the keyed and open
// sides: it plays nothing.
//
// After each schedule the inputs go quiet and the client must come to rest:
// PTT and LIGHT off, no play stream open, background capture running, sound
// mode NORMAL, no reception or own transmission, reception enabled once
// logged in again and the pool's buffers back (all of them once the manager
// has stopped). A failing seed prints its schedule (each step after the
// milliseconds since the schedule began), the last log lines and what the
// last fences found.
//
// The manager's sound deadlines are short here, so that a sound whose
// reports are held back ends soon and a schedule costs little time. The
// audio watchdog is short only while a step has stopped the engine's
// reports on purpose: otherwise an engine thread a loaded machine leaves
// unscheduled for a moment would be found dead, and the burst it holds
// dropped, where the schedule expects it to play.
//
// One manager serves a block of schedules and is stopped in the middle of
// the block's last one. CI runs seeds 1..kCiCases*kCiSchedules as kCiCases
// test cases, which ctest runs side by side; scripts/soak.sh runs more in one
// case through ZOL_SCHEDULES, ZOL_SCHEDULE_SEED (the first seed) and
// ZOL_SCHEDULE_SECONDS (a wall-time allowance that only ends the run early).
// ZOL_SCHEDULE_TIMES=1 prints each schedule with its finishing time;
// ZOL_SCHEDULE_KEEP_GOING=1 lists every failing seed of the long run instead
// of stopping at the first (each failure ends its manager's block early, so
// later seeds run on other managers than in a plain run).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "audio/soundplayer.h"
#include "base/utf8.h"
#include "net/tick.h"
#include "support/fakeworkers.h"

namespace {

using TClock = std::chrono::steady_clock;

// A case is short even on two busy cores (about 45 s for 50 schedules under
// ThreadSanitizer at ctest -j 16): the cases run side by side.
constexpr int32_t kCiCases = 80;
constexpr int32_t kCiSchedules = 25;  // per case, on one manager
constexpr int32_t kSchedulesPerManager = 50;
// The capture history background capture keeps, plus one frame in hand.
constexpr int32_t kHeldAtRest = 4;
// How long the client may take to come to rest once the inputs are quiet.
constexpr int kRestCeilingMs = 60000;
// The manager's deadlines for a sound: to start, and to go on without a sign of progress.
constexpr uint32_t kSoundStartMs = 500;
// The audio watchdog's time without a report (its pause is twice that)
// while the engine is stopped on purpose; at any other time the watchdog
// waits longer than any wait here. And how long the manager may be held
// with PTT keyed before the guard acts.
constexpr uint32_t kAudioDeadMs = 150;
constexpr uint32_t kAudioNeverDeadMs = 600000;
constexpr uint32_t kGuardStallMs = 200;
constexpr uint32_t kSoundQuietMs = 500;

int32_t EnvInt(const char* name, int32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : fallback;
}

// A manager over the doubles with a random set of sounds and a fast engine,
// whose radio lines are checked at every fence.
class TWatchedRig {
 public:
  explicit TWatchedRig(uint32_t seed) {
    std::mt19937 rnd(seed);
    // No receive and transmit hook: nothing here reads what it writes, and
    // a few processes per reception would cost more than the schedule.
    const auto tune = [](TZOLSetupData& s) {
      s.System.LogDtmfCommands = true;
      s.Server.Work.RxTxHookScript.clear();
    };
    rig_ = std::make_unique<TManagerRig>(tune, 0, 0, nullptr, nullptr, 1);
    TManagerRig& rig = *rig_;
    for (const uint8_t k : kKinds)
      if (rnd() % 2) rig.sounds->enabled_.insert(k);
    rig.sounds->framesPerSound_ = static_cast<int32_t>(1 + rnd() % 6);
    rig.m->SetDtmfCommands(u"5#:N:NETA;6#:N:NETB");
    rig.m->SetReconnectIntervalUnclamped(1);
    // Longer than the time the client has to come to rest: a time-out must not hide a hang.
    rig.m->SetActivityTimeout(30);
    // Short sound deadlines: a sound whose held reports never come ends
    // soon, and a step that waits for what follows it need not wait long.
    rig.m->SetSoundDeadlines({kSoundStartMs, kSoundQuietMs, 30 * 60 * 1000});
    // An audio watchdog that waits longer than any wait here (a step that
    // stops the engine shortens it meanwhile), and a short guard stall, so
    // that a step that holds the manager sees PTT released soon.
    rig.m->SetAudioDeadTimes(kAudioNeverDeadMs, kAudioNeverDeadMs);
    rig.m->SetPttGuardStall(kGuardStallMs);
    // The log can be made to block the manager thread (its handler runs there).
    const TZOLEvent write = rig.m->Events().OnLog;
    rig.m->Events().OnLog = [this, write] {
      {
        std::unique_lock<std::mutex> g(logLock_);
        ++logWaiting_;
        logMoved_.notify_all();
        logMoved_.wait(g, [this] { return !logBlocked_; });
        --logWaiting_;
      }
      write();
    };
    rig.probe = [this] { Check(); };
    rig.StartLoggedIn();
  }
  ~TWatchedRig() {
    UnblockLog();
    rig_->Stop();  // no fence is checked any more; returns at once after an earlier stop
    rig_.reset();
  }
  TWatchedRig(const TWatchedRig&) = delete;
  TWatchedRig& operator=(const TWatchedRig&) = delete;

  TManagerRig& Rig() { return *rig_; }

  // Sends a fence after what was posted so far; the lines are checked when
  // the manager dispatches it, and a fault found there names label. The
  // fence is a keep-alive of the server, which is alive: the link's
  // activity time-out must not end a hang the checks are there to see.
  // With gate, the manager waits at the fence until OpenGate(gate); then,
  // when set, runs after the fence's record is in, before anything else.
  // onManager, when set, runs on the manager thread as it dispatches the
  // fence, before the check.
  void PostFence(const std::string& label, int32_t gate = 0, const std::function<void()>& then = nullptr,
                 std::function<void()> onManager = nullptr) {
    rig_->m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
    rig_->order.Post([&](uint64_t number) {
      {
        std::lock_guard<std::mutex> g(lock_);
        fences_.push_back({number, label, gate, checked_, pttRule_, std::move(onManager)});
        ++posted_;
      }
      rig_->m->OnProtocolEvent(MCMD_PROTO_KEEPALIVE);
      if (then) then();
    });
  }

  // A fence the manager waits at until the gate opens, and what follows it
  // at once; returns the gate.
  int32_t PostGate(const std::string& label, const std::function<void()>& then = nullptr) {
    int32_t gate;
    {
      std::lock_guard<std::mutex> g(lock_);
      gate = ++gates_;
    }
    PostFence(label, gate, then);
    return gate;
  }
  // Waits until the manager waits at the gate.
  bool WaitGate(int32_t gate) {
    std::unique_lock<std::mutex> g(lock_);
    return gateMoved_.wait_for(g, std::chrono::milliseconds(kRestCeilingMs), [&] { return reached_ >= gate; });
  }
  void OpenGate(int32_t gate) {
    {
      std::lock_guard<std::mutex> g(lock_);
      opened_ = std::max(opened_, gate);
    }
    gateMoved_.notify_all();
  }

  // Waits until the manager has dispatched every fence sent and the lines
  // have been checked there; false when it stopped serving.
  bool WaitFences() {
    std::unique_lock<std::mutex> g(lock_);
    return fenceChecked_.wait_for(g, std::chrono::milliseconds(kRestCeilingMs), [&] { return checked_ >= posted_; });
  }

  // Waits up to the rest ceiling for pred, sending fences (and with them
  // the live server's keep-alives) meanwhile; gives up once a fence has
  // found a fault.
  bool WaitServed(const std::function<bool()>& pred, const std::string& label) {
    const auto end = TClock::now() + std::chrono::milliseconds(kRestCeilingMs);
    while (!pred()) {
      if (TClock::now() > end) return pred();
      PostFence(label);
      if (!WaitFences() || !Fault().empty()) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  // The audio watchdog's times from the next pass on: short while a step
  // has stopped the engine's reports (closely), else longer than any wait
  // here. Set on the manager thread, where the watchdog reads them; false
  // when the manager stopped serving.
  bool WatchEngine(bool closely) {
    const uint32_t dead = closely ? kAudioDeadMs : kAudioNeverDeadMs;
    const uint32_t pause = closely ? 2 * kAudioDeadMs : kAudioNeverDeadMs;
    TZOLManager& m = *rig_->m;
    PostFence(closely ? "the watchdog watches closely" : "the watchdog waits long", 0, nullptr,
              [&m, dead, pause] { m.SetAudioDeadTimes(dead, pause); });
    return WaitFences();
  }

  // A fence after everything posted so far, and one after the reports the
  // doubles posted while the manager served that.
  bool Settle(const std::string& label) {
    PostFence(label);
    if (!WaitFences()) return false;
    PostFence(label);
    return WaitFences();
  }

  // What the last fences found, oldest first, one a line (a fence that
  // found what the one before it found is left out).
  std::string Seen() {
    std::lock_guard<std::mutex> g(lock_);
    std::string t;
    for (const auto& l : seen_) t += "  " + l + "\n";
    return t;
  }

  // The first fault found at a fence; empty when none.
  std::string Fault() {
    std::lock_guard<std::mutex> g(lock_);
    return fault_;
  }

  // Makes the log block the manager thread at its next line; false when the
  // manager did not reach it within the ceiling.
  bool BlockLog(const std::u16string& line) {
    {
      std::lock_guard<std::mutex> g(logLock_);
      logBlocked_ = true;
    }
    rig_->m->PostLog(line);
    std::unique_lock<std::mutex> g(logLock_);
    return logMoved_.wait_for(g, std::chrono::milliseconds(kRestCeilingMs), [this] { return logWaiting_ > 0; });
  }
  void UnblockLog() {
    {
      std::lock_guard<std::mutex> g(logLock_);
      logBlocked_ = false;
    }
    logMoved_.notify_all();
  }

  // The playback PTT rule that fences sent from now on expect; the caller
  // has posted it to the manager before.
  void SetPttRule(uint8_t rule) {
    std::lock_guard<std::mutex> g(lock_);
    pttRule_ = rule;
  }

  static constexpr uint8_t kKinds[] = {SOUND_ROGER,     SOUND_COURTESY,   SOUND_COURTESY_EMPTY_NET, SOUND_REJECT,
                                       SOUND_ERROR,     SOUND_CONNECT,    SOUND_DISCONNECT,         SOUND_NO_CONNECTION,
                                       SOUND_RADIO_BOT, SOUND_SERVER_BOT, SOUND_SERVER_EOT};

 private:
  std::mutex logLock_;
  std::condition_variable logMoved_;
  bool logBlocked_ = false;
  int32_t logWaiting_ = 0;
  uint32_t guardReleasesSeen_ = 0;  // manager thread
  // The passes ended once the lines are written back after the guard's last
  // release seen (manager thread).
  uint32_t restoredAfterPass_ = 0;

  struct TFence {
    uint64_t Number;
    std::string Label;
    int32_t Gate;
    int64_t ChecksBefore;  // fences checked when it was sent
    uint8_t PttRule;       // the playback PTT rule in force for it
    std::function<void()> OnManager;
  };

  // On the manager thread, between two records it dispatches.
  void Check() {
    TFence fence;
    int64_t index;
    {
      std::unique_lock<std::mutex> g(lock_);
      if (fences_.empty()) return;  // a keep-alive of someone else's
      fence = std::move(fences_.front());
      fences_.pop_front();
      if (fence.Gate != 0) {
        reached_ = fence.Gate;
        gateMoved_.notify_all();
        gateMoved_.wait_for(g, std::chrono::milliseconds(kRestCeilingMs), [&] { return opened_ >= fence.Gate; });
      }
      index = checked_ + 1;  // the checks done once this one is
    }
    if (fence.OnManager) fence.OnManager();
    const std::string wrong = LinesWrong(fence, index);
    std::string now = fence.Label + ": " + rig_->Describe() + ", voice frames played " +
                      std::to_string(rig_->audio->voicePlayed_) + " and dropped unplayed " +
                      std::to_string(rig_->audio->voiceDropped_) + ", receptions started " +
                      std::to_string(rig_->rxStarted) + " and stopped " + std::to_string(rig_->rxStopped) +
                      ", engine found dead " + std::to_string(rig_->audioDead) + " time(s)";
    {
      std::lock_guard<std::mutex> g(lock_);
      if (seen_.empty() || seen_.back() != now) seen_.push_back(std::move(now));
      if (seen_.size() > kSeenKept) seen_.pop_front();
      if (!wrong.empty() && fault_.empty()) fault_ = fence.Label + ": " + wrong + " (" + rig_->Describe() + ")";
      checked_ = index;
    }
    fenceChecked_.notify_all();
  }

  // Where the sound of ours that a sound mode stands for is.
  enum class TSoundPhase : uint8_t { kDue, kPlays };

  // Whether PTT goes with a playback under the rule: rule 1 leaves received
  // voice and the sounds that open and close a reception unkeyed, rule 2
  // every playback.
  static bool KeyedUnder(uint8_t rule, bool voice, uint8_t mode) {
    if (rule == 2) return false;
    if (rule == 1) return !voice && mode != SOUND_MODE_RADIO_BOT && mode != SOUND_MODE_RADIO_EOT;
    return true;
  }

  // What is wrong with the radio lines at a consistent point, every report
  // numbered below the fence having been dispatched; empty when nothing is.
  // index: the checks done once this one is.
  std::string LinesWrong(const TFence& fence, int64_t index) {
    TManagerRig& rig = *rig_;
    TZOLManager& m = *rig.m;
    if (rig.corrections > 0 || m.RadioCorrections() > 0) return "the manager corrected its radio lines";
    if (rig.rxStopped > rig.rxStarted) return "a reception was reported stopped that was not reported started";
    const uint8_t state = m.State();
    const uint8_t mode = m.SoundMode();
    if (m.LightOn() && state != MNGR_STATE_TX && state != MNGR_STATE_TX_ENDING) return "LIGHT on while we do not transmit";
    const uint8_t engine = rig.audio->Mode();
    const bool open = engine == MNGR_AUDIO_PLAY;
    const bool keyed = m.PttKeyed();
    // The PTT line itself is as the manager has it, but while a release of
    // the guard waits for the manager's next end of pass, where the manager
    // writes its lines back (the guard marks its trip and counts the release
    // before it writes the lines, so a check that sees the line released
    // sees the count). A pass may hold several fences: every one until that
    // end of pass is let through, and none after it.
    const bool line = rig.FileExists("ptt");
    const uint32_t releases = m.PttGuardReleases();
    if (releases != guardReleasesSeen_) {
      guardReleasesSeen_ = releases;
      restoredAfterPass_ = m.PassesEnded() + 1;
    }
    if (m.PassesEnded() >= restoredAfterPass_ && line != keyed) {
      return std::string("the PTT line is ") + (line ? "keyed" : "released") + " while the manager has PTT " +
             (keyed ? "keyed" : "released");
    }
    // The watchdog released PTT: nothing keys it onto the dead engine.
    if (m.AudioDead() && keyed) return "PTT keyed onto an engine the audio watchdog found dead";
    const auto lines = [&] {
      return std::string(keyed && open ? "PTT keyed and the play stream open" : keyed ? "PTT keyed" : "the play stream open");
    };
    // A sound mode holds the voice back and keeps the carrier unheard: only
    // while its sound plays or is due.
    TSoundPhase phase = TSoundPhase::kDue;
    if (mode != SOUND_MODE_NORMAL) {
      const std::string wrong = SoundOver(fence, index, open, phase);
      if (!wrong.empty()) return std::string("sound mode ") + SoundModeName(mode) + wrong;
    }
    // Our own transmission goes to the network, and so does the server's
    // sound with it: the radio side stays silent.
    if ((MngrStateFlags(state) & MSF_OWN_TX) != 0 || mode == SOUND_MODE_TRANSIT) {
      if (keyed || open)
        return lines() + (mode == SOUND_MODE_TRANSIT ? " while the server's sound goes to the network"
                                                     : " during our own transmission");
      return {};
    }
    const bool voice = (MngrStateFlags(state) & MSF_RECEIVING) != 0 && mode == SOUND_MODE_NORMAL;
    if (voice || (mode != SOUND_MODE_NORMAL && phase == TSoundPhase::kPlays)) {
      // A dead engine plays nothing: the watchdog released PTT, and the
      // stream is as the engine has it.
      if (m.AudioDead() || rig.audio->DeviceFailed()) return {};
      const std::string what = voice ? "received voice plays" : "a sound of ours plays";
      if (!open) return "the play stream closed while " + what;
      const bool wanted = KeyedUnder(fence.PttRule, voice, mode);
      if (keyed != wanted)
        return std::string(keyed ? "PTT keyed" : "PTT released") + " while " + what + " under playback PTT rule " +
               std::to_string(fence.PttRule);
      return {};
    }
    // A sound asked for and not started yet: the lines may still be as the
    // previous playback left them, or already set for it.
    if (mode != SOUND_MODE_NORMAL) return {};
    if (keyed || open) return lines() + " with nothing to play";
    const bool capturing = engine == MNGR_AUDIO_CAPT_BACK || engine == MNGR_AUDIO_CAPT;
    if (state == MNGR_STATE_IDLE && !capturing) return "idle without capture: no carrier can be heard";
    return {};
  }

  // Empty while the sound the player was last asked for plays (phase
  // kPlays) or is due (kDue) within its deadline; otherwise why it is over.
  std::string SoundOver(const TFence& fence, int64_t index, bool open, TSoundPhase& phase) {
    TManagerRig& rig = *rig_;
    const TFakeSounds::TSoundView sound = rig.sounds->Current();
    if (!sound.Asked) return " with no sound asked of the player (or the one asked stopped)";
    const bool started = sound.Started != 0 && sound.Started < fence.Number;
    phase = started ? TSoundPhase::kPlays : TSoundPhase::kDue;
    const TFakeAudio::TPlayedOut out = rig.audio->PlayedOut();
    if (sound.LastReport == 0 || sound.LastReport > fence.Number) return Overdue(fence, index, sound, started, out);
    if (sound.Failed) return " for a sound whose error report, its only one, has been dispatched";
    if (!open) return " for a sound whose end has been dispatched, the play stream closed";
    // Its end is in: it plays until the engine, with nothing more to play,
    // has said so and that report has been dispatched.
    if (out.Drained > std::max(sound.LastReport, out.Fed) && out.Drained < fence.Number)
      return " for a sound that has played out (its end and the engine's drained report dispatched)";
    return {};
  }

  // Empty unless the sound, whose end has not come, is past the manager's
  // deadline for it and the manager has ended a pass since a fence saw
  // that. The deadline counts from the first fence sent after the sound's
  // latest sign of life (asked for, a report of its player, frames taken
  // from it, the engine still busy): the manager saw that sign before.
  std::string Overdue(const TFence& fence, int64_t index, const TFakeSounds::TSoundView& sound, bool started,
                      const TFakeAudio::TPlayedOut& out) {
    const uint64_t progress = std::max({sound.Progress, out.Fed, out.Busy});
    TDeadlineWatch& w = watch_;
    if (w.Serial != sound.Serial || w.Progress != progress) w = {sound.Serial, progress};
    if (fence.Number <= progress) return {};
    const uint32_t now = GetTickMs();
    if (!w.Since) {
      w.Since = true;
      w.SinceTick = now;
    }
    const uint32_t limit = started ? kSoundQuietMs : kSoundStartMs;
    if (w.OverdueAfter == 0 && TickDiff(w.SinceTick, now) >= limit) w.OverdueAfter = index;
    if (w.OverdueAfter == 0 || fence.ChecksBefore < w.OverdueAfter) return {};
    return std::string(" for a sound ") + (started ? "with no sign of progress" : "not started") + " for " +
           std::to_string(TickDiff(w.SinceTick, now)) + " ms, past the manager's " + std::to_string(limit) +
           " ms deadline, and the manager has ended a pass since a fence found it past";
  }

  // The deadline of the sound last looked at: its serial and latest sign of
  // progress, the tick of the first fence after that sign, and the checks
  // done once a fence found the deadline past (0: not yet). Manager thread.
  struct TDeadlineWatch {
    uint32_t Serial = 0;
    uint64_t Progress = 0;
    bool Since = false;
    uint32_t SinceTick = 0;
    int64_t OverdueAfter = 0;
  };
  TDeadlineWatch watch_;

  std::mutex lock_;
  std::condition_variable gateMoved_, fenceChecked_;
  std::deque<TFence> fences_;
  int64_t posted_ = 0, checked_ = 0;
  int32_t gates_ = 0, reached_ = 0, opened_ = 0;
  uint8_t pttRule_ = 0;
  std::string fault_;
  static constexpr size_t kSeenKept = 40;
  std::deque<std::string> seen_;
  std::unique_ptr<TManagerRig> rig_;  // last: it ends first
};

class TSchedule {
 public:
  TSchedule(TWatchedRig& watched, uint32_t seed)
      : watched_(watched), rig_(watched.Rig()), rnd_(seed), firstPttRule_(static_cast<uint8_t>(seed % 3)) {}

  // Feeds the schedule's inputs; with stopInside the manager is stopped at a
  // random step. Returns the first fault found at a fence (empty when none).
  std::string Run(bool stopInside) {
    const int32_t steps = Pick(3, 24);
    const int32_t stopAt = stopInside ? Pick(0, steps - 1) : -1;
    // The server is alive: only the schedule's own link losses end the link.
    rig_.m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
    // Each schedule starts under a playback PTT rule of its seed's, the
    // client at rest (or, the first of a manager, just logged in).
    SetPttRule(firstPttRule_);
    Note("playback PTT rule " + std::to_string(pttRule_));
    for (int32_t i = 0; i < steps; ++i) {
      if (i == stopAt) {
        Note("stop");
        rig_.Stop();
        return {};
      }
      Step();
      const std::string label = "after step " + std::to_string(i + 1);
      if (!abortFault_.empty()) return label + ": " + abortFault_;
      if (!stepFault_.empty()) return label + ": " + stepFault_;
      // Mostly the manager serves each step before the next comes; else the
      // next step follows its fence at once and the two may meet.
      if (Pick(0, 3) != 0) {
        if (!watched_.Settle(label)) return "the manager stopped serving";
      } else {
        watched_.PostFence(label);
      }
      if (std::string f = watched_.Fault(); !f.empty()) return f;
      const int32_t pause = Pick(0, 9);
      if (pause >= 7) {
        Note("pause " + std::to_string(pause - 6) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(pause - 6));
      }
    }
    if (!watched_.Settle("after the last step")) return "the manager stopped serving";
    return watched_.Fault();
  }

  // The inputs go quiet: carrier off, held reports out, sound files
  // readable again, an open burst ended, a request the server still holds
  // refused.
  void Quiet() {
    rig_.SetCos(false);
    rig_.m->NetworkEvents().OnTxRejected();
    rig_.sounds->hold_ = 0;
    rig_.sounds->failNext_ = false;
    for (const uint8_t k : TWatchedRig::kKinds) rig_.sounds->SetUnopenable(k, false);
    rig_.sounds->ReleaseReports();
    if (burstOpen_) EndBurst();
  }

  std::string Text() const { return text_.str(); }

 private:
  int32_t Pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rnd_); }
  // A step's line, after the milliseconds since the schedule began.
  void Note(const std::string& s) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - begun_).count();
    text_ << "  " << ms << " ms: " << s << "\n";
  }

  void EndBurst() {
    const auto frames = static_cast<uint32_t>(Pick(0, 20));
    rig_.m->VoiceQueue().PushPlayStop({frames * 40 + 100, frames * 40, 0, 0});
    rig_.m->NetworkEvents().OnPlayStop();
    burstOpen_ = false;
    Note("end of burst");
  }

  // A talker's burst as the protocol queues it; returns its description.
  std::string Burst() {
    static const char16_t* const kIds[] = {u"", u"11", u"22"};
    TZOLClientRec talker;
    talker.Id = kIds[Pick(0, 2)];
    const int32_t frames = Pick(0, 12);
    const bool withStop = Pick(0, 4) != 0;
    PushBurst(*rig_.m, talker, frames, withStop);
    rig_.m->NetworkEvents().OnPlayStart();
    burstOpen_ = !withStop;
    return "burst of " + std::to_string(frames) + " frames by '" + EncodeUtf8(talker.Id) + "'" +
           (withStop ? "" : " without its end");
  }

  // The server's abort of our transmission is dispatched after the next
  // talker's burst start has reached the voice queue (the manager was busy
  // with the record before the abort), and the rest of the burst comes
  // after the abort has been served: the burst must play.
  void AbortBeforeBurst() {
    TZOLManager& m = *rig_.m;
    const int32_t frames = Pick(1, 12);
    const int32_t first = Pick(0, frames);
    const bool withStop = Pick(0, 3) != 0;
    static const char16_t* const kIds[] = {u"", u"11", u"22"};
    TZOLClientRec talker;
    talker.Id = kIds[Pick(0, 2)];
    Note("transmission aborted by the server, dispatched after the start of a burst of " + std::to_string(frames) +
         " frames by '" + EncodeUtf8(talker.Id) + "'" + (withStop ? "" : " without its end") + " (" +
         std::to_string(first) + " of them with the start)");
    if (burstOpen_) EndBurst();
    // Our transmission first, when the client can start one in a moment:
    // idle, with a carrier that rises now (else the abort finds none, which
    // is a case too).
    if (m.State() == MNGR_STATE_IDLE && !rig_.FileExists("cos")) {
      rig_.SetCos(true);
      Note("carrier on");
      if (WaitUntil([&] { return m.State() == MNGR_STATE_TX_REQUESTED; }, 2000)) {
        m.NetworkEvents().OnTxApproved();
        Note("approval");
        WaitUntil([&] { return m.State() == MNGR_STATE_TX; }, 2000);
      }
    }
    if (!watched_.Settle("before the abort")) return;
    const int32_t voiceBefore = rig_.audio->voicePlayed_;
    const int32_t linksBefore = rig_.proto->Count("Connect");
    const int32_t deadBefore = rig_.audioDead;
    // No engine report may come between the gate and the abort: they are
    // served in one batch, and the voice queue is not looked at in between.
    rig_.audio->hang_ = true;
    const int32_t hold = watched_.PostGate("holding the manager");
    watched_.WaitGate(hold);
    const int32_t atAbort = watched_.PostGate("before the abort", [&] { m.NetworkEvents().OnTxAborted(); });
    watched_.OpenGate(hold);
    watched_.WaitGate(atAbort);
    m.VoiceQueue().PushPlayStart(talker);
    PushFrames(m, first);
    m.NetworkEvents().OnPlayStart();
    watched_.OpenGate(atAbort);
    rig_.audio->hang_ = false;
    if (!watched_.Settle("after the abort")) return;
    PushFrames(m, frames - first);
    if (withStop) m.VoiceQueue().PushPlayStop({static_cast<uint32_t>(frames * 40 + 100), static_cast<uint32_t>(frames * 40), 0, 0});
    m.NetworkEvents().OnPlayStart();
    burstOpen_ = !withStop;
    // Unless the link went down meanwhile (a deferred network change), all
    // of it plays; the wait ends early once the client rests with nothing
    // left that could play.
    const auto played = [&] { return rig_.audio->voicePlayed_ - voiceBefore >= frames; };
    watched_.WaitServed(
        [&] {
          return played() || rig_.proto->Count("Connect") != linksBefore ||
                 (rig_.AtRest() && m.State() == MNGR_STATE_IDLE && m.VoiceQueue().Count() == 0);
        },
        "while the burst plays");
    // A fault a fence found ended the wait early: that one is reported. The
    // engine silenced above, or starved by a loaded machine, may have been
    // found dead meanwhile (the watchdog's time here is short): a dead
    // engine's queued frames are dropped, so the burst need not play in full.
    if (!played() && rig_.proto->Count("Connect") == linksBefore && rig_.audioDead == deadBefore &&
        watched_.Fault().empty())
      abortFault_ = "the burst queued with the abort did not play in full: " +
                    std::to_string(rig_.audio->voicePlayed_ - voiceBefore) + " of its " + std::to_string(frames) +
                    " frames played (" + rig_.Describe() + ", engine found dead " +
                    std::to_string(rig_.audioDead) + " time(s))";
  }

  // ---- the kinds of step ----

  void BurstStep() { Note(Burst()); }
  void EndBurstStep() {
    if (burstOpen_) EndBurst();
  }
  void ClientListStep() {
    const int32_t n = Pick(0, 5);
    PushList(*rig_.m, n);
    rig_.m->NetworkEvents().OnClientList();
    Note("client list of " + std::to_string(n));
  }
  void CarrierStep() {
    const bool on = Pick(0, 1) != 0;
    rig_.SetCos(on);
    Note(on ? "carrier on" : "carrier off");
  }
  void ApprovalStep() {
    rig_.m->NetworkEvents().OnTxApproved();
    Note("approval");
  }
  void RefusalStep() {
    rig_.m->NetworkEvents().OnTxRejected();
    Note("refusal");
  }
  void RequestKeepAliveStep() {
    rig_.m->OnProtocolEvent(MCMD_PROTO_TX_KEEPALIVE);
    Note("request keep-alive");
  }
  void TxAbortStep() {
    rig_.m->NetworkEvents().OnTxAborted();
    Note("transmission aborted by the server");
  }
  void RxAbortStep() {
    rig_.m->OnProtocolEvent(MCMD_PROTO_RX_ABORTED);
    Note("reception aborted");
  }
  void LinkLossStep() {
    TZOLManagerEvents& ev = rig_.m->NetworkEvents();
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
  }
  void DtmfStep() {
    static const char kDigits[] = "0123456789*#";
    std::string digits(1, kDigits[Pick(0, 11)]);
    if (Pick(0, 39) == 0) digits = Pick(0, 1) ? "5#" : "6#";  // a network change (a 500 ms pause)
    for (const char d : digits) rig_.m->PostDtmfDigit(d);
    Note("DTMF " + digits);
  }
  void HoldReportsStep() {
    static const char* const kFrom[] = {"from its start", "from its frames", "from its end"};
    const bool late = Pick(0, 1) != 0;
    const auto from = static_cast<uint8_t>(Pick(0, 2));
    rig_.sounds->lateOnStop_ = late;
    rig_.sounds->holdFrom_ = from;
    rig_.sounds->hold_ = 1;
    Note(std::string("next sound's reports held ") + kFrom[from] +
         (late ? ", queued late at a stop" : ", dropped at a stop"));
  }
  void ReleaseReportsStep() {
    if (rig_.sounds->ReleaseReports()) Note("held reports released");
  }
  // Another talker takes over from our transmission: the protocol posts
  // the abort and at once queues that talker's burst.
  void TakeOverStep() {
    TZOLManager& m = *rig_.m;
    if (Pick(0, 1) != 0 && (MngrStateFlags(m.State()) & MSF_ONLINE) != 0 && m.SoundMode() == SOUND_MODE_NORMAL) {
      AbortBeforeBurst();
      return;
    }
    m.NetworkEvents().OnTxAborted();
    Note("transmission aborted by the server, and at once " + Burst());
  }
  void FailSoundStep() {
    const uint8_t kind = TWatchedRig::kKinds[Pick(0, static_cast<int32_t>(std::size(TWatchedRig::kKinds)) - 1)];
    if (Pick(0, 1) != 0) {
      rig_.sounds->failNext_ = true;
      Note("next sound fails to open");
    } else {
      rig_.sounds->SetUnopenable(kind, true);
      Note(std::string("sound file of kind ") + SoundKindName(kind) + " made unopenable");
    }
  }
  void QuietStep() { Note("quiet"); }
  // The engine stops reporting: the watchdog finds it dead, waits out its
  // pause and finds it dead again, the burst under way maybe ending
  // meanwhile; fences are checked all along. Then it reports again.
  void EngineDiesStep() {
    const int32_t before = rig_.audioDead;
    const bool end = burstOpen_ && Pick(0, 1) != 0;
    watched_.WatchEngine(true);
    rig_.audio->hang_ = true;
    Note(std::string("the engine stops reporting") + (end ? ", and the burst ends meanwhile" : ""));
    watched_.WaitServed([&] { return rig_.audioDead >= before + 1; }, "while the engine is dead");
    if (end) EndBurst();
    watched_.WaitServed([&] { return rig_.audioDead >= before + 2; }, "while the engine stays dead");
    rig_.audio->hang_ = false;
    // Long again before the engine is back: a loaded machine's pause in its
    // reports is not taken for a third death.
    watched_.WatchEngine(false);
    watched_.WaitServed([&] { return !rig_.m->AudioDead(); }, "once the engine reports again");
    Note("the engine reports again");
  }
  // A flood of voice reaches the manager while it is busy, and the link
  // ends behind it: the end must not wait behind one record a packet.
  void VoiceFloodStep() {
    TZOLManager& m = *rig_.m;
    const int32_t gate = watched_.PostGate("before a voice flood");
    if (!watched_.WaitGate(gate)) return;
    PushBurst(m, TZOLClientRec(), 0, false);
    for (int i = 0; i < 40; ++i) {
      PushFrames(m, 1);
      for (int n = 0; n < 250; ++n) m.NetworkEvents().OnPlayData();
    }
    m.NetworkEvents().OnDisconnected();
    const int32_t queued = m.QueuedRecords();
    watched_.OpenGate(gate);
    burstOpen_ = false;
    Note("a flood of 10000 voice packets, then the link ends (" + std::to_string(queued) + " records queued)");
    if (queued > 1000 && stepFault_.empty())
      stepFault_ = "a voice flood left " + std::to_string(queued) + " records ahead of the link's end";
  }
  // The log blocks the manager thread while PTT is keyed: the guard beside
  // the lines releases it (the fences then find the lines as the manager's
  // state has them once it runs again).
  void LogBlocksStep() {
    TZOLManager& m = *rig_.m;
    if (!m.PttKeyed()) return;
    if (!watched_.BlockLog(u"schedule: a log line that blocks")) return;
    const bool keyed = m.PttKeyed();
    Note(std::string("the log blocks the manager") + (keyed ? " with PTT keyed" : ""));
    const bool released =
        !keyed || WaitUntil([&] { return !rig_.FileExists("ptt"); }, static_cast<int>(kRestCeilingMs));
    watched_.UnblockLog();
    if (!released && stepFault_.empty()) stepFault_ = "PTT stayed keyed while the log held the manager";
  }
  // The client sets the playback PTT rule: PTT for every playback (0), not
  // for received voice and the sounds around a reception (1), for none (2).
  void PttRuleStep() {
    SetPttRule(static_cast<uint8_t>(Pick(0, 2)));
    Note("playback PTT rule " + std::to_string(pttRule_));
  }
  void SetPttRule(uint8_t rule) {
    pttRule_ = rule;
    rig_.m->Post(MCMD_PLAYBACK_PTT_RULE, rule);
    watched_.SetPttRule(rule);
  }

  // Each kind of step with its weight: a step is drawn with the odds
  // weight / (sum of the weights). A new kind is a member above and a line
  // here; it changes the schedule of every seed, so the CI seeds are run
  // again (unmutated, and with the mutations the step is there to catch).
  struct TStepKind {
    int32_t Weight;
    void (TSchedule::*Run)();
  };
  static constexpr TStepKind kStepKinds[] = {
      {8, &TSchedule::BurstStep},
      {4, &TSchedule::EndBurstStep},
      {8, &TSchedule::ClientListStep},
      {8, &TSchedule::CarrierStep},
      {4, &TSchedule::ApprovalStep},
      {4, &TSchedule::RefusalStep},
      {4, &TSchedule::RequestKeepAliveStep},
      {4, &TSchedule::TxAbortStep},
      {4, &TSchedule::RxAbortStep},
      {4, &TSchedule::LinkLossStep},
      {8, &TSchedule::DtmfStep},
      {4, &TSchedule::HoldReportsStep},
      {4, &TSchedule::ReleaseReportsStep},
      {4, &TSchedule::TakeOverStep},
      {4, &TSchedule::FailSoundStep},
      {4, &TSchedule::QuietStep},
      {4, &TSchedule::PttRuleStep},
      {1, &TSchedule::EngineDiesStep},
      {1, &TSchedule::VoiceFloodStep},
      {1, &TSchedule::LogBlocksStep},
  };

  void Step() {
    int32_t total = 0;
    for (const TStepKind& k : kStepKinds) total += k.Weight;
    int32_t pick = Pick(0, total - 1);
    for (const TStepKind& k : kStepKinds) {
      if (pick < k.Weight) {
        (this->*k.Run)();
        return;
      }
      pick -= k.Weight;
    }
  }

  TWatchedRig& watched_;
  TManagerRig& rig_;
  std::mt19937 rnd_;
  std::ostringstream text_;
  const TClock::time_point begun_ = TClock::now();
  bool burstOpen_ = false;
  const uint8_t firstPttRule_;
  uint8_t pttRule_ = 0;
  std::string abortFault_;
  std::string stepFault_;
};

// The pool buffers out and where some of them are, for a failure's message.
std::string BuffersOut(TManagerRig& rig) {
  return std::to_string(TZOLManager::kPoolBuffers - rig.FreeBuffers()) + " pool buffers out (transmit FIFO " +
         std::to_string(rig.m->TxFifo().Count()) + ", sound player " + std::to_string(rig.sounds->ReadyFrames()) +
         ", engine " + std::to_string(rig.audio->QueuedFrames()) + ", voice queue " +
         std::to_string(rig.m->VoiceQueue().Count()) + ")";
}

// Empty when the client comes to rest logged in with reception enabled and
// capture running, and stays there once everything queued at that moment
// has been served; otherwise what is wrong. The lines are checked on the
// way there as after every step.
std::string CheckRest(TWatchedRig& watched) {
  TManagerRig& rig = watched.Rig();
  const auto resting = [&] {
    return rig.AtRest() && rig.m->State() == MNGR_STATE_IDLE && rig.audio->Mode() == MNGR_AUDIO_CAPT_BACK &&
           rig.proto->receiving_ && rig.FreeBuffers() >= TZOLManager::kPoolBuffers - kHeldAtRest;
  };
  const auto deadline = TClock::now() + std::chrono::milliseconds(kRestCeilingMs);
  for (;;) {
    const bool rested = resting();
    if (!watched.Settle(rested ? "at rest" : "on the way to rest")) return "the manager stopped serving";
    if (std::string f = watched.Fault(); !f.empty()) return f;
    if (rested && resting()) return {};
    if (TClock::now() > deadline)
      return "did not come to rest and stay there: " + rig.Describe() +
             (rig.proto->receiving_ ? "" : ", reception disabled") + ", " + BuffersOut(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Runs total schedules from seed first, stopping early once allowance has
// passed; the first failing schedule fails the test with its seed and steps.
// With keepGoing each failing schedule is printed instead, the next seed
// starts a new manager, and the test fails at the end with the seeds.
void RunSchedules(uint32_t first, int32_t total, std::chrono::seconds allowance, bool keepGoing = false) {
  const auto start = TClock::now();
  int32_t run = 0;
  std::string failedSeeds;
  while (run < total && TClock::now() - start < allowance) {
    const uint32_t blockSeed = first + static_cast<uint32_t>(run);
    TWatchedRig watched(blockSeed * 7919u);
    TManagerRig& rig = watched.Rig();
    const int32_t n = std::min(kSchedulesPerManager, total - run);
    for (int32_t i = 0; i < n; ++i) {
      const uint32_t seed = first + static_cast<uint32_t>(run);
      const bool last = i == n - 1;
      TSchedule schedule(watched, seed);
      std::string wrong = schedule.Run(last);
      if (wrong.empty() && last) {
        rig.Stop();  // a second stop after one inside the schedule returns at once
        // The stop does not wait for an engine whose device failed (the
        // watchdog found it dead): its frames go back when it is destroyed.
        if (rig.audio->DeviceFailed()) rig.audio->Join();
        wrong = rig.LeftAfterStop();
        if (!wrong.empty()) wrong += "; " + BuffersOut(rig);
        if (wrong.empty() && rig.corrections > 0) wrong = "the manager corrected its radio lines";
      } else if (wrong.empty()) {
        schedule.Quiet();
        wrong = CheckRest(watched);
      }
      ++run;
      if (std::getenv("ZOL_SCHEDULE_TIMES"))
        std::cout << seed << " " << std::chrono::duration<double>(TClock::now() - start).count() << "\n"
                  << schedule.Text();
      if (wrong.empty()) continue;
      const auto lines = rig.Lines();
      wrong += "\nlast log lines:\n";
      for (size_t k = lines.size() > 30 ? lines.size() - 30 : 0; k < lines.size(); ++k)
        wrong += "  " + EncodeUtf8(lines[k]) + "\n";
      wrong += "last protocol calls:\n" + rig.proto->LastCalls(12);
      wrong += "fences:\n" + watched.Seen();
      const std::string text = "seed " + std::to_string(seed) + " (manager of seed " + std::to_string(blockSeed) +
                               "): " + wrong + "\nschedule:\n" + schedule.Text();
      ASSERT_TRUE(keepGoing) << text;
      std::cout << "FAILED " << text << std::flush;
      failedSeeds += " " + std::to_string(seed);
      break;  // this manager is past saving: the next seed starts a new one
    }
  }
  const double seconds = std::chrono::duration<double>(TClock::now() - start).count();
  std::cout << "schedules: " << run << " (seeds " << first << ".." << first + static_cast<uint32_t>(run) - 1
            << "), " << seconds << " s\n";
  EXPECT_EQ(failedSeeds, "") << "failing seeds";
}

}  // namespace

class ManagerSchedules : public ::testing::TestWithParam<int32_t> {};

TEST_P(ManagerSchedules, LinesFollowWhatNeedsThemAtEveryStepAndTheClientComesToRest) {
  RunSchedules(1 + static_cast<uint32_t>(GetParam() * kCiSchedules), kCiSchedules, std::chrono::hours(24));
}

INSTANTIATE_TEST_SUITE_P(Ci, ManagerSchedules, ::testing::Range(0, kCiCases),
                         [](const ::testing::TestParamInfo<int32_t>& p) {
                           const int32_t first = 1 + p.param * kCiSchedules;
                           return "Seeds" + std::to_string(first) + "to" + std::to_string(first + kCiSchedules - 1);
                         });

// The long run of scripts/soak.sh; skipped unless ZOL_SCHEDULES is set.
TEST(ManagerSchedulesLong, LinesFollowWhatNeedsThemAtEveryStepAndTheClientComesToRest) {
  if (std::getenv("ZOL_SCHEDULES") == nullptr) GTEST_SKIP() << "set ZOL_SCHEDULES for the long run";
  RunSchedules(static_cast<uint32_t>(EnvInt("ZOL_SCHEDULE_SEED", 1)), EnvInt("ZOL_SCHEDULES", 0),
               std::chrono::seconds(EnvInt("ZOL_SCHEDULE_SECONDS", 2000000000)),
               std::getenv("ZOL_SCHEDULE_KEEP_GOING") != nullptr);
}
