#pragma once
// Runs the zolconsole program as a subprocess in a private temporary
// directory, with a small configuration file written there, and collects its
// exit code and both output streams.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How long a test waits for a started program to do what it should (start,
// log in, write a line). A program built with a sanitizer, on a machine
// running two dozen such tests at once, has taken more than a minute to log
// in; the wait ends as soon as the event comes, so the ceiling costs nothing.
constexpr int kProgramWaitMs = 180000;

struct TShellResult {
  int ExitCode = -1;  // -1 when killed by a signal or timed out
  int Signal = 0;
  std::string Out;
  std::string Err;
};

// A started program whose output goes to files in the directory.
struct TShellProcess {
  pid_t Pid = -1;
  std::string OutFile;
  std::string ErrFile;
};

// A process the program left running on its own (a daemon), held from when
// it was known to run: a kill reaches that very process or none. Its number
// alone may name another process by the time a test ends: the numbers (32768
// on many systems, threads included) come round within a minute on a busy
// machine, and another test's daemon, or any other process, may have taken it.
class TProcessRef {
 public:
  explicit TProcessRef(pid_t pid = -1);
  ~TProcessRef();
  TProcessRef(TProcessRef&& other) noexcept;
  TProcessRef& operator=(TProcessRef&& other) noexcept;
  TProcessRef(const TProcessRef&) = delete;
  TProcessRef& operator=(const TProcessRef&) = delete;

  // Sends SIGKILL to the process held while it runs; nothing once it ended.
  void Kill() const;

 private:
  int fd_ = -1;
};

class TShellFixtureDir {
 public:
  TShellFixtureDir();
  ~TShellFixtureDir();
  TShellFixtureDir(const TShellFixtureDir&) = delete;
  TShellFixtureDir& operator=(const TShellFixtureDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes the configuration file "zol.cfg": a working account, server and
  // [System] places inside the directory; each override replaces or adds
  // "Section.Key" (an empty value writes the key empty, the value "<none>"
  // leaves the key out).
  std::string WriteConfig(const std::map<std::string, std::string>& overrides = {});
  std::string Config() const { return path_ + "/zol.cfg"; }

  // Runs another copy of the program from now on (the built one by default).
  void SetProgram(const std::string& file) { program_ = file; }
  // From now on the programs started read input from a pipe (which then
  // ends), not from /dev/null; nullopt: /dev/null again.
  void SetInput(std::optional<std::string> input) { input_ = std::move(input); }
  // From now on runs the program as the built one does (MainProgram) in a
  // forked child of this test program, not the built file: a start costs a
  // fork instead of a sanitized program's load, and this program's file
  // calls (tests/interpose) watch the command's.
  void RunInChild(bool inChild) { inChild_ = inChild; }

  // Runs the program to its end (killed after timeoutMs).
  TShellResult Run(const std::vector<std::string>& args, int timeoutMs = kProgramWaitMs) const;
  // Starts the program in a process group of its own; its output goes to two
  // files in the directory. A program not collected by Wait is killed with
  // its group when the directory object goes, and with this test program.
  // With outPath its standard output is that file instead (opened for
  // writing as it is: a FIFO the test reads, or does not), and Wait leaves
  // it alone.
  TShellProcess Start(const std::vector<std::string>& args, const std::string& outPath = {}) const;
  // Waits up to timeoutMs for a started program (then kills it) and collects
  // it; what it left running in its group is killed.
  TShellResult Wait(const TShellProcess& p, int timeoutMs = kProgramWaitMs) const;
  // A process the program left running on its own (a daemon), killed when
  // the directory object goes if it still runs then.
  void KillAtEnd(pid_t pid) const { orphans_.emplace_back(pid); }

 private:
  std::string path_;
  std::string program_;
  std::optional<std::string> input_;
  bool inChild_ = false;
  mutable std::vector<pid_t> started_;
  mutable std::vector<TProcessRef> orphans_;
};

// Starts the program with its command channel on a free port of 127.0.0.1
// only ([Command] CommandIPVersion 4). The port is free when it is picked,
// but another process may bind it before the program does: the program then
// refuses to start, or logs that its bind failed with "Address already in
// use" and stops, and is started again on a fresh port, a few times. start(port) writes the
// configuration with that CommandPort and starts the program; output(p) is
// what the program has written so far (its log or standard output). Returns
// the program last started, once it listens on its port, failed to in any
// other way or ended, or after kProgramWaitMs: the test judges which.
TShellProcess StartWithCommandPort(const TShellFixtureDir& dir,
                                   const std::function<TShellProcess(const std::string& port)>& start,
                                   const std::function<std::string(const TShellProcess&)>& output);

std::string ReadFileText(const std::string& name);
void WriteFileText(const std::string& name, const std::string& text);
bool PathExists(const std::string& name);
bool WaitForFile(const std::string& name, int timeoutMs);
// Waits until the file holds text.
bool WaitForText(const std::string& name, const std::string& text, int timeoutMs);
// True while a process of this pid exists (and is not a zombie of ours).
bool ProcessAlive(pid_t pid);

// A group another account has as its primary group (the user nobody's), for
// the tests that run as another local account (a private group of their
// own: TTestGroup).
gid_t SharedGroupId();
// The group's name, as the program names it, or its number.
std::string GroupNameOrNumber(gid_t gid);
// A script at name that runs program (this program by default) with its
// arguments as user uid with group gid only and umask 002, as a user of an
// ordinary desktop set-up; "" when this machine cannot (not root, no
// /usr/bin/setpriv).
std::string WriteRunAsUserScript(const std::string& name, uid_t uid, gid_t gid, const std::string& program = {});

