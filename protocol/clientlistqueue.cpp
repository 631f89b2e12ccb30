/*
 * Passes shared client lists through an untyped FIFO by wrapping each reference in a heap object,
 * which the queue owns between push and pop.
 */
#include "protocol/clientlistqueue.h"

// Emptied here, while the virtual FreeItem still resolves to this class; a base destructor could
// no longer reach it.
TZOLClientListQueue::~TZOLClientListQueue() { ClearQueue(); }

void TZOLClientListQueue::PushList(const TZOLClientsList& list) {
  auto item = std::make_unique<TZOLClientsList>(list);
  PushItem(item.get());
  item.release();
}

bool TZOLClientListQueue::PopList(TZOLClientsList& list) {
  void* item = nullptr;
  if (!PopItem(item)) return false;
  std::unique_ptr<TZOLClientsList> taken(static_cast<TZOLClientsList*>(item));
  list = std::move(*taken);
  return true;
}

TZOLClientsList TZOLClientListQueue::PopNewest() {
  TZOLClientsList newest;
  TZOLClientsList next;
  while (PopList(next)) newest = std::move(next);
  if (!newest) newest = std::make_shared<const TZOLClientsArray>();
  return newest;
}

void TZOLClientListQueue::FreeItem(void* item) { delete static_cast<TZOLClientsList*>(item); }
