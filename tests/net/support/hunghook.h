#pragma once
// A hook that never ends, for the tests of what ends hooks: the script, a
// check that a process is gone, and a guard that kills what a failed test
// left. Header-only, and free of the other helpers, so that any test folder
// can use it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Writes dir/hung.sh, a hook that ignores SIGTERM and waits for a child that
// blocks opening the FIFO dir/never, which nobody opens. It writes its own
// and the child's process id to dir/leader.$1 and then dir/child.$1 (each
// file whole). Returns the script's path.
inline std::string WriteHungScript(const std::string& dir) {
  if (::mkfifo((dir + "/never").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const std::string path = dir + "/hung.sh";
  auto put = [&](const std::string& name, const char* value) {
    return "echo " + std::string(value) + " > \"" + dir + "/" + name + ".$1.tmp\" && mv \"" + dir + "/" + name +
           ".$1.tmp\" \"" + dir + "/" + name + ".$1\"\n";
  };
  {
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\ntrap '' TERM\n: < \"" << dir << "/never\" &\n" << put("leader", "$$") << put("child", "$!")
      << "wait\n";
    if (!f) throw std::runtime_error("cannot write " + path);
  }
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + path);
  return path;
}

// The process id a hung hook wrote to dir/kind.name ("" when none).
inline std::string HungPid(const std::string& dir, const std::string& kind, const std::string& name) {
  std::ifstream f(dir + "/" + kind + "." + name);
  std::string pid;
  std::getline(f, pid);
  return pid;
}

// True while the process exists and is no zombie.
inline bool ProcessAlive(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text;
  if (pid.empty() || !std::getline(stat, text)) return false;
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

// True once the process is gone (or a zombie nobody reaps); false after 120 s.
inline bool ProcessGone(const std::string& pid) {
  for (int i = 0; i < 12000; ++i) {
    if (!ProcessAlive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// At the end of a test, kills the process groups of the hung hooks (by the
// first arguments they got) that are still there: code that failed to end
// them must not leave them holding the test's output.
class THungGroups {
 public:
  THungGroups(std::string dir, std::initializer_list<const char*> names)
      : dir_(std::move(dir)), names_(names.begin(), names.end()) {}
  ~THungGroups() {
    for (const std::string& name : names_) {
      // The group when the hook leads one, and each process by its id when not.
      const std::string leader = HungPid(dir_, "leader", name);
      if (ProcessAlive(leader)) ::kill(-std::stoi(leader), SIGKILL);
      for (const char* kind : {"leader", "child"}) {
        const std::string pid = HungPid(dir_, kind, name);
        if (ProcessAlive(pid)) ::kill(std::stoi(pid), SIGKILL);
      }
    }
  }
  THungGroups(const THungGroups&) = delete;
  THungGroups& operator=(const THungGroups&) = delete;

 private:
  std::string dir_;
  std::vector<std::string> names_;
};
