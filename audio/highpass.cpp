/*
 * Filters 16-bit audio sample by sample through a chain of second-order sections, each taking the
 * output of the one before. HpfInit has to run first, as it sizes the arrays and computes the
 * coefficients that HpfProcess reads. The histories in w1 and w2 link successive blocks, so blocks
 * must arrive in stream order; HpfReset cuts that link.
 */
#include "audio/highpass.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/sample.h"

void HpfInit(THPFData& data, int32_t order, float gain) {
  data = THPFData{};
  data.Gain = gain;
  // Each section supplies two poles, so an odd order acts like the even one below it: 7 gives 3
  // sections, a sixth-order filter.
  data.Order = std::clamp(order, 5, 40);
  data.Sections = data.Order / 2;
  const size_t n = static_cast<size_t>(data.Sections);
  for (auto* v : {&data.A, &data.d1, &data.d2, &data.w0, &data.w1, &data.w2}) v->assign(n, 0.0f);

  const double a = std::tan(std::numbers::pi * 300.0 / 8000.0);
  const double a2 = a * a;
  for (size_t i = 0; i < n; ++i) {
    const double r = std::sin(std::numbers::pi * (2.0 * i + 1.0) / (4.0 * data.Sections));
    const double s = a2 + 2.0 * a * r + 1.0;
    data.A[i] = static_cast<float>(1.0 / s);
    data.d1[i] = static_cast<float>(2.0 * (1.0 - a2) / s);
    data.d2[i] = static_cast<float>(-(a2 - 2.0 * a * r + 1.0) / s);
  }
}

void HpfProcess(THPFData& data, const THpfBlock& block) noexcept {
  // HpfClear empties the arrays but leaves Sections as it was; taking the smaller count then lets
  // samples pass with just the gain applied.
  const size_t sections = std::min(static_cast<size_t>(std::max(data.Sections, 0)), data.w0.size());
  float* A = data.A.data();
  float* d1 = data.d1.data();
  float* d2 = data.d2.data();
  float* w0 = data.w0.data();
  float* w1 = data.w1.data();
  float* w2 = data.w2.data();
  for (int32_t k = 0; k < block.Count; ++k) {
    float x = static_cast<float>(block.Input[k]);
    for (size_t i = 0; i < sections; ++i) {
      w0[i] = d1[i] * w1[i] + d2[i] * w2[i] + x;
      x = A[i] * (w0[i] - 2.0f * w1[i] + w2[i]);
      w2[i] = w1[i];
      w1[i] = w0[i];
    }
    const float y = x * data.Gain;
    if (block.OutputIsFloat) {
      block.Output[k] = std::clamp(y, -32767.0f, 32767.0f);
    } else {
      block.Input[k] = SaturateToSample16(y);
    }
  }
}

void HpfReset(THPFData& data) noexcept {
  std::fill(data.w0.begin(), data.w0.end(), 0.0f);
  std::fill(data.w1.begin(), data.w1.end(), 0.0f);
  std::fill(data.w2.begin(), data.w2.end(), 0.0f);
}

void HpfClear(THPFData& data) noexcept {
  for (auto* v : {&data.A, &data.d1, &data.d2, &data.w0, &data.w1, &data.w2}) v->clear();
}
