#pragma once
// Configuration files for the reader tests: a small INI text written into a
// fresh temporary directory and loaded as the program loads its file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/inifile.h"

class TTempDir {
 public:
  TTempDir() {
    char pattern[] = "/tmp/zolcfgXXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made ? made : "";
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes bytes into name inside the directory and returns its path.
  std::string Write(std::string_view name, std::string_view bytes) const {
    const std::string file = File(name);
    if (FILE* f = std::fopen(file.c_str(), "wb")) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    return file;
  }

 private:
  std::string path_;
};

// One loaded configuration; the INI object is gone before the directory.
class TConfigFixture {
 public:
  explicit TConfigFixture(std::string_view text) : ini_(std::make_unique<TIniFileUTF8>(dir_.Write("zol.cfg", text), true)) {}
  const TIniFileUTF8& Ini() const { return *ini_; }

 private:
  TTempDir dir_;
  std::unique_ptr<TIniFileUTF8> ini_;
};
