#include "radio/gpiodifc.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fileops.h"
#include "client/records.h"
#include "net/tick.h"
#include "support/driver_fixture.h"

namespace {

// The test side of the stand-in library (tests/radio/fakegpiod/fakegpiod.c).
struct TFakeGpiod {
  void (*reset)();
  // The returned number is the chip argument that the other calls take.
  int (*add_chip)(const char* path, const char* name, const char* label, unsigned nlines);
  void (*set_line_name)(int chip, unsigned offset, const char* name);
  void (*set_input)(int chip, unsigned offset, int raw);
  void (*set_used)(int chip, unsigned offset, int used);
  void (*set_removed)(int chip, int removed);
  // Takes an errno value; 0 lifts the failure again.
  void (*fail_request)(int chip, unsigned offset, int err);
  int (*raw_output)(int chip, unsigned offset);
  // Returns whether the line is requested and fills in the rest through the pointers.
  int (*line_state)(int chip, unsigned offset, int* type, int* flags, const char** consumer);
  // This count and the next one are what TearDown uses to find leaked chips and lines.
  int (*open_chips)();
  int (*requested_lines)();
};

// F comes from the field, and the cast accepts whatever dlsym finds. A signature changed in the
// library must therefore be changed in TFakeGpiod by hand, as neither compiler nor linker notices
// a difference. A missing symbol throws here, not at the first call through a null pointer.
template <class F>
void Bind(void* lib, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr) throw std::runtime_error(std::string("fake gpiod lacks ") + name);
}

// The table is filled on the first call and shared by all tests. If the lambda throws, the static
// stays uninitialised and the next call tries again. Since this handle stays open, the pointers
// survive UnloadGpiod, but so does the library's state, which is why SetUp calls reset.
TFakeGpiod& Fake() {
  static TFakeGpiod fake = [] {
    void* lib = dlopen(ZOL_FAKE_GPIOD, RTLD_NOW);  // kept open for the whole run
    if (lib == nullptr) throw std::runtime_error(dlerror());
    TFakeGpiod f{};
    Bind(lib, f.reset, "fake_gpiod_reset");
    Bind(lib, f.add_chip, "fake_gpiod_add_chip");
    Bind(lib, f.set_line_name, "fake_gpiod_set_line_name");
    Bind(lib, f.set_input, "fake_gpiod_set_input");
    Bind(lib, f.set_used, "fake_gpiod_set_used");
    Bind(lib, f.set_removed, "fake_gpiod_set_removed");
    Bind(lib, f.fail_request, "fake_gpiod_fail_request");
    Bind(lib, f.raw_output, "fake_gpiod_raw_output");
    Bind(lib, f.line_state, "fake_gpiod_line_state");
    Bind(lib, f.open_chips, "fake_gpiod_open_chips");
    Bind(lib, f.requested_lines, "fake_gpiod_requested_lines");
    return f;
  }();
  return fake;
}

struct TLineState {
  int Requested;
  int Type;
  int Flags;
  std::string Consumer;
};

// Takes a snapshot: the consumer text is copied, so the result does not depend on the library's
// pointer after later calls. A null consumer becomes an empty string.
TLineState LineState(int chip, unsigned offset) {
  TLineState s{};
  const char* consumer = nullptr;
  s.Requested = Fake().line_state(chip, offset, &s.Type, &s.Flags, &consumer);
  s.Consumer = consumer != nullptr ? consumer : "";
  return s;
}

// Line types first, then flag bits. The tests compare flags for equality, so a flags value of 4
// means active-low and nothing else.
constexpr int kInput = 2, kOutput = 3, kActiveLow = 4, kBiasDisable = 8;

class GpioDevLoader : public ::testing::Test {
 protected:
  // The loaded library is process-wide state; without this a later test would start with the kind
  // already available.
  void TearDown() override { UnloadGpiod(); }
};

// A failed load is an ordinary result, false and no exception, and the kind table follows the
// loader's state.
TEST_F(GpioDevLoader, MissingLibraryLeavesTheKindUnavailable) {
  EXPECT_FALSE(LoadGpiodFrom({"libzol-no-such-gpiod.so", "libzol-no-such-gpiod.so.2"}));
  EXPECT_FALSE(IsGpiodLoaded());
  EXPECT_FALSE(RadioIfcTypeNames[ZOL_IFC_KIND_GPIODEV].Available());
}

TEST_F(GpioDevLoader, LibraryWithoutTheVersion1CallsDoesNotHideTheNextName) {
  // A library that loads but lacks the calls (as a version-2 libgpiod.so would).
  EXPECT_FALSE(LoadGpiodFrom({"libm.so.6"}));
  EXPECT_FALSE(IsGpiodLoaded());
  // The first name loads but has none of the calls, so the loader has to look for the symbols
  // before it settles on a library, and then go on to the next name.
  EXPECT_TRUE(LoadGpiodFrom({"libm.so.6", ZOL_FAKE_GPIOD}));
  EXPECT_TRUE(IsGpiodLoaded());
  EXPECT_TRUE(RadioIfcTypeNames[ZOL_IFC_KIND_GPIODEV].Available());
  UnloadGpiod();
  EXPECT_FALSE(IsGpiodLoaded());
  EXPECT_FALSE(RadioIfcTypeNames[ZOL_IFC_KIND_GPIODEV].Available());
}

TEST(GpioDevLabel, ConsumerLabelCarriesTheProcessId) {
  SetGpioConsumerLabel();
  EXPECT_EQ(GpioConsumerLabel(), "quendrixclient." + std::to_string(getpid()));
}

class GpioDevIfc : public ::testing::Test {
 protected:
  // The library must be loaded before an interface is used, and reset must come before add_chip or
  // the new chip would be wiped out again.
  void SetUp() override {
    ASSERT_TRUE(LoadGpiodFrom({ZOL_FAKE_GPIOD}));
    Fake().reset();
    SetGpioConsumerLabel();
    device_ = dir_ / "gpiochip0";
    WriteFileText(device_, "");  // the chip's device node
    // With 32 lines the valid offsets are 0 to 31, limits that ConfigureWireAgainstTheChip relies
    // on.
    chip_ = Fake().add_chip(device_.c_str(), "gpiochip0", "fake-chip", 32);
    Fake().set_line_name(chip_, 18, "COS_IN");
    Fake().set_line_name(chip_, 5, "L5");
  }
  // Interfaces are locals of the test body and are already destroyed here, so the counts also
  // cover what their destructors release. They must be read before the next test's reset clears
  // them.
  void TearDown() override {
    EXPECT_EQ(Fake().open_chips(), 0);
    EXPECT_EQ(Fake().requested_lines(), 0);
    UnloadGpiod();
  }

  // With reports_ attached, errors found by Open are collected; without it Open throws, as the
  // last test shows.
  std::unique_ptr<TZOLRadioIfcGpioDev> MakeIfc() {
    auto ifc = std::make_unique<TZOLRadioIfcGpioDev>(nullptr, DecodeUtf8(device_), DecodeUtf8(device_));
    reports_.Attach(*ifc);
    return ifc;
  }

  TDriverTestDir dir_;
  std::string device_;
  int chip_ = -1;
  TIfcReports reports_;
  // Taken once per test; all later times are offsets from it, so the real clock has no influence
  // on the retry steps.
  const uint32_t t0_ = GetTickMs();
};

TEST_F(GpioDevIfc, ChipPathOfADevice) {
  // A bare number, a chip name and a chip label all lead to the device path. Text that matches no
  // chip still gives a path: "7" becomes /dev/gpiochip7, "chipx" gets /dev/ in front, and a full
  // path stays as it is.
  const std::pair<const char16_t*, std::string> cases[] = {
      {u"0", "/dev/gpiochip0"},         {u"gpiochip0", "/dev/gpiochip0"},  {u"fake-chip", "/dev/gpiochip0"},
      {u"7", "/dev/gpiochip7"},         {u"/dev/gpiochip9", "/dev/gpiochip9"}, {u"chipx", "/dev/chipx"},
  };
  for (const auto& [device, path] : cases) {
    SCOPED_TRACE(EncodeUtf8(device));
    EXPECT_EQ(EncodeUtf8(NormalizeGpioChipPath(device)), path);
  }
  // The node lies in the test directory, yet the result is built from the name of the chip found
  // there.
  EXPECT_EQ(EncodeUtf8(NormalizeGpioChipPath(DecodeUtf8(device_))), "/dev/gpiochip0");
  // The look-up has to close the chips it opened on the way.
  EXPECT_EQ(Fake().open_chips(), 0);
}

TEST_F(GpioDevIfc, PttAndCosShareTheChip) {
  for (uint8_t inverted : {0, 1}) {
    SCOPED_TRACE(inverted ? "inverted" : "normal");
    auto ifc = MakeIfc();
    EXPECT_EQ(ifc->KindName(), u"GPIODEV");
    // Handles are given out in the order of configuration, so PTT gets 0 and COS gets 1.
    TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"17", inverted));
    TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"COS_IN", inverted));
    EXPECT_EQ(ptt.Handle(), 0);
    EXPECT_EQ(cos.Handle(), 1);
    EXPECT_EQ(Fake().requested_lines(), 0);  // configuring tries the lines and gives them back

    ifc->Open(t0_);
    ASSERT_TRUE(ifc->IsOpen());
    EXPECT_EQ(ifc->OpenedCount(), 2);
    const TLineState out = LineState(chip_, 17);
    EXPECT_EQ(out.Requested, 1);
    EXPECT_EQ(out.Type, kOutput);
    // Inversion is left to the chip through the active-low flag; the driver must not flip the
    // value as well.
    EXPECT_EQ(out.Flags, inverted ? kActiveLow : 0);
    EXPECT_EQ(out.Consumer, GpioConsumerLabel());
    EXPECT_EQ(Fake().raw_output(chip_, 17), inverted ? 1 : 0);  // requested inactive
    EXPECT_EQ(LineState(chip_, 18).Type, kInput);

    ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
    // Logical 1 on an active-low line drives the pin to raw 0.
    EXPECT_EQ(Fake().raw_output(chip_, 17), inverted ? 0 : 1);
    // 9 is no valid level, so a read that leaves the variable alone is noticed.
    uint8_t value = 9;
    Fake().set_input(chip_, 18, 1);
    ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
    EXPECT_EQ(value, inverted ? 0 : 1);

    // Closing leaves both lines as inputs without bias.
    ifc->Close();
    for (unsigned offset : {17u, 18u}) {
      const TLineState s = LineState(chip_, offset);
      EXPECT_EQ(s.Requested, 0);
      EXPECT_EQ(s.Type, kInput);
      EXPECT_EQ(s.Flags, kBiasDisable);
    }
    EXPECT_TRUE(reports_.Errors.empty());
  }
}

// Codes seen here: 3 for a wire the chip does not have, 4 for a line in use, 5 for a refused
// request. "-1" and "32" lie just outside the 32 lines, and "31" is the last valid one.
TEST_F(GpioDevIfc, ConfigureWireAgainstTheChip) {
  Fake().set_used(chip_, 3, 1);
  Fake().fail_request(chip_, 6, EINVAL);
  struct Case {
    uint8_t direction;
    const char16_t* wire;
    int32_t code;
  };
  const Case cases[] = {
      {ZOL_WIRE_INPUT, u"-1", 3},   {ZOL_WIRE_INPUT, u"32", 3},  {ZOL_WIRE_INPUT, u"NOPE", 3},
      {ZOL_WIRE_INPUT, u"", 3},     {ZOL_WIRE_OUTPUT, u"3", 4},  {ZOL_WIRE_OUTPUT, u"6", 5},
      {ZOL_WIRE_OUTPUT, u"31", 0},  {ZOL_WIRE_INPUT, u"L5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.wire));
    // A new interface for each case keeps earlier wires from counting as duplicates.
    auto ifc = MakeIfc();
    int32_t handle = -1;
    EXPECT_EQ(ifc->ConfigureWire(c.direction, c.wire, 0, handle), c.code);
  }

  auto ifc = MakeIfc();
  int32_t handle = -1;
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_OUTPUT, u"17", 1, handle), 0);
  // The same line is refused even for the other direction.
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_INPUT, u"17", 0, handle), ZOL_IFC_WIRE_USED);
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_INPUT, u"5", 0, handle), 0);
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_INPUT, u"L5", 0, handle), ZOL_IFC_WIRE_USED);  // line 5 again
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_INPUT, u"COS_IN", 0, handle), 0);
  EXPECT_EQ(ifc->ConfigureWire(ZOL_WIRE_INPUT, u"COS_IN", 0, handle), ZOL_IFC_WIRE_USED);
  // Three wires were accepted and got 0, 1 and 2; the refused calls used up no handle.
  EXPECT_EQ(handle, 2);
  // Numbered wires are listed with a leading #, named ones as they are. The figure is 2 for the
  // output and 1 for the inputs.
  EXPECT_EQ(ifc->GetWires(), (TZOLIfcWires{{u"#17", 2}, {u"#5", 1}, {u"COS_IN", 1}}));
  EXPECT_EQ(ifc->GetWireNames(), (TZOLIfcWires{{u"#", 3}}));
  EXPECT_EQ(ifc->WireName(0), u"17");
  EXPECT_EQ(ifc->WireName(2), u"COS_IN");
  EXPECT_TRUE(ifc->IsInverted(0));
  EXPECT_FALSE(ifc->IsInverted(1));
  EXPECT_EQ(ifc->WireDirection(0), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(ifc->WireDirection(2), ZOL_WIRE_INPUT);
  EXPECT_EQ(EncodeUtf8(ifc->ErrorText(0)), SysErrorTextA(0));
}

// With no chip to ask, neither the range nor the name can be checked, so 99 passes. An empty wire
// could not be found later either and throws, whereas with a chip present it gives code 3.
TEST_F(GpioDevIfc, WithoutTheChipAnyNameIsTakenButAnEmptyOne) {
  TZOLRadioIfcGpioDev ifc(nullptr, u"/dev/zol-no-chip", u"/dev/zol-no-chip");
  int32_t handle = -1;
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"99", 0, handle), 0);
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_INPUT, u"SOMELINE", 0, handle), 0);
  try {
    ifc.ConfigureWire(ZOL_WIRE_INPUT, u"", 0, handle);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Wire has no name and no number");
  }
}

TEST_F(GpioDevIfc, UnusableWiresAreReportedOneByOne) {
  auto ifc = MakeIfc();
  Fake().set_line_name(chip_, 20, "GONE");
  const int32_t twelve = Configure(*ifc, ZOL_WIRE_OUTPUT, u"12");
  const int32_t gone = Configure(*ifc, ZOL_WIRE_INPUT, u"GONE");
  const int32_t busy = Configure(*ifc, ZOL_WIRE_INPUT, u"14");
  const int32_t named5 = Configure(*ifc, ZOL_WIRE_INPUT, u"L5");
  // With the name configured first, the number for the same line is accepted here; the clash comes
  // out in Open, where L5 already holds the line.
  const int32_t numbered5 = Configure(*ifc, ZOL_WIRE_INPUT, u"5");
  const int32_t mode = Configure(*ifc, ZOL_WIRE_OUTPUT, u"COS_IN");
  const int32_t good = Configure(*ifc, ZOL_WIRE_OUTPUT, u"2");
  // The chip changed after the configuration.
  Fake().set_line_name(chip_, 20, "");
  Fake().set_used(chip_, 14, 1);
  Fake().fail_request(chip_, 18, EINVAL);

  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen());
  const std::string dev = device_;
  // The reports follow the order of configuration, and a bad wire does not stop the ones after it.
  EXPECT_EQ(reports_.Errors, (std::vector<std::string>{
                                 "OPEN DEVICE: wire \"GONE\" not found (2) on the device " + dev,
                                 "OPEN DEVICE: wire #14 is already used",
                                 "OPEN DEVICE: wire #5 is already used",
                                 "OPEN DEVICE: wire \"COS_IN\" has wrong mode: Invalid argument",
                             }));
  // Seven wires were configured and four reported.
  EXPECT_EQ(ifc->OpenedCount(), 3);  // 12, L5 and 2
  uint8_t value = 9;
  EXPECT_EQ(ifc->WriteWire(twelve, 1), 0);
  EXPECT_EQ(ifc->WriteWire(good, 1), 0);
  EXPECT_EQ(ifc->ReadWire(named5, 0, value), 0);
  // A wire without a line: 22, and nothing reaches the chip.
  EXPECT_EQ(ifc->WriteWire(mode, 1), EINVAL);
  EXPECT_EQ(ifc->ReadWire(gone, 0, value), EINVAL);
  EXPECT_EQ(ifc->ReadWire(busy, 0, value), EINVAL);
  EXPECT_EQ(ifc->ReadWire(numbered5, 0, value), EINVAL);
  EXPECT_EQ(LineState(chip_, 18).Requested, 0);
  ifc->Close();
  Fake().set_used(chip_, 14, 0);
}

TEST_F(GpioDevIfc, NumberBeyondTheChipIsWrongAtOpen) {
  TDriverTestDir other;
  const std::string path = other / "gpiochip1";
  WriteFileText(path, "");
  TZOLRadioIfcGpioDev ifc(nullptr, DecodeUtf8(path), DecodeUtf8(path));
  reports_.Attach(ifc);
  int32_t handle = -1;
  ASSERT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"40", 0, handle), 0);  // no chip yet: not checked
  Fake().add_chip(path.c_str(), "gpiochip1", "", 8);
  ifc.Open(t0_);
  EXPECT_TRUE(ifc.IsOpen());
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"OPEN DEVICE: wire #40 is wrong for the device " + path});
  ifc.Close();
}

// Each failed read closes the chip and starts a wait of 3000 ms. Failures at 10 and 3020 therefore
// give reopens at 3010 and 6020.
TEST_F(GpioDevIfc, RefusedRequestFollowsTheReopenRhythm) {
  auto ifc = MakeIfc();
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"17"));
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"18"));
  Fake().fail_request(chip_, 18, EIO);
  const std::string modeError = "OPEN DEVICE: wire #18 has wrong mode: Input/output error";
  const std::string readError = "Getting value for wire 18: Invalid argument";

  // The write opens the device itself; the refused COS line is reported but does not keep PTT from
  // working.
  ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{modeError});
  EXPECT_EQ(Fake().raw_output(chip_, 17), 1);
  uint8_t value = 9;
  EXPECT_EQ(cos.ReadValue(0, value, t0_ + 10), EINVAL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reports_.Errors, (std::vector<std::string>{modeError, readError}));
  EXPECT_EQ(Fake().requested_lines(), 0);  // the whole chip is given up

  // While the device is closed, reads return 0 and add no error. 3009 is 2999 ms after the failed
  // read, one short of the retry.
  for (uint32_t ms : {100u, 3009u}) {
    ifc->Poll(t0_ + ms);
    EXPECT_EQ(cos.ReadValue(0, value, t0_ + ms), 0);
  }
  EXPECT_EQ(reports_.Errors.size(), 2u);
  ifc->Poll(t0_ + 3010);
  EXPECT_EQ(reports_.Errors.size(), 3u);  // the request is tried again, and refused again
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: " + device_});

  Fake().fail_request(chip_, 18, 0);
  // Lifting the failure does not help an open that was made without the line. This read fails once
  // more, closes the chip and moves the next try to 3020 + 3000 = 6020.
  EXPECT_EQ(cos.ReadValue(0, value, t0_ + 3020), EINVAL);  // this open still has no line
  ifc->Poll(t0_ + 6020);
  ASSERT_TRUE(ifc->IsOpen());
  Fake().set_input(chip_, 18, 1);
  EXPECT_EQ(cos.ReadValue(0, value, t0_ + 6020), 0);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(Fake().raw_output(chip_, 17), 1);  // PTT re-applied after each reopen
  // Two refused requests and two failed reads; the last reopen added none.
  EXPECT_EQ(reports_.Errors.size(), 4u);
}

TEST_F(GpioDevIfc, VanishedChipIsReopenedWhenBack) {
  auto ifc = MakeIfc();
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"17"));
  ASSERT_EQ(ptt.WriteValue(1, t0_), 0);

  Fake().set_removed(chip_, 1);
  // Poll itself notices the loss, without a read or write. The report is the bare system text, as
  // this is not an open.
  ifc->Poll(t0_ + 500);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{SysErrorTextA(ENODEV)});
  EXPECT_EQ(Fake().requested_lines(), 0);
  EXPECT_EQ(Fake().open_chips(), 0);
  // 500 + 3000: the first retry fails in the open, and the wait starts again from here, so the
  // next one is due at 6500.
  ifc->Poll(t0_ + 3500);
  ASSERT_EQ(reports_.Errors.size(), 2u);
  EXPECT_EQ(reports_.Errors[1], "OPEN DEVICE: " + device_ + ": No such file or directory");

  Fake().set_removed(chip_, 0);
  ifc->Poll(t0_ + 6499);
  EXPECT_FALSE(ifc->IsOpen());
  ifc->Poll(t0_ + 6500);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: " + device_});
  // The 1 written before the chip vanished was kept and set again by the reopen.
  EXPECT_EQ(Fake().raw_output(chip_, 17), 1);
}

TEST_F(GpioDevIfc, MissingDeviceNodeFailsTheOpen) {
  TZOLRadioIfcGpioDev ifc(nullptr, u"/dev/zol-no-chip", u"/dev/zol-no-chip");
  reports_.Attach(ifc);
  ifc.Open(t0_);
  EXPECT_FALSE(ifc.IsOpen());
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"OPEN DEVICE: /dev/zol-no-chip: No such file or directory"});
}

// With no handler attached, the wire report leaves Open as an exception, with wire 2 already dealt
// with. The inner block makes the destructor run before TearDown counts chips and lines.
TEST_F(GpioDevIfc, WireReportWithoutHandlerThrowsAndLeaksNothing) {
  {
    TZOLRadioIfcGpioDev ifc(nullptr, DecodeUtf8(device_), DecodeUtf8(device_));
    int32_t handle = -1;
    ASSERT_EQ(ifc.ConfigureWire(ZOL_WIRE_INPUT, u"2", 0, handle), 0);
    ASSERT_EQ(ifc.ConfigureWire(ZOL_WIRE_INPUT, u"14", 0, handle), 0);
    Fake().set_used(chip_, 14, 1);
    try {
      ifc.Open(t0_);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "OPEN DEVICE: wire #14 is already used");
    }
    // The exception leaves the chip open, so the destructor has to close it.
    EXPECT_EQ(Fake().open_chips(), 1);
  }
  Fake().set_used(chip_, 14, 0);
}

}  // namespace
