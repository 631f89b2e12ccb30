// A new password reaches the configuration without standing in the process
// list: "-" reads it from standard input (asked for without echo on a
// terminal), and a password given as an argument is gone from the process's
// arguments while the edit runs. The program runs as a user runs it, as a
// subprocess.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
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

// A folder of its own with the configuration, private to its owner as the
// README's set-up makes it, and the configuration's bytes as they were.
class PrivateConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = dir_.WriteConfig();
    ASSERT_EQ(::chmod(cfg_.c_str(), 0600), 0);
    before_ = ReadFileText(cfg_);
  }

  TShellFixtureDir dir_;
  std::string cfg_, before_;
};
class PasswordInput : public PrivateConfig {};
class PasswordPrompt : public PrivateConfig {};

struct TPipeCase {
  const char* Name;
  std::string Input;
  std::string Written;  // "": refused, and Says is said
  const char* Says = "";
};
void PrintTo(const TPipeCase& c, std::ostream* os) { *os << c.Name; }

const TPipeCase kPipeCases[] = {
    {"Spaces", "new pass word\n", "new pass word"},
    {"CrLfAndASecondLine", "crlf-pass\r\nsecond line\n", "crlf-pass"},
    {"Utf8", "пароль-ünïcødé-🔑\n", "пароль-ünïcødé-🔑"},
    {"ADash", "-\n", "-"},
    {"NoLineEnd", "no-line-end", "no-line-end"},
    {"TheLongestLine", std::string(4096, 'y') + "\r\n", std::string(4096, 'y')},
    {"Nothing", "", "", "ERROR: No password was read from standard input\n"},
    {"AnEmptyLine", "\nlater\n", "", "ERROR: No password was read from standard input\n"},
    {"AnEmptyCrLfLine", "\r\n", "", "ERROR: No password was read from standard input\n"},
    {"ABlankLine", " \t \n", "", "ERROR: No password was read from standard input\n"},
    {"ALineOver4096Bytes", std::string(4097, 'x') + "\n", "",
     "ERROR: No password was read from standard input: its line is longer than 4096 bytes\n"},
};

// Each input through half of the commands at a time: every command is a
// sanitized program's start and its read-back another.
class PipeInput : public PrivateConfig, public ::testing::WithParamInterface<std::tuple<TPipeCase, int>> {};

// A line on a pipe is the password as it stands, without its line end; the
// rest of the input is not read as part of it. No password on the input
// fails as a missing password does, says so, and leaves the file as it was,
// byte for byte. A pipe is never asked.
TEST_P(PipeInput, SetsTheFirstLineOrChangesNothing) {
  const TPipeCase& c = std::get<0>(GetParam());
  const auto commands = SetFromInput(cfg_);
  const size_t half = commands.size() / 2, from = std::get<1>(GetParam()) == 0 ? 0 : half;
  for (size_t i = from; i < from + half; ++i) {
    const auto& command = commands[i];
    SCOPED_TRACE(command[0] + " " + command[1]);
    dir_.SetInput(c.Input);
    const TShellResult r = dir_.Run(command);
    dir_.SetInput(std::nullopt);
    EXPECT_EQ(r.Out, "");
    if (c.Written.empty()) {
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_EQ(r.Err, c.Says);
      EXPECT_EQ(ReadFileText(cfg_), before_);
    } else {
      EXPECT_EQ(r.ExitCode, 0) << r.Err;
      EXPECT_EQ(r.Err, "");
      EXPECT_EQ(ReadBack(dir_, command, cfg_), c.Written + "\n");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PasswordInput, PipeInput, ::testing::Combine(::testing::ValuesIn(kPipeCases), ::testing::Values(0, 1)),
                         [](const ::testing::TestParamInfo<std::tuple<TPipeCase, int>>& p) {
                           return std::string(std::get<0>(p.param).Name) +
                                  (std::get<1>(p.param) == 0 ? "_SetAuthPassAndPassword" : "_TheOtherPasswords");
                         });

// Another key takes "-" as its value, and leaves the input alone; a closed
// standard input is no password.
TEST_F(PasswordInput, OnlyAPasswordKeyReadsItsInput) {
  dir_.SetInput("not-read\n");
  EXPECT_EQ(dir_.Run({"setparameter", "Server", "Network", "-", cfg_}).ExitCode, 0);
  dir_.SetInput(std::nullopt);
  EXPECT_EQ(dir_.Run({"getparameter", "Server", "Network", cfg_}).Out, "-\n");

  const std::string closed = dir_ / "closed-input.sh";
  WriteFileText(closed, "#!/bin/sh\nexec " + std::string(ZOLCONSOLE) + " \"$@\" <&-\n");
  ASSERT_EQ(::chmod(closed.c_str(), 0755), 0);
  dir_.SetProgram(closed);
  const std::string edited = ReadFileText(cfg_);
  const TShellResult r = dir_.Run({"setauthpass", "-", cfg_});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "ERROR: No password was read from standard input\n");
  EXPECT_EQ(ReadFileText(cfg_), edited);
}

bool EchoOn(int master) {
  struct termios t = {};
  return ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

// Writes keys on the terminal's master side, as typed.
::testing::AssertionResult TypeOn(int master, std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ::testing::AssertionFailure() << "typing failed: " << std::strerror(errno);
    keys.remove_prefix(static_cast<size_t>(n));
  }
  return ::testing::AssertionSuccess();
}

// What the terminal showed the user, to its end (the program has ended).
std::string Shown(int master) {
  std::string shown;
  char buffer[256];
  ssize_t n = 0;
  while ((n = ::read(master, buffer, sizeof buffer)) > 0) shown.append(buffer, static_cast<size_t>(n));
  return shown;
}

// A new terminal: its master side (-1 on failure) and the slave's name.
int OpenTerminal(std::string& slave) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return -1;
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    ::close(master);
    return -1;
  }
  slave = ::ptsname(master);
  return master;
}

// In a forked child: a session of its own, whose controlling terminal the
// slave becomes, as its standard input (and output and error where no file
// is given); signals as a new program finds them, and no core files.
void BecomeTerminalSession(const std::string& slave, const std::string& out, const std::string& err) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const struct rlimit noCore = {0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  const int in = ::setsid() < 0 ? -1 : ::open(slave.c_str(), O_RDWR);
  const int o = out.empty() ? in : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int e = err.empty() ? in : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || o < 0 || e < 0 || ::dup2(in, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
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
    std::string slave;
    Master = OpenTerminal(slave);
    if (Master < 0) return;
    std::vector<std::string> all = {ZOLCONSOLE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    Pid = ::fork();
    if (Pid != 0) return;
    BecomeTerminalSession(slave, Out, Err);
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

  ::testing::AssertionResult Type(std::string_view keys) const { return TypeOn(Master, keys); }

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

const std::string kAuthPrompt = "New [Auth] Password (not shown): ";

// On a terminal the program asks on standard error and shows nothing typed;
// echo is back once it ends.
TEST_F(PasswordInput, ATerminalIsAskedWithoutEcho) {
  TOnTerminal t(dir_, {"setauthpass", "-", cfg_});
  ASSERT_GT(t.Pid, 0);
  ASSERT_TRUE(WaitForText(t.Err, kAuthPrompt, kProgramWaitMs));
  EXPECT_FALSE(EchoOn(t.Master)) << "echo is off while it asks";
  ASSERT_TRUE(t.Type("typed secret\n"));
  const int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileText(t.Err);
  EXPECT_TRUE(EchoOn(t.Master));
  EXPECT_FALSE(Has(Shown(t.Master), "typed secret"));
  EXPECT_EQ(ReadFileText(t.Err), kAuthPrompt + "\n");
  EXPECT_EQ(ReadFileText(t.Out), "");
  EXPECT_EQ(dir_.Run({"getparameter", "Auth", "Password", cfg_}).Out, "typed secret\n");
}

struct TSignalCase {
  const char* Name;
  const char* Keys;  // typed on the terminal, or else
  int Sent;          // sent with kill
  int EndsBy;
};
void PrintTo(const TSignalCase& c, std::ostream* os) { *os << c.Name; }

class PromptSignal : public PrivateConfig, public ::testing::WithParamInterface<TSignalCase> {};

// A signal at the prompt, typed or sent, ends the program as that signal
// does, with the terminal's echo back, nothing of what was typed shown and
// the file as it was.
TEST_P(PromptSignal, EndsTheProgramWithTheTerminalAsItWas) {
  const TSignalCase& c = GetParam();
  TOnTerminal t(dir_, {"setparameter", "Internet", "ProxyPassword", "-", cfg_});
  ASSERT_GT(t.Pid, 0);
  ASSERT_TRUE(WaitForText(t.Err, "New [Internet] ProxyPassword (not shown): ", kProgramWaitMs));
  EXPECT_FALSE(EchoOn(t.Master));
  ASSERT_TRUE(t.Type("half typed"));
  if (c.Keys != nullptr) {
    ASSERT_TRUE(t.Type(c.Keys));
  } else {
    ASSERT_EQ(::kill(t.Pid, c.Sent), 0);
  }
  const int status = t.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), c.EndsBy);
  EXPECT_TRUE(EchoOn(t.Master));
  EXPECT_FALSE(Has(Shown(t.Master), "half typed"));
  EXPECT_EQ(ReadFileText(cfg_), before_);
}

INSTANTIATE_TEST_SUITE_P(PasswordInput, PromptSignal,
                         ::testing::Values(TSignalCase{"CtrlC", "\x03", 0, SIGINT},
                                           TSignalCase{"CtrlBackslash", "\x1c", 0, SIGQUIT},
                                           TSignalCase{"Sigint", nullptr, SIGINT, SIGINT},
                                           TSignalCase{"Sigterm", nullptr, SIGTERM, SIGTERM},
                                           TSignalCase{"Sighup", nullptr, SIGHUP, SIGHUP},
                                           TSignalCase{"Sigquit", nullptr, SIGQUIT, SIGQUIT},
                                           TSignalCase{"Sigusr1", nullptr, SIGUSR1, SIGUSR1},
                                           TSignalCase{"Sigalrm", nullptr, SIGALRM, SIGALRM}),
                         [](const ::testing::TestParamInfo<TSignalCase>& p) { return std::string(p.param.Name); });

// Ctrl-D at once is the end of the input: no password, echo back.
TEST_F(PasswordInput, CtrlDAtThePromptIsNoPassword) {
  TOnTerminal t(dir_, {"setauthpass", "-", cfg_});
  ASSERT_GT(t.Pid, 0);
  ASSERT_TRUE(WaitForText(t.Err, kAuthPrompt, kProgramWaitMs));
  EXPECT_FALSE(EchoOn(t.Master));
  ASSERT_TRUE(t.Type("\x04"));
  const int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(EchoOn(t.Master));
  EXPECT_EQ(ReadFileText(t.Err), kAuthPrompt + "\nERROR: No password was read from standard input\n");
  EXPECT_EQ(ReadFileText(cfg_), before_);
}

class TerminalLine : public PrivateConfig, public ::testing::WithParamInterface<size_t> {};

// The terminal keeps at most 4095 bytes of a line and drops the rest
// unseen: a line of 4095 or more may be what is left of a longer one and is
// refused, the file untouched; 4094 bytes are taken.
TEST_P(TerminalLine, TheTerminalsLongestWholeLineIsTheLimit) {
  const size_t length = GetParam();
  TOnTerminal t(dir_, {"setauthpass", "-", cfg_});
  ASSERT_GT(t.Pid, 0);
  ASSERT_TRUE(WaitForText(t.Err, kAuthPrompt, kProgramWaitMs));
  ASSERT_TRUE(t.Type(std::string(length, 'p') + "\n"));
  const int status = t.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(EchoOn(t.Master));
  if (length <= 4094) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileText(t.Err);
    EXPECT_EQ(dir_.Run({"getparameter", "Auth", "Password", cfg_}).Out, std::string(length, 'p') + "\n");
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadFileText(t.Err), kAuthPrompt +
                                       "\nERROR: No password was read from standard input: its line is longer "
                                       "than 4094 bytes, the most a terminal takes whole\n");
    EXPECT_EQ(ReadFileText(cfg_), before_);
  }
}

INSTANTIATE_TEST_SUITE_P(PasswordInput, TerminalLine, ::testing::Values(4094, 4095, 4096, 5000));

// An interactive shell with job control on a terminal of its own, as an
// operator has it: bash without its line editor, so that the terminal's own
// echo is what the screen shows. Its prompt is kShellPrompt.
class TTerminalShell {
 public:
  static constexpr const char* kShellPrompt = "READY> ";

  explicit TTerminalShell(const TShellFixtureDir& dir) {
    std::string slave;
    master_ = OpenTerminal(slave);
    if (master_ < 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ != 0) return;
    BecomeTerminalSession(slave, {}, {});
    ::setenv("PS1", kShellPrompt, 1);
    ::setenv("HOME", dir.Path().c_str(), 1);
    ::setenv("TERM", "dumb", 1);
    for (const char* name : {"PROMPT_COMMAND", "ENV", "BASH_ENV", "HISTFILE"}) ::unsetenv(name);
    ::execl("/bin/bash", "bash", "--norc", "--noprofile", "--noediting", "-i", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ~TTerminalShell() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  TTerminalShell(const TTerminalShell&) = delete;
  TTerminalShell& operator=(const TTerminalShell&) = delete;

  bool Started() const { return pid_ > 0; }
  ::testing::AssertionResult Type(std::string_view keys) const { return TypeOn(master_, keys); }
  bool EchoOn() const { return ::EchoOn(master_); }
  const std::string& Screen() const { return screen_; }

  // Reads what the terminal shows until it has shown text count times.
  ::testing::AssertionResult WaitFor(const std::string& text, size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
    while (Count(text) < count) {
      if (std::chrono::steady_clock::now() > end)
        return ::testing::AssertionFailure() << "\"" << text << "\" not shown " << count << " times:\n" << screen_;
      struct pollfd p = {master_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return ::testing::AssertionFailure() << "the terminal closed:\n" << screen_;
      screen_.append(buffer, static_cast<size_t>(n));
    }
    return ::testing::AssertionSuccess();
  }

  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = screen_.find(text); at != std::string::npos; at = screen_.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string screen_;
};

// The state letter of a process (R, S, T, ...), or 0 when it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Ctrl-Z at the prompt stops the program with the terminal as it was; after
// fg it turns echo off again, asks again and reads from the start: nothing
// typed before or after shows, and the password typed after fg is the one
// written.
TEST_F(PasswordPrompt, CtrlZThenFgAsksAgainWithoutEcho) {
  TTerminalShell sh(dir_);
  ASSERT_TRUE(sh.Started());
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt));
  ASSERT_TRUE(sh.Type(std::string(ZOLCONSOLE) + " setauthpass - " + cfg_ + "\n"));
  ASSERT_TRUE(sh.WaitFor(kAuthPrompt));
  EXPECT_FALSE(sh.EchoOn());
  ASSERT_TRUE(sh.Type("Typed-Before-Stop"));
  ASSERT_TRUE(sh.Type("\x1a"));
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt, 2));
  EXPECT_TRUE(Has(sh.Screen(), "Stopped"));
  EXPECT_TRUE(sh.EchoOn()) << "the shell has its terminal as it was";
  ASSERT_TRUE(sh.Type("fg\n"));
  ASSERT_TRUE(sh.WaitFor(kAuthPrompt, 2));
  EXPECT_FALSE(sh.EchoOn()) << "echo is off again";
  ASSERT_TRUE(sh.Type("Secret-After-Fg\n"));
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt, 3));
  EXPECT_TRUE(sh.EchoOn());
  ASSERT_TRUE(sh.Type("echo \"exit code $?\"\n"));
  ASSERT_TRUE(sh.WaitFor("exit code 0"));
  EXPECT_FALSE(Has(sh.Screen(), "Secret-After-Fg")) << sh.Screen();
  EXPECT_FALSE(Has(sh.Screen(), "Typed-Before-Stop")) << sh.Screen();
  EXPECT_EQ(dir_.Run({"getparameter", "Auth", "Password", cfg_}).Out, "Secret-After-Fg\n");
}

// Started in the background, the program stops before it touches the
// terminal or asks; fg brings the prompt, without echo.
TEST_F(PasswordPrompt, AStartInTheBackgroundAsksAfterFg) {
  TTerminalShell sh(dir_);
  ASSERT_TRUE(sh.Started());
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt));
  ASSERT_TRUE(sh.Type(std::string(ZOLCONSOLE) + " setauthpass - " + cfg_ + " &\n"));
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt, 2));
  const size_t job = sh.Screen().find("[1] ");
  ASSERT_NE(job, std::string::npos) << sh.Screen();
  const pid_t pid = static_cast<pid_t>(std::atoi(sh.Screen().c_str() + job + 4));
  ASSERT_GT(pid, 0);
  for (int i = 0; i < kProgramWaitMs / 10 && ProcessState(pid) != 'T'; ++i) ::usleep(10000);
  ASSERT_EQ(ProcessState(pid), 'T') << "stopped in the background";
  EXPECT_TRUE(sh.EchoOn()) << "the terminal is the shell's, untouched";
  ASSERT_TRUE(sh.Type("fg\n"));
  ASSERT_TRUE(sh.WaitFor(kAuthPrompt));
  EXPECT_FALSE(sh.EchoOn());
  ASSERT_TRUE(sh.Type("Secret-From-Background\n"));
  ASSERT_TRUE(sh.WaitFor(TTerminalShell::kShellPrompt, 3));
  EXPECT_TRUE(sh.EchoOn());
  ASSERT_TRUE(sh.Type("echo \"exit code $?\"\n"));
  ASSERT_TRUE(sh.WaitFor("exit code 0"));
  EXPECT_EQ(sh.Count(kAuthPrompt), 1u) << "asked only in the foreground:\n" << sh.Screen();
  EXPECT_FALSE(Has(sh.Screen(), "Secret-From-Background")) << sh.Screen();
  EXPECT_EQ(dir_.Run({"getparameter", "Auth", "Password", cfg_}).Out, "Secret-From-Background\n");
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

struct TArgumentCase {
  const char* Name;
  std::vector<std::string> Args;  // "@CFG@" is the configuration
  const char* Section;
  const char* Key;
  const char* Secret;
};
void PrintTo(const TArgumentCase& c, std::ostream* os) { *os << c.Name; }

class ArgumentPassword : public PrivateConfig, public ::testing::WithParamInterface<TArgumentCase> {};

// A password given as an argument is gone from the process's arguments by
// the time the edit waits for the configuration's lock, and is written; the
// other arguments stay, options before the command included. The edit waits
// up to ZOL_TOOL_WAIT_MS (60 s here) for the lock the test holds.
TEST_P(ArgumentPassword, IsGoneFromTheProcessList) {
  const TArgumentCase& c = GetParam();
  const std::string lockFile = dir_ / ".zol.cfg.lock";
  std::vector<std::string> command = c.Args;
  for (std::string& arg : command)
    if (arg == "@CFG@") arg = cfg_;
  const int lock = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const TShellProcess p = dir_.Start(command);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramWaitMs);
  // The test's own descriptor of the lock file stays in the child until it
  // runs the program.
  while (!(Runs(p.Pid, ZOLCONSOLE) && HoldsOpen(p.Pid, lockFile)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string cmdline = ReadFileText("/proc/" + std::to_string(p.Pid) + "/cmdline");
  ::close(lock);
  const TShellResult r = dir_.Wait(p);
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  for (const std::string& arg : command) {
    if (arg == c.Secret) continue;
    EXPECT_TRUE(Has(cmdline, " " + arg + " ")) << arg << " in " << cmdline;
  }
  EXPECT_FALSE(Has(cmdline, c.Secret)) << cmdline;
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(dir_.Run({"getparameter", c.Section, c.Key, cfg_}).Out, std::string(c.Secret) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    PasswordInput, ArgumentPassword,
    ::testing::Values(
        TArgumentCase{"SetAuthPass", {"setauthpass", "Arg-Secret-1", "@CFG@"}, "Auth", "Password", "Arg-Secret-1"},
        TArgumentCase{"SetParameter",
                      {"setparameter", "Auth", "DynamicPassword", "Arg-Secret-2", "@CFG@"},
                      "Auth",
                      "DynamicPassword",
                      "Arg-Secret-2"},
        TArgumentCase{"AfterAConfigurationOption",
                      {"-c", "@CFG@", "setauthpass", "Arg-Secret-3"},
                      "Auth",
                      "Password",
                      "Arg-Secret-3"},
        TArgumentCase{"AfterOptionsAndTheirEnd",
                      {"-u", "--", "setparameter", "Internet", "ProxyPassword", "Arg-Secret-4", "@CFG@"},
                      "Internet",
                      "ProxyPassword",
                      "Arg-Secret-4"}),
    [](const ::testing::TestParamInfo<TArgumentCase>& p) { return std::string(p.param.Name); });

// An edit this account cannot make (a member of a group that may only read
// the folder) fails as it would after the password, before it asks or
// reads anything: what the program was given is left on its input.
TEST_F(PasswordInput, AnEditThatCannotWriteRefusesBeforeReading) {
  TShellFixtureDir& dir = dir_;
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const gid_t group = SharedGroupId();
  const std::string folder = dir / "station", cfg = folder + "/zol.cfg";
  ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
  ASSERT_EQ(::chown(folder.c_str(), 0, group), 0);
  WriteFileText(cfg, ReadFileText(dir.WriteConfig()));
  ASSERT_EQ(::chown(cfg.c_str(), 0, group), 0);
  ASSERT_EQ(::chmod(cfg.c_str(), 0640), 0);
  const std::string before = ReadFileText(cfg);
  // The member runs the program; the script then keeps what it left unread.
  const std::string left = dir / "left", script = dir / "as-member";
  WriteFileText(script, "#!/bin/sh\n/usr/bin/setpriv --reuid=65534 --regid=" + std::to_string(group) +
                            " --clear-groups -- " + ZOLCONSOLE + " \"$@\"\nrc=$?\ncat >" + left + "\nexit $rc\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  dir.SetProgram(script);
  for (const auto& command : {std::vector<std::string>{"setauthpass", "-", cfg},
                              std::vector<std::string>{"setparameter", "Auth", "DynamicPassword", "-", cfg}}) {
    SCOPED_TRACE(command[0]);
    dir.SetInput("member-pass\n");
    const TShellResult r = dir.Run(command);
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Error: Error [13] of creating file \"" + folder + "/.zol.cfg.lock\": Permission denied\n");
    EXPECT_EQ(ReadFileText(left), "member-pass\n");
    EXPECT_EQ(ReadFileText(cfg), before);
  }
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
