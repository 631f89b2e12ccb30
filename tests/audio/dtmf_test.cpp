/*
 * Feeds 8000 Hz mono 16-bit samples to the DTMF decoder and checks which digits it reports, when,
 * and with what quality. Most signals come from sox; a Listener hooked to OnDigit collects the
 * reports while Decode writes the samples in slices. For the keypad sequences and the speech
 * sample, multimon-ng hears the same samples as an independent reference. The later tests drive
 * the decoder directly to check its block bookkeeping, reset, format errors and quality threshold.
 * The tests with generated signals need the external tools installed.
 */
#include "audio/dtmf.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/tools.h"

namespace {

// The keys stand row by row, four to a row, and Tones depends on that order.
const std::string kKeypad = "123A456B789C*0#D";

// The index gives both tones: '6' is at 6, so row 6 / 4 = 1 is 770 Hz and column 6 % 4 = 2 is 1477
// Hz. The digit must be on the keypad, since a failed find would index far outside the tables.
std::pair<int, int> Tones(char digit) {
  static const int rows[4] = {697, 770, 852, 941};
  static const int cols[4] = {1209, 1336, 1477, 1633};
  const size_t i = kKeypad.find(digit);
  return {rows[i / 4], cols[i % 4]};
}

// Collects what a decoder reports.
struct Listener {
  std::string digits;
  std::vector<float> qualities;
  std::vector<size_t> at;  // samples written when each digit came
  size_t written = 0;
  // The handler keeps a pointer to this Listener, which must therefore stay in place and alive for
  // as long as the decoder can report.
  void Attach(TDtmfDecoder& d) {
    d.OnDigit = [this](char c, float q) {
      digits += c;
      qualities.push_back(q);
      // The count excludes the write in progress, because Decode adds to it only after WriteI
      // returns. A position is thus the start of the slice that brought the report.
      at.push_back(written);
    };
  }
};

// Feeds the samples in slices of `slice` (0: all at once) and returns the digits.
std::string Decode(const std::vector<int16_t>& s, size_t slice = 320, int hits = 1,
                   Listener* out = nullptr) {
  TDtmfDecoder d;
  d.LevelThreshold = 800;
  d.RequiredHits = hits;
  d.Reset();
  Listener local;
  Listener& l = out ? *out : local;
  l.Attach(d);
  // With empty input the slice stays 0, but the loop below then does not run at all, so it cannot
  // hang.
  if (slice == 0) slice = s.size();
  for (size_t at = 0; at < s.size(); at += slice) {
    // The last slice is shortened to what is left.
    const size_t n = std::min(slice, s.size() - at);
    d.WriteI(s.data() + at, static_cast<int32_t>(n));
    l.written += n;
  }
  return l.digits;
}

// The digits multimon-ng hears in the same 8000 Hz samples.
std::string Multimon(const TTempDir& dir, const std::vector<int16_t>& s) {
  WriteRaw16(dir.File("dtmf8k.raw"), s);
  // multimon-ng takes raw input at 22050 Hz, hence the conversion; -D turns off sox's dither,
  // which would add random noise to the samples.
  RunTool("sox -D -t raw -r 8000 -e signed-integer -b 16 -c 1 " + dir.File("dtmf8k.raw") +
          " -t raw -r 22050 -e signed-integer -b 16 -c 1 " + dir.File("dtmf22k.raw"));
  const std::string text = RunTool("multimon-ng -q -a DTMF -t raw " + dir.File("dtmf22k.raw"));
  std::string digits;
  const std::string tag = "DTMF: ";
  // The length check skips a tag at the very end of the text, where no digit follows it.
  for (size_t at = text.find(tag); at != std::string::npos && at + tag.size() < text.size();
       at = text.find(tag, at + 1))
    digits += text[at + tag.size()];
  return digits;
}

// Condition of a keypad sequence made by sox.
struct Condition {
  std::string name;
  double toneSeconds;
  double gapSeconds;
  double rowVolume;  // each tone's amplitude, fraction of full scale
  double colVolume;
  double noiseVolume;  // white noise added, fraction of full scale
  bool reference = true;  // multimon-ng is expected to hear it too
};

std::vector<int16_t> KeypadSequence(const TTempDir& dir, const Condition& c) {
  std::vector<int16_t> all;
  const std::vector<int16_t> gap(static_cast<size_t>(c.gapSeconds * 8000), 0);
  // The leading gap lets the first digit begin from quiet, as the others do.
  all.insert(all.end(), gap.begin(), gap.end());
  for (char digit : kKeypad) {
    const auto [row, col] = Tones(digit);
    char effects[256];
    // Three generated channels, row tone, column tone and noise, are mixed into one, each with its
    // own volume.
    snprintf(effects, sizeof effects,
             "synth %.3f sine %d sine %d whitenoise remix 1v%.4f,2v%.4f,3v%.4f", c.toneSeconds, row,
             col, c.rowVolume, c.colVolume, c.noiseVolume);
    const auto tone = SoxSynth(dir, 8000, effects);
    all.insert(all.end(), tone.begin(), tone.end());
    all.insert(all.end(), gap.begin(), gap.end());
  }
  if (c.noiseVolume > 0) {
    // Noise in the gaps too, so that the detector never rests on silence.
    char effects[128];
    // The s after the number makes sox read the length as samples, so the noise covers the whole
    // sequence.
    snprintf(effects, sizeof effects, "synth %zus whitenoise vol %.4f", all.size(), c.noiseVolume);
    const auto noise = SoxSynth(dir, 8000, effects);
    // Tones already carry their own noise, so only the leading gap and samples that are exactly 0
    // are replaced.
    for (size_t i = 0; i < all.size(); ++i)
      if (i < gap.size() || all[i] == 0) all[i] = noise[i];
  }
  return all;
}

// Levels follow from 20 * log10 of the ratio: 0.4 to 0.25 is about 4 dB, 0.4 to 0.2 about 6 dB,
// and noise of 0.03 or 0.06 against tones of 0.3 is -20 or -14 dB.
const Condition kConditions[] = {
    {"100 ms, loud", 0.100, 0.100, 0.4, 0.4, 0},
    {"50 ms", 0.050, 0.060, 0.4, 0.4, 0},
    {"40 ms", 0.040, 0.050, 0.4, 0.4, 0},
    {"500 ms", 0.500, 0.100, 0.4, 0.4, 0},
    {"quiet (-26 dBFS per tone)", 0.100, 0.100, 0.05, 0.05, 0},
    {"row 4 dB louder", 0.100, 0.100, 0.4, 0.25, 0},
    {"row 6 dB louder (beyond multimon-ng's twist limit)", 0.100, 0.100, 0.4, 0.2, 0, false},
    {"column 4 dB louder", 0.100, 0.100, 0.25, 0.4, 0},
    {"noise at -20 dB", 0.100, 0.100, 0.3, 0.3, 0.03},
    {"noise at -14 dB", 0.100, 0.100, 0.3, 0.3, 0.06},
};

// GoogleTest finds this overload by the argument's type and prints the name in failures instead of
// the raw bytes of the struct.
void PrintTo(const Condition& c, std::ostream* os) { *os << c.name; }

// Each condition is a case of its own: sixteen sox runs and a multimon-ng
// run apiece, which ctest runs side by side.
class AllDigits : public ::testing::TestWithParam<Condition> {};

TEST_P(AllDigits, AgreeWithMultimon) {
  const Condition& c = GetParam();
  TTempDir dir;
  const auto s = KeypadSequence(dir, c);
  EXPECT_EQ(Decode(s), kKeypad);
  if (c.reference) {
    EXPECT_EQ(Multimon(dir, s), kKeypad);
  }
}

INSTANTIATE_TEST_SUITE_P(Dtmf, AllDigits, ::testing::ValuesIn(kConditions),
                         [](const ::testing::TestParamInfo<Condition>& p) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, and they must be unique. Each run of other characters becomes
                           // one underscore and a trailing one is dropped: "quiet (-26 dBFS per
                           // tone)" becomes "quiet_26_dBFS_per_tone". Two conditions that differ
                           // only in punctuation would collide.
                           std::string n;
                           for (const char c : p.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                             else if (!n.empty() && n.back() != '_') n += '_';
                           }
                           while (!n.empty() && n.back() == '_') n.pop_back();
                           return n;
                         });

// Speech has energy at DTMF frequencies but never a clean pair: no digit.
TEST(Dtmf, SpeechGivesNoDigit) {
  TTempDir dir;
  RunTool("espeak-ng -w " + dir.File("speech.wav") +
          " \"One two three, this is a test of the radio link. Seven eight nine. "
          "Please stand by while we check the repeater, over.\"");
  RunTool("sox -D " + dir.File("speech.wav") +
          " -t raw -r 8000 -e signed-integer -b 16 -c 1 -L " + dir.File("speech.raw") + " norm -1");
  const auto s = ReadRaw16(dir.File("speech.raw"));
  // Guards against a passing test on missing speech: more than three seconds must be there before
  // an empty result means anything.
  ASSERT_GT(s.size(), 8000u * 3);
  EXPECT_EQ(Decode(s), "");
  EXPECT_EQ(Multimon(dir, s), "");
}

TEST(Dtmf, HeldToneGivesOneDigitAndASingleToneNone) {
  TTempDir dir;
  EXPECT_EQ(Decode(SoxSynth(dir, 8000, "synth 0.5 sine 852 sine 1477 remix -")), "9");
  // Two seconds are 16000 samples, or well over a hundred blocks with the same pair, yet one
  // report is expected.
  EXPECT_EQ(Decode(SoxSynth(dir, 8000, "synth 2 sine 941 sine 1633 remix -")), "D");
  EXPECT_EQ(Decode(SoxSynth(dir, 8000, "synth 0.5 sine 852 vol 0.5")), "");
}

TEST(Dtmf, TwoPressesNeedAGapBelowTheThreshold) {
  TTempDir dir;
  const auto tone = SoxSynth(dir, 8000, "synth 0.2 sine 852 sine 1477 remix -");
  auto press = [&](size_t gap) {
    std::vector<int16_t> s = tone;
    // 400 zeros contain a full block of 200 wherever the blocks fall, as blocks start every 100
    // samples. With 20 zeros each block still holds at least 180 samples of tone.
    s.insert(s.end(), gap, 0);
    s.insert(s.end(), tone.begin(), tone.end());
    s.insert(s.end(), 400, 0);
    return s;
  };
  EXPECT_EQ(Decode(press(400)), "99") << "a 50 ms gap holds a whole quiet block";
  EXPECT_EQ(Decode(press(20)), "9") << "2.5 ms is no gap for 25 ms blocks";
}

TEST(Dtmf, RequiredHits) {
  TTempDir dir;
  // 0.04 s is 320 samples, starting at sample 400 after the padding, so only the blocks at 400 and
  // 500 lie wholly inside the tone. The 0.2 s tone has room for 15, enough for eight hits.
  const auto shortTone = SoxSynth(dir, 8000, "synth 0.04 sine 770 sine 1336 remix - pad 0.05 0.05");
  const auto longTone = SoxSynth(dir, 8000, "synth 0.2 sine 770 sine 1336 remix - pad 0.05 0.05");
  EXPECT_EQ(Decode(shortTone, 320, 1), "5");
  EXPECT_EQ(Decode(shortTone, 320, 3), "") << "ends one block after its strongest";
  EXPECT_EQ(Decode(longTone, 320, 3), "5");
  EXPECT_EQ(Decode(longTone, 320, 8), "5");
}

// While the level keeps rising no digit is reported; the report comes once
// it first fails to rise.
TEST(Dtmf, RisingToneIsReportedWhenItStopsRising) {
  TTempDir dir;
  const auto s = SoxSynth(dir, 8000, "synth 0.6 sine 697 sine 1633 remix - fade t 0.4 0.6 0");
  Listener l;
  // Slices of 100 samples fix the report's position to within 100.
  EXPECT_EQ(Decode(s, 100, 1, &l), "A");
  ASSERT_EQ(l.at.size(), 1u);
  // The fade-in lasts 0.4 s, which is 3200 samples at 8000 Hz.
  EXPECT_GE(l.at[0], 3200u) << "reported during the fade-in";
  EXPECT_LE(l.at[0], 3200u + 600u);
}

TEST(Dtmf, ArbitraryWriteSizesDecodeTheSame) {
  TTempDir dir;
  Condition c{"noisy", 0.080, 0.070, 0.3, 0.25, 0.04};
  const auto s = KeypadSequence(dir, c);
  Listener whole;
  ASSERT_EQ(Decode(s, 0, 1, &whole), kKeypad);
  // The sizes include single samples and values just beside and at the block length of 200, where
  // an error in carrying samples from one write to the next would show.
  for (size_t slice : {1, 7, 199, 200, 320, 999, 1000, 1001}) {
    Listener l;
    EXPECT_EQ(Decode(s, slice, 1, &l), kKeypad) << slice;
    EXPECT_EQ(l.qualities, whole.qualities) << slice;
    // Only the number of reports is compared, as the recorded positions depend on the slice size.
    EXPECT_EQ(l.at.size(), whole.at.size());
  }
  // Random slice sizes.
  std::mt19937 rng(42);
  TDtmfDecoder d;
  d.LevelThreshold = 800;
  Listener l;
  l.Attach(d);
  for (size_t at = 0; at < s.size();) {
    // The range includes 0, so empty writes between others are covered too. The fixed seed keeps a
    // failure repeatable.
    const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 1500)(rng),
                                      s.size() - at);
    d.WriteI(s.data() + at, static_cast<int32_t>(n));
    at += n;
  }
  EXPECT_EQ(l.digits, kKeypad);
  EXPECT_EQ(l.qualities, whole.qualities);
}

TEST(Dtmf, BlocksAreTwoHundredSamplesAdvancingByOneHundred) {
  TDtmfDecoder d;
  std::vector<int16_t> s(300, 0);
  d.WriteI(s.data(), 150);
  EXPECT_EQ(d.Blocks(), 0u);
  // 150 samples are kept without a block. The next 50 complete the first, after which 100 stay, so
  // 100 more complete the second.
  EXPECT_EQ(d.Filled(), 150);
  d.WriteI(s.data(), 50);
  EXPECT_EQ(d.Blocks(), 1u);
  EXPECT_EQ(d.Filled(), 100) << "the second half of the block stays for the next";
  d.WriteI(s.data(), 100);
  EXPECT_EQ(d.Blocks(), 2u);
  d.WriteI(s.data(), 1);
  EXPECT_EQ(d.Blocks(), 2u);
}

TEST(Dtmf, SilenceNeverLeavesIdle) {
  TDtmfDecoder d;
  // With a threshold this low, it is the silence itself and not a high limit that keeps the
  // decoder idle.
  d.LevelThreshold = 1;
  std::vector<int16_t> zeros(8000, 0);
  Listener l;
  l.Attach(d);
  d.WriteI(zeros.data(), 8000);
  EXPECT_EQ(d.State(), 0);
  EXPECT_EQ(l.digits, "");
}

// After a reset the detector must not report the digit of an earlier tone:
// a click followed by digital silence after a stream reopens gives nothing.
TEST(Dtmf, ClickAfterResetDoesNotRepeatTheLastDigit) {
  TTempDir dir;
  const auto five = SoxSynth(dir, 8000, "synth 0.2 sine 770 sine 1336 remix - pad 0 0.05");
  TDtmfDecoder d;
  d.LevelThreshold = 800;
  Listener l;
  l.Attach(d);
  d.WriteI(five.data(), static_cast<int32_t>(five.size()));
  ASSERT_EQ(l.digits, "5");
  d.Reset();
  std::vector<int16_t> click(1000, 0);
  // A square wave with a period of 8 samples, 1000 Hz, for 12.5 ms: loud, but not a pair of keypad
  // tones.
  for (int i = 0; i < 100; ++i) click[i] = (i % 8 < 4) ? 12000 : -12000;
  d.WriteI(click.data(), static_cast<int32_t>(click.size()));
  // Still the one digit from before the reset; a repeated report would make this "55".
  EXPECT_EQ(l.digits, "5");
}

TEST(Dtmf, FormatChecksAndMessages) {
  TDtmfDecoder d;
  EXPECT_EQ(d.Quality(), 25);
  EXPECT_FLOAT_EQ(d.QualityThreshold(), 2.5f);
  // Turns the outcome into text, so that a missing exception fails the comparison like a wrong
  // message.
  auto message = [](auto&& f) {
    try {
      f();
    } catch (const Exception& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  int16_t one = 0;
  // setFormat accepts a rate that the decoder cannot handle; the refusal comes from WriteI once
  // there are samples.
  d.setFormat(16000, 16, 1);
  d.WriteI(nullptr, 0);  // a count of 0 does nothing, not even the checks
  EXPECT_EQ(message([&] { d.WriteI(&one, 1); }),
            "unaDspDTMFDecoder.WriteI: Wrong sample rate (<>8000)");
  EXPECT_EQ(message([&] { d.setFormat(0, 16, 1); }), "unaDspDTMFDecoder.setFormat: Invalid arguments");
  EXPECT_EQ(message([&] { d.WriteI(&one, 1); }),
            "unaDspDTMFDecoder.WriteI: Wrong sample rate (<>8000)")
      << "the refused format changed nothing";
  // From here each format has one wrong value, so each message is tied to its own check.
  d.setFormat(8000, 16, 2);
  EXPECT_EQ(message([&] { d.WriteI(&one, 1); }),
            "unaDspDTMFDecoder.WriteI: Wrong channels number (<>1)");
  d.setFormat(8000, 8, 1);
  EXPECT_EQ(message([&] { d.WriteI(&one, 1); }),
            "unaDspDTMFDecoder.WriteI: Wrong sample formant (not signed int16)");
  d.setFormat(8000, 16, 1);
  EXPECT_EQ(message([&] { d.WriteI(nullptr, -1); }), "unaDspDTMFDecoder.WriteI: Invalid arguments");
  EXPECT_EQ(message([&] { d.WriteI(nullptr, 5); }), "unaDspDTMFDecoder.WriteI: Invalid arguments");
  // A negative count with a valid pointer is ignored, while the same count with a null pointer is
  // refused above.
  EXPECT_EQ(message([&] { d.WriteI(&one, -1); }), "no exception");
  EXPECT_EQ(d.Filled(), 0);

  // A failing handler reaches the caller with the path it came through.
  TTempDir dir;
  const auto tone = SoxSynth(dir, 8000, "synth 0.2 sine 697 sine 1209 remix -");
  // Each level the exception passes through puts its own name in front, so the handler's text
  // comes last.
  d.OnDigit = [](char, float) { throw Exception("handler failed"); };
  EXPECT_EQ(message([&] { d.WriteI(tone.data(), static_cast<int32_t>(tone.size())); }),
            "unaDspDTMFDecoder.WriteI: unaDspDTMFDecoder._processDTMFBuf_I: Decod_DTMF: "
            "handler failed");
}

// Two rows and a column score about 3.3, a clean pair about 5: the default
// threshold (2.5) lets both through, a threshold of 4.0 only the clean pair.
TEST(Dtmf, QualityThreshold) {
  TTempDir dir;
  const auto impure = SoxSynth(dir, 8000, "synth 0.2 sine 697 sine 852 sine 1336 remix - pad 0 0.05");
  const auto clean = SoxSynth(dir, 8000, "synth 0.2 sine 852 sine 1336 remix - pad 0 0.05");
  // The quality setting is in tenths: 25 means 2.5, 40 means 4.0, and 55 means 5.5, which even the
  // clean pair does not reach.
  for (const auto& [s, q, want] : {std::tuple{impure, 25, "8"}, std::tuple{impure, 40, ""},
                                   std::tuple{clean, 40, "8"}, std::tuple{clean, 55, ""}}) {
    TDtmfDecoder d;
    d.LevelThreshold = 800;
    d.SetQuality(q);
    Listener l;
    l.Attach(d);
    d.WriteI(s.data(), static_cast<int32_t>(s.size()));
    EXPECT_EQ(l.digits, want) << q;
  }
}

}  // namespace
