#pragma once
// TZOLMessage: one text message of the network, in either direction (the
// lines, whether it is private, the receiver of an outgoing message or the
// sender of a received one), and TZOLMessageQueue, the thread-safe queue
// that carries messages to and from the protocol thread.
//
// A message belongs to one thread at a time and passes to the next with the
// queue (or inside a command record, as the record's object); it has no lock.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fifo.h"
#include "client/records.h"
#include "net/queuerecord.h"

// Kinds of message origin.
constexpr uint8_t kMessageReceived = 0;
constexpr uint8_t kMessageFromChannel = 1;   // the local command channel
constexpr uint8_t kMessageFromSendCommand = 3;

// An index outside a message's lines.
class EZOLRangeError : public Exception {
 public:
  using Exception::Exception;
};

// At most this many bytes of raw text are kept (the loop locker's key).
constexpr size_t kMessageRawTextMax = 200;

class TZOLMessage : public TZOLQueueObject {
 public:
  explicit TZOLMessage(uint8_t kind) : Kind(kind) {}

  uint8_t Kind;
  std::string RawText;               // received: undecoded text bytes, at most 200
  std::vector<std::u16string> Lines;
  std::u16string ReceiverId;         // outgoing: empty for everybody
  TZOLClientRec Sender;              // received: the sender's list entry (or only its ID)
  uint8_t Private = 0;
  uint8_t AnswerAllowed = 0;         // an automatic answer may go out
  uint8_t Keep = 0;                  // the sender does not free it after sending

  // Empties the receiver, raw text, sender and lines.
  void Clear();
  void AddLine(const std::u16string& text) { Lines.push_back(text); }
  // Appends the leading bytes that still fit below 200 in total.
  void AppendRawText(std::string_view bytes);
  int32_t LineCount() const noexcept { return static_cast<int32_t>(Lines.size()); }
  // Throws EZOLRangeError "Invalid line index" outside 0..LineCount-1.
  const std::u16string& GetLine(int32_t index) const;
};

// An outgoing message: the receiver trimmed (private when not empty) and one
// line, the first 500 code units of text, trimmed.
std::unique_ptr<TZOLMessage> CreateTextMessage(uint8_t kind, std::u16string_view receiverId,
                                               std::u16string_view text);

// Thread-safe FIFO of owned messages; Pop never blocks.
class TZOLMessageQueue : public TFifoThreadSafe {
 public:
  TZOLMessageQueue() : TFifoThreadSafe(16) {}
  ~TZOLMessageQueue() override;

  void Push(std::unique_ptr<TZOLMessage> message);
  // The oldest message, or nullptr when the queue is empty.
  std::unique_ptr<TZOLMessage> Pop();

 protected:
  void FreeItem(void* item) override;
};
