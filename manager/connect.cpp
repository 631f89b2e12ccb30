// Connecting: the server choice, the password cycle, the System Manager and
// the main-server checker, and the handlers of the connection reports.
#include "base/numbers.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "manager/manager.h"
#include "net/tick.h"
#include "protocol/checker.h"
#include "protocol/logininfo.h"
#include "protocol/server.h"
#include "protocol/sysmanager.h"
#include "radio/radioifc.h"

namespace {

// A System Manager request that has not ended by then is given up.
constexpr uint32_t kDynPassGiveUpMs = 60000;

}  // namespace

// Builds the objects that the other methods here use without a null check, so it has to run before
// them. Either settings section may be null: the cycle and the checker then start from
// default-made structures, and the System Manager keeps the address and port assigned below.
void TZOLManager::CreateConnectObjects() {
  cycle_ = std::make_unique<TZOLConnectCycle>(MakeConnectSettings(settings_.Server, settings_.Manager));
  TZOLSetupData checkerSetup;
  if (settings_.Server != nullptr) checkerSetup.Server = *settings_.Server;
  checker_ = std::make_unique<TZOLCheckMain>(checkerSetup, *maker_);
  checker_->SetEvents(networkEvents_);
  checker_->SetConnectAttributes(&linkAttr_);
  dynPass_ = std::make_unique<TZOLDynamicPassword>(*maker_);
  dynPass_->SetEvents(networkEvents_);
  managerAddress_ = std::u16string(kDefaultManagerAddress);
  managerPort_ = 10025;
  if (const TSection_Manager* mg = settings_.Manager) {
    if (!mg->ManagerAddress.empty()) managerAddress_ = mg->ManagerAddress;
    if (mg->ManagerPort > 0) managerPort_ = mg->ManagerPort;
    managerLatency_ = mg->Latency > 0 ? mg->Latency : 0;
  }
  // With no script configured the member is left alone; while it is empty,
  // RunInvalidStaticPasswordScript() returns before it runs anything.
  if (settings_.Server != nullptr && !settings_.Server->Conn.InvalidStaticPasswordScript.empty())
    invalidPasswordScript_ = ResolvePath(settings_.Server->Conn.InvalidStaticPasswordScript, programDir_);
}

void TZOLManager::StartConnectWorkers() {
  checker_->Start();
  dynPass_->Start();
}

// Stops the System Manager client before the checker and skips a worker that does not exist or is
// not running. The try block sits inside the loop, so an exception from one worker does not keep
// the other from being stopped.
void TZOLManager::StopConnectWorkers() {
  for (TWorkerThread* w : std::initializer_list<TWorkerThread*>{dynPass_.get(), checker_.get()}) {
    if (w == nullptr || !w->Running()) continue;
    try {
      const bool dyn = w == dynPass_.get();
      if (dyn) {
        dynPass_->StopThread();
      } else {
        checker_->StopThread();
      }
      EndWorker(w, dyn ? "System Manager client" : "main-server checker", kStopWaitMs);
      Serve();
    } catch (...) {
    }
  }
}

void TZOLManager::SetCheckerPauses(int32_t checkIntervalMs, int32_t probePauseMs) {
  checker_->SetPauses(checkIntervalMs, probePauseMs);
}

// A length of 0 stands for the configured reconnect interval. The pause also puts the password
// cycle back to the static step, which is why passwordStep_ is stored again here; both atomics
// mirror what the cycle holds. Calling this during a pause starts the time afresh from now_.
void TZOLManager::StartReconnectPause(uint32_t lengthMs) {
  const uint32_t length = cycle_->StartPause(now_, lengthMs);
  passwordStep_.store(cycle_->Step(), std::memory_order_release);
  pauseActive_.store(true, std::memory_order_release);
  if (logReconnectPause_) Log(u"Reconnect pause (ms): " + Int64ToStrW(length));
}

// Reads and clears the flag in one go, so that of several reports about the same lost link only
// the first one gets true and can play the disconnect sound. During termination the answer is
// false, but the flag is cleared all the same.
bool TZOLManager::TakeWasOnline() noexcept {
  const bool was = wasOnline_ && !Terminated();
  wasOnline_ = false;
  return was;
}

// Main loop, connection step: a due attempt, the System Manager's give-up
// time, the server time-out.
void TZOLManager::DriveConnecting() {
  const uint8_t s = State();
  if (s == MNGR_STATE_DISCONNECTED) {
    std::u16string error;
    const bool askFirst = cycle_->Settings().DynamicPasswordMode != DYNPASS_MODE_NO &&
                          (passwordCycleOptions_ & kAskManagerFirst) != 0;
    // RunAttempt() does nothing while a pause runs. It also catches what Connect() throws, for
    // example when no server is assigned, and starts a pause of its own, so a lasting error is
    // retried once per interval and not on every pass.
    const uint8_t r = cycle_->RunAttempt(
        now_,
        [this, askFirst] {
          if (askFirst) {
            StartDynamicPasswordRequest();
          } else {
            Connect();
          }
        },
        error);
    // Stored after the attempt because RunAttempt() can both end an expired pause and begin a new
    // one.
    pauseActive_.store(cycle_->PauseActive(), std::memory_order_release);
    if (r == ATTEMPT_FAILED) {
      // Once per pause, not on every pass.
      Log(u"ERROR: ZOL main loop: " + error);
      if (logReconnectPause_) Log(u"Reconnect pause (ms): " + Int64ToStrW(cycle_->Settings().ReconnectIntervalMs));
    }
  } else if (s == MNGR_STATE_DYNPASS) {
    // Both conditions must hold: a request for which Busy() is still nonzero is left alone even
    // after 60000 ms.
    if (dynPass_->Busy() == 0 && TickDiff(dynPassStart_, now_) >= kDynPassGiveUpMs) {
      ResetToDisconnected();
      StartReconnectPause();
    }
  } else if (s == MNGR_STATE_CONNECTING) {
    ConnectingTimeout();
  } else if ((Flags() & MSF_ONLINE) != 0) {
    ServerTimeout();
  }
}

// A nonzero connectingDeadlineMs_ replaces the sum. Otherwise time-outs of zero or less count as
// 0: with no proxy time-out, 10000 ms to connect and 15000 ms for I/O the result is 0 + 10000 + 2
// * 15000 + 30000 = 70000 ms.
uint32_t TZOLManager::ConnectingDeadlineMs() const {
  if (connectingDeadlineMs_ != 0) return connectingDeadlineMs_;
  // Past every time-out of the attempt's own steps (proxy, connect, the
  // login's answers) with room to spare: only a report that never came
  // reaches it.
  const auto ms = [](int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0u; };
  return ms(maker_->ProxyConnectTimeoutMs()) + ms(maker_->ConnectTimeoutMs()) + 2 * ms(maker_->IoTimeoutMs()) + 30000;
}

void TZOLManager::ConnectingTimeout() {
  const uint32_t deadline = ConnectingDeadlineMs();
  if (TickDiff(connectingSince_, now_) < deadline) return;
  Log(u"ERROR: ZOL main loop: no answer to connecting within " + Int64ToStrW(deadline) +
      u" ms: the link is closed");
  // The link is left: whatever it still reports carries its old number.
  if (workers_.Protocol) workers_.Protocol->DisconnectNow();
  // The number skips 0 when it wraps around, here and in Connect(), so no attempt is ever started
  // with link 0.
  if (++link_ == 0) link_ = 1;
  // This attempt never got as far as a login, so no disconnect sound is due.
  LinkLost(false);
  StartReconnectPause();
}

// Settles which server is meant and hands it to the protocol without connecting yet. It leaves the
// result in chosenHost_ and chosenPort_, which the password search, the System Manager request and
// the script read later. Throws when no server is assigned.
TZOLServerChoice TZOLManager::ApplyServerChoice() {
  TZOLServer* server = linkAttr_.Server();
  if (server == nullptr) throw EZOLConnectError(std::string("server is not assigned"));
  bool inUse = backupInUse_.load();
  const TZOLServerChoice choice = ChooseServer(cycle_->Settings(), server->Snapshot(), linkAttr_.Network(), inUse);
  // ChooseServer() clears the flag when the backup has no usable address, so the value has to be
  // written back after the call.
  backupInUse_.store(inUse, std::memory_order_release);
  server->SetServerKind(choice.Kind);
  if (workers_.Protocol) workers_.Protocol->AimAt(choice.Host, choice.Port, choice.Network, choice.ProxyMode);
  chosenHost_ = choice.Host;
  chosenPort_ = choice.Port;
  return choice;
}

void TZOLManager::SearchDynamicPassword(const std::u16string& host) {
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  if (info == nullptr || !events_.OnSearchDynamicPassword) return;
  // The handler fills a login info of its own: one that ends too late
  // changes nothing the manager has gone on from.
  auto found = std::make_shared<TZOLLoginInfo>(info->Account());
  // The copy starts with the present passwords, so a handler that finds nothing leaves them as
  // they are.
  found->SetDynamicPassword(info->DynamicPassword());
  found->SetSecondDynamicPassword(info->SecondDynamicPassword());
  // The shared pointer and the copies of the e-mail and host belong to the lambda, so a handler
  // that runs on after FireCall() has returned still has valid objects to work with.
  const auto search = [this, found, email = info->GetEMail(), host] {
    events_.OnSearchDynamicPassword(email, host, *found);
  };
  if (!FireCall(search)) return;
  info->SetDynamicPassword(found->DynamicPassword());
  info->SetSecondDynamicPassword(found->SecondDynamicPassword());
}

// Starts one attempt, or a dynamic password request in its place when the cycle lacks the password
// it needs. Works only from the disconnected and password-request states; in others it just clears
// wasOnline_ and returns. OnLoginRefused() and OnDynamicPassword() call it directly, past the
// pause check in DriveConnecting().
void TZOLManager::Connect() {
  wasOnline_ = false;
  const uint8_t s = State();
  if (s != MNGR_STATE_DISCONNECTED && s != MNGR_STATE_DYNPASS) return;
  if (linkAttr_.Server() == nullptr) throw EZOLConnectError(std::string("server is not assigned"));
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  // Asked before BeginAttempt(), so turning to the System Manager here neither switches the server
  // nor reloads the reconnect count. The search uses the host of the previous choice, as the new
  // one is not made yet.
  if (info != nullptr &&
      cycle_->CheckDynamicStep(*info, [&] { SearchDynamicPassword(chosenHost_); }) == LOGIN_PASSWORD_REQUEST) {
    StartDynamicPasswordRequest();
    return;
  }
  DropWaitingVoice();
  const bool before = backupInUse_.load();
  bool inUse = before;
  cycle_->BeginAttempt(inUse);
  backupInUse_.store(inUse, std::memory_order_release);
  const TZOLServerChoice choice = ApplyServerChoice();
  // Compared only after both steps that can change the flag. If BeginAttempt() turns the backup on
  // but the server entry has no backup address, ChooseServer() turns it off again: before and now
  // are both false, so no event is fired and the checker is not started.
  const bool now = backupInUse_.load();
  if (now != before) {
    if (events_.OnBackupServerMode) Fire(events_.OnBackupServerMode, now);
    if (now) {
      // The main server is watched only while the backup is in use; its return is handled in
      // OnMainServerOnline().
      checker_->StartCheck();
    } else {
      checker_->StopCheck();
    }
  }
  // Must follow ApplyServerChoice(), since stored dynamic passwords belong to one host and are
  // compared with the one just chosen.
  if (info != nullptr &&
      cycle_->ChooseLoginPassword(*info, choice, [&] { SearchDynamicPassword(choice.Host); }) ==
          LOGIN_PASSWORD_REQUEST) {
    StartDynamicPasswordRequest();
    return;
  }
  passwordStep_.store(cycle_->Step(), std::memory_order_release);
  // State, start time and link number are all in place before the protocol is told to connect, so
  // its reports meet a manager that is already connecting. ConnectingTimeout() measures from
  // connectingSince_.
  SetState(MNGR_STATE_CONNECTING);
  rxTimeoutBase_ = connectingSince_ = now_;
  if (++link_ == 0) link_ = 1;
  if (workers_.Protocol) workers_.Protocol->Connect(link_);
}

// Tells the program of the refusal, then carries out what the cycle decided: the next password at
// once, a pause, the script or a dynamic password request. The caller must have filled eventText2_
// first.
void TZOLManager::OnLoginRefused(uint8_t kind) {
  // Needed before the Connect() below, which ignores calls made in the connecting state.
  SetState(MNGR_STATE_DISCONNECTED);
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  // Without a login info the passwords are all empty, which makes the static step the last one of
  // the series.
  const TZOLPasswords passwords = info != nullptr ? ReadPasswords(*info) : TZOLPasswords{};
  const TZOLRefusalDecision d = cycle_->LoginRefused(kind, passwords, backupInUse_.load(), connectEnabled_);
  passwordStep_.store(cycle_->Step(), std::memory_order_release);
  switch (d.Report) {
    case LOGIN_REFUSED_ERROR:
      if (events_.OnLoginError) Fire(events_.OnLoginError, eventText2_);
      break;
    case LOGIN_REFUSED_BLOCKED:
      if (events_.OnLoginBlocked) Fire(events_.OnLoginBlocked, eventText2_);
      break;
    default:
      // The refused password stays here: the event's first text is empty.
      if (events_.OnLoginWrong) Fire(events_.OnLoginWrong, d.ReportStep, std::u16string(), eventText2_);
      break;
  }
  // A further password is tried with no pause between. If the static one is refused and a dynamic
  // one is stored, the step goes from static to new dynamic and the series has not failed yet.
  if (d.ConnectNow) {
    Connect();
    return;
  }
  if (d.Failed && events_.OnLoginFailed) Fire(events_.OnLoginFailed, 0, d.FailedText, std::u16string());
  if (d.RunScript) {
    TZOLInvalidPasswordScript script;
    script.Program = invalidPasswordScript_;
    script.ManagerAddress = managerAddress_;
    script.ManagerPort = managerPort_;
    script.EMail = info != nullptr ? info->GetEMail() : std::u16string();
    script.Host = chosenHost_;
    script.Port = chosenPort_;
    script.ConfigFileName = configFileName_;
    const std::u16string line = RunInvalidStaticPasswordScript(script, logExec_);
    if (!line.empty()) Log(line);
  }
  // LoginRefused() never sets both of these: a refused static password leads to a pause, a refused
  // dynamic one alone to a new request.
  if (d.StartPause) StartReconnectPause();
  if (d.RequestDynamic) StartDynamicPasswordRequest();
}

// Aims at the server, fills in the client's fields and sends the request. The answer arrives later
// in ConnectionEvent(), while DriveConnecting() watches the time from dynPassStart_.
void TZOLManager::StartDynamicPasswordRequest() {
  dynPassStart_ = now_;
  SetState(MNGR_STATE_DYNPASS);
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  if (info != nullptr) {
    requestEMail_ = info->GetEMail();
    dynPass_->EMail = requestEMail_;
    dynPass_->Password = info->GetStaticPassword();
    dynPass_->SetCharset(info->Account().CharsetName);
  }
  dynPass_->ManagerHost = managerAddress_;
  dynPass_->ManagerPort = managerPort_;
  dynPass_->DeliveryDelayMs = managerLatency_;
  // Has to come before chosenHost_ is read: when the manager is asked first, no Connect() has made
  // the choice. dynPassHost_ then keeps the host this request was for, so the answer is stored
  // under it even if the choice changes meanwhile.
  ApplyServerChoice();
  dynPass_->ServerHost = chosenHost_;
  dynPassHost_ = chosenHost_;
  dynPass_->RequestPassword();
  if (events_.OnDynPassRequestStarted) Fire(events_.OnDynPassRequestStarted);
}

void TZOLManager::RequestRegistration(const TZOLAccount& account) {
  requestEMail_ = AccountLoginEMail(account);
  // Marks the request as separate from connecting: a proxy error of the System Manager then
  // neither ends the link nor starts a pause.
  oneShotManager_ = true;
  dynPass_->EMail = requestEMail_;
  dynPass_->OperatorText = AccountLoginOperatorName(account);
  dynPass_->BandChannel = AccountLoginBandText(account);
  dynPass_->Description = AccountLoginDescription(account);
  dynPass_->Country = AccountLoginCountry(account);
  dynPass_->City = AccountLoginCity(account);
  if (!account.CharsetName.empty()) dynPass_->SetCharset(account.CharsetName);
  dynPass_->ManagerHost = managerAddress_;
  dynPass_->ManagerPort = managerPort_;
  dynPass_->RequestRegistration();
}

// Acts on changes only, so callers may repeat a value freely. The wanted level is remembered and
// the event fired even while the radio is closed; only the write to the line is left out.
void TZOLManager::ConnectLine(bool on) {
  if (connectLineOn_ == on) return;
  connectLineOn_ = on;
  if (events_.OnConnectLine) Fire(events_.OnConnectLine);
  if (radioOpen_) signaler_.WriteLine(ZOL_LINE_CONNECT, on ? 1 : 0, now_);
  refreshConnect_ = now_;
}

void TZOLManager::CloseLink() {
  DropWaitingVoice();
  if (workers_.Protocol) workers_.Protocol->Disconnect();
}

// Ends the link on request. The login counters are reset even when there is nothing to disconnect.
// A pending password request is just cancelled, without the disconnect events.
void TZOLManager::Disconnect() {
  if (workers_.Protocol) workers_.Protocol->ResetLoginCounters();
  const uint8_t s = State();
  if (s == MNGR_STATE_DISCONNECTED || s == MNGR_STATE_DISABLED) return;
  if (s == MNGR_STATE_DYNPASS) {
    dynPass_->Cancel();
    ResetToDisconnected();
    return;
  }
  // Set before the events, so a handler that calls Disconnect() again returns at the check above,
  // and OnPeerDisconnected() can tell a wanted end from a lost link.
  SetState(MNGR_STATE_DISABLED);
  ConnectLine(false);
  talkAllowed_ = false;
  sessionLeft_ = 0;
  if (events_.OnDisconnecting) Fire(events_.OnDisconnecting);
  // Gets the earlier state as an argument, because State() already reads disabled by now.
  LinkEnded(s);
  wasOnline_ = false;
  CloseLink();
  ResetToDisconnected();
  if (events_.OnDisconnected) Fire(events_.OnDisconnected);
}

void TZOLManager::LinkLost(bool wasOnline) {
  LinkEnded();
  ConnectLine(false);
  if (wasOnline && workers_.Sounds && workers_.Sounds->GetSoundEnable(SOUND_DISCONNECT) != 0)
    PlayServiceSound(SOUND_DISCONNECT);
}

// Counterpart of LinkLost(). State, line, session time and time-out base are all set before
// OnLoggedIn is fired, so its handler sees a finished login.
void TZOLManager::OnLoggedIn() {
  cycle_->LoggedIn();
  SetState(MNGR_STATE_IDLE);
  ConnectLine(true);
  talkAllowed_ = true;
  wasOnline_ = true;
  sessionLeft_ = sessionMaxTime_;
  sessionBase_ = now_;
  rxTimeoutBase_ = now_;
  ownClientId_ = workers_.Protocol ? workers_.Protocol->GetOwnClientId() : std::u16string();
  if (events_.OnLoggedIn) Fire(events_.OnLoggedIn);
  FireAccessInfo();
  if (workers_.Sounds && workers_.Sounds->GetSoundEnable(SOUND_CONNECT) != 0) {
    // With supremacy the connect sound holds received voice back until its end.
    if (!connectSupremacy_ && workers_.Protocol) workers_.Protocol->EnableReceive();
    // On this path the transmit request below is skipped, even if a carrier is active.
    PlayConnectSound();
    return;
  }
  if (workers_.Protocol) workers_.Protocol->EnableReceive();
  if (carrierActive_) TryRequestTransmit();
}

// Counts towards the switch between main and backup server. A report that comes when the manager
// is already disconnected fires the event only, so one attempt is not counted twice and a running
// pause is not lengthened.
void TZOLManager::OnConnectError(const std::u16string& text) {
  if (State() != MNGR_STATE_DISCONNECTED) {
    LinkEnded();
    ConnectLine(false);
    cycle_->CountFailure();
    StartReconnectPause();
  }
  if (events_.OnServerConnectError) Fire(events_.OnServerConnectError, text);
}

void TZOLManager::OnProtocolError(TZOLCLIManagerQueueRecord& rec) {
  const bool was = TakeWasOnline();
  // Relies on the numeric order of the states: those below idle have no finished login, so the
  // error counts as a failed connect.
  if (State() < MNGR_STATE_IDLE) {
    OnConnectError(rec.WText1);
    return;
  }
  LinkLost(was);
  if (events_.OnLoginFailed) Fire(events_.OnLoginFailed, rec.Param, rec.WText1, rec.WText2);
  StartReconnectPause();
}

void TZOLManager::OnActivityTimeout() {
  lastTxResult_ = 1;
  if ((Flags() & MSF_ONLINE) == 0) return;
  LinkLost(TakeWasOnline());
  if (events_.OnServerTimedOut) Fire(events_.OnServerTimedOut);
  CloseLink();
  StartReconnectPause();
}

void TZOLManager::OnPeerDisconnected() {
  const bool was = TakeWasOnline();
  if (State() == MNGR_STATE_DYNPASS) return;
  lastTxResult_ = 1;
  // Read before LinkLost(), which may change the state. If the end was asked for, OnDisconnected
  // is fired in place of OnPeerDisconnected.
  const bool disabled = State() == MNGR_STATE_DISABLED;
  StartReconnectPause();
  LinkLost(was);
  if (disabled) {
    if (events_.OnDisconnected) Fire(events_.OnDisconnected);
  } else if (events_.OnPeerDisconnected) {
    Fire(events_.OnPeerDisconnected);
  }
}

void TZOLManager::OnMainServerOnline() {
  if (backupInUse_.load()) {
    // Cleared before Disconnect(), so the handlers it fires no longer find the backup in use.
    backupInUse_.store(false, std::memory_order_release);
    if (TZOLServer* server = linkAttr_.Server()) server->SetServerKind(kServerKindMain);
    if (events_.OnBackupServerMode) Fire(events_.OnBackupServerMode, false);
    checker_->StopCheck();
    Disconnect();
    StartReconnectPause();
    return;
  }
  Disconnect();
}

// Stores the answer under the host it was requested for and connects if that is enabled. Connect()
// accepts the password-request state, so no reset is needed between. A password already known for
// that host is reported but not offered for saving again.
void TZOLManager::OnDynamicPassword(const std::u16string& password) {
  dynPass_->Cancel();
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  if (info == nullptr) return;
  const bool isNew = StoreDynamicPassword(*info, password, dynPassHost_);
  const std::u16string next = info->LoginPassword();
  if (events_.OnGotDynamicPassword) Fire(events_.OnGotDynamicPassword, next, !isNew);
  if (isNew && events_.OnDynamicPasswordSave) {
    const std::u16string email = info->GetEMail(), newest = info->GetDynamicPassword();
    Fire(events_.OnDynamicPasswordSave, email, dynPassHost_, newest, true);
  }
  if (connectEnabled_) Connect();
}

// With dynamic passwords in use, a stored one is taken when the System Manager fails; only if
// there is none does a pause begin. The event comes before the new attempt. With the mode off, the
// error is merely reported.
void TZOLManager::OnManagerError(TZOLCLIManagerQueueRecord& rec) {
  TZOLLoginInfo* info = linkAttr_.LoginInfo();
  const bool dynamic = cycle_->Settings().DynamicPasswordMode != DYNPASS_MODE_NO && info != nullptr;
  bool fallback = false;
  if (dynamic) {
    fallback = FallBackToDynamicPassword(*info);
    if (!fallback) {
      dynPass_->Cancel();
      LinkEnded();
      StartReconnectPause();
    }
  }
  if (events_.OnManagerError) Fire(events_.OnManagerError, rec.Param, rec.WText1, managerAddress_);
  if (connectEnabled_ && fallback) Connect();
}

void TZOLManager::ConnectionEvent(TZOLCLIManagerQueueRecord& rec) {
  switch (rec.Code) {
    case MCMD_PROTO_LOGIN_PHASE1_DONE:
      if (events_.OnLoggedInPhase1) Fire(events_.OnLoggedInPhase1, static_cast<uint8_t>(rec.Param));
      return;
    case MCMD_PROTO_LOGGED_IN:
      OnLoggedIn();
      return;
    case MCMD_PROTO_ERROR:
      OnProtocolError(rec);
      return;
    case MCMD_PROTO_ACTIVITY_TIMEOUT:
      OnActivityTimeout();
      return;
    case MCMD_PROTO_LOGIN_ERROR:
      eventText2_ = rec.WText2;
      OnLoginRefused(LOGIN_REFUSED_ERROR);
      return;
    case MCMD_PROTO_LOGIN_BLOCKED:
      eventText2_ = rec.WText2;
      OnLoginRefused(LOGIN_REFUSED_BLOCKED);
      return;
    case MCMD_PROTO_LOGIN_WRONG:
      // WText1 is the refused password: it goes no further than this record.
      eventText1_.clear();
      eventText2_ = rec.WText2;
      OnLoginRefused(LOGIN_REFUSED_WRONG);
      return;
    case MCMD_PROTO_LOGIN_DUPLICATE:
      eventText2_ = rec.WText2;
      if (events_.OnLoginDuplicate) Fire(events_.OnLoginDuplicate, rec.WText2);
      if (connectEnabled_) StartReconnectPause();
      return;
    case MCMD_PROTO_PROXY_ERROR:
      LinkEnded();
      ConnectLine(false);
      StartReconnectPause();
      if (events_.OnProxyConnectError) Fire(events_.OnProxyConnectError, rec.Param, rec.WText1);
      return;
    case MCMD_PROTO_CONNECT_ERROR:
      OnConnectError(rec.WText1);
      return;
    case MCMD_PROTO_DISCONNECTING:
      lastTxResult_ = 1;
      // Disconnect() has fired its own events and reset the state by the time such a report is
      // handled, so dropping it here keeps the program from hearing of one disconnect twice. The
      // disconnected report below does the same.
      if (State() == MNGR_STATE_DISCONNECTED || State() == MNGR_STATE_DYNPASS) return;
      if (events_.OnDisconnecting) Fire(events_.OnDisconnecting);
      return;
    case MCMD_PROTO_DISCONNECTED: {
      const bool was = TakeWasOnline();
      lastTxResult_ = 1;
      const uint8_t before = State();
      if (before == MNGR_STATE_DISCONNECTED || before == MNGR_STATE_DYNPASS) return;
      LinkLost(was);
      // A link that ends without a reason given is not retried at once.
      StartReconnectPause();
      if (events_.OnDisconnected) Fire(events_.OnDisconnected);
      return;
    }
    case MCMD_PROTO_PEER_DISCONNECTED:
      OnPeerDisconnected();
      return;
    case MCMD_CHANNEL_DISCONNECT:
      Disconnect();
      StartReconnectPause();
      return;
    case MCMD_SERVER_ONLINE:
      if (rec.Param == 0) OnMainServerOnline();
      return;
    case 56:  // System Manager: proxy error
      if (!oneShotManager_) {
        LinkEnded();
        StartReconnectPause();
      }
      if (events_.OnProxyConnectError) Fire(events_.OnProxyConnectError, rec.Param, rec.WText1);
      return;
    case 57:
      if (events_.OnManagerConnecting) Fire(events_.OnManagerConnecting, rec.WText1, rec.Param);
      return;
    case 58:
      if (events_.OnManagerConnected) Fire(events_.OnManagerConnected);
      return;
    case 59:
      OnManagerError(rec);
      return;
    case 60:
      if (rec.Flag == 0 && events_.OnDynPasswordRequested) {
        TZOLLoginInfo* info = linkAttr_.LoginInfo();
        const std::u16string email = info != nullptr ? info->GetEMail() : std::u16string();
        Fire(events_.OnDynPasswordRequested, email);
      } else if (rec.Flag == 1 && events_.OnStaticPasswordRequested) {
        Fire(events_.OnStaticPasswordRequested, requestEMail_);
      }
      return;
    case 61:
      if (events_.OnStaticPasswordSent) Fire(events_.OnStaticPasswordSent, requestEMail_);
      return;
    case 62:
      OnDynamicPassword(rec.WText1);
      return;
    case 63:
      // WText1 is the refused static password: the event names the System Manager instead.
      dynPass_->Cancel();
      LinkEnded();
      if (events_.OnInvalidStaticPassword) Fire(events_.OnInvalidStaticPassword, managerAddress_);
      StartReconnectPause();
      return;
    case MCMD_HOUR_ANNOUNCE:
      StartHourAnnouncement(rec.WText1);
      return;
    default:
      return;
  }
}

// Push-to-talk and light are released even when the setting stays the same. Switching on starts
// from a clean cycle: static password, main server, no pause, so the next attempt need not wait.
// Switching off cancels the request and the checker, fires the event and then disconnects.
void TZOLManager::ApplyConnectEnabled(bool on) {
  ReleasePtt();
  LightOff();
  if (connectEnabled_ == on) return;
  connectEnabled_ = on;
  if (on) {
    if (workers_.Protocol) workers_.Protocol->ResetLoginCounters();
    cycle_->Restart();
    pauseActive_.store(false, std::memory_order_release);
    passwordStep_.store(cycle_->Step(), std::memory_order_release);
    backupInUse_.store(false, std::memory_order_release);
  } else {
    dynPass_->Cancel();
    checker_->StopCheck();
  }
  if (events_.OnConnectEnabled) Fire(events_.OnConnectEnabled, on);
  if (!on) {
    // A disconnect asked for by the user must not sound like a lost link.
    wasOnline_ = false;
    Disconnect();
  }
}
