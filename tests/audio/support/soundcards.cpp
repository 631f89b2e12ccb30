#include "tests/audio/support/soundcards.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

TVirtualCard::TVirtualCard() {
  // The card's configuration sits in tests/audio/alsa, beside the data
  // folder whose full name the build gives (which need not exist; a compiler
  // cache may make __FILE__ relative to the build folder, which the tests
  // do not run in).
  std::string conf = ZOL_TEST_DATA;
  conf = conf.substr(0, conf.rfind('/')) + "/alsa/zolcard.conf";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
  setenv("ZOL_CARD_DIR", dir_.Path().c_str(), 1);
  WriteRaw16(CaptureFile(), std::vector<int16_t>(8000, 0));
}

void TVirtualCard::AddDevices() {
  const std::string conf = dir_.File("devices.conf");
  std::ofstream(conf) << "pcm.zolmic {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
                      << CaptureFile() << "\"\n  format \"raw\"\n  hint { show on description \"mic\" }\n}\n"
                      << "pcm.zolkeep {\n  type file\n  slave.pcm \"null\"\n  file \"" << KeptFile(0)
                      << "\"\n  truncate false\n  format \"raw\"\n  hint { show on description \"keep\" }\n}\n";
  setenv("ALSA_CONFIG_PATH", (std::string(getenv("ALSA_CONFIG_PATH")) + ":" + conf).c_str(), 1);
}

std::string TVirtualCard::KeptFile(size_t stream) const {
  // Without truncation the file PCM takes the first free name of these.
  if (stream == 0) return dir_.File("keep.raw");
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%04zu", stream);
  return dir_.File("keep.raw") + suffix;
}

size_t TVirtualCard::KeptStreams() const {
  size_t n = 0;
  while (std::filesystem::exists(KeptFile(n))) ++n;
  return n;
}

std::vector<int16_t> TVirtualCard::KeptPlayback(size_t first) const {
  std::vector<int16_t> all;
  for (size_t i = first; std::filesystem::exists(KeptFile(i)); ++i) {
    const std::vector<int16_t> one = ReadRaw16(KeptFile(i));
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

namespace {

// Blocks while hang is set, with held set meanwhile (the script's lock held by g).
void WaitAtGate(TFakeCardScript& s, std::unique_lock<std::mutex>& g, const bool& hang, bool& held) {
  if (!hang) return;
  held = true;
  s.changed.notify_all();
  s.changed.wait(g, [&] { return !hang; });
  held = false;
}

class TPacedStream : public TAudioStream {
 public:
  TPacedStream(std::unique_ptr<TAudioStream> inner, int32_t rate) : inner_(std::move(inner)), rate_(rate) {}
  int Start() override {
    start_ = std::chrono::steady_clock::now();
    moved_ = 0;
    return inner_->Start();
  }
  int Stop() override { return inner_->Stop(); }
  int Abort() override { return inner_->Abort(); }
  int Close() override { return inner_->Close(); }
  int Read(int16_t* s, unsigned long n) override { return Pace(inner_->Read(s, n), n); }
  int Write(const int16_t* s, unsigned long n) override { return Pace(inner_->Write(s, n), n); }
  double Latency() override { return inner_->Latency(); }

 private:
  int Pace(int result, unsigned long n) {
    moved_ += n;
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(moved_ * 1000000ull / rate_));
    return result;
  }
  std::unique_ptr<TAudioStream> inner_;
  uint64_t rate_;
  uint64_t moved_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class TFakeStream : public TAudioStream {
 public:
  TFakeStream(std::shared_ptr<TFakeCardScript> s, bool input) : s_(std::move(s)), input_(input) {}
  int Start() override {
    std::unique_lock<std::mutex> g(s_->lock);
    WaitAtGate(*s_, g, s_->startHang, s_->startHeld);
    return s_->startError;
  }
  int Stop() override { return paNoError; }
  int Abort() override {
    std::unique_lock<std::mutex> g(s_->lock);
    if (s_->abortHang) {
      ++s_->abortsHeld;
      s_->changed.notify_all();
      s_->changed.wait(g, [&] { return !s_->abortHang; });
      --s_->abortsHeld;
    }
    ++s_->aborts;
    aborted_ = true;
    s_->changed.notify_all();
    return paNoError;
  }
  int Close() override {
    std::lock_guard<std::mutex> g(s_->lock);
    ++s_->closes;
    return paNoError;
  }
  int Read(int16_t* samples, unsigned long n) override {
    const int err = Transfer(n);
    std::lock_guard<std::mutex> g(s_->lock);
    for (unsigned long i = 0; i < n; ++i)
      samples[i] = s_->capturePos < s_->capture.size() ? s_->capture[s_->capturePos++] : 0;
    return err;
  }
  int Write(const int16_t* samples, unsigned long n) override {
    const int err = Transfer(n);
    std::lock_guard<std::mutex> g(s_->lock);
    s_->played.insert(s_->played.end(), samples, samples + n);
    return err;
  }
  double Latency() override { return s_->streamLatency; }

 private:
  int Transfer(unsigned long n) {
    int ms;
    int err = paNoError;
    {
      std::unique_lock<std::mutex> g(s_->lock);
      const bool held = input_ && s_->capturePos >= s_->holdCaptureAt;
      const bool hung = s_->hang;
      if (held) s_->heldRead = true;
      if (hung) s_->transferHung = true;
      if (held || hung) s_->changed.notify_all();
      s_->changed.wait(g, [&] { return (!s_->hang && !(input_ && s_->capturePos >= s_->holdCaptureAt)) || aborted_; });
      if (held) s_->heldRead = false;
      if (hung) s_->transferHung = false;
      if (aborted_) return paUnanticipatedHostError;
      s_->transfers.push_back(n);
      if (!s_->errors.empty()) {
        err = s_->errors.front();
        s_->errors.pop_front();
      }
      ms = s_->transferMs;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return err;
  }
  std::shared_ptr<TFakeCardScript> s_;
  bool input_;
  bool aborted_ = false;
};

// Throws the text of a scripted error code once (then clears it).
void ThrowOnce(int& code) {
  if (code == 0) return;
  const int err = std::exchange(code, 0);
  throw EPortAudioException(PaErrorText(err));
}

int32_t Find(const std::vector<std::u16string>& names, std::u16string_view n) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == n) return static_cast<int32_t>(i);
  return -1;
}

}  // namespace

std::unique_ptr<TAudioStream> TPacedSoundCard::Open(int32_t device, bool input, int32_t rate,
                                                    unsigned long framesPerBuffer, double latency) {
  return std::make_unique<TPacedStream>(inner_->Open(device, input, rate, framesPerBuffer, latency), rate);
}

int32_t TFakeSoundCard::LookupInput(std::u16string_view n) const { return Find(inputs_, n); }
int32_t TFakeSoundCard::LookupOutput(std::u16string_view n) const { return Find(outputs_, n); }

void TFakeSoundCard::Reinitialise() {
  std::unique_lock<std::mutex> g(script_->lock);
  WaitAtGate(*script_, g, script_->reinitHang, script_->reinitHeld);
  ThrowOnce(script_->reinitError);
  ++script_->reinits;
  script_->changed.notify_all();
}

void TFakeSoundCard::EnumerateDevices() {
  std::unique_lock<std::mutex> g(script_->lock);
  WaitAtGate(*script_, g, script_->enumerateHang, script_->enumerateHeld);
}

std::unique_ptr<TAudioStream> TFakeSoundCard::Open(int32_t, bool input, int32_t,
                                                   unsigned long framesPerBuffer, double) {
  std::unique_lock<std::mutex> g(script_->lock);
  WaitAtGate(*script_, g, script_->openHang, script_->openHeld);
  ThrowOnce(script_->openError);
  ++script_->opens;
  script_->framesPerBuffer = framesPerBuffer;
  return std::make_unique<TFakeStream>(script_, input);
}

#if defined(__SANITIZE_ADDRESS__)
// Listing ALSA devices loads the plugin modules of the system's ALSA
// configuration (PulseAudio, JACK, encoders), some of which keep a few
// allocations for the life of the process and are unloaded before the leak
// check. The full unwinder records the ALSA frames above them, so that these
// library leaks can be told apart from ours.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libasound.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// The same listing starts PulseAudio's plugin, whose own threads use locks
// of an uninstrumented library; what ThreadSanitizer sees of them is not ours.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulse\nrace:libpulsecommon\nrace:libasound_module_pcm_pulse\nmutex:libpulse\n";
}
#endif
