#pragma once
// Helpers of the tests that run hook scripts: writing a small /bin/sh script,
// reading the lines a script wrote, and waiting for a file that a script
// started without waiting will write. Header-only so the audio tests (the
// recorder's script) use the same ones.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "waits.h"

// Writes "#!/bin/sh" and body to path, executable; returns path.
inline std::string WriteScript(const std::string& path, const std::string& body) {
  {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body << "\n";
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
  return path;
}

// A script body that writes its argument count and then each argument in
// brackets, one a line, to file (renamed into place, so it appears whole).
inline std::string ArgsRecorderBody(const std::string& file) {
  return "{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > '" + file +
         ".tmp' && mv '" + file + ".tmp' '" + file + "'";
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// True once path exists; false after ms milliseconds.
inline bool WaitForFile(const std::string& path, int ms = kEventWaitMs) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ::access(path.c_str(), F_OK) == 0;
}
