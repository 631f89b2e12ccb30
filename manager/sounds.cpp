// Sound modes: starting the manager's own sounds, the continuation when a
// sound or a burst has played out, and the end of any playback.
#include "base/error.h"
#include "base/utf8.h"
#include "manager/announcefiles.h"
#include "manager/audioworkers.h"
#include "manager/manager.h"
#include "net/tick.h"

bool TZOLManager::PlaySoundKind(uint8_t mode, uint8_t kind) {
  playerDone_ = false;
  soundStarted_ = false;
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds == nullptr || sounds->IsSoundDisabled(kind)) return false;
  const uint8_t previous = SoundMode();
  // No carrier is taken from the radio while its own sound plays.
  if (mode != SOUND_MODE_TRANSIT) ResetCarrier();
  try {
    SetSoundMode(mode);
    StopSounds();
    if (TZOLAudioPort* audio = workers_.Audio.get()) {
      audio->ClearPlayQueue();
      audio->SetPlayQueueLimit(0);
    }
    NoteSoundRequested(kind);
    sounds->PlaySound(kind, false);
  } catch (...) {
    SetSoundMode(previous);
    throw;
  }
  return true;
}

bool TZOLManager::PlayServiceSound(uint8_t kind) {
  GainControlOff();
  if (workers_.Audio) workers_.Audio->Stop();
  return PlaySoundKind(SOUND_MODE_SERVICE, kind);
}

void TZOLManager::ArmSettle() {
  settleLength_ = squelchSettleMs_;
  settleStart_ = settleClock_ ? settleClock_() : GetTickMs();
}

bool TZOLManager::TryPlayServiceSound(uint8_t kind) {
  try {
    return PlayServiceSound(kind);
  } catch (...) {
    LogLoopError();
    return false;
  }
}

bool TZOLManager::PlayCourtesySound(uint8_t kind) {
  ArmSettle();
  bool requested = false;
  if (workers_.Sounds && workers_.Sounds->GetSoundEnable(kind) != 0) {
    GainControlOff();
    if (workers_.Audio) workers_.Audio->Stop();
    ArmSettle();
    LightOff();
    // PTT follows the request once the player has taken it: a request that
    // throws or is refused leaves nothing keyed behind, and the client goes
    // on as without the sound.
    requested = TryPlayServiceSound(kind);
    if (requested) PttByRule();
  }
  if (!requested) {
    if (workers_.Audio) workers_.Audio->CaptStartBack();
    // No courtesy sound to wait for: a deferred DTMF change goes now.
    ExecuteDeferredDtmfCommand();
  }
  return requested;
}

void TZOLManager::StartQueuedFiles(uint8_t mode) {
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds == nullptr || (Flags() & MSF_ANNOUNCE_BLOCKED) || sounds->QueuedFileCount() <= 0) return;
  playerDone_ = false;
  SetSoundMode(mode);
  soundStarted_ = false;
  NoteSoundRequested(kSoundFiles);
  sounds->PlayNextFile();
}

void TZOLManager::TakeScriptFiles(const std::u16string& dir, uint8_t mode) {
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds == nullptr) return;
  std::u16string line;
  while (executor_->PopOutputLine(line)) sounds->QueueFile(ScriptOutputFile(dir, programDir_, line));
  SetSoundMode(mode);
  playerDone_ = false;
  soundStarted_ = false;
  NoteSoundRequested(kSoundFiles);
  sounds->PlayNextFile();
}

void TZOLManager::PlayConnectSound() {
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds == nullptr) return;
  sounds->SetConnectSoundFile(soundChoice_->HasConnectTable()
                                  ? soundChoice_->ConnectFile(chosenHost_, chosenPort_, CurrentNetwork())
                                  : std::u16string());
  if (connectExt_) {
    outputReady_.store(false, std::memory_order_release);
    try {
      executor_->Start(connectScript_, u"CONNECT", u"", connectTempDir_);
    } catch (const std::exception& e) {
      Log(u"ERROR: EXEC: " + DecodeUtf8(e.what()));
    }
  }
  PlaySoundKind(SOUND_MODE_CONNECT, SOUND_CONNECT);
}

void TZOLManager::ChooseRogerFile(std::u16string_view key) {
  if (workers_.Sounds) workers_.Sounds->SetRogerSoundFile(soundChoice_->RogerFile(key));
}

std::u16string TZOLManager::CurrentNetwork() const {
  if (workers_.Protocol && workers_.Protocol->IsLoggedIn()) return workers_.Protocol->GetNetworkName();
  return linkAttr_.Network();
}

bool TZOLManager::AudioPlaying() const {
  const TZOLAudioPort* audio = workers_.Audio.get();
  return audio != nullptr && audio->Mode() == MNGR_AUDIO_PLAY && (audio->QueuedFrames() > 0 || !audio->Drained());
}

void TZOLManager::OnSoundDone() {
  switch (SoundMode()) {
    case SOUND_MODE_NORMAL:
      if (State() != MNGR_STATE_RX_ENDING) return;
      if (BurstWaiting()) {
        SetState(MNGR_STATE_RX);
        PlayVoiceQueue();
        return;
      }
      SetState(MNGR_STATE_IDLE);
      EndReception();
      if (!workers_.Sounds || workers_.Sounds->IsSoundDisabled(SOUND_ROGER)) {
        EndSoundForVoice();
      } else {
        ChooseRogerFile(talker_.Id);
        PlaySoundKind(SOUND_MODE_RADIO_EOT, SOUND_ROGER);
      }
      return;
    case SOUND_MODE_SERVICE:
    case SOUND_MODE_RADIO_EOT:
    case SOUND_MODE_HOUR_EXT:
    case SOUND_MODE_ANNONCE_EXT:
    case SOUND_MODE_EXT_FILE:
      if (playerDone_) EndSoundForVoice();
      return;
    case SOUND_MODE_RADIO_BOT: {
      if (!playerDone_) return;
      if (soundStarted_ && events_.OnServiceSoundStopped)
        Fire(events_.OnServiceSoundStopped, SOUND_RADIO_BOT);
      TZOLAudioPort* audio = workers_.Audio.get();
      if (soundStarted_ && (audio == nullptr || audio->Mode() == MNGR_AUDIO_PLAY)) {
        // The voice follows the sound on the play stream that is still open.
        StartPlayback(false, false, IsPttSuppressed());
        return;
      }
      // The sound never reached the radio side (its file failed, or it
      // missed its start): the reception starts its playback itself.
      SetSoundMode(SOUND_MODE_NORMAL);
      OpenVoicePlayback();
      return;
    }
    case SOUND_MODE_HOUR:
    case SOUND_MODE_ANNONCE: {
      if (!playerDone_) return;
      const bool hour = SoundMode() == SOUND_MODE_HOUR;
      if ((hour ? hoursExt_ : informerExt_) && outputReady_.load(std::memory_order_acquire)) {
        TakeScriptFiles(hour ? hoursExtDir_ : informerExtDir_, hour ? SOUND_MODE_HOUR_EXT : SOUND_MODE_ANNONCE_EXT);
        return;
      }
      executor_->Cancel();
      EndSoundForVoice();
      return;
    }
    case SOUND_MODE_CONNECT:
      if (!playerDone_) return;
      if (connectExt_ && outputReady_.load(std::memory_order_acquire)) {
        if (soundStarted_ && events_.OnServiceSoundStopped)
          Fire(events_.OnServiceSoundStopped, SOUND_CONNECT);
        TakeScriptFiles(connectExtDir_, SOUND_MODE_CONNECT_EXT);
        return;
      }
      executor_->Cancel();
      EndSoundForVoice();
      if (workers_.Protocol) workers_.Protocol->EnableReceive();
      return;
    case SOUND_MODE_CONNECT_EXT:
      if (playerDone_) EndSoundForVoice();
      if (workers_.Protocol) workers_.Protocol->EnableReceive();
      return;
    case SOUND_MODE_TRANSIT:
      SetSoundMode(SOUND_MODE_NORMAL);
      // An own transmission whose end came while the server sound played finishes now.
      if (State() == MNGR_STATE_TX_ENDING && txSourceDonePending_) OnTransmitSourceDone();
      return;
    default:
      return;
  }
}

void TZOLManager::EndSoundForVoice() {
  const uint8_t mode = SoundMode();
  // Only a talker's burst continues the playback; lists are taken on the way.
  if (BurstWaiting()) {
    if (mode == SOUND_MODE_SERVICE || mode == SOUND_MODE_RADIO_EOT || mode == SOUND_MODE_CONNECT) {
      const uint8_t kind = lastServiceKind_;
      if (soundStarted_ && events_.OnServiceSoundStopped) Fire(events_.OnServiceSoundStopped, kind);
    } else if ((mode >= SOUND_MODE_HOUR && mode <= SOUND_MODE_EXT_FILE) || mode == SOUND_MODE_CONNECT_EXT) {
      if (soundStarted_ && events_.OnExternalSoundStopped) Fire(events_.OnExternalSoundStopped);
    }
    if (mode != SOUND_MODE_NORMAL && mode != SOUND_MODE_RADIO_BOT) {
      SetSoundMode(SOUND_MODE_NORMAL);
      soundStarted_ = false;
      playerDone_ = false;
    }
    ProcessVoiceQueueHead();
    return;
  }
  TZOLAudioPort* audio = workers_.Audio.get();
  if (audio && audio->Mode() == MNGR_AUDIO_PLAY) {
    TrPlayStop();
  } else {
    // Nothing plays any more (the sound never reached the radio side): the
    // lines still come back to rest, and capture to the carrier check that
    // the courtesy start stopped.
    ReleasePtt();
    LightOff();
    if (audio && audio->Mode() == MNGR_AUDIO_STOP) {
      ArmSettle();
      audio->CaptStartBack();
    }
    // A roger after the reception's end closes it, as the end of its
    // playback would have.
    const uint8_t s = State();
    if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) SetState(MNGR_STATE_IDLE);
  }
  SetSoundMode(SOUND_MODE_NORMAL);
  soundStarted_ = false;
  if (mode == SOUND_MODE_SERVICE || mode == SOUND_MODE_RADIO_EOT) ExecuteDeferredDtmfCommand();
}

void TZOLManager::TrPlayStop() {
  GainControlOff();
  if (workers_.Audio) workers_.Audio->PlayStop();
  ReleasePtt();
  LightOff();
  const uint8_t mode = SoundMode();
  const uint8_t s = State();
  switch (mode) {
    case SOUND_MODE_NORMAL:
      if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) EndReception();
      break;
    case SOUND_MODE_SERVICE:
    case SOUND_MODE_RADIO_EOT:
    case SOUND_MODE_CONNECT: {
      SetSoundMode(SOUND_MODE_NORMAL);
      playerDone_ = false;
      const uint8_t kind = lastServiceKind_;
      if (soundStarted_ && events_.OnServiceSoundStopped) Fire(events_.OnServiceSoundStopped, kind);
      break;
    }
    case SOUND_MODE_RADIO_BOT: {
      // The burst ended (or was aborted) before its beginning sound did: the
      // sound is cut and its late reports are dropped, else they would
      // reopen the playback for a reception that is over.
      StopSounds();
      SetSoundMode(SOUND_MODE_NORMAL);
      playerDone_ = false;
      if (soundStarted_ && events_.OnServiceSoundStopped)
        Fire(events_.OnServiceSoundStopped, SOUND_RADIO_BOT);
      break;
    }
    case SOUND_MODE_TRANSIT:
      throw Exception(std::string("TZOLManager.tr_PlayStop: f_Sound_Mode=") + SoundModeName(mode));
    default:
      SetSoundMode(SOUND_MODE_NORMAL);
      playerDone_ = false;
      if (soundStarted_ && events_.OnExternalSoundStopped) Fire(events_.OnExternalSoundStopped);
      break;
  }
  soundStarted_ = false;
  ArmSettle();
  if (workers_.Audio) workers_.Audio->CaptStartBack();
  if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) SetState(MNGR_STATE_IDLE);
  // A DTMF change waited for the end of this sound.
  if (mode == SOUND_MODE_SERVICE || mode == SOUND_MODE_RADIO_EOT) ExecuteDeferredDtmfCommand();
}

void TZOLManager::ReleasePlayback(const char*, bool keepVoice) {
  // A sound of ours that still plays is abandoned with its mode: its later
  // reports must not start the radio side again.
  if (SoundMode() != SOUND_MODE_NORMAL) StopSounds();
  TZOLAudioPort* audio = workers_.Audio.get();
  if (audio && audio->Mode() == MNGR_AUDIO_PLAY) {
    GainControlOff();
    audio->Stop();
  }
  ReleasePtt();
  LightOff();
  ArmSettle();
  SetSoundMode(SOUND_MODE_NORMAL);
  soundStarted_ = false;
  if (audio) audio->CaptStartBack();
  if (!keepVoice) DropWaitingVoice();
  const uint8_t s = State();
  if (s == MNGR_STATE_RX || s == MNGR_STATE_RX_ENDING) SetState(MNGR_STATE_IDLE);
}

// ======================= sound player reports and play-out =======================

void TZOLManager::RadioSideStart() {
  TZOLAudioPort* audio = workers_.Audio.get();
  const uint8_t mode = audio ? audio->Mode() : static_cast<uint8_t>(MNGR_AUDIO_STOP);
  const bool capturing = mode == MNGR_AUDIO_CAPT_BACK || mode == MNGR_AUDIO_CAPT;
  const bool playing = mode == MNGR_AUDIO_PLAY;
  const bool wasKeyed = PttKeyed();
  const bool suppressed = IsPttSuppressed();
  if (capturing) audio->CaptStop();
  PttByRule();
  LightOff();
  if (audio && !playing) {
    audio->ClearPlayQueue();
    audio->PlayStart(radioOpen_ && !wasKeyed ? static_cast<int32_t>(ctcssWakeMs_) : 0, 0, suppressed);
  }
}

bool TZOLManager::DropOrphanSound() {
  if (SoundMode() != SOUND_MODE_NORMAL) return false;
  // No sound of ours plays in this mode: whatever the player still plays
  // belongs to nobody, and keys nothing.
  StopSounds();
  return true;
}

void TZOLManager::OnReaderFileStartedRec() {
  if (DropOrphanSound()) return;
  if (!soundStarted_) {
    soundStarted_ = true;
    GainControlOff();
    if (SoundMode() != SOUND_MODE_TRANSIT) RadioSideStart();
  }
  NoteSoundProgress();
  if (events_.OnExternalSoundStarted) Fire(events_.OnExternalSoundStarted);
  FeedSoundFrames();
}

void TZOLManager::OnReaderStarted(uint8_t kind) {
  if (DropOrphanSound()) return;
  lastServiceKind_ = kind;
  if (kind == SOUND_SERVER_BOT || kind == SOUND_SERVER_EOT) {
    soundStarted_ = false;
    NoteSoundProgress();
    if (events_.OnServiceSoundStarted) Fire(events_.OnServiceSoundStarted, kind);
    FeedSoundFrames();
    return;
  }
  soundStarted_ = true;
  RadioSideStart();
  NoteSoundProgress();
  if (events_.OnServiceSoundStarted) Fire(events_.OnServiceSoundStarted, kind);
}

void TZOLManager::FeedSoundFrames() {
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds == nullptr) return;
  void* frames[kFrameBatch];
  if (soundStarted_) {
    for (;;) {
      const int32_t n = sounds->PopFrames(frames, kFrameBatch);
      if (n <= 0) return;
      NoteSoundProgress();
      if (TZOLAudioPort* audio = workers_.Audio.get()) {
        audio->PlayPCMArray(frames, n);
      } else {
        pool_.FreeList().PushMany(frames, n);
      }
    }
  }
  if (!(Flags() & MSF_OWN_TX)) return;
  for (;;) {
    const int32_t n = sounds->PopFrames(frames, kFrameBatch);
    if (n <= 0) return;
    if (SoundMode() == SOUND_MODE_TRANSIT) NoteSoundProgress();
    int32_t k = SoundMode() == SOUND_MODE_TRANSIT ? std::min(transitBudget_, n) : 0;
    if (k < 0) k = 0;
    if (k > 0) {
      txFifo_.PushItems(frames, k);
      txFramesHanded_ += static_cast<uint32_t>(k);
      if (workers_.Protocol) workers_.Protocol->Wake();
    }
    if (n > k) pool_.FreeList().PushMany(frames + k, n - k);
    if (transitBudget_ > 0) {
      transitBudget_ -= k;
      if (transitBudget_ <= 0 && SoundMode() == SOUND_MODE_TRANSIT) {
        SetSoundMode(SOUND_MODE_NORMAL);
        if (State() == MNGR_STATE_TX_ENDING && txSourceDonePending_) OnTransmitSourceDone();
      }
    }
  }
}

void TZOLManager::OnReaderSoundEndRec() {
  playerDone_ = true;
  const bool transit = SoundMode() == SOUND_MODE_TRANSIT;
  if (transit && events_.OnServiceSoundStopped) {
    const uint8_t kind = lastServiceKind_;
    Fire(events_.OnServiceSoundStopped, kind);
  }
  // Without an audio engine no drained report will come: the sound is over now.
  if (!soundStarted_ || !workers_.Audio) OnSoundDone();
}

void TZOLManager::OnPlayLevel(uint32_t level) {
  const uint8_t st = State();
  ChannelAmplitude(st == MNGR_STATE_RX || st == MNGR_STATE_RX_ENDING ? 'R' : 'P', level & MNGR_LEVEL_MASK);
  if (events_.OnPlayMeter) {
    const int32_t peak = static_cast<int32_t>(level & MNGR_LEVEL_MASK);
    Fire(events_.OnPlayMeter, peak);
  }
  if (level & MNGR_LEVEL_FLAG) {
    OnPlayDrained();
  } else {
    // The engine still plays what a sound of ours handed it.
    if (SoundMode() != SOUND_MODE_NORMAL && !soundDue_) soundProgress_ = GetTickMs();
  }
}

void TZOLManager::OnPlayDrained() {
  if (events_.OnPlayBufferEmpty) Fire(events_.OnPlayBufferEmpty);
  // The report may have been queued before the latest frames were handed
  // over (a gap in a burst, a sound's next frames), and reports of either
  // kind queued before them say nothing of those frames: the playback is
  // over only when the engine has nothing left to play now. While it has,
  // it goes on reporting, and a later drained report ends the playback.
  if (!AudioPlaying()) OnSoundDone();
}

void TZOLManager::StopPlayer() {
  if (workers_.Sounds) workers_.Sounds->StopAll();
  soundSerial_.fetch_add(1, std::memory_order_acq_rel);
}

void TZOLManager::StopSounds() {
  StopPlayer();
  // The stopped sound's reports are dropped from here on, its end among
  // them: a server sound relayed to the network ends with the stop, else
  // captured audio would never be forwarded again.
  if (SoundMode() == SOUND_MODE_TRANSIT) SetSoundMode(SOUND_MODE_NORMAL);
}

void TZOLManager::SetPlaybackPttRule(uint8_t rule) {
  if (rule == pttRule_) return;
  pttRule_ = rule;
  TZOLAudioPort* audio = workers_.Audio.get();
  // Received voice or a started sound of ours counts as playing also while
  // the engine has drained for a moment, so the rule reaches the whole of it.
  const bool playing = PlaybackOnAir();
  switch (rule) {
    case 0:
      if (playing) KeyPtt();
      if (audio) audio->SetSilent(false);
      break;
    case 1:
      if (!playing) break;
      if (IsPttSuppressed()) {
        if (audio) audio->SetSilent(true);
        ReleasePtt();
      } else {
        KeyPtt();
        if (audio) audio->SetSilent(false);
      }
      break;
    case 2:
      if (audio) audio->SetSilent(true);
      ReleasePtt();
      LightOff();
      break;
    default:
      break;
  }
}

void TZOLManager::OnRxAborted() {
  for (;;) {
    TZOLQueueFlatCmd head;
    const int32_t run = voiceQueue_.HeadRunLength(head);
    if (run == 0) break;
    if (head.Kind == kQueueFlatPlayData) {
      NoteUnplayedVoice(voiceQueue_.Discard(kQueueFlatPlayData, run), true);
    } else if (head.Kind == kQueueFlatClientList) {
      TakeClientLists();
    } else if (head.Kind == kQueueFlatPlayStop) {
      ProcessVoiceQueueHead();
      break;
    } else {
      break;  // a new burst waits: it stays for the receive path
    }
  }
  if (logRx_ && events_.OnRxAborted) Fire(events_.OnRxAborted);
  // The reception's RXSTOP runs once: here, unless its end already ran it.
  if (!hookScript_.empty() && rxOpen_) {
    RunRxHook(false, static_cast<uint32_t>(ReceptionStats().VoiceMs));
    rxStopHookRun_ = true;
  }
  rxStats_ = {};
  rxBurstVoiceMs_ = 0;
}
