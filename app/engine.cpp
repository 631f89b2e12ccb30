// The engine run of daemon, run and debug: the radio lines, the settings
// handed to the manager, the handlers of its events, and the wait for its
// end while the main thread serves the manager's calls and the signals.
#include "app/engine.h"
#include "app/halt.h"

#include "app/run.h"
#include "app/signals.h"
#include "base/console.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "client/normalise.h"
#include "client/records.h"
#include "manager/manager.h"
#include "base/paths.h"
#include "manager/audioworkers.h"
#include "protocol/logininfo.h"
#include "protocol/message.h"
#include "protocol/server.h"

TZOLManagerWorkers MakeEngineWorkers(TZOLManager& manager, const TZOLSetupData& setup,
                                     const std::u16string& audioOption) {
  TZOLWorkerOptions options;
  // A relative file name is taken from the program directory, not from the current one. An empty
  // name leaves the option unset and is not turned into a path.
  if (!setup.Radio.IdNoSoundListFileName.empty())
    options.NoSoundListFileName = ResolvePath(setup.Radio.IdNoSoundListFileName, setup.System.ProgramDir);
  options.StdErrFile = WideToSys(audioOption);
  options.Protocol = TZOLProtocolSettings::From(setup);
  return MakeDefaultWorkers(manager, options);
}

uint32_t EngineOptions(uint32_t runOptions) noexcept { return runOptions; }

namespace {

// How often the main thread looks at the log's flood filter while it holds lines.
constexpr uint32_t kLogPollMs = 250;

// Joins a line id to the setting that describes it. The pointer to member lets one loop read four
// differently named fields of the radio section.
struct TFixedLine {
  uint8_t Id;
  const std::u16string TZOLCfgSection_Radio::*Spec;
};
// The order here is the order in which the lines are set up and in which their status is printed.
// A new fixed line needs a row here to get either.
constexpr TFixedLine kFixedLines[] = {{ZOL_LINE_PTT, &TZOLCfgSection_Radio::PTT},
                                      {ZOL_LINE_COS, &TZOLCfgSection_Radio::COS},
                                      {ZOL_LINE_LIGHT, &TZOLCfgSection_Radio::LIGHT},
                                      {ZOL_LINE_CONNECT, &TZOLCfgSection_Radio::CONNECT}};

// The kind is used as a table index, so a value outside the table is shown as UNKNOWN and never
// read past its end.
std::u16string KindName(uint8_t kind) {
  return std::u16string(kind < ZOL_RADIO_IFC_TYPE_COUNT ? RadioIfcTypeNames[kind].Name : u"UNKNOWN");
}

// Any nonzero value picks the second name, so the index stays within the two entries.
std::u16string WireMode(uint8_t inverted) { return std::u16string(WireModeNames[inverted ? 1 : 0]); }

}  // namespace

// Tries every configured line even after one has failed, and returns false if any of them did. An
// empty setting means the line is not used and is no error.
bool TZOLRun::SetupRadioLines() {
  bool ok = true;
  for (const TFixedLine& line : kFixedLines) {
    const std::u16string& spec = setup_->Radio.*line.Spec;
    if (spec.empty()) continue;
    try {
      std::u16string error;
      if (!manager_->SetRadioLine(line.Id, spec, error)) ok = false;
    } catch (const Exception&) {
      // An exception from one line counts as a failure of that line only, and the loop goes on
      // with the next.
      ok = false;
    }
  }
  if (!setup_->Radio.STATIC.empty()) {
    try {
      TZOLIfcErrorList errors;
      manager_->SetStaticLines(setup_->Radio.STATIC, errors);
      // SetStaticLines reports through a list. Only an entry with a message is a failure, so a
      // list that is not empty does not by itself mean trouble.
      for (const auto& e : errors)
        if (!e.Message.empty()) ok = false;
    } catch (const Exception&) {
      ok = false;
    }
  }
  // The System Manager's address matters only when dynamic passwords are in use, and it is checked
  // only after all lines were accepted. From then on its result decides the return value.
  if (ok && setup_->Manager.DynamicPasswordMode != 0) ok = CheckSystemManager();
  return ok;
}

// Both settings are tested before returning, so a configuration with neither address nor port gets
// both messages in one start.
bool TZOLRun::CheckSystemManager() {
  bool ok = true;
  if (setup_->Manager.ManagerAddress.empty()) {
    LogLine(u"Error: ZOLSystemManager address is empty");
    ok = false;
  }
  if (setup_->Manager.ManagerPort == 0) {
    LogLine(u"Error: ZOLSystemManager port is invalid");
    ok = false;
  }
  return ok;
}

// The id is used directly as an index into SignalLineNames, so it must be a valid line id, such as
// those in kFixedLines.
void TZOLRun::PrintLineStatus(uint8_t lineId) {
  const std::u16string name(SignalLineNames[lineId]);
  TZOLSignaler& signaler = manager_->Signaler();
  // An unused line has no details to ask for, so it is reported and left before LineInfo is
  // called.
  if (!signaler.HasLine(lineId)) {
    WriteLogLine(u"  " + name + u": not used");
    return;
  }
  TZOLSignalInfo info;
  signaler.LineInfo(lineId, info);
  // The parts are kind, device, wire and wire mode, separated by colons, with the current state as
  // ON or OFF at the end.
  WriteLogLine(u"  " + name + u": " + KindName(info.Kind) + u":" + info.Device + u":" + info.WireName + u":" +
               WireMode(info.Inverted) + u": " + (info.Open ? u"ON" : u"OFF"));
}

void TZOLRun::PrintStaticStatus() {
  TZOLSignaler& signaler = manager_->Signaler();
  if (signaler.StaticCount() == 0) {
    WriteLogLine(u"  STATIC: not used");
    return;
  }
  for (int i = 0; i < signaler.StaticCount(); ++i) {
    TZOLSignalInfo info;
    signaler.StaticInfo(i, info);
    // Static lines are indexed from 0 but shown from 1, so the first appears as STATIC[1].
    WriteLogLine(u"  STATIC[" + IntToStrW(i + 1) + u"]: " + KindName(info.Kind) + u":" + info.DeviceText + u":" +
                 info.WireName + u":" + WireMode(info.Inverted) + u": " + (info.Open ? u"ON" : u"OFF"));
  }
}

void TZOLRun::PrintRadioStatus() {
  WriteLogLine(u"Radio interface status:");
  for (const TFixedLine& line : kFixedLines) PrintLineStatus(line.Id);
  PrintStaticStatus();
  FlushOutput();
}

// Sleeps until there is work: a main-thread call, a signal in the self-pipe,
// a backup change, a log writer's report or the manager's end (all but the
// signal wake the main-thread calls).
void TZOLRun::WaitManager() {
  while (!manager_->Finished()) {
    // What the log's flood filter holds comes out within a poll period,
    // also while nothing else happens; a signal still wakes the wait at once.
    manager_->MainCalls().ServeOrWait(SignalPipeFd(), LogOwing() ? static_cast<int>(kLogPollMs) : -1);
    PollLog();
    // One wake-up may stand for several signals, so they are taken without waiting until 0 says
    // that none is left.
    for (int signo; (signo = WaitSignal(0)) != 0;) HandleSignal(signo);
    DrainLogReports();
    DrainBackupChanges();
    DrainHookReports();
  }
  // The loop ends as soon as the manager reports that it has finished; this call then completes
  // its end before the last changes are collected.
  manager_->WaitForEnd();
  // A backup change queued after the last pass through the loop would be missed without this
  // second call.
  DrainBackupChanges();
  // No message comes any more: hooks still running end now, with their lines.
  StopMessageHooks();
}

// Runs one engine session from line setup to the closing log lines. The order matters: lines
// first, then all settings, then StartEngine, then the requests for radio and connection, and at
// last the wait. Results such as the stop reason are read only after WaitManager has returned.
void TZOLRun::RunEngine() {
  TZOLManager& m = *manager_;
  if (!SetupRadioLines()) {
    // Even with a bad configuration the manager is started and waited for, with the stop already
    // requested, so that it ends in its usual way. No server or login data is set up on this path.
    m.RequestStop(u"Configuration error");
    StartEngine();
    WaitManager();
    m.RequestRadioEnabled(false);
    return;
  }
  // The lines are configured and opened before the manager's thread first
  // polls them, so the two never touch the signaler at once.
  m.SetRadioEnabled(true);
  PrintRadioStatus();

  // The server entry and the login data are owned by members because the manager receives only raw
  // pointers to them below. They must not be replaced or released while the manager can still use
  // them.
  server_ = MakeServerEntry();
  loginInfo_ = std::make_unique<TZOLLoginInfo>(setup_->Account);
  // The session starts with no password server and with the static password as the login password.
  // A dynamic password can come in later through the manager's events.
  loginInfo_->SetPasswordServer(u"", 0);
  loginInfo_->SetLoginPassword(loginInfo_->GetStaticPassword());
  const auto& conn = setup_->Server.Conn;
  const auto& work = setup_->Server.Work;
  const auto& radio = setup_->Radio;
  m.SetVisibleStatus(conn.VisibleStatus);
  m.SetPretendVersion(conn.PretendAsVersion);
  m.SetNetwork(work.Network);
  m.SetServerReconnectCount(conn.ServerReconnectCount);
  m.SetServerReconnectInterval(conn.ServerReconnectInterval);
  m.SetInvalidPasswordGuardTime(conn.InvalidStaticPasswordGuardTime);
  m.SetTxStartGap(work.TxStartGap);
  m.SetInternetParameters(setup_->Internet);
  // The carrier, PTT, courtesy, squelch, CTCSS, skip-short and DTMF times.
  m.SetRadioTiming(radio);
  m.SetSessionMaxTime(conn.SessionMaxTime);
  // Connecting and the DTMF command table (a STATUS entry raises, as a configuration fault).
  m.SetServer(server_.get());
  m.SetLoginInfo(loginInfo_.get());
  m.SetDtmfCommands(radio.DtmfCommands);
  // The list is read back from the manager, so the log shows the commands as it understood them
  // and not the text of the setting.
  if (!m.DtmfCommands().empty()) {
    LogLine(u"DTMF commands:");
    for (const TZOLCLIDtmfCommand& c : m.DtmfCommands()) LogLine(u" " + DtmfCommandToText(c));
  }
  // Up to here the settings are applied directly with the Set calls. Once the engine runs, changes
  // are made with the Request calls, and the main thread must keep serving the manager's calls.
  StartEngine();

  if (!m.RadioEnabled()) {
    m.RequestRadioEnabled(true);
    // Main-thread calls are served while waiting, as the manager may need one answered before it
    // can enable the radio. The 250 rounds limit the wait: a radio that does not come up delays
    // the connection but does not prevent it, and a finished manager ends the loop early.
    for (int i = 0; i < 250 && !m.RadioEnabled() && !m.Finished(); ++i) m.MainCalls().Serve(20);
  }
  m.RequestConnectEnabled(true);
  WaitManager();
  // A command channel that could not be bound gets its own exit code, so whoever started the
  // program can tell it from other endings.
  if (m.ChannelUnbound()) exitCode_ = kExitCommandChannel;
  // The engine has ended, so the radio is switched off directly again and not by a request.
  m.SetRadioEnabled(false);
  // The exception and the stop reason are independent. Either, both or neither may be logged.
  if (!m.FatalError().empty()) LogLine(u"ZOL engine terminated with fatal exception: " + m.FatalError());
  const std::u16string reason = m.StopReason();
  if (!reason.empty()) LogLine(u"Aborted [" + reason + u"]");
  FlushOutput();
}

// Gathers the link's details into one value, so that the handlers of a login and of a network
// change report from the same set of fields. The getters are read one after another at the time of
// the event.
TZOLLinkFacts TZOLRun::LinkFacts(const TZOLManager& m) const {
  TZOLLinkFacts f;
  // Which server the link logged in to, as the server entry recorded it.
  if (server_) f.ServerKind = server_->Snapshot().ServerKind;
  f.Host = m.GetServerHost();
  f.PeerAddress = m.GetPeerAddress();
  f.Port = m.GetServerPort();
  f.Network = m.GetNetwork();
  f.Flags = m.GetServerFlags();
  f.OwnClientId = m.GetOwnClientId();
  f.SpeechLimitTime = m.GetSpeechLimitTime();
  f.ManagerMode = m.GetManagerMode();
  f.Uptime = m.GetServerUptime();
  f.Version = m.GetServerVersion();
  f.Privilege = m.GetPrivilege();
  return f;
}

// Connects the manager's events to this object's reporting methods. The handlers keep this, the
// manager's address and a reference to setup_->System, so all three must outlive the last event.
// The logging switches are read at each event and not copied here.
void TZOLRun::InstallEngineHandlers(TZOLManager& manager) {
  TZOLShellEvents& e = manager.Events();
  TZOLManager* m = &manager;
  const TZOLSystemParameters& sys = setup_->System;
  e.OnLog = [this, m] {
    std::u16string line;
    TZOLLogKind kind;
    bool any = false;
    // One event may stand for several queued lines, so the queue is emptied each time. Output is
    // flushed once after the last line, and not at all when the queue was already empty.
    while (m->PopLogLine(line, kind)) {
      // The components' lines mostly tell what the server's data caused;
      // their counts of what they dropped must all reach the log.
      const TLinesOfKind lines(*this, kind == TZOLLogKind::Tally ? TLogLineKind::Tally : TLogLineKind::Server);
      WriteLogLine(line);
      any = true;
    }
    if (any) FlushOutput();
  };
  e.OnReopenLog = [this] { RequestReopenLog(); };
  e.OnConnectEnabled = [this](bool on) { OnConnectEnabled(on); };
  e.OnProxyConnecting = [this](uint8_t kind, const std::u16string& host, int32_t port) {
    OnProxyConnecting(kind, host, port);
  };
  e.OnProxyConnected = [this] { OnProxyConnected(); };
  e.OnServerConnecting = [this](const std::u16string& host, int32_t port) { OnServerConnecting(host, port); };
  e.OnServerConnected = [this] { OnServerConnected(); };
  e.OnHandshakeRequest = [this](int32_t version, const std::u16string& text) { OnHandshakeRequest(version, text); };
  e.OnHandshaked = [this](int32_t last, int32_t server, const std::u16string& text) {
    OnHandshaked(last, server, text);
  };
  e.OnLoginPhase1 = [this] { OnLoginPhase(1); };
  e.OnLoginPhase2 = [this] { OnLoginPhase(2); };
  e.OnLoginPhase3 = [this] { OnLoginPhase(3); };
  e.OnLoggedInPhase2 = [this] { OnLoggedInPhase(2); };
  e.OnLoggedInPhase3 = [this] { OnLoggedInPhase(3); };
  // The facts are collected when the event arrives, not when the handler is installed, so they
  // describe the login that has just succeeded.
  e.OnLoggedIn = [this, m] { OnLoggedIn(LinkFacts(*m)); };
  e.OnNetworkChanged = [this, m] { OnNetworkChanged(LinkFacts(*m)); };
  e.OnAccessInfo = [this, m] { OnAccessInfo(m->GetAccessInfo()); };
  e.OnDisconnected = [this] { LogLine(u"Disconnected OK"); };
  e.OnServerTimeoutHard = [this] { LogLine(u"Server timeout HARD"); };
  e.OnUnknownMarker = [this](uint8_t marker) { OnUnknownMarker(marker); };
  // The count is that of the list as the getter hands it out.
  e.OnServerList = [this, m](uint8_t code, int32_t) {
    size_t n = 0;
    // The code selects which list is counted. A code outside 94 to 99 counts the networks.
    switch (code) {
      case 94: n = m->GetBlockedList().size(); break;
      case 95: n = m->GetMutedList().size(); break;
      case 96: n = m->GetAdmins().size(); break;
      case 97: n = m->GetAccessList().size(); break;
      case 98: n = m->GetModes().size(); break;
      case 99: n = m->GetNotices().size(); break;
      default: n = m->GetNetworks().size(); break;
    }
    OnServerList(code, static_cast<int32_t>(n));
  };
  e.OnMessage = [this, m] {
    // Takes all waiting messages, not just one. Each is destroyed after its turn, so OnMessage
    // must not keep a reference to it. A reply goes out through the same manager, which takes over
    // its ownership.
    while (std::unique_ptr<TZOLMessage> message = m->PopMessage())
      OnMessage(*message, [m](std::unique_ptr<TZOLMessage> reply) { m->SendMessage(std::move(reply)); });
  };
  // The handler receives ownership, and the message is released when it returns; OnMessageSent
  // only borrows it.
  e.OnMessageSent = [this](std::unique_ptr<TZOLMessage> message) { OnMessageSent(*message); };
  e.OnCheckServer = [this](uint8_t kind, const std::u16string& host, int32_t port, bool online,
                           const std::u16string& counter) { OnCheckServer(kind, host, port, online, counter); };
  e.OnCarrierOn = [this, &sys] {
    if (sys.LogCarrier) LogState(TLogState::Carrier, u"Carrier ON");
  };
  e.OnCarrierOff = [this, &sys] {
    if (sys.LogCarrier) LogState(TLogState::Carrier, u"Carrier OFF");
  };
  e.OnTxRequested = [this] { LogLine(u"TX is requested"); };
  e.OnTxRequestDiscarded = [this] { LogLine(u"TX request is discarded"); };
  e.OnTxRejected = [this] { LogLine(u"TX is rejected"); };
  e.OnTxStarted = [this, &sys] {
    if (sys.LogTx) LogState(TLogState::Tx, u"TX is approved and started");
  };
  e.OnTxDataEnded = [this] { LogLine(u"TX data ended"); };
  // A normal stop and the server's abort below share one method, and the first argument tells them
  // apart: false here, true there.
  e.OnTxStopped = [this](const TZOLVoiceStats& s) {
    OnTxStopped(false, s.ElapsedMs, static_cast<int32_t>(s.VoiceMs), static_cast<int32_t>(s.Passes), static_cast<int32_t>(s.Waits));
  };
  e.OnTxAbortedByServer = [this](const TZOLVoiceStats& s) {
    OnTxStopped(true, s.ElapsedMs, static_cast<int32_t>(s.VoiceMs), static_cast<int32_t>(s.Passes), static_cast<int32_t>(s.Waits));
  };
  e.OnPtt = [this, m, &sys] {
    // The event carries no direction. The present state is asked from the manager, so the same
    // handler serves pressing and releasing.
    if (sys.LogPtt) OnPtt(m->PttKeyed());
  };
  e.OnRxStarted = [this](const TZOLClientRec& talker) { OnRxStarted(talker); };
  e.OnRxStopped = [this](const TZOLVoiceStats& s) {
    OnRxStopped(s.ElapsedMs, static_cast<int32_t>(s.VoiceMs), static_cast<int32_t>(s.Passes), static_cast<int32_t>(s.Waits));
  };
  e.OnRxAborted = [this, &sys] {
    if (sys.LogRx) LogState(TLogState::Rx, u"RX is aborted");
  };
  e.OnRxTimeAlign = [this](int32_t ms) {
    TServerLines server(*this);
    LogLine(u"PROTO: RX time align: skipped audio: " + Int64ToStrW(static_cast<uint32_t>(ms)));
  };
  e.OnRxBufferPoolUnderflow = [this] { LogLine(u"RX: Buffer pool underflow"); };
  e.OnAudioBufferPoolUnderflow = [this] { LogLine(u"Audio: Buffer pool underflow"); };
  e.OnPlayBufferEmpty = [this, &sys] {
    if (sys.LogGotEmptyBuffer) LogLine(u"Play buffer is empty");
  };
  e.OnServiceSoundStarted = [this, m](uint8_t kind) { OnServiceSoundStarted(kind, m->GetSoundFileName(kind)); };
  e.OnServiceSoundStopped = [this, &sys](uint8_t) {
    if (sys.LogControlSound) LogLine(u"Service sound is stopped");
  };
  e.OnExternalSoundStarted = [this, m, &sys] {
    std::u16string name;
    // The names are taken from the queue even when logging is off. Otherwise they would pile up
    // there and appear later beside the wrong sound.
    while (m->PopStartedSoundName(name))
      if (sys.LogExternalSound) LogLine(u"External sound is started: " + name);
  };
  e.OnExternalSoundStopped = [this, &sys] {
    if (sys.LogExternalSound) LogLine(u"External sound is stopped");
  };
  e.OnExternalSoundAborted = [this, &sys] {
    if (sys.LogExternalSound) LogLine(u"External sound is aborted");
  };
  e.OnAudioEngineReinitialized = [this, &sys] {
    if (sys.LogReinitAudioEngine) LogLine(u"Audio engine was reinitialized");
  };
  e.OnAudioNotResponding = [this] { OnAudioNotResponding(); };
  e.OnAudioEngineNotResponding = [this] {
    // The request is made only if a handler for it has been set; without one the event has no
    // effect.
    if (killRequest_) killRequest_();
  };
  e.OnClientList = [this, m] { OnClientList(m->GetLastClientList()); };

  // Connecting, refusals, backup servers and the System Manager. The
  // handlers never write a password.
  e.OnLoggedInPhase1 = [this](uint8_t level) { OnLoggedInPhase1(level); };
  e.OnLoginFailed = [this](int32_t code, const std::u16string& t1, const std::u16string& t2) {
    OnLoginFailed(code, t1, t2);
  };
  e.OnLoginWrong = [this](uint8_t step, const std::u16string& t1, const std::u16string& t2) {
    OnLoginWrong(step, t1, t2);
  };
  // Blocked, error and duplicate answers differ only in the server's text, so the three share one
  // method.
  e.OnLoginBlocked = [this](const std::u16string& text) { OnServerAnswer(text); };
  e.OnLoginError = [this](const std::u16string& text) { OnServerAnswer(text); };
  e.OnLoginDuplicate = [this](const std::u16string& text) { OnServerAnswer(text); };
  e.OnProxyConnectError = [this](int32_t code, const std::u16string& text) { OnProxyConnectError(code, text); };
  e.OnServerConnectError = [this](const std::u16string& text) { OnServerConnectError(text); };
  e.OnServerTimedOut = [this] { LogLine(u"Server timed out"); };
  e.OnSessionExpired = [this] { LogLine(u"Session expired"); };
  e.OnDisconnecting = [this] { LogLine(u"Disconnecting ..."); };
  e.OnPeerDisconnected = [this] { LogLine(u"Peer disconnected"); };
  e.OnBackupServerMode = [this](bool inUse) { OnBackupServerMode(inUse); };
  e.OnDynPassRequestStarted = [this] { LogLine(u"Start request to ZOL System manager"); };
  e.OnManagerConnecting = [this](const std::u16string& host, int32_t port) {
    LogLine(u"Connecting to ZOL System Manager: " + host + u":" + IntToStrW(port) + u" ...");
  };
  e.OnManagerConnected = [this] { LogLine(u"Connected to ZOL System Manager: OK"); };
  e.OnManagerError = [this](int32_t code, const std::u16string& text, const std::u16string& address) {
    OnManagerError(code, text, address);
  };
  e.OnInvalidStaticPassword = [this](const std::u16string& address) {
    // The event has no code or text of its own, so fixed ones are supplied and it takes the same
    // path as the manager's other errors.
    OnManagerError(15, u"invalid static password", address);
  };
  e.OnDynPasswordRequested = [this](const std::u16string& email) {
    LogLine(DynPasswordRequestedText(debugMarker_, email));
  };
  e.OnStaticPasswordRequested = [this](const std::u16string& email) { OnStaticPasswordRequested(email); };
  e.OnStaticPasswordSent = [this](const std::u16string& email) { OnStaticPasswordSent(email); };
  // The password parameter is left unnamed on purpose: only the flag that tells whether it was
  // already known goes on to the reporting method.
  e.OnGotDynamicPassword = [this](const std::u16string&, bool alreadyKnown) { OnGotDynamicPassword(alreadyKnown); };
  // Unlike the event above, this one passes the password on, because OnDynamicPasswordSave needs
  // it. Keep it out of any log line added here.
  e.OnDynamicPasswordSave = [this](const std::u16string& email, const std::u16string& host,
                                   const std::u16string& password, bool isNew) {
    OnDynamicPasswordSave(email, host, password, isNew);
  };
  // The login data is passed by reference, so what the search fills in reaches the manager's own
  // object. A copy here would lose the result.
  e.OnSearchDynamicPassword = [this](const std::u16string& email, const std::u16string& host, TZOLLoginInfo& info) {
    OnSearchDynamicPassword(email, host, info);
  };
}
