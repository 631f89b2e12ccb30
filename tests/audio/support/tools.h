#pragma once
// Test helpers: a temporary directory, running the reference tools (sox,
// multimon-ng, espeak-ng) and reading and writing raw 16-bit mono audio.
// A tool that cannot run throws, so the test fails instead of skipping.
#include <cstdint>
#include <string>
#include <vector>

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a shell command; returns its standard output and error, throws
// std::runtime_error when it does not exit with 0.
std::string RunTool(const std::string& command);

std::vector<int16_t> ReadRaw16(const std::string& path);
void WriteRaw16(const std::string& path, const std::vector<int16_t>& samples);

// Raw 16-bit signed mono samples at `rate` made by "sox -n ... <effects>",
// e.g. SoxSynth(dir, 8000, "synth 0.1 sine 697 sine 1209").
std::vector<int16_t> SoxSynth(const TTempDir& dir, int rate, const std::string& effects);
// The samples run through "sox <in> <out> <effects>" from inRate to outRate,
// without dither.
std::vector<int16_t> SoxProcess(const TTempDir& dir, const std::vector<int16_t>& in, int inRate,
                                int outRate, const std::string& effects);

// Measurements of a steady signal.
double Rms(const int16_t* samples, size_t count);
// Frequency from interpolated rising zero crossings.
double ZeroCrossingFrequency(const int16_t* samples, size_t count, int rate);
// Signal-to-residual ratio in dB after a least-squares fit of a sine of freq
// (with offset): catches clicks, gaps and distortion that RMS alone misses.
double SineSnrDb(const int16_t* samples, size_t count, int rate, double freq);
