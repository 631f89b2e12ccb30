/*
 * Moves buffer pointers between threads through a bounded ring and keeps track of who must give
 * each buffer back. Ring operations change the count under the lock, note whether it crossed a
 * mark, and call the handler once their own lock is released. The pool cuts one block into buffers
 * and puts them all on such a ring, its free list. TPoolBuffer takes from that list and returns to
 * it, and TZxPoolFifo passes ownership from a pushed handle to the queue and on to a popped one.
 */
#include "base/pool.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Nearest integer to a single-precision quotient, halves to even (the
// default rounding mode).
int32_t MarkOf(float Value) { return static_cast<int32_t>(std::lrintf(Value)); }

// Runs while capacity_, the first member, is initialized, so a bad capacity throws before the slot
// array is allocated with it.
int32_t CheckedCapacity(int32_t Capacity) {
  if (Capacity < 1) throw Exception("Capacity can not be 0");
  return Capacity;
}

}  // namespace

// Capacity 10 with divisor 4 gives 2.5 and 7.5, which round to the even neighbours 2 and 8.
TZxBufferPtr::TZxBufferPtr(int32_t Capacity, int32_t Divisor)
    : capacity_(CheckedCapacity(Capacity)),
      low_mark_(MarkOf(static_cast<float>(Capacity) / static_cast<float>(Divisor))),
      high_mark_(MarkOf(static_cast<float>(Capacity) * static_cast<float>(Divisor - 1) / static_cast<float>(Divisor))),
      slots_(new void*[static_cast<size_t>(Capacity)]) {}

// The caller holds lock_, which orders the slots and positions. The count is atomic just so that
// Count() can read it without the lock, and relaxed order is enough for that.
int32_t TZxBufferPtr::StoreLocked(void* const* Items, int32_t N) noexcept {
  int32_t count = count_.load(std::memory_order_relaxed);
  int32_t stored = 0;
  while (stored < N && count < capacity_) {
    slots_[write_pos_] = Items[stored++];
    if (++write_pos_ >= capacity_) write_pos_ = 0;
    ++count;
  }
  count_.store(count, std::memory_order_relaxed);
  return stored;
}

void TZxBufferPtr::CallHandler(const std::function<void()>& Handler) {
  // A copy taken under the lock, so the owner may replace the handler while
  // another thread is about to call it.
  std::function<void()> handler;
  {
    std::lock_guard lock(lock_);
    handler = Handler;
  }
  // Called unlocked because std::mutex is not recursive: a handler that pushes to or pops from
  // this ring would otherwise block on itself.
  if (handler) handler();
}

// Call it after the new count is stored, with the count from before. It reports the crossing, not
// the level: with a high mark of 8, 7 to 8 is true and 8 to 9 is false.
bool TZxBufferPtr::HighCrossedLocked(int32_t OldCount) const noexcept {
  return OldCount < high_mark_ && count_.load(std::memory_order_relaxed) >= high_mark_;
}

void TZxBufferPtr::Push(void* Item) {
  bool crossed = false;
  {
    std::lock_guard lock(lock_);
    int32_t old = count_.load(std::memory_order_relaxed);
    // Checked before storing, so the single store below cannot fall short.
    if (old >= capacity_) throw EPtrBufferErrorOverflow();
    StoreLocked(&Item, 1);
    crossed = HighCrossedLocked(old);
  }
  // The pointer is already in the ring, so an exception from the handler reaches the caller of a
  // push that took place.
  if (crossed) CallHandler(on_high_mark_);
}

int32_t TZxBufferPtr::PushMany(void* const* Items, int32_t N) {
  bool crossed = false;
  int32_t stored;
  {
    std::lock_guard lock(lock_);
    int32_t old = count_.load(std::memory_order_relaxed);
    if (old >= capacity_ || N <= 0) return 0;
    stored = StoreLocked(Items, N);
    crossed = HighCrossedLocked(old);
  }
  if (crossed) CallHandler(on_high_mark_);
  return stored;
}

int32_t TZxBufferPtr::PopMany(void** Items, int32_t N) {
  bool crossed = false;
  int32_t taken = 0;
  {
    std::lock_guard lock(lock_);
    const int32_t old = count_.load(std::memory_order_relaxed);
    if (old < 1) return 0;
    int32_t count = old;
    while (taken < N && count > 0) {
      Items[taken++] = slots_[read_pos_];
      if (++read_pos_ >= capacity_) read_pos_ = 0;
      --count;
    }
    count_.store(count, std::memory_order_relaxed);
    // Mirror of the high mark: with a low mark of 2, falling from 3 to 1 reports once, and going
    // on from 2 to 0 does not.
    crossed = old > low_mark_ && count <= low_mark_;
  }
  if (crossed) CallHandler(on_low_mark_);
  return taken;
}

int32_t TZxBufferPtr::MoveFrom(TZxBufferPtr& Source) {
  // Popping from itself would lock the same mutex twice.
  if (&Source == this) return 0;
  bool crossed = false;
  int32_t moved = 0;
  {
    // Held for the whole move, including the pops from Source. Source's low-mark handler therefore
    // runs under this lock and must not use this ring, and two threads must not move two rings
    // into each other at the same time.
    std::lock_guard lock(lock_);
    const int32_t old = count_.load(std::memory_order_relaxed);
    void* batch[512];
    for (;;) {
      // The room is measured before popping and cannot shrink under the lock, so every popped
      // pointer finds a slot. A room of 700 is filled by batches of 512 and 188 when Source holds
      // enough.
      int32_t room = capacity_ - count_.load(std::memory_order_relaxed);
      if (room <= 0) break;
      int32_t got = Source.PopMany(batch, std::min(room, 512));
      if (got == 0) break;
      moved += StoreLocked(batch, got);
    }
    crossed = HighCrossedLocked(old);
  }
  if (crossed) CallHandler(on_high_mark_);
  return moved;
}

// The pointers are forgotten, not released; whoever clears the ring must still account for the
// buffers.
void TZxBufferPtr::Clear() {
  std::lock_guard lock(lock_);
  count_.store(0, std::memory_order_relaxed);
  write_pos_ = 0;
  read_pos_ = 0;
}

void TZxBufferPtr::SetOnLowMark(std::function<void()> Handler) {
  std::lock_guard lock(lock_);
  on_low_mark_ = std::move(Handler);
}

void TZxBufferPtr::SetOnHighMark(std::function<void()> Handler) {
  std::lock_guard lock(lock_);
  on_high_mark_ = std::move(Handler);
}

// ---------------------------------------------------------------------------

TZxPoolBuffers::TZxPoolBuffers(int32_t BufferSize, int32_t BufferCount)
    : buffer_count_(BufferCount),
      buffer_size_(static_cast<int32_t>((static_cast<int64_t>(std::max(BufferSize, 0)) + 7) & ~int64_t{7})),
      free_list_(BufferCount, 4) {
  // The free list was built before this body and has refused a count below 1, so the conversion to
  // size_t is sound. Buffer sizes are already rounded here, 100 to 104 for example.
  const size_t bytes = static_cast<size_t>(buffer_count_) * static_cast<size_t>(buffer_size_);
  block_.reset(new uint8_t[bytes]);
  std::memset(block_.get(), 0xFF, bytes);
  FillFreeList();
}

void TZxPoolBuffers::FillFreeList() {
  // Emptying first makes room for all buffers, as the ring's capacity is the buffer count. 300
  // buffers go in as batches of 256 and 44.
  free_list_.Clear();
  void* batch[256];
  for (int32_t first = 0; first < buffer_count_; first += 256) {
    const int32_t n = std::min(256, buffer_count_ - first);
    for (int32_t i = 0; i < n; ++i) batch[i] = Buffer(first + i);
    if (free_list_.PushMany(batch, n) != n) throw EPoolBufferException("pool of buffers is overflow");
  }
}

// Owns is not consulted, and the ring refuses a pointer only when full. Callers must return a
// buffer once, and to the pool it came from.
void TZxPoolBuffers::ReleaseBuffer(void* Buffer) { free_list_.Push(Buffer); }

// Compares addresses as integers, since ordering pointers of unrelated blocks is not defined. With
// 3 buffers of 104 bytes, offset 208 passes, while 210 (inside a buffer) and 312 (the end) fail.
// The size test also prevents a division by zero.
bool TZxPoolBuffers::Owns(const void* Buffer) const noexcept {
  const auto p = reinterpret_cast<uintptr_t>(Buffer);
  const auto base = reinterpret_cast<uintptr_t>(block_.get());
  const uintptr_t span = static_cast<uintptr_t>(buffer_count_) * static_cast<uintptr_t>(buffer_size_);
  return buffer_size_ > 0 && p >= base && p - base < span && (p - base) % static_cast<uintptr_t>(buffer_size_) == 0;
}

// ---------------------------------------------------------------------------

TPoolBuffer& TPoolBuffer::operator=(TPoolBuffer&& Other) {
  if (this != &Other) {
    // Must precede the change of pool_, because the old buffer belongs to the old pool. If it
    // throws, Other still owns its buffer.
    Reset();
    pool_ = Other.pool_;
    data_ = std::exchange(Other.data_, nullptr);
  }
  return *this;
}

TPoolBuffer::~TPoolBuffer() {
  // A destructor cannot report a failure: a surplus buffer (two holders had
  // it) is one the full pool already has, and a throwing mark handler runs
  // only after the buffer is back.
  try {
    Reset();
  } catch (...) {
  }
}

TPoolBuffer TPoolBuffer::Take(TZxPoolBuffers& Pool) {
  void* buffer;
  if (Pool.FreeList().PopMany(&buffer, 1) != 1) return {};
  return TPoolBuffer(Pool, buffer);
}

void TPoolBuffer::Reset() {
  // The handle is emptied before the release, so a release that throws is not repeated by the
  // destructor.
  if (void* buffer = std::exchange(data_, nullptr)) pool_->ReleaseBuffer(buffer);
}

// ---------------------------------------------------------------------------

TZxPoolFifo::~TZxPoolFifo() {
  // Every buffer is given back before a failure is raised, and a destructor
  // cannot report it (see ~TPoolBuffer).
  try {
    // Done here and not left to the base class: once this destructor has ended, a virtual call no
    // longer reaches this class's FreeItem.
    ClearQueue();
  } catch (...) {
  }
}

void TZxPoolFifo::FreeItem(void* Item) { pool_.ReleaseBuffer(Item); }

void TZxPoolFifo::PushBuffer(TPoolBuffer Buffer) {
  if (!Buffer) return;
  if (Buffer.Pool() != &pool_) throw EPoolBufferException("buffer of another pool");
  PushItem(Buffer.Data());
  // Detached only after the push succeeded. If PushItem throws, the handle still owns the buffer
  // and its destructor gives it back.
  Buffer.Detach();
}

TPoolBuffer TZxPoolFifo::PopBuffer() {
  void* item;
  if (!PopItem(item)) return {};
  return TPoolBuffer(pool_, item);
}
