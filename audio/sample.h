#pragma once
// The one rounding of a float sample back into 16 bits, shared by every stage
// that computes in floats (resampling, AGC, high-pass): the value saturates at
// +-32767 and is otherwise rounded to the nearest integer, halves to even.
// Inline and without a library call, because it runs once per sample.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

// Nearest integer, halves to even, as lrint in the default rounding mode.
// Adding and taking away 1.5 x 2^23 (2^52 for doubles) leaves the value
// rounded at the units place by the FPU itself; exact for |v| < 2^22 (2^51).
// Where expressions may run in wider precision than their type the library
// call stays.
inline float RoundHalfEven(float v) noexcept {
#if FLT_EVAL_METHOD == 0
  constexpr float kMagic = 12582912.0f;
  return (v + kMagic) - kMagic;
#else
  return std::nearbyint(v);
#endif
}

inline double RoundHalfEven(double v) noexcept {
#if FLT_EVAL_METHOD == 0
  constexpr double kMagic = 6755399441055744.0;
  return (v + kMagic) - kMagic;
#else
  return std::nearbyint(v);
#endif
}

inline int16_t SaturateToSample16(float v) noexcept {
  // Written so that a NaN saturates to -32767 instead of reaching the cast.
  v = v > -32767.0f ? v : -32767.0f;
  v = v < 32767.0f ? v : 32767.0f;
  return static_cast<int16_t>(RoundHalfEven(v));
}
