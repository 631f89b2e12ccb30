/*
 * Drives the high-pass filter with constants, tones, noise, impulses and a square wave, and checks
 * its order limits, frequency response, clipping and state handling. HpfInit sets up a THPFData
 * with zero states, HpfProcess then runs blocks through it, and the states left by one block are
 * the start of the next. That is why a test that wants an independent run takes a new THPFData or
 * calls HpfInit or HpfReset again. Most runs go through Filter, which cuts a signal into blocks;
 * sox supplies the tones and an independent reference.
 */
#include "audio/highpass.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/tools.h"

namespace {

// Runs samples through the filter in 320-sample frames, in place.
std::vector<int16_t> Filter(THPFData& hpf, std::vector<int16_t> samples) {
  // The samples were passed by value, so the caller's vector stays as it was. The last block may
  // be shorter: 100 samples make one block of 100.
  for (size_t at = 0; at < samples.size(); at += 320) {
    THpfBlock block;
    block.Input = samples.data() + at;
    block.Count = static_cast<int32_t>(std::min<size_t>(320, samples.size() - at));
    HpfProcess(hpf, block);
  }
  return samples;
}

// The order is limited to 5..40 and the section count is half of it, rounded down. Order 7 stays 7
// in Order but runs as 3 sections, six poles.
TEST(HighPass, OrderIsClampedAndOddOrdersLoseTheirLastPole) {
  const std::vector<std::tuple<int32_t, int32_t, int32_t>> cases = {
      {4, 5, 2}, {5, 5, 2}, {6, 6, 3}, {7, 7, 3}, {40, 40, 20}, {41, 40, 20}, {-3, 5, 2}};
  for (const auto& [order, clamped, sections] : cases) {
    THPFData hpf;
    HpfInit(hpf, order, 1.0f);
    EXPECT_EQ(hpf.Order, clamped) << order;
    EXPECT_EQ(hpf.Sections, sections) << order;
    EXPECT_EQ(hpf.w0.size(), size_t(sections));
    EXPECT_EQ(hpf.d2.size(), size_t(sections));
  }
}

TEST(HighPass, DcDecaysToZero) {
  for (int order : {5, 40}) {
    THPFData hpf;
    HpfInit(hpf, order, 1.0f);
    const auto out = Filter(hpf, std::vector<int16_t>(8000, 12000));
    // The last 400 of 8000 samples must be exactly zero, so what is left of the 12000 step has to
    // fall below the rounding to 16 bits.
    for (size_t i = out.size() - 400; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << order;
  }
}

// 1 kHz passes at unity (times the gain), 100 Hz is attenuated, more so at
// higher orders. Tones made by sox.
TEST(HighPass, PassbandAndStopband) {
  TTempDir dir;
  const auto tone1k = SoxSynth(dir, 8000, "synth 1 sine 1000 vol 0.5");
  const auto tone100 = SoxSynth(dir, 8000, "synth 1 sine 100 vol 0.5");
  // Half a second is skipped so that the filter's response to the tone's onset does not enter the
  // level.
  const size_t skip = 4000;
  // Output level over input level, taken over the same stretch of both. Each call starts a new
  // filter, so no state passes between measurements.
  auto ratio = [&](const std::vector<int16_t>& in, int order, float gain) {
    THPFData hpf;
    HpfInit(hpf, order, gain);
    const auto out = Filter(hpf, in);
    return Rms(out.data() + skip, out.size() - skip) / Rms(in.data() + skip, in.size() - skip);
  };
  for (int order : {5, 10, 40}) {
    EXPECT_NEAR(ratio(tone1k, order, 1.0f), 1.0, 0.02) << order;
    EXPECT_NEAR(ratio(tone1k, order, 0.5f), 0.5, 0.01) << order;
  }
  const double at5 = ratio(tone100, 5, 1.0f);
  const double at10 = ratio(tone100, 10, 1.0f);
  const double at40 = ratio(tone100, 40, 1.0f);
  // Order 5 runs four poles. With the corner at 300 Hz, 100 Hz comes out at about (100/300)^4 =
  // 1/81, or 0.012.
  EXPECT_LT(at5, 0.03);
  EXPECT_LT(at10, at5);
  EXPECT_LT(at40, at10);
  EXPECT_LT(at40, 1e-3);
}

// sox's two-pole high-pass at 300 Hz with the Q of each Butterworth section
// is the same bilinear design; cascaded, it must give our output within
// rounding. Reference signal: a sweep with noise, made by sox.
TEST(HighPass, MatchesSoxCascadeOfTwoPoleSections) {
  TTempDir dir;
  const auto in = SoxSynth(dir, 8000, "synth 2 sine 50-3500 vol 0.3 synth 2 whitenoise mix vol 0.5");
  ASSERT_EQ(in.size(), 16000u);
  for (int sections : {2, 4}) {
    std::string effects;
    for (int i = 0; i < sections; ++i) {
      // The angles of the Butterworth pole pairs. Two sections give r = 0.383 and 0.924, hence Q =
      // 1.307 and 0.541.
      const double r = std::sin(M_PI * (2.0 * i + 1) / (4.0 * sections));
      effects += " highpass 300 " + std::to_string(1.0 / (2.0 * r)) + "q";
    }
    const auto reference = SoxProcess(dir, in, 8000, 8000, effects);
    ASSERT_EQ(reference.size(), in.size());
    THPFData hpf;
    // Two sections ask for order 4, which is raised to 5 and still gives two sections, so the
    // filter matches the sox cascade in both rounds.
    HpfInit(hpf, sections * 2, 1.0f);
    const auto out = Filter(hpf, in);
    int worst = 0;
    for (size_t i = 0; i < in.size(); ++i) worst = std::max(worst, std::abs(out[i] - reference[i]));
    EXPECT_LE(worst, 2) << sections << " sections";
  }
}

TEST(HighPass, OutputIsClippedToPlusMinus32767) {
  // A square wave at half the sample rate passes at unity: the -32768 half
  // comes out below -32767 and is stored as -32767, in place and as floats.
  std::vector<int16_t> square(640);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i % 2) ? -32768 : 32767;
  THPFData hpf;
  HpfInit(hpf, 40, 1.0f);
  const auto out = Filter(hpf, square);
  // The first 320 samples are left out while the filter settles.
  EXPECT_EQ(*std::min_element(out.begin() + 320, out.end()), -32767);
  EXPECT_EQ(*std::max_element(out.begin() + 320, out.end()), 32767);

  // At twice the gain both halves go beyond the range, so both limits are reached by clipping.
  HpfInit(hpf, 40, 2.0f);
  std::vector<float> floats(square.size());
  THpfBlock block;
  block.Input = square.data();
  block.Output = floats.data();
  block.Count = static_cast<int32_t>(square.size());
  block.OutputIsFloat = 1;
  HpfProcess(hpf, block);
  EXPECT_EQ(*std::min_element(floats.begin(), floats.end()), -32767.0f);
  EXPECT_EQ(*std::max_element(floats.begin(), floats.end()), 32767.0f);
  EXPECT_EQ(square[1], -32768) << "float output leaves the input alone";
}

TEST(HighPass, InitAgainAndResetStartFromZeroStates) {
  std::vector<int16_t> impulse(320, 0);
  impulse[0] = 10000;
  THPFData fresh;
  HpfInit(fresh, 12, 1.0f);
  const auto expected = Filter(fresh, impulse);

  THPFData used;
  HpfInit(used, 12, 1.0f);
  Filter(used, std::vector<int16_t>(100, 20000));
  HpfInit(used, 12, 1.0f);
  EXPECT_EQ(Filter(used, impulse), expected);

  // The impulse run left states behind as well; more loud samples make sure HpfReset has something
  // to clear.
  Filter(used, std::vector<int16_t>(100, 20000));
  HpfReset(used);
  EXPECT_EQ(Filter(used, impulse), expected);

  HpfClear(used);
  EXPECT_TRUE(used.A.empty() && used.w2.empty());
}

TEST(HighPass, FramesFormOneContinuousSignal) {
  std::vector<int16_t> noise(1600);
  uint32_t seed = 1;
  // The shift leaves 15 bits, 0 to 32767, so the samples lie between -8000 and 24767 and fit 16
  // bits. The fixed seed makes every run the same.
  for (auto& s : noise) s = static_cast<int16_t>((seed = seed * 1103515245 + 12345) >> 17) - 8000;
  THPFData whole, framed;
  HpfInit(whole, 40, 1.0f);
  HpfInit(framed, 40, 1.0f);
  std::vector<int16_t> a = noise;
  THpfBlock block;
  block.Input = a.data();
  block.Count = 1600;
  HpfProcess(whole, block);
  // Five blocks of 320 must equal one block of 1600 to the last bit, which fails if any state is
  // lost or reset at a block edge.
  EXPECT_EQ(Filter(framed, noise), a);
}

}  // namespace
