// Cost of the per-frame signal processing (one 40 ms frame = 320 samples at
// 8000 Hz) next to sox doing the same resampling and filtering on the same
// audio. Each of our benchmarks processes one frame per iteration; the sox
// ones run one sox process over 60 s of audio per iteration, and their
// "per_frame" counter spreads that whole-process time over its 1500 frames.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/agc.h"
#include "audio/dtmf.h"
#include "audio/highpass.h"
#include "audio/resampler.h"

namespace {

constexpr int kSeconds = 60;
constexpr int kFrames = kSeconds * 25;

// Speech-like test audio: a few tones with a slow wobble plus noise, 16-bit.
std::vector<int16_t> MakeAudio(int rate, int seconds) {
  std::vector<int16_t> s(static_cast<size_t>(rate) * seconds);
  uint32_t seed = 12345;
  for (size_t i = 0; i < s.size(); ++i) {
    const double t = double(i) / rate;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (int32_t(seed >> 16) - 32768) / 32768.0;
    const double v = 0.3 * std::sin(2 * M_PI * 440 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) +
                     0.15 * std::sin(2 * M_PI * 1250 * t) + 0.1 * std::sin(2 * M_PI * 60 * t) +
                     0.05 * noise;
    s[i] = static_cast<int16_t>(std::lrint(v * 32767));
  }
  return s;
}

// The same audio as raw files for sox, made once.
struct SoxFiles {
  std::string dir;
  bool ok = false;
  SoxFiles() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zol-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir = pattern;
    ok = Write(dir + "/card44100.raw", MakeAudio(44100, kSeconds)) &&
         Write(dir + "/card48000.raw", MakeAudio(48000, kSeconds)) &&
         Write(dir + "/voice8000.raw", MakeAudio(8000, kSeconds)) &&
         std::system("sox --version >/dev/null 2>&1") == 0;
  }
  ~SoxFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  static bool Write(const std::string& path, const std::vector<int16_t>& s) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(s.data()), std::streamsize(s.size() * 2));
    return bool(f);
  }
};

SoxFiles& Files() {
  static SoxFiles files;
  return files;
}

std::string Raw(int rate) {
  return "-t raw -r " + std::to_string(rate) + " -e signed-integer -b 16 -c 1 -L";
}

void RunSox(benchmark::State& state, const std::string& args) {
  if (!Files().ok) {
    state.SkipWithError("sox or the temporary files are not available");
    return;
  }
  const std::string command = "sox -D " + args + " >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(("sox failed: " + command).c_str());
      return;
    }
  }
  state.counters["per_frame"] =
      benchmark::Counter(kFrames, benchmark::Counter::kIsIterationInvariantRate |
                                      benchmark::Counter::kInvert);
}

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

// The whole capture chain of one frame as the client runs it by default:
// 44100 Hz card, SUPER quality, DTMF decoding, filter of order 40, AGC.
void BM_CaptureChain(benchmark::State& state) {
  const auto card = MakeAudio(44100, 2);
  TRateConverter c;
  c.Open(QUALITY_SUPER, 44100, true);
  TDtmfDecoder d;
  THPFData hpf;
  HpfInit(hpf, 40, 1.0f);
  TAgcSettings params{true, 90, 30.0f, 2, 50, 72.0f};
  TAgcState agc;
  AgcInit(agc, params);
  std::vector<int16_t> frame(320);
  std::string error;
  size_t n = 0;
  for (auto _ : state) {
    c.Capture({card.data() + (n++ % 50) * 1764, 1764}, frame, 1.0f, error);
    d.WriteI(frame.data(), 320);
    THpfBlock hb;
    hb.Input = frame.data();
    hb.Count = 320;
    HpfProcess(hpf, hb);
    TAgcBlock ab;
    ab.Input = frame.data();
    ab.Output = frame.data();
    ab.Count = 320;
    AgcProcess(ab, agc);
    benchmark::ClobberMemory();
  }
}

// --- sox on the same audio ---------------------------------------------------

void BM_SoxResampleCapture(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string quality = state.range(1) ? "-q" : "-h";
  RunSox(state, Raw(rate) + " " + Files().dir + "/card" + std::to_string(rate) + ".raw " + Raw(8000) +
                    " " + Files().dir + "/out.raw rate " + quality + " 8000");
}

void BM_SoxResamplePlay(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const std::string quality = state.range(1) ? "-q" : "-h";
  RunSox(state, Raw(8000) + " " + Files().dir + "/voice8000.raw " + Raw(rate) + " " + Files().dir +
                    "/out.raw rate " + quality + " " + std::to_string(rate));
}

void SoxResampleArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "quick"});
  for (int rate : {44100, 48000})
    for (int quick : {0, 1}) b->Args({rate, quick});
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
BENCHMARK(BM_CaptureChain);
BENCHMARK(BM_SoxResampleCapture)->Apply(SoxResampleArgs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxResamplePlay)->Apply(SoxResampleArgs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxHighPass)->ArgName("order")->Arg(40)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SoxCopy)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
