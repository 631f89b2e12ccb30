#pragma once
// TZOLConnectCycle: the manager's connection decisions without the workers.
// It owns the switch countdown (failed attempts left before the client
// alternates between main and backup server), the password cycle (the step
// STATIC, new DYNAMIC, old DYNAMIC and the refusal kind of each step), and
// the reconnect pause; ChooseServer picks host, port, network and proxy mode
// for the server kind in use. The manager calls them with the state of its
// server entry and login info and carries out what they decide.
//
// Owned and run by the manager thread; nothing here blocks or logs, and no
// password ever leaves through a decision's texts. RunInvalidStaticPasswordScript
// starts a program without waiting for it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "protocol/server.h"

struct TZOLServerParameters;
struct TSection_Manager;
class TZOLLoginInfo;

// [Server] BackupServerMode.
enum : uint8_t { BACKUP_MODE_YES = 0, BACKUP_MODE_NONE = 1, BACKUP_MODE_FORCED = 2 };
// [Manager] DynamicPasswordMode.
enum : uint8_t { DYNPASS_MODE_NO = 0, DYNPASS_MODE_SOFT = 1, DYNPASS_MODE_YES = 2 };
// Steps of the password cycle.
enum : uint8_t { PASS_STEP_STATIC = 0, PASS_STEP_NEW_DYNAMIC = 1, PASS_STEP_OLD_DYNAMIC = 2 };
// How the server refused a login.
enum : uint8_t { LOGIN_REFUSED_ERROR = 0, LOGIN_REFUSED_BLOCKED = 1, LOGIN_REFUSED_WRONG = 2 };

// "STATIC", "new DYNAMIC", "old DYNAMIC"; "UNKNOWN" for any other value.
std::u16string_view PasswordStepName(uint8_t step) noexcept;

// Raised with "server is not assigned", "Unknown password cycle", "Unknown backup server mode".
class EZOLConnectError : public Exception {
 public:
  using Exception::Exception;
};

struct TZOLConnectSettings {
  int32_t ReconnectCount = 3;           // [Server] ServerReconnectCount, 2..10
  uint32_t ReconnectIntervalMs = 5000;  // [Server] ServerReconnectInterval
  uint8_t BackupMode = BACKUP_MODE_YES;
  uint8_t MainProxy = 0;                // tri-state: 0 not set, 1 off, 2 on
  uint8_t BackupProxy = 0;
  std::u16string ForcedHost;            // [Server] ForcedBackupServer*
  int32_t ForcedPort = 0;
  std::u16string ForcedNetwork;
  uint8_t ForcedProxy = 0;
  uint8_t DynamicPasswordMode = DYNPASS_MODE_NO;
};
// From [Server] and [Manager] (either may be absent; defaults then).
TZOLConnectSettings MakeConnectSettings(const TZOLServerParameters* server, const TSection_Manager* manager);

// What the protocol gets before an attempt.
struct TZOLServerChoice {
  std::u16string Host;
  int32_t Port = 0;
  std::u16string Network;
  uint8_t ProxyMode = 0;  // 0 or 2 use the configured proxy, 1 connects directly
  uint8_t Kind = kServerKindMain;  // the kind chosen (after any fallback), for TZOLServer::SetServerKind
};

// kServerKindBackup with mode YES and the flag set, kServerKindForced with
// mode FORCED and the flag set, else kServerKindMain.
uint8_t GetServerKind(uint8_t backupMode, bool backupInUse) noexcept;
// Host, port, network and proxy mode of the kind in use, from the server
// entry's snapshot. A backup kind without a usable backup (or forced) server
// clears backupInUse and falls back to the main server. Throws "Unknown
// backup server mode".
TZOLServerChoice ChooseServer(const TZOLConnectSettings& settings, const TZOLServerData& entry,
                              const std::u16string& network, bool& backupInUse);

// The login info's passwords as the manager reads them, dynamic ones with the
// [Auth] DynamicPassword fallback; empty means not known.
struct TZOLPasswords {
  std::u16string Static;
  std::u16string Newest;
  std::u16string Second;
};
TZOLPasswords ReadPasswords(const TZOLLoginInfo& info);

// Results of RunAttempt.
enum : uint8_t {
  ATTEMPT_WAITING = 0,  // a reconnect pause runs; nothing was tried
  ATTEMPT_STARTED = 1,  // connect ran without an error
  ATTEMPT_FAILED = 2,   // connect threw: errorText is set and a reconnect pause started
};

// Results of the password choice of an attempt.
enum : uint8_t {
  LOGIN_PASSWORD_SET = 0,        // the login info holds the password of the step: connect
  LOGIN_PASSWORD_REQUEST = 1,    // no dynamic password: start a System Manager request instead
};

// What to do after a refused login, in this order:
// 1. fire the single refusal event Report (ERROR: OnLoginError, BLOCKED:
//    OnLoginBlocked, WRONG: OnLoginWrong with ReportStep) with the server's
//    texts; never with the refused password;
// 2. ConnectNow: the next step of the cycle, at once (Connect, no pause);
// 3. Failed: fire OnLoginFailed with FailedText and an empty second text;
// 4. RunScript: start the invalid static password script (when one is set);
// 5. StartPause: start the reconnect pause (StartPause);
// 6. RequestDynamic: start a System Manager request.
// Nothing of 2 and 4-6 is asked when connecting is disabled.
struct TZOLRefusalDecision {
  uint8_t Report = LOGIN_REFUSED_ERROR;
  uint8_t ReportStep = PASS_STEP_STATIC;
  bool ConnectNow = false;
  bool Failed = false;
  std::u16string FailedText;
  bool RunScript = false;
  bool StartPause = false;
  bool RequestDynamic = false;
};

class TZOLConnectCycle {
 public:
  explicit TZOLConnectCycle(const TZOLConnectSettings& settings);
  TZOLConnectCycle(const TZOLConnectCycle&) = delete;
  TZOLConnectCycle& operator=(const TZOLConnectCycle&) = delete;

  const TZOLConnectSettings& Settings() const noexcept { return settings_; }
  void SetReconnectCount(int32_t count) noexcept;
  void SetReconnectInterval(uint32_t ms) noexcept { settings_.ReconnectIntervalMs = ms; }

  // Connecting switched on: full countdown, step STATIC, no pause. The
  // caller also clears the backup-in-use flag.
  void Restart() noexcept;
  // A completed login: full countdown.
  void LoggedIn() noexcept { countdown_ = settings_.ReconnectCount; }
  // A failed attempt that counts toward the server switch.
  void CountFailure() noexcept { --countdown_; }
  int32_t Countdown() const noexcept { return countdown_; }

  uint8_t Step() const noexcept { return step_; }
  // Connect, step 4: the step needs a dynamic password (mode not NO, step not STATIC).
  bool StepNeedsDynamic() const noexcept;

  // Connect, step 6, before ChooseServer: once the countdown has run out
  // (<= 0) the backup-in-use flag flips (mode NONE: clears) and the
  // countdown is full again. Whether the flag changed is known only after
  // ChooseServer (which may fall back to the main server).
  void BeginAttempt(bool& backupInUse) noexcept;
  // Connect, step 9: the password of the current step. Throws "Unknown password cycle".
  const std::u16string& PasswordForStep(const TZOLPasswords& passwords) const;

  // search fires OnSearchDynamicPassword (the shell fills the login info
  // from its cache); an empty function skips it.
  using TSearch = std::function<void()>;
  // Connect, step 4, before the server choice: a dynamic step without any
  // dynamic password searches once, then asks for a System Manager request
  // (LOGIN_PASSWORD_REQUEST) when there is still none.
  uint8_t CheckDynamicStep(const TZOLLoginInfo& info, const TSearch& search) const;
  // Connect, step 9, after the server choice: writes the password of the
  // step for the next login into info (a password chosen for another host
  // searches again and is marked for the chosen server), or asks for a
  // System Manager request when no dynamic password is known.
  uint8_t ChooseLoginPassword(TZOLLoginInfo& info, const TZOLServerChoice& choice, const TSearch& search) const;

  // A refused login of kind on the server kind in use (backupInUse).
  TZOLRefusalDecision LoginRefused(uint8_t kind, const TZOLPasswords& passwords, bool backupInUse,
                                   bool connectEnabled);

  // The reconnect pause: step STATIC, pause from tick for lengthMs (0: the
  // server reconnect interval). Returns the length for the log line
  // "Reconnect pause (ms): <length>".
  uint32_t StartPause(uint32_t tick, uint32_t lengthMs = 0) noexcept;
  void CancelPause() noexcept { pause_ = false; }
  // True while a pause runs at tick; ends it once its length has passed.
  bool PauseRunning(uint32_t tick) noexcept;
  bool PauseActive() const noexcept { return pause_; }
  // The main loop's attempt once connecting is due: unless a pause runs,
  // calls connect (TZOLManager.Connect). An attempt that throws starts a
  // reconnect pause, so a Connect that keeps failing is retried (and logged)
  // once per pause, not on every pass.
  uint8_t RunAttempt(uint32_t tick, const std::function<void()>& connect, std::u16string& errorText);

 private:
  uint8_t LastStep(const TZOLPasswords& passwords) const noexcept;

  TZOLConnectSettings settings_;
  int32_t countdown_;
  uint8_t step_ = PASS_STEP_STATIC;
  uint8_t results_[3] = {0, 0, 0};
  bool pause_ = false;
  uint32_t pauseStart_ = 0;
  uint32_t pauseLength_ = 0;
};

// A dynamic password the System Manager sent for requestHost: it becomes
// the next login's password; when it differs from the kept newest one, or
// the kept one was chosen for another host, it is kept as the newest and the
// second dynamic password, chosen for requestHost. True when it was new (the
// shell then saves it in its cache).
bool StoreDynamicPassword(TZOLLoginInfo& info, const std::u16string& password, const std::u16string& requestHost);
// After a System Manager error with dynamic passwords on: the newest dynamic
// password (with the configured fallback) becomes the next login's password.
// False when none is known (the caller cancels, resets and pauses).
bool FallBackToDynamicPassword(TZOLLoginInfo& info);

// The invalid static password script's arguments and run, without waiting:
// "C", System Manager address and port, e-mail address, server host and
// port, configuration file name, own process id. Returns the log line to
// write: "ERROR: EXEC: ..." when it could not start, "EXEC: ..." when it
// started and logExec is on, else empty. No password is passed or logged.
struct TZOLInvalidPasswordScript {
  std::u16string Program;  // resolved; empty: no script
  std::u16string ManagerAddress;
  int32_t ManagerPort = 0;
  std::u16string EMail;
  std::u16string Host;
  int32_t Port = 0;
  std::u16string ConfigFileName;
};
std::u16string RunInvalidStaticPasswordScript(const TZOLInvalidPasswordScript& script, bool logExec);
