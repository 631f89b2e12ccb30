// CPU of the protocol's voice path per packet next to the bare libgsm cost of
// the same five blocks, in the same run: a received SOUND packet (talker
// index, five decodes into pool buffers, offered to the voice queue) against
// ten gsm_decode calls, and a sent TX packet (five frames taken from the
// transmit FIFO, five encodes into the packet, buffers back to the pool)
// against ten gsm_encode calls. The protocol's own share is the difference.
#include <benchmark/benchmark.h>

#include <gsm.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/pool.h"
#include "net/gsm.h"
#include "protocol/voicepath.h"
#include "protocol/voicequeue.h"

namespace {

// A 1 kHz tone, five frames of it, and its blocks coded once.
struct TVoice {
  std::vector<int16_t> Samples = std::vector<int16_t>(5 * 320);
  std::vector<uint8_t> Packet = std::vector<uint8_t>(ZOL_SOUND_PACKET);
  TVoice() {
    for (size_t i = 0; i < Samples.size(); ++i)
      Samples[i] = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
    TGSM49Processor codec;
    Packet[0] = 0;
    Packet[1] = 2;
    for (int b = 0; b < 5; ++b) codec.EncodeBlock(&Samples[b * 320], &Packet[2 + b * 65]);
  }
};

void BM_ReceivePacket(benchmark::State& state) {
  TVoice voice;
  TZxPoolBuffers pool(1281, 750);
  pool.FillFreeList();
  TZOLQueueFlat queue(1500, pool);
  TGSM49Processor codec;
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SoundTalkerIndex(voice.Packet.data()));
    const TZOLRxDecode r = DecodeBlocksToQueue(codec, false, voice.Packet.data() + 2, 5, pool, queue, nullptr, {});
    benchmark::DoNotOptimize(r.Offered);
    if (++n % 100 == 0) {
      state.PauseTiming();
      queue.Clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePacket);

void BM_BareDecodeFiveBlocks(benchmark::State& state) {
  TVoice voice;
  TGSM49Processor codec;
  int16_t out[320];
  for (auto _ : state) {
    for (int b = 0; b < 5; ++b) {
      const uint8_t* block = voice.Packet.data() + 2 + b * 65;
      gsm_decode(codec.Handle(), const_cast<gsm_byte*>(block), out);
      gsm_decode(codec.Handle(), const_cast<gsm_byte*>(block + 33), out + 160);
      benchmark::DoNotOptimize(out[0]);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareDecodeFiveBlocks);

void BM_SendPacket(benchmark::State& state) {
  TVoice voice;
  TZxPoolBuffers pool(1281, 750);
  pool.FillFreeList();
  TZxPoolFifo input(pool, 250);
  TGSM49Processor codec;
  uint8_t packet[ZOL_TX_PACKET];
  auto refill = [&] {
    void* b;
    while (input.Count() < 500 && pool.FreeList().PopMany(&b, 1) == 1) {
      std::memcpy(b, &voice.Samples[(input.Count() % 5) * 320], 640);
      input.PushItem(b);
    }
  };
  refill();
  void* pending[5];
  for (auto _ : state) {
    const int32_t got = input.PopItems(pending, 5);
    SetTxHeader(packet, '1');
    for (int32_t i = 0; i < got; ++i) EncodeFrameIntoPacket(codec, static_cast<int16_t*>(pending[i]), packet, i);
    pool.FreeList().PushMany(pending, got);
    benchmark::DoNotOptimize(packet[ZOL_TX_PACKET - 1]);
    if (input.Count() < 5) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendPacket);

void BM_BareEncodeFiveBlocks(benchmark::State& state) {
  TVoice voice;
  TGSM49Processor codec;
  uint8_t block[65];
  for (auto _ : state) {
    for (int b = 0; b < 5; ++b) {
      gsm_encode(codec.Handle(), &voice.Samples[b * 320], block);
      gsm_encode(codec.Handle(), &voice.Samples[b * 320 + 160], block + 32);
      benchmark::DoNotOptimize(block[0]);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEncodeFiveBlocks);

}  // namespace
