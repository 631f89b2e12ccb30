// The audio engine's cost per period (factor 2: 80 ms, two frames) for play
// and capture at 44100 and 48000 Hz, at the default quality (SUPER) and at
// LOW, on a card that neither blocks nor copies. The engine thread's own CPU
// time per period ("engine_us") is split into the converter library's time
// for the same conversion ("lib_us", the library called directly on the same
// sizes) and the rest ("ours_us": copies, sample-format conversions, gain,
// queue and pool handling, locking, events), with "ours_pct" = ours / lib.
// sox converting the same audio at the paired quality (SUPER: "-v", LOW:
// "-q") is the reference, as whole-process time per period.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include "audio/engine.h"
#include "audio/resampler.h"
#include "soxref.h"

namespace {

using soxref::MakeAudio;

constexpr int kFactor = 2;
constexpr int kFirst = 50;   // periods left out while the engine settles
constexpr int kMeasured = 400;
constexpr int kBlock = 10;  // periods per measured block

// The lower decile of the per-period averages of the blocks: what a period
// costs when the other work on a shared machine leaves the core alone.
double LowBlockNs(const std::vector<int64_t>& stamps) {
  std::vector<double> blocks;
  for (size_t i = 0; i + kBlock < stamps.size(); i += kBlock)
    blocks.push_back(double(stamps[i + kBlock] - stamps[i]) / kBlock);
  std::sort(blocks.begin(), blocks.end());
  return blocks[blocks.size() / 10];
}

int64_t ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What one reading of the thread's CPU clock adds to an interval (a system
// call): taken away from both the engine's and the library's time.
double ClockCostNs() {
  static const double cost = [] {
    std::vector<int64_t> stamps;
    for (int i = 0; i <= 2000; ++i) stamps.push_back(ThreadCpuNs());
    std::vector<double> d;
    for (size_t i = 1; i < stamps.size(); ++i) d.push_back(double(stamps[i] - stamps[i - 1]));
    std::sort(d.begin(), d.end());
    return d[d.size() / 2];
  }();
  return cost;
}

// Per transfer on the engine thread: a stamp of its CPU clock, the library
// doing one period's conversion on the same sizes, and a second stamp. The
// engine's own time of a period runs from one transfer's second stamp to the
// next one's first; interleaving both on one thread keeps the comparison fair
// on a busy machine.
struct TStamps {
  std::function<void()> libWork;  // set before the engine starts
  std::atomic<uint32_t> count{0};
  std::array<int64_t, 4096> start{}, end{};
  void Stamp() {
    const uint32_t n = count.load(std::memory_order_relaxed) % start.size();
    start[n] = ThreadCpuNs();
    if (libWork) libWork();
    end[n] = ThreadCpuNs();
    count.fetch_add(1, std::memory_order_release);
  }
  // Median per-period engine and library time over the measured periods after `from`.
  void PerPeriodNs(uint32_t from, double& engineNs, double& libNs) const {
    std::vector<int64_t> engine{0}, lib{0};
    for (uint32_t i = from + kFirst; i < from + kFirst + kMeasured; ++i) {
      const size_t k = i % start.size(), next = (i + 1) % start.size();
      engine.push_back(engine.back() + (start[next] - end[k]));
      lib.push_back(lib.back() + (end[k] - start[k]));
    }
    engineNs = LowBlockNs(engine) - ClockCostNs();
    libNs = LowBlockNs(lib) - ClockCostNs();
  }
  void WaitFor(uint32_t n) const {
    while (count.load(std::memory_order_acquire) < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
};

class TNullStream : public TAudioStream {
 public:
  explicit TNullStream(TStamps& s) : s_(s) {}
  int Start() override { return paNoError; }
  int Stop() override { return paNoError; }
  int Abort() override { return paNoError; }
  int Close() override { return paNoError; }
  int Read(int16_t*, unsigned long) override {
    s_.Stamp();
    return paNoError;
  }
  int Write(const int16_t*, unsigned long) override {
    s_.Stamp();
    return paNoError;
  }
  double Latency() override { return 0; }

 private:
  TStamps& s_;
};

class TNullCard : public TSoundCard {
 public:
  explicit TNullCard(TStamps& s) : s_(s) {}
  void Reinitialise() override {}
  void EnumerateDevices() override {}
  int32_t InputDeviceCount() const override { return 1; }
  int32_t OutputDeviceCount() const override { return 1; }
  int32_t LookupInput(std::u16string_view) const override { return 0; }
  int32_t LookupOutput(std::u16string_view) const override { return 0; }
  double DeviceLatency(int32_t, bool) const override { return 0; }
  std::unique_ptr<TAudioStream> Open(int32_t, bool, int32_t, unsigned long, double) override {
    return std::make_unique<TNullStream>(s_);
  }
  std::string ErrorText(int code) const override { return PaErrorText(code); }

 private:
  TStamps& s_;
};

// The converter library alone converting one period of the same sizes.
class TLibraryWork {
 public:
  TLibraryWork(uint8_t quality, int32_t rate, bool capture)
      : in_(size_t(capture ? CardSamplesPerPeriod(rate, kFactor) : 320 * kFactor)),
        out_(size_t(capture ? 320 * kFactor : CardSamplesPerPeriod(rate, kFactor))),
        ratio_(capture ? 8000.0 / rate : rate / 8000.0) {
    const auto audio = MakeAudio(capture ? rate : 8000, 1);
    input_.resize(audio.size());
    output_.resize(out_ + 64);
    const TResampleQualityRec& q = ResampleQualityTable[quality];
    if (q.kind == CONVERTER_BANDLIMITED) {
      for (size_t i = 0; i < audio.size(); ++i) input_[i] = audio[i];
      BandLimited::resample_open(q.param, ratio_, ratio_, handle_);
    } else {
      src_short_to_float_array(audio.data(), input_.data(), int(audio.size()));
      int err = 0;
      src_ = src_new(q.param, 1, &err);
    }
  }
  ~TLibraryWork() {
    if (handle_ != nullptr) BandLimited::resample_close(handle_);
    SrcFree(src_);
  }
  void Period() {
    const float* at = input_.data() + (period_++ % (input_.size() / in_)) * in_;
    if (handle_ != nullptr) {
      int32_t used = 0, status = 0;
      BandLimited::resample_process(handle_, ratio_, at, int32_t(in_), 0, used, output_.data(), int32_t(out_), status);
    } else {
      SRC_DATA d{at, output_.data(), long(in_), long(out_), 0, 0, 0, ratio_};
      src_process(src_, &d);
    }
    benchmark::DoNotOptimize(output_.data());
  }

 private:
  size_t in_, out_;
  double ratio_;
  std::vector<float> input_, output_;
  BandLimited::THandle* handle_ = nullptr;
  SRC_STATE* src_ = nullptr;
  size_t period_ = 0;
};

TZOLAudioParams Params(uint8_t quality, int32_t rate) {
  TZOLAudioParams p;
  p.InDevice = p.OutDevice = u"null";
  p.InSampleRate = p.OutSampleRate = rate;
  p.InQuality = p.OutQuality = quality;
  p.InFactor = p.OutFactor = kFactor;
  p.InGainK = 1.0f;
  p.InPreCapturedTime = p.OutBufferLimitTime = -1;
  p.InDtmfSilenceThreshold = p.InDtmfQualityThreshold = p.InDtmfFactor = -1;
  return p;
}

void Wire(TZOLAudioPA& engine) {
  auto& e = engine.Events();
  e.OnError = e.OnWarning = [](const std::string&) {};
  e.OnCapture = e.OnPlay = [](uint32_t, uint8_t) {};
  e.OnIdleTick = e.OnNotResponding = [] {};
}

// One engine on the null card with the library work beside it, started.
struct TEngineRig {
  TStamps stamps;
  TLibraryWork lib;
  TZxPoolBuffers pool{1281, 750};
  TZOLAudioPA engine;
  double engineNs = 0, libNs = 0;

  TEngineRig(benchmark::State& state, bool capture)
      : lib(uint8_t(state.range(0)), int32_t(state.range(1)), capture),
        engine(0, "", pool, Params(uint8_t(state.range(0)), int32_t(state.range(1))),
               [this](const std::string&) { return std::make_unique<TNullCard>(stamps); }) {
    stamps.libWork = [this] { lib.Period(); };
    Wire(engine);
    engine.Start();
  }
  // Waits for the measured periods after `base` and books them.
  void Measure(benchmark::State& state, uint32_t base) {
    stamps.WaitFor(base + kFirst + kMeasured + 1);
    stamps.PerPeriodNs(base, engineNs, libNs);
    state.SetIterationTime(engineNs * 1e-9);
  }
  void Report(benchmark::State& state) const {
    // The engine's own time still holds its converter; ours is the rest.
    state.counters["engine_us"] = engineNs / 1000;
    state.counters["lib_us"] = libNs / 1000;
    state.counters["ours_us"] = (engineNs - libNs) / 1000;
    state.counters["ours_pct"] = 100 * (engineNs - libNs) / libNs;
    state.counters["clock_ns"] = ClockCostNs();
  }
};

void BM_EnginePlay(benchmark::State& state) {
  TEngineRig rig(state, false);
  rig.engine.PlayStart(0, 0, false);  // no queue limit
  const auto voice = MakeAudio(8000, 30);
  constexpr int kFrames = 2 * (kFirst + kMeasured) + 40;
  for (auto _ : state) {
    void* frames[kFrames];
    const int32_t n = rig.pool.FreeList().PopMany(frames, kFrames);
    for (int32_t i = 0; i < n; ++i) std::copy_n(voice.data() + size_t(i) * 320, 320, static_cast<int16_t*>(frames[i]));
    const uint32_t base = rig.stamps.count.load();
    rig.engine.PlayPCMArray(frames, n);
    rig.Measure(state, base);
    while (rig.engine.QueuedFrames() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rig.engine.PlayStop();
  rig.Report(state);
}

void BM_EngineCapture(benchmark::State& state) {
  TEngineRig rig(state, true);
  rig.engine.CaptStartBack();
  for (auto _ : state) rig.Measure(state, rig.stamps.count.load());
  rig.engine.CaptStop();
  rig.Report(state);
}

void EngineArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"quality", "rate"});
  for (int q : {QUALITY_SUPER, QUALITY_LOW})
    for (int rate : {44100, 48000}) b->Args({q, rate});
  b->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);
}

// sox: 60 s of audio = 750 periods of 80 ms.
std::string SoxQuality(int64_t quality) { return quality == QUALITY_SUPER ? "-v" : "-q"; }

void BM_SoxPlay(benchmark::State& state) {
  const int rate = int(state.range(1));
  soxref::RunSox(state,
                 soxref::Raw(8000) + " " + soxref::Files().dir + "/voice8000.raw " + soxref::Raw(rate) + " " +
                     soxref::Files().dir + "/out.raw rate " + SoxQuality(state.range(0)) + " " + std::to_string(rate),
                 soxref::kSeconds * 25.0 / kFactor, "per_period");
}

void BM_SoxCapture(benchmark::State& state) {
  const int rate = int(state.range(1));
  soxref::RunSox(state,
                 soxref::Raw(rate) + " " + soxref::Files().dir + "/card" + std::to_string(rate) + ".raw " +
                     soxref::Raw(8000) + " " + soxref::Files().dir + "/out.raw rate " + SoxQuality(state.range(0)) +
                     " 8000",
                 soxref::kSeconds * 25.0 / kFactor, "per_period");
}

void SoxArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"quality", "rate"});
  for (int q : {QUALITY_SUPER, QUALITY_LOW})
    for (int rate : {44100, 48000}) b->Args({q, rate});
  b->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_EnginePlay)->Apply(EngineArgs);
BENCHMARK(BM_EngineCapture)->Apply(EngineArgs);
BENCHMARK(BM_SoxPlay)->Apply(SoxArgs);
BENCHMARK(BM_SoxCapture)->Apply(SoxArgs);
