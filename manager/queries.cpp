// The shell's settings and queries: the setters it calls before connecting,
// the getters its event handlers read (each a copy the protocol thread
// published under its own lock), and the messages it sends.
#include "manager/manager.h"

#include "net/connmaker.h"

namespace {

// Without a protocol worker this gives a default-built answer, so the getters that pick one field
// from it need no null check. Each call fetches the answer anew, so two getters in a row may read
// different answers.
TZOLLoginAnswer AnswerOf(const TZOLProtocolPort* proto) { return proto ? proto->GetLoginAnswer() : TZOLLoginAnswer(); }

}  // namespace

void TZOLManager::SetVisibleStatus(uint8_t digit) {
  // The digit is not kept here: without a worker the call has no effect.
  if (workers_.Protocol) workers_.Protocol->SetStatus(digit);
}

void TZOLManager::SetTxStartGap(int32_t ms) {
  // Kept in the manager too, so that a gap set while there is no worker is not lost.
  txStartGap_ = ms;
  if (workers_.Protocol) workers_.Protocol->SetTxStartGap(ms);
}

// Goes to the connection maker, not the worker, so it takes effect whether or not a protocol
// worker exists.
void TZOLManager::SetInternetParameters(const TZOLInternetParameters& internet) { maker_->Configure(internet); }

std::u16string TZOLManager::GetNetwork() const {
  // With no worker the link attributes' network is returned instead of an empty name.
  return workers_.Protocol ? workers_.Protocol->GetNetworkName() : linkAttr_.Network();
}

int32_t TZOLManager::GetServerFlags() const {
  return static_cast<int32_t>(AnswerOf(workers_.Protocol.get()).Options);
}

int32_t TZOLManager::GetSpeechLimitTime() const { return AnswerOf(workers_.Protocol.get()).SpeechLimit; }

int32_t TZOLManager::GetClientCacheSize() const {
  return workers_.Protocol ? workers_.Protocol->GetClientCacheSize() : 0;
}

std::u16string TZOLManager::GetAccessInfo() const { return AnswerOf(workers_.Protocol.get()).AccessInfo; }

std::u16string TZOLManager::GetServerHost() const {
  return workers_.Protocol ? workers_.Protocol->GetServerHost() : std::u16string();
}

int32_t TZOLManager::GetServerPort() const { return workers_.Protocol ? workers_.Protocol->GetServerPort() : 0; }

std::string TZOLManager::GetPeerAddress() const {
  return workers_.Protocol ? workers_.Protocol->GetPeerAddress() : std::string();
}

int32_t TZOLManager::GetManagerMode() const { return AnswerOf(workers_.Protocol.get()).ManagerMode; }

int64_t TZOLManager::GetServerUptime() const { return AnswerOf(workers_.Protocol.get()).Uptime; }

std::u16string TZOLManager::GetServerVersion() const {
  return AnswerOf(workers_.Protocol.get()).ServerVersionText;
}

uint8_t TZOLManager::GetPrivilege() const { return AnswerOf(workers_.Protocol.get()).AccessLevel; }

std::u16string TZOLManager::GetOwnClientId() const {
  return workers_.Protocol ? workers_.Protocol->GetOwnClientId() : std::u16string();
}

std::unique_ptr<TZOLMessage> TZOLManager::PopMessage() {
  // Null means either no worker or no message waiting; the caller cannot tell which.
  return workers_.Protocol ? workers_.Protocol->PopMessage() : nullptr;
}

std::u16string TZOLManager::GetSoundFileName(uint8_t kind) const {
  return workers_.Sounds ? workers_.Sounds->SoundFileName(kind) : std::u16string();
}

TZOLBlockMuteArray TZOLManager::GetBlockedList() const {
  return workers_.Protocol ? workers_.Protocol->GetBlockedList() : TZOLBlockMuteArray();
}

TZOLBlockMuteArray TZOLManager::GetMutedList() const {
  return workers_.Protocol ? workers_.Protocol->GetMutedList() : TZOLBlockMuteArray();
}

TZOLAdminsArray TZOLManager::GetAdmins() const {
  return workers_.Protocol ? workers_.Protocol->GetAdmins() : TZOLAdminsArray();
}

TZOLRightsArray TZOLManager::GetAccessList() const {
  return workers_.Protocol ? workers_.Protocol->GetAccessList() : TZOLRightsArray();
}

TZOLModesArray TZOLManager::GetModes() const {
  return workers_.Protocol ? workers_.Protocol->GetModes() : TZOLModesArray();
}

TZOLNetworksArray TZOLManager::GetNetworks() const {
  return workers_.Protocol ? workers_.Protocol->GetNetworks() : TZOLNetworksArray();
}

TZOLNoticesArray TZOLManager::GetNotices() const {
  return workers_.Protocol ? workers_.Protocol->GetNotices() : TZOLNoticesArray();
}

// Takes ownership in every case, so the caller's pointer is gone even when nothing is sent.
// Sending needs both the online flag and a worker.
void TZOLManager::SendMessage(std::unique_ptr<TZOLMessage> message) {
  if (!message) return;
  // Offline the message is dropped here (freed with the pointer).
  if ((Flags() & MSF_ONLINE) == 0 || !workers_.Protocol) return;
  workers_.Protocol->SendMessage(std::move(message));
}

// The event carries no text; its handler has to fetch it with GetAccessInfo. An empty text raises
// no event.
void TZOLManager::FireAccessInfo() {
  if (!events_.OnAccessInfo || GetAccessInfo().empty()) return;
  Fire(events_.OnAccessInfo);
}

// Returns true when the record's code belongs here, even if no handler was set and nothing fired.
// False leaves the record untouched for the caller.
bool TZOLManager::QueryEvent(TZOLCLIManagerQueueRecord& rec) {
  switch (rec.Code) {
    case MCMD_PROTO_NETWORK_CHANGED:
      // The network event goes first, then the access text, which is tried even when no network
      // handler is set.
      if (events_.OnNetworkChanged) Fire(events_.OnNetworkChanged);
      FireAccessInfo();
      return true;
    case MCMD_MESSAGE_SENT: {
      // Moved out before the checks, so the early return below frees the object, and the record
      // holds none afterwards.
      std::unique_ptr<TZOLQueueObject> obj = std::move(rec.Obj);
      // Null for an empty record as well as for an object of another type.
      auto* raw = dynamic_cast<TZOLMessage*>(obj.get());
      if (raw == nullptr || !events_.OnMessageSent) return true;
      // The call holds the message: whether the handler takes it, runs late
      // or never, it is freed exactly once.
      auto message = std::make_shared<std::unique_ptr<TZOLMessage>>(static_cast<TZOLMessage*>(obj.release()));
      // Capturing a unique_ptr directly would make the lambda move-only; the shared holder keeps
      // it copyable. The handler is looked up when the call runs, through this, so the manager
      // must still exist then.
      FireCall([this, message] { events_.OnMessageSent(std::move(*message)); });
      return true;
    }
    default:
      return false;
  }
}
