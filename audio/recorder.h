#pragma once
// TZOLSoundWriter: the recorder thread. Each talk is one recording, of the
// voice the network sends (server, letter "S") or the voice the radio sends
// (radio, letter "R"): prepared when the talk begins, fed with 640-byte
// frames, approved (a received talk at once, a transmitted one when the
// server grants the floor) and finished at its end. Frames that come before
// the approval wait in memory. An approved recording becomes a 16-bit mono
// 8000 Hz WAV file under a date-based directory; it rolls over into a new
// file at MaxRecordTime, and a configured script is started on every closed
// file.
//
// Threads: the requests (TZOLVoiceRecorder) run on the protocol and manager
// threads and only push into the thread-safe command queue. The holding
// queue, the file and the events belong to the recorder thread, which sleeps
// on its waiter and blocks only on the file system.
//
// Files are created new (never through a link, never over another file: a
// second recording in the same second gets a free name), and the header's
// sizes follow what has reached the file, so a file cut by a crash still
// plays up to its last written block.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/datetime.h"
#include "base/fifo.h"
#include "base/thread.h"
#include "client/config.h"
#include "net/voicerecorder.h"
#include "net/waiter.h"

// Command kinds of the recorder queue.
inline constexpr uint8_t kWriterPrepare = 0;
inline constexpr uint8_t kWriterApprove = 1;
inline constexpr uint8_t kWriterData = 2;
inline constexpr uint8_t kWriterDiscard = 3;
inline constexpr uint8_t kWriterFinish = 4;
inline constexpr int32_t kWriterDataMax = 3200;

struct TZOLSoundWriterCommand {
  uint8_t Kind = 0;
};
struct TZOLSoundWriterCommandPrepare : TZOLSoundWriterCommand {
  uint8_t Direction = 0;
  std::u16string BandChannel, Description, CallName, City, Country, TalkerId;
};
struct TZOLSoundWriterCommandData : TZOLSoundWriterCommand {
  int32_t Count = 0;
  uint8_t Bytes[kWriterDataMax];
};

// The command queue: disposes of the items it drops by their kind.
class TZOLSoundWriterQueue : public TFifoThreadSafe {
 public:
  TZOLSoundWriterQueue() : TFifoThreadSafe(128) {}
  ~TZOLSoundWriterQueue() override { ClearQueue(); }
  // Frees one command; throws "SoundWriter: Dispose: Unknown command".
  static void Dispose(void* item);

 protected:
  void FreeItem(void* item) override { Dispose(item); }
};

// The recorder thread's own queue of Data commands held for the file.
class TZOLSoundWriterDempher : public TFifoThreadUnSafe {
 public:
  TZOLSoundWriterDempher() : TFifoThreadUnSafe(250) {}
  ~TZOLSoundWriterDempher() override { ClearQueue(); }

 protected:
  void FreeItem(void* item) override;
};

// The 44-byte header of a 16-bit mono 8000 Hz PCM WAV file with dataBytes of samples.
void MakeRecordingHeader(uint32_t dataBytes, uint8_t header[44]) noexcept;
// The directory (ending in "/") of a recording opened at `at` under base
// ("base/", "base/YYYY/MM/DD/", "base/YYYYMM/DD/", "base/YYYYMMDD/", "base/YYYY/MMDD/").
std::string RecordingDir(const std::string& base, uint8_t subdirMode, const TTimestampParts& at);
// "YYYYMMDDhhmmssmmm" (LONG) or "YYYYMMDDhhmmss" (SHORT), the letter, ".wav".
std::string RecordingName(uint8_t fileNameFormat, const TTimestampParts& at, char letter);

class TZOLSoundWriter : public TWorkerThread, public TZOLVoiceRecorder {
 public:
  enum TState : uint8_t { IDLE = 0, PREPARED = 1, APPROVED = 2 };

  // Takes the settings; the thread starts with Start().
  TZOLSoundWriter(const TZOLSystemParameters& system, const TZOLWriterCfgParams& recorder,
                  std::u16string configFileName);
  // Terminates and waits for the thread, which closes an open recording.
  ~TZOLSoundWriter() override;

  // Events, set before Start(), fired on the recorder thread.
  std::function<void(const std::u16string&)> OnFileWritten;  // path of a closed file
  std::function<void(const std::u16string&)> OnError;
  std::function<void(const std::u16string&)> OnExecLog;      // the script's program line

  // TZOLVoiceRecorder. Each request is ignored once recording is disabled.
  void Prepare(uint8_t direction, std::u16string_view bandChannel, std::u16string_view description,
               std::u16string_view callName, std::u16string_view city,
               std::u16string_view country) override;
  void Approve() override;
  void Write(const void* samples, int32_t bytes) override;
  void Discard() override;
  void Finish() override;
  bool ServerAllowed() const noexcept override { return serverAllowed_; }
  bool RadioAllowed() const noexcept override { return radioAllowed_; }
  void SetTalkerId(std::u16string_view id) override { talkerId_ = id; }

  // Refuses further requests, asks the thread to end and wakes it; never blocks.
  void TerminateAndWake() noexcept;

  bool Enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }
  // The recorder directory and script, resolved (for status output).
  const std::string& BaseDir() const noexcept { return baseDir_; }

 protected:
  void Execute() override;
  void WakeUp() noexcept override { waiter_.Signal(); }

 private:
  // Files written through one 32 KiB buffer.
  class TBufWriter {
   public:
    int Fd() const noexcept { return fd_; }
    void Attach(int fd) noexcept;
    // 0, the error number, or -1 when the file took fewer bytes.
    int Write(const void* bytes, size_t count) noexcept;
    int Flush() noexcept;
    // Bytes that have reached the file since Attach.
    uint64_t OnDisk() const noexcept { return onDisk_; }

   private:
    int fd_ = -1;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(32768);
    size_t held_ = 0;
    uint64_t onDisk_ = 0;
  };

  void Post(TZOLSoundWriterCommand* command);
  void PostKind(uint8_t kind);
  // Runs one command; kept is set when the holding queue took it.
  void RunCommand(TZOLSoundWriterCommand* command, bool& kept);
  void OpenFile();
  void WriteHeld();
  void CloseFile();
  // Sets the header's sizes to what has reached the file.
  int UpdateHeaderSizes() noexcept;
  void StartScript(uint64_t lengthMs);
  void Error(const std::u16string& text);

  // Settings.
  const bool serverAllowed_;
  const bool radioAllowed_;
  const bool logRecorder_;
  const bool logExec_;
  const uint8_t fileNameFormat_;
  const uint8_t subdirMode_;
  const uint64_t sampleLimit_;
  std::string baseDir_;
  std::u16string script_;
  const std::u16string configFileName_;

  std::atomic<bool> enabled_;
  std::u16string talkerId_;  // protocol thread only

  // Recorder thread only.
  TZOLSoundWriterCommandPrepare talk_;
  uint8_t state_ = IDLE;
  std::string path_;
  std::u16string execErrorText_;
  TBufWriter writer_;
  uint32_t dataBytes_ = 0;
  uint64_t samples_ = 0;

  TWaiter2Socket waiter_{0};
  TZOLSoundWriterQueue queue_;
  TZOLSoundWriterDempher held_;
};
