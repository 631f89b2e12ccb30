// A new password reaches the configuration without standing in the process
// list: "-" reads it from standard input (asked for without echo on a
// terminal), and a password given as an argument is gone from the process's
// arguments while the edit runs. The program runs as a user runs it, as a
// subprocess.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/setup.h"
#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct TKey {
  const char* Section;
  const char* Key;
};

// The three keys that hold a password, as an edit may spell them.
const TKey kPasswordKeys[] = {{"Auth", "Password"}, {"auth", "DYNAMICPASSWORD"}, {"Internet", "ProxyPassword"}};

// The commands that set one of them from standard input.
std::vector<std::vector<std::string>> SetFromInput(const std::string& cfg) {
  std::vector<std::vector<std::string>> commands = {{"setauthpass", "-", cfg}};
  for (const TKey& k : kPasswordKeys) commands.push_back({"setparameter", k.Section, k.Key, "-", cfg});
  return commands;
}

std::string ReadBack(const TShellFixtureDir& dir, const std::vector<std::string>& command, const std::string& cfg) {
  const std::vector<std::string> get = command[0] == "setauthpass"
                                           ? std::vector<std::string>{"getparameter", "Auth", "Password", cfg}
                                           : std::vector<std::string>{"getparameter", command[1], command[2], cfg};
  return dir.Run(get).Out;
}

// A line on a pipe is the password as it stands, without its line end; the
// rest of the input is not read as part of it.
TEST(PasswordInput, TheFirstLineOfAPipeIsThePassword) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const struct {
    const char* Input;
    const char* Written;
  } cases[] = {
      {"new pass word\n", "new pass word"},
      {"crlf-pass\r\nsecond line\n", "crlf-pass"},
      {"пароль-ünïcødé-🔑\n", "пароль-ünïcødé-🔑"},
      {"-\n", "-"},
      {"no-line-end", "no-line-end"},
  };
  for (const auto& c : cases) {
    for (const auto& command : SetFromInput(cfg)) {
      SCOPED_TRACE(command[0] + " " + command[1] + " <<< " + c.Input);
      dir.SetInput(c.Input);
      const TShellResult r = dir.Run(command);
      dir.SetInput(std::nullopt);
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, "") << "a pipe is not asked";
      EXPECT_EQ(ReadBack(dir, command, cfg), std::string(c.Written) + "\n");
    }
  }
  // Another key takes "-" as its value, and leaves the input alone.
  dir.SetInput("not-read\n");
  EXPECT_EQ(dir.Run({"setparameter", "Server", "Network", "-", cfg}).ExitCode, 0);
  dir.SetInput(std::nullopt);
  EXPECT_EQ(dir.Run({"getparameter", "Server", "Network", cfg}).Out, "-\n");
}

// No password on the input fails as a missing password does, says so, and
// leaves the file as it was, byte for byte.
TEST(PasswordInput, NoPasswordOnTheInputChangesNothing) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const std::string before = ReadFileText(cfg);
  const struct {
    const char* Name;
    std::string Input;
    const char* Says;
  } cases[] = {
      {"nothing", "", "ERROR: No password was read from standard input\n"},
      {"an empty line", "\nlater\n", "ERROR: No password was read from standard input\n"},
      {"an empty CR LF line", "\r\n", "ERROR: No password was read from standard input\n"},
      {"a blank line", " \t \n", "ERROR: No password was read from standard input\n"},
      {"a line over 4096 bytes", std::string(4097, 'x') + "\n",
       "ERROR: No password was read from standard input: its line is longer than 4096 bytes\n"},
  };
  for (const auto& c : cases) {
    for (const auto& command : SetFromInput(cfg)) {
      SCOPED_TRACE(command[0] + " " + command[1] + ": " + c.Name);
      dir.SetInput(c.Input);
      const TShellResult r = dir.Run(command);
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_EQ(r.Out, "");
      EXPECT_EQ(r.Err, c.Says);
      EXPECT_EQ(ReadFileText(cfg), before);
    }
  }
  // 4096 bytes are taken.
  dir.SetInput(std::string(4096, 'y') + "\r\n");
  EXPECT_EQ(dir.Run({"setauthpass", "-", cfg}).ExitCode, 0);
  dir.SetInput(std::nullopt);
  EXPECT_EQ(dir.Run({"getparameter", "Auth", "Password", cfg}).Out, std::string(4096, 'y') + "\n");
}

bool EchoOn(int master) {
  struct termios t = {};
  return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// What the terminal showed the user, to its end (the program has ended).
std::string Shown(int master) {
  std::string shown;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
  return shown;
}

// The program with a terminal of its own as its standard input and
// controlling terminal; its standard output and error go to files.
struct TOnTerminal {
  int Master = -1;
  pid_t Pid = -1;
  std::string Out, Err;

  TOnTerminal(const TShellFixtureDir& dir, const std::vector<std::string>& args) {
    Out = dir / "tty.out";
    Err = dir / "tty.err";
    Master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (Master < 0 || ::grantpt(Master) != 0 || ::unlockpt(Master) != 0) return;
    const std::string slave = ::ptsname(Master);
    std::vector<std::string> all = {ZOLCONSOLE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    Pid = ::fork();
    if (Pid != 0) return;
    // A session of its own, whose controlling terminal the slave becomes.
    const int in = ::setsid() < 0 ? -1 : ::open(slave.c_str(), O_RDWR);
    const int out = ::open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ~TOnTerminal() {
    if (Pid > 0 && ::waitpid(Pid, nullptr, WNOHANG) == 0) {
      ::kill(Pid, SIGKILL);
      ::waitpid(Pid, nullptr, 0);
    }
    if (Master >= 0) ::close(Master);
  }
  TOnTerminal(const TOnTerminal&) = delete;
  TOnTerminal& operator=(const TOnTerminal&) = delete;

  void Type(const std::string& keys) const {
    ASSERT_EQ(::write(Master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The wait status once it ended (killed after kProgramWaitMs: -1).
  int Wait() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
    int status = 0;
    while (::waitpid(Pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Pid = -1;
    return status;
  }
};

// On a terminal the program asks on standard error and shows nothing typed;
// echo is back once it ends, also when Ctrl-C ends it, which leaves the file
// as it was.
TEST(PasswordInput, ATerminalIsAskedWithoutEcho) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const std::string prompt = "New [Auth] Password (not shown): ";
  {
    SCOPED_TRACE("typed");
    TOnTerminal t(dir, {"setauthpass", "-", cfg});
    ASSERT_GT(t.Pid, 0);
    ASSERT_TRUE(WaitForText(t.Err, prompt, kProgramWaitMs));
    EXPECT_FALSE(EchoOn(t.Master)) << "echo is off while it asks";
    t.Type("typed secret\n");
    const int status = t.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileText(t.Err);
    EXPECT_TRUE(EchoOn(t.Master));
    EXPECT_FALSE(Has(Shown(t.Master), "typed secret"));
    EXPECT_EQ(ReadFileText(t.Err), prompt + "\n");
    EXPECT_EQ(ReadFileText(t.Out), "");
    EXPECT_EQ(dir.Run({"getparameter", "Auth", "Password", cfg}).Out, "typed secret\n");
  }
  {
    SCOPED_TRACE("Ctrl-C");
    const std::string before = ReadFileText(cfg);
    TOnTerminal t(dir, {"setparameter", "Internet", "ProxyPassword", "-", cfg});
    ASSERT_GT(t.Pid, 0);
    ASSERT_TRUE(WaitForText(t.Err, "New [Internet] ProxyPassword (not shown): ", kProgramWaitMs));
    EXPECT_FALSE(EchoOn(t.Master));
    t.Type("half typed\x03");
    const int status = t.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_TRUE(EchoOn(t.Master));
    EXPECT_FALSE(Has(Shown(t.Master), "half typed"));
    EXPECT_EQ(ReadFileText(cfg), before);
  }
}

std::string LinkTarget(const std::string& link) {
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool Runs(pid_t pid, const std::string& program) {
  char* real = ::realpath(program.c_str(), nullptr);
  const bool runs = real != nullptr && LinkTarget("/proc/" + std::to_string(pid) + "/exe") == real;
  ::free(real);
  return runs;
}

bool HoldsOpen(pid_t pid, const std::string& file) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fds.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const struct dirent* e = ::readdir(d)) found = found || LinkTarget(fds + "/" + e->d_name) == file;
  ::closedir(d);
  return found;
}

// A password given as an argument is gone from the process's arguments by
// the time the edit waits for the configuration's lock, and is written. The
// edit waits up to ZOL_TOOL_WAIT_MS (60 s here) for the lock the test holds.
TEST(PasswordInput, AnArgumentPasswordIsGoneFromTheProcessList) {
  TShellFixtureDir dir;
  const std::string cfg = dir.WriteConfig();
  ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  const std::string lockFile = dir / ".zol.cfg.lock";
  const std::vector<std::vector<std::string>> commands = {
      {"setauthpass", "Arg-Secret-1", cfg},
      {"setparameter", "Auth", "DynamicPassword", "Arg-Secret-2", cfg},
  };
  for (const auto& command : commands) {
    const std::string& secret = command[command.size() - 2];
    SCOPED_TRACE(secret);
    const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const TShellProcess p = dir.Start(command);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
    // The test's own descriptor of the lock file stays in the child until it
    // runs the program.
    while (!(Runs(p.Pid, ZOLCONSOLE) && HoldsOpen(p.Pid, lockFile)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const std::string cmdline = ReadFileText("/proc/" + std::to_string(p.Pid) + "/cmdline");
    ::close(lock);
    const TShellResult r = dir.Wait(p);
    EXPECT_TRUE(Has(cmdline, command[0])) << cmdline;
    EXPECT_FALSE(Has(cmdline, secret)) << cmdline;
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err, "");
  }
  EXPECT_EQ(dir.Run({"getparameter", "Auth", "Password", cfg}).Out, "Arg-Secret-1\n");
  EXPECT_EQ(dir.Run({"getparameter", "Auth", "DynamicPassword", cfg}).Out, "Arg-Secret-2\n");
}

// The keys that hold a password, in any case, and a configuration that holds
// any one of them.
TEST(PasswordKeys, TheThreePasswordsAndNothingElse) {
  for (const TKey& k : kPasswordKeys) {
    const std::u16string section(k.Section, k.Section + std::char_traits<char>::length(k.Section));
    const std::u16string key(k.Key, k.Key + std::char_traits<char>::length(k.Key));
    EXPECT_TRUE(IsPasswordKey(section, key)) << k.Section << " " << k.Key;
  }
  EXPECT_FALSE(IsPasswordKey(u"Auth", u"DynamicPasswordMode"));
  EXPECT_FALSE(IsPasswordKey(u"Manager", u"Password"));
  EXPECT_FALSE(IsPasswordKey(u"Internet", u"ProxyUsername"));

  TZOLSetupData setup;
  EXPECT_FALSE(SetupHoldsPassword(setup));
  for (std::u16string* field :
       {&setup.Account.Password, &setup.Account.DynamicPassword, &setup.Internet.ProxyPassword}) {
    *field = u"x";
    EXPECT_TRUE(SetupHoldsPassword(setup));
    field->clear();
  }
}

}  // namespace
