#pragma once
// Shared by the audio benchmarks: speech-like test audio, and sox running the
// same conversion on the same audio as the reference. The sox benchmarks run
// one sox process over 60 s of audio per iteration; their "per_frame" or
// "per_period" counter spreads that whole-process time over the frames or
// periods of the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace soxref {

inline constexpr int kSeconds = 60;
inline constexpr int kFrames = kSeconds * 25;

// A few tones with a slow wobble plus noise, 16-bit.
inline std::vector<int16_t> MakeAudio(int rate, int seconds) {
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

// The same audio as raw files for sox, made once per program.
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

inline SoxFiles& Files() {
  static SoxFiles files;
  return files;
}

inline std::string Raw(int rate) {
  return "-t raw -r " + std::to_string(rate) + " -e signed-integer -b 16 -c 1 -L";
}

// Runs "sox -D <args>" per iteration; `units` is how many frames or periods
// the file holds, for the per-unit counter named `counter`.
inline void RunSox(benchmark::State& state, const std::string& args, double units = kFrames,
                   const char* counter = "per_frame") {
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
  state.counters[counter] =
      benchmark::Counter(units, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace soxref
