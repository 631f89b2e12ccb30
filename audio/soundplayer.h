#pragma once
// TZOLSoundReader: the sound player, a worker thread that turns sounds into
// 40 ms audio frames (320 samples, 8000 Hz mono) in buffers of the shared
// pool and puts them into its output ring, from which the manager takes them
// for the audio engine or the protocol. It plays either the sound of a sound
// kind (its configured WAV file, or a built-in sound when there is none or it
// cannot be used) or a queue of WAV files named at run time.
//
// Threads: requests and direct operations run on the manager's thread; the
// files are read and the events raised on the player's thread, which sleeps
// on its waiter between requests. StopAll is the one request that waits for
// the thread (at most 1000 ms). The thread never touches the sound card.
// Flow control: the ring holds 75 frames; filling stops when a push reaches
// 56 and resumes when PopFrames brings it down to 19. At least 375 pool
// buffers are always left for the voice path.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/soundstream.h"
#include "audio/wavefile.h"
#include "base/fifo.h"
#include "base/pool.h"
#include "base/thread.h"
#include "client/config.h"
#include "net/waiter.h"

// The sound kinds: the index of the [Sounds] keys and of PlaySound.
enum TZOLSoundKind : uint8_t {
  SOUND_COURTESY = 0,
  SOUND_COURTESY_EMPTY_NET = 1,
  SOUND_ROGER = 2,
  SOUND_NO_CONNECTION = 3,
  SOUND_REJECT = 4,
  SOUND_CONNECT = 5,
  SOUND_ERROR = 6,
  SOUND_RADIO_BOT = 7,
  SOUND_SERVER_BOT = 8,
  SOUND_SERVER_EOT = 9,
  SOUND_DISCONNECT = 10,
};
inline constexpr int SOUND_KIND_COUNT = 11;

// "COURTESY" ... "DISCONNECT"; "UNKNOWN" out of range.
const char* SoundKindName(uint8_t kind) noexcept;
// The built-in sound of a kind (BUILTIN_SHORT, _MEDIUM or _LONG).
int BuiltinSoundOfKind(uint8_t kind) noexcept;

// The player's requests: 3-byte items (command, two arguments) the queue frees.
class TZOLSoundReaderQueue : public TFifoThreadSafe {
 public:
  TZOLSoundReaderQueue() : TFifoThreadSafe(32) {}
  ~TZOLSoundReaderQueue() override { ClearQueue(); }
  void Post(uint8_t command, uint8_t a = 0, uint8_t b = 0);

 protected:
  void FreeItem(void* item) override { delete[] static_cast<uint8_t*>(item); }
};

class TZOLSoundReader : public TWorkerThread {
 public:
  // Play states.
  static constexpr uint8_t kIdle = 0;
  static constexpr uint8_t kPlayingKind = 1;
  static constexpr uint8_t kPlayingFiles = 2;

  // The settings and the pool belong to the owner and must outlive the player.
  TZOLSoundReader(TZxPoolBuffers& pool, const TZOLSystemParameters& system,
                  const TZOLSoundParameters& sounds);
  // Terminates and joins the thread, closes the sound and gives every frame
  // of the ring back to the pool.
  ~TZOLSoundReader() override;

  // Events, set before Start(), raised on the player's thread.
  std::function<void()> OnFileStarted;
  std::function<void()> OnFramesReady;
  std::function<void()> OnSoundEnd;
  std::function<void(const std::u16string&)> OnError;
  std::function<void(uint8_t kind)> OnSoundStarted;

  void TerminateAndWake() noexcept { Terminate(); }

  // Requests (manager's thread).
  // Plays the kind's sound; with silent neither OnError nor OnSoundStarted
  // is raised for it. Ends file playback and empties the file queue.
  void PlaySound(uint8_t kind, bool silent);
  void PlayNextFile();
  void Resume();
  // Stops everything and waits up to 1000 ms for the thread to confirm.
  void StopAll();
  // How many StopAll requests the thread has carried out. Read in an event
  // handler, it tells which stop the reported sound came after: a report
  // made before the thread reached a stop belongs to a stopped sound, even
  // when StopAll stopped waiting for it.
  uint32_t StopsHandled() const noexcept { return stopsHandled_.load(std::memory_order_acquire); }
  // Read inside OnError: true when the error ended the sound or file queue
  // the player was asked to play (it failed to start and the player is
  // idle), so no start, frames or end report follow for it.
  bool ErrorEndsSound() const noexcept { return errorEndsSound_; }
  void Pause() noexcept { pause_.store(true); }

  // Direct operations (any thread).
  void QueueFile(const std::u16string& name) { files_.PushText(name); }
  int32_t GetQueuedFileCount() const noexcept { return files_.Count(); }
  bool PopStartedFile(std::u16string& name) { return startedFiles_.PopText(name); }
  int32_t GetBufferedFrames() const noexcept { return ring_.Count(); }
  // Takes up to n of the oldest frames; the caller owns them from then on.
  int32_t PopFrames(void** frames, int32_t n) { return ring_.PopMany(frames, n); }
  bool GetSoundEnable(uint8_t kind) const noexcept;
  bool IsSoundDisabled(uint8_t kind) const noexcept { return !GetSoundEnable(kind); }
  // The full path the kind's sound last came from; empty for a built-in sound.
  std::u16string GetSoundFileName(uint8_t kind) const;
  // A sound file name resolved against the sounds directory (SoundsDir, or
  // "sounds", itself resolved against the program's directory).
  std::u16string ResolveSoundPath(std::u16string_view name) const;
  // Per-network overrides of the ROGER and CONNECT files (empty: none); set
  // before the PlaySound that uses them.
  void SetRogerSoundFile(std::u16string name);
  void SetConnectSoundFile(std::u16string name);
  uint8_t PlayState() const noexcept { return state_.load(); }

 protected:
  void Execute() override;
  void WakeUp() noexcept override;

 private:
  void RunCommand(const uint8_t* command);
  void Fill();
  void Finish();
  void CloseSound();
  void Reset();
  void StartSound(uint8_t kind, bool silent);
  bool StartNextFile();
  void UseReader(int32_t tag);
  void Error(const std::u16string& text, bool endsSound = false);
  void DrainRing();
  std::u16string OverrideFile(uint8_t kind) const;

  TZxPoolBuffers& pool_;
  const TZOLSystemParameters& system_;
  const TZOLSoundParameters& sounds_;
  TWaiter2Socket waiter_{0};
  TWaiter2Socket ackWaiter_{0};
  std::atomic<uint32_t> stopsHandled_{0};
  bool errorEndsSound_ = false;  // player's thread only
  TSoundStream* stream_ = nullptr;
  TZOLFileStream fileStream_;
  TWaveFile* reader_ = nullptr;
  TWaveFilePcm pcm_{8000};
  TWaveFileGsm gsm_;
  std::unique_ptr<TMappedMemoryStream> builtin_[3];
  TFifoStringThreadSafeU files_{32};
  TFifoStringThreadSafeU startedFiles_{32};
  TZxBufferPtr ring_{75, 4};
  int32_t samplesPerBlock_ = 320;
  int32_t blocksPerFrame_ = 1;
  TZOLSoundReaderQueue commands_;
  std::atomic<bool> pause_{false};
  std::atomic<uint8_t> state_{kIdle};
  std::atomic<bool> fileInUse_[SOUND_KIND_COUNT] = {};
  std::atomic<bool> full_{false};
  mutable std::mutex overrideLock_;
  std::u16string rogerFile_, connectFile_;
};
