/*
 * Feeds audio frames from WAV data to a ring, on a thread of its own. Request methods post small
 * command items and wake the thread; its loop runs the waiting commands first, then does one
 * filling pass if a sound is active, not paused and the ring is not full. A pass reads blocks into
 * pool buffers and hands them to the ring; when the source runs dry it moves on to the next queued
 * file or reports the end. The open stream and reader belong to the player's thread, while flags,
 * queues and override names are shared through atomics and locks.
 */
#include "audio/soundplayer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "audio/builtinsounds.h"
#include "base/charset.h"
#include "base/fileops.h"
#include "base/paths.h"
#include "base/text.h"
#include "client/messages.h"

namespace {

constexpr int32_t kPoolReserve = 375;
// Five frames of 320 samples are 200 ms of audio, which bounds the work between two looks at the
// command queue.
constexpr int32_t kFramesPerPass = 5;
constexpr int32_t kCommandsPerPass = 32;
constexpr uint32_t kStopAllWaitMs = 1000;
// Fill gets no signal when pool buffers come back, so it looks again after at most this time.
constexpr uint32_t kFullWaitMs = 200;

// CMD_PLAY_SOUND alone uses the two argument bytes: the kind and the silent flag.
enum : uint8_t { CMD_STOP_ALL = 0, CMD_RESUME = 1, CMD_PLAY_NEXT_FILE = 2, CMD_PLAY_SOUND = 3 };

const char* const kKindNames[SOUND_KIND_COUNT] = {
    "COURTESY", "COURTESY EMPTY NETWORK", "ROGER (RADIO EOT)", "NO CONNECTION", "REJECT", "CONNECT",
    "ERROR",    "RADIO BOT",              "SERVER BOT",        "SERVER EOT",    "DISCONNECT"};
// Indexed by sound kind like the names above, so both tables must keep the order of TZOLSoundKind:
// kind 5, SOUND_CONNECT, gives BUILTIN_MEDIUM.
const int kKindBuiltin[SOUND_KIND_COUNT] = {BUILTIN_SHORT, BUILTIN_SHORT,  BUILTIN_SHORT,  BUILTIN_LONG,
                                            BUILTIN_LONG,  BUILTIN_MEDIUM, BUILTIN_LONG,   BUILTIN_MEDIUM,
                                            BUILTIN_MEDIUM, BUILTIN_SHORT, BUILTIN_LONG};

}  // namespace

const char* SoundKindName(uint8_t kind) noexcept { return kind < SOUND_KIND_COUNT ? kKindNames[kind] : "UNKNOWN"; }
int BuiltinSoundOfKind(uint8_t kind) noexcept { return kind < SOUND_KIND_COUNT ? kKindBuiltin[kind] : BUILTIN_LONG; }

void TZOLSoundReaderQueue::Post(uint8_t command, uint8_t a, uint8_t b) {
  auto* item = new uint8_t[3]{command, a, b};
  try {
    PushItem(item);
  } catch (...) {
    // The queue frees items it has accepted; one whose push threw is still ours.
    delete[] item;
    throw;
  }
}

TZOLSoundReader::TZOLSoundReader(TZxPoolBuffers& pool, const TZOLSystemParameters& system,
                                 const TZOLSoundParameters& sounds)
    : TWorkerThread("sounds"), pool_(pool), system_(system), sounds_(sounds) {
  for (int i = 0; i < 3; ++i)
    builtin_[i] = std::make_unique<TMappedMemoryStream>(BuiltinSounds[i].Data, static_cast<int64_t>(BuiltinSounds[i].Size));
  ring_.SetOnHighMark([this] {
    if (!Terminated()) full_.store(true);
  });
  // The wake-up is needed because Execute sleeps without a time limit while full_ is set.
  ring_.SetOnLowMark([this] {
    if (Terminated()) return;
    full_.store(false);
    WakeUp();
  });
}

// The thread must be joined here, before any member goes away: it runs this class's Execute and
// uses the stream, readers and ring that are then closed and drained.
TZOLSoundReader::~TZOLSoundReader() {
  Terminate();
  WaitFor();
  CloseSound();
  DrainRing();
}

void TZOLSoundReader::WakeUp() noexcept {
  try {
    waiter_.Signal();
  } catch (...) {
  }
}

void TZOLSoundReader::PlaySound(uint8_t kind, bool silent) {
  commands_.Post(CMD_PLAY_SOUND, kind, silent ? 1 : 0);
  WakeUp();
}

void TZOLSoundReader::PlayNextFile() {
  commands_.Post(CMD_PLAY_NEXT_FILE);
  WakeUp();
}

void TZOLSoundReader::Resume() {
  commands_.Post(CMD_RESUME);
  WakeUp();
}

void TZOLSoundReader::StopAll() {
  // Cleared before the post: a leftover signal from an earlier stop that timed out would end the
  // wait at once, and clearing later could wipe out the answer to this one.
  ackWaiter_.ClearSignal();
  commands_.Post(CMD_STOP_ALL);
  WakeUp();
  ackWaiter_.Sleep(kStopAllWaitMs);
}

bool TZOLSoundReader::GetSoundEnable(uint8_t kind) const noexcept {
  return kind < SOUND_KIND_COUNT && sounds_.SoundEnabled[kind];
}

void TZOLSoundReader::SetRogerSoundFile(std::u16string name) {
  std::lock_guard<std::mutex> lock(overrideLock_);
  rogerFile_ = std::move(name);
}

void TZOLSoundReader::SetConnectSoundFile(std::u16string name) {
  std::lock_guard<std::mutex> lock(overrideLock_);
  connectFile_ = std::move(name);
}

// Returns a copy, so the lock is not held while the file is looked up and opened.
std::u16string TZOLSoundReader::OverrideFile(uint8_t kind) const {
  std::lock_guard<std::mutex> lock(overrideLock_);
  return kind == SOUND_ROGER ? rogerFile_ : kind == SOUND_CONNECT ? connectFile_ : std::u16string();
}

std::u16string TZOLSoundReader::ResolveSoundPath(std::u16string_view name) const {
  const std::u16string dir = sounds_.SoundsDir.empty() ? std::u16string(u"sounds") : sounds_.SoundsDir;
  return ResolvePath(name, ResolvePath(dir, system_.ProgramDir));
}

// The path is not remembered but built again from the present override and setting; fileInUse_ is
// cleared when a start falls back to the built-in sound.
std::u16string TZOLSoundReader::GetSoundFileName(uint8_t kind) const {
  if (kind >= SOUND_KIND_COUNT || !fileInUse_[kind].load()) return {};
  std::u16string name = OverrideFile(kind);
  if (name.empty()) name = TrimW(sounds_.SoundFile[kind]);
  return name.empty() ? name : ResolveSoundPath(name);
}

void TZOLSoundReader::Error(const std::u16string& text, bool endsSound) {
  // Valid just for the duration of the handler, which runs on this same thread.
  errorEndsSound_ = endsSound;
  if (OnError) OnError(text);
  errorEndsSound_ = false;
}

void TZOLSoundReader::DrainRing() {
  void* frames[64];
  // Each temporary TPoolBuffer takes over one frame and returns it to the pool as it is destroyed.
  // A full ring of 75 frames takes two rounds, 64 and 11.
  for (int32_t n; (n = ring_.PopMany(frames, 64)) > 0;)
    for (int32_t i = 0; i < n; ++i) TPoolBuffer(pool_, frames[i]);
}

// The readers work on the stream, so they close before it. Built-in streams are merely let go of,
// since they are reused.
void TZOLSoundReader::CloseSound() {
  pcm_.Close();
  gsm_.Close();
  reader_ = nullptr;
  stream_ = nullptr;
  fileStream_.CloseFile();
}

// Leaves pause_ alone, unlike a stop: a sound requested during a pause starts but delivers no
// frames until Resume.
void TZOLSoundReader::Reset() {
  DrainRing();
  state_.store(kIdle);
  full_.store(false);
  files_.ClearQueue();
  startedFiles_.ClearQueue();
  CloseSound();
}

void TZOLSoundReader::Finish() {
  if (ring_.Count() > 0 && OnFramesReady) OnFramesReady();
  // Idle before the end is reported, so that whoever handles it sees it so.
  state_.store(kIdle);
  if (OnSoundEnd) OnSoundEnd();
  CloseSound();
}

void TZOLSoundReader::UseReader(int32_t tag) {
  reader_ = tag == WAVE_FORMAT_GSM610 ? static_cast<TWaveFile*>(&gsm_) : static_cast<TWaveFile*>(&pcm_);
  // The format check has already read from this stream, so the reader starts again at the header.
  stream_->SetPosition(0);
  reader_->Open(*stream_);
  samplesPerBlock_ = reader_->SamplesPerBlock();
  // A frame is 320 samples: blocks of 160 samples give 2 per frame, blocks of 320 give 1.
  blocksPerFrame_ = std::max(1, 320 / samplesPerBlock_);
}

// Code 0 means that no usable file is named, a negative code is a problem with the file, and a
// positive one is the WAV format tag. Zero and negative codes lead to the built-in sound, whereas
// an exception leaves the method and ends the request in Execute.
void TZOLSoundReader::StartSound(uint8_t kind, bool silent) {
  if (kind >= SOUND_KIND_COUNT) throw Exception("unknown sound kind " + std::to_string(kind));
  fileInUse_[kind].store(true);
  CloseSound();
  int32_t code = 0, rate = 0;
  std::u16string name = OverrideFile(kind);
  if (name.empty()) name = sounds_.SoundFile[kind];
  name = TrimW(name);
  std::u16string path;
  if (!name.empty()) {
    path = ResolveSoundPath(name);
    const std::string sysPath = WideToSys(path);
    if (access(sysPath.c_str(), F_OK) != 0) {
      code = -3;
    } else {
      fileStream_.OpenFile(sysPath);
      stream_ = &fileStream_;
      try {
        code = CheckExternalSoundFile(*stream_, system_.AudioFilesConvert, rate);
      } catch (...) {
        CloseSound();
        throw;
      }
      // A valid tag that neither reader handles counts as unusable, while negative codes are kept
      // for the error text.
      if (code != WAVE_FORMAT_PCM && code != WAVE_FORMAT_EXTENSIBLE && code != WAVE_FORMAT_GSM610 && code > 0) code = 0;
    }
    if (code <= 0) {
      fileInUse_[kind].store(false);
      if (!silent) Error(SoundFileProblemText(code, path, rate) + u": use [" + TextInternal() + u"]");
    }
  }
  if (code <= 0) {
    CloseSound();
    stream_ = builtin_[BuiltinSoundOfKind(kind)].get();
    stream_->SetPosition(0);
    code = CheckExternalSoundFile(*stream_, system_.AudioFilesConvert, rate);
    if (code <= 0) {
      CloseSound();
      throw Exception("unknown sound file format");
    }
  }
  UseReader(code);
  if (!silent && OnSoundStarted) OnSoundStarted(kind);
}

// Tries queued names until one starts, reporting each failure and going on. On false the queue is
// empty, and both callers then run Finish, which sets the state back to idle.
bool TZOLSoundReader::StartNextFile() {
  CloseSound();
  std::u16string name;
  while (files_.PopText(name)) {
    const std::u16string prefix = u"external file \"" + name + u"\": ";
    const std::string sysName = WideToSys(name);
    // A trial open, made to get the system's reason from errno. O_NONBLOCK keeps it from waiting
    // for a writer if the name is a FIFO.
    const int fd = open(sysName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      Error(prefix + SysErrorTextW(errno));
      continue;
    }
    close(fd);
    int32_t code = 0, rate = 0;
    try {
      fileStream_.OpenFile(sysName);
      stream_ = &fileStream_;
    } catch (const std::exception& e) {
      Error(prefix + DecodeUtf8(e.what()));
      continue;
    }
    try {
      code = CheckExternalSoundFile(*stream_, system_.AudioFilesConvert, rate);
    } catch (const std::exception& e) {
      code = 0;
      CloseSound();
      Error(prefix + DecodeUtf8(e.what()));
    }
    if (code == WAVE_FORMAT_PCM || code == WAVE_FORMAT_EXTENSIBLE || code == WAVE_FORMAT_GSM610) {
      state_.store(kPlayingFiles);
      try {
        UseReader(code);
      } catch (const std::exception& e) {
        // A header the reader refuses: the file is skipped like any other.
        CloseSound();
        Error(prefix + DecodeUtf8(e.what()));
        continue;
      }
      if (OnFileStarted) {
        // Queued before the event, so that the handler can fetch the name with PopStartedFile.
        // Without a handler nothing is stored.
        startedFiles_.PushText(name);
        OnFileStarted();
      }
      return true;
    }
    CloseSound();
    if (code == -6 || code == -5 || code == -4 || code == -2 || code == -1)
      Error(SoundFileProblemText(code, name, rate));
    else
      Error(prefix.substr(0, prefix.size() - 2) + u": unknown format");
  }
  return false;
}

void TZOLSoundReader::RunCommand(const uint8_t* command) {
  switch (command[0]) {
    case CMD_STOP_ALL:
      pcm_.SetAbort(true);
      gsm_.SetAbort(true);
      state_.store(kIdle);
      files_.ClearQueue();
      startedFiles_.ClearQueue();
      pause_.store(false);
      full_.store(false);
      CloseSound();
      DrainRing();
      // Counted after the ring is drained and before the signal, so a StopAll woken by this answer
      // already sees the new count.
      stopsHandled_.fetch_add(1, std::memory_order_acq_rel);
      ackWaiter_.Signal();
      break;
    case CMD_RESUME: pause_.store(false); break;
    case CMD_PLAY_NEXT_FILE:
      // While files are playing the request needs no action, because Fill moves to the next queued
      // file by itself. A playing kind sound is cut off instead, and an empty queue is reported as
      // a sound end.
      if (state_.load() != kPlayingFiles && !StartNextFile()) Finish();
      break;
    case CMD_PLAY_SOUND:
      // The state is idle while the new sound starts, and becomes kPlayingKind only once the start
      // succeeded.
      Reset();
      StartSound(command[1], command[2] != 0);
      state_.store(kPlayingKind);
      break;
    default: throw Exception("unknown sound player command " + std::to_string(command[0]));
  }
}

void TZOLSoundReader::Fill() {
  if (ring_.Count() >= ring_.Capacity() || pool_.FreeList().Count() < kPoolReserve) {
    waiter_.Sleep(kFullWaitMs);
    return;
  }
  void* raw[kFramesPerPass];
  // Other users of the pool may take buffers after the check above, so fewer than five, or none,
  // can arrive.
  const int32_t taken = pool_.FreeList().PopMany(raw, kFramesPerPass);
  if (taken == 0) {
    waiter_.Sleep(kFullWaitMs);
    return;
  }
  TPoolBuffer buffers[kFramesPerPass];
  // Owned from here on, so every early return or exception gives the buffers back.
  for (int32_t i = 0; i < taken; ++i) buffers[i] = TPoolBuffer(pool_, raw[i]);
  // Goes round again only when a file ended without yielding a frame and the next one started; the
  // same buffers are then used for it.
  for (;;) {
    int32_t filled = 0;
    int32_t counts[kFramesPerPass] = {};
    for (; filled < taken; ++filled) {
      counts[filled] = reader_->ReadBlocks(reinterpret_cast<int16_t*>(buffers[filled].Data()), blocksPerFrame_);
      if (counts[filled] <= 0) break;
    }
    if (Terminated()) return;
    // A source that ends partway through a pass still delivers the frames it filled; the next pass
    // reads nothing and comes here.
    if (filled == 0) {
      if (state_.load() == kPlayingFiles && StartNextFile()) {
        if (Terminated()) return;
        continue;
      }
      // The buffers go back before the end is reported.
      for (int32_t i = 0; i < taken; ++i) buffers[i].Reset();
      Finish();
      return;
    }
    for (int32_t i = 0; i < filled; ++i) {
      auto* samples = reinterpret_cast<int16_t*>(buffers[i].Data());
      const int32_t have = counts[i] * samplesPerBlock_;
      // Pool buffers may hold old samples, so a short last frame is padded with silence: one block
      // of 160 where two were asked for leaves 160 zeros.
      if (have < 320) std::fill(samples + have, samples + 320, 0);
      void* frame = buffers[i].Data();
      // The ring owns a frame once it accepts it. If it refuses, the buffer is not detached and
      // returns to the pool.
      if (ring_.PushMany(&frame, 1) == 1) buffers[i].Detach();
    }
    if (OnFramesReady) OnFramesReady();
    return;
  }
}

void TZOLSoundReader::Execute() {
  waiter_.Sleep(kWaitInfinite);
  while (!Terminated()) {
    try {
      void* items[kCommandsPerPass];
      const int32_t n = commands_.PopItems(items, kCommandsPerPass);
      std::unique_ptr<uint8_t[]> owned[kCommandsPerPass];
      // Popped items are no longer the queue's to free, so all are owned before the first command
      // runs.
      for (int32_t i = 0; i < n; ++i) owned[i].reset(static_cast<uint8_t*>(items[i]));
      for (int32_t i = 0; i < n; ++i) {
        // One failing request does not swallow the ones queued behind it.
        try {
          RunCommand(owned[i].get());
        } catch (const std::exception& e) {
          // A sound or file queue that failed to start leaves the player
          // idle: no start, frames or end will come for it, so the error
          // report says that it ended the sound.
          const bool play = owned[i][0] == CMD_PLAY_SOUND || owned[i][0] == CMD_PLAY_NEXT_FILE;
          if (play) {
            CloseSound();
            state_.store(kIdle);
          }
          Error(u"Execute: " + DecodeUtf8(e.what()), play);
        }
      }
      if (Terminated()) break;
      // One pass per round lets a stop or new sound take effect between passes. The sleep requires
      // an empty queue, since more than 32 commands may have been waiting.
      if (!pause_.load() && !full_.load() && state_.load() != kIdle)
        Fill();
      else if (commands_.Count() == 0)
        waiter_.Sleep(kWaitInfinite);
    } catch (const std::exception& e) {
      Error(u"Execute: " + DecodeUtf8(e.what()));
    }
  }
  CloseSound();
  DrainRing();
}
