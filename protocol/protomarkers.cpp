// The marker reader of TZOLProtocol: one marker byte and its payload per call.
#include <span>

#include "base/numbers.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/linkattr.h"
#include "net/neterrors.h"
#include "net/tick.h"
#include "net/voicerecorder.h"
#include "protocol/logininfo.h"
#include "protocol/managerevents.h"
#include "protocol/protocol.h"
#include "protocol/server.h"

namespace {

// A copy of the record carrying the next report serial number.
TZOLClientRec Report(const TZOLClientRec& rec, int32_t& serial) {
  // The serial is raised before it is stored, so a counter at 7 leaves 8 in both the counter and
  // the copy, and rec keeps its own number.
  TZOLClientRec copy = rec;
  copy.ReportSerial = ++serial;
  return copy;
}

}  // namespace

// Never returns normally. The option checks in ReadMarker rely on the throw: without it they would
// run on into code that handles data the login answer did not announce.
void TZOLProtocol::UnknownMarker(uint8_t marker) {
  events_.OnUnknownMarker(marker);
  throw Exception("Unknown marker: " + IntToStrA(marker));
}

// Takes the list by value and freezes it behind a shared pointer to const. Lists are replaced
// whole, so a reader still holding the previous pointer keeps an unchanged list.
void TZOLProtocol::Publish(TZOLClientsArray list) {
  SetClientList(std::make_shared<const TZOLClientsArray>(std::move(list)));
  PushClientList();
}

// The marker byte is already consumed by the caller, and each branch reads the payload that
// belongs to it. A branch that read too little or too much would make the next payload byte look
// like a marker. An exception leaves before the keep-alive step at the end.
void TZOLProtocol::ReadMarker(uint8_t marker) {
  // Any marker counts as a sign of life, even one that is rejected further down, and now_ is the
  // time base for the sends this marker triggers.
  lastActivity_ = now_ = Tick();
  skipKeepAlive_ = false;
  const uint32_t opts = answer_.Options;
  const bool utf8 = (opts & kOptUnicode) != 0;
  const bool reports = CacheReports();
  switch (marker) {
    case 0:
      switch (State()) {
        case PROTO_STATE_LOGIN_SEQ:
        case PROTO_STATE_IDLE: events_.OnServerKeepAlive(); break;
        // Marker 0 has no payload and its meaning depends on the state: while receiving it closes
        // the reception, while transmitting it ends the transmission, and otherwise it is a plain
        // keep-alive.
        case PROTO_STATE_RX: EndReceive(); break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE: events_.OnKeepAliveWaiting(); break;
        case PROTO_STATE_TX: TransmitEndedByServer(); break;
        default: break;
      }
      break;
    case 1: {
      uint8_t b[2];
      conn_.ReadBlock(b, 2);
      // The position is sent high byte first and counts from 1: bytes 0 and 5 give index 4, while
      // 0 and 0 give -1, which the range check below refuses.
      const int32_t index = ((b[0] << 8) | b[1]) - 1;
      const TZOLClientsList& list = ClientList();
      // The position is used only while the own id is unknown, so an id from the login answer wins
      // over one looked up in the list.
      if (ownClientId_.empty() && list && index >= 0 && index < static_cast<int32_t>(list->size())) {
        ownClientId_ = (*list)[static_cast<size_t>(index)].Id;
        SetOwnClientId(ownClientId_);
      }
      if (Recorder != nullptr) Recorder->SetTalkerId(ownClientId_);
      switch (State()) {
        case PROTO_STATE_RX:
        case PROTO_STATE_IDLE: SendRxLine(); break;
        case PROTO_STATE_TX_REQ_WAITS_APPROVE: OnTransmitApproved(); break;
        default: break;
      }
      break;
    }
    case 2: ReceiveSound(false); break;
    case 129: ReceiveSound(true); break;
    case 3:
      Publish(ReadClientListTag(conn_, converter_));
      // Answers a client list by flipping the status: digit 1 sends 0, any other digit sends 1.
      if (settings_.StatusToggle) SendStatus(statusDigit_ == 1 ? 0 : 1);
      break;
    case 130: Publish(ReadClientCount(conn_)); break;
    case 131: Publish(ReadClientListTLV(conn_, converter_)); break;
    case 132: {
      // Changes apply to a copy: the manager may still read the list it was given.
      TZOLClientsArray list = ClientList() ? *ClientList() : TZOLClientsArray();
      try {
        ReadClientListChanges(conn_, list, converter_);
      } catch (...) {
        // A failure midway still keeps the changes applied so far, but the list is not pushed to
        // the manager and the error travels on.
        SetClientList(std::make_shared<const TZOLClientsArray>(std::move(list)));
        throw;
      }
      Publish(std::move(list));
      break;
    }
    case 4:
    case 133:
      if (auto m = ReadMessage(marker == 133)) QueueIncomingMessage(std::move(m));
      break;
    case 5: {
      // ReadNetworksList works on a copy of the current list, so networks_ is replaced only once
      // the whole list has been read.
      TZOLNetworksArray list = Networks();
      ReadNetworksList(conn_, utf8, converter_, list);
      Store(networks_, list);
      events_.OnNetworksList(GetTickMs());
      // The first networks list is the last step of the login. Later ones raise the change event
      // only if marker 144 came before, and clearing the flag makes that one event per change.
      if (State() == PROTO_STATE_LOGIN_SEQ) {
        CompleteLogin();
      } else if (IsLoggedIn() && netChanged_) {
        netChanged_ = false;
        events_.OnNetworkChanged();
      }
      break;
    }
    case 6:
    case 136: {
      if (marker == 136 && !utf8) UnknownMarker(marker);
      TZOLAdminsArray list = marker == 6 ? ReadAdminListTag(conn_, converter_) : ReadAdminListTLV(conn_, converter_);
      Store(adminList_, std::move(list));
      events_.OnAdminList(GetTickMs());
      break;
    }
    case 7:
    case 139: {
      TZOLRightsArray list = marker == 7 ? ReadAccessListTag(conn_, converter_) : ReadAccessListTLV(conn_, converter_);
      Store(accessList_, std::move(list));
      events_.OnAccessList(GetTickMs());
      break;
    }
    case 8:
    case 9:
    case 134:
    case 135: {
      // Four markers share this branch: 8 and 134 carry blocks, 9 and 135 mutes, and the value
      // below 128 selects the tag form over the TLV form.
      const bool block = marker == 8 || marker == 134;
      TZOLBlockMuteArray list =
          marker < 128 ? ReadBlockMuteListTag(conn_, converter_) : ReadBlockMuteListTLV(conn_, converter_);
      Store(block ? blockList_ : muteList_, std::move(list));
      if (block) {
        events_.OnBlockList(GetTickMs());
      } else {
        events_.OnMuteList(GetTickMs());
      }
      break;
    }
    case 10: {
      TZOLModesArray modes = ReadAccessModes(conn_);
      // Must come before Store, which receives the array by move.
      ApplyAccessModes(modes, connectionsEnabled_, talkEnabled_);
      Store(accessModes_, std::move(modes));
      events_.OnAccessMode(GetTickMs());
      break;
    }
    case 11:
    case 138: {
      if (marker == 138 && !utf8) UnknownMarker(marker);
      TZOLNoticesArray list = ReadNotices(conn_, marker == 138, converter_);
      Store(notices_, std::move(list));
      events_.OnNotices(GetTickMs());
      break;
    }
    case 128:
      if ((opts & kOptListFormatMask) != 1) UnknownMarker(marker);
      break;
    case 137:
      if ((opts & kOptSoundAck) == 0) UnknownMarker(marker);
      events_.OnServerKeepAlive();
      break;
    case 140:
    case 141:
      if ((opts & kOptCompressList) == 0) UnknownMarker(marker);
      break;
    case 142:
      if ((opts & kOptSpeakerInfo) == 0) UnknownMarker(marker);
      ReadSpeakerRecord(conn_, clientInfo_, converter_);
      if (reports) events_.OnSpeakerRecord(Report(clientInfo_.SpeakerRec, reportSerial_));
      break;
    case 143:
      if ((opts & kOptSpeakerAny) == 0) UnknownMarker(marker);
      ReadMessengerRecord(conn_, clientInfo_, converter_);
      if (reports) events_.OnMessengerRecord(Report(clientInfo_.MessengerRec, reportSerial_));
      break;
    case 144:
      if ((opts & kOptNetChangeInfo) == 0) UnknownMarker(marker);
      ReadAnswerAgain();
      // Only remembered here; the event waits for the networks list, marker 5, so that the manager
      // sees the new answer and the new list together.
      netChanged_ = true;
      break;
    case 145: {
      if ((opts & kOptCacheList) == 0) UnknownMarker(marker);
      const int32_t index = ReadCacheElement(conn_, clientInfo_, converter_);
      // The element is stored in clientInfo_ whether or not reports are wanted, because markers
      // 146 and 147 may refer to it later by index.
      if (reports)
        events_.OnCacheElement(index, Report(clientInfo_.Cache[static_cast<size_t>(index)].Client, reportSerial_),
                               scratch_);
      break;
    }
    case 146: {
      if ((opts & kOptCacheList) == 0) UnknownMarker(marker);
      const int32_t index = UseCacheElementAsSpeaker(conn_, clientInfo_);
      if (reports) events_.OnSpeakerIsCacheElement(index, Report(clientInfo_.SpeakerRec, reportSerial_));
      break;
    }
    case 147: {
      if ((opts & kOptCacheList) == 0) UnknownMarker(marker);
      const int32_t index = UseCacheElementAsMessenger(conn_, clientInfo_);
      if (reports) events_.OnMessengerIsCacheElement(index, Report(clientInfo_.MessengerRec, reportSerial_));
      break;
    }
    default:
      UnknownMarker(marker);
  }
  // CompleteLogin sets the flag when it has refused the login, so the rule is not applied to a
  // failed session.
  if (!skipKeepAlive_) KeepAliveRule();
}

void TZOLProtocol::QueueIncomingMessage(std::unique_ptr<TZOLMessage> message) {
  TZOLMessageQueue& queue = IncomingMessages();
  queue.Push(std::move(message));
  // Counted as trimmed: the manager may take messages between the look and the trim.
  const int32_t trimmed = queue.Count() > kIncomingMessagesMax ? queue.TrimQueue(kIncomingMessagesMax) : 0;
  // A message that forced a trim only adds to the count; the first one that fits without trimming
  // gives the chance to report it.
  if (trimmed > 0)
    droppedMessages_ += static_cast<uint32_t>(trimmed);
  else
    ReportDroppedMessages();
  // One event stands for the whole backlog: the manager takes every message
  // there is when it handles it, so only the message that finds the queue
  // empty needs a new one (a flood must not flood the manager's queue too).
  if (queue.Count() == 1) events_.OnIncomingMessage();
}

// With now set the waiting time is ignored, but a count of zero still reports nothing.
void TZOLProtocol::ReportDroppedMessages(bool now) {
  // At most one line in a while: a flood must not turn into a flood of counts.
  if (droppedMessages_ == 0 || (!now && TickDiff(droppedReportTick_, Tick()) < kDroppedReportMs)) return;
  droppedReportTick_ = Tick();
  events_.OnProtoTally(u"Incoming messages backlog full: " + IntToStrW(static_cast<int32_t>(droppedMessages_)) +
                         u" oldest messages dropped");
  droppedMessages_ = 0;
}

// Runs when the networks list arrives in the login sequence. The active network must be settled
// before the idle state and the logged-in event, since MarkUsed records it.
void TZOLProtocol::CompleteLogin() {
  const TZOLNetworksArray networks = Networks();
  if (networks.empty()) {
    skipKeepAlive_ = true;
    LoginFailed(u"empty networks list");
    return;
  }
  events_.OnNetworksReady();
  if (activeNetwork_.empty()) {
    std::vector<std::u16string> names;
    for (const auto& n : networks) names.push_back(n.Name);
    // A requested name that is not in the list gives a negative index and falls back to the first
    // network, which exists because the empty list was turned away above.
    const int32_t i = IndexOfNameCI(RequestedNetwork(), std::span<const std::u16string>(names));
    activeNetwork_ = names[i >= 0 ? static_cast<size_t>(i) : 0];
    SetActiveNetwork(activeNetwork_);
  }
  SetState(PROTO_STATE_IDLE);
  if (LinkAttr() != nullptr && LinkAttr()->Server() != nullptr) LinkAttr()->Server()->MarkUsed(activeNetwork_);
  events_.OnLoggedIn();
}

// Repeats the answer part of the login on a live connection and then refreshes the values derived
// from the answer.
void TZOLProtocol::ReadAnswerAgain() {
  conn_.ReadLine(serverLine_, kListLineMax);
  ParseTagItems(tagItems_, serverLine_);
  // Parsing works on a copy, so an exception from it leaves answer_ as it was.
  TZOLLoginAnswer parsed = LoginAnswer();
  ParseLoginAnswer(
      tagItems_, serverLine_, converter_, LinkAttr()->LoginInfo()->LoginPassword(), parsed,
      [this](int32_t counter) { CountLoginRefusal(counter); }, [this] { Disconnect(); });
  Store(answer_, parsed);
  // An answer without a network name keeps the current network, whereas the own id is overwritten
  // even by an empty one; marker 1 can then look it up again.
  if (!parsed.NetworkName.empty()) activeNetwork_ = parsed.NetworkName;
  ownClientId_ = parsed.OwnClientId;
  SetActiveNetwork(activeNetwork_);
  SetOwnClientId(ownClientId_);
  // The transmit packet is a buffer reused for every send, so its header byte has to follow the
  // new answer.
  txPacket_[2] = static_cast<uint8_t>(parsed.VoiceDigit);
  clientInfo_.Cache.resize(kClientCacheSize);
  SetClientCacheSize(kClientCacheSize);
}
