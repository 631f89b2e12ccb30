// CPU of the protocol's voice path per packet next to the bare libgsm cost of
// the same five blocks, in the same run: a received SOUND packet (talker
// index, five decodes into pool buffers, offered to the voice queue) against
// ten gsm_decode calls, and a sent TX packet (five frames taken from the
// transmit FIFO, five encodes into the packet, buffers back to the pool)
// against ten gsm_encode calls. The protocol's own share is the difference;
// the two *Overhead benchmarks measure both sides in one loop and report it.
#include <benchmark/benchmark.h>

#include <gsm.h>

#include <chrono>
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

// libgsm alone on the five blocks of a packet: ten half-block calls.
void BareDecode(TGSM49Processor& codec, const TVoice& voice) {
  int16_t out[320];
  for (int b = 0; b < 5; ++b) {
    const uint8_t* block = voice.Packet.data() + 2 + b * 65;
    gsm_decode(codec.Handle(), const_cast<gsm_byte*>(block), out);
    gsm_decode(codec.Handle(), const_cast<gsm_byte*>(block + 33), out + 160);
    benchmark::DoNotOptimize(out[0]);
  }
}

void BareEncode(TGSM49Processor& codec, TVoice& voice) {
  uint8_t block[65];
  for (int b = 0; b < 5; ++b) {
    gsm_encode(codec.Handle(), &voice.Samples[static_cast<size_t>(b) * 320], block);
    gsm_encode(codec.Handle(), &voice.Samples[static_cast<size_t>(b) * 320 + 160], block + 32);
    benchmark::DoNotOptimize(block[0]);
  }
}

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
  for (auto _ : state) {
    BareDecode(codec, voice);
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
  for (auto _ : state) {
    BareEncode(codec, voice);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareEncodeFiveBlocks);

// Both sides in one loop, alternating, so that a busy machine slows them
// alike: the counter "overhead_pct" is the protocol's share over libgsm's.
void BM_ReceiveOverhead(benchmark::State& state) {
  TVoice voice;
  TZxPoolBuffers pool(1281, 750);
  pool.FillFreeList();
  TZOLQueueFlat queue(1500, pool);
  TGSM49Processor codec, bare;
  double protoNs = 0, bareNs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(SoundTalkerIndex(voice.Packet.data()));
    DecodeBlocksToQueue(codec, false, voice.Packet.data() + 2, 5, pool, queue, nullptr, {});
    const auto t1 = std::chrono::steady_clock::now();
    BareDecode(bare, voice);
    const auto t2 = std::chrono::steady_clock::now();
    protoNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    if (++n % 100 == 0) queue.Clear();
  }
  state.counters["overhead_pct"] = bareNs > 0 ? 100.0 * (protoNs - bareNs) / bareNs : 0;
}
BENCHMARK(BM_ReceiveOverhead);

void BM_SendOverhead(benchmark::State& state) {
  TVoice voice;
  TZxPoolBuffers pool(1281, 750);
  pool.FillFreeList();
  TZxPoolFifo input(pool, 250);
  TGSM49Processor codec, bare;
  uint8_t packet[ZOL_TX_PACKET];
  void* pending[5];
  double protoNs = 0, bareNs = 0;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i) {
      void* b;
      if (pool.FreeList().PopMany(&b, 1) != 1) break;
      std::memcpy(b, &voice.Samples[static_cast<size_t>(i) * 320], 640);
      input.PushItem(b);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t got = input.PopItems(pending, 5);
    SetTxHeader(packet, '1');
    for (int32_t i = 0; i < got; ++i) EncodeFrameIntoPacket(codec, static_cast<int16_t*>(pending[i]), packet, i);
    pool.FreeList().PushMany(pending, got);
    benchmark::DoNotOptimize(packet[ZOL_TX_PACKET - 1]);
    const auto t1 = std::chrono::steady_clock::now();
    BareEncode(bare, voice);
    const auto t2 = std::chrono::steady_clock::now();
    protoNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bareNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["overhead_pct"] = bareNs > 0 ? 100.0 * (protoNs - bareNs) / bareNs : 0;
}
BENCHMARK(BM_SendOverhead);

}  // namespace
