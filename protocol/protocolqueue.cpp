/*
 * Turns calls from other threads into records and runs those records later on the protocol thread.
 * A posting call queues a record and wakes the connection; DispatchQueueCommands then takes a
 * batch, and RunRecord maps each code to a state change or to a virtual operation of the derived
 * class. Outgoing messages travel in a queue of their own, and a command record only announces
 * them. In the other direction the thread stores texts and statistics under lock_, and the getters
 * hand out copies. Link attributes with a server must be set before Connect, which throws without
 * them.
 */
#include "protocol/protocolqueue.h"

#include "base/error.h"
#include "net/connection.h"
#include "net/linkattr.h"
#include "protocol/server.h"

// Indexed by the PROTO_STATE_ values, so the order must follow those constants: entry 8 is
// PROTO_STATE_RX, entry 11 PROTO_STATE_IDLE.
const char16_t* const kProtoStateNames[12] = {
    u"PROTO_STATE_DISCONNECTED", u"PROTO_STATE_DISCONNECTING", u"PROTO_STATE_CONNECTING",
    u"PROTO_STATE_CONNECTING_IN_PROGRESS", u"PROTO_STATE_HANDSHAKING", u"PROTO_STATE_LOGIN_P1",
    u"PROTO_STATE_LOGIN_P2", u"PROTO_STATE_LOGIN_SEQ", u"PROTO_STATE_RX",
    u"PROTO_STATE_TX_REQ_WAITS_APPROVE", u"PROTO_STATE_TX", u"PROTO_STATE_IDLE"};

TZOLProtocolCommands::TZOLProtocolCommands(TZOLConnection& connection)
    : connection_(connection), commands_(64) {}

TZOLProtocolCommands::~TZOLProtocolCommands() = default;

// The push comes before the wake-up: woken first, the thread could find the queue empty and go
// back to waiting with the record still in it.
void TZOLProtocolCommands::Post(uint8_t code, int32_t param, uint8_t flag) {
  auto record = std::make_unique<TZOLCLIManagerQueueRecord>();
  record->Code = code;
  record->Param = param;
  record->Flag = flag;
  commands_.Push(std::move(record));
  connection_.WakeUp();
}

void TZOLProtocolCommands::StopTransmit() { Post(kProtoCmdStopTransmit); }
void TZOLProtocolCommands::EndOfSource() { Post(kProtoCmdEndOfSource); }
void TZOLProtocolCommands::RequestTransmit(bool discard) { Post(kProtoCmdRequestTransmit, 0, discard ? 1 : 0); }
void TZOLProtocolCommands::Disconnect() {
  Post(kProtoCmdDisconnect);
  // A read or write in progress would hold the command back for as long as
  // the server keeps it fed: it is cut, and the link closes.
  connection_.CutIo();
}
void TZOLProtocolCommands::PostSendRxLine() { Post(kProtoCmdSendRxLine); }
void TZOLProtocolCommands::EnableReceive() { Post(kProtoCmdEnableReceive); }
void TZOLProtocolCommands::DisableReceive() { Post(kProtoCmdDisableReceive); }
void TZOLProtocolCommands::SetStatus(uint8_t digit) { Post(kProtoCmdSetStatus, digit); }

void TZOLProtocolCommands::Connect(uint32_t link) {
  // Queued whatever the state is now: a link the manager has just asked to
  // close may still be open here, and a connect dropped for it would leave
  // the manager waiting for a link that never comes.
  const TZOLLinkAttr* attr = LinkAttr();
  // Both checks run on the calling thread before anything is queued, so a throw leaves the
  // protocol thread undisturbed.
  if (attr == nullptr) throw Exception("connect attributes server not provided");
  if (attr->Server() == nullptr) throw Exception("server not provided");
  // The link number passes through the signed Param and is cast back in RunRecord with all 32 bits
  // kept: 4294967295 travels as -1 and arrives as 4294967295.
  Post(kProtoCmdConnect, static_cast<int32_t>(link));
}

void TZOLProtocolCommands::SendMessage(std::unique_ptr<TZOLMessage> message) {
  // The message must be queued before its command; the other way round, the thread could run the
  // command on an empty queue and leave the message until the next send.
  outgoing_.Push(std::move(message));
  Post(kProtoCmdSendMessage);
}

void TZOLProtocolCommands::PostCommand(std::unique_ptr<TZOLCLIManagerQueueRecord> record) {
  commands_.Push(std::move(record));
  connection_.WakeUp();
}

void TZOLProtocolCommands::DisconnectNow() {
  // Set before the command is posted, so the thread already sees the disconnect as local when it
  // carries it out. FinishRecording runs right here on the calling thread, not through the queue.
  localDisconnect_.store(true);
  FinishRecording();
  Disconnect();
}

// The flags are stored before Disconnect wakes the thread, so the loop finds the request to end as
// soon as it looks.
void TZOLProtocolCommands::Shutdown() {
  FinishRecording();
  stop_.store(true);
  localDisconnect_.store(true);
  terminate_.store(true);
  Disconnect();
}

void TZOLProtocolCommands::Wake() { connection_.WakeUp(); }

std::u16string TZOLProtocolCommands::GetNetworkName() const {
  if (IsLoggedIn()) {
    std::lock_guard<std::mutex> guard(lock_);
    return activeNetwork_;
  }
  const TZOLLinkAttr* link = LinkAttr();
  return link != nullptr ? link->Network() : std::u16string();
}

std::u16string TZOLProtocolCommands::GetOwnClientId() const {
  if (!IsLoggedIn()) return std::u16string();
  std::lock_guard<std::mutex> guard(lock_);
  return ownClientId_;
}

std::string TZOLProtocolCommands::GetPeerAddressText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return peerAddress_;
}

TZOLVoiceStats TZOLProtocolCommands::GetTransmitStats() const {
  std::lock_guard<std::mutex> guard(lock_);
  return transmitStats_;
}

void TZOLProtocolCommands::ResetLoginCounters() noexcept {
  for (auto& counter : loginCounters_) counter.store(0);
}

// Host and port change under one lock, but their getters lock separately; a matching pair depends
// on setting them while DISCONNECTED.
void TZOLProtocolCommands::SetServerAddress(const std::u16string& host, int32_t port) {
  std::lock_guard<std::mutex> guard(lock_);
  serverHost_ = host;
  serverPort_ = port;
}

std::u16string TZOLProtocolCommands::ServerHost() const {
  std::lock_guard<std::mutex> guard(lock_);
  return serverHost_;
}

int32_t TZOLProtocolCommands::ServerPort() const {
  std::lock_guard<std::mutex> guard(lock_);
  return serverPort_;
}

void TZOLProtocolCommands::SetRequestedNetwork(const std::u16string& network) {
  std::lock_guard<std::mutex> guard(lock_);
  requestedNetwork_ = network;
}

std::u16string TZOLProtocolCommands::RequestedNetwork() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requestedNetwork_;
}

void TZOLProtocolCommands::SetActiveNetwork(const std::u16string& network) {
  std::lock_guard<std::mutex> guard(lock_);
  activeNetwork_ = network;
}

void TZOLProtocolCommands::SetOwnClientId(const std::u16string& id) {
  std::lock_guard<std::mutex> guard(lock_);
  ownClientId_ = id;
}

void TZOLProtocolCommands::SetPeerAddressText(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  peerAddress_ = address;
}

void TZOLProtocolCommands::SetTransmitStats(const TZOLVoiceStats& stats) {
  std::lock_guard<std::mutex> guard(lock_);
  transmitStats_ = stats;
}

// The old link is ended before DoLinkStarting announces the new number, so its closing reports
// come ahead of the new link. CONNECTING is set last, once the state learned from the old link has
// been emptied.
void TZOLProtocolCommands::StartConnect(uint32_t link) {
  if (State() != PROTO_STATE_DISCONNECTED) EndLinkForConnect();
  DoLinkStarting(link);
  ResetLinkState();
  SetState(PROTO_STATE_CONNECTING);
}

void TZOLProtocolCommands::RunRecord(TZOLCLIManagerQueueRecord& record) {
  switch (record.Code) {
    case kProtoCmdStopTransmit: DoEndTransmitToIdle(); break;
    case kProtoCmdEndOfSource: DoSourceEnded(); break;
    case kProtoCmdRequestTransmit: DoRequestTransmit(record.Flag != 0); break;
    case kProtoCmdDisconnect:
      // In DISCONNECTED (0) or DISCONNECTING (1) the command does nothing, so a repeated
      // disconnect starts no second teardown. From RX (8), for example, only the state changes
      // here; the link is not closed in this call.
      if (State() >= PROTO_STATE_CONNECTING) SetState(PROTO_STATE_DISCONNECTING);
      break;
    case kProtoCmdSendRxLine: DoSendRxLine(); break;
    case kProtoCmdEnableReceive: DoReceiveOn(); break;
    case kProtoCmdDisableReceive: DoReceiveOff(); break;
    case kProtoCmdSetStatus: DoSendStatus(static_cast<uint8_t>(record.Param & 0xFF)); break;
    case kProtoCmdConnect: StartConnect(static_cast<uint32_t>(record.Param)); break;
    case kProtoCmdSendMessage: DoSendQueuedMessages(); break;
    // These codes share one handler, which tells them apart by the record's Code. 27 and 36 are
    // not among them and end in the default branch.
    case 25:
    case 26:
    case 28:
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 34:
    case 35:
    case 37:
      DoChannelRequest(record);
      break;
    default:
      DoProtoError(u"Unknown protocol queue command");
      break;
  }
}

void TZOLProtocolCommands::DispatchQueueCommands() {
  void* items[kProtoCommandsPerPass];
  // With 40 records waiting, this pass takes 32 and leaves 8 for the next, so a long queue cannot
  // keep the loop from its other work.
  const int32_t n = commands_.PopItems(items, kProtoCommandsPerPass);
  // Owned from here: every record is freed, also when one of them raises.
  std::unique_ptr<TZOLCLIManagerQueueRecord> records[kProtoCommandsPerPass];
  for (int32_t i = 0; i < n; ++i) records[i].reset(static_cast<TZOLCLIManagerQueueRecord*>(items[i]));
  for (int32_t i = 0; i < n; ++i) RunRecord(*records[i]);
}

void TZOLProtocolCommands::PushClientList() {
  // A missing voice queue or list skips only the offer; the notification below still runs.
  if (voiceQueue_ != nullptr && clientList_) voiceQueue_->PushClientList(clientList_);
  DoClientListPublished();
}

// The first match wins if an ID occurs twice. The result points into the current list, so it must
// not be kept beyond a SetClientList that replaces that list.
const TZOLClientRec* TZOLProtocolCommands::FindClientById(const std::u16string& id) const {
  if (!clientList_ || id.empty()) return nullptr;
  for (const TZOLClientRec& rec : *clientList_)
    if (!rec.Id.empty() && rec.Id[0] == id[0] && rec.Id == id) return &rec;
  return nullptr;
}

void TZOLProtocolCommands::SetBackupServer(const std::u16string& address, int32_t port) {
  TZOLLinkAttr* link = LinkAttr();
  // Without link attributes or a server entry the announced backup is silently dropped.
  if (link != nullptr && link->Server() != nullptr) link->Server()->SetBackup(address, port);
}
