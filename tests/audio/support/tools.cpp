/*
 * Builds shell commands for outside tools, passes audio through headerless 16-bit little-endian
 * mono files, and measures the samples that come back. SoxSynth and SoxProcess put a command
 * together, hand it to RunTool and load the result with ReadRaw16. Their files have fixed names
 * inside the caller's TTempDir, so a later call with the same directory overwrites the earlier
 * one's files.
 */
#include "tools.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

TTempDir::TTempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string; path_ is set
  // only once the directory exists.
  std::string pattern = (std::filesystem::temp_directory_path() / "zol-audio-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TTempDir::~TTempDir() {
  // The error_code overload reports failure without throwing, as this runs in a destructor; the
  // result is ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string RunTool(const std::string& command) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  // The output is read to its end first, so the child cannot stay blocked on a full pipe. pclose
  // returns a wait status, not the exit code: on Linux, exit code 2 shows as 512 in the message.
  const int status = pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("tool failed (" + std::to_string(status) + "): " + command + "\n" +
                             output);
  return output;
}

std::vector<int16_t> ReadRaw16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // An odd last byte is dropped: 5 bytes give 2 samples.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  return samples;
}

void WriteRaw16(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream f(path, std::ios::binary);
  for (int16_t s : samples) {
    const auto u = static_cast<uint16_t>(s);
    f.put(static_cast<char>(u & 0xFF));
    f.put(static_cast<char>(u >> 8));
  }
  if (!f) throw std::runtime_error("cannot write " + path);
}

static std::string RawFormat(int rate) {
  return "-t raw -r " + std::to_string(rate) + " -e signed-integer -b 16 -c 1 -L";
}

std::vector<int16_t> SoxSynth(const TTempDir& dir, int rate, const std::string& effects) {
  const std::string out = dir.File("synth.raw");
  // -R makes sox's random numbers repeatable and -D turns dither off, so equal arguments give
  // equal samples.
  RunTool("sox -R -D -r " + std::to_string(rate) + " -n " + RawFormat(rate) + " " + out + " " +
          effects);
  return ReadRaw16(out);
}

std::vector<int16_t> SoxProcess(const TTempDir& dir, const std::vector<int16_t>& in, int inRate,
                                int outRate, const std::string& effects) {
  const std::string src = dir.File("in.raw");
  const std::string dst = dir.File("out.raw");
  WriteRaw16(src, in);
  RunTool("sox -R -D " + RawFormat(inRate) + " " + src + " " + RawFormat(outRate) + " " + dst + " " +
          effects);
  return ReadRaw16(dst);
}

double Rms(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return count ? std::sqrt(sum / count) : 0.0;
}

double ZeroCrossingFrequency(const int16_t* samples, size_t count, int rate) {
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < count; ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      // Samples -100 and 300 at positions 0 and 1 give 0 + 100/400 = 0.25. The first crossing only
      // starts the measure, so crossings counts whole periods and a single one yields 0.
      const double t = (i - 1) + double(-samples[i - 1]) / (samples[i] - samples[i - 1]);
      if (first < 0) first = t;
      else ++crossings;
      last = t;
    }
  }
  if (crossings == 0) return 0;
  return crossings * rate / (last - first);
}

double SineSnrDb(const int16_t* samples, size_t count, int rate, double freq) {
  // Normal equations for a*sin + b*cos + c.
  double m[3][4] = {};
  for (size_t i = 0; i < count; ++i) {
    const double w = 2 * M_PI * freq * double(i) / rate;
    const double basis[3] = {std::sin(w), std::cos(w), 1.0};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) m[r][c] += basis[r] * basis[c];
      m[r][3] += basis[r] * samples[i];
    }
  }
  // Forward elimination without row swaps: the sine, cosine and constant columns must be
  // independent over the given samples, or a pivot is near zero.
  for (int p = 0; p < 3; ++p)
    for (int r = p + 1; r < 3; ++r) {
      const double f = m[r][p] / m[p][p];
      for (int c = p; c < 4; ++c) m[r][c] -= f * m[p][c];
    }
  double x[3];
  for (int r = 2; r >= 0; --r) {
    double v = m[r][3];
    for (int c = r + 1; c < 3; ++c) v -= m[r][c] * x[c];
    x[r] = v / m[r][r];
  }
  double signal = 0, residual = 0;
  for (size_t i = 0; i < count; ++i) {
    const double w = 2 * M_PI * freq * double(i) / rate;
    const double fit = x[0] * std::sin(w) + x[1] * std::cos(w) + x[2];
    signal += fit * fit;
    residual += (samples[i] - fit) * (samples[i] - fit);
  }
  // The floor on residual avoids a division by zero on an exact fit.
  return 10 * std::log10(signal / std::max(residual, 1e-9));
}
