// Cost per item of the thread-safe FIFO and of taking and returning pool
// buffers, each next to a std::mutex + std::deque doing the same work.
//
// PushPop: every thread pushes one item and pops one (Threads(2): the two
// contend for the same queue). ProducerConsumer: thread 0 pushes, thread 1
// pops. TakeReturn: every thread takes one buffer and gives it back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "base/fifo.h"
#include "base/pool.h"

namespace {

class MutexDeque {
 public:
  void Push(void* item) {
    std::lock_guard lock(lock_);
    items_.push_back(item);
  }
  bool Pop(void*& item) {
    std::lock_guard lock(lock_);
    if (items_.empty()) return false;
    item = items_.front();
    items_.pop_front();
    return true;
  }

 private:
  std::mutex lock_;
  std::deque<void*> items_;
};

TFifoThreadSafe fifo(64);
MutexDeque deque_queue;

void* Item(int64_t i) { return reinterpret_cast<void*>(static_cast<intptr_t>(i + 1)); }

void BM_Fifo_PushPop(benchmark::State& state) {
  int64_t i = 0;
  void* item;
  for (auto _ : state) {
    fifo.PushItem(Item(i++));
    while (!fifo.PopItem(item)) {
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Deque_PushPop(benchmark::State& state) {
  int64_t i = 0;
  void* item;
  for (auto _ : state) {
    deque_queue.Push(Item(i++));
    while (!deque_queue.Pop(item)) {
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetItemsProcessed(state.iterations());
}

// Both threads run the same number of iterations, so the consumer ends with
// the queue empty.
template <class Push, class Pop>
void ProducerConsumer(benchmark::State& state, Push push, Pop pop) {
  int64_t i = 0;
  void* item;
  if (state.thread_index() == 0) {
    for (auto _ : state) push(Item(i++));
  } else {
    for (auto _ : state) {
      while (!pop(item)) std::this_thread::yield();
      benchmark::DoNotOptimize(item);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Fifo_ProducerConsumer(benchmark::State& state) {
  ProducerConsumer(
      state, [](void* p) { fifo.PushItem(p); }, [](void*& p) { return fifo.PopItem(p); });
}

void BM_Deque_ProducerConsumer(benchmark::State& state) {
  ProducerConsumer(
      state, [](void* p) { deque_queue.Push(p); }, [](void*& p) { return deque_queue.Pop(p); });
}

// 1281-byte buffers, as the main pool uses.
TZxPoolBuffers pool(1281, 750);
struct DequeFreeList : MutexDeque {
  DequeFreeList() {
    for (int32_t i = 0; i < 750; ++i) Push(pool.Buffer(i));
  }
} deque_free_list;

void BM_Pool_TakeReturn(benchmark::State& state) {
  void* buffer;
  for (auto _ : state) {
    while (pool.FreeList().PopMany(&buffer, 1) != 1) {
    }
    benchmark::DoNotOptimize(buffer);
    pool.ReleaseBuffer(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PoolHandle_TakeReturn(benchmark::State& state) {
  for (auto _ : state) {
    TPoolBuffer buffer = TPoolBuffer::Take(pool);
    benchmark::DoNotOptimize(buffer.Data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Deque_TakeReturn(benchmark::State& state) {
  void* buffer;
  for (auto _ : state) {
    while (!deque_free_list.Pop(buffer)) {
    }
    benchmark::DoNotOptimize(buffer);
    deque_free_list.Push(buffer);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Fifo_PushPop)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Deque_PushPop)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Fifo_ProducerConsumer)->Threads(2)->UseRealTime();
BENCHMARK(BM_Deque_ProducerConsumer)->Threads(2)->UseRealTime();
BENCHMARK(BM_Pool_TakeReturn)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_PoolHandle_TakeReturn)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_Deque_TakeReturn)->Threads(1)->Threads(2)->UseRealTime();
