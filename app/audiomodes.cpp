// The local run modes on the sound card: device lists and sample rates.
#include <portaudio.h>

#include "app/run.h"
#include "audio/paruntime.h"
#include "base/numbers.h"
#include "client/records.h"

void TZOLRun::ListAudioDevices() {
  TZOLAudioRT rt("");
  WriteLine(u"[AUDIO INPUT DEVICES]");
  for (const auto& name : rt.GetInputDeviceNames()) WriteLine(name);
  WriteLine(u"");
  WriteLine(u"[AUDIO OUTPUT DEVICES]");
  for (const auto& name : rt.GetOutputDeviceNames()) WriteLine(name);
}

void TZOLRun::ListInputDevices() {
  TZOLAudioRT rt("");
  for (const auto& name : rt.GetInputDeviceNames()) WriteLine(name);
}

void TZOLRun::ListOutputDevices() {
  TZOLAudioRT rt("");
  for (const auto& name : rt.GetOutputDeviceNames()) WriteLine(name);
}

void TZOLRun::ListAudioConfig() {
  TZOLAudioRT rt("");
  const auto inputs = rt.GetInputDeviceNames();
  const auto outputs = rt.GetOutputDeviceNames();
  if (!inputs.empty()) {
    WriteLine(u"#");
    WriteLine(u"#");
    WriteLine(u"[INPUT_AUDIO_DEVICES_LIST]");
    for (const auto& name : inputs) WriteLineUtf8(u"InDevice=" + name);
    WriteLine(u"#");
  }
  if (!outputs.empty()) {
    WriteLine(u"#");
    WriteLine(u"#");
    WriteLine(u"[OUTPUT_AUDIO_DEVICES_LIST]");
    for (const auto& name : outputs) WriteLineUtf8(u"OutDevice=" + name);
    WriteLine(u"#");
  }
}

void TZOLRun::CheckSampleRates(const std::u16string& inputName, const std::u16string& outputName) {
  if (inputName.empty() && outputName.empty()) return;
  TZOLAudioRT rt("");
  for (const bool input : {true, false}) {
    const std::u16string& name = input ? inputName : outputName;
    if (name.empty()) continue;
    const int32_t device = input ? rt.FindInputDevice(name) : rt.FindOutputDevice(name);
    if (device < 0) {
      WriteLine(std::u16string(input ? u"ERROR: Input" : u"ERROR: Output") + u" audio device not found: " + name);
      continue;
    }
    WriteLine(std::u16string(input ? u"Input" : u"Output") + u" sample rates for: " + name);
    PaStreamParameters params = {};
    params.device = device;
    params.channelCount = 1;
    params.sampleFormat = paInt16;
    params.suggestedLatency = 0;
    params.hostApiSpecificStreamInfo = nullptr;
    for (const int32_t rate : ::CheckSampleRates) {
      PaStream* stream = nullptr;
      const PaError e = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params, rate,
                                      static_cast<unsigned long>(rate / 25), paNoFlag, nullptr, nullptr);
      if (e != paNoError) continue;
      Pa_CloseStream(stream);
      std::u16string text = IntToStrW(rate);
      while (text.size() < 5) text.insert(text.begin(), u' ');
      WriteLine(u" " + text);
    }
  }
}
