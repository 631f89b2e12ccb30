#pragma once
// The command record that every worker's command queue carries: the
// manager's, the protocol's and the command thread's. It lives below all of
// them so that each may include it.
//
// A record is allocated by its poster, owned by the queue from the moment it
// is pushed, and freed by the queue (or by whoever pops it) once carried out.
// The record owns its object (codes 25 and 27: a text message) and, for codes
// 40 and 41, its socket descriptor: both are released with the record.
#include <cstdint>
#include <memory>
#include <string>

#include "base/fifo.h"

// Base of any object a record may carry (a text message, a client list).
class TZOLQueueObject {
 public:
  TZOLQueueObject() = default;
  TZOLQueueObject(const TZOLQueueObject&) = delete;
  TZOLQueueObject& operator=(const TZOLQueueObject&) = delete;
  virtual ~TZOLQueueObject() = default;
};

struct TZOLCLIManagerQueueRecord {
  TZOLCLIManagerQueueRecord() = default;
  TZOLCLIManagerQueueRecord(const TZOLCLIManagerQueueRecord&) = delete;
  TZOLCLIManagerQueueRecord& operator=(const TZOLCLIManagerQueueRecord&) = delete;
  // Closes SocketHandle for codes 40 and 41; the object goes with the record.
  ~TZOLCLIManagerQueueRecord();

  std::string AText;                      // 8-bit text, free use per code
  std::u16string WText1;                  // free use per code
  std::u16string WText2;                  // free use per code
  std::unique_ptr<TZOLQueueObject> Obj;   // owned by the record
  uint32_t Source = 0;                    // requester, handed back with the answer
  int32_t SocketHandle = -1;              // owned for codes 40 and 41
  int32_t Param = 0;                      // code-specific parameter or result code
  uint32_t RequestId = 0;                 // command-channel request, handed back
  uint32_t Link = 0;                      // the link a report of the protocol belongs to; 0: none
  uint8_t Code = 0;                       // the command code
  uint8_t Flag = 0;                       // code-specific switch
};

// Thread-safe FIFO of owned record pointers; dropped records are deleted.
class TZOLCLIManagerQueue : public TFifoThreadSafe {
 public:
  explicit TZOLCLIManagerQueue(int32_t BlockSize) : TFifoThreadSafe(BlockSize) {}
  ~TZOLCLIManagerQueue() override;

  // Takes ownership of Rec and appends it.
  void Push(std::unique_ptr<TZOLCLIManagerQueueRecord> Rec);
  // Takes the oldest record; nullptr when the queue is empty.
  std::unique_ptr<TZOLCLIManagerQueueRecord> Pop();

 protected:
  void FreeItem(void* Item) override;
};
