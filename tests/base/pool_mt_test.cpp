#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kFrames = 20000;
const auto kTimeLimit = std::chrono::seconds(60);

// A frame fills its buffer with the low byte of its sequence number after
// the number itself, so a buffer written by two holders at once shows.
void WriteFrame(uint8_t* data, int32_t size, int64_t seq) {
  std::memcpy(data, &seq, sizeof seq);
  std::memset(data + sizeof seq, static_cast<int>(seq & 0xFF), static_cast<size_t>(size) - sizeof seq);
}

bool ReadFrame(const uint8_t* data, int32_t size, int64_t& seq) {
  std::memcpy(&seq, data, sizeof seq);
  for (int32_t i = sizeof seq; i < size; ++i) {
    if (data[i] != static_cast<uint8_t>(seq & 0xFF)) return false;
  }
  return true;
}

class CountingPoolFifo : public TZxPoolFifo {
 public:
  using TZxPoolFifo::TZxPoolFifo;
  ~CountingPoolFifo() override { ClearQueue(); }
  std::atomic<int64_t> dropped{0};

 protected:
  void FreeItem(void* item) override {
    TZxPoolFifo::FreeItem(item);
    dropped.fetch_add(1, std::memory_order_relaxed);
  }
};

// The producer takes buffers from a small pool and queues them, bounding the
// queue by trimming as the capture side does; the consumer checks and drops
// each buffer by letting its handle go. Every frame arrives intact and in
// order or is trimmed, and every buffer is back in the pool at the end.
TEST(PoolMt, PoolFifoProducerConsumerReturnsEveryBuffer) {
  TZxPoolBuffers pool(100, 64);
  {
    CountingPoolFifo fifo(pool, 16);
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    std::atomic<bool> producer_done{false};
    std::thread producer([&] {
      for (int64_t seq = 0; seq < kFrames && std::chrono::steady_clock::now() < deadline;) {
        TPoolBuffer buffer = TPoolBuffer::Take(pool);
        if (!buffer) {
          std::this_thread::yield();
          continue;
        }
        WriteFrame(buffer.Data(), buffer.Size(), seq++);
        fifo.PushBuffer(std::move(buffer));
        if (seq % 16 == 0) fifo.TrimQueue(40);
      }
      producer_done = true;
    });

    int64_t received = 0, last = -1;
    bool intact = true, in_order = true;
    for (;;) {
      const bool done = producer_done.load();
      TPoolBuffer buffer = fifo.PopBuffer();
      if (!buffer) {
        if (done) break;
        std::this_thread::yield();
        continue;
      }
      int64_t seq = -1;
      const bool ok = ReadFrame(buffer.Data(), buffer.Size(), seq) && pool.Owns(buffer.Data());
      intact = intact && ok;
      in_order = in_order && seq > last;
      last = seq;
      ++received;
    }
    producer.join();
    EXPECT_TRUE(intact);
    EXPECT_TRUE(in_order);
    EXPECT_EQ(received + fifo.dropped.load(), kFrames);
  }
  EXPECT_EQ(pool.FreeList().Count(), pool.BufferCount());
}

// Flow control through the marks of a 75-slot ring (19 and 56), as the sound
// reader does: the high-mark handler (on the producer's thread) stops the
// producer, the low-mark handler (on the consumer's thread) lets it go on.
// The consumer drains through a second ring with MoveFrom, and a third thread
// keeps replacing the pool's own mark handlers meanwhile.
TEST(PoolMt, RingMarksThrottleTheProducerAndBuffersComeBack) {
  TZxPoolBuffers pool(64, 200);
  TZxBufferPtr frames(75, 4), local(32, 4);
  ASSERT_EQ(frames.LowMark(), 19);
  ASSERT_EQ(frames.HighMark(), 56);
  std::atomic<bool> full{false};
  std::atomic<int> highs{0}, lows{0}, max_seen{0};
  frames.SetOnHighMark([&] {
    ++highs;
    full = true;
  });
  frames.SetOnLowMark([&] {
    ++lows;
    full = false;
  });

  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  std::atomic<bool> producer_done{false}, stop_swapper{false};
  std::thread producer([&] {
    void* batch[8];
    int pending = 0, offset = 0;
    int64_t seq = 0;
    while ((seq < kFrames || pending > 0) && std::chrono::steady_clock::now() < deadline) {
      // The high-mark handler runs after the ring's lock is released, so the
      // consumer may already have drained past the low mark before it runs.
      if (full.load() && frames.Count() > frames.LowMark()) {
        std::this_thread::yield();
        continue;
      }
      if (pending == 0) {
        pending = pool.FreeList().PopMany(batch, static_cast<int32_t>(std::min<int64_t>(8, kFrames - seq)));
        offset = 0;
        for (int i = 0; i < pending; ++i) WriteFrame(static_cast<uint8_t*>(batch[i]), pool.BufferSize(), seq++);
        if (pending == 0) {
          std::this_thread::yield();
          continue;
        }
      }
      const int stored = frames.PushMany(batch + offset, pending);
      offset += stored;
      pending -= stored;
      int count = frames.Count(), seen = max_seen.load();
      while (count > seen && !max_seen.compare_exchange_weak(seen, count)) {
      }
    }
    producer_done = true;
  });
  std::atomic<int> calls{0};  // outlives every copy of the handlers
  std::thread swapper([&] {
    for (int i = 0; !stop_swapper.load(); ++i) {
      pool.SetOnLowMark([&calls] { ++calls; });
      pool.SetOnHighMark(i % 2 ? std::function<void()>() : [&calls] { ++calls; });
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    pool.SetOnLowMark(nullptr);
    pool.SetOnHighMark(nullptr);
  });

  int64_t received = 0, last = -1;
  bool intact = true, in_order = true;
  void* out[5];
  for (;;) {
    const bool done = producer_done.load();
    local.MoveFrom(frames);
    const int got = local.PopMany(out, 5);
    for (int i = 0; i < got; ++i) {
      int64_t seq = -1;
      const bool ok = ReadFrame(static_cast<uint8_t*>(out[i]), pool.BufferSize(), seq);
      intact = intact && ok;
      in_order = in_order && seq > last;
      last = seq;
      pool.ReleaseBuffer(out[i]);
      ++received;
    }
    if (got == 0) {
      if (done && frames.Count() == 0) break;
      std::this_thread::yield();
    }
  }
  producer.join();
  stop_swapper = true;
  swapper.join();

  EXPECT_EQ(received, kFrames);
  EXPECT_TRUE(intact);
  EXPECT_TRUE(in_order);
  EXPECT_GE(highs.load(), 1);
  EXPECT_GE(lows.load(), 1);
  EXPECT_LE(max_seen.load(), 75);
  EXPECT_EQ(pool.FreeList().Count(), pool.BufferCount());
}

}  // namespace
