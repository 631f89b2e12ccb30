#pragma once
// High-pass filter: a Butterworth high-pass with its corner at 300 Hz for
// 8000 Hz audio, built as a cascade of second-order sections. It removes
// CTCSS tones and hum. The caller owns one THPFData per direction and runs it
// on one thread; nothing here blocks, and only HpfInit allocates.
#include <cstdint>
#include <vector>

struct THPFData {
  float Gain = 1.0f;     // applied to every output sample
  std::vector<float> A;  // section coefficients
  std::vector<float> d1;
  std::vector<float> d2;
  std::vector<float> w0;  // section states
  std::vector<float> w1;
  std::vector<float> w2;
  int32_t Sections = 0;   // Order div 2
  int32_t Order = 0;      // 5..40
};

// One block of 16-bit input. With OutputIsFloat 0 the filter writes back into
// Input; otherwise it writes floats of the 16-bit range to Output.
struct THpfBlock {
  int16_t* Input = nullptr;
  float* Output = nullptr;
  int32_t Count = 0;
  uint8_t OutputIsFloat = 0;
};

// Starts the filter afresh: order clamped to 5..40, zero states, coefficients.
void HpfInit(THPFData& data, int32_t order, float gain);
// Filters one block; the state carries over to the next.
void HpfProcess(THPFData& data, const THpfBlock& block) noexcept;
// Zeroes the section states, keeping the coefficients.
void HpfReset(THPFData& data) noexcept;
// Empties all arrays (no sections).
void HpfClear(THPFData& data) noexcept;
