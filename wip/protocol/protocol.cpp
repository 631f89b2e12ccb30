/*
 * Runs one client link to a voice server on a thread of its own, as a state machine that connects,
 * logs in and then reads server data one marker at a time. Calls from other threads queue records
 * and wake the connection; the loop runs those records, feeds the voice sender while transmitting,
 * makes one StateStep and waits as the state demands. What the getters copy out, such as the login
 * answer, counters and statistics, is guarded by infoLock_. A link that ends passes through
 * ResetLinkState, which makes a new Connect possible.
 */
#include "protocol/protocol.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "base/hostname.h"
#include "base/charset.h"
#include "client/messages.h"
#include "base/utf8.h"
#include "base/keylist.h"
#include "base/numbers.h"
#include "base/parsers.h"
#include "base/paths.h"
#include "base/pool.h"
#include "client/config.h"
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
#include "protocol/clientlists.h"
#include "protocol/logininfo.h"
#include "protocol/looplocker.h"
#include "protocol/managerevents.h"
#include "protocol/message.h"
#include "protocol/server.h"
#include "protocol/voicepath.h"
#include "protocol/voicequeue.h"

namespace {

// The handler runs inside the call, on the calling thread, so a slow one holds up the protocol
// loop. An unset one is skipped.
template <class F, class... A>
void Fire(const F& event, A&&... args) {
  if (event) event(std::forward<A>(args)...);
}

// The unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is 32 ms.
// A "newer" tick that is really earlier comes out negative.
int32_t Signed(uint32_t older, uint32_t newer) noexcept { return static_cast<int32_t>(newer - older); }

std::u16string ClassName(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc, so it must go back through free, which also
  // accepts the null of a failed call. On failure the raw type name is used.
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::u16string out = status == 0 && name != nullptr ? AnsiToUnicodeRaw(name) : AnsiToUnicodeRaw(typeid(e).name());
  std::free(name);
  return out;
}

std::u16string MessageOf(const std::exception& e) { return DecodeUtf8(e.what()); }

}  // namespace

// The table is indexed by the state's number, so its order must follow the PROTO_STATE_ values.
// Numbers beyond the table give a name such as PROTO_STATE_12.
std::u16string ProtoStateName(uint8_t state) {
  static const char16_t* const kNames[] = {
      u"PROTO_STATE_DISCONNECTED", u"PROTO_STATE_DISCONNECTING", u"PROTO_STATE_CONNECTING",
      u"PROTO_STATE_CONNECTING_IN_PROGRESS", u"PROTO_STATE_HANDSHAKING", u"PROTO_STATE_LOGIN_P1",
      u"PROTO_STATE_LOGIN_P2", u"PROTO_STATE_LOGIN_SEQ", u"PROTO_STATE_RX",
      u"PROTO_STATE_TX_REQ_WAITS_APPROVE", u"PROTO_STATE_TX", u"PROTO_STATE_IDLE"};
  return state < std::size(kNames) ? std::u16string(kNames[state]) : u"PROTO_STATE_" + IntToStrW(state);
}

TZOLProtocolSettings TZOLProtocolSettings::From(const TZOLSetupData& setup) {
  TZOLProtocolSettings s;
  s.GsmPassMode = setup.Audio.GsmPassMode;
  s.RxAlignEnabled = setup.Server.Work.RxAlignEnabled;
  const int32_t align = setup.Server.Work.RxAlignTime;
  // A negative time selects 600; the rest is clamped to 400..1000, so 250 becomes 400 and 1500
  // becomes 1000.
  s.RxAlignTime = align < 0 ? 600 : align < 400 ? 400 : align > 1000 ? 1000 : align;
  s.VisibleStatus = setup.Server.Conn.VisibleStatus > 2 ? 0 : setup.Server.Conn.VisibleStatus;
  s.StatusToggle = setup.Server.Conn.Zadrot;
  s.Message = setup.Message;
  // With no automatic answer text the option has no effect: ReadMessage then skips the loop check
  // and the loop skips its periodic check.
  s.LoopProtectActive = !setup.Message.PrivateAutoResponse.empty() && setup.Message.LoopProtection;
  s.ProgramDir = setup.System.ProgramDir;
  return s;
}

TZOLProtocol::TZOLProtocol(TZOLManagerEvents* manager, TZxPoolFifo& txInput, TZxPoolBuffers& pool,
                           TZOLQueueFlat& voiceQueue, const TZOLProtocolSettings& settings,
                           TZOLConnectionMaker& maker, const std::u16string& noSoundListFileName)
    : manager_(manager),
      txInput_(txInput),
      pool_(pool),
      voiceQueue_(voiceQueue),
      maker_(maker),
      settings_(settings),
      conn_(maker.NewConnection(false)),
      codec_(std::make_unique<TGSM49Processor>()),
      commands_(std::make_unique<TZOLCLIManagerQueue>(64)),
      incoming_(std::make_unique<TZOLMessageQueue>(16)),
      outgoing_(std::make_unique<TZOLMessageQueue>(16)),
      loopLocker_(std::make_unique<TZOLCLILoopLocker>(settings.Message)),
      noSoundIds_(std::make_unique<TZOLSortedAnsiStringList>(true)),
      lists_(std::make_unique<TZOLClientListState>()) {
  // The extractor exists only in pass mode and is null otherwise.
  if (settings_.GsmPassMode) passExtractor_ = std::make_unique<TGsmPassExtractor>();
  if (!noSoundListFileName.empty())
    LoadTextListFile(ResolvePath(noSoundListFileName, settings_.ProgramDir), lineBuf2_, *noSoundIds_);
  statusDigit_ = settings_.VisibleStatus;
  SetTxHeader(txPacket_, '1');
  StrBldInit(scratch_, 300);
  // Has to come last, since it already uses the list state and the connection created above.
  ResetLinkState();
}

// A running loop thread is told to end before it is waited for; the other way round the wait might
// never finish. The connection and pending voice are cleaned up only after that, because the
// thread uses them too.
TZOLProtocol::~TZOLProtocol() {
  if (!Finished()) {
    Terminate();
    conn_->AbortStop();
    WaitFor();
  }
  conn_->AbortClose();
  DiscardPendingVoice();
}

void TZOLProtocol::WakeUp() noexcept { conn_->WakeUp(); }

// ---- posting operations ----

void TZOLProtocol::Post(uint8_t code, int32_t param, uint8_t flag) {
  // The record is queued before the wake-up. In the reverse order the loop could wake, find an
  // empty queue and go back to sleep.
  auto rec = std::make_unique<TRecord>();
  rec->Code = code;
  rec->Param = param;
  rec->Flag = flag;
  commands_->Push(std::move(rec));
  conn_->WakeUp();
}

void TZOLProtocol::StopTransmit() { Post(ZOL_PCMD_STOP_TRANSMIT); }
void TZOLProtocol::EndOfSource() { Post(ZOL_PCMD_END_OF_SOURCE); }
void TZOLProtocol::RequestTransmit(bool discard) { Post(ZOL_PCMD_REQUEST_TRANSMIT, 0, discard ? 1 : 0); }
void TZOLProtocol::Disconnect() { Post(ZOL_PCMD_DISCONNECT); }
void TZOLProtocol::PostSendRxLine() { Post(ZOL_PCMD_SEND_RX_LINE); }
void TZOLProtocol::EnableReceive() { Post(ZOL_PCMD_ENABLE_RECEIVE); }
void TZOLProtocol::DisableReceive() { Post(ZOL_PCMD_DISABLE_RECEIVE); }
void TZOLProtocol::SetStatus(uint8_t digit) { Post(ZOL_PCMD_SET_STATUS, digit); }
void TZOLProtocol::Wake() { conn_->WakeUp(); }

// The checks run on the caller's thread, so a missing server is thrown to the caller and not
// reported by the loop. RunCommand tests the state again, as it may change before the record runs:
// of two queued connects, the second is ignored.
void TZOLProtocol::Connect() {
  if (State() != PROTO_STATE_DISCONNECTED) return;
  if (LinkAttr == nullptr) throw Exception(std::string("connect attributes server not provided"));
  if (LinkAttr->Server() == nullptr) throw Exception(std::string("server not provided"));
  Post(ZOL_PCMD_CONNECT);
}

// The message is queued before the command that sends it. One command drains the whole queue, so a
// later one may find it empty, which does no harm.
void TZOLProtocol::SendMessage(std::unique_ptr<TZOLMessage> message) {
  outgoing_->PushMessage(std::move(message));
  Post(ZOL_PCMD_SEND_MESSAGES);
}

void TZOLProtocol::PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> rec) {
  commands_->Push(std::move(rec));
  conn_->WakeUp();
}

void TZOLProtocol::DisconnectNow() {
  // Set before the command is queued, so a connection completed in the meantime no longer fires
  // OnConnected.
  localDisconnect_ = true;
  if (Recorder != nullptr) Recorder->Finish();
  Disconnect();
}

void TZOLProtocol::Shutdown() {
  if (Recorder != nullptr) Recorder->Finish();
  stopFlag_ = true;
  localDisconnect_ = true;
  // Termination is requested before the disconnect is posted: the posted record wakes the loop,
  // which can then leave as soon as the state is PROTO_STATE_DISCONNECTED.
  Terminate();
  Disconnect();
}

// ---- getters ----

std::string TZOLProtocol::GetPeerAddressText() {
  std::lock_guard<std::mutex> g(infoLock_);
  return peerAddress_;
}

int32_t TZOLProtocol::ClientCacheSize() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return cacheSize_;
}

// While logged in this is the name from the server's answer, otherwise the configured one, or
// empty without link attributes.
std::u16string TZOLProtocol::GetNetworkName() const {
  if (IsLoggedIn()) {
    std::lock_guard<std::mutex> g(infoLock_);
    return activeNetwork_;
  }
  return LinkAttr != nullptr ? LinkAttr->Network() : std::u16string();
}

std::u16string TZOLProtocol::GetOwnClientId() const {
  if (!IsLoggedIn()) return {};
  std::lock_guard<std::mutex> g(infoLock_);
  return ownClientId_;
}

std::unique_ptr<TZOLMessage> TZOLProtocol::PopMessage() { return incoming_->PopMessage(); }

TZOLVoiceStats TZOLProtocol::GetTransmitStats() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return stats_;
}

void TZOLProtocol::ResetLoginCounters() {
  std::lock_guard<std::mutex> g(infoLock_);
  // The number of attempts outlives the reset; the other counters start again.
  const uint32_t attempts = counters_.Attempts;
  counters_.Reset();
  counters_.Attempts = attempts;
}

TZOLLoginCounters TZOLProtocol::LoginCounters() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return counters_;
}

uint8_t TZOLProtocol::AccessLevel() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return answer_.AccessLevel;
}

uint32_t TZOLProtocol::OptionsInEffect() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return answer_.Options;
}

TZOLNetworksArray TZOLProtocol::Networks() const {
  std::lock_guard<std::mutex> g(infoLock_);
  return networks_;
}

// ---- the loop ----

void TZOLProtocol::Execute() { ThreadLoop(); }

// Each pass runs queued commands, then the voice sender if transmitting, then one step of the
// state machine. A step returning false asks for another pass at once; true allows a wait.
void TZOLProtocol::ThreadLoop() {
  lockerTick_ = GetTickMs();
  // Nothing can happen before the first command, so the thread sleeps until Post or another call
  // wakes it.
  conn_->Sleep(kWaitInfinite);
  for (;;) {
    // Termination alone does not end the loop. An open link must first reach
    // PROTO_STATE_DISCONNECTED, so that its closing events are still delivered.
    if (Terminated() && State() == PROTO_STATE_DISCONNECTED) break;
    now_ = GetTickMs();
    try {
      if (commands_->Count() > 0) DispatchQueueCommands();
      const uint8_t s = State();
      if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) VoiceSender();
      ++statsPasses_;
      if (!StateStep()) continue;
      // An activity time-out found while waiting runs the next step at once.
      while (WaitByState())
        if (!StateStep()) break;
    } catch (const std::exception& e) {
      Fire(OnProtoError, u"Proto thread execute: " + ClassName(e) + u": " + MessageOf(e));
      // An exception does not end the thread; the pause keeps an error that repeats on each pass
      // from spinning the loop.
      conn_->Sleep(200);
    }
  }
  conn_->AbortClose();
  conn_->AbortStop();
}

// Returns true only for an activity time-out found here, which makes ThreadLoop run the
// disconnecting step without a new pass.
bool TZOLProtocol::WaitByState() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      while (!Terminated()) {
        // The sleep is cut into slices of 10 s so that the loop locker's periodic check also runs
        // while there is no link. A wake-up ends it early.
        if (conn_->Sleep(10000) == kWaitSignaled) break;
        const uint32_t t = GetTickMs();
        if (settings_.LoopProtectActive && TickDiff(lockerTick_, t) >= 10000) {
          // Stepping by the period, not jumping to t, keeps the schedule from drifting. If 25 s
          // have passed, one check leaves 15 s outstanding and another is due next time.
          lockerTick_ += 10000;
          loopLocker_->PeriodicCheck(t);
        }
      }
      now_ = GetTickMs();
      return false;
    case PROTO_STATE_DISCONNECTING:
      return false;
    case PROTO_STATE_CONNECTING_IN_PROGRESS: {
      const int32_t remaining = conn_->AsyncRemainingMs();
      // An expired deadline counts as 0, and the extra 15 ms let a quiet wait end after the
      // deadline, not just before it: 3000 ms left gives a wait of 3015.
      const uint8_t r = conn_->WaitEvents(static_cast<uint32_t>(remaining < 0 ? 0 : remaining) + 15,
                                          conn_->AsyncWaitMask());
      if (r == kWaitEvents) {
        conn_->SetMode(1);
      } else if (r == kWaitSignaled) {
        conn_->SetMode(0);
      } else if (r == kWaitError) {
        conn_->AsyncConnectReset();
        SetState(PROTO_STATE_DISCONNECTING);
      } else if (conn_->AsyncConnectCheckTimeout(GetTickMs()) == 1) {
        ConnectFailed();
      } else {
        conn_->SetMode(0);
      }
      return false;
    }
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
      ++statsWaits_;
      // Bounded by PacedWaitMs and not by the read time-out, since ThreadLoop must return to
      // VoiceSender in time. The activity time-out of these states is checked in StepReading.
      conn_->WaitReadable(PacedWaitMs());
      return false;
    default: {
      ++statsWaits_;
      const uint32_t t = GetTickMs();
      if (settings_.LoopProtectActive && TickDiff(lockerTick_, t) >= 10000) {
        lockerTick_ += 10000;
        loopLocker_->PeriodicCheck(t);
      }
      // The wait lasts only for the rest of the permitted silence: with a limit of 30000 and 12000
      // ms since the last activity, 18000 remain.
      const int32_t remaining = conn_->Params().ReadTimeout - Signed(lastActivity_, t);
      if (remaining <= 0) {
        now_ = t;
        Fire(OnActivityTimeout);
        SetState(PROTO_STATE_DISCONNECTING);
        // OnActivityTimeout has already announced the end, so the next step leaves out
        // OnDisconnecting once.
        skipDisconnectingEvent_ = true;
        return true;
      }
      conn_->WaitReadable(static_cast<uint32_t>(remaining));
      return false;
    }
  }
}

// The error code is fetched before AbortClose touches the socket again. OnDisconnected is not
// fired, as no connection was ever established.
void TZOLProtocol::ConnectFailed() {
  conn_->AsyncConnectReset();
  const int32_t code = conn_->LastSocketError();
  Fire(OnConnectError, SysToWide(SysSocketErrorText(code)));
  conn_->AbortClose();
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
}

// True means nothing more can be done without waiting, false that the loop should go round at
// once. An unknown state throws into ThreadLoop, which reports it and pauses.
bool TZOLProtocol::StateStep() {
  switch (State()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    case PROTO_STATE_DISCONNECTING:
      if (!skipDisconnectingEvent_) Fire(OnDisconnecting);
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
      localDisconnect_ = true;
      conn_->AbortClose();
    }
    if (conn_->IsOpen()) conn_->AbortClose();
    // Must precede ResetLinkState, which clears receptionOpen_. The state is no longer
    // PROTO_STATE_RX at this point, so that flag alone tells whether a PLAY_STOP is owed.
    CloseOpenReception();
    SetState(PROTO_STATE_DISCONNECTED);
    ResetLinkState();
    if (Recorder != nullptr) Recorder->Finish();
    Fire(OnDisconnected);
  } catch (...) {
    if (conn_->IsOpen()) conn_->AbortClose();
    // If closing or a handler throws, the state goes back to disconnecting, so the next pass tries
    // the procedure again.
    SetState(PROTO_STATE_DISCONNECTING);
  }
  return true;
}

// Clears what belongs to one link and closes the socket. The counters, networks and peer address
// are left alone and can still be read afterwards.
void TZOLProtocol::ResetLinkState() {
  lists_->Reset();
  {
    // The lock covers only the fields that getters read from other threads and is released before
    // the calls below.
    std::lock_guard<std::mutex> g(infoLock_);
    answer_.Reset();
    activeNetwork_.clear();
    ownClientId_.clear();
    cacheSize_ = 0;
  }
  ownClientIdCopy_.clear();
  currentTalkerId_.clear();
  suppressPlayStop_ = false;
  receptionOpen_ = false;
  localDisconnect_ = false;
  receiveEnabled_ = false;
  netChanged_ = false;
  connectionsEnabled_ = false;
  talkEnabled_ = false;
  SetState(PROTO_STATE_DISCONNECTED);
  FlushVoiceOut();
  conn_->AbortClose();
}

// PLAY_STOP is pushed only for a reception that was opened, and the flag is cleared afterwards, so
// a second call pushes no second stop.
void TZOLProtocol::CloseOpenReception() {
  // A reception cut by the link still ends with PLAY_STOP, so the manager
  // stops playing and releases the transmitter of the radio.
  if (State() == PROTO_STATE_RX || receptionOpen_) {
    if (RecordsRx() && Recorder != nullptr) Recorder->Finish();
    if (receptionOpen_) {
      PushPlayStop(false);
      Fire(OnPlayStop);
    }
  }
  receptionOpen_ = false;
  suppressPlayStop_ = false;
  currentTalkerId_.clear();
}

// The reception is closed first, while its flags still hold. The cause and then OnDisconnected are
// reported after the reset, so handlers already see a disconnected link.
void TZOLProtocol::LinkLost(const std::function<void()>& why) {
  CloseOpenReception();
  if (Recorder != nullptr) Recorder->Finish();
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  why();
  Fire(OnDisconnected);
}

void TZOLProtocol::WireConnectionEvents() {
  conn_->OnProxyConnecting = [this](uint8_t kind, const std::u16string& host, int32_t port) {
    Fire(OnProxyConnecting, kind, host, port);
  };
  conn_->OnProxyConnected = [this] { Fire(OnProxyConnected); };
  conn_->OnResolving = [this](const std::u16string& host, int32_t port) { Fire(OnResolving, host, port); };
  conn_->OnConnected = [this] {
    if (!localDisconnect_) Fire(OnConnected);
  };
  conn_->OnSocketError = nullptr;
  conn_->OnReadTimeout = nullptr;
}

bool TZOLProtocol::StepConnecting() {
  try {
    conn_->SetHost(Host);
    conn_->SetPort(Port);
    ApplyMakerParams(*conn_, maker_, UseProxy);
    conn_->RaiseOnPeerClosed = false;
    WireConnectionEvents();
    conn_->ClearWakeUp();
    // 0 means connected at once and 1 failed; anything else leaves the attempt running for
    // StepConnectingInProgress.
    const int r = conn_->AsyncConnectStart();
    if (r == 0) {
      Connected();
      return false;
    }
    if (r == 1) {
      ConnectFailed();
      return true;
    }
    SetState(PROTO_STATE_CONNECTING_IN_PROGRESS);
    // The proxy error has to be caught before std::exception, or the general handler would take it
    // and the kind of proxy would be lost.
    return true;
  } catch (const EZOLErrorConnectionProxy& e) {
    Fire(OnProxyError, e.ProxyKind, MessageOf(e));
  } catch (const std::exception& e) {
    Fire(OnConnectError, MessageOf(e));
  }
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  return true;
}

void TZOLProtocol::Connected() {
  // 500 lies above the 450 ms limit of KeepAliveRule; if that limit is raised, this value must
  // follow.
  lastSend_ = now_ - 500;  // a keep-alive is due at once
  {
    std::lock_guard<std::mutex> g(infoLock_);
    peerAddress_ = conn_->PeerAddressText();
  }
  SetState(PROTO_STATE_HANDSHAKING);
  conn_->RaiseOnPeerClosed = false;
}

bool TZOLProtocol::StepConnectingInProgress() {
  try {
    // Same result codes as AsyncConnectStart: 0 is connected, 1 is failed, and other values keep
    // the state and wait on.
    const int r = conn_->AsyncConnectStep(now_);
    if (r == 0) {
      conn_->AsyncConnectReset();
      Connected();
      return false;
    }
    if (r == 1) {
      ConnectFailed();
      return false;
    }
    return true;
  } catch (const EZOLErrorConnectionProxy& e) {
    Fire(OnProxyError, e.ProxyKind, MessageOf(e));
  } catch (const std::exception& e) {
    Fire(OnConnectError, MessageOf(e));
  }
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  return true;
}

std::u16string TZOLProtocol::ServerText(std::string_view bytes) {
  return EscapeControlChars(converter_.AnsiToUnicode(bytes));
}

// Goes through the disconnecting state instead of resetting at once, so the next step still closes
// the link with its usual events. Both server lines are empty if the failure came before any
// answer.
void TZOLProtocol::LoginFailed(const std::u16string& message) {
  SetState(PROTO_STATE_DISCONNECTING);
  std::u16string answer = ServerText(firstLine_);
  if (!serverLine_.empty()) answer += u": " + ServerText(serverLine_);
  Fire(OnLoginFailed, -1, message, answer);
}

namespace {

// The login line as the manager may see it: the password empty and the
// UTF-8 identity record (which holds the password too) left out.
std::string ShownLoginLine(std::string line) {
  const size_t pw = line.find("<PW>");
  const size_t pwEnd = line.find("</PW>", pw == std::string::npos ? 0 : pw);
  // The tags stay and only the text between them goes: "<PW>abc</PW>" becomes "<PW></PW>", where 4
  // is the length of the opening tag.
  if (pw != std::string::npos && pwEnd != std::string::npos) line.erase(pw + 4, pwEnd - pw - 4);
  const size_t u8 = line.find("<U8TF>");
  // Searching from the end makes the cut reach the last closing tag, whose 7 characters are
  // removed too.
  const size_t u8End = line.rfind("</U8TF>");
  if (u8 != std::string::npos && u8End != std::string::npos && u8End > u8) line.erase(u8, u8End + 7 - u8);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

bool TZOLProtocol::StepHandshaking() {
  TZOLLoginInfo& info = *LinkAttr->LoginInfo();
  {
    std::lock_guard<std::mutex> g(infoLock_);
    ++counters_.Attempts;
  }
  LinkAttr->SetClientVersion(OwnVersion);
  strategy_ = std::make_unique<TZolProtoCustom>(StrategyLink());
  // Cleared first, so that a failure before the answer does not report lines of an earlier
  // attempt.
  firstLine_.clear();
  serverLine_.clear();
  std::string line;
  std::u16string shown;
  try {
    // Charset and line building may throw; this happens before anything is sent, and the failure
    // is reported as a failed login.
    converter_.SetCharset(info.Account.CharsetName);
    const uint32_t options = LoginOptionWord(LinkAttr->Options());
    line = BuildLoginLine(OwnVersion, info, NetworkName, options, converter_);
    shown = converter_.AnsiToUnicode(ShownLoginLine(line));
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
    return false;
  }
  Fire(OnHandshakeRequest, OwnVersion, shown);
  try {
    conn_->WriteAll(line.data(), static_cast<int32_t>(line.size()));
    conn_->Flush();
  } catch (const std::exception& e) {
    Fire(OnConnectError, MessageOf(e));
    ResetLinkState();
    return true;
  }
  Sent();
  try {
    // From here on a server that hangs up raises EZOLErrorPeerDisconnected, which has its own
    // handler below.
    conn_->RaiseOnPeerClosed = true;
    try {
      conn_->ReadLine(firstLine_, ZOL_MAX_LINE);
      conn_->CheckReadTimeout();
      lastActivity_ = GetTickMs();
      conn_->ReadLine(serverLine_, ZOL_MAX_LINE);
      conn_->CheckReadTimeout();
    } catch (...) {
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
    Fire(OnHandshakeAnswer, clientLastVersion_, serverVersion_, EscapeControlChars(AnsiToUnicodeRaw(serverLine_)));
    {
      // The answer is parsed into a local, so a half-read one never reaches the getters; answer_
      // is replaced as a whole under the lock.
      TZOLLoginAnswer parsed;
      TZOLLoginCounters counters = LoginCounters();
      parsed.Options = 0;
      try {
        ParseLoginAnswer(tagItems_, serverLine_, converter_, info.LoginPassword, parsed, counters,
                         [this] { Post(ZOL_PCMD_DISCONNECT); });
      } catch (...) {
        // The counters changed by the parser are kept on a refused login too, except Attempts,
        // which is counted by this method alone.
        std::lock_guard<std::mutex> g(infoLock_);
        const uint32_t attempts = counters_.Attempts;
        counters_ = counters;
        counters_.Attempts = attempts;
        throw;
      }
      std::lock_guard<std::mutex> g(infoLock_);
      answer_ = parsed;
      activeNetwork_ = parsed.NetworkName;
      ownClientId_ = parsed.OwnClientId;
      cacheSize_ = 32;
      // A successful login clears all counters, the attempts included.
      counters_.Reset();
    }
    ownClientIdCopy_ = answer_.OwnClientId;
    lists_->SetCacheSize(32);
    txPacket_[2] = static_cast<uint8_t>(answer_.VoiceDigit);
    // Only now is the server's version known, so the provisional strategy gives way to the one
    // that suits it.
    strategy_ = ChooseLoginStrategy(serverVersion_, OwnVersion, StrategyLink());
    SetState(PROTO_STATE_LOGIN_P1);
    return false;
  } catch (const EZOLErrorProtocolAnswerWrong& e) {
    // A refused login ends directly in PROTO_STATE_DISCONNECTED with its own event and no
    // OnDisconnected. Other protocol errors take the longer way through LoginFailed.
    ResetLinkState();
    Fire(OnLoginWrong, e.Password, e.Answer);
  } catch (const EZOLErrorProtocolAnswerBlocked& e) {
    ResetLinkState();
    Fire(OnLoginBlocked, e.Answer);
  } catch (const EZOLErrorProtocolAnswerError& e) {
    ResetLinkState();
    Fire(OnLoginError, e.Answer);
  } catch (const EZOLErrorPeerDisconnected& e) {
    Fire(OnConnectError, MessageOf(e));
    ResetLinkState();
  } catch (const EZOLErrorConnection& e) {
    Fire(OnConnectError, u"Connect error: " + MessageOf(e));
    ResetLinkState();
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
    return false;
  }
  return true;
}

TZolProtoLink TZOLProtocol::StrategyLink() {
  TZolProtoLink link;
  // The link attributes are tested when the strategy calls, not when the link is built, as they
  // may be absent by then.
  link.SetBackup = [this](const std::u16string& host, int32_t port) {
    if (LinkAttr != nullptr && LinkAttr->Server() != nullptr) LinkAttr->Server()->SetBackup(host, port);
  };
  return link;
}

bool TZOLProtocol::StepLoginPhase(bool first) {
  try {
    if (first) {
      Fire(OnLoginPhase1);
      strategy_->LoginPhase1((answer_.Options & kOptUnicode) != 0, converter_, tagItems_);
      lastActivity_ = GetTickMs();
      Fire(OnLoginPhase1Done, answer_.AccessLevel);
      SetState(PROTO_STATE_LOGIN_P2);
    } else {
      Fire(OnLoginPhase2);
      strategy_->LoginPhase2();
      lastActivity_ = GetTickMs();
      Fire(OnLoginPhase2Done);
      // A failed send has already moved the state to disconnecting; without the test after it,
      // PROTO_STATE_LOGIN_SEQ would overwrite that and hide the lost connection.
      SendRxLine();
      if (State() != PROTO_STATE_LOGIN_P2) return false;  // the send failed
      Fire(OnLoginSequence);
      SetState(PROTO_STATE_LOGIN_SEQ);
    }
  } catch (const std::exception& e) {
    LoginFailed(MessageOf(e));
  }
  return false;
}

bool TZOLProtocol::StepReading() {
  const uint8_t s = State();
  // Relies on the numeric order of the states: reception, both transmit states and idle lie above
  // PROTO_STATE_LOGIN_SEQ.
  const bool loggedIn = s > PROTO_STATE_LOGIN_SEQ;
  if (loggedIn && !conn_->IsOpen()) {
    LinkLost([] {});
    return true;
  }
  if (loggedIn && Signed(lastActivity_, now_) >= conn_->Params().ReadTimeout) {
    lastActivity_ = now_;
    Fire(OnActivityTimeout);
    return DisconnectProcedure();
  }
  int32_t n;
  try {
    n = conn_->BytesAvailable();
  } catch (const EZOLErrorPeerDisconnected&) {
    LinkLost([this] { Fire(OnPeerDisconnected); });
    return false;
  } catch (const std::exception& e) {
    const std::u16string text = MessageOf(e);
    LinkLost([this, &text] { Fire(OnProtoError, text); });
    return false;
  }
  if (n <= 0) return true;
  try {
    uint8_t marker;
    // One marker is handled per step. Returning false afterwards lets queued commands and outgoing
    // voice have their turn between markers.
    conn_->ReadBlock(&marker, 1);
    ReadMarker(marker);
  } catch (const EZOLErrorPeerDisconnected&) {
    LinkLost([this] { Fire(OnPeerDisconnected); });
  } catch (const std::exception& e) {
    const std::u16string text = MessageOf(e);
    LinkLost([this, &text] { Fire(OnProtoError, text); });
  }
  return false;
}

// ---- the command queue ----

void TZOLProtocol::DispatchQueueCommands() {
  void* items[32];
  const int32_t n = commands_->PopItems(items, 32);
  std::vector<std::unique_ptr<TRecord>> batch;
  batch.reserve(static_cast<size_t>(n));
  // All records get an owner before the first one runs, so none leaks if a command throws.
  for (int32_t i = 0; i < n; ++i) batch.emplace_back(static_cast<TRecord*>(items[i]));
  for (auto& rec : batch) {
    // One record's failure is its own: the records behind it still run.
    answered_ = false;
    try {
      RunCommand(*rec);
    } catch (const std::exception& e) {
      Fire(OnProtoError, u"Proto thread execute: " + ClassName(e) + u": " + MessageOf(e));
      // Only these kinds of record have a requester waiting for a reply. If the command had
      // already answered before it threw, no second answer is sent.
      if (rec->Code == ZOL_PCMD_CHANNEL_MESSAGE || rec->Code == ZOL_PCMD_CHANNEL_CLIENTS ||
          IsAdminCommand(rec->Code)) {
        if (!answered_) Answer(*rec, ZOL_RESULT_NOT_CONNECTED);
      }
    }
  }
}

void TZOLProtocol::RunCommand(TRecord& rec) {
  switch (rec.Code) {
    case ZOL_PCMD_STOP_TRANSMIT: {
      const uint8_t s = State();
      // Only a transmission of ours can be stopped; a reception or a login
      // goes on by its own rules.
      if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX)
        EndTransmitToIdle();
      else
        Fire(OnTxRejected);
      break;
    }
    case ZOL_PCMD_END_OF_SOURCE: sourceState_ = 1; break;
    case ZOL_PCMD_REQUEST_TRANSMIT: RequestTransmitCmd(rec.Flag != 0); break;
    case ZOL_PCMD_DISCONNECT:
      // A link that is already down or closing is left alone; setting the state again would repeat
      // the closing events.
      if (State() >= PROTO_STATE_CONNECTING) SetState(PROTO_STATE_DISCONNECTING);
      break;
    case ZOL_PCMD_SEND_RX_LINE: SendRxLine(); break;
    case ZOL_PCMD_ENABLE_RECEIVE:
      // Ignored before login, and ResetLinkState clears the flag, so reception has to be enabled
      // anew for each link.
      if (IsLoggedIn()) receiveEnabled_ = true;
      break;
    case ZOL_PCMD_DISABLE_RECEIVE: receiveEnabled_ = false; break;
    case ZOL_PCMD_SET_STATUS: SendStatus(static_cast<uint8_t>(rec.Param & 0xFF)); break;
    case ZOL_PCMD_CONNECT:
      if (State() == PROTO_STATE_DISCONNECTED) {
        // Also clears localDisconnect_ left by an earlier disconnect request, which would
        // otherwise suppress OnConnected for the new link.
        ResetLinkState();
        SetState(PROTO_STATE_CONNECTING);
      }
      break;
    case ZOL_PCMD_SEND_MESSAGES:
      while (auto m = outgoing_->PopMessage()) SendQueuedMessage(*m);
      break;
    case ZOL_PCMD_CHANNEL_MESSAGE: ChannelMessage(rec); break;
    case ZOL_PCMD_CHANNEL_CLIENTS: ChannelClients(rec); break;
    default:
      if (IsAdminCommand(rec.Code)) {
        RunAdminCommand(rec);
      } else {
        Fire(OnProtoError, std::u16string(u"Unknown protocol queue command"));
      }
  }
}

// ---- lines ----

void TZOLProtocol::Sent() {
  // Restarts the keep-alive interval, as any line sent serves the same purpose, and refreshes now_
  // because the write may have taken time.
  lastSend_ = now_ = GetTickMs();
  Fire(OnLineSent);
}

void TZOLProtocol::DropConnection() {
  if (conn_->IsOpen()) conn_->AbortClose();
  SetState(PROTO_STATE_DISCONNECTING);
}

// Does not throw: a failed write drops the connection, and the caller learns it from the result or
// the changed state. An empty block counts as sent.
bool TZOLProtocol::SendBytes(const void* data, int32_t n) {
  if (n < 1) return true;
  try {
    conn_->WriteAll(data, n);
    conn_->Flush();
  } catch (const std::exception&) {
    DropConnection();
    return false;
  }
  Sent();
  return true;
}

void TZOLProtocol::SendRxLine() { SendText(RxLine(statusDigit_)); }

void TZOLProtocol::SendStatus(uint8_t digit) {
  // The digit is remembered even without a login; SendRxLine then passes it to the server after
  // the second login phase.
  statusDigit_ = digit > 2 ? 0 : digit;
  if (IsLoggedIn()) SendText(StatusLine(statusDigit_));
}

void TZOLProtocol::KeepAliveRule() {
  const uint8_t s = State();
  if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) return;
  if (s == PROTO_STATE_DISCONNECTED || s == PROTO_STATE_DISCONNECTING) return;
  const uint32_t t = GetTickMs();
  // With the last send at tick 1000, nothing happens at 1450 and the line goes out at 1451. The
  // result can be ignored, since SendBytes has already changed the state on failure.
  if (TickDiff(lastSend_, t) > 450) {
    static const char kKeepAlive[] = "P\r\n";
    SendBytes(kKeepAlive, 3);
  }
}
