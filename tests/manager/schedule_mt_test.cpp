// Randomised schedules over the worker doubles: bursts of any length (some
// without their end), client lists, sound-player reports held back from any
// report on and released late or queued just before a stop, sounds that
// fail (an error and nothing else) and sound files that cannot be opened,
// carrier on and off, the server's approvals, refusals, keep-alives and
// aborts (one of them together with the next talker's burst start), link
// losses, DTMF digits (network changes among them) and manager stops,
// interleaved at random.
//
// After every step a fence follows it through the manager's queue, and when
// the manager dispatches the fence the radio lines are checked on its thread:
// PTT keyed or the play stream open only while a reception plays, we
// transmit, or a sound of ours plays or is due (asked for and not yet ended,
// for up to kSoundDue); LIGHT on only while we transmit; capture running
// whenever the client idles; no reception reported stopped that was not
// reported started; and the manager never had to correct its own radio
// lines (its log says so when it does). After each schedule the inputs go
// quiet and the client must come to rest: PTT and LIGHT off, no play stream
// open, background capture running, sound mode NORMAL, no reception or own
// transmission, reception enabled once logged in again and the pool's
// buffers back (all of them once the manager has stopped). A failing seed
// prints its schedule (each step after the milliseconds since the schedule
// began), the last log lines and what the last fences found.
//
// The manager's sound deadlines are short here, so that a sound whose
// reports are held back ends soon and a schedule costs little time.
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
#include "support/fakeworkers.h"

namespace {

using TClock = std::chrono::steady_clock;

constexpr int32_t kCiCases = 10;
constexpr int32_t kCiSchedules = 200;  // per case
constexpr int32_t kSchedulesPerManager = 50;
// The capture history background capture keeps, plus one frame in hand.
constexpr int32_t kHeldAtRest = 4;
// How long the client may take to come to rest once the inputs are quiet.
constexpr int kRestCeilingMs = 60000;
// How long a sound asked of the player may keep the radio side open before
// it has ended: far beyond any deadline the manager puts on a sound, so
// that only a sound nothing will ever end trips it on a loaded machine.
constexpr auto kSoundDue = std::chrono::seconds(30);
// The manager's deadlines for a sound: to start, and to go on without a sign of progress.
constexpr uint32_t kSoundStartMs = 500;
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
    rig.probe = [this] { Check(); };
    rig.StartLoggedIn();
  }
  ~TWatchedRig() {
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
  void PostFence(const std::string& label, int32_t gate = 0, const std::function<void()>& then = nullptr) {
    rig_->m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
    rig_->order.Post([&](uint64_t number) {
      {
        std::lock_guard<std::mutex> g(lock_);
        fences_.push_back({number, label, gate});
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
  // the live server's keep-alives) meanwhile.
  bool WaitServed(const std::function<bool()>& pred, const std::string& label) {
    const auto end = TClock::now() + std::chrono::milliseconds(kRestCeilingMs);
    while (!pred()) {
      if (TClock::now() > end) return pred();
      PostFence(label);
      if (!WaitFences()) return pred();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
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

  static constexpr uint8_t kKinds[] = {SOUND_ROGER,     SOUND_COURTESY,   SOUND_COURTESY_EMPTY_NET, SOUND_REJECT,
                                       SOUND_ERROR,     SOUND_CONNECT,    SOUND_DISCONNECT,         SOUND_NO_CONNECTION,
                                       SOUND_RADIO_BOT, SOUND_SERVER_BOT, SOUND_SERVER_EOT};

 private:
  struct TFence {
    uint64_t Number;
    std::string Label;
    int32_t Gate;
  };

  // On the manager thread, between two records it dispatches.
  void Check() {
    TFence fence;
    {
      std::unique_lock<std::mutex> g(lock_);
      if (fences_.empty()) return;  // a keep-alive of someone else's
      fence = fences_.front();
      fences_.pop_front();
      if (fence.Gate != 0) {
        reached_ = fence.Gate;
        gateMoved_.notify_all();
        gateMoved_.wait_for(g, std::chrono::milliseconds(kRestCeilingMs), [&] { return opened_ >= fence.Gate; });
      }
    }
    const std::string wrong = LinesWrong(fence.Number);
    std::string now = fence.Label + ": " + rig_->Describe() + ", voice frames played " +
                      std::to_string(rig_->audio->voicePlayed_) + " and dropped unplayed " +
                      std::to_string(rig_->audio->voiceDropped_) + ", receptions started " +
                      std::to_string(rig_->rxStarted) + " and stopped " + std::to_string(rig_->rxStopped);
    {
      std::lock_guard<std::mutex> g(lock_);
      if (seen_.empty() || seen_.back() != now) seen_.push_back(std::move(now));
      if (seen_.size() > kSeenKept) seen_.pop_front();
      if (!wrong.empty() && fault_.empty()) fault_ = fence.Label + ": " + wrong + " (" + rig_->Describe() + ")";
      ++checked_;
    }
    fenceChecked_.notify_all();
  }

  // What is wrong with the radio lines at a consistent point, every report
  // numbered below fence having been dispatched; empty when nothing is.
  std::string LinesWrong(uint64_t fence) {
    TManagerRig& rig = *rig_;
    TZOLManager& m = *rig.m;
    if (rig.corrections > 0) return "the manager corrected its radio lines";
    if (rig.rxStopped > rig.rxStarted) return "a reception was reported stopped that was not reported started";
    const uint8_t state = m.State();
    const uint8_t mode = m.SoundMode();
    if (m.LightOn() && state != MNGR_STATE_TX && state != MNGR_STATE_TX_ENDING) return "LIGHT on while we do not transmit";
    const uint8_t engine = rig.audio->Mode();
    const bool open = engine == MNGR_AUDIO_PLAY;
    // A sound mode holds the voice back, keeps the carrier unheard and
    // the radio side open: only while its sound plays or is due.
    if (mode != SOUND_MODE_NORMAL) {
      const std::string wrong = SoundOver(fence, open);
      if (!wrong.empty()) return std::string("sound mode ") + SoundModeName(mode) + wrong;
    }
    const bool keyed = m.PttKeyed();
    if (!keyed && !open) {
      const bool capturing = engine == MNGR_AUDIO_CAPT_BACK || engine == MNGR_AUDIO_CAPT;
      if (state == MNGR_STATE_IDLE && mode == SOUND_MODE_NORMAL && !capturing)
        return "idle without capture: no carrier can be heard";
      return {};
    }
    // Received voice, our own transmission and our sounds hold the lines.
    if ((MngrStateFlags(state) & (MSF_RECEIVING | MSF_OWN_TX)) != 0 || mode != SOUND_MODE_NORMAL) return {};
    return std::string(keyed && open ? "PTT keyed and the play stream open" : keyed ? "PTT keyed" : "the play stream open") +
           " with nothing to play";
  }

  // Empty while the sound the player was last asked for plays or is due;
  // otherwise why it is over.
  std::string SoundOver(uint64_t fence, bool open) {
    TManagerRig& rig = *rig_;
    const TFakeSounds::TSoundView sound = rig.sounds->Current();
    if (!sound.Asked) return " with no sound asked of the player (or the one asked stopped)";
    if (sound.LastReport == 0 || sound.LastReport > fence) {
      if (TClock::now() - sound.AskedAt > kSoundDue) return " for a sound asked long ago that never ended";
      return {};
    }
    if (sound.Failed) return " for a sound whose error report, its only one, has been dispatched";
    if (!open) return " for a sound whose end has been dispatched, the play stream closed";
    // Its end is in: it plays until the engine, with nothing more to play,
    // has said so and that report has been dispatched.
    const TFakeAudio::TPlayedOut out = rig.audio->PlayedOut();
    if (out.Drained > std::max(sound.LastReport, out.Fed) && out.Drained < fence)
      return " for a sound that has played out (its end and the engine's drained report dispatched)";
    return {};
  }

  std::mutex lock_;
  std::condition_variable gateMoved_, fenceChecked_;
  std::deque<TFence> fences_;
  int64_t posted_ = 0, checked_ = 0;
  int32_t gates_ = 0, reached_ = 0, opened_ = 0;
  std::string fault_;
  static constexpr size_t kSeenKept = 40;
  std::deque<std::string> seen_;
  std::unique_ptr<TManagerRig> rig_;  // last: it ends first
};

class TSchedule {
 public:
  TSchedule(TWatchedRig& watched, uint32_t seed) : watched_(watched), rig_(watched.Rig()), rnd_(seed) {}

  // Feeds the schedule's inputs; with stopInside the manager is stopped at a
  // random step. Returns the first fault found at a fence (empty when none).
  std::string Run(bool stopInside) {
    const int32_t steps = Pick(3, 24);
    const int32_t stopAt = stopInside ? Pick(0, steps - 1) : -1;
    // The server is alive: only the schedule's own link losses end the link.
    rig_.m->OnProtocolEvent(MCMD_PROTO_ACTIVITY);
    for (int32_t i = 0; i < steps; ++i) {
      if (i == stopAt) {
        Note("stop");
        rig_.Stop();
        return {};
      }
      Step();
      const std::string label = "after step " + std::to_string(i + 1);
      if (!abortFault_.empty()) return label + ": " + abortFault_;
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
    if (!played() && rig_.proto->Count("Connect") == linksBefore)
      abortFault_ = "the burst queued with the abort did not play in full: " +
                    std::to_string(rig_.audio->voicePlayed_ - voiceBefore) + " of its " + std::to_string(frames) +
                    " frames played (" + rig_.Describe() + ")";
  }

  void Step() {
    TZOLManager& m = *rig_.m;
    TZOLManagerEvents& ev = m.NetworkEvents();
    switch (Pick(0, 19)) {
      case 0:
      case 1:
        Note(Burst());
        return;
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
        static const char* const kFrom[] = {"from its start", "from its frames", "from its end"};
        const bool late = Pick(0, 1) != 0;
        const auto from = static_cast<uint8_t>(Pick(0, 2));
        rig_.sounds->lateOnStop_ = late;
        rig_.sounds->holdFrom_ = from;
        rig_.sounds->hold_ = 1;
        Note(std::string("next sound's reports held ") + kFrom[from] +
             (late ? ", queued late at a stop" : ", dropped at a stop"));
        return;
      }
      case 16:
        if (rig_.sounds->ReleaseReports()) Note("held reports released");
        return;
      case 17:
        // Another talker takes over from our transmission: the protocol
        // posts the abort and at once queues that talker's burst.
        if (Pick(0, 1) != 0 && (MngrStateFlags(m.State()) & MSF_ONLINE) != 0 && m.SoundMode() == SOUND_MODE_NORMAL) {
          AbortBeforeBurst();
          return;
        }
        ev.OnTxAborted();
        Note("transmission aborted by the server, and at once " + Burst());
        return;
      case 18: {
        const uint8_t kind = TWatchedRig::kKinds[Pick(0, static_cast<int32_t>(std::size(TWatchedRig::kKinds)) - 1)];
        if (Pick(0, 1) != 0) {
          rig_.sounds->failNext_ = true;
          Note("next sound fails to open");
        } else {
          rig_.sounds->SetUnopenable(kind, true);
          Note(std::string("sound file of kind ") + SoundKindName(kind) + " made unopenable");
        }
        return;
      }
      default:
        Note("quiet");
        return;
    }
  }

  TWatchedRig& watched_;
  TManagerRig& rig_;
  std::mt19937 rnd_;
  std::ostringstream text_;
  const TClock::time_point begun_ = TClock::now();
  bool burstOpen_ = false;
  std::string abortFault_;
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
