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

  // Consumer side. The head entry's kind (and, for PLAY_STOP, its
  // statistics) copied into head, and the number of consecutive entries of
  // that kind from the head; 0 and kind NONE when empty.
  int32_t HeadRunLength(TZOLQueueFlatCmd& head);
  // Moves the head into entry (PLAY_STOP entries carry their statistics);
  // false, entry untouched, when empty.
  bool PopOne(TZOLQueueFlatCmd& entry);
  // Moves up to n head entries into entries[0..]; the number moved.
  int32_t PopMany(TZOLQueueFlatCmd* entries, int32_t n);
  // Drops up to n head entries; PLAY_DATA buffers go back to the pool in
  // batches of at most 128, outside the lock.
  void Discard(int32_t n);
  // Drops every entry.
  void Clear();

  int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  // At most this many PLAY_DATA entries wait: beyond it a push drops the
  // oldest received voice (never a burst's start or stop, nor a list), so
  // a consumer that falls behind hears the newest voice and the pool is not
  // drained by stale voice. Set before the producer runs.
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
  // Takes the oldest PLAY_DATA entry out of the ring (the entries before it
  // move up one slot); its buffer, or nullptr when none waits.
  void* DropOldestVoiceLocked();
  int32_t Prev(int32_t i) const noexcept { return i == 0 ? capacity_ - 1 : i - 1; }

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
