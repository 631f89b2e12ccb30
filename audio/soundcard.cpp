/*
 * Carries the sound card interface over to PortAudio. Device lists come from a runtime object that
 * the card creates, drops and recreates; while it is absent, lookups answer -1. Open wraps the raw
 * PortAudio handle in a stream object, which from then on owns it and passes PortAudio's error
 * codes through unchanged.
 */
#include "audio/soundcard.h"

namespace {

// Owns the PortAudio handle; a null handle means it is already closed.
class TPaStream : public TAudioStream {
 public:
  TPaStream(PaStream* stream, bool input) : stream_(stream), input_(input) {}
  ~TPaStream() override {
    if (stream_ != nullptr) Pa_CloseStream(stream_);
  }
  int Start() override { return Pa_StartStream(stream_); }
  int Stop() override { return Pa_StopStream(stream_); }
  int Abort() override { return Pa_AbortStream(stream_); }
  int Close() override {
    const int err = Pa_CloseStream(stream_);
    // Cleared even when closing reported an error, so that the destructor does not close the same
    // handle a second time.
    stream_ = nullptr;
    return err;
  }
  int Read(int16_t* samples, unsigned long count) override {
    return Pa_ReadStream(stream_, samples, count);
  }
  int Write(const int16_t* samples, unsigned long count) override {
    return Pa_WriteStream(stream_, samples, count);
  }
  double Latency() override {
    const PaStreamInfo* info = PaGetStreamInfoChecked(stream_);
    return input_ ? info->inputLatency : info->outputLatency;
  }

 private:
  PaStream* stream_;
  bool input_;
};

}  // namespace

TPaSoundCard::TPaSoundCard(std::string stdErrFile)
    : stdErrFile_(std::move(stdErrFile)), rt_(std::make_unique<TZOLAudioRT>(stdErrFile_)) {}

void TPaSoundCard::Reinitialise() {
  rt_.reset();  // PortAudio must end before it starts again to see new devices
  rt_ = std::make_unique<TZOLAudioRT>(stdErrFile_);
}

void TPaSoundCard::EnumerateDevices() {
  // The runtime is missing after a restart that threw; if creating it throws again, rt_ stays
  // empty and the next call retries.
  if (!rt_)
    rt_ = std::make_unique<TZOLAudioRT>(stdErrFile_);
  else
    rt_->EnumerateDevices();
}

int32_t TPaSoundCard::LookupInput(std::u16string_view name) const {
  return rt_ ? LookupDevice(rt_->Inputs(), name, true) : -1;
}

int32_t TPaSoundCard::LookupOutput(std::u16string_view name) const {
  return rt_ ? LookupDevice(rt_->Outputs(), name, false) : -1;
}

double TPaSoundCard::DeviceLatency(int32_t device, bool input) const {
  const PaDeviceInfo* info = PaGetDeviceInfoChecked(device);
  return input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
}

std::unique_ptr<TAudioStream> TPaSoundCard::Open(int32_t device, bool input, int32_t rate,
                                                 unsigned long framesPerBuffer, double latency) {
  PaStreamParameters p{};
  p.device = device;
  p.channelCount = 1;
  p.sampleFormat = paInt16;
  p.suggestedLatency = latency;
  p.hostApiSpecificStreamInfo = nullptr;
  PaStream* stream = nullptr;
  // One direction pointer is null, which makes the stream input-only or output-only. The null
  // callback selects PortAudio's blocking read and write mode.
  PaOpenStreamChecked(stream, input ? &p : nullptr, input ? nullptr : &p, rate, framesPerBuffer,
                      paClipOff | paDitherOff, nullptr, nullptr);
  return std::make_unique<TPaStream>(stream, input);
}
