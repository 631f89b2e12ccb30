#pragma once
// Unbounded FIFOs of untyped pointers, stored in a linked list of fixed-size
// chunks whose slots form a ring, so items are never allocated one by one.
//
// TFifoThreadSafe: one std::mutex guards every operation; any number of
// producer and consumer threads may use it; pushes never block on anything but
// that lock. TFifoThreadUnSafe: the same chunks without a lock, for data one
// thread owns. TFifoStringThreadSafeU: a TFifoThreadSafe of UTF-16 strings.
//
// Items taken by a pop belong to the caller. Items the queue drops (trim,
// drop, clear, destruction) go through the virtual FreeItem, which runs with
// the lock held and must not wait for a thread that needs the same queue.
// A derived class whose FreeItem disposes of items must call ClearQueue() in
// its own destructor: by the time the base destructor runs, only the base
// FreeItem (which does nothing) is left.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The chunk list shared by both FIFO classes; it has no lock of its own.
class TFifoChunkList {
 public:
  struct Chunk;

  explicit TFifoChunkList(int32_t BlockSize);
  TFifoChunkList(const TFifoChunkList&) = delete;
  TFifoChunkList& operator=(const TFifoChunkList&) = delete;
  // Frees every chunk; the items still held are not disposed of.
  ~TFifoChunkList();

  int32_t BlockSize() const noexcept { return block_size_; }
  int32_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }

  // Appends one item, adding a chunk when the tail chunk is full.
  void Push(void* Item);
  // Takes up to N items from the head chunk only. An emptied head chunk that
  // is not the tail is unlinked and handed back in Freed (nullptr otherwise)
  // for the caller to release with FreeChunk, outside any lock.
  int32_t PopHead(void** Items, int32_t N, Chunk*& Freed) noexcept;
  // Disposes of oldest items while Count > Limit and, when MaxItems >= 0, at
  // most MaxItems of them; each item leaves the queue before Dispose sees it,
  // and a throwing Dispose ends the drop.
  template <class F>
  int32_t DropWhile(int32_t Limit, int32_t MaxItems, F&& Dispose);
  // Takes every item out in batches of 64 from the head chunk and disposes of
  // each batch in order; a throwing disposal is raised once all are disposed of.
  template <class F>
  void ClearAll(F&& Dispose);

  static void FreeChunk(Chunk* C) noexcept;

 private:
  Chunk* NewChunk();

  Chunk* head_;
  Chunk* tail_;
  std::atomic<int32_t> count_{0};
  const int32_t block_size_;
};

class TFifoThreadSafe {
 public:
  // The block size is clamped to 16..4096 slots per chunk.
  explicit TFifoThreadSafe(int32_t BlockSize);
  TFifoThreadSafe(const TFifoThreadSafe&) = delete;
  TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;
  // Clears the queue (through this class's FreeItem only) and frees the chunk.
  virtual ~TFifoThreadSafe();

  // Appends one item.
  void PushItem(void* Item);
  // Appends Items[0..N-1] in order under one hold of the lock; N <= 0 adds nothing.
  void PushItems(void* const* Items, int32_t N);
  // Takes the oldest item; false (Item untouched) when the queue is empty.
  bool PopItem(void*& Item);
  // Takes up to N oldest items from the head chunk only; returns how many.
  // Call again until it returns 0 to take everything.
  int32_t PopItems(void** Items, int32_t N);
  // Disposes of the oldest items through FreeItem while Count > Limit;
  // returns how many it disposed of (a consumer may have taken some first).
  int32_t TrimQueue(int32_t Limit);
  // Disposes of the N oldest items (fewer when the queue holds fewer).
  void DropOldest(int32_t N);
  // Disposes of every item through FreeItem; when a disposal throws, the
  // others are still disposed of and the first exception is raised after.
  void ClearQueue();

  // Items held; a snapshot that may change as soon as it is read.
  int32_t Count() const noexcept { return chunks_.Count(); }
  int32_t BlockSize() const noexcept { return chunks_.BlockSize(); }

 protected:
  // Disposal of an item the queue drops; runs with the lock held.
  virtual void FreeItem(void* Item);

 private:
  std::mutex lock_;
  TFifoChunkList chunks_;
};

class TFifoThreadUnSafe {
 public:
  // The block size is at least 16 and not clamped from above.
  explicit TFifoThreadUnSafe(int32_t BlockSize);
  TFifoThreadUnSafe(const TFifoThreadUnSafe&) = delete;
  TFifoThreadUnSafe& operator=(const TFifoThreadUnSafe&) = delete;
  // Clears the queue (through this class's FreeItem only) and frees the chunk.
  virtual ~TFifoThreadUnSafe();

  // Appends one item; returns the new Count.
  int32_t PushItem(void* Item);
  // Takes up to N oldest items from the head chunk only; returns how many.
  int32_t PopItems(void** Items, int32_t N);
  // Disposes of every item through FreeItem; when a disposal throws, the
  // others are still disposed of and the first exception is raised after.
  void ClearQueue();

  int32_t Count() const noexcept { return chunks_.Count(); }
  int32_t BlockSize() const noexcept { return chunks_.BlockSize(); }

 protected:
  // Disposal of an item the queue drops.
  virtual void FreeItem(void* Item);

 private:
  TFifoChunkList chunks_;
};

// A thread-safe FIFO of UTF-16 strings; the queue owns the strings it holds.
class TFifoStringThreadSafeU : public TFifoThreadSafe {
 public:
  explicit TFifoStringThreadSafeU(int32_t BlockSize) : TFifoThreadSafe(BlockSize) {}
  ~TFifoStringThreadSafeU() override;

  // Appends a string; the empty string travels as the empty value.
  void PushText(std::u16string S);
  // Takes the oldest string into S; false (S untouched) when the queue is empty.
  bool PopText(std::u16string& S);

 protected:
  void FreeItem(void* Item) override;
};
