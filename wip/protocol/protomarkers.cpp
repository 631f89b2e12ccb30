// The marker reader of TZOLProtocol: one marker byte and its payload per call.
#include "base/numbers.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/linkattr.h"
#include "net/neterrors.h"
#include "net/tick.h"
#include "net/voicerecorder.h"
#include "protocol/clientlists.h"
#include "protocol/logininfo.h"
#include "protocol/message.h"
#include "protocol/protocol.h"
#include "protocol/server.h"
#include "protocol/voicequeue.h"

namespace {

// An event the owner left unset is skipped, so each callback is optional. A set one runs at once
// on the calling thread, and the marker reader goes on only after it returns.
template <class F, class... A>
void Fire(const F& event, A&&... args) {
  if (event) event(std::forward<A>(args)...);
}

}  // namespace

// The marker byte is already consumed; each case must take exactly its own payload off the
// connection, or the next byte read as a marker would be payload. The options of the login answer
// decide which of the optional markers are accepted.
void TZOLProtocol::ReadMarker(uint8_t marker) {
  lastActivity_ = now_ = GetTickMs();
  // Cleared for each marker, so a case that sets it suppresses the keep-alive rule for this one
  // call only.
  skipKeepAlive_ = false;
  const uint32_t opts = answer_.Options;
  const bool utf8 = (opts & kOptUnicode) != 0;
  const uint32_t listFormat = opts & kOptListFormatMask;
  // Throws even when no event is set, so a case that calls it as a guard never goes on to read a
  // payload.
  auto unknown = [this, marker] {
    Fire(OnUnknownMarker, marker);
    throw Exception("Unknown marker: " + IntToStrA(marker));
  };
  switch (marker) {
    // A zero byte has no payload; its meaning comes from the state: a keep-alive while idle, the
    // end of a reception, a sign that the transmit request is still waiting, or the end of our
    // transmission.
    case 0:
      switch (State()) {
        case PROTO_STATE_LOGIN_SEQ:
        case PROTO_STATE_IDLE: Fire(OnServerKeepAlive); break;
        case PROTO_STATE_RX: EndReceive(); break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE: Fire(OnKeepAliveWaiting); break;
        case PROTO_STATE_TX: TransmitEndedByServer(); break;
        default: break;
      }
      break;
    case 1: {
      uint8_t b[2];
      conn_->ReadBlock(b, 2);
      // High byte first: bytes 1 and 2 give 258. Client numbers start at 1, so that client stands
      // at index 257 of the list.
      const uint32_t number = (uint32_t(b[0]) << 8) | b[1];
      // An id already known is kept; the number serves only to look up a missing one.
      if (ownClientId_.empty()) {
        const TZOLClientRec* rec = lists_->ClientAt(static_cast<int32_t>(number) - 1);
        if (rec != nullptr && number >= 1) {
          std::lock_guard<std::mutex> g(infoLock_);
          ownClientId_ = rec->Id;
        }
        ownClientIdCopy_ = ownClientId_;
      }
      if (Recorder != nullptr) Recorder->SetTalkerId(ownClientId_);
      switch (State()) {
        case PROTO_STATE_RX:
        case PROTO_STATE_IDLE: SendRxLine(); break;
        // In this state the same marker is the approval of the transmit request.
        case PROTO_STATE_TX_REQ_WAITS_APPROVE: OnTransmitApproved(); break;
        default: break;
      }
      break;
    }
    case 2: ReceiveSound(false); break;
    case 129: ReceiveSound(true); break;
    case 3:
      lists_->ReadClientListTag(*conn_, converter_);
      PushClientList();
      if (settings_.StatusToggle) {
        // Any digit other than 1 becomes 1, so successive lists send 1, 0, 1 and so on from a
        // start at 0.
        statusDigit_ = statusDigit_ == 1 ? 0 : 1;
        SendStatus(statusDigit_);
      }
      break;
    case 130:
      lists_->ReadClientCount(*conn_);
      PushClientList();
      break;
    case 131:
      lists_->ReadClientListTLV(*conn_, converter_);
      PushClientList();
      break;
    case 132:
      lists_->ReadClientListChanges(*conn_, converter_);
      PushClientList();
      break;
    case 4:
    case 133:
      // A null result means there is nothing to queue and no event to raise.
      if (auto m = ReadMessage(marker == 133)) {
        incoming_->PushMessage(std::move(m));
        Fire(OnIncomingMessage);
      }
      break;
    case 5: {
      TZOLNetworksArray list;
      {
        // The list is copied out and stored back under the lock, but read without it, so getters
        // on other threads don't wait for the network.
        std::lock_guard<std::mutex> g(infoLock_);
        list = networks_;
      }
      ReadNetworksList(*conn_, utf8, converter_, list);
      {
        std::lock_guard<std::mutex> g(infoLock_);
        networks_ = list;
      }
      Fire(OnNetworksList, GetTickMs());
      // The first networks list ends the login sequence. After login, a list that follows marker
      // 144 releases the network change event held back until now.
      if (State() == PROTO_STATE_LOGIN_SEQ) {
        CompleteLogin();
      } else if (IsLoggedIn() && netChanged_) {
        netChanged_ = false;
        Fire(OnNetworkChanged);
      }
      break;
    }
    case 6:
      lists_->ReadAdminListTag(*conn_, converter_);
      Fire(OnAdminList, GetTickMs());
      break;
    case 136:
      if (!utf8) unknown();
      lists_->ReadAdminListTLV(*conn_, converter_);
      Fire(OnAdminList, GetTickMs());
      break;
    case 7:
      lists_->ReadAccessListTag(*conn_, converter_);
      Fire(OnAccessList, GetTickMs());
      break;
    case 139:
      lists_->ReadAccessListTLV(*conn_, converter_);
      Fire(OnAccessList, GetTickMs());
      break;
    case 8:
    case 9:
    case 134:
    case 135: {
      const bool block = marker == 8 || marker == 134;
      if (marker < 128)
        lists_->ReadBlockMuteListTag(*conn_, converter_, block);
      else
        lists_->ReadBlockMuteListTLV(*conn_, converter_, block);
      Fire(block ? OnBlockList : OnMuteList, GetTickMs());
      break;
    }
    case 10: {
      lists_->ReadAccessModes(*conn_);
      const TZOLModesArray modes = lists_->AccessModes();
      // A shorter list leaves both flags at their former values.
      if (modes.size() >= 2) {
        connectionsEnabled_ = modes[0] != 0;
        talkEnabled_ = modes[1] != 0;
      }
      Fire(OnAccessMode, GetTickMs());
      break;
    }
    case 11:
    case 138:
      if (marker == 138 && !utf8) unknown();
      lists_->ReadNotices(*conn_, converter_, marker == 138);
      Fire(OnNotices, GetTickMs());
      break;
    case 128:
      if (listFormat != 1) unknown();
      break;
    case 137:
      if ((opts & kOptSoundAck) == 0) unknown();
      Fire(OnServerKeepAlive);
      break;
    case 140:
    case 141:
      if ((opts & kOptCompressList) == 0) unknown();
      break;
    case 142:
      if ((opts & kOptSpeakerInfo) == 0) unknown();
      lists_->ReadSpeakerRecord(*conn_, converter_);
      // The record is read in any case, since its bytes must leave the stream; the switch governs
      // only the report.
      if (CacheReports) Fire(OnSpeakerRecord, lists_->SpeakerReport());
      break;
    case 143:
      if ((opts & kOptSpeakerAny) == 0) unknown();
      lists_->ReadMessengerRecord(*conn_, converter_);
      if (CacheReports) Fire(OnMessengerRecord, lists_->MessengerReport());
      break;
    case 144:
      if ((opts & kOptNetChangeInfo) == 0) unknown();
      ReadAnswerAgain();
      netChanged_ = true;
      break;
    case 145:
    case 146:
    case 147: {
      if ((opts & kOptCacheList) == 0) unknown();
      int32_t index = 0;
      if (marker == 145) {
        index = lists_->ReadCacheElement(*conn_, converter_);
        if (CacheReports) Fire(OnCacheElement, index, lists_->CacheReport(index), scratch_);
      } else if (marker == 146) {
        index = lists_->UseCacheElementAsSpeaker(*conn_);
        if (CacheReports) Fire(OnSpeakerIsCacheElement, index, lists_->SpeakerReport());
      } else {
        index = lists_->UseCacheElementAsMessenger(*conn_);
        if (CacheReports) Fire(OnMessengerIsCacheElement, index, lists_->MessengerReport());
      }
      break;
    }
    default:
      unknown();
  }
  // Reached only when the case returned normally; an exception skips it.
  if (!skipKeepAlive_) KeepAliveRule();
}

// Runs on the networks list that arrives in LOGIN_SEQ and takes the protocol to IDLE, or fails the
// login when the list is empty.
void TZOLProtocol::CompleteLogin() {
  TZOLNetworksArray networks = Networks();
  if (networks.empty()) {
    // The login has failed, so ReadMarker must not apply the keep-alive rule on return.
    skipKeepAlive_ = true;
    LoginFailed(u"empty networks list");
    return;
  }
  Fire(OnNetworksReady);
  std::u16string active;
  {
    std::lock_guard<std::mutex> g(infoLock_);
    active = activeNetwork_;
  }
  // A network already named by the server wins over the configured one.
  if (active.empty()) {
    std::vector<std::u16string> names;
    for (const auto& n : networks) names.push_back(n.Name);
    const int32_t i = IndexOfNameCI(NetworkName, std::span<const std::u16string>(names));
    // A negative index means no match and selects the first network, which exists because an empty
    // list was refused above.
    active = names[i >= 0 ? static_cast<size_t>(i) : 0];
    std::lock_guard<std::mutex> g(infoLock_);
    activeNetwork_ = active;
  }
  // Set before OnLoggedIn, so a handler that asks IsLoggedIn() gets true: IDLE is 11, above
  // LOGIN_SEQ at 7.
  SetState(PROTO_STATE_IDLE);
  if (LinkAttr != nullptr && LinkAttr->Server() != nullptr) LinkAttr->Server()->MarkUsed(active);
  Fire(OnLoggedIn);
}

void TZOLProtocol::ReadAnswerAgain() {
  std::string line;
  conn_->ReadLine(line, ZOL_MAX_LINE);
  serverLine_ = line;
  ParseTagItems(tagItems_, serverLine_);
  TZOLLoginAnswer parsed;
  TZOLLoginCounters counters;
  {
    std::lock_guard<std::mutex> g(infoLock_);
    // Parsing works on copies, so the lock is not held meanwhile and getters see either the old
    // answer or the complete new one.
    parsed = answer_;
    counters = counters_;
  }
  // The callback only queues a disconnect command, so the link is not torn down in the middle of
  // the parse.
  ParseLoginAnswer(tagItems_, serverLine_, converter_, LinkAttr->LoginInfo()->LoginPassword, parsed, counters,
                   [this] { Post(ZOL_PCMD_DISCONNECT); });
  std::lock_guard<std::mutex> g(infoLock_);
  answer_ = parsed;
  counters_ = counters;
  // An answer without a network name keeps the current network, whereas the own id is replaced
  // even by an empty one, which lets marker 1 look it up again.
  if (!parsed.NetworkName.empty()) activeNetwork_ = parsed.NetworkName;
  ownClientId_ = parsed.OwnClientId;
  ownClientIdCopy_ = parsed.OwnClientId;
  txPacket_[2] = static_cast<uint8_t>(parsed.VoiceDigit);
  lists_->SetCacheSize(32);
}

// The queue receives a snapshot before the event fires, so a handler of OnClientList runs after
// the push.
void TZOLProtocol::PushClientList() {
  voiceQueue_.PushClientList(lists_->ClientsSnapshot());
  Fire(OnClientList);
}
