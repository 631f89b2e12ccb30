// The sound-device commands on the virtual sound card of the tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "support/shell.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string source = ZOL_TEST_DATA;
    // Cuts the path back to the source root: "/src/tests/data" becomes "/src". The path has to
    // contain "/tests/", since resize throws on npos.
    source.resize(source.rfind("/tests/"));
    ::setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + source + "/tests/audio/alsa/zolcard.conf").c_str(),
             1);
    ::setenv("ZOL_CARD_DIR", dir_.Path().c_str(), 1);
    WriteFileText(dir_ / "capture.raw", std::string(64000, '\0'));
    // ALSA's plugins are unloaded with allocations the leak checker cannot
    // attribute to any module; the sanitizer builds check these commands
    // for memory errors only.
    const char* asan = ::getenv("ASAN_OPTIONS");
    // Copied because the setenv below may invalidate the pointer getenv returned. The separate
    // flag tells an unset variable from an empty one, so that TearDown can restore either.
    savedAsan_ = asan != nullptr ? asan : "";
    hadAsan_ = asan != nullptr;
    ::setenv("ASAN_OPTIONS", (savedAsan_ + ":detect_leaks=0").c_str(), 1);
  }
  // The environment belongs to the whole test process, so whatever stays set here would reach
  // later tests and the programs they start.
  void TearDown() override {
    ::unsetenv("ALSA_CONFIG_PATH");
    ::unsetenv("ZOL_CARD_DIR");
    if (hadAsan_)
      ::setenv("ASAN_OPTIONS", savedAsan_.c_str(), 1);
    else
      ::unsetenv("ASAN_OPTIONS");
  }
  std::string savedAsan_;
  bool hadAsan_ = false;
  TShellFixtureDir dir_;
};

TEST_F(AudioCommands, DeviceListsAndConfigurationForm) {
  const TShellResult all = dir_.Run({"audio"});
  EXPECT_EQ(all.ExitCode, 0) << all.Err;
  // A search from position 0 backwards can match only there, which makes this a prefix test.
  EXPECT_EQ(all.Out.rfind("[AUDIO INPUT DEVICES]\n", 0), 0u) << all.Out;
  // Pins the card as the last input device, directly before the output heading; the machine's own
  // devices may precede it.
  EXPECT_TRUE(Has(all.Out, "ALSA:zolcard\n\n[AUDIO OUTPUT DEVICES]\n")) << all.Out;
  EXPECT_TRUE(all.Out.ends_with("ALSA:zolcard\n"));
  EXPECT_TRUE(Has(dir_.Run({"inaudio"}).Out, "ALSA:zolcard\n"));
  const TShellResult cfg = dir_.Run({"audioconfig"});
  EXPECT_TRUE(Has(cfg.Out, "#\n#\n[INPUT_AUDIO_DEVICES_LIST]\n")) << cfg.Out;
  EXPECT_TRUE(Has(cfg.Out, "InDevice=ALSA:zolcard\n"));
  EXPECT_TRUE(Has(cfg.Out, "[OUTPUT_AUDIO_DEVICES_LIST]\n"));
  EXPECT_TRUE(Has(cfg.Out, "OutDevice=ALSA:zolcard\n#\n"));
}

TEST_F(AudioCommands, SampleRatesRightAlignedAndUnknownDevices) {
  const TShellResult r = dir_.Run({"checkrate", "ALSA:zolcard"});
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  // Rates are padded to six columns: 8000 gets two spaces, 11025 one.
  EXPECT_TRUE(Has(r.Out, "Input sample rates for: ALSA:zolcard\n  8000\n 11025\n")) << r.Out;
  EXPECT_TRUE(Has(r.Out, "Output sample rates for: ALSA:zolcard\n  8000\n")) << r.Out;
  const TShellResult none = dir_.Run({"checkrate", "ALSA:none"});
  // Comparing the whole output also shows that no rate list is printed for an unknown device, and
  // that each direction reports its own error.
  EXPECT_EQ(none.Out,
            "ERROR: Input audio device not found: ALSA:none\nERROR: Output audio device not found: ALSA:none\n");
}

// The measured times differ from run to run, so only the labels around them are compared.
TEST_F(AudioCommands, EngineStartAndStopTimes) {
  const std::string cfg = dir_.WriteConfig({{"Audio.InDevice", "ALSA:zolcard"},
                                            {"Audio.OutDevice", "ALSA:zolcard"},
                                            {"Audio.InSampleRate", "8000"},
                                            {"Audio.OutSampleRate", "8000"}});
  const TShellResult r = dir_.Run({"audiospeedconfig", cfg});
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  // A leading line break in a label pins it to the start of a line. Each label is searched for on
  // its own, so the order between them is not checked.
  for (const char* line : {"Audio engine init time (ms): ", "\nAudio engine reinit time (ms): ",
                           "\nCapture device name: ALSA:zolcard\n Capture start time (ms): ",
                           "\n Capture stop time (ms): ", "\nPlayback device name: ALSA:zolcard\n",
                           "\n Playback start time (ms): ", "\n Playback stop time (ms): "})
    EXPECT_TRUE(Has(r.Out, line)) << line << "\n" << r.Out;
}

}  // namespace
