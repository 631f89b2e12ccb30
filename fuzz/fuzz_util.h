#pragma once
// Helpers shared by the fuzz targets: slicing the input into values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

// Reads the input front to back; past the end every read gives zero/empty.
class TFuzzInput {
 public:
  TFuzzInput(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  // Up to max bytes, the length taken from one input byte.
  std::string Bytes(size_t max) {
    size_t len = Byte() % (max + 1);
    if (len > n_) len = n_;
    std::string s(reinterpret_cast<const char*>(p_), len);
    p_ += len;
    n_ -= len;
    return s;
  }
  std::string Rest() {
    std::string s(reinterpret_cast<const char*>(p_), n_);
    p_ += n_;
    n_ = 0;
    return s;
  }
  size_t Left() const { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Pairs of bytes as UTF-16 units (any unit, lone surrogates included).
inline std::u16string FuzzUnits(std::string_view bytes) {
  std::u16string s;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    s.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
  return s;
}

// Bytes widened one by one (ASCII-like text the mutator can steer easily).
inline std::u16string FuzzWiden(std::string_view bytes) {
  std::u16string s;
  for (char c : bytes) s.push_back(static_cast<char16_t>(static_cast<uint8_t>(c)));
  return s;
}

// A file of this process's own in a private directory, for targets that load files.
// The directory goes away when the fuzzer ends normally.
inline std::string& FuzzTempDir() {
  static std::string dir;
  return dir;
}

inline std::string FuzzTempFile(const char* name) {
  if (FuzzTempDir().empty()) {
    // tmpfs: the INI save syncs its file, which on a disk would slow every run.
    char tmpl[] = "/dev/shm/zolfuzz.XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) abort();
    FuzzTempDir() = d;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(FuzzTempDir(), ec);
    });
  }
  return FuzzTempDir() + "/" + name;
}

inline void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

#define FUZZ_CHECK(cond)                                                 \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                           \
    }                                                                    \
  } while (0)
