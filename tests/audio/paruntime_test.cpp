/*
 * Checks how audio devices are named, listed and found again, first on made-up host API listings
 * and then with the real PortAudio library on a virtual card. BuildDeviceLists turns the listings
 * into an input and an output list with display names such as "ALSA:default", and LookupDevice
 * maps a name back to the device number, or to -1. The lookup accepts several spellings of a name,
 * built on the helpers tested first. The last test goes through the runtime object and the checked
 * PortAudio calls, which throw where the library returns an error.
 */
#include "audio/paruntime.h"

#include <gtest/gtest.h>

#include "tests/audio/support/soundcards.h"

namespace {

TPaHostApiListing Api(std::string name, std::vector<TPaHostApiListing::Device> devices) {
  return {std::move(name), std::move(devices)};
}

std::vector<std::u16string> Display(const TPaRTNamesArr& list) {
  std::vector<std::u16string> r;
  for (const auto& e : list) r.push_back(e.DisplayName);
  return r;
}

}  // namespace

TEST(DeviceNames, HelpersTrimCollapseAndDash) {
  EXPECT_EQ(TrimDeviceName(u"\t USB Audio\u00A0\u3000 "), u"USB Audio");
  // With false only characters up to the blank are trimmed, so the no-break space at the end
  // stays.
  EXPECT_EQ(TrimDeviceName(u" USB Audio\u00A0", false), u"USB Audio\u00A0");
  EXPECT_EQ(CollapseBlanks(u"a   b  c d"), u"a b c d");
  EXPECT_EQ(DashForm(u"ALSA:HDA Intel  ALC892 Analog"), u"ALSA:HDA Intel - ALC892 Analog");
  // A numbered name ends in a positive number in braces: zero, letters, empty braces, a trailing
  // blank or a second pair directly behind the first do not count.
  const std::pair<const char16_t*, bool> numbered[] = {
      {u"X {1}", true}, {u"X {12}", true}, {u"X {0}", false}, {u"X {00}", false},
      {u"X {a}", false}, {u"X {1} ", false}, {u"X {}", false}, {u"{2}", true}, {u"X {1}{2}", false}};
  for (const auto& [name, expected] : numbered) EXPECT_EQ(IsNumberedName(name), expected) << EncodeUtf8(name);
}

TEST(DeviceNames, DuplicatesAreNumberedInListOrder) {
  TPaRTNamesArr inputs, outputs;
  // The last two figures decide the lists a device appears in; a zero keeps device 7 out of the
  // outputs.
  BuildDeviceLists({Api("ALSA", {{3, "USB Audio", 1, 1}, {4, "default", 2, 2}, {7, "USB Audio", 1, 0}})},
                   inputs, outputs);
  EXPECT_EQ(Display(inputs),
            (std::vector<std::u16string>{u"ALSA:USB Audio {1}", u"ALSA:default", u"ALSA:USB Audio {2}"}));
  // The duplex device appears in both lists; the output list has one USB Audio only.
  EXPECT_EQ(Display(outputs), (std::vector<std::u16string>{u"ALSA:USB Audio", u"ALSA:default"}));
  EXPECT_EQ(LookupDevice(inputs, u"ALSA:USB Audio {2}", true), 7);
  EXPECT_EQ(inputs[2].HostApi, 0);
  // DeviceNo is a position counted from zero, not the number 7 that the lookup returns.
  EXPECT_EQ(inputs[2].DeviceNo, 2);
  // Names already numbered keep their form.
  TPaRTNamesArr a, b;
  BuildDeviceLists({Api("ALSA", {{0, "X {1}", 1, 0}, {1, "X {1}", 1, 0}})}, a, b);
  EXPECT_EQ(Display(a), (std::vector<std::u16string>{u"ALSA:X {1}", u"ALSA:X {1}"}));
}

TEST(DeviceNames, OnlyOssAndAlsaHostApisAreListed) {
  TPaRTNamesArr inputs, outputs;
  BuildDeviceLists({Api("JACK Audio Connection Kit", {{0, "system", 2, 2}}), Api("alsa", {{1, "hw", 2, 2}}),
                    Api("OSS", {{2, "/dev/dsp", 1, 1}}), Api("ALSA", {{3, "pulse", 32, 32}})},
                   inputs, outputs);
  EXPECT_EQ(Display(inputs), (std::vector<std::u16string>{u"OSS:/dev/dsp", u"ALSA:pulse"}));
  // HostApi counts the skipped host APIs too, so it still indexes the full listing.
  EXPECT_EQ(inputs[1].HostApi, 3);
}

TEST(DeviceNames, TheFiveLookupForms) {
  TPaRTNamesArr inputs, outputs;
  // The leading blank, the double blank and the no-break space make the trimmed and collapsed
  // forms differ from the display name.
  BuildDeviceLists({Api("ALSA", {{5, " HDA Intel - ALC892  Analog\u00A0", 2, 2}, {6, "Loopback", 2, 2}})},
                   inputs, outputs);
  struct Case {
    const char16_t* name;
    int32_t input, output;
  } cases[] = {
      {u"ALSA: HDA Intel - ALC892  Analog\u00A0", 5, 5},   // exact display name
      {u"ALSA:HDA Intel - ALC892  Analog", 5, 5},          // the entry's trimmed form
      {u"  ALSA:HDA Intel - ALC892  Analog\u00A0", -1, 5},  // capture trims 0..32 only
      {u"ALSA: HDA  Intel  -  ALC892 Analog\u00A0", 5, 5},  // blank-collapsed
      {u"\tALSA:HDA   Intel - ALC892 Analog ", 5, 5},     // trimmed and collapsed
      {u"ALSA:Loopback", 6, 6},
      {u"ALSA:loopback", -1, -1},                            // case matters
      {u"ALSA:Nothing", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LookupDevice(inputs, c.name, true), c.input) << EncodeUtf8(c.name);
    EXPECT_EQ(LookupDevice(outputs, c.name, false), c.output) << EncodeUtf8(c.name);
  }
  // Dash form: " - " written as two blanks.
  TPaRTNamesArr in2, out2;
  BuildDeviceLists({Api("ALSA", {{9, "USB - Mic", 1, 0}})}, in2, out2);
  // The two blanks become " - ", which turns the name into "ALSA:USB - Mic", the display name.
  EXPECT_EQ(LookupDevice(in2, u"ALSA:USB  Mic", true), 9);
}

// The real PortAudio on the virtual ALSA card.
TEST(AudioRuntime, ListsTheVirtualCardAndChecksCalls) {
  // The card must exist before the runtime initializes PortAudio, and it outlives the runtime
  // because locals are destroyed in reverse order.
  TVirtualCard card;
  TZOLAudioRT rt(card.Dir().File("stderr.txt"));
  EXPECT_EQ(rt.InitResult(), paNoError);
  const auto inputs = rt.GetInputDeviceNames();
  const auto outputs = rt.GetOutputDeviceNames();
  ASSERT_NE(std::find(inputs.begin(), inputs.end(), TVirtualCard::kDevice), inputs.end());
  ASSERT_NE(std::find(outputs.begin(), outputs.end(), TVirtualCard::kDevice), outputs.end());
  for (const auto& n : inputs) EXPECT_TRUE(n.rfind(u"ALSA:", 0) == 0 || n.rfind(u"OSS:", 0) == 0);
  const int32_t device = rt.FindOutputDevice(TVirtualCard::kDevice);
  ASSERT_GE(device, 0);
  EXPECT_EQ(LookupDevice(rt.Inputs(), u"  ALSA:zolcard  ", true), device);
  EXPECT_THROW(PaGetDeviceInfoChecked(9999), EPortAudioException);
  EXPECT_THROW(PaGetStreamInfoChecked(nullptr), EPortAudioException);

  PaStreamParameters p{device, 1, paInt16, 0.05, nullptr};
  // A value other than null, so that the check after the failed open shows that the call itself
  // cleared it.
  PaStream* stream = reinterpret_cast<PaStream*>(1);
  try {
    PaOpenStreamChecked(stream, nullptr, &p, 1.5, 1000, paClipOff, nullptr, nullptr);
    FAIL() << "opened at 1.5 Hz";
  } catch (const EPortAudioException& e) {
    // The refused rate is appended to PortAudio's own text.
    EXPECT_EQ(std::string(e.what()), PaErrorText(paInvalidSampleRate) + ": 1.5");
  }
  EXPECT_EQ(stream, nullptr);
  // No callback is given, which makes this a blocking stream; 1920 frames at 48000 Hz are 40 ms.
  PaOpenStreamChecked(stream, nullptr, &p, 48000, 1920, paClipOff | paDitherOff, nullptr, nullptr);
  PaStartStreamChecked(stream);
  EXPECT_GE(PaGetStreamInfoChecked(stream)->outputLatency, 0.0);
  // Abort does not wait for queued sound to play out. The stream is closed while the runtime still
  // exists.
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);
}
