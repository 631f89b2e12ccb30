#pragma once
// The benchmark process's own CPU time and resident memory, for the figures
// of whole runs (CPU share of one core, RSS).
#include <sys/resource.h>

#include <cstdint>
#include <fstream>
#include <string>

// User and system CPU seconds of the process so far, every thread included.
inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A "Name:  <n> kB" figure of /proc/self/status, in KiB; 0 when absent.
inline int64_t StatusKiB(const std::string& name) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  return 0;
}

// The resident memory now, in KiB.
inline int64_t RssKiB() { return StatusKiB("VmRSS"); }
