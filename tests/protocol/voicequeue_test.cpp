#include "protocol/voicequeue.h"

#include <gtest/gtest.h>

#include <string>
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
// behind a burst's start, stop or a list, and gives its buffer back to the
// pool at once. A burst that keeps some voice keeps its start and stop; one
// left with none goes whole, the lists inside it stay, in their order.
TEST_F(TVoiceFixture, VoiceLimitDropsTheOldestVoiceAndTheBurstsItEmptied) {
  queue.SetVoiceLimit(3);
  TZOLClientRec talker;
  std::vector<void*> frames;
  const auto start = [&](const char16_t* id) {
    talker.Id = id;
    ASSERT_TRUE(queue.PushPlayStart(talker));
  };
  const auto data = [&] {
    frames.push_back(Take());
    ASSERT_TRUE(queue.PushPlayData(frames.back()));
  };
  start(u"A");
  data();
  data();
  ASSERT_TRUE(queue.PushPlayStop({80, 80, 0, 0}));
  start(u"B");
  data();
  ASSERT_TRUE(queue.PushClientList(std::make_shared<const TZOLClientsArray>(2)));
  ASSERT_TRUE(queue.PushPlayStop({40, 40, 0, 0}));
  start(u"C");
  const int32_t freeBefore = Free();
  struct TStep {
    int32_t Starts, Stops;
  };
  // A keeps its second frame; then A goes whole; then B, but for its list.
  for (const TStep want : {TStep{3, 2}, TStep{2, 1}, TStep{1, 0}}) {
    data();
    EXPECT_EQ(want.Starts, queue.StartCount());
    EXPECT_EQ(want.Stops, queue.StopCount());
  }
  EXPECT_EQ(3, queue.TakeDroppedVoice());
  EXPECT_EQ(0, queue.TakeDroppedVoice());
  EXPECT_EQ(freeBefore, Free());  // three taken, three given back
  struct TWant {
    uint8_t Kind;
    void* Buffer;
  };
  const TWant want[] = {{kQueueFlatClientList, nullptr}, {kQueueFlatPlayStart, nullptr}, {kQueueFlatPlayData, frames[3]},
                        {kQueueFlatPlayData, frames[4]}, {kQueueFlatPlayData, frames[5]}};
  for (const TWant& w : want) {
    TZOLQueueFlatCmd e;
    ASSERT_TRUE(queue.PopOne(e));
    EXPECT_EQ(w.Kind, e.Kind);
    EXPECT_EQ(w.Buffer, e.Buffer);
    if (e.Kind == kQueueFlatPlayStart) {
      EXPECT_EQ(u"C", e.Client.Id);
    }
    if (e.Kind == kQueueFlatClientList) {
      EXPECT_EQ(2u, e.Clients->size());
    }
    if (e.Buffer != nullptr) pool.ReleaseBuffer(e.Buffer);
  }
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(2000, Free());
}

// The consumer looks at the head, the producer drops voice for the limit,
// then the consumer takes what it saw: it gets the voice that is left and
// never the entry behind it, here the burst's stop, which stays for it.
TEST_F(TVoiceFixture, ATakeAfterALookStaysWithinTheKindItSaw) {
  for (const int32_t frames : {1, 3}) {
    for (const bool discard : {false, true}) {
      SCOPED_TRACE(std::to_string(frames) + (discard ? " frame(s), discarded" : " frame(s), popped"));
      queue.SetVoiceLimit(frames);
      ASSERT_TRUE(queue.PushPlayStart(TZOLClientRec{}));
      for (int32_t i = 0; i < frames; ++i) ASSERT_TRUE(queue.PushPlayData(Take()));
      ASSERT_TRUE(queue.PushPlayStop({1000, 120, 4, 5}));
      TZOLQueueFlatCmd e;
      ASSERT_TRUE(queue.PopOne(kQueueFlatPlayStart, e));
      TZOLQueueFlatCmd head;
      const int32_t run = queue.HeadRunLength(head);
      ASSERT_EQ(frames, run);
      ASSERT_EQ(kQueueFlatPlayData, head.Kind);
      // The next burst's voice comes in between: the oldest frame goes.
      ASSERT_TRUE(queue.PushPlayStart(TZOLClientRec{}));
      ASSERT_TRUE(queue.PushPlayData(Take()));
      ASSERT_EQ(1, queue.TakeDroppedVoice());
      std::vector<TZOLQueueFlatCmd> taken(static_cast<size_t>(run));
      const int32_t n = discard ? queue.Discard(kQueueFlatPlayData, run)
                                : queue.PopMany(kQueueFlatPlayData, taken.data(), run);
      EXPECT_EQ(run - 1, n);
      for (int32_t i = 0; !discard && i < n; ++i) {
        EXPECT_EQ(kQueueFlatPlayData, taken[static_cast<size_t>(i)].Kind);
        ASSERT_NE(nullptr, taken[static_cast<size_t>(i)].Buffer);
        pool.ReleaseBuffer(taken[static_cast<size_t>(i)].Buffer);
      }
      // The start of the next burst is not the stop looked for.
      EXPECT_FALSE(queue.PopOne(kQueueFlatPlayStart, e));
      ASSERT_TRUE(queue.PopOne(kQueueFlatPlayStop, e)) << "the burst's end was taken as voice";
      EXPECT_EQ((TZOLVoiceStats{1000, 120, 4, 5}), e.Stats);
      queue.Clear();
      EXPECT_EQ(2000, Free());
    }
  }
}

// One-packet bursts far beyond the limit: each one emptied goes whole, so
// the queue stays bounded as voice is (no push is refused) and what is left
// are whole bursts, the newest, each start with its stop.
TEST_F(TVoiceFixture, AStormOfShortBurstsIsBoundedAsVoiceIs) {
  constexpr int32_t kLimit = 375, kBursts = 5000;
  queue.SetVoiceLimit(kLimit);
  TZOLClientRec talker;
  for (int32_t i = 0; i < kBursts; ++i) {
    talker.Id = std::u16string(u"T") + static_cast<char16_t>(u'0' + i % 10);
    ASSERT_TRUE(queue.PushPlayStart(talker)) << "burst " << i;
    void* frame = Take();
    ASSERT_TRUE(queue.PushPlayData(frame)) << "burst " << i;
    ASSERT_TRUE(queue.PushPlayStop({40, 40, 0, 0})) << "burst " << i;
    ASSERT_LE(queue.Count(), 3 * kLimit);
  }
  EXPECT_EQ(kBursts - kLimit, queue.TakeDroppedVoice());
  EXPECT_EQ(kLimit, queue.StartCount());
  EXPECT_EQ(kLimit, queue.StopCount());
  for (int32_t i = kBursts - kLimit; i < kBursts; ++i) {
    const uint8_t kinds[] = {kQueueFlatPlayStart, kQueueFlatPlayData, kQueueFlatPlayStop};
    for (const uint8_t kind : kinds) {
      TZOLQueueFlatCmd e;
      ASSERT_TRUE(queue.PopOne(kind, e)) << "burst " << i << ", kind " << int(kind);
      if (kind == kQueueFlatPlayStart) {
        EXPECT_EQ(std::u16string(u"T") + static_cast<char16_t>(u'0' + i % 10), e.Client.Id);
      }
      if (e.Buffer != nullptr) pool.ReleaseBuffer(e.Buffer);
    }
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
  EXPECT_EQ(2, queue.PopMany(kQueueFlatPlayData, two, 2));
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
  EXPECT_EQ(300, queue.Discard(kQueueFlatPlayData, 300));
  EXPECT_EQ(0, queue.Count());
  EXPECT_EQ(2000, Free());

  // A discard takes only its kind: it ends at the first entry of another.
  for (int i = 0; i < 3; ++i) queue.PushPlayData(Take());
  queue.PushPlayStop({});
  EXPECT_EQ(3, queue.Discard(kQueueFlatPlayData, 10));
  EXPECT_EQ(1, queue.Count());
  EXPECT_EQ(0, queue.Discard(kQueueFlatPlayData, 1));
  EXPECT_EQ(1, queue.StopCount());

  queue.PushPlayStart(TZOLClientRec{});
  queue.PushPlayData(Take());
  EXPECT_EQ(1, queue.Discard(kQueueFlatPlayStop, 1));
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
