// Cost of coding one 65-byte GSM block (320 samples, 40 ms) through the
// wrapper next to the same two bare libgsm calls on the same block, so the
// wrapper's own overhead shows; and the pass-through framing per frame.
#include <benchmark/benchmark.h>

#include <gsm.h>

#include <cmath>
#include <cstdint>

#include "net/gsm.h"

namespace {

// One input for all runs: two summed sines peaking below 9000 + 3000 = 12000, well inside int16_t,
// encoded by a codec of its own so the timed codec starts with fresh state.
struct TBlock {
  int16_t samples[kGsmFrameSamples];
  uint8_t block[kGsmBlockBytes];
  TBlock() {
    for (int i = 0; i < kGsmFrameSamples; ++i)
      samples[i] = static_cast<int16_t>(9000 * std::sin(i * 0.37) + 3000 * std::sin(i * 1.9));
    TGSM49Processor gsm;
    gsm.EncodeBlock(samples, block);
  }
};

// Both options take a pointer to the value. WAV49 packs two 160-sample frames into 65 bytes, and
// the frame chain carries the half byte they share. The caller must gsm_destroy the handle.
gsm BareState() {
  gsm h = gsm_create();
  int one = 1;
  gsm_option(h, GSM_OPT_WAV49, &one);
  gsm_option(h, GSM_OPT_FRAME_CHAIN, &one);
  return h;
}

void BM_DecodeWrapper(benchmark::State& state) {
  TBlock b;
  TGSM49Processor gsm;
  int16_t out[kGsmFrameSamples];
  for (auto _ : state) {
    benchmark::DoNotOptimize(gsm.DecodeBlock(b.block, out));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeWrapper);

void BM_DecodeBareLibgsm(benchmark::State& state) {
  TBlock b;
  gsm h = BareState();
  int16_t out[kGsmFrameSamples];
  for (auto _ : state) {
    // The first call reads 33 bytes and keeps the spare half byte in the state for the second,
    // which reads the other 32; the calls must stay paired and in order.
    if (gsm_decode(h, b.block, out) == 0) benchmark::DoNotOptimize(gsm_decode(h, b.block + 33, out + 160));
    benchmark::ClobberMemory();
  }
  gsm_destroy(h);
}
BENCHMARK(BM_DecodeBareLibgsm);

void BM_EncodeWrapper(benchmark::State& state) {
  TBlock b;
  TGSM49Processor gsm;
  uint8_t out[kGsmBlockBytes];
  for (auto _ : state) {
    gsm.EncodeBlock(b.samples, out);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EncodeWrapper);

void BM_EncodeBareLibgsm(benchmark::State& state) {
  TBlock b;
  gsm h = BareState();
  uint8_t out[kGsmBlockBytes];
  for (auto _ : state) {
    gsm_encode(h, b.samples, out);
    // Encoding splits the other way: 32 bytes first, then 33 starting with the carried half byte.
    gsm_encode(h, b.samples + 160, out + 32);
    benchmark::ClobberMemory();
  }
  gsm_destroy(h);
}
BENCHMARK(BM_EncodeBareLibgsm);

// The extractor lives across iterations, each putting in one frame and extracting once.
void BM_PassEncodeAndExtract(benchmark::State& state) {
  TBlock b;
  TGsmPassExtractor x;
  x.Extract();
  int16_t frame[kGsmFrameSamples];
  for (auto _ : state) {
    GsmPassEncodeFrame(b.block, frame);
    x.PutSamples(frame);
    benchmark::DoNotOptimize(x.Extract());
  }
}
BENCHMARK(BM_PassEncodeAndExtract);

}  // namespace
