#include "base/fifo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t V(void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> Range(intptr_t from, intptr_t to) {  // [from, to)
  std::vector<intptr_t> r;
  for (intptr_t i = from; i < to; ++i) r.push_back(i);
  return r;
}

// Records every item the queue disposes of; the derived destructor clears so
// the recording disposal also runs for what is still queued at destruction.
class RecordingFifo : public TFifoThreadSafe {
 public:
  explicit RecordingFifo(std::vector<intptr_t>& freed, int32_t block = 16) : TFifoThreadSafe(block), freed_(freed) {}
  ~RecordingFifo() override { ClearQueue(); }
  intptr_t throw_on = -1;

 protected:
  void FreeItem(void* item) override {
    if (V(item) == throw_on) throw std::runtime_error("dispose failed");
    freed_.push_back(V(item));
  }

 private:
  std::vector<intptr_t>& freed_;
};

class RecordingUnSafe : public TFifoThreadUnSafe {
 public:
  RecordingUnSafe(std::vector<intptr_t>& freed, int32_t block) : TFifoThreadUnSafe(block), freed_(freed) {}
  ~RecordingUnSafe() override { ClearQueue(); }

 protected:
  void FreeItem(void* item) override { freed_.push_back(V(item)); }

 private:
  std::vector<intptr_t>& freed_;
};

void PushRange(TFifoThreadSafe& q, intptr_t from, intptr_t to) {
  for (intptr_t i = from; i < to; ++i) q.PushItem(P(i));
}

// Pops with PopItems(N) once and returns the values.
std::vector<intptr_t> PopBatch(TFifoThreadSafe& q, int32_t n) {
  std::vector<void*> buf(static_cast<size_t>(n));
  int32_t got = q.PopItems(buf.data(), n);
  std::vector<intptr_t> r;
  for (int32_t i = 0; i < got; ++i) r.push_back(V(buf[static_cast<size_t>(i)]));
  return r;
}

TEST(FifoThreadSafe, BlockSizeIsClampedTo16Through4096) {
  struct Case {
    int32_t requested, safe, unsafe;
  } cases[] = {{0, 16, 16}, {15, 16, 16}, {-7, 16, 16}, {16, 16, 16}, {100, 100, 100}, {4096, 4096, 4096}, {5000, 4096, 5000}};
  for (const auto& c : cases) {
    TFifoThreadSafe safe(c.requested);
    TFifoThreadUnSafe unsafe(c.requested);
    EXPECT_EQ(safe.BlockSize(), c.safe) << c.requested;
    EXPECT_EQ(unsafe.BlockSize(), c.unsafe) << c.requested;
  }
}

TEST(FifoThreadSafe, PopItemsStopsAtTheHeadChunkAndKeepsPushOrder) {
  TFifoThreadSafe q(16);
  PushRange(q, 0, 17);  // second chunk holds item 16
  EXPECT_EQ(q.Count(), 17);
  EXPECT_EQ(PopBatch(q, 100), Range(0, 16));
  EXPECT_EQ(PopBatch(q, 100), Range(16, 17));
  EXPECT_EQ(PopBatch(q, 100), std::vector<intptr_t>{});
  EXPECT_EQ(q.Count(), 0);
  // Back to one chunk: a full chunk's worth comes out in one call.
  PushRange(q, 100, 116);
  EXPECT_EQ(PopBatch(q, 100), Range(100, 116));
}

TEST(FifoThreadSafe, TailChunkIsReusedAsARingBeforeANewChunk) {
  TFifoThreadSafe q(16);
  PushRange(q, 0, 10);
  for (intptr_t i = 0; i < 5; ++i) {
    void* item = nullptr;
    ASSERT_TRUE(q.PopItem(item));
    EXPECT_EQ(V(item), i);
  }
  PushRange(q, 10, 21);  // 16 items, wrapped inside the one chunk
  EXPECT_EQ(PopBatch(q, 100), Range(5, 21));
}

TEST(FifoThreadSafe, EmptyPopsAndNonPositiveCounts) {
  TFifoThreadSafe q(16);
  void* item = P(77);
  EXPECT_FALSE(q.PopItem(item));
  EXPECT_EQ(V(item), 77);
  void* buf[4] = {};
  EXPECT_EQ(q.PopItems(buf, 4), 0);
  q.PushItems(buf, 0);
  q.PushItems(buf, -3);
  EXPECT_EQ(q.Count(), 0);
  q.PushItem(P(1));
  EXPECT_EQ(q.PopItems(buf, 0), 0);
  EXPECT_EQ(q.PopItems(buf, -1), 0);
  EXPECT_EQ(q.Count(), 1);
}

TEST(FifoThreadSafe, PushItemsAppendsInOrderAcrossChunks) {
  TFifoThreadSafe q(16);
  std::vector<void*> items;
  for (intptr_t i = 0; i < 40; ++i) items.push_back(P(i));
  q.PushItem(P(-1));
  q.PushItems(items.data(), 40);
  EXPECT_EQ(q.Count(), 41);
  std::vector<intptr_t> all;
  for (auto part = PopBatch(q, 7); !part.empty(); part = PopBatch(q, 7)) all.insert(all.end(), part.begin(), part.end());
  EXPECT_EQ(all, Range(-1, 40));
}

TEST(FifoThreadSafe, TrimAndDropDisposeOfTheOldestItems) {
  struct Case {
    const char* name;
    int pushed;
    bool trim;  // TrimQueue(arg) or DropOldest(arg)
    int arg;
    int freed;  // items 0..freed-1 disposed of, the rest stay in order
  } cases[] = {
      {"trim above count", 10, true, 10, 0},   {"trim below count", 10, true, 4, 6},
      {"trim to zero", 10, true, 0, 10},       {"trim across chunks", 40, true, 5, 35},
      {"trim negative", 20, true, -1, 20},     {"drop some", 40, false, 3, 3},
      {"drop across chunks", 40, false, 20, 20}, {"drop more than held", 40, false, 100, 40},
      {"drop none", 5, false, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<intptr_t> freed;
    RecordingFifo q(freed);
    PushRange(q, 0, c.pushed);
    if (c.trim) {
      EXPECT_EQ(q.TrimQueue(c.arg), c.freed) << c.name;
    } else {
      q.DropOldest(c.arg);
    }
    EXPECT_EQ(freed, Range(0, c.freed)) << c.name;
    EXPECT_EQ(q.Count(), c.pushed - c.freed) << c.name;
    std::vector<intptr_t> rest;
    for (auto part = PopBatch(q, 100); !part.empty(); part = PopBatch(q, 100)) rest.insert(rest.end(), part.begin(), part.end());
    EXPECT_EQ(rest, Range(c.freed, c.pushed)) << c.name;
    // The queue keeps working after being trimmed.
    q.PushItem(P(999));
    EXPECT_EQ(PopBatch(q, 5), std::vector<intptr_t>{999}) << c.name;
  }
}

TEST(FifoThreadSafe, ClearQueueDisposesOfEveryItemInOrderAndStaysUsable) {
  std::vector<intptr_t> freed;
  RecordingFifo q(freed);
  PushRange(q, 0, 150);  // more than two 64-item batches, ten chunks
  q.ClearQueue();
  EXPECT_EQ(freed, Range(0, 150));
  EXPECT_EQ(q.Count(), 0);
  PushRange(q, 200, 220);
  EXPECT_EQ(PopBatch(q, 100), Range(200, 216));
  EXPECT_EQ(PopBatch(q, 100), Range(216, 220));
}

TEST(FifoThreadSafe, DestroyingADerivedQueueDisposesOfWhatItHolds) {
  std::vector<intptr_t> freed;
  {
    RecordingFifo q(freed);
    PushRange(q, 0, 37);
    void* item;
    ASSERT_TRUE(q.PopItem(item));  // popped items are the caller's
  }
  EXPECT_EQ(freed, Range(1, 37));

  freed.clear();
  { RecordingUnSafe u(freed, 16); for (intptr_t i = 0; i < 20; ++i) u.PushItem(P(i)); }
  EXPECT_EQ(freed, Range(0, 20));
}

// The item whose disposal throws has left the queue (it may already be
// disposed of in part); the drop stops there.
TEST(FifoThreadSafe, ThrowingDisposalReleasesTheLockAndStopsTheDrop) {
  std::vector<intptr_t> freed;
  RecordingFifo q(freed);
  PushRange(q, 0, 10);
  q.throw_on = 3;
  EXPECT_THROW(q.TrimQueue(0), std::runtime_error);
  EXPECT_EQ(freed, Range(0, 3));
  EXPECT_EQ(q.Count(), 6);
  q.PushItem(P(10));  // would deadlock if the lock were still held
  q.throw_on = -1;
  EXPECT_EQ(PopBatch(q, 100), Range(4, 11));
}

// Items taken out for a clear are no longer queued: one disposal that throws
// must not lose the rest (pool buffers would never come back).
TEST(FifoThreadSafe, ThrowingDisposalInAClearStillDisposesOfTheRest) {
  std::vector<intptr_t> freed;
  RecordingFifo q(freed);
  PushRange(q, 0, 150);
  q.throw_on = 3;
  EXPECT_THROW(q.ClearQueue(), std::runtime_error);
  std::vector<intptr_t> want = Range(0, 150);
  want.erase(want.begin() + 3);
  EXPECT_EQ(freed, want);
  EXPECT_EQ(q.Count(), 0);
  q.PushItem(P(7));
  EXPECT_EQ(PopBatch(q, 100), std::vector<intptr_t>{7});
}

TEST(FifoThreadUnSafe, PushReturnsCountAndPopItemsStopsAtTheHeadChunk) {
  std::vector<intptr_t> freed;
  RecordingUnSafe q(freed, 16);
  for (intptr_t i = 0; i < 20; ++i) EXPECT_EQ(q.PushItem(P(i)), i + 1);
  void* buf[32];
  ASSERT_EQ(q.PopItems(buf, 32), 16);
  EXPECT_EQ(V(buf[0]), 0);
  EXPECT_EQ(V(buf[15]), 15);
  EXPECT_EQ(q.PopItems(buf, 0), 0);
  ASSERT_EQ(q.PopItems(buf, 32), 4);
  EXPECT_EQ(V(buf[3]), 19);
  EXPECT_EQ(q.PopItems(buf, 32), 0);
  EXPECT_TRUE(freed.empty());
}

TEST(FifoStringThreadSafeU, CarriesStringsIncludingTheEmptyOne) {
  TFifoStringThreadSafeU q(16);
  std::u16string s = u"untouched";
  EXPECT_FALSE(q.PopText(s));
  EXPECT_EQ(s, u"untouched");
  q.PushText(u"first");
  q.PushText(u"");
  q.PushText(u"\u0442\u0440\u0438");
  ASSERT_TRUE(q.PopText(s));
  EXPECT_EQ(s, u"first");
  ASSERT_TRUE(q.PopText(s));
  EXPECT_EQ(s, u"");
  ASSERT_TRUE(q.PopText(s));
  EXPECT_EQ(s, u"\u0442\u0440\u0438");
  EXPECT_FALSE(q.PopText(s));
}

TEST(FifoStringThreadSafeU, DroppedAndLeftOverStringsAreReleased) {
  // LeakSanitizer reports the strings if trim, clear or destruction miss one.
  TFifoStringThreadSafeU q(16);
  for (int i = 0; i < 50; ++i) q.PushText(std::u16string(40, u'a' + i % 26));
  q.TrimQueue(30);
  EXPECT_EQ(q.Count(), 30);
  q.DropOldest(5);
  EXPECT_EQ(q.Count(), 25);
  std::u16string s;
  ASSERT_TRUE(q.PopText(s));
  EXPECT_EQ(s, std::u16string(40, u'a' + 25 % 26));
}

}  // namespace
