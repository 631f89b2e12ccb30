/*
 * Moves records through an untyped pointer FIFO, with ownership held by unique_ptr at both ends.
 */
#include "net/queuerecord.h"

#include "net/resolver.h"

TZOLCLIManagerQueueRecord::~TZOLCLIManagerQueueRecord() {
  if (Code == 40 || Code == 41) {
    int fd = SocketHandle;
    CloseSocketVar(fd);
  }
}

// Emptied here because a virtual call from the base destructor would no longer reach this class's
// FreeItem.
TZOLCLIManagerQueue::~TZOLCLIManagerQueue() { ClearQueue(); }

void TZOLCLIManagerQueue::Push(std::unique_ptr<TZOLCLIManagerQueueRecord> Rec) {
  // Releasing only afterwards keeps the record owned if PushItem throws.
  PushItem(Rec.get());
  Rec.release();
}

std::unique_ptr<TZOLCLIManagerQueueRecord> TZOLCLIManagerQueue::Pop() {
  void* item = nullptr;
  if (!PopItem(item)) return nullptr;
  return std::unique_ptr<TZOLCLIManagerQueueRecord>(static_cast<TZOLCLIManagerQueueRecord*>(item));
}

void TZOLCLIManagerQueue::FreeItem(void* Item) {
  delete static_cast<TZOLCLIManagerQueueRecord*>(Item);
}
