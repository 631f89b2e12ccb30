/*
 * Runs the locked queues under real contention and checks that no item is lost, doubled or
 * reordered. In the first test each item encodes its producer and sequence number, consumers log
 * what they receive, disposals are counted, and the totals are compared once all threads are
 * joined. The second test sends strings from one thread to another and compares each with the text
 * expected at its position.
 */
#include "base/fifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Items carry (producer << 24) | sequence, never 0.
constexpr int kProducers = 3;
constexpr int kConsumers = 2;
constexpr intptr_t kPerProducer = 20000;

// Adding 1 keeps the first item of producer 0 from being null; producer 2 with seq 5 becomes
// 0x2000006. The sequence has only the low 24 bits, so kPerProducer must stay below 0xFFFFFF.
void* Encode(int producer, intptr_t seq) { return reinterpret_cast<void*>((intptr_t{producer} << 24) | (seq + 1)); }
int ProducerOf(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p) >> 24); }
intptr_t SeqOf(void* p) { return (reinterpret_cast<intptr_t>(p) & 0xFFFFFF) - 1; }

// Counts disposed items per producer, under the queue's lock.
class CountingFifo : public TFifoThreadSafe {
 public:
  CountingFifo() : TFifoThreadSafe(16) {}
  // Clearing has to happen here: once this destructor has finished, virtual calls no longer reach
  // the FreeItem below and leftovers would go uncounted.
  ~CountingFifo() override { ClearQueue(); }
  std::atomic<int64_t> freed{0};

 protected:
  void FreeItem(void*) override { freed.fetch_add(1, std::memory_order_relaxed); }
};

struct ConsumerLog {
  // Starting at -1 lets sequence 0 count as newer than anything seen.
  std::vector<intptr_t> last_seq = std::vector<intptr_t>(kProducers, -1);
  int64_t received = 0;
  bool in_order = true;

  void Take(void* item) {
    const int p = ProducerOf(item);
    const intptr_t seq = SeqOf(item);
    // Gaps are fine, since the other consumer or the trimmer may have taken the items between; an
    // equal or lower number means a duplicate or a reordering.
    if (seq <= last_seq[static_cast<size_t>(p)]) in_order = false;
    last_seq[static_cast<size_t>(p)] = seq;
    ++received;
  }
};

// Producers push single items and batches (small blocks force many chunk
// allocations and frees), consumers pop single items and batches, and a
// trimmer bounds the queue meanwhile. Every item is either received exactly
// once or disposed of exactly once, and each consumer sees every producer's
// items in push order.
TEST(FifoThreadSafeMt, ProducersConsumersAndTrimmerKeepEveryItemAccounted) {
  CountingFifo q;
  std::atomic<int> producers_left{kProducers};
  std::atomic<bool> stop_trimmer{false};
  // Sized before the threads start, so each consumer can write to its own element without a lock.
  std::vector<ConsumerLog> logs(kConsumers);
  std::vector<std::thread> threads;
  // A broken queue may never look empty: give up then instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      void* batch[7];
      intptr_t seq = 0;
      while (seq < kPerProducer) {
        // Mixes both push calls: item 0 goes alone, then 1 to 7 and 8 to 14 as batches, then 15
        // alone.
        if (seq % 3 == 0) {
          q.PushItem(Encode(p, seq++));
        } else {
          int n = 0;
          while (n < 7 && seq < kPerProducer) batch[n++] = Encode(p, seq++);
          q.PushItems(batch, n);
        }
      }
      producers_left.fetch_sub(1);
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, c] {
      ConsumerLog& log = logs[static_cast<size_t>(c)];
      void* batch[10];
      for (;;) {
        const bool producers_done = producers_left.load() == 0;
        int got = 0;
        if (c == 0) {
          void* item;
          if (q.PopItem(item)) {
            log.Take(item);
            got = 1;
          }
        } else {
          got = q.PopItems(batch, 10);
          for (int i = 0; i < got; ++i) log.Take(batch[i]);
        }
        if (got == 0) {
          // The producer count was read before the pop and Count is read after it, so if both are
          // zero, nothing is queued and nothing more can arrive.
          if (producers_done && q.Count() == 0) break;
          if (std::chrono::steady_clock::now() > deadline) break;
          std::this_thread::yield();
        }
      }
    });
  }
  std::thread trimmer([&] {
    while (!stop_trimmer.load()) {
      q.TrimQueue(2000);
      q.DropOldest(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  for (auto& t : threads) t.join();
  // The trimmer stops only after the consumers are done, and is joined before freed is read, so
  // the total is final.
  stop_trimmer = true;
  trimmer.join();

  int64_t received = 0;
  for (const auto& log : logs) {
    EXPECT_TRUE(log.in_order);
    received += log.received;
  }
  EXPECT_EQ(q.Count(), 0);
  EXPECT_EQ(received + q.freed.load(), int64_t{kProducers} * kPerProducer);
}

TEST(FifoStringThreadSafeUMt, OneProducerOneConsumerKeepOrderAndText) {
  constexpr int kCount = 20000;
  TFifoStringThreadSafeU q(32);
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      std::u16string s;
      for (char ch : std::to_string(i)) s.push_back(static_cast<char16_t>(ch));
      // Every hundredth text is empty, so the return value of PopText must tell an empty string
      // from an empty queue.
      q.PushText(i % 100 == 0 ? std::u16string() : s);
    }
  });
  int next = 0;
  bool ok = true;
  std::u16string s;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (next < kCount && std::chrono::steady_clock::now() < deadline) {
    if (!q.PopText(s)) {
      std::this_thread::yield();
      continue;
    }
    std::u16string want;
    if (next % 100 != 0) {
      for (char ch : std::to_string(next)) want.push_back(static_cast<char16_t>(ch));
    }
    ok = ok && s == want;
    ++next;
  }
  producer.join();
  EXPECT_EQ(next, kCount);
  EXPECT_TRUE(ok);
}

}  // namespace
