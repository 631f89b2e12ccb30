/*
 * Decides, without any network access of its own, which server and which password the next login
 * uses and what follows a refusal. The manager calls BeginAttempt(), ChooseServer() and
 * ChooseLoginPassword() in that order before it connects, then reports back through
 * LoginRefused(), whose decision it carries out. The shared state is the password step with one
 * result per step, the countdown to a server switch and the pause. A pause sends the series back
 * to the static password but leaves the countdown alone, so failures add up across pauses.
 */
#include "manager/connectcycle.h"

#include <unistd.h>

#include <array>

#include "base/numbers.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/normalise.h"
#include "net/runner.h"
#include "net/tick.h"
#include "protocol/logininfo.h"

namespace {

// Keeps the count within 2 to 10: 0 becomes 2 and 15 becomes 10.
int32_t ClampCount(int32_t count) noexcept { return count < 2 ? 2 : (count > 10 ? 10 : count); }

}  // namespace

std::u16string_view PasswordStepName(uint8_t step) noexcept {
  switch (step) {
    case PASS_STEP_STATIC:
      return u"STATIC";
    case PASS_STEP_NEW_DYNAMIC:
      return u"new DYNAMIC";
    case PASS_STEP_OLD_DYNAMIC:
      return u"old DYNAMIC";
    default:
      return u"UNKNOWN";
  }
}

TZOLConnectSettings MakeConnectSettings(const TZOLServerParameters* server, const TSection_Manager* manager) {
  TZOLConnectSettings s;
  if (server != nullptr) {
    const TZOLServerParametersConn& c = server->Conn;
    s.ReconnectCount = ClampCount(c.ServerReconnectCount);
    s.ReconnectIntervalMs = ClampReconnectInterval(c.ServerReconnectInterval);
    s.BackupMode = c.BackupServerMode;
    s.MainProxy = c.MainServerUseProxy;
    s.BackupProxy = c.BackupServerUseProxy;
    s.ForcedHost = c.ForcedBackupServerAddress;
    // 0 means that no port is set; ChooseServer() then takes the main server's port.
    s.ForcedPort = c.ForcedBackupServerPort > 0 ? c.ForcedBackupServerPort : 0;
    s.ForcedNetwork = c.ForcedBackupServerNetwork;
    s.ForcedProxy = c.ForcedBackupServerUseProxy;
  }
  if (manager != nullptr) s.DynamicPasswordMode = manager->DynamicPasswordMode;
  return s;
}

uint8_t GetServerKind(uint8_t backupMode, bool backupInUse) noexcept {
  if (!backupInUse) return kServerKindMain;
  if (backupMode == BACKUP_MODE_YES) return kServerKindBackup;
  if (backupMode == BACKUP_MODE_FORCED) return kServerKindForced;
  return kServerKindMain;
}

// The flag goes both ways: it asks for the backup and comes back false if the backup has no usable
// address, in which case the main server is returned. A forced backup needs only a host: with port
// 0 and a main port of 5000 it is reached on 5000, and an empty network falls back to the given
// one.
TZOLServerChoice ChooseServer(const TZOLConnectSettings& settings, const TZOLServerData& entry,
                              const std::u16string& network, bool& backupInUse) {
  if (settings.BackupMode > BACKUP_MODE_FORCED) throw EZOLConnectError(std::string("Unknown backup server mode"));
  TZOLServerChoice choice;
  switch (GetServerKind(settings.BackupMode, backupInUse)) {
    case kServerKindBackup:
      if (!entry.BackupAddress.empty() && entry.BackupPort > 0) {
        choice = {entry.BackupAddress, entry.BackupPort, network, settings.BackupProxy, kServerKindBackup};
        return choice;
      }
      backupInUse = false;
      break;
    case kServerKindForced:
      if (!settings.ForcedHost.empty()) {
        choice = {settings.ForcedHost, settings.ForcedPort > 0 ? settings.ForcedPort : entry.MainPort,
                  settings.ForcedNetwork.empty() ? network : settings.ForcedNetwork, settings.ForcedProxy,
                  kServerKindForced};
        return choice;
      }
      backupInUse = false;
      break;
    default:
      break;
  }
  choice = {entry.MainAddress, entry.MainPort, network, settings.MainProxy, kServerKindMain};
  return choice;
}

TZOLConnectCycle::TZOLConnectCycle(const TZOLConnectSettings& settings)
    : settings_(settings), countdown_(ClampCount(settings.ReconnectCount)) {
  settings_.ReconnectCount = countdown_;
}

// The running countdown is not touched; the new count applies from the next Restart() or server
// switch.
void TZOLConnectCycle::SetReconnectCount(int32_t count) noexcept { settings_.ReconnectCount = ClampCount(count); }

void TZOLConnectCycle::Restart() noexcept {
  countdown_ = settings_.ReconnectCount;
  pause_ = false;
  step_ = PASS_STEP_STATIC;
  // The error result is the neutral one: LoginRefused() looks only for blocked and wrong, so an
  // untried step has no say.
  results_[0] = results_[1] = results_[2] = LOGIN_REFUSED_ERROR;
}

bool TZOLConnectCycle::StepNeedsDynamic() const noexcept {
  return settings_.DynamicPasswordMode != DYNPASS_MODE_NO && step_ != PASS_STEP_STATIC;
}

void TZOLConnectCycle::BeginAttempt(bool& backupInUse) noexcept {
  // "<= 0": failures counted while the count was already used up must
  // still switch, not wait for a wrap-around.
  if (countdown_ > 0) return;
  // Each time the count is used up the flag flips, from main to backup and later back again.
  // Without a backup mode it stays false and only the count is reloaded.
  backupInUse = settings_.BackupMode == BACKUP_MODE_NONE ? false : !backupInUse;
  countdown_ = settings_.ReconnectCount;
}

// Returns a reference into the argument, so the caller's passwords must outlive its use. With
// dynamic passwords off the step is ignored.
const std::u16string& TZOLConnectCycle::PasswordForStep(const TZOLPasswords& passwords) const {
  if (settings_.DynamicPasswordMode == DYNPASS_MODE_NO) return passwords.Static;
  switch (step_) {
    case PASS_STEP_STATIC:
      return passwords.Static;
    case PASS_STEP_NEW_DYNAMIC:
      return passwords.Newest;
    case PASS_STEP_OLD_DYNAMIC:
      return passwords.Second;
    default:
      throw EZOLConnectError(std::string("Unknown password cycle"));
  }
}

TZOLPasswords ReadPasswords(const TZOLLoginInfo& info) {
  return {info.GetStaticPassword(), info.GetDynamicPassword(), info.GetSecondDynamicPassword()};
}

uint8_t TZOLConnectCycle::CheckDynamicStep(const TZOLLoginInfo& info, const TSearch& search) const {
  if (!StepNeedsDynamic() || !info.GetDynamicPassword().empty()) return LOGIN_PASSWORD_SET;
  if (search) search();
  // Read again, because the search may have filled the same login info.
  return info.GetDynamicPassword().empty() ? LOGIN_PASSWORD_REQUEST : LOGIN_PASSWORD_SET;
}

uint8_t TZOLConnectCycle::ChooseLoginPassword(TZOLLoginInfo& info, const TZOLServerChoice& choice,
                                              const TSearch& search) const {
  if (settings_.DynamicPasswordMode != DYNPASS_MODE_NO) {
    // A first login or a change of host triggers a search and ties the passwords to the new host,
    // even if nothing was found. Only a later attempt at the same host with both dynamic passwords
    // empty asks for a request.
    if (info.LoginPassword().empty() || info.PasswordServerHost() != choice.Host) {
      if (search) search();
      info.SetPasswordServer(choice.Host, choice.Port);
    } else if (info.GetDynamicPassword().empty() && info.GetSecondDynamicPassword().empty()) {
      return LOGIN_PASSWORD_REQUEST;
    }
  }
  info.SetLoginPassword(PasswordForStep(ReadPasswords(info)));
  return LOGIN_PASSWORD_SET;
}

uint8_t TZOLConnectCycle::LastStep(const TZOLPasswords& passwords) const noexcept {
  if (settings_.DynamicPasswordMode == DYNPASS_MODE_NO) return PASS_STEP_STATIC;
  if (passwords.Newest.empty() && passwords.Second.empty()) return PASS_STEP_STATIC;
  // Equal passwords are not tried twice: with "a" stored as both, the series ends at the new
  // dynamic step.
  if (passwords.Second.empty() || passwords.Second == passwords.Newest) return PASS_STEP_NEW_DYNAMIC;
  return PASS_STEP_OLD_DYNAMIC;
}

// Records the result under the current step and moves on while untried passwords remain. After the
// last one it weighs all results: static wrong and new dynamic wrong, for example, gives "Static &
// Dynamic", the script and a pause.
TZOLRefusalDecision TZOLConnectCycle::LoginRefused(uint8_t kind, const TZOLPasswords& passwords, bool backupInUse,
                                                   bool connectEnabled) {
  TZOLRefusalDecision d;
  const uint8_t last = LastStep(passwords);
  // Keeps the index within the three results.
  if (step_ > PASS_STEP_OLD_DYNAMIC) step_ = PASS_STEP_STATIC;
  results_[step_] = kind;
  d.Report = kind;
  d.ReportStep = step_;

  if (step_ < last) {
    ++step_;
    d.ConnectNow = connectEnabled;
    return d;
  }

  // The passwords may have changed during the series: every step tried counts.
  const uint8_t tried = step_ > last ? step_ : last;
  bool blocked = false, wrongDynamic = false;
  for (uint8_t s = 0; s <= tried; ++s) {
    blocked = blocked || results_[s] == LOGIN_REFUSED_BLOCKED;
    if (s > PASS_STEP_STATIC) wrongDynamic = wrongDynamic || results_[s] == LOGIN_REFUSED_WRONG;
  }
  const bool wrongStatic = results_[PASS_STEP_STATIC] == LOGIN_REFUSED_WRONG;
  d.Failed = true;

  // The order of the cases matters: one blocked answer outweighs any wrong password. A wrong
  // static password on the backup counts as a failure towards a switch and does not run the
  // script.
  if (blocked) {
    d.FailedText = u"ACCOUNT IS BLOCKED";
    d.StartPause = connectEnabled;
  } else if (backupInUse && wrongStatic) {
    d.FailedText = u"ACCOUNT IS BLOCKED or INVALID PASSWORD";
    if (connectEnabled) {
      CountFailure();
      d.StartPause = true;
    }
  } else if (wrongStatic || wrongDynamic) {
    d.FailedText = std::u16string(u"WRONG AUTH DATA OR PASSWORD") + u": " +
                   (wrongStatic && wrongDynamic ? u"Static & Dynamic" : wrongStatic ? u"Static" : u"Dynamic");
    if (connectEnabled) {
      d.RunScript = wrongStatic;
      d.StartPause = wrongStatic;
      // Only dynamic passwords were refused, so a fresh one is asked for at once.
      d.RequestDynamic = !wrongStatic;
    }
  } else {
    d.FailedText = u"UNKNOWN SERVER ERROR";
    if (connectEnabled) {
      CountFailure();
      d.StartPause = true;
    }
  }
  return d;
}

uint32_t TZOLConnectCycle::StartPause(uint32_t tick, uint32_t lengthMs) noexcept {
  step_ = PASS_STEP_STATIC;
  results_[0] = results_[1] = results_[2] = LOGIN_REFUSED_ERROR;
  pause_ = true;
  pauseStart_ = tick;
  pauseLength_ = lengthMs != 0 ? lengthMs : settings_.ReconnectIntervalMs;
  return pauseLength_;
}

bool TZOLConnectCycle::PauseRunning(uint32_t tick) noexcept {
  // Ends the pause as a side effect: begun at 5000 with a length of 30000, it is over from tick
  // 35000.
  if (pause_ && TickDiff(pauseStart_, tick) >= pauseLength_) pause_ = false;
  return pause_;
}

// Started means only that connect() returned without throwing; it may have sent a password request
// instead. Only exceptions derived from std::exception are turned into a pause.
uint8_t TZOLConnectCycle::RunAttempt(uint32_t tick, const std::function<void()>& connect, std::u16string& errorText) {
  if (PauseRunning(tick)) return ATTEMPT_WAITING;
  try {
    connect();
    return ATTEMPT_STARTED;
  } catch (const std::exception& e) {
    errorText = DecodeUtf8(e.what());
  }
  StartPause(tick);
  return ATTEMPT_FAILED;
}

// Returns false if the same password is already stored for that host, so the caller need not save
// it; the login password is set in either case.
bool StoreDynamicPassword(TZOLLoginInfo& info, const std::u16string& password, const std::u16string& requestHost) {
  info.SetLoginPassword(password);
  if (password == info.DynamicPassword() && info.PasswordServerHost() == requestHost) return false;
  info.SetDynamicPassword(password);
  // Filling both places drops the older password and lets whichever dynamic step the cycle stands
  // at use the new one.
  info.SetSecondDynamicPassword(password);
  info.SetPasswordServer(requestHost, info.PasswordServerPort());
  return true;
}

bool FallBackToDynamicPassword(TZOLLoginInfo& info) {
  const std::u16string newest = info.GetDynamicPassword();
  if (newest.empty()) return false;
  info.SetLoginPassword(newest);
  return true;
}

// Returns the line to log, or an empty text if there is nothing to say. The program is not waited
// for, so only a failure to start it is reported, and that even with logExec off.
std::u16string RunInvalidStaticPasswordScript(const TZOLInvalidPasswordScript& script, bool logExec) {
  if (script.Program.empty()) return {};
  const std::u16string pid = IntToStrW(static_cast<int32_t>(getpid()));
  const std::array<std::u16string, 8> args = {u"C",        script.ManagerAddress, IntToStrW(script.ManagerPort),
                                              script.EMail, script.Host,           IntToStrW(script.Port),
                                              script.ConfigFileName, pid};
  std::u16string error;
  if (RunProgramNoWait(error, script.Program, args) != 0) return u"ERROR: EXEC: " + ExecErrorText(script.Program, error);
  if (!logExec) return {};
  return u"EXEC: " + QuoteForLog(script.Program) + u" C " + QuoteForLog(script.ManagerAddress) + u" " +
         IntToStrW(script.ManagerPort) + u" " + QuoteForLog(script.EMail) + u" " + QuoteForLog(script.Host) + u" " +
         IntToStrW(script.Port) + u" " + QuoteForLog(script.ConfigFileName) + u" " + pid;
}
