/*
 * Connects the audio engine, the sound player and the sound tables to the manager, and builds its
 * default set of workers. The constructors fill callbacks with lambdas that hold a bare pointer to
 * the manager, so it must outlive whatever can still fire them. Reports then travel from a worker
 * into the manager, while the manager drives the workers through their ports. The workers take the
 * manager's options, pool and settings while being built, so these must be ready first.
 */
#include "manager/audioworkers.h"

#include "base/fileops.h"
#include "base/paths.h"
#include "manager/protocolworker.h"

TZOLAudioWorker::TZOLAudioWorker(TZOLManager& manager, const TZOLAudioParams& params, const std::string& stdErrFile,
                                 TSoundCardFactory cardFactory)
    : engine_((manager.Options() & MNGR_OPT_NO_DTMF) ? AUDIO_OPTION_NO_DTMF : 0, stdErrFile, manager.Pool(), params,
              std::move(cardFactory)) {
  // The lambdas copy this pointer instead of capturing the constructor's reference by reference,
  // which would dangle once the constructor returns.
  TZOLManager* m = &manager;
  TZOLAudioEvents& e = engine_.Events();
  e.OnError = [m](const std::string& t) { m->OnAudioError(t); };
  e.OnWarning = [m](const std::string& t) { m->OnAudioWarning(t); };
  e.OnCapture = [m](uint32_t level, uint8_t mode) { m->OnAudioCapture(level, mode); };
  e.OnPlay = [m](uint32_t level, uint8_t mode) { m->OnAudioPlay(level, mode); };
  e.OnIdleTick = [m] { m->OnAudioIdleTick(); };
  e.OnDtmf = [m](char digit) { m->OnAudioDtmf(digit); };
  e.OnStreamOpened = [m](bool input, uint8_t mode) { m->OnAudioStreamOpened(input, mode); };
  e.OnStreamClosed = [m](uint8_t mode) { m->OnAudioStreamClosed(mode); };
  // This event and the next carry no data, so a bare command code is enough.
  e.OnPoolUnderflow = [m] { m->Post(MCMD_AUDIO_POOL_UNDERFLOW); };
  e.OnEngineReinitialized = [m] { m->Post(MCMD_AUDIO_REINITIALIZED); };
  // The manager thread may be gone by then: the shell's handler is called directly.
  e.OnNotResponding = [m] { m->OnAudioNotResponding(); };
}

// Only wires the player; its thread runs after Start, so no report can come before the handlers
// are set.
TZOLSoundWorker::TZOLSoundWorker(TZOLManager& manager, const TZOLSystemParameters& system,
                                 const TZOLSoundParameters& sounds)
    : player_(manager.Pool(), system, sounds) {
  TZOLManager* m = &manager;
  // Each report is stamped on the player's thread with the stops it has
  // carried out, so the manager knows which of its stops the sound came after.
  TZOLSoundReader* p = &player_;
  // StopsHandled is read when the event fires, not when it is wired. A sound that ended before the
  // manager's latest stop thus carries a lower count than one started after it.
  player_.OnFramesReady = [m, p] { m->OnReaderFramesReady(p->StopsHandled()); };
  player_.OnSoundEnd = [m, p] { m->OnReaderSoundEnd(p->StopsHandled()); };
  player_.OnSoundStarted = [m, p](uint8_t kind) { m->OnReaderSoundStarted(kind, p->StopsHandled()); };
  player_.OnFileStarted = [m, p] { m->OnReaderFileStarted(p->StopsHandled()); };
  // ErrorEndsSound is asked here, in the same call as the error, so the answer belongs to this
  // error and not to a later one.
  player_.OnError = [m, p](const std::u16string& t) { m->OnReaderError(t, p->ErrorEndsSound(), p->StopsHandled()); };
}

// A table whose switch is off stays null, and lookups in it then give an empty name.
TZOLSoundChoice::TZOLSoundChoice(TZOLManager& manager, const TZOLSoundParameters& sounds,
                                 const std::u16string& programDir) {
  TZOLManager* m = &manager;
  auto path = [&programDir](const std::u16string& name) { return ResolvePath(ExcludeSlashes(name), programDir); };
  if (sounds.ConnectSoundCfgEnabled) {
    connect_ = std::make_unique<TZOLConnectSounds>(path(sounds.ConnectSoundCfgFileName));
    connect_->OnError = [m](const std::u16string& t) { m->PostLog(u"ERROR: CONNECT SOUND: " + t); };
  }
  if (sounds.RogerSoundCfgEnabled) {
    roger_ = std::make_unique<TZOLRogerSounds>(path(sounds.RogerSoundCfgFileName));
    roger_->OnError = [m](const std::u16string& t) { m->PostLog(u"ERROR: ROGER SOUND: " + t); };
  }
}

// The null test must come first, since FindSound is called through the pointer. The name is
// returned only after a successful search, so text left by a failed one does not get out.
std::u16string TZOLSoundChoice::RogerFile(std::u16string_view key) {
  std::u16string file;
  if (roger_ == nullptr || key.empty() || !roger_->FindSound(key, file)) return {};
  return file;
}

std::u16string TZOLSoundChoice::ConnectFile(std::u16string_view server, int32_t port, std::u16string_view network) {
  std::u16string file;
  if (connect_ == nullptr || !connect_->FindSound(server, port, network, file)) return {};
  return file;
}

namespace {

// The protocol's settings from the sections of the bundle that are present.
TZOLProtocolSettings ProtocolSettingsOf(const TZOLManagerSettings& s) {
  // Sections are copied over a default bundle, so an absent one keeps its defaults.
  TZOLSetupData setup;
  if (s.Audio) setup.Audio = *s.Audio;
  if (s.Server) setup.Server = *s.Server;
  if (s.Message) setup.Message = *s.Message;
  if (s.System) setup.System = *s.System;
  return TZOLProtocolSettings::From(setup);
}

}  // namespace

TZOLManagerWorkers MakeDefaultWorkers(TZOLManager& manager, const TZOLWorkerOptions& options) {
  static const TZOLSystemParameters kNoSystem{};
  static const TZOLSoundParameters kNoSounds{};
  // Audio defaults need InitAudioParams, so the lambda runs it once, on the first call.
  static const TZOLAudioParams kNoAudio = [] {
    TZOLAudioParams a;
    InitAudioParams(a);
    return a;
  }();
  const TZOLManagerSettings& s = manager.Settings();
  TZOLManagerWorkers w;
  w.Sounds = std::make_unique<TZOLSoundWorker>(manager, s.System ? *s.System : kNoSystem,
                                               s.Sounds ? *s.Sounds : kNoSounds);
  // Settings given in the options win outright; they are not merged with the bundle.
  const TZOLProtocolSettings protocol = options.Protocol ? *options.Protocol : ProtocolSettingsOf(s);
  w.Protocol = std::make_unique<TZOLProtocolWorker>(manager, protocol, options.NoSoundListFileName);
  // With MNGR_OPT_NO_AUDIO the pointer stays null, so users of Audio must test it first.
  if ((manager.Options() & MNGR_OPT_NO_AUDIO) == 0)
    w.Audio = std::make_unique<TZOLAudioWorker>(manager, s.Audio ? *s.Audio : kNoAudio, options.StdErrFile,
                                                options.CardFactory);
  return w;
}
