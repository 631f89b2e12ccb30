// Cost of the per-frame signal processing (one 40 ms frame = 320 samples at
// 8000 Hz) next to sox doing the same resampling and filtering on the same
// audio. Each of our benchmarks processes one frame per iteration (the
// capture chain one period of two frames); the sox ones run one sox process
// over 60 s of audio per iteration, and their "per_frame" counter spreads
// that whole-process time over its 1500 frames.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/agc.h"
#include "audio/dtmf.h"
#include "audio/highpass.h"
#include "audio/resampler.h"
#include "soxref.h"

namespace {

using soxref::Files;
using soxref::MakeAudio;
using soxref::Raw;
using soxref::RunSox;

// --- ours ------------------------------------------------------------------

void BM_ResampleCapture(benchmark::State& state) {
  const auto quality = static_cast<uint8_t>(state.range(0));
  const auto rate = static_cast<int32_t>(state.range(1));
  const auto card = MakeAudio(rate, 2);
  const size_t period = size_t(rate / 25);
  TRateConverter c;
  c.Open(quality, rate, true);
  std::vector<int16_t> out(320);
  std::string error;
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % 50) * period;
    benchmark::DoNotOptimize(c.Capture({card.data() + at, period}, out, 1.0f, error));
    benchmark::ClobberMemory();
  }
}

void BM_ResamplePlay(benchmark::State& state) {
  const auto quality = static_cast<uint8_t>(state.range(0));
  const auto rate = static_cast<int32_t>(state.range(1));
  const auto voice = MakeAudio(8000, 2);
  TRateConverter c;
  c.Open(quality, rate, false);
  std::vector<int16_t> out(size_t(rate / 25));
  std::string error;
  size_t frame = 0;
  for (auto _ : state) {
    const size_t at = (frame++ % 50) * 320;
    benchmark::DoNotOptimize(c.Play({voice.data() + at, 320}, out, error));
    benchmark::ClobberMemory();
  }
}

void ResampleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"quality", "rate"});
  for (int rate : {44100, 48000})
    for (int q = 0; q <= 4; ++q) b->Args({q, rate});
}

void BM_HighPass(benchmark::State& state) {
  const auto voice = MakeAudio(8000, 2);
  THPFData hpf;
  HpfInit(hpf, static_cast<int32_t>(state.range(0)), 1.0f);
  std::vector<int16_t> frame(320);
  size_t n = 0;
  for (auto _ : state) {
    std::copy_n(voice.data() + (n++ % 50) * 320, 320, frame.data());
    THpfBlock block;
    block.Input = frame.data();
    block.Count = 320;
    HpfProcess(hpf, block);
    benchmark::ClobberMemory();
  }
}

void BM_Agc(benchmark::State& state) {
  const auto voice = MakeAudio(8000, 2);
  TAgcSettings params{true, 90, 30.0f, 2, 50, 72.0f};
  params.Mode = static_cast<int32_t>(state.range(0));
  TAgcState agc;
  AgcInit(agc, params);
  std::vector<int16_t> frame(320);
  size_t n = 0;
  for (auto _ : state) {
    std::copy_n(voice.data() + (n++ % 50) * 320, 320, frame.data());
    TAgcBlock block;
    block.Input = frame.data();
    block.Output = frame.data();
    block.Count = 320;
    AgcProcess(block, agc);
    benchmark::ClobberMemory();
  }
}

void BM_Dtmf(benchmark::State& state) {
  const auto voice = MakeAudio(8000, 2);
  TDtmfDecoder d;
  d.LevelThreshold = 800;
  int digits = 0;
  d.OnDigit = [&](char, float) { ++digits; };
  size_t n = 0;
  for (auto _ : state) {
    d.WriteI(voice.data() + (n++ % 50) * 320, 320);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(digits);
}

// The capture chain of one period as the client runs it: a 44100 Hz card,
// SUPER quality, factor 2 (3528 card samples -> 640 samples, two frames per
// iteration). With the default settings ("extras" 0) that is all: the
// high-pass filter, the gain control and DTMF decoding are off. With
// "extras" 1 DTMF decoding, the filter of order 40 and AGC run on both frames.
void BM_CaptureChain(benchmark::State& state) {
  const bool extras = state.range(0) != 0;
  constexpr size_t kCardPeriod = 3528;
  const auto card = MakeAudio(44100, 2);
  TRateConverter c;
  c.Open(QUALITY_SUPER, 44100, true);
  TDtmfDecoder d;
  THPFData hpf;
  HpfInit(hpf, 40, 1.0f);
  TAgcSettings params{true, 90, 30.0f, 2, 50, 72.0f};
  TAgcState agc;
  AgcInit(agc, params);
  std::vector<int16_t> period(640);
  std::string error;
  size_t n = 0;
  for (auto _ : state) {
    c.Capture({card.data() + (n++ % 25) * kCardPeriod, kCardPeriod}, period, 1.0f, error);
    if (extras) {
      for (int f = 0; f < 2; ++f) {
        int16_t* frame = period.data() + f * 320;
        d.WriteI(frame, 320);
        THpfBlock hb;
        hb.Input = frame;
        hb.Count = 320;
        HpfProcess(hpf, hb);
        TAgcBlock ab;
        ab.Input = frame;
        ab.Output = frame;
        ab.Count = 320;
        AgcProcess(ab, agc);
      }
    }
    benchmark::ClobberMemory();
  }
}

// --- sox on the same audio ---------------------------------------------------

// sox's qualities paired with ours: MEDIUM with "-m", SUPER with "-v".
std::string SoxQuality(int64_t quality) { return quality == QUALITY_SUPER ? "-v" : "-m"; }

void BM_SoxResampleCapture(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string quality = SoxQuality(state.range(1));
  RunSox(state, Raw(rate) + " " + Files().dir + "/card" + std::to_string(rate) + ".raw " + Raw(8000) +
                    " " + Files().dir + "/out.raw rate " + quality + " 8000");
}

void BM_SoxResamplePlay(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string quality = SoxQuality(state.range(1));
  RunSox(state, Raw(8000) + " " + Files().dir + "/voice8000.raw " + Raw(rate) + " " + Files().dir +
                    "/out.raw rate " + quality + " " + std::to_string(rate));
}

void SoxResampleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "quality"});
  for (int rate : {44100, 48000})
    for (int quality : {QUALITY_MEDIUM, QUALITY_SUPER}) b->Args({rate, quality});
}

void BM_SoxHighPass(benchmark::State& state) {
  const int sections = static_cast<int>(state.range(0)) / 2;
  std::string effects;
  for (int i = 0; i < sections; ++i)
    effects += " highpass 300 " + std::to_string(1.0 / (2.0 * std::sin(M_PI * (2.0 * i + 1) /
                                                                       (4.0 * sections)))) + "q";
  RunSox(state, Raw(8000) + " " + Files().dir + "/voice8000.raw " + Raw(8000) + " " + Files().dir +
                    "/out.raw" + effects);
}

// sox doing nothing but copying the same file: its start-up and I/O floor.
void BM_SoxCopy(benchmark::State& state) {
  RunSox(state, Raw(8000) + " " + Files().dir + "/voice8000.raw " + Raw(8000) + " " + Files().dir +
                    "/out.raw");
}

}  // namespace

BENCHMARK(BM_ResampleCapture)->Apply(ResampleArgs);
BENCHMARK(BM_ResamplePlay)->Apply(ResampleArgs);
BENCHMARK(BM_HighPass)->ArgName("order")->Arg(40)->Arg(10);
BENCHMARK(BM_Agc)->ArgName("mode")->Arg(0)->Arg(2);
BENCHMARK(BM_Dtmf);
BENCHMARK(BM_CaptureChain)->ArgName("extras")->Arg(0)->Arg(1);
BENCHMARK(BM_SoxResampleCapture)->Apply(SoxResampleArgs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxResamplePlay)->Apply(SoxResampleArgs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxHighPass)->ArgName("order")->Arg(40)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
