/*
 * Checks the path of samples between a sound card's rate and 8000 Hz, from the bottom up. First
 * come the sample format conversions, then the BandLimited adapter with its status codes and
 * handle, then TRateConverter, which picks a converter by quality. A converter is opened for one
 * direction and fed period by period through Capture or Play; it keeps filter state between
 * periods, and opening it again starts afresh. Tones made by sox are compared by frequency, level,
 * noise and phase, because the converted samples have no exact reference.
 */
#include "audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/tools.h"

namespace {

// Indexed by the quality number, 0 to 4, like the table below.
const char* const kQualityNames[] = {"NONE", "LOW", "MEDIUM", "HIGH", "SUPER"};
// Least signal-to-residual ratio of a resampled 1 kHz sine, per quality: the
// hold and linear converters distort, the band-limited ones must be clean
// across period boundaries.
const double kMinSnrDb[] = {10, 25, 55, 80, 70};

// The range is symmetric: anything below -32767 becomes -32767, so -32768 is never produced.
// Halves go to the even neighbour, 2.5 to 2 and 3.5 to 4.
TEST(ResampleFormats, FloatToSample16ClipsAndRoundsHalfToEven) {
  const std::vector<std::pair<float, int16_t>> cases = {
      {32767.5f, 32767}, {40000.0f, 32767}, {-40000.0f, -32767}, {-32768.0f, -32767},
      {2.5f, 2},         {3.5f, 4},         {-2.5f, -2},         {-3.5f, -4},
      {0.49f, 0},        {-1.6f, -2},       {12345.0f, 12345},
  };
  for (const auto& [in, want] : cases) {
    int16_t out = 0;
    FloatToSample16(&in, &out, 1);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(ResampleFormats, FloatNormToSample16FollowsTheShiftRule) {
  // x * 2^31, rounded, then shifted right with sign: small negative values
  // give -1, where libsamplerate's own conversion gives 0.
  const std::vector<std::pair<float, int16_t>> cases = {
      {1.0f, 32767},   {1.5f, 32767},   {-1.0f, -32768},       {-2.0f, -32768},
      {0.5f, 16384},   {0.0f, 0},       {-1e-9f, -1},          {-0.5f, -16384},
      {1e-9f, 0},      {0.25f, 8192},   {-1.0f / 32768, -1},   {-1.5f / 32768, -2},
  };
  for (const auto& [in, want] : cases) {
    int16_t out = 0;
    FloatNormToSample16(&in, &out, 1);
    EXPECT_EQ(out, want) << in;
  }
  const float tiny = -1e-9f;
  // Starts at 99 so that the 0 below is known to come from the call.
  short library = 99;
  src_float_to_short_array(&tiny, &library, 1);
  EXPECT_EQ(library, 0);
}

// The floats keep the 16-bit range and are not brought to -1..1; FloatToSample16 expects the same
// range.
TEST(ResampleFormats, Sample16ToFloatAndScale) {
  const int16_t in[3] = {-32768, 0, 32767};
  float f[3];
  Sample16ToFloat(in, f, 3);
  EXPECT_EQ(f[0], -32768.0f);
  EXPECT_EQ(f[2], 32767.0f);
  ScaleFloats(f, 3, 0.5f);
  EXPECT_EQ(f[0], -16384.0f);
  EXPECT_EQ(f[2], 16383.5f);
}

TEST(ResampleAdapter, StatusTexts) {
  // Codes on either side of 0..7 share one text.
  const std::vector<std::pair<int32_t, std::string>> cases = {
      {0, "Success"},          {1, "Invalid handle"},     {2, "Out of memory"},
      {3, "Invalid min factor"}, {4, "Invalid max factor"}, {5, "Invalid factors"},
      {6, "Invalid factor"},   {7, "Output array overflow"}, {8, "Unknown error"},
      {-1, "Unknown error"},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_STREQ(ResampleStatusText(code), text.c_str());
    EXPECT_EQ(ResampleStatusToStr(code), text);
  }
}

TEST(ResampleAdapter, OpenRefusesBadFactors) {
  BandLimited::THandle* h = nullptr;
  EXPECT_EQ(BandLimited::resample_open(1, 0.0, 1.0, h), RESAMPLE_INVALID_MIN_FACTOR);
  EXPECT_EQ(BandLimited::resample_open(1, -1.0, 1.0, h), RESAMPLE_INVALID_MIN_FACTOR);
  EXPECT_EQ(BandLimited::resample_open(1, 1.0, 0.0, h), RESAMPLE_INVALID_MAX_FACTOR);
  EXPECT_EQ(BandLimited::resample_open(1, 2.0, 1.0, h), RESAMPLE_INVALID_FACTORS);
  // NaN compares false with everything, so a plain test for "zero or less" would let it through;
  // it has to be refused as a bad minimum.
  EXPECT_EQ(BandLimited::resample_open(1, NAN, 1.0, h), RESAMPLE_INVALID_MIN_FACTOR);
  EXPECT_EQ(h, nullptr);
}

TEST(ResampleAdapter, FactorOutsideRangeAndHandleChecks) {
  BandLimited::THandle* h = nullptr;
  // Minimum and maximum are both 0.5, so this handle accepts that one factor and 0.6 is out of
  // range.
  ASSERT_EQ(BandLimited::resample_open(0, 0.5, 0.5, h), RESAMPLE_SUCCESS);
  ASSERT_NE(h, nullptr);
  std::vector<float> in(400, 1000.0f);
  // The value 7 marks the output, so the loop after the refused call can show that nothing was
  // written. The -5 in used and status serves the same purpose.
  std::vector<float> out(400, 7.0f);
  int32_t used = -5, status = -5;
  EXPECT_EQ(BandLimited::resample_process(h, 0.6, in.data(), 400, 0, used, out.data(), 400, status),
            -1);
  EXPECT_EQ(status, RESAMPLE_INVALID_FACTOR);
  for (float v : out) ASSERT_EQ(v, 7.0f);

  const int32_t n =
      BandLimited::resample_process(h, 0.5, in.data(), 400, 0, used, out.data(), 400, status);
  EXPECT_EQ(status, RESAMPLE_SUCCESS);
  EXPECT_GT(n, 0);
  // 400 samples at 0.5 give 200 at most; there may be fewer while the filter still holds some
  // back, though all 400 were taken in.
  EXPECT_LE(n, 200);
  EXPECT_EQ(used, 400);

  EXPECT_EQ(BandLimited::resample_close(h), RESAMPLE_SUCCESS);
  // Closing sets the caller's handle to null, so a second close or a late process call is answered
  // with a status.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(BandLimited::resample_close(h), RESAMPLE_INVALID_HANDLE);
  EXPECT_EQ(BandLimited::resample_process(h, 0.5, in.data(), 400, 0, used, out.data(), 400, status),
            -1);
  EXPECT_EQ(status, RESAMPLE_INVALID_HANDLE);
}

TEST(RateConverter, QualityTableAndRates) {
  TRateConverter c;
  // Expected choice per quality. Qualities 2 and 4 are both band-limited and differ only in the
  // parameter, 0 and 1.
  const uint8_t kinds[5] = {CONVERTER_SRC, CONVERTER_SRC, CONVERTER_BANDLIMITED, CONVERTER_SRC,
                            CONVERTER_BANDLIMITED};
  const int32_t params[5] = {SRC_ZERO_ORDER_HOLD, SRC_LINEAR, 0, SRC_SINC_FASTEST, 1};
  for (uint8_t q = 0; q <= 4; ++q) {
    c.Open(q, 8000, true);
    EXPECT_EQ(c.Kind(), CONVERTER_NONE) << "a card at 8000 Hz needs no converter";
    c.Open(q, 44100, true);
    EXPECT_EQ(c.Kind(), kinds[q]);
    EXPECT_EQ(c.Param(), params[q]);
    // The ratio is output rate over input rate: 8000/44100 when capturing, 48000/8000 = 6 when
    // playing.
    EXPECT_DOUBLE_EQ(c.Ratio(), 8000.0 / 44100);
    c.Open(q, 48000, false);
    EXPECT_DOUBLE_EQ(c.Ratio(), 6.0);
  }
  // One unit of the factor is 320 samples at 8000 Hz, 40 ms, so two units at 44100 Hz are 0.08 *
  // 44100 = 3528 samples.
  EXPECT_EQ(CardSamplesPerPeriod(44100, 2), 3528);
  EXPECT_EQ(CardSamplesPerPeriod(48000, 1), 1920);
  try {
    c.Open(QUALITY_SUPER, 37800, true);
    FAIL() << "37800 accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid sample rate: 37800");
  }
  // The loop left a converter open. The refused Open must not leave that one in use.
  EXPECT_EQ(c.Kind(), CONVERTER_NONE);
  EXPECT_TRUE(IsCardRateAccepted(36000));
  EXPECT_FALSE(IsCardRateAccepted(0));
}

// A sine made by sox at one side's rate goes through the converter period by
// period and must keep its frequency and level at the other side.
struct RateCase {
  int32_t rate;
  // Period length in units of 320 samples at 8000 Hz.
  int32_t factor;
};

// The parameter is a pair of quality number and rate case.
class RateConverterSine : public ::testing::TestWithParam<std::tuple<int, RateCase>> {};

// Sends twelve periods through one converter in each direction and joins the results, so that a
// click or a gap at a period edge shows up as noise or as a shift in frequency.
TEST_P(RateConverterSine, CaptureAndPlayKeepFrequencyAndLevel) {
  const uint8_t quality = static_cast<uint8_t>(std::get<0>(GetParam()));
  const RateCase rc = std::get<1>(GetParam());
  const int32_t cardPeriod = CardSamplesPerPeriod(rc.rate, rc.factor);
  const int32_t period8k = 320 * rc.factor;
  const int periods = 12;
  TTempDir dir;
  SCOPED_TRACE(std::string(kQualityNames[quality]) + " " + std::to_string(rc.rate));

  // Capture: card rate -> 8000.
  const auto card = SoxSynth(dir, rc.rate,
                             "synth " + std::to_string(periods * cardPeriod) + "s sine 1000 vol 0.5");
  ASSERT_EQ(card.size(), size_t(periods * cardPeriod));
  TRateConverter c;
  c.Open(quality, rc.rate, true);
  std::vector<int16_t> captured;
  std::vector<int16_t> out(period8k);
  std::string error;
  for (int p = 0; p < periods; ++p) {
    ASSERT_TRUE(c.Capture({card.data() + p * cardPeriod, size_t(cardPeriod)}, out, 1.0f, error))
        << error;
    captured.insert(captured.end(), out.begin(), out.end());
  }
  // The first two periods are skipped, because a converter may start with silence while its filter
  // fills.
  const size_t skip = 2 * period8k;
  const double inRms = Rms(card.data(), card.size());
  EXPECT_NEAR(ZeroCrossingFrequency(captured.data() + skip, captured.size() - skip, 8000), 1000.0,
              5.0);
  // Level change in decibels; half a decibel is about six percent.
  EXPECT_NEAR(20 * std::log10(Rms(captured.data() + skip, captured.size() - skip) / inRms), 0.0,
              0.5);
  EXPECT_GT(SineSnrDb(captured.data() + skip, captured.size() - skip, 8000, 1000),
            kMinSnrDb[quality]);

  // Play: 8000 -> card rate.
  const auto voice = SoxSynth(dir, 8000,
                              "synth " + std::to_string(periods * period8k) + "s sine 1000 vol 0.5");
  // The same object is opened again for the other direction, so nothing of the capture run may
  // remain in it.
  c.Open(quality, rc.rate, false);
  std::vector<int16_t> played;
  std::vector<int16_t> cardOut(cardPeriod);
  for (int p = 0; p < periods; ++p) {
    ASSERT_TRUE(c.Play({voice.data() + p * period8k, size_t(period8k)}, cardOut, error)) << error;
    played.insert(played.end(), cardOut.begin(), cardOut.end());
  }
  const size_t skipCard = 2 * cardPeriod;
  EXPECT_NEAR(ZeroCrossingFrequency(played.data() + skipCard, played.size() - skipCard, rc.rate),
              1000.0, 5.0);
  EXPECT_NEAR(20 * std::log10(Rms(played.data() + skipCard, played.size() - skipCard) /
                              Rms(voice.data(), voice.size())),
              0.0, 0.5);
  EXPECT_GT(SineSnrDb(played.data() + skipCard, played.size() - skipCard, rc.rate, 1000),
            kMinSnrDb[quality]);
}

// 5 qualities times 13 rates make 65 cases. The factors vary so that short and long periods are
// both covered.
INSTANTIATE_TEST_SUITE_P(AllQualities, RateConverterSine,
                         ::testing::Combine(::testing::Range(0, 5),
                                            ::testing::Values(RateCase{11025, 1},
                                                              RateCase{12000, 2},
                                                              RateCase{16000, 2},
                                                              RateCase{22050, 3},
                                                              RateCase{24000, 4},
                                                              RateCase{32000, 5},
                                                              RateCase{36000, 1},
                                                              RateCase{44100, 2},
                                                              RateCase{48000, 1},
                                                              RateCase{88200, 2},
                                                              RateCase{96000, 5},
                                                              RateCase{176400, 1},
                                                              RateCase{192000, 1})));

TEST(RateConverter, NoConverterAt8000AppliesOnlyTheGain) {
  TRateConverter c;
  c.Open(QUALITY_SUPER, 8000, true);
  const std::vector<int16_t> in = {100, -100, 30000, -30000, 5};
  std::vector<int16_t> out(in.size());
  std::string error;
  ASSERT_TRUE(c.Capture(in, out, 1.0f, error));
  EXPECT_EQ(out, in);
  ASSERT_TRUE(c.Capture(in, out, 1.5f, error));
  // 45000 is clipped to 32767 and -45000 to -32767, and 5 * 1.5 = 7.5 rounds to the even 8.
  EXPECT_EQ(out, (std::vector<int16_t>{150, -150, 32767, -32767, 8}));
}

// A converter that has not produced a whole period yet pads the start with
// silence: after a loud stream, a reopened converter fed silence gives
// nothing but zeros, whatever its buffers held before.
TEST(RateConverter, ShortFirstPeriodIsPaddedWithSilence) {
  TTempDir dir;
  const auto loud = SoxSynth(dir, 44100, "synth 3528s sine 1000 vol 0.9");
  const std::vector<int16_t> quiet(3528, 0);
  for (uint8_t q = 0; q <= 4; ++q) {
    TRateConverter c;
    std::vector<int16_t> out(640);
    std::string error;
    c.Open(q, 44100, true);
    // Five loud periods fill the converter's buffers, so anything that survives the next Open
    // would be heard in the silence after it.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Capture(loud, out, 1.0f, error));
    c.Open(q, 44100, true);
    // A value that is not zero marks samples the converter did not write.
    std::fill(out.begin(), out.end(), 0x7777);
    ASSERT_TRUE(c.Capture(quiet, out, 1.0f, error));
    for (int16_t s : out) ASSERT_EQ(s, 0) << kQualityNames[q];

    std::vector<int16_t> card(3528);
    c.Open(q, 44100, false);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Play({loud.data(), 640}, card, error));
    c.Open(q, 44100, false);
    std::fill(card.begin(), card.end(), 0x7777);
    // The playing side is checked through PlaySilence, which takes no input of its own.
    ASSERT_TRUE(c.PlaySilence(card, error));
    for (int16_t s : card) ASSERT_EQ(s, 0) << kQualityNames[q];
  }
}

TEST(RateConverter, CaptureGainScalesTheOutput) {
  TTempDir dir;
  const auto card = SoxSynth(dir, 48000, "synth 19200s sine 700 vol 0.25");
  for (uint8_t q : {QUALITY_LOW, QUALITY_SUPER}) {
    TRateConverter c;
    c.Open(q, 48000, true);
    std::vector<int16_t> plain(320), doubled(320);
    std::string error;
    // A second converter with its own state is needed, since each has to see the whole signal
    // once.
    TRateConverter d;
    d.Open(q, 48000, true);
    for (int p = 0; p < 10; ++p) {
      ASSERT_TRUE(c.Capture({card.data() + p * 1920, 1920}, plain, 1.0f, error));
      // The tone is at a quarter of full scale, so doubling it stays well clear of clipping.
      ASSERT_TRUE(d.Capture({card.data() + p * 1920, 1920}, doubled, 2.0f, error));
    }
    // The buffers hold only the last of the ten periods, when the filters have long been filled.
    EXPECT_NEAR(Rms(doubled.data(), 320) / Rms(plain.data(), 320), 2.0, 0.01);
  }
}

TEST(RateConverter, PeriodLongerThanTheBuffersThrows) {
  TRateConverter c;
  c.Open(QUALITY_HIGH, 44100, true);
  std::vector<int16_t> huge(TRateConverter::kMaxCardSamples + 1);
  std::vector<int16_t> out(640);
  std::string error;
  // A period that is too long is an error in the call, so it throws and is not reported through
  // the error text.
  EXPECT_THROW(c.Capture(huge, out, 1.0f, error), Exception);
}

}  // namespace

// Every input sample must reach the output: a converter that leaves input
// unconsumed (libsamplerate may) and has it dropped shifts the phase of a
// steady tone from that period on. The 1 kHz tone has whole cycles in every
// period, so its phase measured over each period stays put unless samples
// went missing.
TEST(RateConverter, NoInputSampleIsDroppedBetweenPeriods) {
  // Phase of the 1 kHz part of n samples, found by correlating with a cosine and a sine. The angle
  // is counted from the start of the stream, not of the period, so a steady tone gives the same
  // phase in every period. One lost sample at 8000 Hz would turn it by 2 pi / 8 = 0.79, and one at
  // 88200 Hz by 0.07, both well above the 0.02 allowed.
  auto phase = [](const std::vector<int16_t>& s, size_t at, size_t n, int rate) {
    double i = 0, q = 0;
    for (size_t k = 0; k < n; ++k) {
      const double w = 2 * M_PI * 1000.0 * double(at + k) / rate;
      i += s[at + k] * std::cos(w);
      q += s[at + k] * std::sin(w);
    }
    return std::atan2(q, i);
  };
  TTempDir dir;
  const int periods = 25;
  for (int rate : {22050, 44100, 48000, 88200}) {
    // Factor 2 makes a period of 80 ms, which holds 80 whole cycles of the tone and 640 samples on
    // the 8000 Hz side.
    const int32_t cardPeriod = CardSamplesPerPeriod(rate, 2);
    const auto card = SoxSynth(dir, rate, "synth " + std::to_string(periods * cardPeriod) + "s sine 1000 vol 0.5");
    const auto voice = SoxSynth(dir, 8000, "synth " + std::to_string(periods * 640) + "s sine 1000 vol 0.5");
    for (uint8_t q = 0; q <= 4; ++q) {
      SCOPED_TRACE(std::string(kQualityNames[q]) + " " + std::to_string(rate));
      TRateConverter c;
      std::string error;
      std::vector<int16_t> captured(periods * 640), played(size_t(periods) * cardPeriod);
      c.Open(q, rate, true);
      for (int p = 0; p < periods; ++p)
        ASSERT_TRUE(c.Capture({card.data() + p * cardPeriod, size_t(cardPeriod)}, {captured.data() + p * 640, 640},
                              1.0f, error));
      c.Open(q, rate, false);
      for (int p = 0; p < periods; ++p)
        ASSERT_TRUE(c.Play({voice.data() + p * 640, 640}, {played.data() + p * cardPeriod, size_t(cardPeriod)}, error));
      // The hold and linear converters fill their first period; the others
      // start with silence while their filters fill.
      const size_t ref = q <= QUALITY_LOW ? 0 : 1;
      const double c0 = phase(captured, ref * 640, 640, 8000);
      const double p0 = phase(played, ref * cardPeriod, size_t(cardPeriod), rate);
      for (int p = int(ref) + 1; p < periods; ++p) {
        // remainder brings the difference into -pi..pi, so that two nearly equal phases on either
        // side of the jump at pi do not look a full turn apart.
        EXPECT_NEAR(std::remainder(phase(captured, size_t(p) * 640, 640, 8000) - c0, 2 * M_PI), 0.0, 0.02)
            << "capture period " << p;
        EXPECT_NEAR(std::remainder(phase(played, size_t(p) * cardPeriod, size_t(cardPeriod), rate) - p0, 2 * M_PI),
                    0.0, 0.02)
            << "play period " << p;
      }
    }
  }
}

// The fast and the plain forms of the two float conversions agree on every
// value: long arrays with the edges, halves, NaN and random values.
TEST(ResampleFormats, ConversionsAgreeWithTheScalarRules) {
  std::vector<float> norm, wide;
  // 3.4e38 overflows to infinity when it is scaled to the wide range below, so infinite input is
  // covered there too.
  const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.99999994f, -0.99999994f, 1e-9f, -1e-9f,
                         0.5f / 65536, -0.5f / 65536, 1.5f / 32768, 3.4e38f, -3.4e38f, NAN};
  uint32_t seed = 7;
  for (int i = 0; i < 4000; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Random values from -1 to just below 1. The factors 1.1 and 40000 below push some of them
    // past the limits, so that clipping is exercised among ordinary values.
    const float r = float(int32_t(seed)) / 2147483648.0f;
    norm.push_back(i < 16 ? edges[i] : r * 1.1f);
    // Values of the 16-bit range, many of them exact halves.
    wide.push_back(i < 16 ? edges[i] * 32767.0f : (i % 3 == 0 ? std::floor(r * 40000.0f) + 0.5f : r * 40000.0f));
  }
  // An odd length, so that the plain form runs the tail, NaN included.
  norm.insert(norm.end(), {NAN, 0.75f, -1.0f});
  wide.insert(wide.end(), {NAN, 2.5f, -40000.0f});
  std::vector<int16_t> fast(norm.size()), plain(norm.size());
  FloatNormToSample16(norm.data(), fast.data(), norm.size());
  for (size_t i = 0; i < norm.size(); ++i) {
    const double v = double(norm[i]) * 2147483648.0;
    // The rule in plain form: NaN and everything at or below the lower limit give -32768, the
    // upper end gives 32767, and the rest is rounded and shifted. It is worked out in double
    // because a float cannot hold 2147483647.
    plain[i] = std::isnan(v) || v <= -2147483648.0 ? -32768 : v >= 2147483647.0 ? 32767 : int16_t(std::llrint(v) >> 16);
    ASSERT_EQ(fast[i], plain[i]) << "norm[" << i << "] = " << norm[i];
  }
  FloatToSample16(wide.data(), fast.data(), wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    const float v = wide[i];
    // NaN is tested first, since neither comparison would catch it and rounding it has no defined
    // result. It gives the lower limit, which in this range is -32767.
    plain[i] = std::isnan(v) ? -32767 : v < -32767.0f ? -32767 : v > 32767.0f ? 32767 : int16_t(std::lrintf(v));
    ASSERT_EQ(fast[i], plain[i]) << "wide[" << i << "] = " << v;
  }
}
