// The receive path: voice from the server to the radio with PTT, filter and
// gain control, the end of a reception and the line steps shared by the
// other roads.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "manager/manager.h"
#include "net/tick.h"
#include "radio/radioifc.h"

namespace {

int32_t PeakOf(const int16_t* s, int32_t n) noexcept {
  int32_t peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t v = s[i] < 0 ? -static_cast<int32_t>(s[i]) : s[i];
    if (v > 32767) v = 32767;
    if (v > peak) peak = v;
  }
  return peak;
}

}  // namespace

// ---- line steps ----

void TZOLManager::KeyPtt() {
  // A dead engine plays nothing: the transmitter would carry silence.
  if (PttKeyed() || audioDead_) return;
  pttKeyed_.store(true, std::memory_order_release);
  if (events_.OnPtt) Fire(events_.OnPtt);
  if (radioOpen_) {
    signaler_.WriteLine(ZOL_LINE_PTT, pttEnabled_ ? 1 : 0, now_);
    refreshPtt_ = now_;
  }
}

void TZOLManager::ReleasePtt() {
  if (!PttKeyed()) return;
  pttKeyed_.store(false, std::memory_order_release);
  if (radioOpen_) {
    signaler_.WriteLine(ZOL_LINE_PTT, 0, now_);
    refreshPtt_ = now_;
  }
  if (events_.OnPtt) Fire(events_.OnPtt);
}

void TZOLManager::PttByRule() {
  if (IsPttSuppressed()) {
    ReleasePtt();
  } else {
    KeyPtt();
  }
}

void TZOLManager::LightOff() {
  if (!LightOn()) return;
  lightOn_.store(false, std::memory_order_release);
  if (events_.OnLightLine) Fire(events_.OnLightLine);
  signaler_.WriteLine(ZOL_LINE_LIGHT, 0, now_);
  refreshLight_ = now_;
}

void TZOLManager::LightOnStep() {
  if (LightOn()) return;
  lightOn_.store(true, std::memory_order_release);
  if (events_.OnLightLine) Fire(events_.OnLightLine);
  signaler_.WriteLine(ZOL_LINE_LIGHT, 1, now_);
  refreshLight_ = now_;
}

bool TZOLManager::IsPttSuppressed() const noexcept {
  switch (pttRule_) {
    case 1: {
      const uint8_t m = SoundMode();
      return (Flags() & MSF_RECEIVING) != 0 || m == SOUND_MODE_RADIO_BOT || m == SOUND_MODE_RADIO_EOT;
    }
    case 2:
      return true;
    default:
      return false;
  }
}

// ---- filter and gain control ----

int32_t TZOLManager::ProcessFrames(void* const* frames, int32_t n, bool transmit) {
  const bool hpfOn = transmit ? txHpfOn_ : rxHpfOn_;
  const bool agcOn = transmit ? txAgcEnabled_ : rxAgcEnabled_;
  int32_t peak = 0;
  for (int32_t i = 0; i < n; ++i) {
    auto* samples = static_cast<int16_t*>(frames[i]);
    if (hpfOn) {
      bool& init = transmit ? txHpfInit_ : rxHpfInit_;
      if (!init) {
        HpfInit(hpf_, transmit ? txHpfOrder_ : rxHpfOrder_, transmit ? txHpfGain_ : 1.0f);
        init = true;
        // The filter state is shared: the other direction starts afresh next time.
        (transmit ? rxHpfInit_ : txHpfInit_) = false;
      }
      THpfBlock hb;
      hb.Input = samples;
      hb.Count = kFrameSamples;
      if (agcOn) {
        hb.Output = scratch_.data();
        hb.OutputIsFloat = 1;
      }
      HpfProcess(hpf_, hb);
    }
    if (agcOn) {
      bool& running = transmit ? txAgcRunning_ : rxAgcRunning_;
      if (!running) {
        AgcInit(agc_, transmit ? txAgcParams_ : rxAgcParams_);
        running = true;
        (transmit ? rxAgcRunning_ : txAgcRunning_) = false;
      }
      TAgcBlock ab;
      ab.Count = kFrameSamples;
      ab.Output = samples;
      if (hpfOn) {
        ab.Input = scratch_.data();
        ab.InputIsFloat = 1;
      } else {
        ab.Input = samples;
      }
      AgcProcess(ab, agc_);
    }
    peak = std::max(peak, PeakOf(samples, kFrameSamples));
  }
  return peak;
}

// ---- the voice queue ----

void TZOLManager::PlayVoiceQueue() {
  TakeClientLists();
  for (;;) {
    if (Flags() & MSF_VOICE_HELD) return;
    const uint8_t m = SoundMode();
    if (!(m == SOUND_MODE_NORMAL || (m >= SOUND_MODE_RADIO_EOT && m <= SOUND_MODE_EXT_FILE))) return;
    if (!ProcessVoiceQueueHead()) return;
  }
}

bool TZOLManager::DropVoiceWithoutLink() {
  if ((Flags() & MSF_ONLINE) != 0) return false;
  // Queued before the link's end was seen: no burst plays without a link
  // (it would turn a disconnected client into a receiving one).
  DropWaitingVoice();
  return true;
}

void TZOLManager::DropWaitingVoice() {
  // What waits up to the next burst's start belongs to the open reception.
  bool ofOpenBurst = rxOpen_;
  // Only what waits now: the producer may go on pushing meanwhile.
  for (int32_t left = voiceQueue_.Count(); left > 0;) {
    TZOLQueueFlatCmd head;
    const int32_t run = voiceQueue_.HeadRunLength(head);
    if (run == 0) return;
    if (head.Kind == kQueueFlatPlayStop && ofOpenBurst) {
      // The burst's own figures, which count the voice before it.
      if (voiceQueue_.Discard(kQueueFlatPlayStop, 1) == 1) AddBurstStats(head.Stats);
      ofOpenBurst = false;
      --left;
      continue;
    }
    if (head.Kind == kQueueFlatPlayStart) ofOpenBurst = false;
    const int32_t n = voiceQueue_.Discard(head.Kind, run);
    if (head.Kind == kQueueFlatPlayData) NoteUnplayedVoice(n, ofOpenBurst);
    left -= n;
  }
}

void TZOLManager::NoteUnplayedVoice(int32_t frames, bool ofOpenBurst) {
  if (frames <= 0) return;
  unplayedVoice_ += frames;
  if (ofOpenBurst && rxOpen_) rxBurstVoiceMs_ += static_cast<uint32_t>(frames) * 40;
}

void TZOLManager::AddBurstStats(const TZOLVoiceStats& burst) {
  rxStats_.ElapsedMs += burst.ElapsedMs;
  rxStats_.VoiceMs += burst.VoiceMs;
  rxStats_.Passes += burst.Passes;
  rxStats_.Waits += burst.Waits;
  rxBurstVoiceMs_ = 0;
}

TZOLVoiceStats TZOLManager::ReceptionStats() const noexcept {
  TZOLVoiceStats stats = rxStats_;
  stats.VoiceMs += rxBurstVoiceMs_;
  return stats;
}

bool TZOLManager::ProcessVoiceQueueHead() {
  if (DropVoiceWithoutLink()) return false;
  for (;;) {
    TZOLQueueFlatCmd head;
    int32_t run = voiceQueue_.HeadRunLength(head);
    if (run == 0) return false;
    while (head.Kind == kQueueFlatClientList) {
      TakeClientLists();
      run = voiceQueue_.HeadRunLength(head);
      if (run == 0) return true;
    }
    if (voiceLookHook_) voiceLookHook_(head.Kind, run);
    switch (head.Kind) {
      // The burst may have gone for the voice limit since the look: the
      // head is looked at again.
      case kQueueFlatPlayStart:
        if (!voiceQueue_.PopOne(kQueueFlatPlayStart, lastEntry_)) continue;
        OnPlayStart();
        return true;
      case kQueueFlatPlayStop:
        if (!voiceQueue_.PopOne(kQueueFlatPlayStop, lastEntry_)) continue;
        // The end of a burst this client never played (its start was
        // dropped with the link's end, or came while it did not receive)
        // ends nothing: no roger, no reception stopped, no hook.
        if ((Flags() & MSF_RECEIVING) == 0) {
          rxBurstVoiceMs_ = 0;
          if (voiceQueue_.Count() > 0) continue;
          return true;
        }
        AddBurstStats(lastEntry_.Stats);
        if (announcer_) announcer_->NoteVoiceBurst(lastEntry_.Stats.VoiceMs, now_);
        OnPlayStop();
        if (voiceQueue_.Count() > 0) continue;
        return true;
      case kQueueFlatPlayData:
        PlayVoiceFrames(run);
        return true;
      default:
        voiceQueue_.Discard(head.Kind, run);
        return true;
    }
  }
}

bool TZOLManager::BurstWaiting() {
  if (DropVoiceWithoutLink()) return false;
  for (;;) {
    TakeClientLists();
    TZOLQueueFlatCmd head;
    const int32_t run = voiceQueue_.HeadRunLength(head);
    if (run == 0) return false;
    if (head.Kind != kQueueFlatPlayData) return head.Kind == kQueueFlatPlayStart;
    const uint8_t s = State();
    if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) return true;
    // Frames whose burst start was dropped (the link went down in between)
    // belong to no reception: they go back to the pool, and only a burst
    // start can carry a playback on.
    PlayVoiceFrames(run);
  }
}

void TZOLManager::TakeClientLists() {
  TZOLQueueFlatCmd entries[16];
  for (;;) {
    TZOLQueueFlatCmd head;
    const int32_t run = voiceQueue_.HeadRunLength(head);
    if (run == 0 || head.Kind != kQueueFlatClientList) break;
    const int32_t n = voiceQueue_.PopMany(kQueueFlatClientList, entries, std::min<int32_t>(run, 16));
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i) {
      clientCount_.store(entries[i].Clients ? static_cast<int32_t>(entries[i].Clients->size()) : 0,
                         std::memory_order_relaxed);
      if (events_.OnClientList) clientLists_.PushList(entries[i].Clients);
      entries[i] = TZOLQueueFlatCmd();
    }
  }
  if (clientLists_.Count() > 0) {
    if (events_.OnClientList) {
      Fire(events_.OnClientList);
    } else {
      clientLists_.ClearQueue();
    }
  }
}

void TZOLManager::ResetCarrier() {
  rejectResetPending_ = false;
  carrierActive_ = false;
  cosRaw_ = false;
  catchPending_ = false;
  lostPending_ = false;
  lastTxResult_ = 0;
}

void TZOLManager::OnPlayStart() {
  if (State() == MNGR_STATE_TX_REQUESTED) {
    if (workers_.Protocol) workers_.Protocol->StopTransmit();
    SetState(MNGR_STATE_IDLE);
  }
  settleLength_ = 0;
  const uint8_t previous = State();
  TZOLAudioPort* audio = workers_.Audio.get();
  // Whether the reception so far reached the radio side: not when its
  // beginning sound never started (its file failed, or it missed its start).
  const bool onAir = audio ? audio->Mode() == MNGR_AUDIO_PLAY
                           : !(SoundMode() == SOUND_MODE_RADIO_BOT && !soundStarted_);
  if (audio) audio->ClearPlayQueue();
  if (SoundMode() != SOUND_MODE_NORMAL) {
    StopSounds();
    if (audio) audio->ClearPlayQueue();
    SetSoundMode(SOUND_MODE_NORMAL);
    soundStarted_ = false;
    if (events_.OnExternalSoundAborted) Fire(events_.OnExternalSoundAborted);
  }
  if (MngrStateFlags(previous) & MSF_RECEIVING) {
    SetState(MNGR_STATE_RX);
    ResetCarrier();
    if (onAir) {
      // The stream stays open, but what it carries from now on is received
      // voice (it may have carried a sound of ours): PTT and the stream's
      // silence follow the playback rule for voice.
      const bool silent = IsPttSuppressed();
      StartPlayback(false, false, silent);
      if (audio) audio->SetSilent(silent);
      PttByRule();
    } else {
      // No playback goes on: this burst opens one.
      OpenVoicePlayback();
    }
    return;
  }
  rxStart_ = GetTickMs();
  GainControlOff();
  if (audio) audio->Stop();
  SetState(MNGR_STATE_RX);
  ResetCarrier();
  // A talker who takes the floor from our own transmission ends its lamp
  // now, also when the beginning sound plays first.
  LightOff();
  if (PlaySoundKind(SOUND_MODE_RADIO_BOT, SOUND_RADIO_BOT)) return;
  OpenVoicePlayback();
}

void TZOLManager::OpenVoicePlayback() {
  const bool wasKeyed = PttKeyed();
  const bool suppressed = IsPttSuppressed();
  PttByRule();
  LightOff();
  StartPlayback(true, wasKeyed, suppressed);
}

void TZOLManager::StartPlayback(bool start, bool pttWasKeyed, bool silent) {
  SetSoundMode(SOUND_MODE_NORMAL);
  if (rxHpfOn_) {
    HpfInit(hpf_, rxHpfOrder_, 1.0f);
    rxHpfInit_ = true;
    txHpfInit_ = false;
  }
  if (rxAgcEnabled_) {
    AgcInit(agc_, rxAgcParams_);
    rxAgcRunning_ = true;
    txAgcRunning_ = false;
  } else {
    rxAgcRunning_ = false;
  }
  const int32_t limit = playQueueLimitMs_ + static_cast<int32_t>(TickDiff(rxStart_, GetTickMs()));
  if (TZOLAudioPort* audio = workers_.Audio.get()) {
    if (start) {
      const int32_t preroll = radioOpen_ && !pttWasKeyed ? static_cast<int32_t>(ctcssWakeMs_) : 0;
      audio->PlayStart(preroll, limit, silent);
    } else {
      audio->SetPlayQueueLimit(limit);
    }
  }
  talker_ = lastEntry_.Client;
  // A talker the list does not name has an empty ID: after an ended
  // reception it is a new talker all the same, so start and stop pair up.
  if (!rxOpen_ || talker_.Id != lastTalkerId_) {
    rxOpen_ = true;
    lastTalkerId_ = talker_.Id;
    rxStats_ = {};
    rxBurstVoiceMs_ = 0;
    rxStopHookRun_ = false;
    if (!hookScript_.empty()) RunRxHook(true, 0);
    if (events_.OnRxStarted) Fire(events_.OnRxStarted, talker_);
  }
}

void TZOLManager::PlayVoiceFrames(int32_t run) {
  TZOLQueueFlatCmd entries[kFrameBatch];
  void* frames[kFrameBatch];
  const uint8_t s = State();
  if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) {
    const int32_t n = voiceQueue_.PopMany(kQueueFlatPlayData, entries, std::min(run, kFrameBatch));
    if (n <= 0) return;
    // Each frame has one owner until the engine takes it.
    std::vector<TPoolBuffer> held;
    held.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) held.emplace_back(pool_, std::exchange(entries[i].Buffer, nullptr));
    for (int32_t i = 0; i < n; ++i) frames[i] = held[static_cast<size_t>(i)].Data();
    ProcessFrames(frames, n, false);
    if (rxOpen_) rxBurstVoiceMs_ += static_cast<uint32_t>(n) * 40;
    if (TZOLAudioPort* audio = workers_.Audio.get()) {
      for (auto& b : held) b.Detach();
      audio->PlayVoice(frames, n);
    }
    return;
  }
  // Voice of a burst the manager does not play: straight back to the pool.
  int32_t left = run;
  while (left > 0) {
    const int32_t n = voiceQueue_.PopMany(kQueueFlatPlayData, entries, std::min(left, kFrameBatch));
    if (n <= 0) break;
    for (int32_t i = 0; i < n; ++i) frames[i] = std::exchange(entries[i].Buffer, nullptr);
    pool_.FreeList().PushMany(frames, n);
    NoteUnplayedVoice(n, rxOpen_);
    left -= n;
  }
}

void TZOLManager::OnPlayStop() {
  TZOLAudioPort* audio = workers_.Audio.get();
  const bool playing = audio != nullptr && audio->Mode() == MNGR_AUDIO_PLAY &&
                       (audio->QueuedFrames() > 0 || !audio->Drained());
  const bool waiting = BurstWaiting();
  if (SoundMode() == SOUND_MODE_RADIO_BOT) {
    // The burst ended before its beginning sound handed the playback over
    // (only a cut-off reception walks the queue then): no voice reached the
    // radio and no reception was reported started, so none is reported
    // stopped and no roger plays; the sound is cut and the lines released.
    if (!waiting) TrPlayStop();
    return;
  }
  if (playing) {
    if (!waiting) SetState(MNGR_STATE_RX_ENDING);
    return;
  }
  if (waiting) return;
  if (workers_.Sounds && !workers_.Sounds->IsSoundDisabled(SOUND_ROGER)) {
    EndReception();
    ChooseRogerFile(talker_.Id);
    PlaySoundKind(SOUND_MODE_RADIO_EOT, SOUND_ROGER);
    return;
  }
  TrPlayStop();
}

void TZOLManager::EndReception() {
  lastTalkerId_.clear();
  rxOpen_ = false;
  signaler_.ResetLine(ZOL_LINE_COS);
  const TZOLVoiceStats stats = ReceptionStats();
  rxStats_ = {};
  rxBurstVoiceMs_ = 0;
  if (events_.OnRxStopped) Fire(events_.OnRxStopped, stats);
  if (!hookScript_.empty() && !rxStopHookRun_) RunRxHook(false, static_cast<uint32_t>(stats.VoiceMs));
  rxStopHookRun_ = false;
}

std::vector<TPoolBuffer> TZOLManager::PopCapturedFrames(void** frames) {
  std::vector<TPoolBuffer> held;
  TZOLAudioPort* audio = workers_.Audio.get();
  if (audio == nullptr) return held;
  const int32_t n = audio->PopCaptured(frames, kFrameBatch);
  held.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int32_t i = 0; i < n; ++i) held.emplace_back(pool_, frames[i]);
  return held;
}

void TZOLManager::DropCapturedFrames() {
  void* frames[kFrameBatch];
  const std::vector<TPoolBuffer> held = PopCapturedFrames(frames);
  if (!held.empty()) level_ = ProcessFrames(frames, static_cast<int32_t>(held.size()), true);
}
