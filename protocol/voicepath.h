#pragma once
// The codec work of one voice packet, the same for the protocol thread and
// the benchmark: GSM blocks decoded into pool buffers and offered to the
// voice queue, captured frames encoded into the blocks of a TX packet. Runs
// on the calling thread; the pool and the queue carry their own locks.
#include <cstdint>
#include <functional>

class TGSM49Processor;
class TZxPoolBuffers;
class TZOLQueueFlat;
class TZOLVoiceRecorder;

// Sizes of the voice packets after their marker byte, and of the TX packets.
inline constexpr int32_t ZOL_SOUND_PACKET = 2 + 5 * 65;
inline constexpr int32_t ZOL_SOUND_SHORT_PACKET = 2 + 65;
inline constexpr int32_t ZOL_TX_HEADER = 5;
inline constexpr int32_t ZOL_TX_PACKET = ZOL_TX_HEADER + 5 * 65;
inline constexpr int32_t ZOL_TX_SHORT_PACKET = ZOL_TX_HEADER + 65;

struct TZOLRxDecode {
  int32_t Offered = 0;        // frames offered to the queue (OnPlayData each)
  bool Bad = false;           // a block did not decode
  bool PoolExhausted = false;  // too few free buffers: nothing decoded
};

// The 0-based talker index of a SOUND packet (the wire number is 1-based).
inline uint16_t SoundTalkerIndex(const uint8_t* packet) noexcept {
  return static_cast<uint16_t>(((packet[0] << 8) | packet[1]) - 1);
}

// Decodes count 65-byte blocks (each into one pool buffer of 320 samples, or
// wrapped as a pass-through frame), copies good frames to the recorder when
// one is given and offers them to the queue; a frame the full queue refuses
// goes back to the pool. A bad block costs only itself and resets the pair.
TZOLRxDecode DecodeBlocksToQueue(TGSM49Processor& codec, bool passThrough, const uint8_t* blocks, int32_t count,
                                 TZxPoolBuffers& pool, TZOLQueueFlat& queue, TZOLVoiceRecorder* recorder,
                                 const std::function<void()>& onPlayData);

// "TX" digit CR LF at the start of a TX packet.
void SetTxHeader(uint8_t* packet, char digit) noexcept;
// Encodes one 320-sample frame into block place 0..4 of a TX packet.
void EncodeFrameIntoPacket(TGSM49Processor& codec, const int16_t* samples, uint8_t* packet, int32_t place) noexcept;
