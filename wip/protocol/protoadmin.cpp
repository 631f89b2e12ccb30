// Administration requests, text messages and the two channel requests that
// the protocol answers itself (a message of the command channel, the client
// list as text).
#include "base/bytebuf.h"
#include "base/numbers.h"
#include "base/utf8.h"
#include "net/connection.h"
#include "net/tick.h"
#include "protocol/adminlines.h"
#include "protocol/clientlists.h"
#include "protocol/logininfo.h"
#include "protocol/looplocker.h"
#include "protocol/managerevents.h"
#include "protocol/message.h"
#include "protocol/protocol.h"

namespace {

// An unset handler is skipped; calling an empty std::function would throw.
template <class F, class... A>
void Fire(const F& event, A&&... args) {
  if (event) event(std::forward<A>(args)...);
}

}  // namespace

// Both tests are needed: the state still reads as logged in after the socket has closed, until
// StepReading notices and calls LinkLost.
bool TZOLProtocol::LinkUp() { return IsLoggedIn() && conn_->IsOpen(); }

// The record counts as answered even without a manager, which keeps DispatchQueueCommands from
// answering it again if the command throws later.
void TZOLProtocol::Answer(const TRecord& rec, uint8_t code) {
  answered_ = true;
  if (manager_ != nullptr) manager_->AnswerCommandCode(code, rec.Source, rec.RequestId);
}

void TZOLProtocol::AnswerText(const TRecord& rec, const std::string& text) {
  answered_ = true;
  if (manager_ != nullptr) manager_->AnswerCommandText(rec.Source, rec.RequestId, text);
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
  const TZOLAdminRequest req = BuildAdminRequest(rec, ctx, converter_);
  // A ready text wins over the result code, and a code other than ZOL_RESULT_DONE is a refusal
  // with nothing sent. Otherwise the line goes out, and done means only that SendText succeeded;
  // no reply of the server is awaited here.
  if (!req.AnswerText.empty()) {
    AnswerText(rec, req.AnswerText);
  } else if (req.Result != ZOL_RESULT_DONE) {
    Answer(rec, req.Result);
  } else {
    Answer(rec, SendText(req.Line) ? ZOL_RESULT_DONE : ZOL_RESULT_NOT_CONNECTED);
  }
}

// Only the first line of the message is passed on; the flag lets BuildMessageLine tell a message
// without lines from one whose first line is empty. A false return with an empty error text means
// that the link failed, not the message.
bool TZOLProtocol::SendQueuedMessage(const TZOLMessage& message, std::u16string* error) {
  const TZOLMessageLine line = BuildMessageLine(message.Private != 0, message.ReceiverId,
                                                message.LineCount() > 0 ? message.GetLine(0) : std::u16string(),
                                                message.LineCount() > 0, answer_.Options, converter_);
  if (!line.Error.empty()) {
    Fire(OnProtoError, line.Error);
    if (error != nullptr) *error = line.Error;
    return false;
  }
  return SendText(line.Line);
}

void TZOLProtocol::ChannelMessage(TRecord& rec) {
  // The object leaves the record at once, so every early return below frees it.
  std::unique_ptr<TZOLQueueObject> obj = std::move(rec.Obj);
  auto* raw = dynamic_cast<TZOLMessage*>(obj.get());
  if (raw == nullptr) {
    Fire(OnProtoError, std::u16string(u"not assigned message object"));
    Answer(rec, ZOL_RESULT_NOT_SUPPORTED);
    return;
  }
  // The dynamic_cast above has proved the type; release() and the new owner follow each other
  // directly, so the object is never owned twice.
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
  // Here Sender takes the receiver's client record, so the OnChannelMessageSent handler sees the
  // other party's details. An unknown receiver leaves Sender as it was.
  if (message->Kind == 1 && message->Private != 0) {
    const TZOLClientRec* found = lists_->FindReceiver(message->ReceiverId, answer_.Options);
    if (found != nullptr) message->Sender = *found;
  }
  std::u16string error;
  if (!SendQueuedMessage(*message, &error)) {
    Answer(rec, error.empty() ? ZOL_RESULT_NOT_CONNECTED : ZOL_RESULT_NOT_SUPPORTED);
    return;
  }
  // The handler takes over the message, so this must come after the send and nothing below may use
  // it.
  if (message->Kind == 1 && OnChannelMessageSent) OnChannelMessageSent(std::move(message));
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
  const auto clients = lists_->ClientsSnapshot();
  // The reply is "+" with the client count, then one line per client; without a snapshot it is
  // just "+0".
  ByteBufClear(lineBuf2_);
  ByteBufAddChar(lineBuf2_, '+');
  ByteBufAddInt(lineBuf2_, clients ? static_cast<int32_t>(clients->size()) : 0);
  ByteBufAddCRLF(lineBuf2_);
  if (clients) {
    for (const TZOLClientRec& c : *clients) {
      // Bit 7 is always set and only the low two bits of the type survive the mask. A muted client
      // of type 2 with status 1 gives 0x80 | 8 | 1 | 0x20 = 0xA9.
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

// Reads a count, the sender, the text lines and a flag line "A" or "P". The count includes sender
// and flag, so 5 means three text lines; an unreadable count or one below 2 returns null with only
// that line consumed.
std::unique_ptr<TZOLMessage> TZOLProtocol::ReadMessage(bool utf8Text) {
  std::string line;
  conn_->ReadLine(line, ZOL_MAX_LINE);
  int32_t n;
  if (!TryBufToInt32(line.data(), static_cast<std::ptrdiff_t>(line.size()), n) || n < 2) return nullptr;
  if (n > ZOL_MAX_LIST_COUNT) throw Exception(std::string("invalid number of lines at message"));
  auto message = std::make_unique<TZOLMessage>(0);
  conn_->ReadLine(line, ZOL_MAX_LINE);
  // The sender's encoding follows the session options, while the text lines follow utf8Text, so
  // the two can differ within one message.
  const bool idUtf8 = (answer_.Options & kOptUnicode) != 0;
  const std::u16string sender = idUtf8 ? DecodeUtf8(line) : converter_.AnsiToUnicode(line);
  if (const TZOLClientRec* rec = lists_->FindSender(sender, answer_.Options)) {
    message->Sender = *rec;
  } else {
    message->Sender.Id = sender;
  }
  for (int32_t i = 0; i < n - 2; ++i) {
    conn_->ReadLine(line, ZOL_MAX_LINE);
    // The undecoded bytes are kept as well because the loop check below compares RawText, not the
    // decoded lines.
    message->AppendRawText(line);
    message->AddLine(utf8Text ? DecodeUtf8(line) : converter_.AnsiToUnicode(line));
  }
  conn_->ReadLine(line, ZOL_MAX_LINE);
  if (line != "A" && line != "P") throw Exception(std::string("Invalid message's private flag"));
  message->Private = line == "P" ? 1 : 0;
  if (message->Private != 0 && settings_.LoopProtectActive)
    message->AnswerAllowed = loopLocker_->Check(message->Sender.Id, message->RawText, GetTickMs()) ? 1 : 0;
  return message;
}
