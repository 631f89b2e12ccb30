#pragma once
// Fixed pools of byte buffers and the bounded pointer rings that carry them
// between threads, so voice frames travel as pointers with no allocation
// after start-up.
//
// TZxBufferPtr: a bounded ring of pointers under its own std::mutex, with a
// low and a high mark; the mark handlers run after the lock is released, on
// the thread whose push or pop crossed the mark. Any thread may use it.
// TZxPoolBuffers: one block cut into equal buffers, all starting on the
// FreeList ring; it has no lock beyond that of FreeList.
// TZxPoolFifo: a TFifoThreadSafe of pool buffers; buffers it drops go back to
// the pool.
// TPoolBuffer: the one owner of a pool buffer; gives it back when it goes.
//
// A pool must outlive every ring, FIFO and TPoolBuffer that holds its buffers.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/fifo.h"

class EPtrBufferError : public Exception {
 public:
  using Exception::Exception;
};

class EPtrBufferErrorOverflow : public EPtrBufferError {
 public:
  EPtrBufferErrorOverflow() : EPtrBufferError("pointer buffer overflow") {}
};

class EPoolBufferException : public Exception {
 public:
  using Exception::Exception;
};

class TZxBufferPtr {
 public:
  // Capacity below 1 throws Exception "Capacity can not be 0". The marks are
  // the nearest integers (halves to even) to Capacity / Divisor and
  // Capacity * (Divisor - 1) / Divisor.
  TZxBufferPtr(int32_t Capacity, int32_t Divisor);
  TZxBufferPtr(const TZxBufferPtr&) = delete;
  TZxBufferPtr& operator=(const TZxBufferPtr&) = delete;

  // Appends one pointer; a full ring throws EPtrBufferErrorOverflow and keeps nothing.
  void Push(void* Item);
  // Appends Items[0..] until N are stored or the ring is full; returns how many.
  int32_t PushMany(void* const* Items, int32_t N);
  // Takes up to N oldest pointers into Items[0..]; returns how many.
  int32_t PopMany(void** Items, int32_t N);
  // Fills this ring from Source until this ring is full or Source is empty;
  // returns how many moved. Locks this ring, then Source; a ring moved into
  // itself moves nothing.
  int32_t MoveFrom(TZxBufferPtr& Source);
  // Empties the ring; calls no handler.
  void Clear();

  // Handlers (may be empty) for the count falling to LowMark and rising to
  // HighMark; they may be changed at any time, from any thread.
  void SetOnLowMark(std::function<void()> Handler);
  void SetOnHighMark(std::function<void()> Handler);

  int32_t Capacity() const noexcept { return capacity_; }
  // Pointers held; a snapshot that may change as soon as it is read.
  int32_t Count() const noexcept { return count_.load(std::memory_order_relaxed); }
  int32_t LowMark() const noexcept { return low_mark_; }
  int32_t HighMark() const noexcept { return high_mark_; }

 private:
  // Stores without locking; returns how many fitted.
  int32_t StoreLocked(void* const* Items, int32_t N) noexcept;
  // Calls a copy of Handler (when set), taken under the lock; called unlocked.
  void CallHandler(const std::function<void()>& Handler);
  // True when the count rose from below HighMark to HighMark or above.
  bool HighCrossedLocked(int32_t OldCount) const noexcept;

  const int32_t capacity_;
  const int32_t low_mark_;
  const int32_t high_mark_;
  std::unique_ptr<void*[]> slots_;
  std::atomic<int32_t> count_{0};  // written under lock_
  int32_t write_pos_ = 0;
  int32_t read_pos_ = 0;
  mutable std::mutex lock_;
  std::function<void()> on_low_mark_;
  std::function<void()> on_high_mark_;
};

class TZxPoolBuffers {
 public:
  // Rounds BufferSize up to a multiple of 8, fills the block with 0xFF and
  // puts every buffer on FreeList (divisor 4), lowest address first.
  // BufferCount below 1 throws Exception "Capacity can not be 0".
  TZxPoolBuffers(int32_t BufferSize, int32_t BufferCount);
  TZxPoolBuffers(const TZxPoolBuffers&) = delete;
  TZxPoolBuffers& operator=(const TZxPoolBuffers&) = delete;

  // Clears FreeList and pushes every buffer back in address order, 256 per
  // batch; throws EPoolBufferException "pool of buffers is overflow" when a
  // batch does not fit. Only for a pool none of whose buffers is out.
  void FillFreeList();
  // Gives a buffer back to FreeList; a surplus buffer throws EPtrBufferErrorOverflow.
  void ReleaseBuffer(void* Buffer);
  void SetOnLowMark(std::function<void()> Handler) { free_list_.SetOnLowMark(std::move(Handler)); }
  void SetOnHighMark(std::function<void()> Handler) { free_list_.SetOnHighMark(std::move(Handler)); }

  // The ring of free buffers; users take buffers with FreeList().PopMany.
  TZxBufferPtr& FreeList() noexcept { return free_list_; }
  int32_t BufferCount() const noexcept { return buffer_count_; }
  // The stride of the buffers: the requested size rounded up to a multiple of 8.
  int32_t BufferSize() const noexcept { return buffer_size_; }
  // Buffer I (0-based) of the block.
  uint8_t* Buffer(int32_t I) const noexcept { return block_.get() + static_cast<size_t>(I) * static_cast<size_t>(buffer_size_); }
  // True when Buffer is the start of one of this pool's buffers.
  bool Owns(const void* Buffer) const noexcept;

 private:
  const int32_t buffer_count_;
  const int32_t buffer_size_;
  TZxBufferPtr free_list_;
  std::unique_ptr<uint8_t[]> block_;
};

// Sole owner of one pool buffer: gives it back to its pool when destroyed,
// reset or overwritten by a move, unless Detach() handed the pointer on.
class TPoolBuffer {
 public:
  TPoolBuffer() noexcept = default;
  // Adopts Buffer (of Pool), e.g. one popped from a ring or a pool FIFO.
  TPoolBuffer(TZxPoolBuffers& Pool, void* Buffer) noexcept : pool_(&Pool), data_(static_cast<uint8_t*>(Buffer)) {}
  TPoolBuffer(TPoolBuffer&& Other) noexcept : pool_(Other.pool_), data_(std::exchange(Other.data_, nullptr)) {}
  // Gives back the buffer held so far (throwing as Reset does), then takes Other's.
  TPoolBuffer& operator=(TPoolBuffer&& Other);
  TPoolBuffer(const TPoolBuffer&) = delete;
  TPoolBuffer& operator=(const TPoolBuffer&) = delete;
  // Gives the buffer back. What Reset would raise is dropped here: a surplus
  // buffer is one the pool already has, and a mark handler that throws runs
  // after the buffer is back.
  ~TPoolBuffer();

  // Takes the oldest free buffer of Pool; an empty handle when none is free.
  static TPoolBuffer Take(TZxPoolBuffers& Pool);

  // Gives the buffer back now (nothing when empty); the handle is empty
  // afterwards. A buffer the full pool already has (two holders had it)
  // throws EPtrBufferErrorOverflow and leaves the pool as it was.
  void Reset();
  // Hands the buffer on without giving it back; the handle becomes empty.
  void* Detach() noexcept { return std::exchange(data_, nullptr); }

  uint8_t* Data() const noexcept { return data_; }
  int32_t Size() const noexcept { return pool_ != nullptr ? pool_->BufferSize() : 0; }
  TZxPoolBuffers* Pool() const noexcept { return pool_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

 private:
  TZxPoolBuffers* pool_ = nullptr;
  uint8_t* data_ = nullptr;
};

// A thread-safe FIFO of buffers of one pool (not owned); every buffer it
// drops, clears or still holds when destroyed goes back to the pool.
class TZxPoolFifo : public TFifoThreadSafe {
 public:
  TZxPoolFifo(TZxPoolBuffers& Pool, int32_t BlockSize) : TFifoThreadSafe(BlockSize), pool_(Pool) {}
  // Gives every queued buffer back; a surplus one the pool refuses is dropped.
  ~TZxPoolFifo() override;

  // Queues the handle's buffer; the queue becomes its owner. An empty handle
  // queues nothing; a buffer of another pool throws EPoolBufferException.
  void PushBuffer(TPoolBuffer Buffer);
  // Takes the oldest buffer; an empty handle when the queue is empty.
  TPoolBuffer PopBuffer();

  TZxPoolBuffers& Pool() const noexcept { return pool_; }

 protected:
  void FreeItem(void* Item) override;

 private:
  TZxPoolBuffers& pool_;
};
