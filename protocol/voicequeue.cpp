/*
 * Keeps voice, burst starts and stops, and client lists in arrival order in a ring: pushes fill
 * the slot at writeIndex_, takes empty the one at readIndex_, and count_ tells full from empty
 * when the two indexes meet. Methods ending in Locked expect the caller to hold lock_, and the
 * kind counters must change in step with the entries. A voice push at the limit first removes the
 * oldest voice, wherever it stands in the ring.
 */
#include "protocol/voicequeue.h"

#include <algorithm>
#include <utility>

#include "base/pool.h"
#include "client/parsers.h"

const char16_t* const kQueueFlatKindNames[5] = {u"NONE", u"PLAY_START", u"PLAY_STOP", u"PLAY_DATA",
                                                 u"CLIENT_LIST"};

namespace {
constexpr int32_t kDiscardBatch = 128;
}

TZOLQueueFlat::TZOLQueueFlat(int32_t capacity, TZxPoolBuffers& pool)
    : capacity_(std::max(capacity, 0)), ring_(static_cast<size_t>(std::max(capacity, 0))), pool_(pool) {}

TZOLQueueFlat::~TZOLQueueFlat() { Clear(); }

int32_t TZOLQueueFlat::StartCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return startCount_;
}

int32_t TZOLQueueFlat::StopCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stopCount_;
}

bool TZOLQueueFlat::PushLocked(TZOLQueueFlatCmd& value) {
  const int32_t count = count_.load(std::memory_order_relaxed);
  // With capacity 0 every push ends here, before the empty ring_ is indexed.
  if (count >= capacity_) return false;
  TZOLQueueFlatCmd& slot = ring_[static_cast<size_t>(writeIndex_)];
  slot.Kind = value.Kind;
  switch (value.Kind) {
    case kQueueFlatPlayStart:
      slot.Client = std::move(value.Client);
      ++startCount_;
      break;
    case kQueueFlatPlayStop:
      slot.Stats = value.Stats;
      ++stopCount_;
      break;
    case kQueueFlatPlayData:
      slot.Buffer = value.Buffer;
      ++dataCount_;
      break;
    case kQueueFlatClientList:
      slot.Clients = std::move(value.Clients);
      break;
    default:
      break;
  }
  if (++writeIndex_ == capacity_) writeIndex_ = 0;
  // count_ changes only under lock_, so relaxed loads are enough there; this release store pairs
  // with the acquire load in Count(), which takes no lock.
  count_.store(count + 1, std::memory_order_release);
  return true;
}

bool TZOLQueueFlat::PushPlayStart(const TZOLClientRec& client) {
  TZOLQueueFlatCmd v;
  v.Kind = kQueueFlatPlayStart;
  v.Client = client;  // copied outside the lock, moved into the slot
  std::lock_guard<std::mutex> guard(lock_);
  return PushLocked(v);
}

bool TZOLQueueFlat::PushPlayStop(const TZOLVoiceStats& stats) {
  TZOLQueueFlatCmd v;
  v.Kind = kQueueFlatPlayStop;
  v.Stats = stats;
  std::lock_guard<std::mutex> guard(lock_);
  return PushLocked(v);
}

bool TZOLQueueFlat::PushPlayData(void* buffer) {
  TZOLQueueFlatCmd v;
  v.Kind = kQueueFlatPlayData;
  v.Buffer = buffer;
  void* dropped = nullptr;
  bool pushed;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The drop comes before the push: with a limit of 3 and 3 voices waiting, 2 stay and the new
    // one makes 3 again. The freed slot also lets the push succeed in a full ring.
    if (dataCount_ >= voiceLimit_) dropped = DropOldestVoiceLocked();
    pushed = PushLocked(v);
  }
  if (dropped != nullptr) {
    pool_.FreeList().Push(dropped);
    droppedVoice_.fetch_add(1, std::memory_order_acq_rel);
  }
  return pushed;
}

// Works with offsets from the head, so a wrap of the ring does not matter. Example: in START,
// LIST, DATA, STOP, DATA the oldest voice is at 2, with its start at 0 and its stop at 3, so gone
// is {0, 2, 3}. LIST moves from 1 to 3, three head slots are emptied, and LIST, DATA remain.
void* TZOLQueueFlat::DropOldestVoiceLocked() {
  const int32_t count = count_.load(std::memory_order_relaxed);
  int32_t data = 0;
  while (data < count && At(data).Kind != kQueueFlatPlayData) ++data;
  if (data == count) return nullptr;
  // Offsets from the head of the entries that go, in order. Only starts,
  // stops and lists stand before the oldest voice.
  int32_t gone[3];
  int32_t n = 0;
  // Lists belong to no burst, so both searches step over them. Any other neighbour, such as a
  // second voice behind this one or the stop of an earlier burst before it, means that only the
  // voice goes.
  int32_t start = data - 1;
  while (start >= 0 && At(start).Kind == kQueueFlatClientList) --start;
  int32_t stop = data + 1;
  while (stop < count && At(stop).Kind == kQueueFlatClientList) ++stop;
  // A burst whose start still waits and whose stop has come, with this its
  // only voice, would leave an empty reception behind: it goes whole.
  const bool wholeBurst = start >= 0 && At(start).Kind == kQueueFlatPlayStart && stop < count &&
                          At(stop).Kind == kQueueFlatPlayStop;
  if (wholeBurst) {
    gone[n++] = start;
    ClearClientRec(At(start).Client);
    --startCount_;
  }
  gone[n++] = data;
  void* buffer = std::exchange(At(data).Buffer, nullptr);
  --dataCount_;
  if (wholeBurst) {
    gone[n++] = stop;
    --stopCount_;
  }
  // The entries before the last one that goes keep their order, moved
  // towards it over the gaps; the slots freed at the head are emptied.
  int32_t write = gone[n - 1];
  int32_t next = n - 1;
  // Runs from back to front, so an entry is moved only into a slot that is to go or has already
  // been vacated.
  for (int32_t read = gone[n - 1]; read >= 0; --read) {
    if (next >= 0 && read == gone[next]) {
      --next;
      continue;
    }
    if (write != read) At(write) = std::move(At(read));
    --write;
  }
  // The counters were already lowered above, so the head is advanced directly; DropHeadLocked
  // would count by the stale kinds left in these slots.
  for (int32_t i = 0; i < n; ++i) {
    TZOLQueueFlatCmd& slot = At(0);
    ClearClientRec(slot.Client);
    slot.Buffer = nullptr;
    slot.Clients.reset();
    AdvanceHeadLocked();
  }
  return buffer;
}

bool TZOLQueueFlat::PushClientList(const TZOLClientsList& clients) {
  TZOLQueueFlatCmd v;
  v.Kind = kQueueFlatClientList;
  v.Clients = clients;
  std::lock_guard<std::mutex> guard(lock_);
  return PushLocked(v);
}

// The caller must first take the slot's contents and lower the counter of its kind; only the kind,
// the index and the total change here.
void TZOLQueueFlat::AdvanceHeadLocked() {
  ring_[static_cast<size_t>(readIndex_)].Kind = kQueueFlatNone;
  if (++readIndex_ == capacity_) readIndex_ = 0;
  count_.store(count_.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

// Client and Stats of a reused entry keep their older values unless the kind fills them, so a
// consumer must check Kind before reading them.
void TZOLQueueFlat::MoveHeadLocked(TZOLQueueFlatCmd& out) {
  TZOLQueueFlatCmd& slot = ring_[static_cast<size_t>(readIndex_)];
  // The entry carries only the fields of its kind: a consumer that reuses one
  // entry must never find the buffer it already handed on in a later pop.
  out.Kind = slot.Kind;
  out.Buffer = nullptr;
  out.Clients.reset();
  switch (slot.Kind) {
    case kQueueFlatPlayStart:
      out.Client = slot.Client;
      ClearClientRec(slot.Client);
      --startCount_;
      break;
    case kQueueFlatPlayStop:
      out.Stats = slot.Stats;
      --stopCount_;
      break;
    case kQueueFlatPlayData:
      out.Buffer = slot.Buffer;
      slot.Buffer = nullptr;
      --dataCount_;
      break;
    case kQueueFlatClientList:
      out.Clients = std::move(slot.Clients);
      slot.Clients.reset();
      break;
    default:
      break;
  }
  AdvanceHeadLocked();
}

// buffer stays null for kinds other than PLAY_DATA, which tells the caller whether anything has to
// go back to the pool.
void TZOLQueueFlat::DropHeadLocked(void*& buffer) {
  TZOLQueueFlatCmd& slot = ring_[static_cast<size_t>(readIndex_)];
  buffer = nullptr;
  switch (slot.Kind) {
    case kQueueFlatPlayStart:
      ClearClientRec(slot.Client);
      --startCount_;
      break;
    case kQueueFlatPlayStop:
      --stopCount_;
      break;
    case kQueueFlatPlayData:
      buffer = slot.Buffer;
      slot.Buffer = nullptr;
      --dataCount_;
      break;
    case kQueueFlatClientList:
      slot.Clients.reset();
      break;
    default:
      break;
  }
  AdvanceHeadLocked();
}

int32_t TZOLQueueFlat::HeadRunLength(TZOLQueueFlatCmd& head) {
  std::lock_guard<std::mutex> guard(lock_);
  const int32_t count = count_.load(std::memory_order_relaxed);
  head.Kind = kQueueFlatNone;
  if (count == 0) return 0;
  const TZOLQueueFlatCmd& first = ring_[static_cast<size_t>(readIndex_)];
  head.Kind = first.Kind;
  if (first.Kind == kQueueFlatPlayStop) head.Stats = first.Stats;
  int32_t n = 1;
  int32_t i = readIndex_;
  while (n < count) {
    if (++i == capacity_) i = 0;
    if (ring_[static_cast<size_t>(i)].Kind != first.Kind) break;
    ++n;
  }
  return n;
}

bool TZOLQueueFlat::PopOne(TZOLQueueFlatCmd& entry) {
  std::lock_guard<std::mutex> guard(lock_);
  if (count_.load(std::memory_order_relaxed) == 0) return false;
  MoveHeadLocked(entry);
  return true;
}

bool TZOLQueueFlat::PopOne(uint8_t kind, TZOLQueueFlatCmd& entry) { return PopMany(kind, &entry, 1) == 1; }

bool TZOLQueueFlat::HeadIsKindLocked(uint8_t kind) const {
  return count_.load(std::memory_order_relaxed) > 0 && ring_[static_cast<size_t>(readIndex_)].Kind == kind;
}

// entries needs room for n. Returns 0 with entries untouched when the head is of another kind or
// the queue is empty; the PopOne that names a kind relies on this.
int32_t TZOLQueueFlat::PopMany(uint8_t kind, TZOLQueueFlatCmd* entries, int32_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  int32_t moved = 0;
  while (moved < n && HeadIsKindLocked(kind)) MoveHeadLocked(entries[moved++]);
  return moved;
}

// With 300 voices at the head and n = 300, buffers go back as 128, 128 and 44, and the producer
// can get the lock in between. Kinds without a buffer never fill the batch, so their run goes
// under one hold of the lock.
int32_t TZOLQueueFlat::Discard(uint8_t kind, int32_t n) {
  void* buffers[kDiscardBatch];
  int32_t dropped = 0;
  while (n > 0) {
    int32_t collected = 0;
    {
      std::lock_guard<std::mutex> guard(lock_);
      while (n > 0 && collected < kDiscardBatch && HeadIsKindLocked(kind)) {
        void* buffer = nullptr;
        DropHeadLocked(buffer);
        --n;
        ++dropped;
        if (buffer != nullptr) buffers[collected++] = buffer;
      }
      // Ends the outer loop when the run was shorter than n; it would otherwise spin on a head it
      // may not take.
      if (!HeadIsKindLocked(kind)) n = 0;
    }
    if (collected > 0) pool_.FreeList().PushMany(buffers, collected);
  }
  return dropped;
}

void TZOLQueueFlat::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  while (count_.load(std::memory_order_relaxed) > 0) {
    void* buffer = nullptr;
    DropHeadLocked(buffer);
    if (buffer != nullptr) pool_.FreeList().Push(buffer);
  }
  startCount_ = 0;
  stopCount_ = 0;
  dataCount_ = 0;
}
