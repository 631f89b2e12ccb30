/*
 * Levels audio block by block: it measures a block, works out the gain that would bring it to the
 * target, and moves the gain that way. AgcInit must fill the state first. AgcProcess carries gain,
 * reference level and quiet count from block to block, so the blocks of a stream have to come in
 * order. Too loud a block cuts the gain at once, while raising it takes many blocks.
 */
#include "audio/agc.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "audio/sample.h"
#include "base/error.h"

namespace {

constexpr int32_t kMeasureMask = 0x0F;

float ReadSample(const TAgcBlock& block, int32_t i) noexcept {
  return block.InputIsFloat ? static_cast<const float*>(block.Input)[i]
                            : static_cast<float>(static_cast<const int16_t*>(block.Input)[i]);
}

void WriteSample(const TAgcBlock& block, int32_t i, float y) noexcept {
  if (block.OutputIsFloat) {
    static_cast<float*>(block.Output)[i] = std::clamp(y, -32767.0f, 32767.0f);
  } else {
    static_cast<int16_t*>(block.Output)[i] = SaturateToSample16(y);
  }
}

// A quiet block is passed through unchanged; when it goes to another buffer it
// must still be written there, or that buffer would keep stale samples.
void CopyThrough(const TAgcBlock& block) noexcept {
  if (block.Output == block.Input && block.InputIsFloat == block.OutputIsFloat) return;
  for (int32_t i = 0; i < block.Count; ++i) WriteSample(block, i, ReadSample(block, i));
}

}  // namespace

float DbToFactor(float db) noexcept {
  return static_cast<float>(std::exp(std::log(10.0) * db / 20.0));
}

void AgcInit(TAgcState& state, const TAgcSettings& params) noexcept {
  const int32_t level = std::clamp(params.Level, 50, 95);
  // At least 0 dB, so the cap never falls below the unity gain the state starts with.
  const float maxGain = std::clamp(params.MaxGain, 0.0f, 60.0f);
  const int32_t timeConst = std::clamp(params.TimeConst, 5, 500);
  // Measures 8 to 15 become 7 and the option bits stay: mode 0x8A is stored as 0x87.
  const int32_t measure = std::min(params.Mode & kMeasureMask, 7);
  state = TAgcState{};
  state.Gain = 1.0f;
  state.Target = static_cast<float>(327.67 * level);
  state.MaxGain = DbToFactor(maxGain);
  state.TimeConst = static_cast<float>(3.6844541479999995 * timeConst);
  state.Decay = 1.0f - 1.0f / state.TimeConst;
  state.PrevLevel = 1.0f;
  state.Mode = (params.Mode & ~kMeasureMask) | measure;
  // Lets the first rise take the larger 1/16 step under AGC_FIXED_STEPS.
  state.QuietBlocks = 128;
}

void AgcProcess(const TAgcBlock& block, TAgcState& state) {
  const int32_t n = block.Count;
  if (n < 1) return;
  const int32_t measure = state.Mode & kMeasureMask;
  if (measure > 7) throw Exception("Unknown AGC mode");

  float peak = 1.0f;
  double squares = 0.0;
  double absolutes = 0.0;
  if (measure == 0) {
    for (int32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(ReadSample(block, i)));
  } else if (measure >= 3 && measure <= 5) {
    for (int32_t i = 0; i < n; ++i) {
      const double x = ReadSample(block, i);
      squares += x * x;
      absolutes += std::fabs(x);
    }
  } else {
    for (int32_t i = 0; i < n; ++i) {
      const double x = ReadSample(block, i);
      squares += x * x;
    }
  }

  float level;
  if (measure == 0) {
    level = peak;
  } else {
    const double mean = squares / n;
    level = mean > 0.0 ? static_cast<float>(std::sqrt(mean)) : 0.0f;
  }
  if (level < 8.0f) {
    CopyThrough(block);
    return;
  }

  const float rms = level;
  const float m = static_cast<float>(absolutes / n);
  float e;
  // A sine of amplitude 1000 has an rms of 707 and a mean magnitude m of 637, so measure 1 yields
  // 1000 and measure 5 about 1344. Only measures 3 to 5 sum m; for the others it is 0.
  switch (measure) {
    case 0: e = peak; break;
    case 1: e = rms * 1.4142135623730951f; break;
    case 2: e = rms * 2.8284271247461903f; break;
    case 3: e = (m + rms) * 1.4142135623730951f; break;
    case 4: e = m + rms * 1.4142135623730951f; break;
    case 5: e = m + rms; break;
    case 6: e = rms * 2.0f; break;
    default: e = rms * 2.6f; break;
  }
  if (e < 1.0f) e = 1.0f;
  float goal = state.Target / e;
  if (!(state.Mode & AGC_NO_LIMIT) && goal > state.MaxGain) goal = state.MaxGain;

  const float g = state.Gain;
  float next;
  bool ramp = true;
  // The old gain would overshoot, so the new one holds from the first sample: with target 16383.5,
  // gain 4 and e 8000 the product is 32000, and the gain drops to about 2.05.
  if (g * e > state.Target) {
    next = goal;
    ramp = false;
    state.PrevLevel = e;
    state.QuietBlocks = 0;
  } else if (e > state.PrevLevel) {
    float d = state.TimeConst;
    if (state.Mode & AGC_FIXED_STEPS) d = state.QuietBlocks >= 128 ? 16.0f : 32.0f;
    next = g + (goal - g) / d;
    state.QuietBlocks = 0;
    state.PrevLevel = e;
  } else {
    // Saturates: on a long steady signal the count must not wrap to negative.
    if (state.QuietBlocks < std::numeric_limits<int32_t>::max()) ++state.QuietBlocks;
    if (state.QuietBlocks < 64 || (state.Mode & AGC_NEVER_DECAY)) {
      const float d = (state.Mode & AGC_FIXED_STEPS) ? 128.0f : state.TimeConst;
      next = g + (goal - g) / d;
    } else if (g > 1.0f && (state.Mode & AGC_QUIET_DECAY)) {
      const float f = (state.Mode & AGC_FAST_DECAY) ? 0.975f : state.Decay;
      next = g * f;
      // The reference sinks with the gain, so a block below the old level can count as a rise
      // again: 8000 becomes 7800 at 0.975.
      state.PrevLevel *= f;
      ramp = false;
    } else {
      next = g + (goal - g) / 64.0f;
    }
  }

  float gain = ramp ? g : next;
  const float increment = ramp ? (next - g) / static_cast<float>(n) : 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // Added before the write, so the last sample gets the full new gain: 1 to 1.1875 over 160
    // samples is 0.001171875 each.
    gain += increment;
    WriteSample(block, i, gain * ReadSample(block, i));
  }
  // Keeps next rather than the summed gain, so that rounding in the ramp does not add up over
  // blocks.
  state.Gain = next;
}
