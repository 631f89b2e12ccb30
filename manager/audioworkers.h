#pragma once
// The real audio workers behind the manager's ports, and the factory that
// makes the manager's default workers.
// - TZOLAudioWorker: the audio engine (TZOLAudioPA) on the sound card. Its
//   events are wired, before its thread starts, to the manager's posting
//   operations: each report becomes a record of the manager's queue or a log
//   line; only the not-responding report goes straight to the shell.
// - TZOLSoundWorker: the sound player (TZOLSoundReader) over the manager's
//   pool, its reports posted the same way.
// - TZOLSoundChoice: the connect-sound and roger-sound tables, each only when
//   its [Sounds] switch is on; their errors become log lines.
//
// Threads: constructed on the main thread inside the manager's constructor;
// the port methods run on the manager thread (Start, the stop requests and
// the flags also on the main thread); the events on each worker's thread.
#include <memory>
#include <optional>
#include <string>

#include "audio/engine.h"
#include "audio/soundplayer.h"
#include "audio/soundtables.h"
#include "manager/manager.h"
#include "manager/ports.h"
#include "protocol/protocol.h"

class TZOLAudioWorker : public TZOLAudioPort {
 public:
  // The card comes from cardFactory (PortAudio when empty); DTMF decoding is
  // off with the manager's option MNGR_OPT_NO_DTMF.
  TZOLAudioWorker(TZOLManager& manager, const TZOLAudioParams& params, const std::string& stdErrFile,
                  TSoundCardFactory cardFactory = nullptr);
  TZOLAudioWorker(const TZOLAudioWorker&) = delete;
  TZOLAudioWorker& operator=(const TZOLAudioWorker&) = delete;

  void Start() override { engine_.Start(); }
  void RequestStop() noexcept override { engine_.TerminateAndWake(); }
  // The engine joins its thread when it is destroyed (or leaves a stuck one).
  void Join() noexcept override {}
  bool Running() const noexcept override { return engine_.Running(); }
  bool Finished() const noexcept override { return engine_.Finished(); }
  void CaptStart() override { engine_.CaptStart(); }
  void CaptStartBack() override { engine_.CaptStartBack(); }
  void CaptStop() override { engine_.CaptStop(); }
  void PlayStart(int32_t prerollMs, int32_t queueLimitMs, bool silent) override {
    engine_.PlayStart(prerollMs, queueLimitMs, silent);
  }
  void PlayStop() override { engine_.PlayStop(); }
  void Stop() override { engine_.Stop(); }
  void PlayPCMArray(void* const* frames, int32_t count) override { engine_.PlayPCMArray(frames, count); }
  void PlayVoice(void* const* frames, int32_t count) override { engine_.PlayPCMArray(frames, count, true); }
  void ClearPlayQueue() override { engine_.ClearPlayQueue(); }
  void SetPlayQueueLimit(int32_t ms) override { engine_.SetPlayQueueLimit(ms); }
  int32_t TakePlayDrops() override {
    int32_t limited = 0, refused = 0;
    engine_.TakeDropCounters(limited, refused);
    return limited + refused;
  }
  void TrimCaptureFifo() override { engine_.TrimCaptureFifo(); }
  int32_t PopCaptured(void** frames, int32_t n) override { return engine_.PopCaptured(frames, n); }
  int32_t QueuedFrames() const override { return engine_.QueuedFrames(); }
  uint8_t Mode() const noexcept override { return engine_.Mode(); }
  bool Drained() const noexcept override { return engine_.Drained(); }
  void SetSilent(bool on) noexcept override { engine_.SetSilent(on); }
  void SetDeviceFailed(bool on) override { engine_.SetDeviceFailed(on); }
  bool DeviceFailed() const noexcept override { return engine_.DeviceFailed(); }
  int32_t PreCapturedFrames() const noexcept override { return engine_.PreCapturedFrames(); }
  int32_t RoundToPlayPeriod(int32_t ms) const noexcept override { return engine_.RoundToPlayPeriod(ms); }
  void SetCaptureGain(float gain) noexcept override { engine_.SetCaptureGain(gain); }
  void SetBackgroundNeeds(bool reports, bool audio) noexcept override {
    engine_.SetBackgroundNeeds((reports ? AUDIO_NEEDS_REPORTS : 0u) | (audio ? AUDIO_NEEDS_AUDIO : 0u));
  }
  bool LastQuietPeriod(uint32_t& tick) const noexcept override { return engine_.LastQuietPeriod(tick); }

  TZOLAudioPA& Engine() noexcept { return engine_; }

 private:
  TZOLAudioPA engine_;
};

class TZOLSoundWorker : public TZOLSoundPort {
 public:
  TZOLSoundWorker(TZOLManager& manager, const TZOLSystemParameters& system, const TZOLSoundParameters& sounds);
  TZOLSoundWorker(const TZOLSoundWorker&) = delete;
  TZOLSoundWorker& operator=(const TZOLSoundWorker&) = delete;

  void Start() override { player_.Start(); }
  void RequestStop() noexcept override { player_.TerminateAndWake(); }
  void Join() noexcept override { player_.WaitFor(); }
  void Detach() noexcept override { player_.Detach(); }
  bool Running() const noexcept override { return player_.Running(); }
  bool Finished() const noexcept override { return player_.Finished(); }
  bool IsSoundDisabled(uint8_t kind) const override { return player_.IsSoundDisabled(kind); }
  uint8_t GetSoundEnable(uint8_t kind) const override { return player_.GetSoundEnable(kind) ? 1 : 0; }
  void StopAll() override { player_.StopAll(); }
  void PlaySound(uint8_t kind, bool silent) override { player_.PlaySound(kind, silent); }
  void QueueFile(const std::u16string& path) override { player_.QueueFile(path); }
  int32_t QueuedFileCount() const override { return player_.GetQueuedFileCount(); }
  void PlayNextFile() override { player_.PlayNextFile(); }
  int32_t PopFrames(void** frames, int32_t n) override { return player_.PopFrames(frames, n); }
  int32_t ReadyFrames() const override { return player_.GetBufferedFrames(); }
  void SetRogerSoundFile(const std::u16string& file) override { player_.SetRogerSoundFile(file); }
  void SetConnectSoundFile(const std::u16string& file) override { player_.SetConnectSoundFile(file); }
  std::u16string SoundFileName(uint8_t kind) const override { return player_.GetSoundFileName(kind); }
  bool PopStartedSoundName(std::u16string& name) override { return player_.PopStartedFile(name); }

  TZOLSoundReader& Player() noexcept { return player_; }

 private:
  TZOLSoundReader player_;
};

class TZOLSoundChoice {
 public:
  // Creates each table whose switch is on, its file name without trailing
  // slashes resolved against programDir. Nothing is read yet.
  TZOLSoundChoice(TZOLManager& manager, const TZOLSoundParameters& sounds, const std::u16string& programDir);
  TZOLSoundChoice(const TZOLSoundChoice&) = delete;
  TZOLSoundChoice& operator=(const TZOLSoundChoice&) = delete;

  // The roger file for the key (a talker's ID or a network name); empty
  // without the table, with an empty key or for a key the table lacks.
  std::u16string RogerFile(std::u16string_view key);
  // The connect file for the server, port and network; empty without a match.
  std::u16string ConnectFile(std::u16string_view server, int32_t port, std::u16string_view network);
  bool HasRogerTable() const noexcept { return roger_ != nullptr; }
  bool HasConnectTable() const noexcept { return connect_ != nullptr; }

 private:
  std::unique_ptr<TZOLConnectSounds> connect_;
  std::unique_ptr<TZOLRogerSounds> roger_;
};

// What the default workers need besides the manager's settings bundle.
struct TZOLWorkerOptions {
  std::string StdErrFile;                    // for the sound library's start
  std::u16string NoSoundListFileName;        // [Radio].IdNoSoundListFileName
  TSoundCardFactory CardFactory;             // empty: PortAudio
  // The protocol's settings; when absent they are taken from the bundle.
  std::optional<TZOLProtocolSettings> Protocol;
};

// The real sound player, protocol thread and audio engine (none with
// MNGR_OPT_NO_AUDIO) over the manager's pool and queues, events wired.
TZOLManagerWorkers MakeDefaultWorkers(TZOLManager& manager, const TZOLWorkerOptions& options);
