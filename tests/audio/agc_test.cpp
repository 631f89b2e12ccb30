/*
 * Checks the gain control by feeding it blocks of 320 samples and comparing the state and the
 * output with worked numbers. Init turns settings into a state, and Level runs one block through
 * AgcProcess in place. The state carries gain, reference level and quiet count from block to
 * block, so many tests write those fields directly after Init to reach a branch without running
 * the blocks that lead there. The expected values rest on Init's defaults, and changing those
 * changes most of the numbers below.
 */
#include "audio/agc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace {

// With equal samples the RMS, the mean absolute value and the peak are all the size of v, which
// keeps the expected gains easy to work out.
std::vector<int16_t> Constant(int16_t v) { return std::vector<int16_t>(320, v); }
// Alternating v and 0: RMS v/sqrt(2), mean absolute value v/2, peak v.
std::vector<int16_t> Alternating(int16_t v) {
  std::vector<int16_t> s(320, 0);
  for (size_t i = 0; i < s.size(); i += 2) s[i] = v;
  return s;
}

// The defaults give a target of 327.67 * 90 = 29490.3, a gain limit of 30 dB = 31.62 and a time
// constant of 3.6844541 * 50 = 184.22 blocks.
TAgcState Init(int32_t mode, float maxGainDb = 30.0f, int32_t level = 90, int32_t tc = 50) {
  TAgcSettings p;
  p.Level = level;
  p.MaxGain = maxGainDb;
  p.Mode = mode;
  p.TimeConst = tc;
  TAgcState s;
  AgcInit(s, p);
  return s;
}

// Input and output are the same buffer, so the samples passed in are lost; callers that need them
// again must copy or refill.
void Level(TAgcState& state, std::vector<int16_t>& samples) {
  TAgcBlock block;
  block.Input = samples.data();
  block.Output = samples.data();
  block.Count = static_cast<int32_t>(samples.size());
  AgcProcess(block, state);
}

TEST(Agc, InitClampsAndDerivesTheState) {
  const TAgcState s = Init(9, 30.0f, 90, 50);
  EXPECT_NEAR(s.Target, 29490.3f, 0.01f);
  EXPECT_NEAR(s.MaxGain, 31.6228f, 1e-3f);
  EXPECT_NEAR(s.TimeConst, 184.2227f, 1e-3f);
  EXPECT_NEAR(s.Decay, 1.0f - 1.0f / 184.2227f, 1e-6f);
  EXPECT_EQ(s.Gain, 1.0f);
  EXPECT_EQ(s.PrevLevel, 1.0f);
  EXPECT_EQ(s.QuietBlocks, 128);
  EXPECT_EQ(s.Mode, 7) << "measure above 7 limited to 7";
  // Only the measure in the low digit is limited: 0x219 holds measure 9, which becomes 7, while
  // 0x210 stays.
  EXPECT_EQ(Init(0x219).Mode, 0x217) << "option bits kept";

  // Each setting lies below its range and is raised to the lower bound: -5 dB to 0 dB (a gain of
  // 1), level 10 to 50, time constant 1 to 5.
  const TAgcState low = Init(0, -5.0f, 10, 1);
  EXPECT_NEAR(low.Target, 327.67f * 50, 0.01f);
  EXPECT_EQ(low.MaxGain, 1.0f);
  EXPECT_NEAR(low.TimeConst, 3.6844541f * 5, 1e-4f);
  // The same at the upper bounds: 99 dB becomes 60 dB (a gain of 1000), level 120 becomes 95, time
  // constant 9999 becomes 500.
  const TAgcState high = Init(0, 99.0f, 120, 9999);
  EXPECT_NEAR(high.Target, 327.67f * 95, 0.01f);
  EXPECT_NEAR(high.MaxGain, 1000.0f, 0.01f);
  EXPECT_NEAR(high.TimeConst, 3.6844541f * 500, 0.01f);
}

// The edge cases as one table: a state, a block, the gain afterwards and
// what the block's last and first samples became.
struct AgcCase {
  std::string name;
  std::function<TAgcState()> state;
  std::vector<int16_t> block;
  float gain;         // state gain afterwards
  int16_t first;      // output sample 0
  int16_t last;       // output sample 319
};

TEST(Agc, EdgeCases) {
  // The first row shows the arithmetic: a level of 1000 asks for 29490.3 / 1000 = 29.49, and
  // 1/184.22 of the way there from 1 is 1 + 28.49 / 184.22 = 1.15465. The ramp starts near the old
  // gain, so sample 0 stays 1000 and sample 319 becomes 1155. In the Alternating rows sample 319
  // has an odd index and is 0 at any gain.
  const std::vector<AgcCase> cases = {
      {"fresh, peak 1000: 1/tc of the way to 29.49, ramped", [] { return Init(0); }, Constant(1000),
       1.1546514f, 1000, 1155},
      {"louder than the target: at once to T/E for the whole block",
       [] {
         TAgcState s = Init(0);
         // The target allows only 29490.3 / 32767 = 0.9. A ramp down from 2 would clip the start
         // of the block, so sample 0 must already have the new gain.
         s.Gain = 2.0f;
         return s;
       },
       Constant(32767), 0.9f, 29490, 29490},
      {"MaxGain 0: never above 1", [] { return Init(0, 0.0f); }, Constant(1000), 1.0f, 1000, 1000},
      {"MaxGain 0 with no upper limit", [] { return Init(AGC_NO_LIMIT, 0.0f); }, Constant(1000),
       1.1546514f, 1000, 1155},
      {"measure 1 (RMS x sqrt 2)", [] { return Init(1); }, Alternating(1000), 1.1546514f, 1000, 0},
      {"measure 2", [] { return Init(2); }, Alternating(1000), 1.0746116f, 1000, 0},
      {"measure 3", [] { return Init(3); }, Alternating(1000), 1.0883443f, 1000, 0},
      {"measure 4", [] { return Init(4); }, Alternating(1000), 1.1012915f, 1000, 0},
      {"measure 5", [] { return Init(5); }, Alternating(1000), 1.1271861f, 1000, 0},
      {"measure 6", [] { return Init(6); }, Alternating(1000), 1.1077652f, 1000, 0},
      {"measure 7", [] { return Init(7); }, Alternating(1000), 1.0816436f, 1000, 0},
      {"mode 9 behaves as measure 7", [] { return Init(9); }, Alternating(1000), 1.0816436f, 1000, 0},
      {"fixed steps, rising after a quiet spell: 1/16", [] { return Init(AGC_FIXED_STEPS); },
       Constant(1000), 2.7806437f, 1006, 2781},
      {"fixed steps, rising soon after: 1/32",
       [] {
         TAgcState s = Init(AGC_FIXED_STEPS);
         // Below the 128 that Init sets, so the step is halved: 1 + 28.49 / 32 = 1.89032 instead
         // of 1 + 28.49 / 16 = 2.78064.
         s.QuietBlocks = 10;
         return s;
       },
       Constant(1000), 1.8903219f, 1003, 1890},
      {"64th quiet block with decay: times a, no ramp",
       [] {
         TAgcState s = Init(AGC_QUIET_DECAY);
         s.Gain = 5.0f;
         // A reference above the block's level of 500 makes the block count as quiet, and the
         // count of 63 makes it the 64th. The gain becomes 5 * (1 - 1 / 184.22) = 4.97286, the
         // same for the whole block.
         s.PrevLevel = 1000.0f;
         s.QuietBlocks = 63;
         return s;
       },
       Constant(500), 4.9728589f, 2486, 2486},
      {"64th quiet block with fast decay: times 0.975",
       [] {
         TAgcState s = Init(AGC_QUIET_DECAY | AGC_FAST_DECAY);
         s.Gain = 5.0f;
         s.PrevLevel = 1000.0f;
         s.QuietBlocks = 63;
         return s;
       },
       Constant(500), 4.875f, 2438, 2438},
      {"64th quiet block without decay bit: 1/64 towards the target",
       [] {
         TAgcState s = Init(0);
         // The block asks for 29490.3 / 500 = 58.98, but the gain limit of 31.62 is lower, so the
         // step is taken towards the limit.
         s.Gain = 5.0f;
         s.PrevLevel = 1000.0f;
         s.QuietBlocks = 63;
         return s;
       },
       Constant(500), 5.0f + (31.622777f - 5.0f) / 64, 2501, 2708},
      {"clipped to +-32767 on the 16-bit side",
       [] {
         TAgcState s = Init(1);
         s.Gain = 10.0f;
         s.PrevLevel = 1e6f;
         return s;
       },
       [] {
         // Two large samples among small ones keep the RMS measure near 2240, so a gain of 10
         // stays under the target and is not cut, while 20000 * 10 goes far beyond 16 bits.
         auto b = Constant(100);
         b[0] = 20000;
         b[319] = -20000;
         return b;
       }(),
       0, 32767, -32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Level changes both the state and the block, so each row works on a new state and a copy of
    // its samples.
    TAgcState s = c.state();
    auto block = c.block;
    Level(s, block);
    // A gain of 0 in the table means that the gain is not checked, as in the clipping row.
    if (c.gain != 0) {
      EXPECT_NEAR(s.Gain, c.gain, 1e-5f * c.gain);
    }
    EXPECT_EQ(block[0], c.first);
    EXPECT_EQ(block[319], c.last);
  }
}

TEST(Agc, LouderBlockResetsTheQuietCountAndTheReference) {
  TAgcState s = Init(0);
  s.Gain = 2.0f;
  auto loud = Constant(32767);
  Level(s, loud);
  // The reference is the level of the input, 32767, not that of the reduced output. The next
  // block, at 20000, is therefore not louder and starts the count again at 1.
  EXPECT_EQ(s.QuietBlocks, 0);
  EXPECT_EQ(s.PrevLevel, 32767.0f);
  auto same = Constant(20000);
  Level(s, same);
  EXPECT_EQ(s.QuietBlocks, 1);
}

// The count of blocks that did not rise only grows on a steady signal; at its
// top it stays there instead of overflowing.
TEST(Agc, QuietCountSaturates) {
  TAgcState s = Init(0);
  // One more increment would overflow a signed integer, which is undefined behaviour in C++.
  s.QuietBlocks = std::numeric_limits<int32_t>::max();
  // Above the block's 1000, so the block does not count as louder and takes the 1/64 step: 1 +
  // 28.49 / 64 = 1.445.
  s.PrevLevel = 30000.0f;
  auto block = Constant(1000);
  Level(s, block);
  EXPECT_EQ(s.QuietBlocks, std::numeric_limits<int32_t>::max());
  EXPECT_NEAR(s.Gain, 1.0f + (29.49f - 1.0f) / 64, 1e-3f);
}

// A quiet block (level below 8) leaves the state alone; in place it is left
// as it is, and into another buffer it is copied through unchanged, so that
// the output never keeps an earlier frame's samples.
TEST(Agc, QuietBlockPassesThrough) {
  // 7 is the largest whole level under the limit of 8, and 0 has no quotient target / level at
  // all.
  for (int16_t level : {0, 7}) {
    TAgcState s = Init(0);
    // With a gain other than 1 a block that was scaled by mistake shows: 7 would become 21.
    s.Gain = 3.0f;
    const TAgcState before = s;
    const auto in = Constant(level);
    // The filler differs from both inputs, so an output that was never written fails the
    // comparison.
    std::vector<int16_t> out(320, 1234);
    TAgcBlock block;
    block.Input = in.data();
    block.Output = out.data();
    block.Count = 320;
    AgcProcess(block, s);
    EXPECT_EQ(out, in);
    EXPECT_EQ(s.Gain, before.Gain);
    EXPECT_EQ(s.QuietBlocks, before.QuietBlocks);
    EXPECT_EQ(s.PrevLevel, before.PrevLevel);

    std::vector<float> floats(320, 99.0f);
    block.Output = floats.data();
    block.OutputIsFloat = 1;
    AgcProcess(block, s);
    for (float f : floats) ASSERT_EQ(f, float(level));
  }
  TAgcState s = Init(0);
  TAgcBlock empty;
  AgcProcess(empty, s);
  EXPECT_EQ(s.Gain, 1.0f);
}

TEST(Agc, FloatBlocks) {
  TAgcState a = Init(0);
  TAgcState b = Init(0);
  auto ints = Constant(1000);
  std::vector<float> floats(320, 1000.0f);
  Level(a, ints);
  TAgcBlock block;
  block.Input = floats.data();
  block.Output = floats.data();
  block.Count = 320;
  block.InputIsFloat = 1;
  block.OutputIsFloat = 1;
  AgcProcess(block, b);
  // The same samples in either format must give exactly the same gain. Only the output differs:
  // the float side keeps 1154.65 where the 16-bit side rounds to 1155.
  EXPECT_EQ(a.Gain, b.Gain);
  EXPECT_NEAR(floats[319], 1154.65f, 0.01f);
  EXPECT_EQ(ints[319], 1155);

  // Float output is limited to +-32767.0.
  TAgcState c = Init(1);
  c.Gain = 10.0f;
  c.PrevLevel = 1e6f;
  std::vector<float> peaky(320, 100.0f);
  peaky[0] = -20000.0f;
  block.Input = peaky.data();
  block.Output = peaky.data();
  AgcProcess(block, c);
  EXPECT_EQ(peaky[0], -32767.0f);
}

TEST(Agc, SettlesAtTheTargetLevel) {
  TAgcState s = Init(0);
  std::vector<int16_t> block;
  for (int i = 0; i < 3000; ++i) {
    // Refilled on each pass because Level overwrites it. The gain settles near 29490.3 / 2000 =
    // 14.75.
    block = Constant(2000);
    Level(s, block);
  }
  EXPECT_NEAR(block[319], 29490, 30);
}

TEST(Agc, MeasureAboveSevenThrows) {
  TAgcState s = Init(0);
  // Written into the state after Init, since AgcInit would limit the measure to 7 and the error
  // could not occur.
  s.Mode = 8;
  auto block = Constant(1000);
  try {
    Level(s, block);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown AGC mode");
  }
}

}  // namespace
