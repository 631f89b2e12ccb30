// The local run modes on the sound card: device lists and sample rates.
#include <portaudio.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "app/run.h"
#include "audio/engine.h"
#include "audio/paruntime.h"
#include "base/pool.h"
#include "base/utf8.h"
#include "net/tick.h"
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

// Each section is printed only when its list has names, so a machine without inputs gets no empty
// [INPUT_AUDIO_DEVICES_LIST] heading. The names come out as InDevice= and OutDevice= entries
// framed by # lines, and they go through WriteLineUtf8 while the headings use WriteLine.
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
  // Input is checked first, then output. An empty name skips its direction, and a device that is
  // not found gets an error line without stopping the check of the other one.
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
    // The leading :: is needed: inside this method the plain name means the method itself, not the
    // global list of rates.
    for (const int32_t rate : ::CheckSampleRates) {
      PaStream* stream = nullptr;
      // The probe opens a mono 16-bit stream in one direction only and never starts it. With no
      // callback PortAudio opens it for blocking use. The buffer holds 1/25 second, so 8000 Hz
      // gives 320 frames.
      const PaError e = Pa_OpenStream(&stream, input ? &params : nullptr, input ? nullptr : &params, rate,
                                      static_cast<unsigned long>(rate / 25), paNoFlag, nullptr, nullptr);
      // A rate the device refuses is left out of the list. Nothing was opened then, so there is no
      // stream to close.
      if (e != paNoError) continue;
      Pa_CloseStream(stream);
      // Rates are right-aligned to five characters: 8000 becomes " 8000" and lines up with 48000.
      std::u16string text = IntToStrW(rate);
      while (text.size() < 5) text.insert(text.begin(), u' ');
      WriteLine(u" " + text);
    }
  }
}

namespace {

void SleepMs(uint32_t ms) noexcept {
  // For example 1500 ms becomes 1 second and 500000000 nanoseconds, which keeps the nanosecond
  // part below one second as nanosleep requires. A signal leaves the remaining time in ts, so the
  // loop sleeps only the rest.
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t ElapsedSince(uint32_t start) { return TickDiff(start, GetTickMs()); }

}  // namespace

void TZOLRun::RunAudioSpeedCfg(const TZOLAudioParams& audio) {
  uint32_t t = GetTickMs();
  auto rt = std::make_unique<TZOLAudioRT>("");
  WriteLine(u"Audio engine init time (ms): " + Int64ToStrW(ElapsedSince(t)));
  // The reinit time covers both tearing down the first runtime and building the second. That one
  // is dropped as well before the engine below is created.
  t = GetTickMs();
  rt.reset();
  rt = std::make_unique<TZOLAudioRT>("");
  WriteLine(u"Audio engine reinit time (ms): " + Int64ToStrW(ElapsedSince(t)));
  rt.reset();

  // The engine reports on its own thread; its texts wait here for the main thread.
  std::mutex lock;
  std::vector<std::u16string> texts;
  std::atomic<bool> streamOpen{false};
  auto keep = [&](std::u16string text) {
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(std::move(text));
  };
  // The texts are swapped out under the lock and written after it is released, so slow output
  // never holds up the thread that calls keep.
  auto flush = [&] {
    std::vector<std::u16string> now;
    {
      std::lock_guard<std::mutex> guard(lock);
      now.swap(texts);
    }
    for (const auto& text : now) WriteLine(text);
  };
  TZxPoolBuffers pool(1281, 100);
  {
    // The engine lives in an inner block, declared after the pool, the lock and the texts its
    // handlers use, so it is destroyed before them.
    TZOLAudioPA engine(AUDIO_OPTION_NO_DTMF, "", pool, audio);
    TZOLAudioEvents& e = engine.Events();
    e.OnError = [&](const std::string& text) { keep(u"ERROR: " + DecodeUtf8(text)); };
    e.OnWarning = [&](const std::string& text) { keep(u"WARNING: " + DecodeUtf8(text)); };
    e.OnCapture = [](uint32_t, uint8_t) {};
    e.OnPlay = [](uint32_t, uint8_t) {};
    e.OnIdleTick = [] {};
    e.OnNotResponding = [] {};
    e.OnPoolUnderflow = [&] { keep(u"WARNING: Audio underflow"); };
    e.OnStreamOpened = [&](bool, uint8_t) { streamOpen = true; };
    e.OnStreamClosed = [&](uint8_t) { streamOpen = false; };
    engine.Start();
    while (!engine.Running()) SleepMs(20);

    t = GetTickMs();
    engine.CaptStartBack();
    const uint32_t captStart = ElapsedSince(t);
    // Success is sampled before CaptStop, because closing the stream sets streamOpen back to
    // false. The times are printed only for a capture that really ran.
    const bool captured = engine.Mode() == AUDIO_MODE_CAPT_BACK && !engine.DeviceFailed() && streamOpen;
    t = GetTickMs();
    engine.CaptStop();
    const uint32_t captStop = ElapsedSince(t);
    // Warnings and errors kept during the measurement come out before its result lines, and
    // outside the timed calls.
    flush();
    if (captured) {
      WriteLine(u"Capture device name: " + audio.InDevice);
      WriteLine(u" Capture start time (ms): " + Int64ToStrW(captStart));
      WriteLine(u" Capture stop time (ms): " + Int64ToStrW(captStop));
    }
    SleepMs(10);
    t = GetTickMs();
    engine.PlayStart(0, 0, true);
    const uint32_t playStart = ElapsedSince(t);
    const bool played = engine.Mode() == AUDIO_MODE_PLAY && streamOpen;
    t = GetTickMs();
    engine.PlayStop();
    const uint32_t playStop = ElapsedSince(t);
    flush();
    if (played) {
      WriteLine(u"Playback device name: " + audio.OutDevice);
      WriteLine(u" Playback start time (ms): " + Int64ToStrW(playStart));
      WriteLine(u" Playback stop time (ms): " + Int64ToStrW(playStop));
    }
    engine.TerminateAndWake();
    while (!engine.Finished()) SleepMs(10);
  }
  // Prints what the engine reported while it was ending, now that it is gone and can add nothing
  // more.
  flush();
}
