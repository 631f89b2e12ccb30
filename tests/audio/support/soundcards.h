#pragma once
// Sound cards for the engine's tests.
// - TVirtualCard: points ALSA at tests/audio/alsa/zolcard.conf (the file PCM
//   "zolcard" over the null PCM) with its files in a fresh directory. Make
//   it before the process first initialises PortAudio.
// - TPacedSoundCard: wraps a card so that every read and write takes as long
//   as the audio it moves (the virtual card itself is not real time).
// - TFakeSoundCard: a scripted card whose streams record what is written,
//   feed given samples, return given errors and can block like a hung driver
//   (in a transfer, an abort, an open, a stream's start, the library's
//   restart or its device listing).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/soundcard.h"
#include "tests/audio/support/tools.h"

class TVirtualCard {
 public:
  // The file PCM sets its output file up again, from offset 0, whenever a
  // stream opens, and it writes a capture stream's samples there too: a
  // capture stream, or a second play stream, erases what kDevice played.
  static constexpr const char16_t* kDevice = u"ALSA:zolcard";
  // Captures from the same capture.raw, writing what it captures to /dev/null.
  static constexpr const char16_t* kMicDevice = u"ALSA:zolmic";
  // Plays like kDevice, but each play stream writes a file of its own
  // (keep.raw, keep.raw.0001, ...), so nothing played is lost.
  static constexpr const char16_t* kKeepDevice = u"ALSA:zolkeep";
  TVirtualCard();
  // Adds kMicDevice and kKeepDevice; before the process first initialises
  // PortAudio (ALSA reads its configuration once per process).
  void AddDevices();
  std::string PlayFile() const { return dir_.File("play.raw"); }
  std::string CaptureFile() const { return dir_.File("capture.raw"); }
  const TTempDir& Dir() const { return dir_; }
  // The play streams kKeepDevice has had so far.
  size_t KeptStreams() const;
  // What kKeepDevice played from stream `first` on, the streams in order.
  std::vector<int16_t> KeptPlayback(size_t first = 0) const;

 private:
  std::string KeptFile(size_t stream) const;
  TTempDir dir_;
};

class TPacedSoundCard : public TSoundCard {
 public:
  explicit TPacedSoundCard(std::unique_ptr<TSoundCard> inner) : inner_(std::move(inner)) {}
  void Reinitialise() override { inner_->Reinitialise(); }
  void EnumerateDevices() override { inner_->EnumerateDevices(); }
  int32_t InputDeviceCount() const override { return inner_->InputDeviceCount(); }
  int32_t OutputDeviceCount() const override { return inner_->OutputDeviceCount(); }
  int32_t LookupInput(std::u16string_view n) const override { return inner_->LookupInput(n); }
  int32_t LookupOutput(std::u16string_view n) const override { return inner_->LookupOutput(n); }
  double DeviceLatency(int32_t d, bool in) const override { return inner_->DeviceLatency(d, in); }
  std::unique_ptr<TAudioStream> Open(int32_t device, bool input, int32_t rate,
                                     unsigned long framesPerBuffer, double latency) override;
  std::string ErrorText(int code) const override { return inner_->ErrorText(code); }

 private:
  std::unique_ptr<TSoundCard> inner_;
};

// What a fake stream does on its next transfers; shared with the test.
struct TFakeCardScript {
  std::mutex lock;
  std::condition_variable changed;
  // Errors returned by the next reads/writes, in order (the samples move anyway).
  std::deque<int> errors;
  // Samples fed to reads (zeros after the end).
  std::vector<int16_t> capture;
  size_t capturePos = 0;
  // Everything written, and the sizes of every transfer.
  std::vector<int16_t> played;
  std::vector<unsigned long> transfers;
  unsigned long framesPerBuffer = 0;
  int opens = 0, closes = 0, aborts = 0;
  // Cards of this script not yet destroyed (an engine's card goes with its core).
  int cards = 0;
  // A transfer blocks while `hang` is set, until Abort() or Release();
  // transferHung is set while one waits there.
  bool hang = false;
  bool transferHung = false;
  // A read blocks once this many samples were captured, until the hold
  // point moves (notify `changed`), Abort() or Release(); heldRead is set
  // while a read waits there.
  size_t holdCaptureAt = SIZE_MAX;
  bool heldRead = false;
  bool openHang = false;  // Open blocks while set
  bool openHeld = false;  // an Open waits there
  bool startHang = false;  // a stream's Start blocks while set
  bool startHeld = false;  // a Start waits there
  // Abort blocks while set (before it ends a transfer); abortsHeld counts
  // the aborts waiting there.
  bool abortHang = false;
  int abortsHeld = 0;
  int openError = 0;      // Open throws this code's text once
  // Reinitialise and EnumerateDevices block while their flag is set (the
  // sound library hung in its restart or in listing the devices); the held
  // flag is set while a call waits there. reinits counts the restarts done.
  bool reinitHang = false, reinitHeld = false;
  bool enumerateHang = false, enumerateHeld = false;
  int reinits = 0;
  int reinitError = 0;    // Reinitialise throws this code's text once
  int startError = 0;
  double deviceLatency = 0.01;
  double streamLatency = 0.02;
  // Milliseconds each transfer sleeps (0: none).
  int transferMs = 2;
  void Release() {
    std::lock_guard<std::mutex> g(lock);
    hang = false;
    openHang = false;
    startHang = false;
    abortHang = false;
    reinitHang = false;
    enumerateHang = false;
    holdCaptureAt = SIZE_MAX;
    changed.notify_all();
  }
};

class TFakeSoundCard : public TSoundCard {
 public:
  // Devices are listed under these display names (index = position).
  TFakeSoundCard(std::shared_ptr<TFakeCardScript> script, std::vector<std::u16string> inputs,
                 std::vector<std::u16string> outputs)
      : script_(std::move(script)), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {
    std::lock_guard<std::mutex> g(script_->lock);
    ++script_->cards;
  }
  ~TFakeSoundCard() override {
    std::lock_guard<std::mutex> g(script_->lock);
    --script_->cards;
    script_->changed.notify_all();
  }
  TFakeSoundCard(const TFakeSoundCard&) = delete;
  TFakeSoundCard& operator=(const TFakeSoundCard&) = delete;
  void Reinitialise() override;
  void EnumerateDevices() override;
  int32_t InputDeviceCount() const override { return static_cast<int32_t>(inputs_.size()); }
  int32_t OutputDeviceCount() const override { return static_cast<int32_t>(outputs_.size()); }
  int32_t LookupInput(std::u16string_view n) const override;
  int32_t LookupOutput(std::u16string_view n) const override;
  double DeviceLatency(int32_t, bool) const override { return script_->deviceLatency; }
  std::unique_ptr<TAudioStream> Open(int32_t device, bool input, int32_t rate,
                                     unsigned long framesPerBuffer, double latency) override;
  std::string ErrorText(int code) const override { return PaErrorText(code); }

 private:
  std::shared_ptr<TFakeCardScript> script_;
  std::vector<std::u16string> inputs_, outputs_;
};
