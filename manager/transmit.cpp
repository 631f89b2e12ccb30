// The transmit path: carrier debounce, the floor request, captured audio to
// the protocol, the server's answers and the courtesy sound of the outcome.
#include <thread>

#include "base/error.h"
#include "base/utf8.h"
#include "command/settings.h"
#include "manager/manager.h"
#include "net/tick.h"
#include "radio/radioifc.h"

// Splits the level word (0x01000123 is peak 0x123 with frames queued) and runs the carrier check
// before moving frames, so a carrier that starts on this report already has its audio forwarded in
// the same call.
void TZOLManager::OnCaptureLevel(uint32_t level, uint8_t) {
  level_ = static_cast<int32_t>(level & MNGR_LEVEL_MASK);
  captureLevel_.store(level_, std::memory_order_relaxed);
  const uint8_t mode = SoundMode();
  // CheckCos is not run here, so no request can start while the state suspends the carrier or
  // another sound mode is active. TRANSIT is let through because it belongs to our own request or
  // transmission, whose carrier end must still be noticed.
  if ((Flags() & MSF_CARRIER_SUSPENDED) || (mode != SOUND_MODE_NORMAL && mode != SOUND_MODE_TRANSIT)) {
    ResetCarrier();
  } else if (radioOpen_ && settleLength_ != 0) {
    // With a settle start at 1000 and a length of 300, reports up to tick 1299 keep the carrier
    // reset and the one at 1300 checks it again. Zeroing the length closes the window for later
    // reports.
    if (TickDiff(settleStart_, settleClock_ ? settleClock_() : now_) >= settleLength_) {
      settleLength_ = 0;
      CheckCos(static_cast<uint32_t>(level_));
    } else {
      ResetCarrier();
    }
  } else {
    CheckCos(static_cast<uint32_t>(level_));
  }
  // The mode is read again because CheckCos may have gone through RequestTransmit and switched to
  // TRANSIT. Captured frames are held back in that mode while the server sound goes out.
  if ((level & MNGR_LEVEL_FLAG) && (Flags() & MSF_CAPTURE_FORWARDED) && SoundMode() != SOUND_MODE_TRANSIT)
    MoveCaptureToProtocol();
  if (captureMeter_) DropCapturedFrames();
  ChannelAmplitude((level & MNGR_LEVEL_FLAG) ? 'C' : 'B', level & MNGR_LEVEL_MASK);
  // The meter gets level_, which MoveCaptureToProtocol may have replaced by the peak after filter
  // and gain; ChannelAmplitude above gets the unprocessed peak.
  if (events_.OnCaptureMeter) {
    const int32_t lv = level_;
    Fire(events_.OnCaptureMeter, lv);
  }
}

// Background capture delivers only what its consumers use: a report every
// period while the carrier check can read a COS line or still debounces a
// carrier, and every period converted while VOX, a level meter or the
// amplitude port takes its level. With neither, the engine keeps the raw
// history for the next transmission and reports nothing.
void TZOLManager::UpdateCaptureNeeds() {
  TZOLAudioPort* audio = workers_.Audio.get();
  if (audio == nullptr) return;
  const TZOLRadioIfcLine* cos = signaler_.Line(ZOL_LINE_COS);
  const bool cosRead = !cosDisabled_ && radioOpen_ && cos != nullptr && cos->HasInterface();
  const bool converted = (cosRead && cos->Kind() == ZOL_IFC_KIND_VOX) || captureMeter_ ||
                         static_cast<bool>(events_.OnCaptureMeter) ||
                         (settings_.Command != nullptr && settings_.Command->AmplitudeEnabled);
  // The pending flags count as a need because their times are tested in CheckCos, which runs on
  // capture reports. Without reports, a debounce under way would not finish.
  const bool reports = converted || cosRead || carrierActive_ || catchPending_ || lostPending_ || rejectResetPending_;
  audio->SetBackgroundNeeds(reports, converted);
}

// Debounces the raw COS reading: an edge starts a timer, and a later call with the same reading
// completes it. With catchTimeMs_ 100 and a rise at tick 1000, the carrier starts on the first
// call at 1100 or after; a fall before that cancels it.
void TZOLManager::CheckCos(uint32_t level) {
  const bool raw = !cosDisabled_ && radioOpen_ &&
                   signaler_.ReadLine(ZOL_LINE_COS, static_cast<int32_t>(level), now_) != 0;
  // After a rejection with the carrier still held, the start is announced again once the delay has
  // passed, which asks for the floor anew. This returns before cosRaw_ is updated, so an edge in
  // the same period is still seen by the next call.
  if (carrierActive_ && resetCosOnReject_ && rejectResetPending_ && TickDiff(rejectTick_, now_) >= resetCosDelayMs_) {
    catchPending_ = false;
    rejectResetPending_ = false;
    carrierActive_ = true;
    CarrierStarted();
    return;
  }
  const bool changed = raw != cosRaw_;
  cosRaw_ = raw;
  if (!changed) {
    if (raw) {
      if (!carrierActive_ && catchPending_ && TickDiff(catchStart_, now_) >= catchTimeMs_) {
        catchPending_ = false;
        rejectResetPending_ = false;
        carrierActive_ = true;
        CarrierStarted();
      }
    } else if (carrierActive_ && lostPending_ && TickDiff(lostStart_, now_) >= lostTimeMs_) {
      lostPending_ = false;
      rejectResetPending_ = false;
      carrierActive_ = false;
      CarrierEnded();
    }
    return;
  }
  if (raw) {
    // The signal came back within the lost time: the pending end is cancelled and the running
    // carrier goes on without a second start.
    lostPending_ = false;
    if (carrierActive_) return;
    // Capture starts at the raw rise, not at the end of the catch time, so it is already running
    // while the carrier is still being confirmed.
    if (TZOLAudioPort* audio = workers_.Audio.get()) {
      try {
        audio->CaptStart();
      } catch (const std::exception& e) {
        throw Exception(std::string("_CheckCos: ") + e.what());
      }
    }
    if (radioOpen_ && catchTimeMs_ > 0) {
      catchStart_ = now_;
      catchPending_ = true;
    } else {
      carrierActive_ = true;
      rejectResetPending_ = false;
      CarrierStarted();
    }
    return;
  }
  // A fall cancels an unfinished catch, so a pulse shorter than catchTimeMs_ does not reach
  // CarrierStarted.
  catchPending_ = false;
  lastFall_ = now_;
  if (carrierActive_) {
    if (radioOpen_ && lostTimeMs_ > 0) {
      lostStart_ = now_;
      lostPending_ = true;
    } else {
      carrierActive_ = false;
      rejectResetPending_ = false;
      CarrierEnded();
    }
  } else if (workers_.Audio) {
    workers_.Audio->CaptStartBack();
  }
}

void TZOLManager::CaptureBackUnlessPlaying() {
  // A server answer or carrier change that comes while a sound or another
  // talker plays must not cut that playback: its end returns to capture.
  if (workers_.Audio && workers_.Audio->Mode() != MNGR_AUDIO_PLAY) workers_.Audio->CaptStartBack();
}

void TZOLManager::CarrierStarted() {
  if (events_.OnCarrierOn) Fire(events_.OnCarrierOn);
  TryRequestTransmit();
}

// A fresh request clears requestRepeated_, which CarrierEnded later uses to choose between a
// silent discard and a reject sound. When no request can be made, result 1 is kept for the
// carrier's end.
void TZOLManager::TryRequestTransmit() {
  if (State() == MNGR_STATE_IDLE && talkAllowed_) {
    requestRepeated_ = false;
    RequestTransmit();
    return;
  }
  lastTxResult_ = 1;
  CaptureBackUnlessPlaying();
}

// lastTxResult_ records how far the request came: 1 offline, 3 refused, 2 asked but not yet
// answered. OnTransmitApproved turns 2 into 0.
void TZOLManager::RequestTransmit() {
  if (!(Flags() & MSF_ONLINE)) {
    lastTxResult_ = 1;
    return;
  }
  // In the flag table only MNGR_STATE_IDLE (0x009) carries MSF_TX_ALLOWED, so a call in another
  // online state stops here with result 3.
  if (!(Flags() & MSF_TX_ALLOWED)) {
    lastTxResult_ = 3;
    return;
  }
  lastTxResult_ = 2;
  dtmf_.DropSequence();
  TZOLSoundPort* sounds = workers_.Sounds.get();
  // With the server sound enabled, TRANSIT mode lets that sound go out first and keeps captured
  // frames waiting in the engine.
  if (sounds && !sounds->IsSoundDisabled(SOUND_SERVER_BOT)) {
    SetSoundMode(SOUND_MODE_TRANSIT);
    transitBudget_ = 125;
    soundStarted_ = false;
    NoteSoundRequested(SOUND_SERVER_BOT);
    sounds->PlaySound(SOUND_SERVER_BOT, false);
  } else if (workers_.Audio && preCapturedMs_ > 0) {
    txFifo_.TrimQueue(workers_.Audio->PreCapturedFrames());
  }
  // TX_REQUESTED (0x381) includes MSF_CAPTURE_FORWARDED, so captured frames go to txFifo_ from now
  // on, before the server has answered.
  SetState(MNGR_STATE_TX_REQUESTED);
  txSourceDonePending_ = false;
  // The protocol's count of what it sends starts with this request too.
  txFramesHanded_ = static_cast<uint32_t>(txFifo_.Count());
  txRequestTick_ = GetTickMs();
  if (workers_.Protocol) workers_.Protocol->RequestTransmit(0);
  // The filter and gain control start afresh, so nothing carries over from an earlier
  // transmission.
  txHpfInit_ = false;
  txAgcRunning_ = false;
  if (TZOLAudioPort* audio = workers_.Audio.get()) {
    audio->TrimCaptureFifo();
    if (SoundMode() != SOUND_MODE_TRANSIT) MoveCaptureToProtocol();
  }
  if (logTx_ && events_.OnTxRequested) Fire(events_.OnTxRequested);
}

void TZOLManager::OnTxRequestKeepAlive() {
  if (State() != MNGR_STATE_TX_REQUESTED) return;
  // From here on the request counts as repeated: if the carrier ends without approval,
  // CarrierEnded plays SOUND_REJECT instead of discarding silently.
  requestRepeated_ = true;
  TZOLAudioPort* audio = workers_.Audio.get();
  if (carrierActive_) {
    if (workers_.Sounds && !workers_.Sounds->IsSoundDisabled(SOUND_SERVER_BOT)) StopSounds();
    if (audio) audio->TrimCaptureFifo();
    if (RecordingRadio()) recorder_->Discard();
    RequestTransmit();
    return;
  }
  txHpfInit_ = false;
  txAgcRunning_ = false;
  if (audio) audio->TrimCaptureFifo();
  if (SoundMode() != SOUND_MODE_TRANSIT) MoveCaptureToProtocol();
}

void TZOLManager::OnTransmitApproved() {
  TZOLProtocolPort* proto = workers_.Protocol.get();
  if (ownClientId_.empty() && proto) ownClientId_ = proto->GetOwnClientId();
  // The talker let go before the answer came, so the granted floor is given back instead of
  // opening an empty transmission.
  if (!carrierActive_) {
    if (State() == MNGR_STATE_TX_REQUESTED) {
      WithdrawTransmitRequest();
    } else if (proto) {
      proto->StopTransmit();
    }
    if (logTx_ && events_.OnTxRequestDiscarded) Fire(events_.OnTxRequestDiscarded);
    CaptureBackUnlessPlaying();
    return;
  }
  // A second approval during TX is harmless and ignored; in other states the protocol is stopped,
  // because nothing here would feed it.
  if (State() != MNGR_STATE_TX_REQUESTED) {
    if (State() != MNGR_STATE_TX) {
      if (proto) proto->StopTransmit();
      if (logTx_ && events_.OnTxRequestDiscarded) Fire(events_.OnTxRequestDiscarded);
    }
    return;
  }
  lastTxResult_ = 0;
  if (RecordingRadio()) recorder_->Approve();
  SetState(MNGR_STATE_TX);
  ReleasePtt();
  LightOnStep();
  TZOLAudioPort* audio = workers_.Audio.get();
  // In this mode speech counts only from the approval: what was queued before is dropped, and the
  // handed count returns to 0 to match the emptied FIFO.
  if (captureAfterApproval_) {
    if (audio) audio->ClearPlayQueue();
    txFifo_.ClearQueue();
    txFramesHanded_ = 0;
  }
  if (audio) audio->CaptStart();
  if (!hookScript_.empty()) RunTxHook(true, 0);
  if (logTx_ && events_.OnTxStarted) Fire(events_.OnTxStarted);
}

// Frames are processed before they are pushed, since the push gives their buffers away. Moving the
// elements leaves held's size unchanged, so it can still be counted afterwards, and the protocol
// is woken once the frames are in the queue.
void TZOLManager::MoveCaptureToProtocol() {
  void* frames[kFrameBatch];
  std::vector<TPoolBuffer> held = PopCapturedFrames(frames);
  if (held.empty()) return;
  const int32_t peak = ProcessFrames(frames, static_cast<int32_t>(held.size()), true);
  if (txHpfOn_ || txAgcEnabled_) level_ = peak;
  for (auto& b : held) txFifo_.PushBuffer(std::move(b));
  txFramesHanded_ += static_cast<uint32_t>(held.size());
  if (workers_.Protocol) workers_.Protocol->Wake();
}

// During TX no sound is chosen here: OnTransmitSourceDone picks it when the last data has gone.
// Otherwise the sound follows from the request's state or the remembered result.
void TZOLManager::CarrierEnded() {
  if (events_.OnCarrierOff) Fire(events_.OnCarrierOff);
  const uint8_t s = State();
  uint8_t kind;
  if (s == MNGR_STATE_TX || s == MNGR_STATE_TX_ENDING) {
    FinishTransmission();
    return;
  }
  if (s == MNGR_STATE_TX_REQUESTED) {
    if (!requestRepeated_) {
      if (workers_.Protocol) workers_.Protocol->StopTransmit();
      FinishTransmission();
      if (logTx_ && events_.OnTxRequestDiscarded) Fire(events_.OnTxRequestDiscarded);
      CaptureBackUnlessPlaying();
      return;
    }
    if (workers_.Protocol) workers_.Protocol->StopTransmit();
    FinishTransmission();
    kind = SOUND_REJECT;
  } else if (Flags() & MSF_ONLINE) {
    kind = CourtesyKindByResult(lastTxResult_);
    // CourtesyKindByResult would turn 0 into SOUND_ERROR through its default, so an approved
    // result is replaced here.
    if (lastTxResult_ == 0) kind = SOUND_ROGER;
  } else {
    kind = SOUND_NO_CONNECTION;
  }
  if (kind == SOUND_ROGER) ChooseRogerFile(CurrentNetwork());
  PlayCourtesySound(kind);
}

uint8_t TZOLManager::CourtesyKindByResult(uint8_t result) const noexcept {
  switch (result) {
    case 1: return SOUND_NO_CONNECTION;
    case 2: return SOUND_ERROR;
    case 3: return SOUND_REJECT;
    default: return SOUND_ERROR;
  }
}

void TZOLManager::WithdrawTransmitRequest() {
  SetState(MNGR_STATE_IDLE);
  if (workers_.Protocol) workers_.Protocol->StopTransmit();
  DropTransitSound();
}

void TZOLManager::DropTransitSound() {
  // The server's sound goes out with its request or transmission only: left
  // to play, its frames would stay in the player with nobody to take them.
  if (SoundMode() == SOUND_MODE_TRANSIT) StopSounds();
}

bool TZOLManager::FinishTransmission() {
  switch (State()) {
    case MNGR_STATE_TX:
    case MNGR_STATE_TX_ENDING:
      EndTransmitSource();
      return true;
    case MNGR_STATE_TX_REQUESTED:
      WithdrawTransmitRequest();
      return true;
    default:
      return false;
  }
}

void TZOLManager::EndTransmitSource() {
  // Makes a second call harmless: in TX_ENDING the end sound and EndOfSource are not requested
  // again.
  if (State() != MNGR_STATE_TX) return;
  // The last captured frames must be handed over before the mode changes to TRANSIT and before
  // EndOfSource, or they would miss the transmission.
  if (SoundMode() != SOUND_MODE_TRANSIT) MoveCaptureToProtocol();
  TZOLSoundPort* sounds = workers_.Sounds.get();
  if (sounds && !sounds->IsSoundDisabled(SOUND_SERVER_EOT)) {
    SetSoundMode(SOUND_MODE_TRANSIT);
    transitBudget_ = 125;
    NoteSoundRequested(SOUND_SERVER_EOT);
    sounds->PlaySound(SOUND_SERVER_EOT, false);
  }
  if (workers_.Protocol) workers_.Protocol->EndOfSource();
  if (workers_.Audio) workers_.Audio->CaptStartBack();
  // TX_ENDING (0x1a3) lacks MSF_CAPTURE_FORWARDED and has MSF_CARRIER_SUSPENDED, so OnCaptureLevel
  // stops forwarding frames and keeps the carrier reset until the end.
  SetState(MNGR_STATE_TX_ENDING);
  if (logTxWaitsDataEnded_ && logTx_) Log(u"TX started wait end of TX data");
}

void TZOLManager::OnTransmitSourceDone() {
  // A call that finds the server sound still playing parks the end in txSourceDonePending_; the
  // flag also stops the next call from firing OnTxDataEnded twice.
  if (!txSourceDonePending_ && logTxDataEnded_ && events_.OnTxDataEnded) Fire(events_.OnTxDataEnded);
  if (State() != MNGR_STATE_TX_ENDING) {
    txSourceDonePending_ = false;
    return;
  }
  const uint8_t mode = SoundMode();
  if (mode == SOUND_MODE_TRANSIT) {
    // The server sound still goes out; the end follows when it has.
    txSourceDonePending_ = true;
    return;
  }
  txSourceDonePending_ = false;
  if (mode > SOUND_MODE_TRANSIT) throw Exception("Unknown sound mode (4)");
  if (mode != SOUND_MODE_NORMAL) return;
  SetState(MNGR_STATE_IDLE);
  TZOLProtocolPort* proto = workers_.Protocol.get();
  if (proto) proto->StopTransmit();
  LightOff();
  ArmSettle();
  if (proto) txStats_ = proto->GetTransmitStats();
  if (announcer_) announcer_->NoteVoiceBurst(txStats_.VoiceMs, now_);
  ReportTxEnd(events_.OnTxStopped);
  uint8_t kind;
  if (lastTxResult_ == 0) {
    kind = ClientCount() <= 1 && workers_.Sounds && !workers_.Sounds->IsSoundDisabled(SOUND_COURTESY_EMPTY_NET)
               ? SOUND_COURTESY_EMPTY_NET
               : SOUND_COURTESY;
  } else {
    kind = CourtesyKindByResult(lastTxResult_);
  }
  bool requested = false;
  if (workers_.Sounds && !workers_.Sounds->IsSoundDisabled(kind)) {
    GainControlOff();
    if (workers_.Audio) workers_.Audio->Stop();
    if (courtesyDelayMs_ > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(courtesyDelayMs_));
      // The sleep blocks this thread, so now_ is read again; otherwise a delay of 300 ms would
      // leave later timer starts 300 ms in the past.
      now_ = GetTickMs();
    }
    requested = TryPlayServiceSound(kind);
  }
  if (!requested) {
    ArmSettle();
    if (workers_.Audio) workers_.Audio->CaptStartBack();
    // No courtesy sound to wait for: a waiting DTMF change goes now.
    ExecuteDeferredDtmfCommand();
  }
}

void TZOLManager::OnTxRejected() {
  // An answer that arrives after the request was withdrawn is ignored.
  if (State() != MNGR_STATE_TX_REQUESTED) return;
  SetState(MNGR_STATE_IDLE);
  DropTransitSound();
  lastTxResult_ = 3;
  if (resetCosOnReject_) {
    // With a delay, CheckCos later restarts a carrier that is still held; without one the carrier
    // is reset at once.
    if (resetCosDelayMs_ > 0) {
      rejectResetPending_ = true;
      rejectTick_ = now_;
    } else {
      ResetCarrier();
    }
  }
  if (logTx_ && events_.OnTxRejected) Fire(events_.OnTxRejected);
  PlayCourtesySound(SOUND_REJECT);
  // Still NORMAL means no reject sound started, so there is no playback end to wait for and
  // capture resumes here.
  if (SoundMode() == SOUND_MODE_NORMAL) {
    ArmSettle();
    if (workers_.Audio) workers_.Audio->CaptStartBack();
  }
}

void TZOLManager::OnTxAbortedByServer(const TZOLCLIManagerQueueRecord& rec) {
  lastTxResult_ = 3;
  const uint8_t s = State();
  const bool own = s == MNGR_STATE_TX || s == MNGR_STATE_TX_ENDING || s == MNGR_STATE_TX_REQUESTED;
  if (own) SetState(MNGR_STATE_IDLE);
  txSourceDonePending_ = false;
  // What the protocol published when it aborted: a reception that the same
  // packet started has published its own figures since.
  const auto* aborted = dynamic_cast<const TZOLAbortedTxStats*>(rec.Obj.get());
  // The state read before SetState decides whether the floor had been granted; a mere request must
  // not get an estimated voice time.
  TakeEndedTxStats(aborted != nullptr ? aborted->Stats : PublishedTxStats(),
                   s == MNGR_STATE_TX || s == MNGR_STATE_TX_ENDING);
  if (RecordingRadio()) recorder_->Finish();
  // Only our own transmission is released: a new talker's burst that
  // already plays is not cut, and one whose start is queued already (the
  // server posts the abort and at once the next talker's voice) is kept.
  if (own) {
    const uint8_t mode = SoundMode();
    if (mode == SOUND_MODE_NORMAL || mode == SOUND_MODE_TRANSIT) {
      if (mode == SOUND_MODE_TRANSIT) StopSounds();
      ReleasePlayback(mode == SOUND_MODE_NORMAL ? "_mcmd_ProtoOut_TxAbortedByServer {1}"
                                                : "_mcmd_ProtoOut_TxAbortedByServer {2}",
                      true);
    }
  }
  ReportTxEnd(events_.OnTxAbortedByServer);
}

void TZOLManager::EndCutTransmission() {
  TakeEndedTxStats(PublishedTxStats(), true);
  ReportTxEnd(events_.OnTxStopped);
}

TZOLVoiceStats TZOLManager::PublishedTxStats() const {
  return workers_.Protocol ? workers_.Protocol->GetTransmitStats() : txStats_;
}

void TZOLManager::TakeEndedTxStats(const TZOLVoiceStats& published, bool approved) {
  txStats_ = published;
  // The protocol publishes what it sent at the transmission's own end; one
  // cut before it has none yet. What was sent is then what was handed to
  // the protocol and is no longer waiting for it.
  if (!approved || txStats_.VoiceMs != 0) return;
  const auto waiting = static_cast<uint32_t>(txFifo_.Count());
  // One frame is 40 ms: 25 handed over with 10 still waiting gives 15 sent, or 600 ms. The
  // comparison keeps the unsigned subtraction from wrapping.
  txStats_.VoiceMs = (txFramesHanded_ > waiting ? txFramesHanded_ - waiting : 0) * 40;
  if (txStats_.ElapsedMs == 0) txStats_.ElapsedMs = TickDiff(txRequestTick_, GetTickMs());
}

// The script hook does not depend on logTx_; it runs whenever one is set.
void TZOLManager::ReportTxEnd(const TZOLEventStats& event) {
  if (logTx_) Fire(event, txStats_);
  if (!hookScript_.empty()) RunTxHook(false, static_cast<uint32_t>(txStats_.VoiceMs));
}

// Ends at once, whatever the state: unlike EndTransmitSource it hands over no remaining frames and
// requests no end sound.
void TZOLManager::TrTxStop() {
  SetState(MNGR_STATE_IDLE);
  txSourceDonePending_ = false;
  if (workers_.Protocol) workers_.Protocol->StopTransmit();
  DropTransitSound();
  ReleasePlayback("TZOLManager._tr_TxStop");
}
