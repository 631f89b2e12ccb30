#include "protocol/voicequeue.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/pool.h"

namespace {

// A pool of 2000 frame buffers and a voice queue of 1500 slots.
struct TVoiceFixture : ::testing::Test {
  TZxPoolBuffers pool{640, 2000};
  TZOLQueueFlat queue{1500, pool};

  int32_t Free() { return pool.FreeList().Count(); }
  void* Take() {
    void* b = nullptr;
    EXPECT_EQ(1, pool.FreeList().PopMany(&b, 1));
    return b;
  }
};

TEST_F(TVoiceFixture, EmptyQueue) {
  TZOLQueueFlatCmd entry;
  entry.Kind = kQueueFlatPlayStop;
  entry.Stats.VoiceMs = 7;
  EXPECT_FALSE(queue.PopOne(entry));
  EXPECT_EQ(kQueueFlatPlayStop, entry.Kind);
  EXPECT_EQ(7u, entry.Stats.VoiceMs);
  TZOLQueueFlatCmd head;
  EXPECT_EQ(0, queue.HeadRunLength(head));
  EXPECT_EQ(kQueueFlatNone, head.Kind);
}

TEST_F(TVoiceFixture, WrapsAtCapacity) {
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(queue.PushPlayData(Take()));
  void* extra = Take();
  EXPECT_FALSE(queue.PushPlayData(extra));
  TZOLQueueFlatCmd e;
  ASSERT_TRUE(queue.PopOne(e));
  EXPECT_EQ(kQueueFlatPlayData, e.Kind);
  pool.ReleaseBuffer(e.Buffer);
  // The freed slot 0 takes the next entry.
  EXPECT_TRUE(queue.PushPlayData(extra));
  EXPECT_EQ(1500, queue.Count());
  queue.Clear();
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(2000, Free());
}

// Beyond the voice limit a push drops the oldest voice, wherever it stands
// behind a burst's start, stop or a list: those stay, in their order, and
// the dropped frame's buffer goes back to the pool at once.
TEST_F(TVoiceFixture, VoiceLimitDropsTheOldestVoiceOnly) {
  queue.SetVoiceLimit(3);
  TZOLClientRec talker;
  talker.Id = u"7";
  ASSERT_TRUE(queue.PushPlayStart(talker));
  std::vector<void*> frames;
  for (int i = 0; i < 3; ++i) frames.push_back(Take());
  ASSERT_TRUE(queue.PushPlayData(frames[0]));
  ASSERT_TRUE(queue.PushPlayStop({40, 40, 0, 0}));
  ASSERT_TRUE(queue.PushClientList(std::make_shared<const TZOLClientsArray>(2)));
  ASSERT_TRUE(queue.PushPlayData(frames[1]));
  ASSERT_TRUE(queue.PushPlayData(frames[2]));
  const int32_t freeBefore = Free();
  for (int i = 0; i < 2; ++i) {
    frames.push_back(Take());
    ASSERT_TRUE(queue.PushPlayData(frames.back()));
  }
  EXPECT_EQ(2, queue.TakeDroppedVoice());
  EXPECT_EQ(0, queue.TakeDroppedVoice());
  EXPECT_EQ(freeBefore, Free());  // two taken, two given back
  struct TWant {
    uint8_t Kind;
    void* Buffer;
  };
  const TWant want[] = {{kQueueFlatPlayStart, nullptr}, {kQueueFlatPlayStop, nullptr}, {kQueueFlatClientList, nullptr},
                        {kQueueFlatPlayData, frames[2]},  {kQueueFlatPlayData, frames[3]}, {kQueueFlatPlayData, frames[4]}};
  for (const TWant& w : want) {
    TZOLQueueFlatCmd e;
    ASSERT_TRUE(queue.PopOne(e));
    EXPECT_EQ(w.Kind, e.Kind);
    EXPECT_EQ(w.Buffer, e.Buffer);
    if (e.Kind == kQueueFlatPlayStart) {
      EXPECT_EQ(u"7", e.Client.Id);
    }
    if (e.Kind == kQueueFlatClientList) {
      EXPECT_EQ(2u, e.Clients->size());
    }
    if (e.Buffer != nullptr) pool.ReleaseBuffer(e.Buffer);
  }
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(2000, Free());
}

TEST_F(TVoiceFixture, KindsAndRuns) {
  TZOLClientRec talker;
  talker.Id = u"ID9";
  talker.Operator = u"DL1ABC";
  ASSERT_TRUE(queue.PushPlayStart(talker));
  ASSERT_TRUE(queue.PushPlayData(Take()));
  ASSERT_TRUE(queue.PushPlayData(Take()));
  ASSERT_TRUE(queue.PushPlayStop({1000, 800, 25, 3}));
  ASSERT_TRUE(queue.PushPlayData(Take()));
  auto list = std::make_shared<const TZOLClientsArray>(4);
  ASSERT_TRUE(queue.PushClientList(list));
  EXPECT_EQ(1, queue.StartCount());
  EXPECT_EQ(1, queue.StopCount());

  TZOLQueueFlatCmd head;
  EXPECT_EQ(1, queue.HeadRunLength(head));
  TZOLQueueFlatCmd e;
  ASSERT_TRUE(queue.PopOne(e));
  EXPECT_EQ(kQueueFlatPlayStart, e.Kind);
  EXPECT_EQ(talker, e.Client);
  EXPECT_EQ(2, queue.HeadRunLength(head));
  EXPECT_EQ(kQueueFlatPlayData, head.Kind);
  TZOLQueueFlatCmd two[2];
  EXPECT_EQ(2, queue.PopMany(two, 2));
  for (auto& d : two) pool.ReleaseBuffer(d.Buffer);
  // The statistics travel with the stop entry.
  EXPECT_EQ(1, queue.HeadRunLength(head));
  EXPECT_EQ(kQueueFlatPlayStop, head.Kind);
  EXPECT_EQ(800u, head.Stats.VoiceMs);
  ASSERT_TRUE(queue.PopOne(e));
  EXPECT_EQ((TZOLVoiceStats{1000, 800, 25, 3}), e.Stats);
  EXPECT_EQ(0, queue.StopCount());
  ASSERT_TRUE(queue.PopOne(e));
  pool.ReleaseBuffer(e.Buffer);
  ASSERT_TRUE(queue.PopOne(e));
  EXPECT_EQ(list, e.Clients);
  EXPECT_EQ(2000, Free());
}

TEST_F(TVoiceFixture, DiscardAndClearGiveEveryBufferBack) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(queue.PushPlayData(Take()));
  EXPECT_EQ(1700, Free());
  queue.Discard(300);
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(2000, Free());

  queue.PushPlayStart(TZOLClientRec{});
  for (int i = 0; i < 3; ++i) queue.PushPlayData(Take());
  queue.Discard(10);
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(0, queue.StartCount());

  queue.PushPlayStart(TZOLClientRec{});
  queue.PushPlayData(Take());
  queue.PushPlayStop({});
  queue.Discard(1);
  EXPECT_EQ(2, queue.Count());
  queue.Clear();
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(0, queue.StartCount());
  EXPECT_EQ(0, queue.StopCount());
  EXPECT_EQ(2000, Free());
}

TEST_F(TVoiceFixture, ReusedEntryNeverKeepsAHandedOnBuffer) {
  ASSERT_TRUE(queue.PushPlayData(Take()));
  ASSERT_TRUE(queue.PushPlayStop(TZOLVoiceStats{}));
  TZOLQueueFlatCmd entry;
  ASSERT_TRUE(queue.PopOne(entry));
  ASSERT_EQ(kQueueFlatPlayData, entry.Kind);
  pool.FreeList().Push(entry.Buffer);  // handed on; the entry is reused below
  ASSERT_TRUE(queue.PopOne(entry));
  EXPECT_EQ(kQueueFlatPlayStop, entry.Kind);
  EXPECT_EQ(nullptr, entry.Buffer);
}

TEST(VoiceQueue, DestructionGivesBuffersBack) {
  TZxPoolBuffers pool(640, 10);
  {
    TZOLQueueFlat queue(1500, pool);
    void* b[4];
    ASSERT_EQ(4, pool.FreeList().PopMany(b, 4));
    for (void* p : b) queue.PushPlayData(p);
  }
  EXPECT_EQ(10, pool.FreeList().Count());
}

}  // namespace
