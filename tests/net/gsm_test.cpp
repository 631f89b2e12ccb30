/*
 * Checks two ways of carrying a 65-byte WAV49 block: coding 320 samples with libgsm, and sending
 * the block's bytes unchanged inside plain samples. TestBlock makes the blocks and PassFrame wraps
 * them into frames, so what the extractor returns can be compared with what went in. Each
 * extractor test calls Extract once before its first PutSamples.
 */
#include "net/gsm.h"

#include <gsm.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "base/crc.h"

namespace {

using Frame = std::array<int16_t, kGsmFrameSamples>;

// The factor 37 is odd, so the 65 bytes of a block all differ, and two seeds differ at every
// position. Sums wrap: seed 9 gives 12 at i = 7 (268 - 256).
std::array<uint8_t, kGsmBlockBytes> TestBlock(uint8_t seed) {
  std::array<uint8_t, kGsmBlockBytes> b;
  for (int i = 0; i < kGsmBlockBytes; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i);
  return b;
}

Frame PassFrame(const std::array<uint8_t, kGsmBlockBytes>& block) {
  Frame f;
  GsmPassEncodeFrame(block.data(), f.data());
  return f;
}

TEST(GsmProcessor, OptionsAreSetAndResetPairRestartsTheHalves) {
  TGSM49Processor p;
  gsm h = p.Handle();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(gsm_option(h, GSM_OPT_WAV49, nullptr), 1);
  EXPECT_EQ(gsm_option(h, GSM_OPT_FRAME_CHAIN, nullptr), 1);

  // One lone half leaves the state expecting the second half; ResetPair must
  // make the next call the first half again.
  auto block = TestBlock(3);
  int16_t half[160];
  // WAV49 frames carry no magic nibble, so libgsm decodes arbitrary bytes and returns 0.
  ASSERT_EQ(gsm_decode(h, block.data(), half), 0);
  EXPECT_EQ(gsm_option(h, GSM_OPT_FRAME_INDEX, nullptr), 1);
  p.ResetPair();
  EXPECT_EQ(gsm_option(h, GSM_OPT_FRAME_INDEX, nullptr), 0);
  // libgsm keeps the bits left over between the halves in this same field, so the lone half
  // overwrites it and the reset has to put 1 back.
  EXPECT_EQ(gsm_option(h, GSM_OPT_FRAME_CHAIN, nullptr), 1);
}

// Each side codes and decodes with one state in the same order, because libgsm carries history
// from call to call. Three rounds show that the histories stay equal, not just the first results.
TEST(GsmProcessor, BlockMethodsMatchBareLibgsmPairs) {
  TGSM49Processor wrapped;
  gsm bare = gsm_create();
  int one = 1;
  gsm_option(bare, GSM_OPT_WAV49, &one);
  gsm_option(bare, GSM_OPT_FRAME_CHAIN, &one);

  Frame in;
  for (int i = 0; i < kGsmFrameSamples; ++i) in[i] = static_cast<int16_t>(8000 * ((i / 10) % 2 ? 1 : -1));
  for (int round = 0; round < 3; ++round) {
    uint8_t a[kGsmBlockBytes] = {}, b[kGsmBlockBytes] = {};
    wrapped.EncodeBlock(in.data(), a);
    gsm_encode(bare, in.data(), b);
    // Two 260-bit frames fill 65 bytes, so they share byte 32. The first call writes 32 whole
    // bytes and keeps 4 bits in the state; the second call starts with them at byte 32.
    gsm_encode(bare, in.data() + 160, b + 32);
    ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << round;

    Frame x{}, y{};
    ASSERT_TRUE(wrapped.DecodeBlock(a, x.data()));
    ASSERT_EQ(gsm_decode(bare, b, y.data()), 0);
    // Decoding splits the other way: the first call reads 33 bytes and keeps half of the last, so
    // the second starts at 33.
    ASSERT_EQ(gsm_decode(bare, b + 33, y.data() + 160), 0);
    ASSERT_EQ(x, y) << round;
  }
  gsm_destroy(bare);
}

TEST(GsmPass, EveryByteSurvivesDeviationsAtBothParities) {
  std::vector<uint8_t> bytes(512);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i / 2);  // each value even and odd
  std::vector<int16_t> samples(bytes.size());
  GsmPassBytesToSamples(samples.data(), bytes.data(), static_cast<int>(bytes.size()));
  EXPECT_EQ(samples[0], -8192);
  EXPECT_EQ(samples[1], 8192);
  // Even positions are shifted by -8192, odd ones by +8192, with 32 per byte step. As 8192 is 32 *
  // 256, the shift vanishes in the low 8 bits and decoding needs no parity.
  EXPECT_EQ(samples[511], 8192 + 32 * 255);
  // Decoding rounds to the nearest multiple of 32, so 15 is the largest deviation that survives in
  // both directions; 16 can already give the neighbouring byte.
  for (int offset = -15; offset <= 15; ++offset) {
    std::vector<int16_t> moved(samples);
    for (auto& s : moved) s = static_cast<int16_t>(s + offset);
    std::vector<uint8_t> back(bytes.size());
    GsmPassSamplesToBytes(back.data(), moved.data(), static_cast<int>(moved.size()));
    ASSERT_EQ(back, bytes) << "offset " << offset;
  }
}

TEST(GsmPass, SamplesBeyondTheRangeAreClamped) {
  const int16_t in[] = {32767, 32750, -32768, -32751, 0, 15, -15, 16, -16};
  uint8_t out[9];
  GsmPassSamplesToBytes(out, in, 9);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[2], out[3]);
  // 32766 / 32 is 1023, low byte 0xFF. Without the clamp 32767 would give 1024 and so 0x00.
  EXPECT_EQ(out[1], static_cast<uint8_t>((32750 + 16) / 32));
  EXPECT_EQ(out[3], static_cast<uint8_t>((-32751 - 16) / 32));
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[5], 0);
  EXPECT_EQ(out[6], 0);
  EXPECT_EQ(out[7], 1);
  EXPECT_EQ(out[8], 0xFF);
}

TEST(GsmPass, FrameLayoutCarriesSignatureBlockAndCrc) {
  auto block = TestBlock(9);
  Frame f = PassFrame(block);
  EXPECT_TRUE(std::all_of(f.begin(), f.begin() + 120, [](int16_t s) { return s == 0; }));
  // The 77 bytes (8 signature, 65 block, 4 CRC) take samples 120 to 196, one byte a sample.
  EXPECT_TRUE(std::all_of(f.begin() + 197, f.end(), [](int16_t s) { return s == 0; }));
  uint8_t bytes[kGsmPassFrameBytes];
  GsmPassSamplesToBytes(bytes, f.data() + 120, kGsmPassFrameBytes);
  EXPECT_EQ(0, std::memcmp(bytes, kGsmPassSignature, 8));
  EXPECT_EQ(0, std::memcmp(bytes + 8, block.data(), kGsmBlockBytes));
  // The CRC covers signature and block, 8 + 65 = 73 bytes, and is stored lowest byte first.
  const uint32_t crc = Crc32Update(0x71BC4C4Du, bytes, 73);
  EXPECT_EQ(bytes[73] | bytes[74] << 8 | bytes[75] << 16 | uint32_t(bytes[76]) << 24, crc);
}

TEST(GsmPassExtractor, NewExtractorFindsAFrameAndEndsEmpty) {
  TGsmPassExtractor x;
  // A new extractor becomes ready only once an Extract has found nothing.
  EXPECT_FALSE(x.Ready());
  EXPECT_EQ(x.Extract(), nullptr);
  EXPECT_TRUE(x.Ready());
  auto block = TestBlock(1);
  Frame f = PassFrame(block);
  EXPECT_TRUE(x.PutSamples(f.data()));
  const uint8_t* got = x.Extract();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(0, std::memcmp(got, block.data(), kGsmBlockBytes));
  EXPECT_EQ(x.Extract(), nullptr);
  EXPECT_EQ(x.Pending(), 0);
  EXPECT_TRUE(x.Ready());
}

TEST(GsmPassExtractor, DamagedFrameIsSkippedAndScanningGoesOn) {
  auto bad = TestBlock(4), good = TestBlock(5);
  // One frame with a changed block byte, a good one right behind it.
  uint8_t bytes[2 * kGsmPassFrameBytes];
  Frame f = PassFrame(bad);
  GsmPassSamplesToBytes(bytes, f.data() + 120, kGsmPassFrameBytes);
  // Byte 20 of the block changes while the signature stays whole, so the frame is recognised and
  // then fails on its CRC.
  bytes[8 + 20] ^= 0x40;
  f = PassFrame(good);
  GsmPassSamplesToBytes(bytes + kGsmPassFrameBytes, f.data() + 120, kGsmPassFrameBytes);
  Frame in{};
  GsmPassBytesToSamples(in.data() + 10, bytes, sizeof bytes);

  TGsmPassExtractor x;
  x.Extract();
  x.PutSamples(in.data());
  const uint8_t* got = x.Extract();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(0, std::memcmp(got, good.data(), kGsmBlockBytes));
  EXPECT_EQ(x.Extract(), nullptr);
}

TEST(GsmPassExtractor, FrameSplitOverTwoInputsIsFoundAfterTheSecond) {
  auto block = TestBlock(7);
  Frame f = PassFrame(block);
  // The frame's first bytes end the first input, the rest begin the second.
  Frame first, second;
  for (int split : {30, 5}) {  // 5: the signature itself is cut
    first.fill(0);
    second.fill(0);
    std::copy(f.begin() + 120, f.begin() + 120 + split, first.end() - split);
    std::copy(f.begin() + 120 + split, f.begin() + 197, second.begin());
    TGsmPassExtractor x;
    x.Extract();
    x.PutSamples(first.data());
    EXPECT_EQ(x.Extract(), nullptr) << split;
    // The silence before the frame is gone, but its first bytes must stay until the next input
    // completes them.
    EXPECT_EQ(x.Pending(), split);
    ASSERT_TRUE(x.Ready());
    x.PutSamples(second.data());
    const uint8_t* got = x.Extract();
    ASSERT_NE(got, nullptr) << split;
    EXPECT_EQ(0, std::memcmp(got, block.data(), kGsmBlockBytes));
  }
}

TEST(GsmPassExtractor, AudioWithoutSignatureByteIsDropped) {
  Frame silence{};
  TGsmPassExtractor x;
  x.Extract();
  x.PutSamples(silence.data());
  EXPECT_EQ(x.Extract(), nullptr);
  EXPECT_EQ(x.Pending(), 0);
  EXPECT_TRUE(x.Ready());
}

TEST(GsmPassExtractor, BackToBackFramesComeOutInOrderAndOverflowIsRefused) {
  // Two whole frames in one input: after the first Extract more than 320
  // bytes can still be pending, so the flag says "extract again first".
  auto a = TestBlock(11), b = TestBlock(12);
  uint8_t bytes[320] = {};
  Frame fa = PassFrame(a), fb = PassFrame(b);
  GsmPassSamplesToBytes(bytes, fa.data() + 120, kGsmPassFrameBytes);
  GsmPassSamplesToBytes(bytes + kGsmPassFrameBytes, fb.data() + 120, kGsmPassFrameBytes);
  Frame in;
  GsmPassBytesToSamples(in.data(), bytes, 320);

  TGsmPassExtractor x;
  x.Extract();
  x.PutSamples(in.data());
  // False still means the input was taken: its two blocks come out below. Only the third input,
  // which would make 960 bytes, is refused.
  EXPECT_FALSE(x.PutSamples(in.data()));  // 640 pending
  EXPECT_THROW(
      {
        try {
          x.PutSamples(in.data());
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "GSM extractor overflow");
          throw;
        }
      },
      Exception);
  // Four blocks, not six: the refused input left nothing behind.
  std::vector<int> order;
  while (const uint8_t* got = x.Extract()) order.push_back(got[0] == a[0] ? 0 : 1);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_TRUE(x.Ready());
}

}  // namespace
