#include "shell.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "app/program.h"
#include "tests/net/support/sockpeers.h"

extern char** environ;

namespace {

const char kDefaultConfig[] =
    "[Auth]\n"
    "Callsign=N0CALL\n"
    "OperatorName=Tester\n"
    "EMailAddress=tester@example.org\n"
    "City=Town\n"
    "Country=Nowhere\n"
    "BandChannel=145.500\n"
    "Password=secret-pw\n"
    "CharsetName=UTF-8\n"
    "[Server]\n"
    "ServerAddress=127.0.0.1\n"
    "ServerPort=5200\n"
    "[Manager]\n"
    "DynamicPasswordMode=NO\n"
    "[System]\n"
    "WriteDir=@DIR@\n"
    "LogFile=@DIR@/zol.log\n"
    "PidFile=@DIR@/zol.pid\n"
    "CharsetName=UTF-8\n";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The system calls themselves: this C library declares no C names for them.
TProcessRef::TProcessRef(pid_t pid) : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}

TProcessRef::~TProcessRef() {
  if (fd_ >= 0) ::close(fd_);
}

TProcessRef::TProcessRef(TProcessRef&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TProcessRef& TProcessRef::operator=(TProcessRef&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TProcessRef::Kill() const {
  if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
}

namespace {

// Ends every process whose arguments name the folder: a daemon that a
// failing test never learnt the PID of (its start report or its PID file
// unreadable) is found by the configuration in its arguments. Each process
// is held before its arguments are read, so that a number taken over by
// another process meanwhile is not killed.
void KillProcessesNaming(const std::string& folder) {
  std::error_code ec;
  // Stepped without throwing: this runs in a destructor, while processes come and go.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid()) continue;
    const TProcessRef held(pid);
    if (ReadFileText("/proc/" + name + "/cmdline").find(folder + "/") != std::string::npos) held.Kill();
  }
}

}  // namespace

TShellFixtureDir::TShellFixtureDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zolappXXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TShellFixtureDir::~TShellFixtureDir() {
  // A test that failed before it collected a program it started: the
  // program and its group end here, not an hour later.
  for (const pid_t pid : started_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (const TProcessRef& orphan : orphans_) orphan.Kill();
  KillProcessesNaming(path_);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TShellFixtureDir::WriteConfig(const std::map<std::string, std::string>& overrides) {
  // Parse the default into sections, apply the overrides, write it out.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections;
  std::istringstream in(Replace(kDefaultConfig, "@DIR@", path_));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '[') {
      sections.push_back({line.substr(1, line.size() - 2), {}});
    } else {
      const auto eq = line.find('=');
      sections.back().second.push_back({line.substr(0, eq), line.substr(eq + 1)});
    }
  }
  for (const auto& [name, value] : overrides) {
    const auto dot = name.find('.');
    const std::string section = name.substr(0, dot), key = name.substr(dot + 1);
    auto s = sections.begin();
    while (s != sections.end() && s->first != section) ++s;
    if (s == sections.end()) s = sections.insert(sections.end(), {section, {}});
    auto k = s->second.begin();
    while (k != s->second.end() && k->first != key) ++k;
    if (value == "<none>") {
      if (k != s->second.end()) s->second.erase(k);
    } else if (k == s->second.end()) {
      s->second.push_back({key, value});
    } else {
      k->second = value;
    }
  }
  std::string text;
  for (const auto& [section, keys] : sections) {
    text += "[" + section + "]\n";
    for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
  }
  WriteFileText(Config(), text);
  return Config();
}

namespace {

constexpr char kSystemAlsaConfig[] = "/usr/share/alsa/alsa.conf";

// ALSA's own configuration without the links of the conf.d directories,
// written into dir; "" when the system has none. The program lists every
// sound device as it starts, and with the system's plugins (PulseAudio and a
// dozen others) that takes seconds under the sanitizers, on the main thread
// before the login: on a loaded machine more than a test waits for the login.
// A test's own devices (the virtual card) come after it, as they come after
// the system's configuration.
std::string BaseAlsaConfig(const std::string& dir) {
  std::ifstream in(kSystemAlsaConfig);
  if (!in) return "";
  std::string text, line;
  while (std::getline(in, line))
    if (line.find("alsa/conf.d\"") == std::string::npos) text += line + "\n";
  const std::string path = dir + "/.alsa-base.conf";
  WriteFileText(path, text);
  return path;
}

// ALSA_CONFIG_PATH for a started program: the test's own (or the system's
// default) with the system's configuration replaced by the base one.
std::string AlsaConfigPath(const char* testPath, const std::string& base) {
  std::string path = testPath != nullptr ? testPath : kSystemAlsaConfig, out;
  for (size_t from = 0; from <= path.size();) {
    size_t to = path.find(':', from);
    if (to == std::string::npos) to = path.size();
    const std::string item = path.substr(from, to - from);
    out += (out.empty() ? "" : ":") + (item == kSystemAlsaConfig ? base : item);
    from = to + 1;
  }
  return out;
}

// The environment of a started program: the test's own, with ALSA's base
// configuration (above) and the sanitizers told about the sound library.
// Listing the ALSA devices loads plugin modules (PulseAudio and others where
// a test or the machine still names them); some keep allocations for the
// life of the process and are unloaded before the leak check, and their
// threads use locks of uninstrumented libraries. The full unwinder keeps the
// libasound frames above those allocations, so that only the library's leaks
// are suppressed.
std::vector<std::string> ChildEnvironment(const std::string& dir) {
  const std::string leaks = dir + "/.lsan.supp", races = dir + "/.tsan.supp";
  WriteFileText(leaks, "leak:libasound.so\n");
  WriteFileText(races, "race:libpulse\nrace:libpulsecommon\nrace:libasound_module_pcm_pulse\nmutex:libpulse\n");
  std::vector<std::string> env;
  std::string asan = "fast_unwind_on_malloc=0", lsan = "suppressions=" + leaks, tsan = "suppressions=" + races;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    if (item.rfind("ASAN_OPTIONS=", 0) == 0)
      asan = item.substr(13) + ":" + asan;
    else if (item.rfind("LSAN_OPTIONS=", 0) == 0)
      lsan = item.substr(13) + ":" + lsan;
    else if (item.rfind("TSAN_OPTIONS=", 0) == 0)
      tsan = item.substr(13) + ":" + tsan;
    else if (item.rfind("ALSA_CONFIG_PATH=", 0) != 0)
      env.push_back(item);
  }
  const std::string base = BaseAlsaConfig(dir);
  const char* alsa = std::getenv("ALSA_CONFIG_PATH");
  if (!base.empty())
    env.push_back("ALSA_CONFIG_PATH=" + AlsaConfigPath(alsa, base));
  else if (alsa != nullptr)
    env.push_back(std::string("ALSA_CONFIG_PATH=") + alsa);
  // The tool's waits for a running client's answer and for a starting
  // daemon's report are a few seconds, and the client's wait for the sound
  // driver's answer to a stream request 1.5 s (a missed one marks the engine
  // stuck, and the client kills itself at its end): a loaded machine running
  // sanitized builds can miss them; the programs started here wait up to a
  // minute.
  if (std::getenv("ZOL_TOOL_WAIT_MS") == nullptr) env.push_back("ZOL_TOOL_WAIT_MS=60000");
  if (std::getenv("ZOL_AUDIO_START_WAIT_MS") == nullptr) env.push_back("ZOL_AUDIO_START_WAIT_MS=60000");
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("LSAN_OPTIONS=" + lsan);
  env.push_back("TSAN_OPTIONS=" + tsan);
  return env;
}

}  // namespace

TShellProcess TShellFixtureDir::Start(const std::vector<std::string>& args, const std::string& outPath) const {
  TShellProcess p;
  static int counter = 0;
  ++counter;
  // A forked child of a test's own has this counter too: its files carry its process ID.
  const std::string id = std::to_string(counter) + "-" + std::to_string(::getpid());
  const std::string outFile = outPath.empty() ? path_ + "/.out" + id : outPath;
  if (outPath.empty()) p.OutFile = outFile;
  p.ErrFile = path_ + "/.err" + id;
  std::vector<std::string> all = {program_.empty() ? std::string(ZOLCONSOLE) : program_};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(path_);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The input waits in the pipe before the child starts: small enough for
  // its buffer, and no write can meet a child that has ended.
  int input[2] = {-1, -1};
  if (input_) {
    if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const bool written = ::write(input[1], input_->data(), input_->size()) == static_cast<ssize_t>(input_->size());
    ::close(input[1]);
    if (!written) {
      ::close(input[0]);
      throw std::runtime_error("writing the program's input failed");
    }
  }
  const pid_t parent = ::getpid();
  // What this program has not written yet would be written again by the child.
  std::fflush(nullptr);
  // The child gets its own process group, so that whatever it starts ends
  // with it, and dies with this test program however that ends.
  p.Pid = ::fork();
  if (p.Pid < 0) throw std::runtime_error("fork failed");
  if (p.Pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = input_ ? input[0] : ::open("/dev/null", O_RDONLY);
    const int out = outPath.empty() ? ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                                    : ::open(outFile.c_str(), O_WRONLY);
    const int err = ::open(p.ErrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
        ::chdir(path_.c_str()) != 0)
      ::_exit(127);
    if (inChild_) {
      for (const std::string& e : env)
        if (const size_t eq = e.find('='); eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
      const int code = MainProgram(static_cast<int>(argv.size() - 1), argv.data());
      std::fflush(nullptr);
      ::_exit(code);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(p.Pid, p.Pid);  // also here: a kill of the group may come before the child ran
  if (input_) ::close(input[0]);
  started_.push_back(p.Pid);
  return p;
}

TShellResult TShellFixtureDir::Wait(const TShellProcess& p, int timeoutMs) const {
  TShellResult r;
  int status = 0;
  const int64_t end = NowMs() + timeoutMs;
  pid_t done = 0;
  while ((done = ::waitpid(p.Pid, &status, WNOHANG)) == 0 && NowMs() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (done == 0) {
    ::kill(-p.Pid, SIGKILL);
    ::kill(p.Pid, SIGKILL);
    ::waitpid(p.Pid, &status, 0);
    r.Signal = SIGKILL;
  } else if (WIFEXITED(status)) {
    r.ExitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.Signal = WTERMSIG(status);
  }
  // What the program left running in its group ends with it.
  ::kill(-p.Pid, SIGKILL);
  std::erase(started_, p.Pid);
  r.Out = ReadFileText(p.OutFile);
  r.Err = ReadFileText(p.ErrFile);
  return r;
}

TShellResult TShellFixtureDir::Run(const std::vector<std::string>& args, int timeoutMs) const {
  return Wait(Start(args), timeoutMs);
}

std::string ReadFileText(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFileText(const std::string& name, const std::string& text) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
}

bool PathExists(const std::string& name) {
  struct stat st;
  return ::lstat(name.c_str(), &st) == 0;
}

namespace {

template <typename F>
bool WaitUntil(F cond, int timeoutMs) {
  const int64_t end = NowMs() + timeoutMs;
  while (!cond()) {
    if (NowMs() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool WaitForFile(const std::string& name, int timeoutMs) {
  return WaitUntil([&] { return PathExists(name); }, timeoutMs);
}

bool WaitForText(const std::string& name, const std::string& text, int timeoutMs) {
  return WaitUntil([&] { return ReadFileText(name).find(text) != std::string::npos; }, timeoutMs);
}

TShellProcess StartWithCommandPort(const TShellFixtureDir& dir,
                                   const std::function<TShellProcess(const std::string& port)>& start,
                                   const std::function<std::string(const TShellProcess&)>& output) {
  TShellProcess p;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string port = std::to_string(FreeLoopbackPort());
    const std::string listening = "Start listening: Command: 127.0.0.1:" + port + "\n";
    const std::string failed = "ERROR: Listen binding: Command: 127.0.0.1:" + port + ": ";
    const std::string taken = failed + "Bind: Socket error (98): Address already in use\n";
    p = start(port);
    WaitUntil(
        [&] {
          const std::string out = output(p);
          return out.find(listening) != std::string::npos || out.find(failed) != std::string::npos ||
                 !ProcessAlive(p.Pid);
        },
        kProgramWaitMs);
    const bool refused = ReadFileText(p.ErrFile).find("cannot be opened on any of its addresses") != std::string::npos;
    if (output(p).find(taken) == std::string::npos && !refused) break;
    std::fprintf(stderr, "The command port %s was taken before the program bound it: started again\n", port.c_str());
    ::kill(p.Pid, SIGTERM);
    dir.Wait(p);
  }
  return p;
}

bool ProcessAlive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  // A zombie of another parent still answers kill(0). A killed process's
  // main thread may be a zombie while its other threads still end, holding
  // its files and their locks: it is alive until no thread but the zombie
  // is left. The task folder does not list a zombie leader's other threads
  // reliably; the thread count of its status does.
  const std::string status = ReadFileText("/proc/" + std::to_string(pid) + "/status");
  if (status.empty()) return false;  // reaped since
  const auto field = [&](const std::string& name) {
    const size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
  };
  return !(field("State").starts_with("Z") && field("Threads") == "1");
}

gid_t SharedGroupId() {
  const struct passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_gid : 65534;
}

std::string GroupNameOrNumber(gid_t gid) {
  const struct group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : std::to_string(gid);
}

std::string WriteRunAsUserScript(const std::string& name, uid_t uid, gid_t gid, const std::string& program) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return {};
  const std::string run = program.empty() ? std::string(ZOLCONSOLE) : program;
  WriteFileText(name, "#!/bin/sh\numask 002\nexec /usr/bin/setpriv --reuid=" + std::to_string(uid) + " --regid=" +
                          std::to_string(gid) + " --clear-groups -- " + run + " \"$@\"\n");
  if (::chmod(name.c_str(), 0755) != 0) return {};
  return name;
}

