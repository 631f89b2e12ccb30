#pragma once
// The audio engine's view of the sound card: device lists and lookups, and
// blocking mono 16-bit streams. TPaSoundCard is the real one (PortAudio
// through TZOLAudioRT); tests put a scripted card in its place to drive
// stream errors, glitches and drivers that hang.
// The engine calls a card from its chooser thread (device choice for the
// owner's mode requests) and from its own thread (device choice before a
// reopen, stream I/O), never both at once; TAudioStream::Abort is the one
// call that may come from another thread (the engine's aborter) while a Read
// or Write blocks.
#include <portaudio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "audio/paruntime.h"

class TAudioStream {
 public:
  virtual ~TAudioStream() = default;
  // PortAudio error codes (paNoError on success).
  virtual int Start() = 0;
  virtual int Stop() = 0;
  virtual int Abort() = 0;
  virtual int Close() = 0;
  // Blocks until count samples moved; paInputOverflowed / paOutputUnderflowed
  // mean they moved with a glitch.
  virtual int Read(int16_t* samples, unsigned long count) = 0;
  virtual int Write(const int16_t* samples, unsigned long count) = 0;
  // The stream's own latency in seconds (input or output side); throws
  // EPortAudioException "Invalid PA stream".
  virtual double Latency() = 0;
};

class TSoundCard {
 public:
  virtual ~TSoundCard() = default;
  // Ends and restarts the sound library so that new devices are seen.
  virtual void Reinitialise() = 0;
  virtual void EnumerateDevices() = 0;
  virtual int32_t InputDeviceCount() const = 0;
  virtual int32_t OutputDeviceCount() const = 0;
  // The lookup chain of LookupDevice: device index or -1.
  virtual int32_t LookupInput(std::u16string_view name) const = 0;
  virtual int32_t LookupOutput(std::u16string_view name) const = 0;
  // The device's suggested latency in seconds (low for input, high for
  // output); throws EPortAudioException "invalid device index".
  virtual double DeviceLatency(int32_t device, bool input) const = 0;
  // Opens a blocking stream of one 16-bit channel; throws EPortAudioException
  // with the texts of PaOpenStreamChecked.
  virtual std::unique_ptr<TAudioStream> Open(int32_t device, bool input, int32_t rate,
                                             unsigned long framesPerBuffer, double latency) = 0;
  virtual std::string ErrorText(int code) const = 0;
};

// The real card. Creating it initialises PortAudio (stdErrFile as for
// TZOLAudioRT); destroying it ends PortAudio, so every stream must be closed first.
class TPaSoundCard : public TSoundCard {
 public:
  explicit TPaSoundCard(std::string stdErrFile);
  // Ends PortAudio and starts it again. When the new start fails the card
  // lists no devices and the next enumeration tries again.
  void Reinitialise() override;
  void EnumerateDevices() override;
  int32_t InputDeviceCount() const override { return rt_ ? rt_->InputDeviceCount() : 0; }
  int32_t OutputDeviceCount() const override { return rt_ ? rt_->OutputDeviceCount() : 0; }
  int32_t LookupInput(std::u16string_view name) const override;
  int32_t LookupOutput(std::u16string_view name) const override;
  double DeviceLatency(int32_t device, bool input) const override;
  std::unique_ptr<TAudioStream> Open(int32_t device, bool input, int32_t rate,
                                     unsigned long framesPerBuffer, double latency) override;
  std::string ErrorText(int code) const override { return PaErrorText(code); }

 private:
  std::string stdErrFile_;
  std::unique_ptr<TZOLAudioRT> rt_;
};
