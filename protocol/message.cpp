/*
 * Builds text messages, caps their raw text and hands them between threads; the queue keeps bare
 * pointers in its FIFO base, so ownership goes in with Push and comes back out with Pop.
 */
#include "protocol/message.h"

#include "base/text.h"
#include "client/parsers.h"

void TZOLMessage::Clear() {
  ReceiverId.clear();
  RawText.clear();
  ClearClientRec(Sender);
  Lines.clear();
}

void TZOLMessage::AppendRawText(std::string_view bytes) {
  // Also keeps the subtraction below from wrapping. With 195 bytes held and 10 arriving, the first
  // 5 are kept.
  if (RawText.size() >= kMessageRawTextMax) return;
  RawText.append(bytes.substr(0, kMessageRawTextMax - RawText.size()));
}

const std::u16string& TZOLMessage::GetLine(int32_t index) const {
  if (index < 0 || index >= LineCount()) throw EZOLRangeError("Invalid line index");
  return Lines[static_cast<size_t>(index)];
}

std::unique_ptr<TZOLMessage> CreateTextMessage(uint8_t kind, std::u16string_view receiverId,
                                               std::u16string_view text) {
  auto message = std::make_unique<TZOLMessage>(kind);
  message->ReceiverId = TrimW(receiverId);
  message->Private = message->ReceiverId.empty() ? 0 : 1;
  message->AddLine(TrimW(text.substr(0, 500)));
  return message;
}

// The FreeItem override can be reached only until this destructor ends, so the queue is emptied
// here.
TZOLMessageQueue::~TZOLMessageQueue() { ClearQueue(); }

void TZOLMessageQueue::Push(std::unique_ptr<TZOLMessage> message) {
  PushItem(message.get());
  message.release();
}

std::unique_ptr<TZOLMessage> TZOLMessageQueue::Pop() {
  void* item = nullptr;
  if (!PopItem(item)) return nullptr;
  return std::unique_ptr<TZOLMessage>(static_cast<TZOLMessage*>(item));
}

void TZOLMessageQueue::FreeItem(void* item) { delete static_cast<TZOLMessage*>(item); }
