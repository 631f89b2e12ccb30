/*
 * Checks the sysfs GPIO interface against plain files in a temporary directory. Nothing reacts to
 * a write there, so ExportPin plays the kernel by creating a pin's files, and a test that leaves
 * it out gets a pin that does not appear. The tests then open, write, poll and close the interface
 * and read the files back to see what the driver left in them. Root, export time-out and scheme
 * are process-wide settings, which SetUp changes and TearDown puts back.
 */
#include "radio/gpioifc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fileops.h"
#include "base/gpioscheme.h"
#include "net/tick.h"
#include "support/driver_fixture.h"

namespace {

namespace fs = std::filesystem;

// A sysfs GPIO tree under a private root, laid out as the kernel does it:
// the control files of the base directory and one directory per exported
// pin. Files hold the last text written to them.
class GpioIfc : public ::testing::Test {
 protected:
  void SetUp() override {
    SetGpioSysfsRoot(DecodeUtf8(dir_.path()));
    // Without waiting time a missing pin fails at once, so ExportPin has to run before the Open or
    // Poll that should succeed.
    SetGpioExportTimeout(0);
    UseScheme(GPIO_SCHEME_LINUX);
  }
  void TearDown() override {
    SelectGpioScheme(GPIO_SCHEME_LINUX);
    SetGpioExportTimeout(1000);
    SetGpioSysfsRoot(u"");
  }

  // Also moves base_, so File, Read and ExportPin follow the chosen scheme. A second call in one
  // test starts a separate tree beside the first.
  void UseScheme(uint8_t scheme) {
    SelectGpioScheme(scheme);
    base_ = dir_.path() + (scheme == GPIO_SCHEME_LINUX ? "/sys/class/gpio/" : "/sys/class/gpio_sw/");
    fs::create_directories(base_);
    // Both start empty, so an empty text later means that the driver wrote no pin number.
    WriteFileText(base_ + "export", "");
    WriteFileText(base_ + "unexport", "");
  }
  // What the kernel shows once a pin is exported.
  void ExportPin(const std::string& pin, bool withActiveLow = true) {
    // Sunxi pins use cfg and data, with "0" in cfg for an input, and have no active_low file.
    // Leaving out active_low on a Linux pin makes its set-up fail halfway.
    const bool sunxi = CurrentGpioSchemeIndex() == GPIO_SCHEME_SUNXI;
    fs::create_directories(base_ + pin);
    WriteFileText(File(pin, sunxi ? "cfg" : "direction"), sunxi ? "0" : "in");
    WriteFileText(File(pin, sunxi ? "data" : "value"), "0");
    if (!sunxi && withActiveLow) WriteFileText(File(pin, "active_low"), "0");
  }
  std::string File(const std::string& pin, const std::string& name) const { return base_ + pin + "/" + name; }
  std::string Read(const std::string& pin, const std::string& name) const { return ReadFileText(File(pin, name)); }

  // deviceText is the number written to export and unexport, while pin is the name of the
  // directory. The wire gets handle 0, which the tests then use directly.
  std::unique_ptr<TZOLRadioIfcGPIO> MakeIfc(const std::u16string& deviceText, const std::u16string& pin,
                                            uint8_t direction, uint8_t inverted) {
    auto ifc = std::make_unique<TZOLRadioIfcGPIO>(nullptr, deviceText, pin);
    reports_.Attach(*ifc);
    int32_t handle = -1;
    EXPECT_EQ(ifc->ConfigureWire(direction, pin, inverted, handle), 0);
    EXPECT_EQ(handle, 0);
    return ifc;
  }

  TDriverTestDir dir_;
  std::string base_;
  TIfcReports reports_;
  const uint32_t t0_ = GetTickMs();
};

TEST_F(GpioIfc, LinuxOutputStartsInactiveAndIsUnexportedAtClose) {
  for (uint8_t inverted : {0, 1}) {
    SCOPED_TRACE(inverted ? "inverted" : "normal");
    // Run in each pass, because the files still hold what the pass before left in them.
    ExportPin("gpio17");
    auto ifc = MakeIfc(u"17", u"gpio17", ZOL_WIRE_OUTPUT, inverted);
    EXPECT_EQ(ifc->KindName(), u"GPIO");
    TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), 0);
    ifc->Open(t0_);
    ASSERT_TRUE(ifc->IsOpen()) << (reports_.Errors.empty() ? "" : reports_.Errors[0]);
    // The bare number goes to export, not the directory name.
    EXPECT_EQ(ReadFileText(base_ + "export"), "17");
    // Direction and inactive level in one step: an inverted pin rests high.
    EXPECT_EQ(Read("gpio17", "direction"), inverted ? "high" : "low");
    EXPECT_EQ(Read("gpio17", "active_low"), inverted ? "1" : "0");
    EXPECT_EQ(Read("gpio17", "value"), "0");  // untouched until the first write

    // The kernel applies active-low: the value is written as it is.
    ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
    EXPECT_EQ(Read("gpio17", "value"), "1");
    ASSERT_EQ(ptt.WriteValue(0, t0_), 0);
    EXPECT_EQ(Read("gpio17", "value"), "0");

    // Close undoes the inversion and the direction before giving the pin back. The plain unexport
    // file removes nothing, so the pin's files can still be read.
    ifc->Close();
    EXPECT_EQ(Read("gpio17", "active_low"), "0");
    EXPECT_EQ(Read("gpio17", "direction"), "in");
    EXPECT_EQ(ReadFileText(base_ + "unexport"), "17");
    EXPECT_TRUE(reports_.Errors.empty());
  }
}

TEST_F(GpioIfc, LinuxInvertedInput) {
  ExportPin("gpio4");
  auto ifc = MakeIfc(u"4", u"gpio4", ZOL_WIRE_INPUT, 1);
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), 0);
  ifc->Open(t0_);
  EXPECT_EQ(Read("gpio4", "direction"), "in");
  EXPECT_EQ(Read("gpio4", "active_low"), "1");
  // The file already holds the logical value. Flipping it again in the driver would turn this 1
  // into 0.
  WriteFileText(File("gpio4", "value"), "1\n");  // the kernel's inverted reading
  uint8_t value = 9;
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 1);
}

// There is no active_low file in this scheme, so the driver flips the level itself: inactive is
// "1" in data, and writing 1 gives "0".
TEST_F(GpioIfc, SunxiInvertsInTheDriver) {
  UseScheme(GPIO_SCHEME_SUNXI);
  ExportPin("gpio2");
  auto ifc = MakeIfc(u"2", u"gpio2", ZOL_WIRE_OUTPUT, 1);
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), 0);
  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen()) << (reports_.Errors.empty() ? "" : reports_.Errors[0]);
  EXPECT_EQ(Read("gpio2", "cfg"), "1");
  EXPECT_EQ(Read("gpio2", "data"), "1");  // inactive level right after the direction
  ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
  EXPECT_EQ(Read("gpio2", "data"), "0");
  ASSERT_EQ(ptt.WriteValue(0, t0_), 0);
  EXPECT_EQ(Read("gpio2", "data"), "1");
  ifc->Close();
  EXPECT_EQ(Read("gpio2", "cfg"), "0");
  EXPECT_FALSE(fs::exists(File("gpio2", "active_low")));
  EXPECT_EQ(ReadFileText(base_ + "unexport"), "2");

  auto input = MakeIfc(u"3", u"gpio3", ZOL_WIRE_INPUT, 1);
  // The pin appears only after the wire was configured; configuring does not need it, Open does.
  ExportPin("gpio3");
  input->Open(t0_);
  uint8_t value = 9;
  // Reads are flipped in the same way: "1" in data is read as 0.
  WriteFileText(File("gpio3", "data"), "1");
  ASSERT_EQ(input->ReadWire(0, 0, value), 0);
  EXPECT_EQ(value, 0);
  WriteFileText(File("gpio3", "data"), "0");
  ASSERT_EQ(input->ReadWire(0, 0, value), 0);
  EXPECT_EQ(value, 1);
}

// Only a lone 1 with optional white space around it counts as 1. Other texts, even an empty file
// or "11", read as 0 without an error.
TEST_F(GpioIfc, ValueFileTexts) {
  ExportPin("gpio5");
  auto ifc = MakeIfc(u"5", u"gpio5", ZOL_WIRE_INPUT, 0);
  ifc->Open(t0_);
  const std::pair<const char*, uint8_t> cases[] = {{"1\n", 1}, {"1", 1},  {"1\r\n", 1}, {" 1 ", 1},
                                                   {"0\n", 0}, {"", 0},   {"11", 0},    {"high", 0}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    WriteFileText(File("gpio5", "value"), text);
    uint8_t value = 9;
    ASSERT_EQ(ifc->ReadWire(0, 0, value), 0);
    EXPECT_EQ(value, expected);
  }
}

TEST_F(GpioIfc, WiresAndSecondLine) {
  TZOLRadioIfcGPIO ifc(nullptr, u"17", u"gpio17");
  int32_t handle = -1;
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"gpio17", 1, handle), 0);
  // The interface has room for one line, so the second is refused and the first keeps its
  // direction and inversion.
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_INPUT, u"gpio17", 0, handle), ZOL_IFC_WIRE_USED);
  EXPECT_EQ(ifc.WireName(0), u"gpio17");
  EXPECT_TRUE(ifc.IsInverted(0));
  EXPECT_EQ(ifc.WireDirection(0), ZOL_WIRE_OUTPUT);
  // The figure is 3 although the pin was configured as an output.
  EXPECT_EQ(ifc.GetWires(), (TZOLIfcWires{{u"gpio17", 3}}));
  EXPECT_EQ(ifc.GetWireNames(), (TZOLIfcWires{{u"gpio#", 3}}));
  EXPECT_EQ(ifc.ErrorText(0), u"");
}

// Each failed open starts a wait of 3000 ms, so the tries fall at 0, 3000 and 6000, and the polls
// at 100 and 2999 stay silent.
TEST_F(GpioIfc, PinThatNeverAppearsIsReportedEvery3000ms) {
  auto ifc = MakeIfc(u"17", u"gpio17", ZOL_WIRE_OUTPUT, 0);
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), 0);
  const std::string error = "OPEN DEVICE: gpio17: Could not export GPIO port";
  // The write returns 0 although the open failed: the failure goes to the reports, and the value
  // is kept for the reopen at 6000.
  EXPECT_EQ(ptt.WriteValue(1, t0_), 0);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{error});
  EXPECT_EQ(ReadFileText(base_ + "unexport"), "17");  // the failed open gives the pin back
  for (uint32_t ms : {100u, 2999u}) ifc->Poll(t0_ + ms);
  EXPECT_EQ(reports_.Errors.size(), 1u);
  ifc->Poll(t0_ + 3000);
  EXPECT_EQ(reports_.Errors, (std::vector<std::string>{error, error}));

  ExportPin("gpio17");
  ifc->Poll(t0_ + 6000);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: gpio17"});
  EXPECT_EQ(Read("gpio17", "value"), "1");  // the kept PTT value re-applied
}

TEST_F(GpioIfc, MissingSysfsFailsTheExport) {
  // Now the write of the pin number fails, not the wait for the pin, and the report names the step
  // and the file.
  fs::remove(base_ + "export");
  auto ifc = MakeIfc(u"17", u"gpio17", ZOL_WIRE_INPUT, 0);
  ifc->Open(t0_);
  ASSERT_EQ(reports_.Errors.size(), 1u);
  EXPECT_EQ(reports_.Errors[0], "OPEN DEVICE: gpio17: GPIO_Export: " + FileOpenErrorText(2, base_ + "export"));
}

TEST_F(GpioIfc, FailedSetupIsUnwound) {
  // The export succeeds but active_low is missing, so the open fails with the pin already taken
  // and has to give it back itself.
  ExportPin("gpio9", /*withActiveLow=*/false);
  auto ifc = MakeIfc(u"9", u"gpio9", ZOL_WIRE_OUTPUT, 1);
  ifc->Open(t0_);
  EXPECT_FALSE(ifc->IsOpen());
  ASSERT_EQ(reports_.Errors.size(), 1u);
  EXPECT_EQ(reports_.Errors[0], "OPEN DEVICE: gpio9: " + FileOpenErrorText(2, File("gpio9", "active_low")));
  EXPECT_EQ(Read("gpio9", "direction"), "in");  // back to an input
  EXPECT_EQ(ReadFileText(base_ + "unexport"), "9");
}

// An empty number means that someone else exports the pin. The interface only uses the directory
// and leaves both export and unexport untouched.
TEST_F(GpioIfc, EmptyPinNumberLeavesExportToOthers) {
  auto ifc = MakeIfc(u"", u"gpio17", ZOL_WIRE_INPUT, 0);
  ifc->Open(t0_);
  EXPECT_FALSE(ifc->IsOpen());  // nobody exported it
  ExportPin("gpio17");
  // Drops the report of the failed first open.
  reports_.Clear();
  ifc->Poll(t0_ + 3000);
  EXPECT_TRUE(ifc->IsOpen());
  ifc->Close();
  EXPECT_EQ(ReadFileText(base_ + "export"), "");
  EXPECT_EQ(ReadFileText(base_ + "unexport"), "");
}

TEST_F(GpioIfc, VanishedPinFailsTheCheck) {
  ExportPin("gpio6");
  auto ifc = MakeIfc(u"6", u"gpio6", ZOL_WIRE_INPUT, 0);
  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen());
  fs::remove_all(base_ + "gpio6");
  // An open pin is checked on an ordinary poll, here after 10 ms, by way of its value file.
  ifc->Poll(t0_ + 10);
  ASSERT_EQ(reports_.Errors.size(), 1u);
  EXPECT_EQ(reports_.Errors[0], FileOpenErrorText(2, File("gpio6", "value")));  // no "OPEN DEVICE" prefix
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
  // The pin is given back even though its directory is already gone.
  EXPECT_EQ(ReadFileText(base_ + "unexport"), "6");
}

}  // namespace
