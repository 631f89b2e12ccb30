/*
 * Runs the client's side of one server link on a worker thread: connect, handshake, two login
 * phases, then reading markers until the link ends. ThreadLoop runs queued commands first and then
 * StateStep for the current state; a step that returns true lets WaitByState block, one that
 * returns false asks for another pass at once. Commands and steps share the state, now_, answer_
 * and clientInfo_, and report through events_. A link ends through DisconnectProcedure, LinkLost
 * or a direct ResetLinkState, and each of these leaves the shared link data empty for the next
 * connect.
 */
#include "protocol/protocol.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/charset.h"
#include "base/hostname.h"
#include "base/keylist.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/paths.h"
#include "base/pool.h"
#include "base/utf8.h"
#include "client/config.h"
#include "client/messages.h"
#include "net/connection.h"
#include "net/connmaker.h"
#include "net/gsm.h"
#include "net/linkattr.h"
#include "net/neterrors.h"
#include "net/resolver.h"
#include "net/tick.h"
#include "net/voicerecorder.h"
#include "net/waiter.h"
#include "protocol/adminlines.h"
#include "protocol/logininfo.h"
#include "protocol/looplocker.h"
#include "protocol/managerevents.h"
#include "protocol/server.h"
#include "protocol/voicepath.h"

namespace {

// Unsigned subtraction keeps the distance right across the wrap of the 32-bit tick: older
// 0xFFFFFFF0 and newer 0x10 give 32. The result is negative when newer actually lies before older.
int32_t Signed(uint32_t older, uint32_t newer) noexcept { return static_cast<int32_t>(newer - older); }

std::u16string ClassName(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc, hence the free below, which also accepts the null
  // left by a failure; the raw type name is used then.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::u16string out = AnsiToUnicodeRaw(status == 0 && name != nullptr ? name : typeid(e).name());
  std::free(name);
  return out;
}

std::u16string MessageOf(const std::exception& e) { return ProtoErrorText(e); }

// The login line as the manager may see it: no line end and no UTF-8
// identity record (the password is already left out of it).
std::string ShownLoginLine(std::string line) {
  const size_t u8 = line.find("<U8TF>");
  const size_t u8End = line.rfind("</U8TF>");
  // 7 is the length of the closing tag. For "a<U8TF>xy</U8TF>b" the positions are 1 and 9, so 15
  // characters go and "ab" is left. The search for the last closing tag makes the cut reach over
  // any earlier one.
  if (u8 != std::string::npos && u8End != std::string::npos && u8End > u8) line.erase(u8, u8End + 7 - u8);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::u16string ProtoErrorText(const std::exception& e) { return EscapeControlChars(DecodeUtf8(e.what())); }

TZOLProtocolSettings TZOLProtocolSettings::From(const TZOLSetupData& setup) {
  TZOLProtocolSettings s;
  s.GsmPassMode = setup.Audio.GsmPassMode;
  s.RxAlignEnabled = setup.Server.Work.RxAlignEnabled;
  const int32_t align = setup.Server.Work.RxAlignTime;
  // A negative time means the default of 600, while other values are held within 400..1000: -1
  // gives 600, but 250 gives 400.
  s.RxAlignTime = align < 0 ? 600 : align < 400 ? 400 : align > 1000 ? 1000 : align;
  s.VisibleStatus = setup.Server.Conn.VisibleStatus > 2 ? 0 : setup.Server.Conn.VisibleStatus;
  s.StatusToggle = setup.Server.Conn.Zadrot;
  s.Message = setup.Message;
  // Loop protection matters only for automatic answers, so it stays off while no private answer
  // text is set.
  s.LoopProtectActive = !setup.Message.PrivateAutoResponse.empty() && setup.Message.LoopProtection;
  s.ProgramDir = setup.System.ProgramDir;
  return s;
}

// The connection sits in a base of its own because the TZOLProtocolCommands constructor is given
// *Conn. This base must therefore stay ahead of that one in the class's base list.
TZOLProtocolConnection::TZOLProtocolConnection(TZOLConnectionMaker& maker) : Conn(maker.NewConnection(false)) {}
TZOLProtocolConnection::~TZOLProtocolConnection() = default;

TZOLProtocol::TZOLProtocol(TZOLProtocolEvents& events, TZOLCommandAnswers& answers, TZxPoolFifo& txInput,
                           TZxPoolBuffers& pool, TZOLQueueFlat& voiceQueue, const TZOLProtocolSettings& settings,
                           TZOLConnectionMaker& maker, const std::u16string& noSoundListFileName)
    : TZOLProtocolConnection(maker),
      TZOLProtocolCommands(*Conn),
      TWorkerThread("protocol"),
      events_(events),
      answers_(answers),
      txInput_(txInput),
      pool_(pool),
      voiceQueue_(voiceQueue),
      maker_(maker),
      settings_(settings),
      conn_(*Conn),
      codec_(std::make_unique<TGSM49Processor>()),
      loopLocker_(std::make_unique<TZOLCLILoopLocker>(settings.Message)),
      noSoundIds_(std::make_unique<TZOLSortedAnsiStringList>(true)) {
  SetVoiceQueue(&voiceQueue);
  if (settings_.GsmPassMode) passExtractor_ = std::make_unique<TGsmPassExtractor>();
  if (!noSoundListFileName.empty())
    LoadTextListFile(ResolvePath(noSoundListFileName, settings_.ProgramDir), lineBuf2_, *noSoundIds_);
  statusDigit_ = settings_.VisibleStatus;
  SetTxHeader(txPacket_, '1');
  StrBldInit(scratch_, 300);
  ResetLinkState();
  // Dated back by kDroppedReportMs, so that this span already counts as elapsed at the start.
  droppedReportTick_ = GetTickMs() - kDroppedReportMs;
}

TZOLProtocol::~TZOLProtocol() {
  // The thread may be asleep or blocked in socket work, so Terminate alone might not be noticed;
  // the stop and the wake-up get it moving.
  if (!TWorkerThread::Finished()) {
    Terminate();
    conn_.AbortStop();
    conn_.WakeUp();
  }
  // The thread must have ended before the lines below touch the connection, the pending voice and
  // the transmit input, which it uses as well.
  TWorkerThread::WaitFor();
  conn_.AbortClose();
  DiscardPendingVoice();
  DrainTxInput();
}

void TZOLProtocol::WakeUp() noexcept { conn_.WakeUp(); }

// ---- the base class's hooks ----

void TZOLProtocol::FinishRecording() {
  if (Recorder != nullptr) Recorder->Finish();
}

void TZOLProtocol::DoProtoError(const std::u16string& text) { events_.OnProtoError(text); }

void TZOLProtocol::DoClientListPublished() { events_.OnClientList(); }

void TZOLProtocol::DoReceiveOn() {
  // Ignored before login. ResetLinkState clears the flag, so reception has to be switched on again
  // for each link.
  if (IsLoggedIn()) receiveEnabled_ = true;
}

// Keeps a command's failure inside that command: it is reported here and does not reach
// ThreadLoop, whose handler would abandon the pass and pause the thread.
template <class F>
void TZOLProtocol::Guarded(F&& command) {
  try {
    command();
  } catch (const std::exception& e) {
    events_.OnProtoError(u"Proto thread execute: " + ClassName(e) + u": " + MessageOf(e));
  }
}

void TZOLProtocol::DoSendRxLine() {
  Guarded([this] { SendRxLine(); });
}

void TZOLProtocol::DoSendStatus(uint8_t digit) {
  Guarded([this, digit] { SendStatus(digit); });
}

// ---- the loop ----

void TZOLProtocol::Execute() { ThreadLoop(); }

void TZOLProtocol::ThreadLoop() {
  lockerTick_ = Tick();
  // Nothing happens until the first wake-up; a protocol object that is never used just sleeps
  // here.
  conn_.Sleep(kWaitInfinite);
  for (;;) {
    // A stop request ends the loop only in the disconnected state, so a live link first goes
    // through its disconnect steps and events.
    if (Stopping() && State() == PROTO_STATE_DISCONNECTED) break;
    now_ = Tick();
    try {
      // Commands run before the step, so a state changed by a command is acted on in the same
      // pass.
      if (QueuedCommands() > 0) DispatchQueueCommands();
      const uint8_t s = State();
      if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) VoiceSender();
      ++statsPasses_;
      if (!StateStep()) continue;
      // An activity time-out found while waiting runs the next step at once.
      while (WaitByState())
        if (!StateStep()) break;
    } catch (const std::exception& e) {
      events_.OnProtoError(u"Proto thread execute: " + ClassName(e) + u": " + MessageOf(e));
      // The pause keeps an error that repeats on each pass from turning the loop into a busy one.
      conn_.Sleep(200);
    }
  }
  conn_.AbortClose();
  conn_.AbortStop();
}

// Returns true only for the activity time-out, where the caller must run the next step without
// going back to the top of the loop. Otherwise false sends ThreadLoop round again, to look at the
// command queue before the state.
bool TZOLProtocol::WaitByState() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      // Closing the old link clears the wake-up signal, so a command queued
      // meanwhile (the manager's next Connect) may have lost its wake-up:
      // the queue, not the signal alone, says whether there is work.
      while (!Stopping() && QueuedCommands() == 0) {
        // The sleep ends after 10 seconds at the latest, so the loop locker is still swept while
        // there is no link.
        if (conn_.Sleep(10000) == kWaitSignaled) break;
        LoopLockerCheck(Tick());
      }
      now_ = Tick();
      return false;
    case PROTO_STATE_DISCONNECTING:
      return false;
    case PROTO_STATE_CONNECTING_IN_PROGRESS: {
      const int32_t remaining = conn_.AsyncRemainingMs();
      // Waits 15 ms past the connect deadline, so that the check after an uneventful wait finds
      // the time used up and not just short of it: 200 ms remaining means a wait of 215. An
      // overdue deadline counts as 0 and still waits 15.
      const uint8_t r = conn_.WaitEvents(static_cast<uint32_t>(remaining < 0 ? 0 : remaining) + 15,
                                          conn_.AsyncWaitMask());
      if (r == kWaitEvents) {
        conn_.SetMode(1);
      } else if (r == kWaitSignaled) {
        conn_.SetMode(0);
      } else if (r == kWaitError) {
        conn_.AsyncConnectReset();
        SetState(PROTO_STATE_DISCONNECTING);
      } else if (conn_.AsyncConnectCheckTimeout(GetTickMs()) == 1) {
        ConnectFailed();
      } else {
        conn_.SetMode(0);
      }
      return false;
    }
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
      ++statsWaits_;
      // While transmitting, the wait is bounded by the voice pacing and not by the read time-out,
      // because VoiceSender must get its turn on the next pass.
      conn_.WaitReadable(PacedWaitMs());
      return false;
    default: {
      ++statsWaits_;
      const uint32_t t = Tick();
      LoopLockerCheck(t);
      // Nothing is waiting to be read: a message flood, if any, is over.
      ReportDroppedMessages();
      // With a time-out of 30000 ms and the last activity 29000 ms ago, the wait below lasts at
      // most 1000 ms.
      const int32_t remaining = conn_.Params().ReadTimeout - Signed(lastActivity_, t);
      if (remaining <= 0) {
        now_ = t;
        events_.OnActivityTimeout();
        SetState(PROTO_STATE_DISCONNECTING);
        // The manager has just been told of the time-out, so the disconnecting step leaves out its
        // own OnDisconnecting event this once.
        skipDisconnectingEvent_ = true;
        return true;
      }
      conn_.WaitReadable(static_cast<uint32_t>(remaining));
      return false;
    }
  }
}

void TZOLProtocol::LoopLockerCheck(uint32_t tick) {
  if (settings_.LoopProtectActive && TickDiff(lockerTick_, tick) >= 10000) {
    // Moves on by one interval and not to the current tick, which keeps the rhythm steady. After a
    // gap of 35000 ms the next three calls each sweep once, and 5000 ms carry over.
    lockerTick_ += 10000;
    loopLocker_->Sweep(tick);
  }
}

void TZOLProtocol::ConnectFailed() {
  conn_.AsyncConnectReset();
  const int32_t code = conn_.LastSocketError();
  events_.OnConnectError(SysToWide(SysSocketErrorText(code)));
  conn_.AbortClose();
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
}

// True means that there is nothing more to do until something happens, false that the next pass
// should follow without a wait.
bool TZOLProtocol::StateStep() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    case PROTO_STATE_DISCONNECTING:
      if (!skipDisconnectingEvent_) events_.OnDisconnecting();
      // The flag counts for one disconnect only and is cleared whether or not it was set.
      skipDisconnectingEvent_ = false;
      return DisconnectProcedure();
    case PROTO_STATE_CONNECTING:
      return StepConnecting();
    case PROTO_STATE_CONNECTING_IN_PROGRESS:
      return StepConnectingInProgress();
    case PROTO_STATE_HANDSHAKING:
      return StepHandshaking();
    case PROTO_STATE_LOGIN_P1:
      return StepLoginPhase(true);
    case PROTO_STATE_LOGIN_P2:
      return StepLoginPhase(false);
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_RX:
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
    case PROTO_STATE_IDLE:
      return StepReading();
    default:
      throw Exception(std::string("Unknown proto state"));
  }
}

bool TZOLProtocol::DisconnectProcedure() {
  try {
    if (State() != PROTO_STATE_DISCONNECTED) {
      SetState(PROTO_STATE_DISCONNECTING);
      conn_.AbortClose();
    }
    if (conn_.IsOpen()) conn_.AbortClose();
    // The state has already left RX here, so receptionOpen_ alone tells that a PLAY_STOP is still
    // owed. It must be looked at before ResetLinkState clears it.
    CloseOpenReception();
    SetState(PROTO_STATE_DISCONNECTED);
    ResetLinkState();
    if (Recorder != nullptr) Recorder->Finish();
    events_.OnDisconnected();
  } catch (...) {
    // A failure during the clean-up leaves the state at DISCONNECTING, so the next pass runs the
    // whole procedure again.
    if (conn_.IsOpen()) conn_.AbortClose();
    SetState(PROTO_STATE_DISCONNECTING);
  }
  return true;
}

void TZOLProtocol::DoLinkStarting(uint32_t link) { events_.OnLinkStarting(link); }

// Does at once what StateStep's disconnecting case does on a later pass, including the one-time
// skip of the event.
void TZOLProtocol::EndLinkForConnect() {
  if (!skipDisconnectingEvent_) events_.OnDisconnecting();
  skipDisconnectingEvent_ = false;
  DisconnectProcedure();
}

// Puts all data of a link back to empty, also when no link was ever open, as in the constructor.
// It ends in DISCONNECTED, so a caller that wants another state must set it afterwards. It does
// not send OnDisconnected; that is left to the callers.
void TZOLProtocol::ResetLinkState() {
  ReportDroppedMessages(true);
  clientInfo_.Reset();
  // A new empty list is published instead of clearing the old one, so whoever still holds the old
  // list can finish reading it.
  SetClientList(std::make_shared<const TZOLClientsArray>());
  SetClientCacheSize(0);
  Store(answer_, TZOLLoginAnswer());
  activeNetwork_.clear();
  ownClientId_.clear();
  SetActiveNetwork(u"");
  SetOwnClientId(u"");
  currentTalkerId_.clear();
  suppressPlayStop_ = false;
  receptionOpen_ = false;
  ClearLocalDisconnect();
  receiveEnabled_ = false;
  netChanged_ = false;
  connectionsEnabled_ = false;
  talkEnabled_ = false;
  SetState(PROTO_STATE_DISCONNECTED);
  FlushVoiceOut();
  conn_.AbortClose();
}

void TZOLProtocol::CloseOpenReception() {
  // A reception cut by the link still ends with PLAY_STOP, so the manager
  // stops playing and releases the transmitter of the radio.
  if (State() == PROTO_STATE_RX || receptionOpen_) {
    if (RecordsRx() && Recorder != nullptr) Recorder->Finish();
    if (receptionOpen_) {
      PushPlayStop(false);
      events_.OnPlayStop();
    }
  }
  // With the flag cleared, a second call for the same reception sends no second PLAY_STOP.
  receptionOpen_ = false;
  suppressPlayStop_ = false;
  currentTalkerId_.clear();
}

// For a link that ended without a request from this side. The reason is reported after the reset
// and before OnDisconnected, so the manager hears why first and already finds the link data empty.
// Whatever the callback needs must be copied before the call, as StepReading does with the error
// text.
template <class F>
void TZOLProtocol::LinkLost(F&& why) {
  CloseOpenReception();
  if (Recorder != nullptr) Recorder->Finish();
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  why();
  events_.OnDisconnected();
}

void TZOLProtocol::WireConnectionEvents() {
  conn_.OnProxyConnecting = [this](uint8_t kind, const std::u16string& host, int32_t port) {
    events_.OnProxyConnecting(kind, host, port);
  };
  conn_.OnProxyConnected = [this] { events_.OnProxyConnected(); };
  conn_.OnResolving = [this](const std::u16string& host, int32_t port) { events_.OnResolving(host, port); };
  conn_.OnConnected = [this] {
    // A connection that completes after a local disconnect was asked for is not announced.
    if (!LocalDisconnect()) events_.OnConnected();
  };
  conn_.OnSocketError = nullptr;
  conn_.OnReadTimeout = nullptr;
}

bool TZOLProtocol::StepConnecting() {
  try {
    conn_.SetHost(ServerHost());
    conn_.SetPort(ServerPort());
    ApplyMakerParams(conn_, maker_, UseProxy());
    conn_.RaiseOnPeerClosed = false;
    WireConnectionEvents();
    // A signal left over from earlier would end the first wait of the new connect at once.
    conn_.ClearWakeUp();
    // 0 means connected already, and the handshake follows without a wait; 1 means failed; any
    // other result leaves the connect running, and WaitByState waits for its events.
    const int r = conn_.AsyncConnectStart();
    if (r == 0) {
      Connected();
      return false;
    }
    if (r == 1) {
      ConnectFailed();
      return true;
    }
    SetState(PROTO_STATE_CONNECTING_IN_PROGRESS);
    return true;
  } catch (const EZOLErrorConnectionProxy& e) {
    events_.OnProxyError(e.ProxyKind, MessageOf(e));
  } catch (const std::exception& e) {
    events_.OnConnectError(MessageOf(e));
  }
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  return true;
}

void TZOLProtocol::Connected() {
  lastSend_ = now_ - 500;  // a keep-alive is due at once
  SetPeerAddressText(conn_.PeerAddressText());
  SetState(PROTO_STATE_HANDSHAKING);
  // Stays off while the login line is written; StepHandshaking turns it on before it reads the
  // answer.
  conn_.RaiseOnPeerClosed = false;
}

bool TZOLProtocol::StepConnectingInProgress() {
  try {
    const int r = conn_.AsyncConnectStep(now_);
    if (r == 0) {
      conn_.AsyncConnectReset();
      Connected();
      return false;
    }
    if (r == 1) {
      ConnectFailed();
      return false;
    }
    return true;
  } catch (const EZOLErrorConnectionProxy& e) {
    events_.OnProxyError(e.ProxyKind, MessageOf(e));
  } catch (const std::exception& e) {
    events_.OnConnectError(MessageOf(e));
  }
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  return true;
}

std::u16string TZOLProtocol::ServerText(std::string_view bytes) {
  return EscapeControlChars(converter_.AnsiToUnicode(bytes));
}

// Goes to DISCONNECTING and leaves the clean-up to the next step. The reported answer is made of
// the server lines read so far, joined by a colon, and is empty when the failure came before the
// first of them.
void TZOLProtocol::LoginFailed(const std::u16string& message) {
  SetState(PROTO_STATE_DISCONNECTING);
  std::u16string answer = ServerText(firstLine_);
  if (!serverLine_.empty()) answer += u": " + ServerText(serverLine_);
  events_.OnLoginFailed(-1, message, answer);
}

bool TZOLProtocol::StepHandshaking() {
  TZOLLinkAttr* link = LinkAttr();
  if (link == nullptr || link->LoginInfo() == nullptr) {
    // The manager hands the login info over before it connects; without it
    // there is no login line to send.
    ResetLinkState();
    events_.OnConnectError(u"Connect error: login info not provided");
    return true;
  }
  TZOLLoginInfo& info = *link->LoginInfo();
  // Counted before anything is sent, so an attempt that breaks off halfway counts too; an accepted
  // login clears the counters again.
  CountLoginRefusal(kLoginCountAttempts);
  // The version the manager set in the link attributes (PretendAsVersion)
  // is announced; the protocol's own only when none was set.
  const int32_t ownVersion = link->ClientVersion() > 0 ? link->ClientVersion() : OwnVersion();
  link->SetClientVersion(ownVersion);
  // A stand-by strategy until the server's version is known; the one that fits is chosen after the
  // answer has been parsed.
  strategy_ = std::make_unique<TZolProtoCustom>(StrategyLink());
  firstLine_.clear();
  serverLine_.clear();
  std::u16string network = RequestedNetwork();
  if (network.empty()) network = link->Network();
  std::string line;
  std::u16string shown;
  try {
    // Must come before the login line is built, as the same converter encodes the line and later
    // decodes the server's answer.
    converter_.SetCharset(info.Account().CharsetName);
    const uint32_t options = LoginOptionWord(link->Options());
    line = BuildLoginLine(ownVersion, info, network, options, converter_);
    // Never the password, never the raw line: the copy for the log has neither.
    shown = EscapeControlChars(
        converter_.AnsiToUnicode(ShownLoginLine(LoginLineForLog(ownVersion, info, network, options, converter_))));
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
    return false;
  }
  events_.OnHandshakeRequest(ownVersion, shown);
  try {
    // Written directly and not through SendBytes, so the raw login line is not handed to
    // OnWriting, and a failure is reported as a connect error.
    conn_.WriteAll(line.data(), static_cast<int32_t>(line.size()));
    conn_.Flush();
  } catch (const EZOLErrorIoCut&) {
    SetState(PROTO_STATE_DISCONNECTING);
    return true;
  } catch (const std::exception& e) {
    events_.OnConnectError(MessageOf(e));
    ResetLinkState();
    return true;
  }
  Sent();
  // The handlers are tried from top to bottom, so the one for std::exception must stay last; it
  // would otherwise take the refusals that have events of their own.
  try {
    conn_.RaiseOnPeerClosed = true;
    try {
      // Both answer lines share this deadline.
      TZOLPayloadDeadline deadline(conn_);
      conn_.ReadLine(firstLine_, kListLineMax);
      conn_.CheckReadTimeout();
      lastActivity_ = Tick();
      conn_.ReadLine(serverLine_, kListLineMax);
      conn_.CheckReadTimeout();
    } catch (...) {
      // Resets before the handlers below report. The two answer lines are not part of the link
      // state, so LoginFailed can still quote them.
      ResetLinkState();
      throw;
    }
    clientLastVersion_ = ParseClientLastVersion(firstLine_);
    ParseTagItems(tagItems_, serverLine_);
    const TTagItem* sv = FindTagItem(tagItems_, "SV");
    if (sv == nullptr) RaiseInvalidServerResponse(TextNoServerVersionTag(), serverLine_);
    int32_t version;
    if (!TryBufToInt32(sv->Value, sv->ValueLen, version)) RaiseInvalidServerVersion(sv->ValueView());
    serverVersion_ = version;
    events_.OnHandshakeAnswer(clientLastVersion_, serverVersion_, EscapeControlChars(AnsiToUnicodeRaw(serverLine_)));
    // Filled apart from answer_, which keeps its empty value when the server refuses the login and
    // the parser throws.
    TZOLLoginAnswer parsed;
    ParseLoginAnswer(
        tagItems_, serverLine_, converter_, info.LoginPassword(), parsed,
        [this](int32_t counter) { CountLoginRefusal(counter); }, [this] { Disconnect(); });
    Store(answer_, parsed);
    activeNetwork_ = parsed.NetworkName;
    ownClientId_ = parsed.OwnClientId;
    SetActiveNetwork(activeNetwork_);
    SetOwnClientId(ownClientId_);
    clientInfo_.Cache.resize(kClientCacheSize);
    SetClientCacheSize(kClientCacheSize);
    txPacket_[2] = static_cast<uint8_t>(parsed.VoiceDigit);
    strategy_ = ChooseLoginStrategy(serverVersion_, ownVersion, StrategyLink());
    ResetLoginCounters();
    SetState(PROTO_STATE_LOGIN_P1);
    return false;
  } catch (const EZOLErrorProtocolAnswerWrong& e) {
    ResetLinkState();
    events_.OnLoginWrong(e.Password, e.Answer);
  } catch (const EZOLErrorProtocolAnswerBlocked& e) {
    ResetLinkState();
    events_.OnLoginBlocked(e.Answer);
  } catch (const EZOLErrorProtocolAnswerError& e) {
    ResetLinkState();
    events_.OnLoginError(e.Answer);
  } catch (const EZOLErrorProtocolAnswerDupl& e) {
    // Not a failure of the server: the link ends and the manager waits a pause.
    SetState(PROTO_STATE_DISCONNECTING);
    events_.OnLoginDuplicate(e.Answer);
    return false;
  } catch (const EZOLErrorIoCut&) {
    ResetLinkState();
    // Must follow the reset, which sets DISCONNECTED. This way the next step still runs the
    // disconnect with its events.
    SetState(PROTO_STATE_DISCONNECTING);
  } catch (const EZOLErrorPeerDisconnected& e) {
    events_.OnConnectError(MessageOf(e));
    ResetLinkState();
  } catch (const EZOLErrorConnection& e) {
    events_.OnConnectError(u"Connect error: " + MessageOf(e));
    ResetLinkState();
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
    return false;
  }
  return true;
}

TZolProtoLink TZOLProtocol::StrategyLink() {
  TZolProtoLink link;
  link.SetBackup = [this](const std::u16string& host, int32_t port) { SetBackupServer(host, port); };
  return link;
}

bool TZOLProtocol::StepLoginPhase(bool first) {
  try {
    // Each call handles one phase under one deadline and returns false, so queued commands get
    // their turn between the two phases.
    TZOLPayloadDeadline deadline(conn_);
    if (first) {
      events_.OnLoginPhase1();
      strategy_->LoginPhase1((answer_.Options & kOptUnicode) != 0, converter_, tagItems_);
      lastActivity_ = Tick();
      events_.OnLoginPhase1Done(answer_.AccessLevel);
      SetState(PROTO_STATE_LOGIN_P2);
    } else {
      events_.OnLoginPhase2();
      strategy_->LoginPhase2();
      lastActivity_ = Tick();
      events_.OnLoginPhase2Done();
      // A failed send shows as a changed state and not as an exception. Without the check below,
      // LOGIN_SEQ would overwrite DISCONNECTING.
      SendRxLine();
      if (State() != PROTO_STATE_LOGIN_P2) return false;  // the send failed
      events_.OnLoginSequence();
      SetState(PROTO_STATE_LOGIN_SEQ);
    }
  } catch (const EZOLErrorIoCut&) {
    SetState(PROTO_STATE_DISCONNECTING);
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
  }
  return false;
}

bool TZOLProtocol::StepReading() {
  const uint8_t s = State();
  // Relies on the numeric order of the states: one that counts as logged in must have a value
  // above LOGIN_SEQ.
  const bool loggedIn = s > PROTO_STATE_LOGIN_SEQ;
  if (loggedIn && !conn_.IsOpen()) {
    LinkLost([] {});
    return true;
  }
  // Needed besides the check in WaitByState, whose branch for the two transmit states does not
  // look at the time-out.
  if (loggedIn && Signed(lastActivity_, now_) >= conn_.Params().ReadTimeout) {
    lastActivity_ = now_;
    events_.OnActivityTimeout();
    return DisconnectProcedure();
  }
  int32_t n;
  if (conn_.IoCut()) {
    // The manager's disconnect or stop: its command runs next.
    SetState(PROTO_STATE_DISCONNECTING);
    return true;
  }
  try {
    n = conn_.BytesAvailable();
  } catch (const EZOLErrorPeerDisconnected&) {
    LinkLost([this] { events_.OnPeerDisconnected(); });
    return false;
  } catch (const std::exception& e) {
    const std::u16string text = MessageOf(e);
    LinkLost([this, &text] { events_.OnProtoError(text); });
    return false;
  }
  // Nothing to read: true lets the loop wait. Otherwise one marker is handled per call and false
  // returned, so commands and voice get their turn between markers.
  if (n <= 0) return true;
  // Stays 0 in the message below when the cut came before the marker byte itself was read.
  uint8_t marker = 0;
  try {
    // The whole payload of a marker shares one deadline: a server that
    // trickles a list line by line cannot hold the thread past it.
    TZOLPayloadDeadline deadline(conn_);
    conn_.ReadBlock(&marker, 1);
    ReadMarker(marker);
  } catch (const EZOLErrorIoCut&) {
    events_.OnProtoInfo(u"marker " + IntToStrW(marker) + u" left unread: the link is closed on request");
    SetState(PROTO_STATE_DISCONNECTING);
  } catch (const EZOLErrorPeerDisconnected&) {
    LinkLost([this] { events_.OnPeerDisconnected(); });
  } catch (const std::exception& e) {
    const std::u16string text = MessageOf(e);
    LinkLost([this, &text] { events_.OnProtoError(text); });
  }
  return false;
}

// ---- commands ----

void TZOLProtocol::DoEndTransmitToIdle() {
  const uint8_t s = State();
  // Only a transmission of ours can be stopped; a reception or a login goes
  // on by its own rules.
  if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) {
    Guarded([this] { EndTransmitToIdle(); });
  } else {
    events_.OnTxRejected();
  }
}

void TZOLProtocol::DoRequestTransmit(bool discard) {
  Guarded([this, discard] { RequestTransmitNow(discard); });
}

// ---- lines ----

void TZOLProtocol::Sent() {
  // The write may have blocked for a while, so now_ is renewed too. Any line sent also puts off
  // the next keep-alive.
  lastSend_ = now_ = Tick();
  events_.OnLineSent();
}

// Only closes the socket and marks the state, so it can be called in the middle of a command; the
// events and the clean-up follow in the DISCONNECTING step.
void TZOLProtocol::DropConnection() {
  if (conn_.IsOpen()) conn_.AbortClose();
  SetState(PROTO_STATE_DISCONNECTING);
}

// Turns a write error into false and a dropped connection, so callers need no handler for it. An
// empty block counts as sent. OnWriting sees the bytes before the write, even if that then fails.
bool TZOLProtocol::SendBytes(const void* data, int32_t n) {
  if (n < 1) return true;
  if (OnWriting) OnWriting(static_cast<const uint8_t*>(data), n);
  try {
    conn_.WriteAll(data, n);
    conn_.Flush();
  } catch (const std::exception&) {
    DropConnection();
    return false;
  }
  Sent();
  return true;
}

void TZOLProtocol::SendRxLine() { SendText(RxLine(statusDigit_)); }

void TZOLProtocol::SendStatus(uint8_t digit) {
  // Remembered even when not logged in, since the line sent at the end of the login carries this
  // digit. Values above 2 become 0.
  statusDigit_ = digit > 2 ? 0 : digit;
  if (IsLoggedIn()) SendText(StatusLine(statusDigit_));
}

void TZOLProtocol::KeepAliveRule() {
  const uint8_t s = State();
  // The voice traffic of a transmission takes the place of the keep-alive, and without a link
  // there is nobody to send it to.
  if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) return;
  if (s == PROTO_STATE_DISCONNECTED || s == PROTO_STATE_DISCONNECTING) return;
  const uint32_t t = Tick();
  // Connected dates lastSend_ back by 500 ms, which is past this limit, so the rule applies from
  // the start of a link.
  if (TickDiff(lastSend_, t) > 450) {
    static const char kKeepAlive[] = "P\r\n";
    // 3 bytes: the letter and the line end, without the terminating zero.
    SendBytes(kKeepAlive, 3);
  }
}
