// Administration requests, text messages and the two channel requests that
// the protocol answers itself (a message of the command channel, the client
// list as text).
#include "base/bytebuf.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/tick.h"
#include "protocol/adminlines.h"
#include "protocol/logininfo.h"
#include "protocol/looplocker.h"
#include "protocol/managerevents.h"
#include "protocol/message.h"
#include "protocol/protocol.h"

bool TZOLProtocol::LinkUp() { return IsLoggedIn() && conn_.IsOpen(); }

void TZOLProtocol::Answer(const TRecord& rec, uint8_t code) {
  answered_ = true;
  answers_.AnswerCommandCode(code, rec.Source, rec.RequestId);
}

void TZOLProtocol::AnswerText(const TRecord& rec, const std::string& text) {
  answered_ = true;
  answers_.AnswerCommandText(rec.Source, rec.RequestId, text);
}

void TZOLProtocol::DoChannelRequest(TRecord& rec) {
  // One request's failure is its own: it is reported and answered, and the
  // records behind it in the batch still run.
  answered_ = false;
  try {
    RunChannelRequest(rec);
  } catch (const std::exception& e) {
    events_.OnProtoError(ProtoErrorText(e));
    if (!answered_) Answer(rec, ZOL_RESULT_NOT_CONNECTED);
  }
}

void TZOLProtocol::RunChannelRequest(TRecord& rec) {
  if (rec.Code == kProtoCmdChannelMessage) {
    ChannelMessage(rec);
  } else if (rec.Code == kProtoCmdChannelClients) {
    ChannelClients(rec);
  } else {
    RunAdminCommand(rec);
  }
}

void TZOLProtocol::DoSendQueuedMessages() {
  while (auto m = OutgoingMessages().Pop()) {
    // Like every other writer, only a logged-in link is written to: a send
    // while disconnected, connecting or before the login line would break
    // the link or the login.
    if (!LinkUp()) {
      events_.OnProtoWarning(u"Message not sent: not connected");
      continue;
    }
    try {
      SendOneMessage(*m);
    } catch (const std::exception& e) {
      events_.OnProtoError(ProtoErrorText(e));
    }
  }
}

void TZOLProtocol::RunAdminCommand(TRecord& rec) {
  if (!LinkUp()) {
    Answer(rec, ZOL_RESULT_NOT_CONNECTED);
    return;
  }
  TZOLAdminContext ctx;
  ctx.AccessLevel = answer_.AccessLevel;
  ctx.Options = answer_.Options;
  ctx.ConnectionsEnabled = connectionsEnabled_;
  ctx.TalkEnabled = talkEnabled_;
  TZOLAdminRequest req;
  try {
    req = BuildAdminRequest(rec, ctx, converter_);
  } catch (const std::exception& e) {
    // A text the line cannot carry (its own closing tag) is refused; the
    // link is up, so "not connected" would be untrue.
    events_.OnProtoError(ProtoErrorText(e));
    Answer(rec, ZOL_RESULT_NOT_SUPPORTED);
    return;
  }
  if (!req.AnswerText.empty()) {
    AnswerText(rec, req.AnswerText);
  } else if (req.Result != ZOL_RESULT_DONE) {
    Answer(rec, req.Result);
  } else {
    Answer(rec, SendText(req.Line) ? ZOL_RESULT_DONE : ZOL_RESULT_NOT_CONNECTED);
  }
}

bool TZOLProtocol::SendOneMessage(const TZOLMessage& message, bool* refused) {
  TZOLMessageLine line;
  try {
    line = BuildMessageLine(message.Private != 0, message.ReceiverId,
                            message.LineCount() > 0 ? message.GetLine(0) : std::u16string(), message.LineCount() > 0,
                            answer_.Options, converter_);
  } catch (const std::exception& e) {
    line.Error = ProtoErrorText(e);
  }
  if (!line.Error.empty()) {
    events_.OnProtoError(line.Error);
    if (refused != nullptr) *refused = true;
    return false;
  }
  return SendText(line.Line);
}

void TZOLProtocol::ChannelMessage(TRecord& rec) {
  std::unique_ptr<TZOLQueueObject> obj = std::move(rec.Obj);
  auto* raw = dynamic_cast<TZOLMessage*>(obj.get());
  if (raw == nullptr) {
    events_.OnProtoError(std::u16string(u"not assigned message object"));
    Answer(rec, ZOL_RESULT_NOT_SUPPORTED);
    return;
  }
  std::unique_ptr<TZOLMessage> message(static_cast<TZOLMessage*>(obj.release()));
  if (!LinkUp()) {
    Answer(rec, ZOL_RESULT_NOT_CONNECTED);
    return;
  }
  if (message->Private != 0 && message->ReceiverId.empty()) {
    // A private message needs its receiver; it is refused, not reported sent.
    Answer(rec, ZOL_RESULT_NOT_SUPPORTED);
    return;
  }
  if (message->Kind == kMessageFromChannel && message->Private != 0) {
    if (const TZOLClientRec* found = FindReceiver(message->ReceiverId)) message->Sender = *found;
  }
  bool refused = false;
  if (!SendOneMessage(*message, &refused)) {
    // A message that did not go out is never reported as sent.
    Answer(rec, refused ? ZOL_RESULT_NOT_SUPPORTED : ZOL_RESULT_NOT_CONNECTED);
    return;
  }
  if (message->Kind == kMessageFromChannel) events_.OnChannelMessageSent(std::move(message));
  Answer(rec, ZOL_RESULT_DONE);
}

void TZOLProtocol::ChannelClients(TRecord& rec) {
  if (!LinkUp()) {
    Answer(rec, ZOL_RESULT_NOT_CONNECTED);
    return;
  }
  const uint32_t format = answer_.Options & kOptListFormatMask;
  if (format == 1 || format == 2) {
    Answer(rec, ZOL_RESULT_NO_LIST);
    return;
  }
  const TZOLClientsList clients = ClientList();
  ByteBufClear(lineBuf2_);
  ByteBufAddChar(lineBuf2_, '+');
  ByteBufAddInt(lineBuf2_, clients ? static_cast<int32_t>(clients->size()) : 0);
  ByteBufAddCRLF(lineBuf2_);
  if (clients) {
    for (const TZOLClientRec& c : *clients) {
      const uint8_t status = static_cast<uint8_t>(0x80 | (c.Muted ? 8 : 0) | (c.ListenOnly ? 4 : 0) |
                                                  (c.Status & 3) | ((c.ClientType * 16) & 0x30));
      ByteBufAddHexByte(lineBuf2_, status);
      ByteBufAddHexTLV(lineBuf2_, '5', EncodeUtf8(c.Country));
      ByteBufAddHexTLV(lineBuf2_, '6', EncodeUtf8(c.City));
      ByteBufAddHexTLV(lineBuf2_, '3', EncodeUtf8(c.BandChannel));
      ByteBufAddHexTLV(lineBuf2_, '2', EncodeUtf8(c.Operator));
      ByteBufAddHexTLV(lineBuf2_, '8', EncodeUtf8(c.Id));
      ByteBufAddHexTLV(lineBuf2_, '4', EncodeUtf8(c.Description));
      ByteBufAddCRLF(lineBuf2_);
    }
  }
  AnswerText(rec, lineBuf2_.Str());
}

std::unique_ptr<TZOLMessage> TZOLProtocol::ReadMessage(bool utf8Text) {
  std::string line;
  conn_.ReadLine(line, kListLineMax);
  int32_t n;
  // A count below 2 cannot be skipped safely: the lines that follow would be
  // read as markers.
  if (!TryBufToInt32(line.data(), static_cast<std::ptrdiff_t>(line.size()), n) || n < 2)
    throw Exception("invalid number of lines at message: " + EncodeUtf8(ServerText(line)));
  if (n > kListCountMax) throw Exception(std::string("invalid number of lines at message"));
  auto message = std::make_unique<TZOLMessage>(kMessageReceived);
  conn_.ReadLine(line, kListLineMax);
  const bool idUtf8 = (answer_.Options & kOptUnicode) != 0;
  const std::u16string sender = idUtf8 ? DecodeUtf8(line) : converter_.AnsiToUnicode(line);
  const uint32_t format = answer_.Options & kOptListFormatMask;
  const TZOLClientRec* rec = nullptr;
  if (format == 1 || format == 2) {
    if (clientInfo_.MessengerRecValid) rec = &clientInfo_.MessengerRec;
  } else {
    rec = FindClientById(sender);
  }
  if (rec != nullptr) {
    message->Sender = *rec;
  } else {
    message->Sender.Id = sender;
  }
  for (int32_t i = 0; i < n - 2; ++i) {
    conn_.ReadLine(line, kListLineMax);
    message->AppendRawText(line);
    message->AddLine(utf8Text ? DecodeUtf8(line) : converter_.AnsiToUnicode(line));
  }
  conn_.ReadLine(line, kListLineMax);
  if (line != "A" && line != "P") throw Exception(std::string("Invalid message's private flag"));
  message->Private = line == "P" ? 1 : 0;
  if (message->Private != 0 && settings_.LoopProtectActive)
    // Keyed on the sender line itself: in list formats 1 and 2 the sender
    // record is the cached messenger record, which may be another client's.
    message->AnswerAllowed = loopLocker_->Check(sender, message->RawText, Tick()) ? 1 : 0;
  return message;
}

const TZOLClientRec* TZOLProtocol::FindReceiver(const std::u16string& id) const {
  const uint32_t opts = answer_.Options;
  if (opts & kOptSpeakerInfo) {
    if (clientInfo_.MessengerRecValid && clientInfo_.MessengerRec.Id == id) return &clientInfo_.MessengerRec;
    if (clientInfo_.SpeakerRecValid && clientInfo_.SpeakerRec.Id == id) return &clientInfo_.SpeakerRec;
    return nullptr;
  }
  if (opts & kOptCacheList) {
    for (const TZOLCLIClientCacheRec& c : clientInfo_.Cache)
      if (c.Filled && c.Client.Id == id) return &c.Client;
    return nullptr;
  }
  const uint32_t format = opts & kOptListFormatMask;
  return format == 0 || format == 3 ? FindClientById(id) : nullptr;
}
