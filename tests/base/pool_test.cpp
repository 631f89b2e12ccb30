#include "base/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t V(void* p) { return reinterpret_cast<intptr_t>(p); }

// Counts handler calls and the ring's count at each call.
struct MarkLog {
  std::vector<int32_t> low, high;
  void Attach(TZxBufferPtr& ring) {
    ring.SetOnLowMark([this, &ring] { low.push_back(ring.Count()); });
    ring.SetOnHighMark([this, &ring] { high.push_back(ring.Count()); });
  }
};

TEST(BufferPtr, MarksAreNearestIntegersWithHalvesToEven) {
  struct Case {
    int32_t capacity, divisor, low, high;
  } cases[] = {
      {100, 4, 25, 75}, {75, 4, 19, 56}, {750, 4, 188, 562}, {1, 4, 0, 1}, {2, 4, 0, 2}, {10, 1, 10, 0}, {6, 4, 2, 4},
  };
  for (const auto& c : cases) {
    TZxBufferPtr ring(c.capacity, c.divisor);
    EXPECT_EQ(ring.LowMark(), c.low) << c.capacity << "/" << c.divisor;
    EXPECT_EQ(ring.HighMark(), c.high) << c.capacity << "/" << c.divisor;
  }
}

TEST(BufferPtr, CapacityBelowOneIsRefused) {
  for (int32_t capacity : {0, -1}) {
    try {
      TZxBufferPtr ring(capacity, 4);
      ADD_FAILURE() << capacity;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Capacity can not be 0");
    }
  }
  EXPECT_THROW(TZxPoolBuffers(64, 0), Exception);
}

// Pushing one at a time to capacity fires the high mark once, at the push that
// reaches it; popping one at a time to empty fires the low mark once, at the
// pop that reaches it.
TEST(BufferPtr, EachMarkFiresOnceWhereTheCountCrossesIt) {
  struct Case {
    int32_t capacity, low, high;
  } cases[] = {{100, 25, 75}, {75, 19, 56}, {750, 188, 562}};
  for (const auto& c : cases) {
    TZxBufferPtr ring(c.capacity, 4);
    MarkLog log;
    log.Attach(ring);
    for (int32_t i = 0; i < c.capacity; ++i) ring.Push(P(i));
    EXPECT_EQ(log.high, std::vector<int32_t>{c.high}) << c.capacity;
    EXPECT_TRUE(log.low.empty());
    void* item;
    for (int32_t i = 0; i < c.capacity; ++i) {
      ASSERT_EQ(ring.PopMany(&item, 1), 1);
      EXPECT_EQ(V(item), i);
    }
    EXPECT_EQ(log.low, std::vector<int32_t>{c.low}) << c.capacity;
    EXPECT_EQ(log.high.size(), 1u);
  }
}

TEST(BufferPtr, BatchesFireOnceAndOnlyOnACrossing) {
  TZxBufferPtr ring(100, 4);
  MarkLog log;
  log.Attach(ring);
  std::vector<void*> items(100);
  EXPECT_EQ(ring.PushMany(items.data(), 80), 80);  // 0 -> 80 crosses 75
  EXPECT_EQ(ring.PushMany(items.data(), 5), 5);    // already above
  EXPECT_EQ(log.high, std::vector<int32_t>{80});
  EXPECT_EQ(ring.PopMany(items.data(), 70), 70);   // 85 -> 15 crosses 25
  EXPECT_EQ(ring.PopMany(items.data(), 5), 5);     // already below
  EXPECT_EQ(log.low, std::vector<int32_t>{15});
  EXPECT_EQ(ring.PushMany(items.data(), 65), 65);  // 10 -> 75 reaches the mark again
  EXPECT_EQ(log.high.size(), 2u);
}

TEST(BufferPtr, FullAndEmptyRings) {
  TZxBufferPtr ring(10, 4);
  MarkLog log;
  log.Attach(ring);
  void* buf[16];
  EXPECT_EQ(ring.PopMany(buf, 16), 0);
  for (int i = 0; i < 7; ++i) ring.Push(P(i));
  for (int i = 0; i < 10; ++i) buf[i] = P(100 + i);
  EXPECT_EQ(ring.PushMany(buf, 10), 3);  // 3 free slots
  EXPECT_EQ(ring.Count(), 10);
  const size_t highs = log.high.size();
  EXPECT_EQ(ring.PushMany(buf, 10), 0);
  try {
    ring.Push(P(1));
    ADD_FAILURE();
  } catch (const EPtrBufferError& e) {
    EXPECT_NE(dynamic_cast<const EPtrBufferErrorOverflow*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "pointer buffer overflow");
  }
  EXPECT_EQ(ring.Count(), 10);
  EXPECT_EQ(log.high.size(), highs);
  // Still in order and usable after the refused pushes, across the wrap.
  ASSERT_EQ(ring.PopMany(buf, 16), 10);
  EXPECT_EQ(V(buf[6]), 6);
  EXPECT_EQ(V(buf[7]), 100);
  EXPECT_EQ(V(buf[9]), 102);
  EXPECT_EQ(ring.PopMany(buf, 16), 0);
}

TEST(BufferPtr, ClearEmptiesWithoutHandlers) {
  TZxBufferPtr ring(8, 4);
  MarkLog log;
  for (int i = 0; i < 5; ++i) ring.Push(P(i));
  log.Attach(ring);
  ring.Clear();
  EXPECT_EQ(ring.Count(), 0);
  EXPECT_TRUE(log.low.empty());
  ring.Push(P(42));
  void* item;
  ASSERT_EQ(ring.PopMany(&item, 1), 1);
  EXPECT_EQ(V(item), 42);
}

TEST(BufferPtr, MoveFromFillsTheDestinationInOrder) {
  TZxBufferPtr source(2000, 4), dest(1000, 4);
  MarkLog source_log, dest_log;
  std::vector<void*> items(2000);
  for (intptr_t i = 0; i < 2000; ++i) items[static_cast<size_t>(i)] = P(i);
  ASSERT_EQ(source.PushMany(items.data(), 2000), 2000);
  source_log.Attach(source);
  dest_log.Attach(dest);
  EXPECT_EQ(dest.MoveFrom(source), 1000);
  EXPECT_EQ(dest.Count(), 1000);
  EXPECT_EQ(source.Count(), 1000);
  EXPECT_EQ(dest_log.high, std::vector<int32_t>{1000});
  EXPECT_TRUE(source_log.low.empty());  // 2000 -> 1000 stays above 500
  EXPECT_EQ(dest.MoveFrom(source), 0);  // full
  EXPECT_EQ(dest.MoveFrom(dest), 0);
  std::vector<void*> out(1000);
  ASSERT_EQ(dest.PopMany(out.data(), 1000), 1000);
  EXPECT_EQ(V(out[0]), 0);
  EXPECT_EQ(V(out[999]), 999);
  // Batches of 512: the source's low mark (500) is crossed by the first one.
  ASSERT_EQ(dest.MoveFrom(source), 1000);
  EXPECT_EQ(source_log.low, std::vector<int32_t>{488});
  ASSERT_EQ(dest.PopMany(out.data(), 1000), 1000);
  EXPECT_EQ(V(out[0]), 1000);
  EXPECT_EQ(V(out[999]), 1999);
}

TEST(BufferPtr, HandlerRunsOutsideTheLockAndMayUseTheRing) {
  TZxBufferPtr ring(8, 4);  // marks 2 and 6
  ring.SetOnHighMark([&ring] {
    void* drop[4];
    ring.PopMany(drop, 4);
  });
  for (int i = 0; i < 6; ++i) ring.Push(P(i));
  EXPECT_EQ(ring.Count(), 2);
}

TEST(PoolBuffers, BuffersStartFreeInAddressOrderFilledWithFF) {
  TZxPoolBuffers pool(1281, 600);  // more than one 256-buffer batch
  EXPECT_EQ(pool.BufferSize(), 1288);
  EXPECT_EQ(pool.BufferCount(), 600);
  EXPECT_EQ(pool.FreeList().Count(), 600);
  EXPECT_EQ(pool.FreeList().LowMark(), 150);
  EXPECT_EQ(pool.FreeList().HighMark(), 450);
  std::vector<void*> taken(600);
  ASSERT_EQ(pool.FreeList().PopMany(taken.data(), 600), 600);
  for (int32_t i = 0; i < 600; ++i) {
    ASSERT_EQ(taken[static_cast<size_t>(i)], pool.Buffer(i));
    ASSERT_EQ(static_cast<uint8_t*>(taken[static_cast<size_t>(i)]) - pool.Buffer(0), ptrdiff_t{1288} * i);
  }
  for (int32_t i = 0; i < 600 * 1288; ++i) ASSERT_EQ(pool.Buffer(0)[i], 0xFF) << i;
  for (void* b : taken) pool.ReleaseBuffer(b);
  EXPECT_EQ(pool.FreeList().Count(), 600);
  EXPECT_THROW(pool.ReleaseBuffer(taken[0]), EPtrBufferErrorOverflow);
}

TEST(PoolBuffers, SizesRoundUpToEightAndOwnershipIsByStride) {
  struct Case {
    int32_t requested, stride;
  } cases[] = {{1, 8}, {8, 8}, {9, 16}, {640, 640}, {1281, 1288}};
  for (const auto& c : cases) EXPECT_EQ(TZxPoolBuffers(c.requested, 2).BufferSize(), c.stride) << c.requested;

  TZxPoolBuffers pool(16, 4);
  EXPECT_TRUE(pool.Owns(pool.Buffer(0)));
  EXPECT_TRUE(pool.Owns(pool.Buffer(3)));
  EXPECT_FALSE(pool.Owns(pool.Buffer(0) + 1));
  EXPECT_FALSE(pool.Owns(pool.Buffer(4)));  // just past the block
  int local = 0;
  EXPECT_FALSE(pool.Owns(&local));
}

TEST(PoolBuffers, MarkHandlersAreThoseOfTheFreeList) {
  TZxPoolBuffers pool(8, 100);  // marks 25 and 75
  int low = 0, high = 0;
  pool.SetOnLowMark([&] { ++low; });
  pool.SetOnHighMark([&] { ++high; });
  std::vector<void*> taken(100);
  ASSERT_EQ(pool.FreeList().PopMany(taken.data(), 80), 80);
  EXPECT_EQ(low, 1);
  for (int i = 0; i < 80; ++i) pool.ReleaseBuffer(taken[static_cast<size_t>(i)]);
  EXPECT_EQ(high, 1);
}

TEST(PoolBuffer, HandleReturnsItsBufferOnEveryPath) {
  TZxPoolBuffers pool(64, 3);
  {
    TPoolBuffer a = TPoolBuffer::Take(pool);
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Data(), pool.Buffer(0));
    EXPECT_EQ(a.Size(), 64);
    TPoolBuffer b = std::move(a);  // moved-from gives nothing back
    EXPECT_FALSE(a);
    EXPECT_EQ(pool.FreeList().Count(), 2);
    TPoolBuffer c = TPoolBuffer::Take(pool);
    c = std::move(b);  // c's first buffer goes back
    EXPECT_EQ(pool.FreeList().Count(), 2);
    c.Reset();
    EXPECT_EQ(pool.FreeList().Count(), 3);
    c.Reset();  // empty: nothing
    EXPECT_EQ(pool.FreeList().Count(), 3);
  }
  EXPECT_EQ(pool.FreeList().Count(), 3);

  try {
    TPoolBuffer d = TPoolBuffer::Take(pool);
    throw std::runtime_error("work failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(pool.FreeList().Count(), 3);

  void* raw;
  {
    TPoolBuffer e = TPoolBuffer::Take(pool);
    raw = e.Detach();
  }
  EXPECT_EQ(pool.FreeList().Count(), 2);
  { TPoolBuffer adopted(pool, raw); }
  EXPECT_EQ(pool.FreeList().Count(), 3);

  std::vector<TPoolBuffer> all;
  for (int i = 0; i < 3; ++i) all.push_back(TPoolBuffer::Take(pool));
  EXPECT_FALSE(TPoolBuffer::Take(pool));  // none left
  all.clear();
  EXPECT_EQ(pool.FreeList().Count(), 3);
}

// A buffer given back to a pool that already has all of them means two
// holders had it: Reset raises the pool's overflow error, as ReleaseBuffer
// does, and a handle or pool FIFO that goes away with one does not end the
// program. The pool stays whole either way.
TEST(PoolBuffer, SurplusBufferRaisesOnResetAndIsDroppedOnDestruction) {
  TZxPoolBuffers pool(32, 4);
  TPoolBuffer twin(pool, pool.Buffer(2));  // Buffer 2 is also on the free list
  EXPECT_THROW(twin.Reset(), EPtrBufferErrorOverflow);
  EXPECT_FALSE(twin);
  EXPECT_EQ(pool.FreeList().Count(), 4);

  TPoolBuffer other = TPoolBuffer::Take(pool);
  TPoolBuffer held = TPoolBuffer::Take(pool);
  held.Reset();
  EXPECT_EQ(pool.FreeList().Count(), 3);
  { TPoolBuffer gone(pool, pool.Buffer(0)); }  // Buffer 0 is `other`'s; 3 -> 4
  { TPoolBuffer gone(pool, pool.Buffer(1)); }  // full: dropped, no crash
  EXPECT_EQ(pool.FreeList().Count(), 4);
  other.Detach();

  {
    TZxPoolFifo fifo(pool, 16);
    fifo.PushBuffer(TPoolBuffer::Take(pool));
    fifo.PushBuffer(TPoolBuffer(pool, pool.Buffer(3)));  // still free: a twin
    EXPECT_EQ(pool.FreeList().Count(), 3);
  }
  EXPECT_EQ(pool.FreeList().Count(), 4);

  // A throwing mark handler (high mark 3) does not escape a destructor either.
  pool.SetOnHighMark([] { throw std::runtime_error("handler failed"); });
  TPoolBuffer a = TPoolBuffer::Take(pool);
  TPoolBuffer b = TPoolBuffer::Take(pool);
  EXPECT_THROW(a.Reset(), std::runtime_error);  // 2 -> 3, the buffer is back
  EXPECT_EQ(pool.FreeList().Count(), 3);
  { TPoolBuffer c = TPoolBuffer::Take(pool); }  // 2 -> 3 again, from a destructor
  EXPECT_EQ(pool.FreeList().Count(), 3);
  b.Reset();
  EXPECT_EQ(pool.FreeList().Count(), 4);
}

TEST(PoolFifo, EveryDroppedOrLeftOverBufferGoesBackToThePool) {
  TZxPoolBuffers pool(32, 100);
  {
    TZxPoolFifo fifo(pool, 16);
    for (int i = 0; i < 90; ++i) fifo.PushBuffer(TPoolBuffer::Take(pool));
    EXPECT_EQ(pool.FreeList().Count(), 10);
    fifo.TrimQueue(80);
    EXPECT_EQ(pool.FreeList().Count(), 20);
    fifo.DropOldest(5);
    EXPECT_EQ(pool.FreeList().Count(), 25);
    {
      TPoolBuffer b = fifo.PopBuffer();
      EXPECT_EQ(b.Data(), pool.Buffer(15));  // oldest left after 15 dropped
    }
    EXPECT_EQ(pool.FreeList().Count(), 26);
    fifo.ClearQueue();
    EXPECT_EQ(pool.FreeList().Count(), 100);
    EXPECT_FALSE(fifo.PopBuffer());
    for (int i = 0; i < 40; ++i) fifo.PushBuffer(TPoolBuffer::Take(pool));
    fifo.PushBuffer(TPoolBuffer());  // empty handle: nothing queued
    EXPECT_EQ(fifo.Count(), 40);
  }
  EXPECT_EQ(pool.FreeList().Count(), 100);  // destruction gave back the 40
}

// A mark handler that throws while a pool FIFO drops a buffer runs after the
// buffer is back on the free list: the buffer must not stay queued as well,
// or it would have two owners.
TEST(PoolFifo, ThrowingMarkHandlerDuringATrimLeavesOneOwner) {
  TZxPoolBuffers pool(32, 4);  // high mark 3
  TZxPoolFifo fifo(pool, 16);
  fifo.PushBuffer(TPoolBuffer::Take(pool));
  fifo.PushBuffer(TPoolBuffer::Take(pool));
  pool.SetOnHighMark([] { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(fifo.TrimQueue(0), std::runtime_error);  // 2 -> 3 free
  EXPECT_EQ(pool.FreeList().Count(), 3);
  EXPECT_EQ(fifo.Count(), 1);
  pool.SetOnHighMark(nullptr);
  fifo.ClearQueue();
  EXPECT_EQ(pool.FreeList().Count(), 4);
}

TEST(PoolFifo, BufferOfAnotherPoolIsRefusedAndGoesHome) {
  TZxPoolBuffers pool(32, 4), other(32, 4);
  TZxPoolFifo fifo(pool, 16);
  EXPECT_THROW(fifo.PushBuffer(TPoolBuffer::Take(other)), EPoolBufferException);
  EXPECT_EQ(fifo.Count(), 0);
  EXPECT_EQ(other.FreeList().Count(), 4);
}

}  // namespace
