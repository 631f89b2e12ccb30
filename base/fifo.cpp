#include "base/fifo.h"

#include <algorithm>
#include <exception>
#include <new>

// One heap block: this header followed by BlockSize pointer slots. Only the
// header is initialised; a slot is written before it is ever read.
struct TFifoChunkList::Chunk {
  Chunk* Next;
  int32_t WritePos;
  int32_t ReadPos;
  int32_t ChunkCount;

  void** Slots() noexcept { return reinterpret_cast<void**>(this + 1); }
};

static_assert(sizeof(TFifoChunkList::Chunk) % alignof(void*) == 0);

TFifoChunkList::TFifoChunkList(int32_t BlockSize) : block_size_(BlockSize) {
  head_ = tail_ = NewChunk();
}

TFifoChunkList::~TFifoChunkList() {
  while (head_ != nullptr) {
    Chunk* next = head_->Next;
    FreeChunk(head_);
    head_ = next;
  }
}

TFifoChunkList::Chunk* TFifoChunkList::NewChunk() {
  void* mem = ::operator new(sizeof(Chunk) + sizeof(void*) * static_cast<size_t>(block_size_));
  return new (mem) Chunk{nullptr, 0, 0, 0};
}

void TFifoChunkList::FreeChunk(Chunk* C) noexcept { ::operator delete(C); }

void TFifoChunkList::Push(void* Item) {
  if (tail_->ChunkCount >= block_size_) {
    Chunk* c = NewChunk();
    tail_->Next = c;
    tail_ = c;
  }
  Chunk* t = tail_;
  t->Slots()[t->WritePos] = Item;
  if (++t->WritePos >= block_size_) t->WritePos = 0;
  ++t->ChunkCount;
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

int32_t TFifoChunkList::PopHead(void** Items, int32_t N, Chunk*& Freed) noexcept {
  Freed = nullptr;
  Chunk* h = head_;
  int32_t taken = 0;
  while (taken < N && h->ChunkCount > 0) {
    Items[taken++] = h->Slots()[h->ReadPos];
    if (++h->ReadPos >= block_size_) h->ReadPos = 0;
    --h->ChunkCount;
  }
  if (taken == 0) return 0;
  count_.store(count_.load(std::memory_order_relaxed) - taken, std::memory_order_relaxed);
  if (h->ChunkCount == 0) {
    if (h != tail_) {
      head_ = h->Next;
      Freed = h;
    } else {
      h->WritePos = 0;
      h->ReadPos = 0;
    }
  }
  return taken;
}

template <class F>
int32_t TFifoChunkList::DropWhile(int32_t Limit, int32_t MaxItems, F&& Dispose) {
  int32_t dropped = 0;
  while (Count() > Limit && MaxItems != 0) {
    // The item leaves the queue before its disposal: a disposal that throws
    // after it has let go of the item (a pool buffer already back on its free
    // list) must not leave it queued to be disposed of a second time.
    void* item;
    Chunk* freed;
    if (PopHead(&item, 1, freed) == 0) return dropped;
    if (freed != nullptr) FreeChunk(freed);
    if (MaxItems > 0) --MaxItems;
    ++dropped;
    Dispose(item);
  }
  return dropped;
}

template <class F>
void TFifoChunkList::ClearAll(F&& Dispose) {
  // Items taken out for disposal are no longer queued: a disposal that throws
  // must not lose the others (a pool would never see those buffers again), so
  // every item is disposed of and the first exception raised at the end.
  std::exception_ptr failure;
  void* batch[64];
  while (Count() > 0) {
    Chunk* freed;
    const int32_t n = PopHead(batch, 64, freed);
    if (freed != nullptr) FreeChunk(freed);
    for (int32_t i = 0; i < n; ++i) {
      try {
        Dispose(batch[i]);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------

TFifoThreadSafe::TFifoThreadSafe(int32_t BlockSize) : chunks_(std::clamp(BlockSize, 16, 4096)) {}

TFifoThreadSafe::~TFifoThreadSafe() { ClearQueue(); }

void TFifoThreadSafe::FreeItem(void*) {}

void TFifoThreadSafe::PushItem(void* Item) {
  std::lock_guard lock(lock_);
  chunks_.Push(Item);
}

void TFifoThreadSafe::PushItems(void* const* Items, int32_t N) {
  if (N <= 0) return;
  std::lock_guard lock(lock_);
  for (int32_t i = 0; i < N; ++i) chunks_.Push(Items[i]);
}

bool TFifoThreadSafe::PopItem(void*& Item) {
  TFifoChunkList::Chunk* freed;
  void* item;
  int32_t n;
  {
    std::lock_guard lock(lock_);
    n = chunks_.PopHead(&item, 1, freed);
  }
  if (freed != nullptr) TFifoChunkList::FreeChunk(freed);
  if (n == 0) return false;
  Item = item;
  return true;
}

int32_t TFifoThreadSafe::PopItems(void** Items, int32_t N) {
  if (N <= 0) return 0;
  TFifoChunkList::Chunk* freed;
  int32_t n;
  {
    std::lock_guard lock(lock_);
    n = chunks_.PopHead(Items, N, freed);
  }
  if (freed != nullptr) TFifoChunkList::FreeChunk(freed);
  return n;
}

int32_t TFifoThreadSafe::TrimQueue(int32_t Limit) {
  std::lock_guard lock(lock_);
  return chunks_.DropWhile(Limit, -1, [this](void* item) { FreeItem(item); });
}

void TFifoThreadSafe::DropOldest(int32_t N) {
  if (N <= 0) return;
  std::lock_guard lock(lock_);
  chunks_.DropWhile(0, N, [this](void* item) { FreeItem(item); });
}

void TFifoThreadSafe::ClearQueue() {
  std::lock_guard lock(lock_);
  chunks_.ClearAll([this](void* item) { FreeItem(item); });
}

// ---------------------------------------------------------------------------

TFifoThreadUnSafe::TFifoThreadUnSafe(int32_t BlockSize) : chunks_(std::max(BlockSize, 16)) {}

TFifoThreadUnSafe::~TFifoThreadUnSafe() { ClearQueue(); }

void TFifoThreadUnSafe::FreeItem(void*) {}

int32_t TFifoThreadUnSafe::PushItem(void* Item) {
  chunks_.Push(Item);
  return chunks_.Count();
}

int32_t TFifoThreadUnSafe::PopItems(void** Items, int32_t N) {
  if (N <= 0) return 0;
  TFifoChunkList::Chunk* freed;
  int32_t n = chunks_.PopHead(Items, N, freed);
  if (freed != nullptr) TFifoChunkList::FreeChunk(freed);
  return n;
}

void TFifoThreadUnSafe::ClearQueue() {
  chunks_.ClearAll([this](void* item) { FreeItem(item); });
}

// ---------------------------------------------------------------------------

TFifoStringThreadSafeU::~TFifoStringThreadSafeU() { ClearQueue(); }

void TFifoStringThreadSafeU::PushText(std::u16string S) {
  // The empty string is queued as a null item, so it costs no allocation.
  if (S.empty()) {
    PushItem(nullptr);
    return;
  }
  auto* owned = new std::u16string(std::move(S));
  try {
    PushItem(owned);
  } catch (...) {
    delete owned;
    throw;
  }
}

bool TFifoStringThreadSafeU::PopText(std::u16string& S) {
  void* item;
  if (!PopItem(item)) return false;
  if (item == nullptr) {
    S.clear();
  } else {
    auto* owned = static_cast<std::u16string*>(item);
    S = std::move(*owned);
    delete owned;
  }
  return true;
}

void TFifoStringThreadSafeU::FreeItem(void* Item) { delete static_cast<std::u16string*>(Item); }
