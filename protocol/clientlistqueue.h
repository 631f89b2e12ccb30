#pragma once
// Client lists handed between threads, and TZOLClientListQueue, which
// carries complete lists to a reader that wants only the newest one.
//
// A published list is immutable: TZOLClientsList shares one array by
// reference count, so a reader may keep it while the protocol thread builds
// (or, for a list of changes, copies and edits) the next one. Thread-safe
// through the FIFO's lock.
#include <memory>

#include "base/fifo.h"
#include "client/records.h"

using TZOLClientsList = std::shared_ptr<const TZOLClientsArray>;

class TZOLClientListQueue : public TFifoThreadSafe {
 public:
  TZOLClientListQueue() : TFifoThreadSafe(16) {}
  ~TZOLClientListQueue() override;

  // Appends one more reference to the list.
  void PushList(const TZOLClientsList& list);
  // The oldest list; false (list unchanged) when the queue is empty.
  bool PopList(TZOLClientsList& list);
  // The newest list (an empty one when the queue is empty); the older ones
  // are taken out and released.
  TZOLClientsList PopNewest();

 protected:
  void FreeItem(void* item) override;
};
