/*
 * Turns received 65-byte GSM blocks into pool buffers offered to the voice queue, and writes the
 * header and captured frames into TX packets, keeping no state of its own between calls.
 */
#include "protocol/voicepath.h"

#include "base/pool.h"
#include "net/gsm.h"
#include "net/voicerecorder.h"
#include "protocol/voicequeue.h"

TZOLRxDecode DecodeBlocksToQueue(TGSM49Processor& codec, bool passThrough, const uint8_t* blocks, int32_t count,
                                 TZxPoolBuffers& pool, TZOLQueueFlat& queue, TZOLVoiceRecorder* recorder,
                                 const std::function<void()>& onPlayData) {
  TZOLRxDecode out;
  void* buffers[5];
  if (count > 5) count = 5;
  // All or nothing: with 5 wanted and 3 free, the 3 go back and no block is decoded.
  const int32_t got = pool.FreeList().PopMany(buffers, count);
  if (got < count) {
    if (got > 0) pool.FreeList().PushMany(buffers, got);
    out.PoolExhausted = true;
    return out;
  }
  for (int32_t i = 0; i < count; ++i) {
    auto* samples = static_cast<int16_t*>(buffers[i]);
    const uint8_t* block = blocks + i * 65;
    bool ok = true;
    if (passThrough) {
      GsmPassEncodeFrame(block, samples);
    } else {
      ok = codec.DecodeBlock(block, samples);
    }
    if (!ok) {
      pool.FreeList().Push(buffers[i]);
      codec.ResetPair();
      out.Bad = true;
      continue;
    }
    // The recorder comes first, because after the push the consumer may already have taken the
    // buffer and given it back.
    if (recorder != nullptr) recorder->Write(samples, 640);
    if (!queue.PushPlayData(buffers[i])) pool.FreeList().Push(buffers[i]);
    ++out.Offered;
    if (onPlayData) onPlayData();
  }
  return out;
}

void SetTxHeader(uint8_t* packet, char digit) noexcept {
  packet[0] = 'T';
  packet[1] = 'X';
  packet[2] = static_cast<uint8_t>(digit);
  packet[3] = '\r';
  packet[4] = '\n';
}

void EncodeFrameIntoPacket(TGSM49Processor& codec, const int16_t* samples, uint8_t* packet, int32_t place) noexcept {
  // Place 4 starts at 5 + 4 * 65 = 265 and ends at 330, the size of ZOL_TX_PACKET.
  codec.EncodeBlock(samples, packet + ZOL_TX_HEADER + place * 65);
}
