#include "app/program.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/cmdline.h"
#include "app/halt.h"
#include "app/logfile.h"
#include "app/pidfile.h"
#include "app/radiolines.h"
#include "app/run.h"
#include "app/secretinput.h"
#include "app/setup.h"
#include "app/signals.h"
#include "audio/engine.h"
#include "base/charset.h"
#include "base/console.h"
#include "base/datetime.h"
#include "base/fileops.h"
#include "base/numbers.h"
#include "base/paramedit.h"
#include "base/paths.h"
#include "base/regularfile.h"
#include "base/smallfiles.h"
#include "base/text.h"
#include "base/trustedpath.h"
#include "base/utf8.h"
#include "client/cachefiles.h"
#include "client/config.h"
#include "client/normalise.h"
#include "client/parsers.h"
#include "command/communicator.h"
#include "command/listener.h"
#include "command/requests.h"
#include "net/daemon.h"
#include "net/resolver.h"
#include "protocol/clientlines.h"
#include "radio/gpiodifc.h"

namespace {

// A whole number of milliseconds from the environment variable name, when it
// is there and lies in (floor, 60000]; 0 otherwise.
uint32_t LongerWaitFromEnvironment(const char* name, uint32_t floor) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long ms = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || ms <= static_cast<long>(floor) || ms > 60000) return 0;
  return static_cast<uint32_t>(ms);
}

constexpr uint32_t kDaemonStartTimeoutMs = 6000;

// A slow board, or a machine loaded with other work, may need longer than the
// usual waits: ZOL_AUDIO_START_WAIT_MS lengthens the 1500 ms for the sound
// driver to start a stream, ZOL_TOOL_WAIT_MS the tool's waits for a running
// client's answer on the command channel, for a starting daemon's report and
// for another edit of the same configuration. Each lengthens its waits (up
// to 60 s), never shortens them.
uint32_t daemonStartTimeoutMs = kDaemonStartTimeoutMs;
uint32_t configEditWaitMs = kConfigEditWaitMs;

void LengthenWaits() {
  if (const uint32_t ms = LongerWaitFromEnvironment("ZOL_AUDIO_START_WAIT_MS", 1500)) SetAudioRequestWaitMs(ms);
  if (const uint32_t ms = LongerWaitFromEnvironment("ZOL_TOOL_WAIT_MS", 0)) {
    SetChannelWaitFloorMs(static_cast<int32_t>(ms));
    daemonStartTimeoutMs = std::max(kDaemonStartTimeoutMs, ms);
    configEditWaitMs = std::max(kConfigEditWaitMs, ms);
  }
}

constexpr std::u16string_view kBanner = u"ZOLClient-console (Linux-armhf) revision 7094";
constexpr std::u16string_view kDefaultConfigName = u"zolconsole.cfg.unix";
constexpr std::u16string_view kOldBackupFileName = u"backupserver.dat";

void SleepMs(uint32_t ms) noexcept {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t MonotonicMs() noexcept {
  struct timespec ts = {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

std::u16string DirOf(std::u16string_view path) { return SysToWide(DirOfPathA(WideToSys(path))); }

bool IsKnownCharset(std::u16string_view name) {
  try {
    ValidateCharsetName(name, u"");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool FileExists(std::u16string_view path) {
  struct stat st = {};
  return ::lstat(WideToSys(path).c_str(), &st) == 0;
}

// True when the file at name would pass the trust check of a command run
// as its owner: a child process takes the owner's account (its groups; an
// owner no account names gets the file's group alone) and checks the name
// again. False where it cannot tell: only root can take another account.
bool PassesForOwner(const std::string& name, uid_t owner, gid_t fileGroup) {
  gid_t gid = fileGroup;
  std::vector<gid_t> groups;
  struct passwd pw = {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(4096);
  while (::getpwuid_r(owner, &pw, buffer.data(), buffer.size(), &found) == ERANGE) buffer.resize(buffer.size() * 2);
  if (found != nullptr) {
    gid = pw.pw_gid;
    int count = 32;
    groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) groups.resize(static_cast<size_t>(count));
    groups.resize(static_cast<size_t>(count));
  }
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    std::string reason;
    const bool passes = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                        ::setresuid(owner, owner, owner) == 0 && CheckTrustedFile(name, reason) == 0;
    ::_exit(passes ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The trust check of the configuration file at fileName, as every command
// that takes one runs it: 0 with file what the check opened (see
// OpenTrustedFile, also for openToAll), or the check's result with refusal
// saying why the file is refused. The caller closes file.Fd.
int OpenConfigTrusted(std::u16string_view fileName, TRegularOpen& file, std::u16string& refusal,
                      TEntryAt* at = nullptr, bool* openToAll = nullptr) {
  std::string reason;
  const int rc = OpenTrustedFile(WideToSys(fileName), file, reason, at, openToAll);
  refusal.clear();
  if (rc == 0) return rc;
  refusal = u"Configuration file \"" + EscapeControlChars(fileName) + u"\" " +
            (rc < 0 ? u"" : u"cannot be checked: ") + SysToWide(reason) + u": refused";
  // Root too is refused a file of another account: that account's links
  // could steer root to any file. Only that account may use it, where it
  // passes for that account. Any other refusal (write access for others, a
  // link of another account, a file put at the name while it was checked)
  // is no matter of whose file it is.
  const bool others = reason.find("belongs to another user") != std::string::npos &&
                      !reason.starts_with("is reached through link");
  struct stat st = {};
  if (rc < 0 && others && ::stat(WideToSys(fileName).c_str(), &st) == 0 && st.st_uid != 0 &&
      st.st_uid != ::geteuid() && PassesForOwner(WideToSys(fileName), st.st_uid, st.st_gid)) {
    const std::string account = AccountName(st.st_uid);
    const std::u16string user =
        account.empty() ? u"\\#" + IntToStrW(static_cast<int32_t>(st.st_uid)) : EscapeControlChars(SysToWide(account));
    refusal += u"; run the command as that user, for example with \"sudo -u " + user + u"\"";
  }
  return rc;
}

// The check once more, for an edit, which works where it reached the file:
// the refusal, or empty with opened the file that passed and at the folder
// it was found in.
std::u16string RecheckConfigTrust(std::u16string_view fileName, TRegularOpen& opened, TEntryAt& at) {
  std::u16string refusal;
  if (OpenConfigTrusted(fileName, opened, refusal, &at) == 0 && !opened.Ok()) {
    // Something else than a regular file is there now.
    const std::u16string why = DecodeUtf8(opened.Reason());
    refusal = u"Configuration file \"" + EscapeControlChars(fileName) + u"\" " +
              (opened.Refused != nullptr ? why : u"cannot be read: " + why + u": refused");
  }
  return refusal;
}

// The kill request of the engine (a stuck audio engine): the process ends at
// once after the clean-up.
volatile sig_atomic_t gKillRequested = 0;

class TProgram {
 public:
  int Main(int argc, char** argv);

 private:
  // ---- first phase ----
  void HideSecretArgument(int argc, char** argv) const;
  void InitProgram();
  void RefuseUntrustedConfig();
  [[noreturn]] void RaiseUncheckedConfig(bool opening) const;
  void LoadAndCheckConfig();
  void CheckEffectiveLogin();
  void FindBackupServer();
  void CollectStartNotes();
  void WarnOfOpenPassword(bool holdsPassword);
  bool ReadOldBackupFile(std::u16string& address, int32_t& port);
  void DaemonStart();
  void CheckPidFileFree();
  void OpenChannelPorts();
  void RefuseCommandPort(const std::u16string& failures);
  int32_t PidFileHolder() const;
  bool ChannelClientIs(std::u16string_view prefix, const TZOLChannelCommandAnswerList& pidLines);
  void LockPidFile();
  void AlreadyRunning();
  void StartupError(const std::string& message, int32_t code);

  // ---- second phase ----
  void Execute();
  bool RunOneShot();
  bool ChannelCommand();
  void ParameterCommand();
  bool ReadPasswordInput(std::u16string_view section, std::u16string_view key, std::u16string& value);
  void ExecuteWithRun();
  void Dispatch();
  void PidCommand();
  void Finish();

  bool Is(uint8_t id) const noexcept { return commandId_ == id; }
  bool Flag(TZOLCommandFlag f) const noexcept { return HasCommandFlag(flags_, f); }
  bool IsEngineCommand() const noexcept { return Is(CMD_DAEMON) || Is(CMD_RUN) || Is(CMD_DEBUG); }
  // Whether the command reads or writes a configuration: it loads one, or
  // names one among its arguments (the commands that read or change a key).
  bool TakesConfig() const noexcept {
    return configLoaded_ || Flag(CF_CONFIG_AT_2) || Flag(CF_CONFIG_AT_3) || Flag(CF_CONFIG_AT_4) ||
           Flag(CF_CONFIG_AT_5);
  }
  void CloseConfigFile() noexcept {
    if (configFile_.Fd >= 0) ::close(configFile_.Fd);
    configFile_.Fd = -1;
  }
  void SetExit(int32_t code) noexcept {
    if (exitCode_ <= 0) exitCode_ = code;
  }
  void WriteOut(std::u16string_view text);  // system output charset, LF, flush
  void WriteErr(std::u16string_view text);

  int32_t exitCode_ = -1;
  bool commandLineOk_ = false;
  uint8_t commandId_ = 0;
  uint64_t flags_ = 0;
  std::u16string commandName_;
  TZOLCLICommandLineOptions options_;
  int32_t argumentCount_ = 0;
  bool configLoaded_ = false;
  bool light_ = false;
  uint32_t runOptions_ = 0;
  uint32_t loadOptions_ = 0;
  bool usesLog_ = false;
  std::u16string configFileName_;
  // What the check found at the configuration's name: a regular file no
  // other account could change (checked), open, from which alone the
  // configuration is read; else the error of following the name or what is
  // there instead of a regular file.
  bool configChecked_ = false;
  int configError_ = 0;
  const char* configKind_ = nullptr;
  TRegularOpen configFile_;
  // Every account can read that file (see OpenTrustedFile).
  bool configOpenToAll_ = false;
  std::u16string programFile_, programDir_, currentDir_;
  TZOLSetupData setup_;
  TZOLCommandSettings command_;
  TSetupWarningsArray warnings_;
  std::u16string rateParameter_;
  bool debugMarker_ = false;
  std::u16string logFileName_, pidFileName_;
  bool backupFound_ = false;
  std::u16string backupAddress_;
  int32_t backupPort_ = 0;
  int32_t processId_ = 0;
  int reportPipe_[2] = {-1, -1};
  bool isDaemon_ = false;
  TPidFileLock pidLock_;  // held by the daemon, and by run and debug with -p
  TListeningSockets channelSockets_;  // the channel's ports until the listener takes them
  std::u16string staleNote_;  // told once the output streams are chosen
  // Told at an engine's start, on standard error where the run writes a log
  // and in the log: a password every account can read, programs that will
  // not run.
  std::vector<std::u16string> startNotes_;

  uint8_t outBuffer_[kOutputBufferSize] = {};
  TTextFile stdOut_, stdErr_, logFile_;
  TTextFile* out_ = nullptr;
  TTextFile* err_ = nullptr;
  TAnsiUnicodeConverter converter_;
  std::unique_ptr<TZOLRun> run_;
};

void TProgram::WriteOut(std::u16string_view text) {
  if (out_ != nullptr) TextWriteLnFlush(*out_, WideToSysOut(text));
}

void TProgram::WriteErr(std::u16string_view text) {
  if (err_ != nullptr) TextWriteLnFlush(*err_, WideToSysOut(text));
}

int TProgram::Main(int argc, char** argv) {
  // First of all, while the password given as an argument is still the only
  // copy every local account can read.
  commandLineOk_ = ParseCommandLine(argc, argv, argumentCount_, options_) &&
                   ClassifyCommand(argumentCount_, options_, commandId_, commandName_, flags_);
  if (commandLineOk_) HideSecretArgument(argc, argv);
  SetGpioConsumerLabel();
  LoadGpiod();
  LengthenWaits();
  CloseInheritedFds();
  // The standard streams themselves (not copies), so that a daemon's streams
  // on the null device and the closing of inherited descriptors leave them valid.
  TryOpenTextFd(stdOut_, STDOUT_FILENO, outBuffer_, kOutputBufferSize);
  TryOpenTextFd(stdErr_, STDERR_FILENO, nullptr, 0);
  out_ = &stdOut_;
  err_ = &stdErr_;
  processId_ = static_cast<int32_t>(::getpid());

  try {
    InitProgram();
    if (exitCode_ < 0 && Is(CMD_DAEMON)) DaemonStart();
    if (exitCode_ < 0 && (Is(CMD_RUN) || Is(CMD_DEBUG))) {
      if (options_.PidFileFlag) CheckPidFileFree();
      if (exitCode_ < 0) OpenChannelPorts();
      if (exitCode_ < 0 && options_.PidFileFlag) LockPidFile();
    }
  } catch (const EZOLHaltException& e) {
    StartupError(e.Message(), e.ExitCode);
  } catch (const std::exception& e) {
    StartupError(e.what(), kExitUnexpected);
  }
  if (exitCode_ < 0) Execute();

  CloseConfigFile();
  TextFlush(stdOut_);
  TextFlush(stdErr_);
  UnloadGpiod();
  return std::clamp(exitCode_, 0, 255);
}

void TProgram::StartupError(const std::string& message, int32_t code) {
  TextWriteLnFlush(*out_, WideToSysOut(u"ERROR: " + DecodeUtf8(message)));
  SetExit(code);
}

// ---------------------------------------------------------------- first phase

// Every account reads a process's arguments (/proc/PID/cmdline, ps) while it
// runs: a password given as one is overwritten in them before the program
// does anything else, which narrows that window to the program's start.
// The parsed copy keeps it. "-" (read it from standard input) is no secret.
void TProgram::HideSecretArgument(int argc, char** argv) const {
  int32_t index = 0;  // among the remaining arguments, the command word first
  if (Is(CMD_SETAUTHPASS)) index = 1;
  if (Is(CMD_SETPARAMETER) && IsPasswordKey(options_.Params[0], options_.Params[1])) index = 3;
  const int at = argc - argumentCount_ + index;
  if (index > 0 && at > 0 && at < argc && options_.Params[index - 1] != u"-") WipeArgument(argv[at]);
}

void TProgram::InitProgram() {
  if (!commandLineOk_) {
    PrintUsageError(*err_, nullptr, kBanner, options_.ErrorText);
    exitCode_ = kExitUsage;
    return;
  }
  light_ = Flag(CF_LIGHT);
  configLoaded_ = Flag(CF_CONFIG);
  if (Flag(CF_CONFIG_AT_2)) configFileName_ = options_.Params[0];
  if (Flag(CF_CONFIG_AT_3)) configFileName_ = options_.Params[1];
  if (Flag(CF_CONFIG_AT_4)) configFileName_ = options_.Params[2];
  if (Flag(CF_CONFIG_AT_5)) configFileName_ = options_.Params[3];
  if (configFileName_.empty()) configFileName_ = options_.ConfigName;
  usesLog_ = Flag(CF_USES_LOG);
  constexpr TZOLCommandFlag kRunBits[] = {CF_NO_AUDIO, CF_NO_MANAGER, CF_RUN2, CF_RUN3,
                                          CF_RUN4,     CF_RUN5,       CF_RUN6, CF_RUN7};
  for (uint32_t bit = 0; bit < 8; ++bit)
    if (Flag(kRunBits[bit])) runOptions_ |= 1u << bit;
  if (Is(CMD_CHECKRATE)) rateParameter_ = options_.Params[0];

  programFile_ = ProgramFileName();
  programDir_ = ProgramDir();
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) != nullptr) currentDir_ = SysToWide(cwd);
  if (configFileName_.empty()) configFileName_ = programDir_ + u"/" + std::u16string(kDefaultConfigName);
  configFileName_ = ResolvePath(configFileName_, programDir_);

  if (TakesConfig()) {
    try {
      RefuseUntrustedConfig();
    } catch (...) {
      SetExit(kExitConfig);
      throw;
    }
  }
  if (configLoaded_) {
    LoadAndCheckConfig();
    // Read: only getparameter reads it later, and a daemon or a hook has
    // no use for it.
    if (!Is(CMD_GETPARAMETER)) CloseConfigFile();
    if (exitCode_ >= 0) return;
  } else {
    InitAudioParams(setup_.Audio);
  }
  logFileName_ = LogFilePath(setup_.System);
  if (usesLog_) {
    std::u16string error;
    if (!CheckFileCreatable(logFileName_, error))
      RaiseHalt(kExitLogFile, u"Checking write permissions for LOG directory: " + DirOf(logFileName_) + u": " + error);
    const std::string name = WideToSys(logFileName_);
    const TLogFileOpen log = OpenLogFile(name);
    // Something else at the log's name (a FIFO, a socket, a device), or a
    // file of another user, is refused, as a log file that cannot be opened.
    if (log.Refused != nullptr || log.Foreign) RaiseHalt(kExitLogFile, u"Log file " + DecodeUtf8(log.Reason(name)));
    if (log.Fd < 0) RaiseFileOpenOrCreateError(log.Error, name);
    ::close(log.Fd);
  }
  pidFileName_ = PidFilePath(setup_.System);
}

// The configuration names the programs the client runs, and an edit writes
// where its name leads: one that another account could change, or lead
// elsewhere, would run that account's code with the client's rights, or let
// it choose which of this user's files is changed or shown. Every command
// that takes a configuration comes through here before anything opens it,
// and reads it only from the file the check opened: a name looked up again
// could lead elsewhere by then. Anything but a regular file is left to the
// load, which says what is wrong with it; the commands that read or change
// a key then open nothing (RaiseUncheckedConfig).
void TProgram::RefuseUntrustedConfig() {
  std::u16string refusal;
  const int rc = OpenConfigTrusted(configFileName_, configFile_, refusal, nullptr, &configOpenToAll_);
  if (rc < 0) throw Exception(refusal);
  if (rc > 0 || configFile_.Error != 0) {
    configError_ = rc > 0 ? rc : configFile_.Error;
    return;
  }
  configKind_ = configFile_.Refused;
  configChecked_ = configFile_.Ok();
}

// What the check found at the name instead of a checked file, as the
// command would have said it: the error of opening the file (opening) or of
// following its name, or what is there.
void TProgram::RaiseUncheckedConfig(bool opening) const {
  const std::string name = WideToSys(configFileName_);
  if (configKind_ != nullptr) RaiseRefusedFile(name, configKind_);
  if (opening) RaiseFileOpenError(configError_, name);
  RaiseFileError(configError_, name);
  throw Exception(u"Configuration file \"" + configFileName_ + u"\" was not checked");
}

void TProgram::LoadAndCheckConfig() {
  if (Flag(CF_EMPTY_AUTH_CHARSET_OK)) loadOptions_ |= kLoadEmptyAuthCharsetOk;
  if (Flag(CF_NO_SYSTEM_CHARSET_CHECK)) loadOptions_ |= kLoadNoSystemCharsetCheck;
  try {
    // A file that is there but cannot be opened (no read permission, or a
    // folder on its way closed to this account) says why; only a missing
    // one is "not found".
    if (!configChecked_ && configKind_ == nullptr && configError_ != 0 && configError_ != ENOENT &&
        configError_ != ENOTDIR) {
      try {
        RaiseUncheckedConfig(true);
      } catch (const std::exception& e) {
        throw Exception(EscapeControlChars(DecodeUtf8(e.what())));
      }
    }
    LoadConfig(configFileName_, configFile_, setup_, command_, currentDir_, programDir_, loadOptions_, warnings_);
  } catch (...) {
    SetExit(kExitConfig);
    throw;
  }
  if (options_.DelimiterGiven) setup_.System.LogClientListDelimiter = options_.Delimiter;
  if (Is(CMD_COMMANDPORT) || Is(CMD_AMPLITUDEPORT)) {
    const int32_t port = Is(CMD_COMMANDPORT) ? command_.CommandPort : command_.AmplitudePort;
    TextWriteLnFlush(stdOut_, std::to_string(port));
    exitCode_ = kExitOk;
    return;
  }

  if (Flag(CF_CHECK_LOGIN)) CheckEffectiveLogin();
  const auto& work = setup_.Server.Work;
  const auto& conn = setup_.Server.Conn;
  if (!Flag(CF_NO_SERVER_CHECK)) {
    if (work.ServerAddress.empty()) RaiseConfigHalt(u"[Server].ServerAddress: ZOL server address is not defined");
    if (work.ServerPort < 1) RaiseConfigHalt(u"[Server].ServerPort: ZOL server port is not defined");
    if (conn.BackupServerMode == 2) {
      if (conn.ForcedBackupServerAddress.empty())
        RaiseConfigHalt(u"[Server].ForcedBackupServerAddress: Forced backup server address is not defined");
      if (conn.ForcedBackupServerPort < 1)
        RaiseConfigHalt(u"[Server].ForcedBackupServerPort: Forced backup server port is not defined");
    }
  }
  if (!Flag(CF_NO_MANAGER_CHECK) && (Flag(CF_FORCE_MANAGER_CHECK) || setup_.Manager.DynamicPasswordMode != 0)) {
    if (setup_.Manager.ManagerAddress.empty())
      RaiseConfigHalt(u"[Manager].ManagerAddress: ZOLSystemManager address is not defined");
    if (setup_.Manager.ManagerPort < 1) RaiseConfigHalt(u"[Manager].ManagerPort: ZOLSystemManager port is not defined");
  }
  const uint8_t proxy = setup_.Internet.ProxyType;
  if (!Flag(CF_NO_PROXY_CHECK) && proxy >= 2 && proxy <= 4) {
    if (setup_.Internet.ProxyAddress.empty()) RaiseConfigHalt(u"[Internet]: Proxy server address is not defined");
    if (setup_.Internet.ProxyPort < 1) RaiseConfigHalt(u"[Internet]: Proxy server port is not defined");
  }
  if (!Flag(CF_NO_WORKDIR_CHECK)) {
    const std::u16string workDir = EffectiveWriteDir(setup_.System);
    std::u16string error;
    if (!CheckFileCreatable(WorkFilePath(u"checking_write_permissinos", setup_.System), error) ||
        !CheckDirWritable(workDir, error))
      RaiseHalt(kExitWorkDir, u"Checking write permissions for working directory \"" + workDir + u"\": " + error);
  }
  if (Flag(CF_COMMAND_ENABLED) && !command_.CommandEnabled)
    RaiseHalt(kExitCommandChannel,
              u"Command channel is disabled in section [Command] of configuration file \"" +
                  EscapeControlChars(configFileName_) + u"\"");
  if (Flag(CF_NO_COMMAND_PORTS)) {
    command_.CommandEnabled = false;
    command_.AmplitudeEnabled = false;
  }
  if (Flag(CF_CHECK_COMMAND_PORTS)) {
    if (command_.CommandEnabled && command_.CommandPort < 1)
      RaiseHalt(kExitCommandChannel, u"Invalid command port value in section [Command]");
    if (command_.AmplitudeEnabled && command_.AmplitudePort < 1)
      RaiseHalt(kExitCommandChannel, u"Invalid amplitude port value in section [Command]");
    if (command_.CommandEnabled && command_.AmplitudeEnabled && command_.CommandPort == command_.AmplitudePort)
      RaiseHalt(kExitCommandChannel, u"Command port and amplitude port are equal in section [Command]");
  }
  // Only the client itself goes to a backup server: the tool's commands that
  // talk to a running client, or read its PID file, leave the caches alone.
  if (IsEngineCommand()) {
    FindBackupServer();
    CollectStartNotes();
  }
  debugMarker_ = FileExists(programDir_ + u"/.debug");
}

void TProgram::CheckEffectiveLogin() {
  // The copy keeps the client type (and charset), which the band text depends on.
  TZOLAccount effective = setup_.Account;
  {
    TAnsiUnicodeConverter converter;
    converter.SetCharset(setup_.Account.CharsetName);
    MakeEffectiveAccount(effective, setup_.Account, converter);
  }
  struct TCheck {
    std::u16string Value;
    std::u16string_view Text;
    bool Show;
  };
  const TCheck checks[] = {
      {JoinLoginOperatorName(effective.Callsign, effective.OperatorName),
       u"Effective [Auth].Callsign & [Auth].OperatorName: Callsign and operator name are empty or wrong: \"", true},
      {LoginCityText(effective.City, effective.CityPart),
       u"Effective [Auth].City & [Auth].CityPart: City and city part are empty or wrong: \"", true},
      {LoginCountryText(effective.Country), u"Effective [Auth].Country: Country is empty or wrong: \"", true},
      {LoginText64(effective.EMailAddress), u"Effective [Auth].EMailAddress: E-mail address is empty or wrong: \"",
       true},
      {LoginTextNoLimit(effective.Password), u"Effective [Auth].Password: static password is empty or wrong", false},
      {AccountLoginBandText(effective), u"Effective [Auth].BandChannel: Band & Channel is empty or wrong: \"", true},
  };
  for (const TCheck& c : checks) {
    if (CountWordChars(c.Value) > 0) continue;
    std::u16string text(c.Text);
    if (c.Show) text += c.Value + u"\"";
    RaiseConfigHalt(text);
  }
}

// A password every account can read (see WarnOfOpenPassword), and a hook
// that will be refused each time it should run, are told at start, while
// the operator still looks: on standard error where the run's own lines go
// to the log (a daemon's before it detaches), and in the log. The client
// starts all the same.
void TProgram::CollectStartNotes() {
  startNotes_.clear();
  if (configOpenToAll_ && SetupHoldsPassword(setup_))
    startNotes_.push_back(OpenPasswordWarning(configFileName_, configFile_.Stat));
  for (std::u16string& line : UnstartableProgramLines(setup_)) startNotes_.push_back(std::move(line));
  if (usesLog_)
    for (const std::u16string& line : startNotes_) WriteErr(line);
}

// The configuration is the one place the account's password is kept, and a
// copy made as the system makes files (umask 022, or a copy of a 0644 file)
// lets every local account read it. The operator is told, never refused:
// the mode is the operator's to choose, and what scripts read of an edit
// and its exit code stay as they are.
void TProgram::WarnOfOpenPassword(bool holdsPassword) {
  if (holdsPassword && configOpenToAll_) WriteErr(OpenPasswordWarning(configFileName_, configFile_.Stat));
}

void TProgram::FindBackupServer() {
  const auto& work = setup_.Server.Work;
  backupFound_ = LoadBackupServer(setup_.System, work.ServerAddress, work.ServerPort, backupAddress_, backupPort_);
  if (backupFound_) return;
  std::u16string address;
  int32_t port = 0;
  if (!ReadOldBackupFile(address, port)) return;
  SaveBackupServer(setup_.System, work.ServerAddress, address, work.ServerPort, port);
  TryDeleteFile(WideToSys(WorkFilePath(kOldBackupFileName, setup_.System)));
  backupAddress_ = address;
  backupPort_ = port;
  backupFound_ = true;
}

bool TProgram::ReadOldBackupFile(std::u16string& address, int32_t& port) {
  const std::string name = WideToSys(WorkFilePath(kOldBackupFileName, setup_.System));
  TTextFile file;
  if (!OpenTextRegularIfExists(file, name)) return false;
  std::string lines[3];
  for (auto& line : lines) {
    if (file.Eof()) return false;
    TextReadLnOrRaise(file, line);
    line = TrimA(line);
  }
  const auto& work = setup_.Server.Work;
  if (lines[0].empty() || DecodeUtf8(lines[0]) != FormatSockAddrPort(work.ServerAddress, work.ServerPort))
    return false;
  int32_t value = 0;
  if (!TryStrToInt32A(lines[2], value) || value < 1 || value > 65535) return false;
  address = DecodeUtf8(lines[1]);
  port = value;
  return true;
}

void TProgram::AlreadyRunning() {
  WriteErr(u"ZOL client daemon already running? (check " + pidFileName_ + u")");
  exitCode_ = kExitAlreadyRunning;
}

// Only a client that holds the lock on the file runs: a file nobody holds is
// stale (a crashed or killed client's, whatever it holds), and the client
// that locks it next takes it over. This check takes no lock: the daemon's
// lock belongs to the process that runs, after the forks.
void TProgram::CheckPidFileFree() {
  TPidFileState state;
  try {
    state = ReadPidFileState(pidFileName_, TForeignPidFile::RefuseUnheld);
  } catch (const EPidFileRefused& e) {
    RaiseHalt(kExitPidFile, DecodeUtf8(e.Message()));
  } catch (const Exception&) {
    state.Holder = -1;
  }
  if (state.Holder != 0) {
    AlreadyRunning();
    return;
  }
  // A stale file the daemon could not lock: said here, where the operator
  // still sees it.
  if (state.Exists) {
    const int fd = OpenCloexecNoIntr(WideToSys(pidFileName_).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
    const int e = errno;
    if (fd >= 0) ::close(fd);
    if (fd < 0 && e != ENOENT) RaiseHalt(kExitPidFile, u"Locking PID file " + pidFileName_ + u": " + SysErrorTextW(e));
  }
  std::u16string error;
  if (!CheckFileCreatable(pidFileName_, error))
    RaiseHalt(kExitPidFile, u"Checking write permissions for PID directory: " + DirOf(pidFileName_) + u": " + error);
}

// Takes the lock for this process and writes its PID; exit code 4 when
// another client has it.
void TProgram::LockPidFile() {
  std::string stale;
  try {
    if (!pidLock_.Acquire(pidFileName_, stale)) {
      AlreadyRunning();
      return;
    }
    pidLock_.WritePid(processId_);
  } catch (const EPidFileRefused& e) {
    RaiseHalt(kExitPidFile, DecodeUtf8(e.Message()));
  } catch (const Exception& e) {
    pidLock_.Release();
    RaiseHalt(kExitPidFile, u"Locking PID file " + pidFileName_ + u": " + DecodeUtf8(e.Message()));
  }
  if (stale.empty()) return;
  int32_t pid = 0;
  staleNote_ = u"Removed stale PID file " + pidFileName_ + u": " +
               (ParseIntFileText(stale, pid) ? u"PID " + IntToStrW(pid) + u" is not a running instance of this program"
                                             : u"no running instance of this program holds it");
}

// The client holds its channel's ports from before it reports itself
// started (a daemon from before its fork: its processes inherit them), so
// that no other process takes them between a look and the listener's bind.
// A client whose command port another process holds on every address would
// run deaf to its commands while the tool reached that process instead: it
// is not started, and this is said here, where the operator still sees it.
// The amplitude port is opened alongside; one that cannot be opened now is
// the listener's to try again and report, as it ever was.
void TProgram::OpenChannelPorts() {
  if (command_.CommandEnabled) {
    const std::u16string failures =
        channelSockets_.OpenLocalhost(IntToStrW(command_.CommandPort), command_.IPVersion);
    if (!failures.empty()) {
      RefuseCommandPort(failures);
      return;
    }
  }
  if (command_.AmplitudeEnabled)
    channelSockets_.OpenLocalhost(IntToStrW(command_.AmplitudePort), command_.IPVersion);
}

void TProgram::RefuseCommandPort(const std::u16string& failures) {
  channelSockets_.Close();
  const std::u16string line = u"ERROR: " + CommandPortUnboundText(command_.CommandPort) + u": " + failures;
  WriteErr(line);
  // A daemon's operator reads its log, which the refused start never opened
  // for writing: the line goes there too.
  if (usesLog_) {
    const TLogFileOpen log = OpenLogFile(WideToSys(logFileName_));
    if (log.Fd >= 0) {
      const std::string bytes = WideToSysOut(FormatLogTimestamp(DateTimeNow()) + u": " + line) + "\n";
      [[maybe_unused]] const ssize_t n = ::write(log.Fd, bytes.data(), bytes.size());
      ::close(log.Fd);
    }
  }
  exitCode_ = kExitCommandChannel;
}

void TProgram::DaemonStart() {
  CheckPidFileFree();
  if (exitCode_ < 0) OpenChannelPorts();
  if (exitCode_ >= 0) return;
  if (CreatePipe(reportPipe_) != 0) RaiseHalt(kExitPidPipe, u"Creating PID pipes: " + SysErrorTextW(errno));
  TextFlush(stdOut_);
  TextFlush(stdErr_);
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    CloseFdVar(reportPipe_[0]);
    CloseFdVar(reportPipe_[1]);
    throw Exception("Fork error [" + std::to_string(e) + "]: " + SysErrorTextA(e));
  }
  if (child > 0) {
    CloseFdVar(reportPipe_[1]);
    // The daemon holds the ports from here on.
    channelSockets_.Close();
    int32_t pid = 0;
    int error = 0;
    const uint8_t status = WaitDaemonReport(reportPipe_[0], daemonStartTimeoutMs, pid, error);
    CloseFdVar(reportPipe_[0]);
    switch (status) {
      case kDaemonReportRead:
        break;
      case kDaemonReportWoken:
        RaiseHalt(kExitDaemonStart, u"Daemonization was interrupted");
      case kDaemonReportTimedOut:
        RaiseHalt(kExitDaemonStart, u"Daemon start timed out");
      case kDaemonReportEof:
        // A daemon that lost the lock to another started at the same time.
        try {
          if (ReadPidFileState(pidFileName_).Holder != 0) {
            AlreadyRunning();
            return;
          }
        } catch (const Exception&) {
        }
        RaiseHalt(kExitDaemonStart, u"Daemonization error: daemon did not start");
      default:
        RaiseHalt(kExitDaemonStart, u"Daemonization error: wrong pid");
    }
    WriteOut(u"Quendrix-Client-r7094-Linux-armhf [" + EscapeControlChars(configFileName_) +
             u"] started as daemon with PID=" + IntToStrW(pid) + u" [" + pidFileName_ + u"]");
    exitCode_ = kExitOk;
    return;
  }
  // First child: a new session without the parent's descriptors and terminal.
  ::setsid();
  std::vector<int> keep = channelSockets_.Descriptors();
  keep.push_back(reportPipe_[0]);
  keep.push_back(reportPipe_[1]);
  CloseInheritedFdsExcept(keep);
  RedirectStdToNull();
  const pid_t grandchild = ::fork();
  if (grandchild != 0) ::_exit(0);
  // The daemon.
  isDaemon_ = true;
  processId_ = static_cast<int32_t>(::getpid());
  SetGpioConsumerLabel();
  CloseFdVar(reportPipe_[0]);
  LockPidFile();
}

// --------------------------------------------------------------- second phase

void TProgram::Execute() {
  try {
    if (!InstallSignalHandlers(Is(CMD_DAEMON) || Is(CMD_RUN))) throw Exception(SysErrorTextA(errno));
    if (usesLog_) {
      if (TryOpenLogFile(logFile_, WideToSys(logFileName_), outBuffer_, kOutputBufferSize) != 0) {
        exitCode_ = kExitLogFile;
        Finish();
        return;
      }
      TextFlush(stdOut_);
      out_ = err_ = &logFile_;
    }
    std::u16string charset;
    if (options_.CharsetChoice == 1)
      charset = u"UTF-8";
    else if (configLoaded_)
      charset = setup_.System.CharsetName;
    else
      charset = SysToWide(OutCharsetName);
    // The commands that tolerate an unknown [System] charset print through the
    // system's own.
    if (Flag(CF_NO_SYSTEM_CHARSET_CHECK) && !IsKnownCharset(charset)) charset = SysToWide(OutCharsetName);
    converter_.SetCharset(charset);

    if (Flag(CF_ABOUT)) PrintAboutText(*out_, &converter_, kBanner);
    if (configLoaded_ && Flag(CF_CHECK_RADIO) && !CheckRadioLines(*out_, &converter_, setup_)) {
      exitCode_ = kExitConfig;
      Finish();
      return;
    }
    if (Flag(CF_NOSOUND_LIST_WARNING) && !setup_.Radio.IdNoSoundListFileName.empty()) {
      const std::u16string path = ResolvePath(setup_.Radio.IdNoSoundListFileName, programDir_);
      struct stat st = {};
      const char* kind = nullptr;
      if (!FileExists(path)) {
        AddSetupWarning(warnings_, u"NoSoundIdList file not found: " + EscapeControlChars(path));
      } else if (::stat(WideToSys(path).c_str(), &st) == 0 && (kind = NotRegularKind(st.st_mode)) != nullptr) {
        // The list reader passes it over as a missing file; this says why.
        AddSetupWarning(warnings_, u"NoSoundIdList file \"" + EscapeControlChars(path) + u"\" is " +
                                       DecodeUtf8(kind) + u", not a regular file: refused");
      }
    }
    if (configLoaded_ && Flag(CF_SUMMARY) && !PrintConfigSummary(*out_, &converter_, setup_, warnings_)) {
      exitCode_ = kExitConfig;
      Finish();
      return;
    }
    if (RunOneShot()) {
      Finish();
      return;
    }
    ExecuteWithRun();
  } catch (const EZOLHaltException& e) {
    Finish();
    WriteErr(u"Error: " + DecodeUtf8(e.Message()));
    SetExit(e.ExitCode);
  } catch (const std::exception& e) {
    Finish();
    WriteErr(u"Error: " + DecodeUtf8(e.what()));
    SetExit(kExitUnexpected);
  }
  // The log file stays open until here so that a late error still reaches it.
  TryCloseText(logFile_);
}

bool TProgram::RunOneShot() {
  switch (commandId_) {
    case CMD_GETPARAMETER:
    case CMD_SETPARAMETER:
    case CMD_CLEARPARAMETER:
    case CMD_DELPARAMETER:
    case CMD_SETAUTHPASS:
    case CMD_SETMANAGER:
      try {
        ParameterCommand();
      } catch (const EZOLHaltException&) {
        throw;
      } catch (const std::exception& e) {
        // The file, section and key come from the command line: their
        // control characters are shown escaped.
        throw Exception(EscapeControlChars(DecodeUtf8(e.what())));
      }
      return true;
    case CMD_HELP:
      PrintFullHelp(*out_, &converter_);
      return true;
    default:
      return ChannelCommand();
  }
}

bool TProgram::ChannelCommand() {
  const TZOLCommandSettings& s = command_;
  const auto& p = options_.Params;
  const int64_t duration = options_.Duration;
  uint8_t answer = kAnswerOk;
  int32_t error = 0;
  TZOLChannelCommandAnswerList lines;
  bool printLines = false;
  std::u16string_view prefix;
  switch (commandId_) {
    case CMD_PUBLIC:
      prefix = u"ERROR: send public message";
      error = ChannelSendMessage(s, u"", p[0], answer);
      break;
    case CMD_PRIVATE:
      prefix = u"ERROR: send private message";
      error = ChannelSendMessage(s, p[0], p[1], answer);
      break;
    case CMD_CARRIERON:
    case CMD_CARRIEROFF:
      prefix = Is(CMD_CARRIERON) ? u"ERROR: carrier on" : u"ERROR: carrier off";
      error = ChannelCarrier(s, Is(CMD_CARRIERON), answer);
      break;
    case CMD_PTTON:
    case CMD_PTTOFF:
    case CMD_COSON:
    case CMD_COSOFF:
    case CMD_RADIOON:
    case CMD_RADIOOFF: {
      static constexpr struct {
        uint8_t Id, Value;
      } kControl[] = {{CMD_PTTON, 0x41}, {CMD_PTTOFF, 0x81}, {CMD_COSON, 0x42},
                      {CMD_COSOFF, 0x82}, {CMD_RADIOON, 0x43}, {CMD_RADIOOFF, 0x83}};
      uint8_t value = 0;
      for (const auto& c : kControl)
        if (c.Id == commandId_) value = c.Value;
      prefix = u"ERROR: Radio(PTT,COS) control";
      error = ChannelRadioControl(s, value, answer);
      break;
    }
    case CMD_PTTSTATUS:
    case CMD_COSSTATUS:
    case CMD_RADIOSTATUS:
      prefix = u"ERROR: Radio(PTT,COS) status";
      error = ChannelRadioStatus(s, Is(CMD_PTTSTATUS) ? 1 : Is(CMD_COSSTATUS) ? 2 : 3, lines, answer);
      printLines = true;
      break;
    case CMD_DISCONNECT:
      prefix = u"ERROR: disconnect";
      error = ChannelDisconnect(s, answer);
      break;
    case CMD_CONNENABLE:
      prefix = u"ERROR: conn enable";
      error = ChannelConnEnable(s, answer);
      break;
    case CMD_CONNDISABLE:
      prefix = u"ERROR: conn disable";
      error = ChannelConnDisable(s, answer);
      break;
    case CMD_CONNSTATUS:
      prefix = u"ERROR: conn status";
      error = ChannelConnStatus(s, lines, answer);
      printLines = true;
      break;
    case CMD_TALKENABLE:
      prefix = u"ERROR: talk enable";
      error = ChannelTalkEnable(s, answer);
      break;
    case CMD_TALKDISABLE:
      prefix = u"ERROR: talk disable";
      error = ChannelTalkDisable(s, answer);
      break;
    case CMD_TALKSTATUS:
      prefix = u"ERROR: talk status";
      error = ChannelTalkStatus(s, lines, answer);
      printLines = true;
      break;
    case CMD_MOVE:
      prefix = u"ERROR: move client";
      error = ChannelMove(s, p[0], p[1], 0, answer);
      break;
    case CMD_MOVETEMP:
      prefix = u"ERROR: move temp client";
      error = ChannelMoveTemp(s, p[1], p[2], duration, answer);
      break;
    case CMD_RIGHTADD:
      prefix = u"ERROR: right add";
      error = ChannelRightAdd(s, p[0], answer);
      break;
    case CMD_RIGHTDEL:
      prefix = u"ERROR: right delete";
      error = ChannelRightDel(s, p[0], answer);
      break;
    case CMD_RIGHTMARK:
      prefix = u"ERROR: right mark";
      error = ChannelRightMark(s, p[0], answer);
      break;
    case CMD_RIGHTUNMARK:
      prefix = u"ERROR: right unmark";
      error = ChannelRightUnmark(s, p[0], answer);
      break;
    case CMD_ADMINADD:
      prefix = u"ERROR: admin add";
      error = ChannelAdminAdd(s, p[0], answer);
      break;
    case CMD_ADMINDEL:
      prefix = u"ERROR: admin delete";
      error = ChannelAdminDel(s, p[0], answer);
      break;
    case CMD_MUTE:
      prefix = u"ERROR: mute";
      error = ChannelMute(s, p[0], 0, answer);
      break;
    case CMD_MUTETEMP:
      prefix = u"ERROR: mute temp";
      error = ChannelMuteTemp(s, p[1], duration, answer);
      break;
    case CMD_UNMUTE:
      prefix = u"ERROR: unmute";
      error = ChannelUnmute(s, p[0], answer);
      break;
    case CMD_BLOCK:
      prefix = u"ERROR: block";
      error = ChannelBlock(s, p[0], 0, answer);
      break;
    case CMD_BLOCKTEMP:
      prefix = u"ERROR: temporary block";
      error = ChannelBlockTemp(s, p[1], duration, answer);
      break;
    case CMD_UNBLOCK:
      prefix = u"ERROR: unblock";
      error = ChannelUnblock(s, p[0], answer);
      break;
    case CMD_NOTICESET: {
      prefix = u"ERROR: set notice";
      std::u16string text = p[0];
      while (!text.empty() && text.back() <= u' ') text.pop_back();
      error = ChannelNoticeSet(s, text, answer);
      break;
    }
    case CMD_NOTICECLEAR:
      prefix = u"ERROR: clear notice";
      error = ChannelNoticeClear(s, answer);
      break;
    case CMD_DREOPENLOG:
      prefix = u"ERROR: reopen log";
      error = ChannelReopenLog(s, answer);
      break;
    case CMD_LIST: {
      prefix = u"ERROR: list of clients";
      error = ChannelList(s, lines, answer);
      TextFlush(*out_);
      exitCode_ = ReportChannelResult(error, answer, prefix, &converter_);
      if (exitCode_ != 0) return true;
      TAnsiUnicodeConverter network;
      TAnsiUnicodeConverter* networkConverter = nullptr;
      if (!setup_.Account.CharsetName.empty()) {
        network.SetCharset(setup_.Account.CharsetName);
        networkConverter = &network;
      }
      auto format = [networkConverter](std::string_view line, char16_t separator) {
        TZOLClientRec rec;
        ClearClientRec(rec);
        ParseClientLineTLV(line.data(), static_cast<int32_t>(line.size()), rec, networkConverter);
        TStringBldU builder;
        StrBldInit(builder, 200);
        FormatClientLine(builder, rec, separator, "VMLOCBDNI");
        return StrBldResult(builder);
      };
      exitCode_ = PrintChannelClientList(setup_.System.LogClientListDelimiter, &converter_, lines, format);
      return true;
    }
    case CMD_DSTOP:
      prefix = u"ERROR: stop";
      // The client that listens is asked first for its PID, which every
      // client answers, so that the stop reaches no client of another
      // configuration on the same port.
      error = ChannelDPid(s, lines, answer);
      if (error != 0 || answer != kAnswerOk) break;
      if (!ChannelClientIs(prefix, lines)) return true;
      lines.clear();
      error = ChannelStop(s, answer);
      break;
    case CMD_UPTIME:
      prefix = u"ERROR: uptime";
      error = ChannelUptime(s, lines, answer);
      printLines = true;
      break;
    case CMD_LOGTEXT:
      prefix = u"ERROR: log text";
      error = ChannelLogText(s, p[0], answer);
      break;
    case CMD_DPID:
      prefix = u"ERROR: dpid";
      error = ChannelDPid(s, lines, answer);
      if (error == 0 && answer == kAnswerOk && !ChannelClientIs(prefix, lines)) return true;
      printLines = true;
      break;
    case CMD_NETWORKS:
      prefix = u"ERROR: networks";
      error = ChannelGetNetworks(s, lines, answer);
      printLines = true;
      break;
    case CMD_NETWORK:
      prefix = u"ERROR: network";
      error = ChannelGetActiveNetwork(s, lines, answer);
      printLines = true;
      break;
    default:
      return false;
  }
  TextFlush(*out_);
  TextFlush(*err_);
  exitCode_ = ReportChannelResult(error, answer, prefix, &converter_);
  if (exitCode_ == 0 && printLines) PrintChannelAnswerLines(lines, &converter_);
  return true;
}

// Another client may listen on the command port of this configuration (one
// of another configuration with the same port, started first, while this
// configuration's client is not running): dpid and dstop act only on a
// client that holds this configuration's PID file where one does, and that
// names this configuration file where it can be asked.
int32_t TProgram::PidFileHolder() const {
  try {
    return ReadPidFileState(pidFileName_).Holder;
  } catch (const Exception&) {
    return 0;  // a PID file that cannot be read names no client
  }
}

// True when the client that answered the PID request with pidLines is the
// client of this configuration; else says why and sets the exit code. A
// client of this program is asked which configuration it runs, and always
// answers with its identity (its PID and configuration); one that knows
// only the usual requests closes that connection, or answers with an error
// word or its usual lines, and is judged by the PID file alone.
bool TProgram::ChannelClientIs(std::u16string_view prefix, const TZOLChannelCommandAnswerList& pidLines) {
  int32_t pid = 0;
  if (pidLines.size() != 1 || !TryStrToInt32A(pidLines[0], pid) || pid <= 0) pid = 0;
  const std::u16string client = std::u16string(prefix) + u": the client on command port " +
                                IntToStrW(command_.CommandPort) + (pid > 0 ? u" (PID " + IntToStrW(pid) + u")" : u"");
  TZOLChannelCommandAnswerList lines;
  uint8_t answer = kAnswerOk;
  const int32_t error = ChannelIdentity(command_, lines, answer);
  int32_t named = 0;
  const bool identity = error == 0 && answer == kAnswerOk && lines.size() == 2 && TryStrToInt32A(lines[0], named);
  if (error != 0 && error != ECONNRESET && error != EPIPE) {
    TextFlush(*out_);
    TextFlush(*err_);
    exitCode_ = ReportChannelResult(error, answer, prefix, &converter_);
    return false;
  }
  std::u16string refusal;
  if (identity && (named != pid || pid == 0)) {
    refusal = client + u" does not say which configuration it runs";
  } else if (identity && lines[1] != ChannelConfigIdentity(WideToSys(configFileName_))) {
    refusal = client + u" runs the configuration file \"" + EscapeControlChars(SysToWide(lines[1])) +
              u"\", not this one";
  } else if (const int32_t holder = PidFileHolder(); holder > 0 && holder != pid) {
    refusal = client + u" is not the client of this configuration, whose PID file " + pidFileName_ +
              u" is held by PID " + IntToStrW(holder);
  } else {
    return true;
  }
  TextFlush(*out_);
  WriteErr(refusal + u": refused");
  exitCode_ = kExitCommandChannel;
  return false;
}

void TProgram::ParameterCommand() {
  std::u16string text;
  int code = kParamOk;
  const auto& p = options_.Params;
  // For an edit, a missing file, or one that cannot be staged, is a file
  // error: it reaches the outer handler ("Error: ", exit code 3). Only a
  // file the check passed is opened, and an edit works only in the folder
  // where the check reached it, which the check hands over open: nothing is
  // looked up by name there again. Each change checks the name again under
  // its edit lock and replaces the entry only while it is still the file
  // read, so that it writes only a file that passed even where the check
  // could not see every account that may write a folder on the way (a group
  // member the group database does not list). Where the check found no
  // regular file, each command answers as its own opening would have:
  // getparameter with exit code 2 and the error's message.
  if (!configChecked_) {
    if (!Is(CMD_GETPARAMETER)) RaiseUncheckedConfig(false);
    try {
      RaiseUncheckedConfig(true);
    } catch (const std::exception& e) {
      exitCode_ = kParamFailed;
      WriteErr(u"ERROR: " + EscapeControlChars(IconvUtf8ToWide(e.what())));
    }
    return;
  }
  auto set = [&](std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    return SetConfigParameter(configFileName_, section, key, value, text, configEditWaitMs, RecheckConfigTrust);
  };
  switch (commandId_) {
    case CMD_GETPARAMETER:
      code = GetConfigParameter(configFileName_, p[0], p[1], text, configFile_.Fd);
      if (code == kParamOk) {
        if (!text.empty()) TextWriteLnFlush(*out_, converter_.UnicodeToAnsi(text));
        text.clear();
      }
      break;
    case CMD_SETPARAMETER: {
      const bool password = IsPasswordKey(p[0], p[1]);
      std::u16string value = p[2];
      if (password && value == u"-" && !ReadPasswordInput(p[0], p[1], value)) return;
      code = set(p[0], p[1], value);
      if (code == kParamOk) WarnOfOpenPassword(password && !TrimW(value).empty());
      break;
    }
    case CMD_CLEARPARAMETER:
      code = set(p[0], p[1], u"");
      break;
    case CMD_DELPARAMETER:
      code = DeleteConfigParameter(configFileName_, p[0], p[1], text, configEditWaitMs, RecheckConfigTrust);
      break;
    case CMD_SETAUTHPASS: {
      std::u16string value = p[0];
      if (value == u"-" && !ReadPasswordInput(u"Auth", u"Password", value)) return;
      code = set(u"Auth", u"Password", value);
      if (code == kParamOk) WarnOfOpenPassword(!TrimW(value).empty());
      break;
    }
    case CMD_SETMANAGER:
      code = set(u"Manager", u"ManagerAddress", p[0]);
      if (code == kParamOk) code = set(u"Manager", u"ManagerPort", p[1]);
      break;
  }
  if (code == kParamNotFound) {
    // The key is absent, as asked: no failure, but the operator hears of it.
    WriteErr(u"WARNING: " + EscapeControlChars(text));
    code = kParamOk;
  }
  exitCode_ = code;
  if (code != kParamOk && !text.empty()) WriteErr(u"ERROR: " + EscapeControlChars(text));
}

// A password given as "-" comes from standard input (see ReadSecretLine),
// trimmed as an argument is: false, with the exit code of a missing
// password and the reason on standard error, when none came. An interrupt
// ends the program as the signal does, the file untouched. An edit this
// account cannot make fails as it would, before anything is asked.
bool TProgram::ReadPasswordInput(std::u16string_view section, std::u16string_view key, std::u16string& value) {
  CheckConfigEditable(configFileName_, RecheckConfigTrust);
  const std::u16string prompt =
      u"New [" + EscapeControlChars(section) + u"] " + EscapeControlChars(key) + u" (not shown): ";
  TSecretLine line = ReadSecretLine(STDIN_FILENO, STDERR_FILENO, WideToSysOut(prompt));
  value = TrimW(SysToWide(line.Line));
  ::explicit_bzero(line.Line.data(), line.Line.size());
  if (line.Status == TSecretLine::Read && !value.empty()) return true;
  value.clear();
  switch (line.Status) {
    case TSecretLine::Interrupted:
      TextFlush(stdOut_);
      TextFlush(stdErr_);
      EndBySignal(line.Signal);
      WriteErr(u"ERROR: No password was read from standard input: interrupted");
      break;
    case TSecretLine::TooLong:
      WriteErr(u"ERROR: No password was read from standard input: its line is longer than " +
               IntToStrW(static_cast<int32_t>(line.Max)) + u" bytes" +
               (line.Max == kTerminalSecretLineMax ? u", the most a terminal takes whole" : u""));
      break;
    case TSecretLine::Failed:
      WriteErr(u"ERROR: No password was read from standard input: " + SysToWide(::strerror(line.Error)));
      break;
    default:
      WriteErr(u"ERROR: No password was read from standard input");
      break;
  }
  exitCode_ = kExitUsage;
  return false;
}

void TProgram::ExecuteWithRun() {
  try {
    // Threads made while the engine is created inherit the blocked stop
    // signals; a signal meanwhile waits in the pipe for the run.
    TBlockStopSignals block;
    if (light_)
      run_ = std::make_unique<TZOLRun>(setup_, out_);
    else
      run_ = std::make_unique<TZOLRun>(runOptions_, setup_, &command_, configFileName_, out_, debugMarker_,
                                       options_.AudioOption, &channelSockets_);
  } catch (const std::exception& e) {
    TextWriteLnFlush(*out_, WideToSysOut(DecodeUtf8(e.what())));
    exitCode_ = kExitUsage;
    Finish();
    return;
  }
  // What the listener did not take over is held no longer.
  channelSockets_.Close();
  run_->SetCharset(converter_.CharsetNameW());
  run_->SetOutputBuffer(outBuffer_, kOutputBufferSize);
  if (out_ == &logFile_) run_->SetLogFileName(logFile_.name);
  run_->SetKillRequest([] { gKillRequested = 1; });
  run_->SetProgramInfo(configFileName_, programFile_, commandName_, processId_);
  // The engine's runs never wait on the output: a pipe nobody reads or a
  // hung disk holds the log writer's thread, not the main thread the
  // engine's threads call into. The tools that print and end write in place.
  if (run_->Manager() != nullptr) run_->StartLogWriter();
  if (!staleNote_.empty()) run_->LogLine(staleNote_);
  for (const std::u16string& line : startNotes_) run_->LogLine(line);

  if (isDaemon_) {
    TDaemonReport report;
    BuildDaemonReport(report, processId_);
    ssize_t n;
    do {
      n = ::write(reportPipe_[1], report.data(), report.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(report.size())) {
      exitCode_ = kExitUsage;
      Finish();
      return;
    }
    CloseFdVar(reportPipe_[1]);
  }
  if (!light_) run_->PrepareRun();
  Dispatch();
  const bool engineCommand = IsEngineCommand();
  Finish();
  if (engineCommand) {
    if (gKillRequested) ::kill(::getpid(), SIGKILL);
    if (!StopSignalArrived()) SetExit(kExitEngineEnded);
  }
}

void TProgram::Dispatch() {
  switch (commandId_) {
    case CMD_LOGFILENAME:
      WriteOut(LogFilePath(setup_.System));
      return;
    case CMD_DYNPASSFILENAME:
      WriteOut(DynPassFilePath(setup_.System));
      return;
    case CMD_BACKUPFILENAME:
      WriteOut(BackupServersFilePath(setup_.System));
      return;
    case CMD_PIDFILENAME:
      WriteOut(pidFileName_);
      return;
    case CMD_RADIO:
      RedirectStderrToNull();
      run_->ListRadioInterfaces();
      return;
    case CMD_DOWN:
      run_->RadioDown(setup_);
      return;
    case CMD_AUDIO:
    case CMD_INAUDIO:
    case CMD_OUTAUDIO:
    case CMD_AUDIOCONFIG:
    case CMD_CHECKRATE:
    case CMD_CHECKRATECONFIG:
    case CMD_AUDIOSPEEDCFG:
      // The sound library talks on standard error; the program's own output
      // stays on standard output.
      RedirectStderrToNull();
      if (Is(CMD_AUDIO)) run_->ListAudioDevices();
      if (Is(CMD_INAUDIO)) run_->ListInputDevices();
      if (Is(CMD_OUTAUDIO)) run_->ListOutputDevices();
      if (Is(CMD_AUDIOCONFIG)) run_->ListAudioConfig();
      if (Is(CMD_CHECKRATE)) run_->CheckSampleRates(rateParameter_, rateParameter_);
      if (Is(CMD_CHECKRATECONFIG)) run_->CheckSampleRates(setup_.Audio.InDevice, setup_.Audio.OutDevice);
      if (Is(CMD_AUDIOSPEEDCFG)) run_->RunAudioSpeedCfg(setup_.Audio);
      return;
    case CMD_CHECKINPUT:
      // Standard error is kept until the line is open, so that a refused
      // specification is still reported.
      run_->RunCheckInput(options_.Params[0], [] { RedirectStderrToNull(); });
      return;
    case CMD_AUDIOLEVEL:
    case CMD_AUDIOLEVELGAIN:
      RedirectStderrToNull();
      run_->RunAudioLevel(options_.Width, Is(CMD_AUDIOLEVELGAIN));
      return;
    case CMD_SERVERLEVEL:
      RedirectStderrToNull();
      run_->RunServerLevel(options_.Width);
      return;
    case CMD_REGISTER:
      run_->RunRegister();
      return;
    case CMD_DYNPASS:
      run_->RunDynPass();
      return;
    case CMD_PID:
    case CMD_STOP:
    case CMD_REOPENLOG:
    case CMD_DELETEPIDFILE:
      PidCommand();
      return;
    case CMD_DAEMON:
    case CMD_RUN:
    case CMD_DEBUG:
      run_->SetBackupServer(backupFound_, backupAddress_, backupPort_);
      run_->Run(warnings_);
      run_->FlushOutput();
      if (run_->ExitCode() == kExitCommandChannel)
        WriteErr(u"ERROR: " + CommandPortUnboundText(command_.CommandPort) + u": client stopped");
      return;
    default:
      throw Exception(u"Command " + commandName_ + u" is not available");
  }
}

// The client is the process that holds the lock on the PID file, whatever
// number the file holds: a stale file may name any process, another client
// among them.
void TProgram::PidCommand() {
  if (Is(CMD_DELETEPIDFILE)) {
    // Without its file a running client could not be stopped, and a second
    // one could start beside it.
    TPidFileState state;
    try {
      state = ReadPidFileState(pidFileName_);
    } catch (const Exception&) {
    }
    if (state.Holder != 0) {
      WriteErr(u"ERROR: delete PID-file: " + pidFileName_ + u" is held by a running client" +
               (state.Holder > 0 ? u" with PID " + IntToStrW(state.Holder) : u""));
      exitCode_ = kExitPidFile;
      return;
    }
    const std::string name = WideToSys(pidFileName_);
    const int e = TryDeleteFile(name);
    if (e == 0 || e == ENOENT) return;
    WriteErr(u"ERROR: delete PID-file: " + DecodeUtf8(FileDeleteErrorText(e, name)));
    exitCode_ = kExitPidFile;
    return;
  }
  // A file of another user, and a holder that is not this program run by
  // this user, are not this user's client: acting on them would signal
  // another account's process, or tell of a client that never ran.
  TPidFileState state;
  try {
    state = ReadPidFileState(pidFileName_, TForeignPidFile::Refuse);
    if (!state.Exists) throw Exception(SysErrorTextA(ENOENT));
  } catch (const EPidFileRefused& e) {
    WriteErr(u"ERROR: " + DecodeUtf8(e.Message()));
    exitCode_ = kExitPidFile;
    return;
  } catch (const Exception& e) {
    WriteErr(u"ERROR: read PID-file [" + pidFileName_ + u"]: " + DecodeUtf8(e.Message()));
    exitCode_ = kExitPidFile;
    return;
  }
  if (state.Holder <= 0) {
    if (state.Holder < 0)
      WriteErr(u"ERROR: PID-file [" + pidFileName_ + u"] is held by a process outside this PID namespace");
    else if (state.Stored > 0)
      WriteErr(u"ERROR: PID " + IntToStrW(state.Stored) + u" of PID-file [" + pidFileName_ +
               u"] is not a running instance of this program");
    exitCode_ = kExitPidFile;
    return;
  }
  const int32_t pid = state.Holder;
  if (const std::u16string foreign = ForeignHolderReason(pid); !foreign.empty()) {
    WriteErr(u"ERROR: PID-file [" + pidFileName_ + u"] is held by PID " + IntToStrW(pid) + u", which " + foreign +
             u": refused");
    exitCode_ = kExitPidFile;
    return;
  }
  if (Is(CMD_PID)) {
    TextWriteLnFlush(stdOut_, std::to_string(pid));
    return;
  }
  const int signo = Is(CMD_STOP) ? SIGTERM : SIGHUP;
  if (::kill(pid, signo) != 0) {
    WriteErr(u"ERROR: sending " + SignalName(signo) + u" to PID " + IntToStrW(pid) + u": " + SysErrorTextW(errno));
    exitCode_ = kExitPidFile;
    return;
  }
  const uint32_t start = MonotonicMs();
  if (Is(CMD_STOP)) {
    while (MonotonicMs() - start < 1500 && FileExists(pidFileName_)) SleepMs(30);
  } else {
    do {
      SleepMs(30);
    } while (!FileExists(logFileName_) && MonotonicMs() - start < 1500);
  }
  SleepMs(30);
}

void TProgram::Finish() {
  if (out_ != nullptr) TextFlush(*out_);
  if (run_ && run_->ExitCode() > 0) exitCode_ = run_->ExitCode();
  // The engine goes first: the PID file names a running client until it is gone.
  run_.reset();
  pidLock_.Release();
  if (out_ != nullptr) TextFlush(*out_);
}

}  // namespace

int MainProgram(int argc, char** argv) {
  auto program = std::make_unique<TProgram>();
  return program->Main(argc, argv);
}
