// DTMF commands from the radio's keypad and the hour and informer
// announcements: the manager's side of the command table and the scheduler.
#include "base/error.h"
#include "base/numbers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "client/normalise.h"
#include "manager/announcefiles.h"
#include "manager/manager.h"
#include "net/tick.h"
#include "protocol/server.h"

// Turns the settings bundle into the DTMF settings, announcement schedule, script paths and
// directories used below. Each section may be null; its part then keeps defaults. The
// configuration file name, program directory and DTMF timeout must be set before this runs.
void TZOLManager::CreateCommandObjects() {
  TZOLDtmfSettings dtmf;
  if (const TZOLSystemParameters* sys = settings_.System) {
    dtmf.LogTones = sys->LogDtmfTones;
    dtmf.LogCommands = sys->LogDtmfCommands;
    dtmf.LogExec = sys->LogExec;
  }
  dtmf.TimeoutMs = static_cast<uint32_t>(dtmfTimeoutMs_);
  dtmf.ConfigFileName = configFileName_;
  dtmf_.SetSettings(dtmf);
  dtmf_.OnLog = [this](const std::u16string& line) { Log(line); };

  TZOLInformerWorkParams informer;
  if (settings_.Informer != nullptr) MakeInformerWorkParams(*settings_.Informer, informer);
  // The schedule gets null for an absent informer section, although the default-filled local still
  // supplies the directories and picker mode below.
  announceSettings_ = MakeAnnounceSettings(settings_.Hours, settings_.Informer ? &informer : nullptr);
  static const TZOLSystemParameters kNoSystem{};
  const TZOLSystemParameters& sys = settings_.System ? *settings_.System : kNoSystem;
  if (const TZOLHoursParameters* h = settings_.Hours) {
    hoursDir_ = h->Dir;
    // A script counts as enabled only with a path, so the flag alone starts nothing.
    hoursExt_ = h->ExtEnabled && !h->ExtScript.empty();
    if (hoursExt_) hoursScript_ = ResolvePath(h->ExtScript, programDir_);
    hoursTempDir_ = AnnounceScriptTempDir(h->ExtTempDir, sys);
  }
  informerDir_ = InformerDirectory(informer.Dir, programDir_);
  informerExt_ = informer.ExtEnabled && !informer.ExtScript.empty();
  if (informerExt_) informerScript_ = ResolvePath(informer.ExtScript, programDir_);
  informerTempDir_ = AnnounceScriptTempDir(informer.ExtTempDir, sys);
  // Made even without an informer section, so StartInformerAnnouncement can use it without a null
  // test.
  informer_ = std::make_unique<TZOLInformerPicker>(informer.Mode);
  hoursExtDir_ = settings_.Hours && !settings_.Hours->ExtDir.empty() ? settings_.Hours->ExtDir : u"hours";
  informerExtDir_ = !informer.ExtDir.empty() ? informer.ExtDir : u"informer";
  if (const TZOLSoundParameters* snd = settings_.Sounds) {
    connectExt_ = snd->ConnectSoundExtEnabled && !snd->ConnectSoundExtScript.empty();
    if (connectExt_) connectScript_ = ResolvePath(snd->ConnectSoundExtScript, programDir_);
    // The first directory that is not empty wins: with no script directory and SoundsDir "wav" the
    // result is "wav"; with both empty it is "sounds".
    connectExtDir_ = !snd->ConnectSoundExtDir.empty() ? snd->ConnectSoundExtDir
                     : !snd->SoundsDir.empty()       ? snd->SoundsDir
                                                     : u"sounds";
    connectSupremacy_ = snd->ConnectSoundSupremacy;
  }
  connectTempDir_ = EffectiveTempDir(sys);
  if (connectTempDir_.empty()) connectTempDir_ = programDir_;
}

void TZOLManager::SetDtmfCommands(const std::u16string& text) { dtmf_.SetDtmfCommands(text, programDir_); }

// Changes the timeout on a copy of the current settings, so the log switches and configuration
// file name set earlier survive. A clamped value of 5 seconds is stored as 5000 ms.
void TZOLManager::SetDtmfTimeout(int32_t seconds) {
  dtmfTimeoutMs_ = ClampDtmfTimeout(seconds) * 1000;
  TZOLDtmfSettings s = dtmf_.Settings();
  s.TimeoutMs = static_cast<uint32_t>(dtmfTimeoutMs_);
  dtmf_.SetSettings(std::move(s));
}

// Only stores the clock. An announcer takes its clock in its constructor, so one already built
// keeps the clock it has.
void TZOLManager::SetAnnounceClock(TZOLAnnouncer::TClock clock) { announceClock_ = std::move(clock); }

void TZOLManager::SetClock(std::function<uint32_t()> clock) {
  // An empty function selects the system tick. The guard receives the result, not the argument, so
  // both measure time alike and neither is left with an empty clock.
  clock_ = clock ? std::move(clock) : GetTickMs;
  pttGuard_.SetClock(clock_);
}

// ======================= DTMF =======================

void TZOLManager::OnDtmfTone(char digit) {
  TZOLServerData entry;
  if (TZOLServer* server = linkAttr_.Server()) entry = server->Snapshot();
  // Read before OnTone, which may itself make a command pending; afterwards a first command could
  // not be told from a replacement.
  const bool waiting = dtmf_.DeferredPending();
  if (dtmf_.OnTone(digit, now_, entry.MainAddress, entry.MainPort) != DTMF_ACT_DEFERRED) return;
  // A further change typed while one waits replaces it but keeps its bound:
  // reception, disabled since the first, comes back within the limit.
  if (!waiting) deferredSince_ = now_;
  if (workers_.Protocol) workers_.Protocol->DisableReceive();
}

// Holds the deferred switch until the channel is quiet, but no longer than the limit. With a limit
// of 5000 ms and a start at tick 10000, a busy channel still delays it at 14999 and no longer at
// 15000.
void TZOLManager::RunWaitingDtmfCommand() {
  const bool busy = SoundMode() != SOUND_MODE_NORMAL || (Flags() & (MSF_RECEIVING | MSF_OWN_TX)) != 0 ||
                    carrierActive_ || catchPending_ || AudioPlaying();
  if (busy && TickDiff(deferredSince_, now_) < deferredDtmfLimitMs_) return;
  ExecuteDeferredDtmfCommand();
}

void TZOLManager::ExecuteDeferredDtmfCommand() {
  std::u16string host, network;
  int32_t port = 0;
  // With nothing deferred, TakeDeferred returns false and the connection is left alone.
  if (dtmf_.TakeDeferred(host, port, network)) SwitchServer(host, port, network);
}

// The listener is told first, while the old address is still in place. The new addresses and
// network are stored before Disconnect, so the connection made after the pause finds them.
void TZOLManager::SwitchServer(const std::u16string& host, int32_t port, const std::u16string& network) {
  if (events_.OnServerSwitch) Fire(events_.OnServerSwitch, host, port, network);
  static const TZOLSystemParameters kNoSystem{};
  std::u16string backupHost;
  int32_t backupPort = 0;
  DtmfSwitchBackup(settings_.System ? *settings_.System : kNoSystem, host, port, backupHost, backupPort);
  if (TZOLServer* server = linkAttr_.Server()) {
    server->SetBackupPair(backupHost, backupPort);
    server->SetMain(host, port);
  }
  linkAttr_.SetNetwork(network);
  Disconnect();
  // The pause is derived from both the DTMF interval and the cycle's ordinary one, so cycle_ must
  // exist by now.
  StartReconnectPause(DtmfSwitchPauseMs(static_cast<uint32_t>(dtmfReconnectIntervalMs_),
                                        cycle_->Settings().ReconnectIntervalMs));
}

// ======================= announcements =======================

void TZOLManager::CheckAnnouncements() {
  // Without an announcer nothing is scheduled.
  if (!announcer_) return;
  std::u16string name;
  switch (announcer_->Check(now_, (Flags() & MSF_ANNOUNCE_BLOCKED) != 0, name)) {
    case ANNOUNCE_HOUR:
      StartHourAnnouncement(name);
      break;
    case ANNOUNCE_INFORMER:
      StartInformerAnnouncement();
      break;
    default:
      break;
  }
}

// A failed start is logged and goes no further, so the caller still queues its sound file. Only
// the hour script receives a name; the informer script gets an empty one.
void TZOLManager::StartAnnouncementScript(bool hours, const std::u16string& name) {
  std::u16string dir = hours ? hoursTempDir_ : informerTempDir_;
  if (dir.empty()) dir = programDir_;
  try {
    executor_->Start(hours ? hoursScript_ : informerScript_, hours ? u"HOURS" : u"INFORMER",
                    hours ? name : std::u16string(), dir);
  } catch (const std::exception& e) {
    Log(u"ERROR: EXEC: " + DecodeUtf8(e.what()));
  }
}

void TZOLManager::StartHourAnnouncement(const std::u16string& name) {
  // The mode is kept from before any stop, because it decides below whether a running sound must
  // be cut. In modes outside this list the hour is skipped, not postponed.
  const uint8_t mode = SoundMode();
  if (mode != SOUND_MODE_NORMAL && mode != SOUND_MODE_SERVICE && mode != SOUND_MODE_RADIO_EOT &&
      mode != SOUND_MODE_ANNONCE && mode != SOUND_MODE_ANNONCE_EXT)
    return;
  if ((Flags() & MSF_ANNOUNCE_BLOCKED) != 0 || !workers_.Sounds) return;
  // Cleared before the script starts; clearing it afterwards could wipe a value stored in the
  // meantime.
  outputReady_.store(false, std::memory_order_release);
  if (hoursExt_) StartAnnouncementScript(true, name);
  // The name is the slot's time, such as 14_30, or 14_00 with hours debug on.
  const std::u16string file = HourAnnouncementFile(hoursDir_, programDir_, name);
  if (mode != SOUND_MODE_NORMAL) {
    // The hour cuts the running service, roger or informer sound.
    StopSounds();
    // Frames already handed to the engine are outside the player's reach and would otherwise be
    // heard before the hour.
    if (workers_.Audio) workers_.Audio->ClearPlayQueue();
  }
  // Queued after StopSounds, so that stop cannot discard the hour's own file.
  workers_.Sounds->QueueFile(file);
  StartQueuedFiles(SOUND_MODE_HOUR);
}

void TZOLManager::StartInformerAnnouncement() {
  // Unlike the hour, an informer interrupts nothing. These tests precede Choose, so a refused
  // start does not use up a file of the sequence.
  if (SoundMode() != SOUND_MODE_NORMAL || (Flags() & MSF_ANNOUNCE_BLOCKED) != 0 || !workers_.Sounds) return;
  std::u16string file;
  // An empty directory ends the attempt before the ready flag is touched or a script started.
  if (!informer_->Choose(informerDir_, file)) return;
  outputReady_.store(false, std::memory_order_release);
  if (informerExt_) StartAnnouncementScript(false, u"");
  workers_.Sounds->QueueFile(file);
  StartQueuedFiles(SOUND_MODE_ANNONCE);
}
