// The guarantee on top of the receive, transmit and sound steps: every sound
// of ours ends in bounded time, and at the end of every pass the radio lines
// are compared with what the manager's own state needs of them.
#include "base/utf8.h"
#include "manager/manager.h"
#include "net/tick.h"

// ---- sound deadlines ----

void TZOLManager::NoteSoundRequested(uint8_t kind) {
  soundDue_ = true;
  soundKind_ = kind;
  soundAsked_ = soundProgress_ = GetTickMs();
}

void TZOLManager::NoteSoundProgress() {
  soundDue_ = false;
  soundProgress_ = GetTickMs();
}

std::u16string TZOLManager::SoundName() const {
  if (soundKind_ == kSoundFiles) return DecodeUtf8(SoundModeName(SoundMode())) + u" files";
  return DecodeUtf8(SoundKindName(soundKind_));
}

void TZOLManager::CheckSoundDeadline() {
  if (SoundMode() == SOUND_MODE_NORMAL) {
    soundDue_ = false;
    return;
  }
  // Ticks are read now: a handler of this pass may have blocked on the
  // audio engine for long after the pass tick.
  const uint32_t t = GetTickMs();
  if (soundDue_) {
    if (TickDiff(soundAsked_, t) >= soundDeadlines_.StartMs) EndMissedSound(u"did not start in time");
    return;
  }
  if (TickDiff(soundProgress_, t) >= soundDeadlines_.QuietMs || TickDiff(soundAsked_, t) >= soundDeadlines_.LongestMs)
    EndMissedSound(u"did not end in time");
}

void TZOLManager::EndMissedSound(const char16_t* what) {
  Log(u"WARNING: sound " + SoundName() + u" " + what + u": ended");
  // Whatever the player still has of it is dropped with its late reports.
  StopPlayer();
  soundDue_ = false;
  // What did not come is its end report and, once it reached the radio
  // side, the engine's drained report: the sound ends as both would end it.
  OnReaderSoundEndRec();
  if (soundStarted_ && SoundMode() != SOUND_MODE_NORMAL && workers_.Audio) OnSoundDone();
  // A mode its continuation kept (none should) is looked at again only
  // after a full deadline, not on every pass.
  if (!soundDue_) soundAsked_ = soundProgress_ = GetTickMs();
}

// ---- what the radio needs ----

bool TZOLManager::PlaybackOnAir() const noexcept {
  const uint8_t mode = SoundMode();
  if (mode == SOUND_MODE_NORMAL) return (Flags() & MSF_RECEIVING) != 0;
  return mode != SOUND_MODE_TRANSIT && soundStarted_ && !soundDue_;
}

TZOLManager::TRadioNeeds TZOLManager::RadioNeeds() const {
  TRadioNeeds n;
  const uint8_t s = State();
  const uint8_t mode = SoundMode();
  // LIGHT shows our own transmission; nothing else switches it on.
  n.Light = s == MNGR_STATE_TX || s == MNGR_STATE_TX_ENDING ? kNeedAny : kNeedOff;
  if (PlaybackOnAir()) {
    // Received voice or a sound of ours plays: keyed unless a PTT rule
    // silences it, and the play stream carries it either way.
    n.Ptt = IsPttSuppressed() ? kNeedOff : kNeedOn;
    n.Stream = kNeedOn;
  } else if (mode != SOUND_MODE_NORMAL && mode != SOUND_MODE_TRANSIT) {
    // A sound of ours is due (within its start deadline): the lines may
    // still be as the previous playback left them, or already set for it.
    n.Ptt = kNeedAny;
    n.Stream = kNeedAny;
  } else {
    // Nothing of ours plays and no reception: our own transmission (the
    // server's sound included) and rest alike need PTT released and capture.
    n.Ptt = kNeedOff;
    n.Stream = kNeedOff;
  }
  if (audioDead_ || audioFailurePause_) {
    // The engine is known dead: nothing may key PTT onto it (the watchdog
    // released it), and the stream is as the engine has it.
    if (n.Ptt == kNeedOn) n.Ptt = kNeedOff;
    n.Stream = kNeedAny;
  }
  if (!workers_.Audio) n.Stream = kNeedAny;
  return n;
}

void TZOLManager::CheckRadioLines() {
  const TRadioNeeds n = RadioNeeds();
  // Runs on every pass: the warning's text is made only for a correction,
  // which is counted once it has been carried out and logged.
  const auto corrected = [&](const char16_t* what) {
    Log(u"WARNING: radio lines corrected in state " + DecodeUtf8(MngrStateName(State())) + u", sound mode " +
        DecodeUtf8(SoundModeName(SoundMode())) + u": " + what);
    radioCorrections_.fetch_add(1, std::memory_order_acq_rel);
  };
  if (n.Ptt == kNeedOff && PttKeyed()) {
    ReleasePtt();
    corrected(u"PTT released");
  } else if (n.Ptt == kNeedOn && !PttKeyed()) {
    KeyPtt();
    corrected(u"PTT keyed");
  }
  if (n.Light == kNeedOff && LightOn()) {
    LightOff();
    corrected(u"LIGHT switched off");
  }
  TZOLAudioPort* audio = workers_.Audio.get();
  if (audio == nullptr || n.Stream == kNeedAny) return;
  const uint8_t m = audio->Mode();
  if (n.Stream == kNeedOff) {
    if (m == MNGR_AUDIO_PLAY) {
      GainControlOff();
      audio->PlayStop();
      ArmSettle();
      audio->CaptStartBack();
      corrected(u"play stream closed, capture started");
    } else if (m == MNGR_AUDIO_STOP) {
      ArmSettle();
      audio->CaptStartBack();
      corrected(u"capture started");
    }
    return;
  }
  if (m == MNGR_AUDIO_PLAY) return;
  if (m == MNGR_AUDIO_CAPT_BACK || m == MNGR_AUDIO_CAPT) audio->CaptStop();
  // Received voice keeps the queue limit that grows with the reception's
  // age; a sound of ours is never dropped.
  const bool voice = SoundMode() == SOUND_MODE_NORMAL;
  const int32_t limit = voice ? playQueueLimitMs_ + static_cast<int32_t>(TickDiff(rxStart_, GetTickMs())) : 0;
  audio->PlayStart(0, limit, IsPttSuppressed());
  corrected(u"play stream opened");
}
