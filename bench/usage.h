#pragma once
// The benchmark process's own CPU time, resident memory and its threads'
// wake-ups, for the figures of whole runs (CPU share of one core, RSS,
// wake-ups a second of each thread).
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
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

// Each thread's voluntary context switches so far, summed by thread name
// (/proc/self/task/*/comm): a thread that sleeps and wakes counts one per
// wake-up, so the difference over an idle run is its wake-ups.
inline std::map<std::string, int64_t> ThreadWakeups() {
  std::map<std::string, int64_t> n;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), status(task.path() / "status");
    std::string name, line;
    if (!std::getline(comm, name)) continue;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n[name] += std::stoll(line.substr(24));
  }
  return n;
}

// The resident memory now, in KiB.
inline int64_t RssKiB() { return StatusKiB("VmRSS"); }
