#pragma once
// The one rounding of a float sample back into 16 bits, shared by every stage
// that computes in floats (resampling, AGC, high-pass): the value saturates at
// +-32767 and is otherwise rounded to the nearest integer, halves to even.
// Inline, because it runs once per sample.
#include <cmath>
#include <cstdint>

inline int16_t SaturateToSample16(float v) noexcept {
  if (v < -32767.0f) return -32767;
  if (v > 32767.0f) return 32767;
  return static_cast<int16_t>(std::lrintf(v));
}
