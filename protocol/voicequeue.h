#pragma once
// TZOLQueueFlat, the voice queue: a fixed ring of TZOLQueueFlatCmd entries
// under one lock that carries received voice and client-list snapshots from
// the protocol thread (the only producer) to the client manager (the only
// consumer). The manager creates it with 1500 slots and the shared frame
// pool.
//
// Ownership: a queued PLAY_DATA entry owns its pool buffer; popping hands
// the buffer to the consumer, dropping (Discard, Clear, destruction) gives
// it back to the pool, which must outlive the queue. Pushing and popping
// copy one slot and never allocate; texts and client lists are shared.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "client/records.h"
#include "protocol/clientlistqueue.h"

class TZxPoolBuffers;

// Entry kinds.
constexpr uint8_t kQueueFlatNone = 0;
constexpr uint8_t kQueueFlatPlayStart = 1;
constexpr uint8_t kQueueFlatPlayStop = 2;
constexpr uint8_t kQueueFlatPlayData = 3;
constexpr uint8_t kQueueFlatClientList = 4;
// Their names, in value order.
extern const char16_t* const kQueueFlatKindNames[5];

// The statistics of one reception or transmission.
struct TZOLVoiceStats {
  uint32_t ElapsedMs = 0;
  uint32_t VoiceMs = 0;   // blocks * 40
  uint32_t Passes = 0;    // loop passes
  uint32_t Waits = 0;

  bool operator==(const TZOLVoiceStats&) const = default;
};

struct TZOLQueueFlatCmd {
  uint8_t Kind = kQueueFlatNone;
  TZOLClientRec Client;        // PLAY_START: the talker
  void* Buffer = nullptr;      // PLAY_DATA: a pool buffer, owned by whoever holds the entry
  TZOLVoiceStats Stats;        // PLAY_STOP
  TZOLClientsList Clients;     // CLIENT_LIST
};

class TZOLQueueFlat {
 public:
  // A negative capacity counts as 0.
  TZOLQueueFlat(int32_t capacity, TZxPoolBuffers& pool);
  TZOLQueueFlat(const TZOLQueueFlat&) = delete;
  TZOLQueueFlat& operator=(const TZOLQueueFlat&) = delete;
  // Gives the buffers of queued PLAY_DATA entries back to the pool.
  ~TZOLQueueFlat();

  // Producer side: false when the queue is full (nothing is taken; the
  // caller keeps the buffer or record).
  bool PushPlayStart(const TZOLClientRec& client);
  bool PushPlayStop(const TZOLVoiceStats& stats);
  bool PushPlayData(void* buffer);
  bool PushClientList(const TZOLClientsList& clients);

  // Consumer side. The producer may take voice out between two calls (see
  // SetVoiceLimit), so what a look at the head saw can be gone by the next
  // call: every take names the kind it takes and stops, in the same locked
  // step, at the first entry of another kind.
  // The head entry's kind (and, for PLAY_STOP, its statistics) copied into
  // head, and the number of consecutive entries of that kind from the
  // head; 0 and kind NONE when empty.
  int32_t HeadRunLength(TZOLQueueFlatCmd& head);
  // Moves the head into entry (PLAY_STOP entries carry their statistics);
  // false, entry untouched, when empty.
  bool PopOne(TZOLQueueFlatCmd& entry);
  // As above, only when the head is of the kind.
  bool PopOne(uint8_t kind, TZOLQueueFlatCmd& entry);
  // Moves up to n head entries of the kind into entries[0..]; the number moved.
  int32_t PopMany(uint8_t kind, TZOLQueueFlatCmd* entries, int32_t n);
  // Drops up to n head entries of the kind; PLAY_DATA buffers go back to the
  // pool in batches of at most 128, outside the lock. The number dropped.
  int32_t Discard(uint8_t kind, int32_t n);
  // Drops every entry.
  void Clear();

  int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // At most this many PLAY_DATA entries wait: beyond it a push drops the
  // oldest received voice, so a consumer that falls behind hears the newest
  // voice and the pool is not drained by stale voice. A burst's start and
  // stop stay (its reception still ends), unless the drop left the burst
  // with no voice while both wait: then they go with it, so that a storm
  // of short bursts is bounded as voice is. Lists always stay. Set before
  // the producer runs.
  void SetVoiceLimit(int32_t frames) noexcept { voiceLimit_ = frames > 0 ? frames : 1; }
  // The voice entries dropped for the limit since the last call (any thread).
  int32_t TakeDroppedVoice() noexcept { return droppedVoice_.exchange(0, std::memory_order_acq_rel); }
  int32_t Capacity() const noexcept { return capacity_; }
  int32_t StartCount() const;
  int32_t StopCount() const;

 private:
  bool PushLocked(TZOLQueueFlatCmd& slotValue);
  void MoveHeadLocked(TZOLQueueFlatCmd& out);
  // Empties the head slot; a PLAY_DATA buffer is returned in buffer.
  void DropHeadLocked(void*& buffer);
  void AdvanceHeadLocked();
  bool HeadIsKindLocked(uint8_t kind) const;
  // Takes the oldest PLAY_DATA entry out of the ring, with its burst's start
  // and stop when nothing else of the burst is left (the entries before them
  // move up); its buffer, or nullptr when none waits.
  void* DropOldestVoiceLocked();
  TZOLQueueFlatCmd& At(int32_t offset) noexcept {
    return ring_[static_cast<size_t>((readIndex_ + offset) % capacity_)];
  }

  mutable std::mutex lock_;
  int32_t startCount_ = 0;
  int32_t stopCount_ = 0;
  int32_t dataCount_ = 0;
  int32_t voiceLimit_ = 0x7FFFFFFF;
  std::atomic<int32_t> droppedVoice_{0};
  const int32_t capacity_;
  std::vector<TZOLQueueFlatCmd> ring_;
  int32_t writeIndex_ = 0;
  int32_t readIndex_ = 0;
  std::atomic<int32_t> count_{0};
  TZxPoolBuffers& pool_;
};
