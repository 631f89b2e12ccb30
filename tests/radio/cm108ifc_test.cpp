/*
 * Puts a CM108 radio interface on the slave side of a pseudo-terminal that stands in for the
 * adapter's device node. What the driver writes is read back as raw report bytes, and button
 * reports are sent in the same way. Time is passed in as offsets from one start tick, so the
 * re-send and reopen delays are tested without waiting. Errors and log lines go to a collector
 * that each interface from MakeIfc is attached to, and the tests compare them word for word.
 */
#include "radio/cm108ifc.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fileops.h"
#include "net/tick.h"
#include "support/driver_fixture.h"

namespace {

using namespace std::string_literals;

// The bytes of an output report for a pin (data, mask).
std::string Report(uint8_t data, uint8_t mask) { return std::string{'\0', '\0', char(data), char(mask), '\0'}; }
// The buttons are bits of the first byte: bit 0 is VOLUP and bit 1 is VOLDN, so Input(2) is VOLDN
// held alone and Input(3) is both.
std::string Input(uint8_t buttons) { return std::string{char(buttons), '\0', '\0', '\0'}; }

class Cm108Ifc : public ::testing::Test {
 protected:
  // The collector is attached before the caller can open the device, so a failure of the very
  // first open is recorded too.
  std::unique_ptr<TZOLRadioIfcCm108> MakeIfc(const std::u16string& device) {
    auto ifc = std::make_unique<TZOLRadioIfcCm108>(nullptr, device, device);
    reports_.Attach(*ifc);
    return ifc;
  }

  TPty pty_;
  TIfcReports reports_;
  const uint32_t t0_ = GetTickMs();
};

TEST_F(Cm108Ifc, PttReportsOnAGpioPin) {
  for (uint8_t inverted : {0, 1}) {
    SCOPED_TRACE(inverted ? "inverted" : "normal");
    auto ifc = MakeIfc(pty_.SlavePathW());
    EXPECT_EQ(ifc->KindName(), u"CM108");
    // GPIO3 is bit 2, hence mask 4. Inversion flips only the data bit: "on" is Report(4, 4)
    // normally and Report(0, 4) inverted.
    TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"GPIO3", inverted));
    ifc->Open(t0_);
    ASSERT_TRUE(ifc->IsOpen());
    // The descriptor must not pass to programs the process starts, and a read without data must
    // return instead of blocking.
    EXPECT_NE(fcntl(ifc->Fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(ifc->Fd(), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
    EXPECT_EQ(pty_.ReadAll(), inverted ? Report(0, 4) : Report(4, 4));
    ASSERT_EQ(ptt.WriteValue(0, t0_), 0);
    EXPECT_EQ(pty_.ReadAll(), inverted ? Report(4, 4) : Report(0, 4));
  }
  EXPECT_TRUE(reports_.Errors.empty());
}

TEST_F(Cm108Ifc, CheckResendsTheLastReport) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"gpio1"));
  ifc->Open(t0_);
  ifc->Poll(t0_);
  EXPECT_EQ(pty_.ReadAll(), "");  // nothing written yet, nothing re-sent
  ptt.WriteValue(1, t0_);
  EXPECT_EQ(pty_.ReadAll(), Report(1, 1));
  // Two polls 500 ms apart must yield exactly two copies of the last report.
  ifc->Poll(t0_ + 500);
  ifc->Poll(t0_ + 1000);
  EXPECT_EQ(pty_.ReadAll(), Report(1, 1) + Report(1, 1));
  ifc->Close();
  EXPECT_EQ(ifc->DoRefresh(), EBADF);
}

TEST_F(Cm108Ifc, ButtonsComeFromTheNewestCompleteReport) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"VOLDN"));
  ifc->Open(t0_);
  // 9 is no line level, so a 0 afterwards proves that the read stored its result.
  uint8_t value = 9;
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 0);

  // A report read on its own counts from the next read on.
  pty_.Send(Input(2));
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 1);
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);  // no new report: the state stands
  EXPECT_EQ(value, 1);

  // Two reports in one read: only the newer one counts.
  pty_.Send(Input(2) + Input(1));
  // Unlike the single report above, the newer of two counts in the very read that fetched them.
  // Input(1) is VOLUP alone, so VOLDN drops to 0.
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(ifc->InputByte(), 1);

  // A report split over two reads is taken once it is whole.
  pty_.Send("\x02\x00"s);
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 0);
  // The first two bytes complete the split report, and two whole ones follow, the last with VOLDN
  // held. Were the earlier half lost, the bytes would be cut two places off and VOLDN would read
  // 0.
  pty_.Send("\x00\x00"s + Input(0) + Input(2));
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(reports_.Errors.empty());
}

TEST_F(Cm108Ifc, InvertedButton) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  const int32_t h = Configure(*ifc, ZOL_WIRE_INPUT, u"volup", 1);
  ifc->Open(t0_);
  uint8_t value = 9;
  // Sent twice because a lone report would count only from the next read on.
  pty_.Send(Input(2) + Input(2));  // VOLDN pressed, VOLUP not
  ASSERT_EQ(ifc->ReadWire(h, 0, value), 0);
  EXPECT_EQ(value, 1);
  pty_.Send(Input(1) + Input(3));
  ASSERT_EQ(ifc->ReadWire(h, 0, value), 0);
  EXPECT_EQ(value, 0);
}

// Handles 0 and 1 are the buttons, 2 to 5 the pins GPIO1 to GPIO4. Code 3 is an unknown name, 5 a
// known wire in the wrong direction; both leave the handle at -1.
TEST(Cm108IfcWires, ConfigureWire) {
  struct Case {
    uint8_t direction;
    const char16_t* wire;
    int32_t code;
    int32_t handle;
  };
  const Case cases[] = {
      {ZOL_WIRE_OUTPUT, u"gpio3", 0, 4}, {ZOL_WIRE_OUTPUT, u"Gpio3", 0, 4}, {ZOL_WIRE_OUTPUT, u"GPIO4", 0, 5},
      {ZOL_WIRE_INPUT, u"VolUp", 0, 0},  {ZOL_WIRE_INPUT, u"VOLDN", 0, 1},  {ZOL_WIRE_OUTPUT, u"GPIO5", 3, -1},
      {ZOL_WIRE_OUTPUT, u"PTT", 3, -1},  {ZOL_WIRE_OUTPUT, u"", 3, -1},     {ZOL_WIRE_OUTPUT, u"VOLUP", 5, -1},
      {ZOL_WIRE_INPUT, u"GPIO1", 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.wire));
    // Each case needs a fresh interface: gpio3 occurs twice in the table, and a wire already
    // configured is refused.
    TZOLRadioIfcCm108 ifc(nullptr, u"/dev/hidraw0", u"/dev/hidraw0");
    int32_t handle = -1;
    EXPECT_EQ(ifc.ConfigureWire(c.direction, c.wire, 0, handle), c.code);
    EXPECT_EQ(handle, c.handle);
  }
  TZOLRadioIfcCm108 ifc(nullptr, u"/dev/hidraw0", u"/dev/hidraw0");
  int32_t handle = -1;
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"GPIO2", 1, handle), 0);
  // Letter case does not make it another wire. The refused call also leaves the first setting
  // alone: handle 3 stays inverted although 0 was asked for here.
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"gpio2", 0, handle), ZOL_IFC_WIRE_USED);
  EXPECT_TRUE(ifc.IsInverted(3));
  EXPECT_FALSE(ifc.IsInverted(2));
  EXPECT_EQ(ifc.WireName(3), u"GPIO2");
  EXPECT_EQ(ifc.WireDirection(3), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(ifc.WireDirection(1), ZOL_WIRE_INPUT);
  const TZOLIfcWires expected = {{u"VOLUP", 1}, {u"VOLDN", 1}, {u"GPIO1", 2},
                                 {u"GPIO2", 2}, {u"GPIO3", 2}, {u"GPIO4", 2}};
  // GPIO2 is still listed although it is in use.
  EXPECT_EQ(ifc.GetWires(), expected);
  EXPECT_EQ(ifc.GetWireNames(), expected);
  EXPECT_EQ(ifc.ErrorText(0), u"");
}

TEST_F(Cm108Ifc, MissingNodeFailsTheOpen) {
  auto ifc = MakeIfc(u"/nonexistent/hidraw9");
  // Open reports its failure through the collector, with the device name and the system's error
  // text.
  ifc->Open(t0_);
  EXPECT_FALSE(ifc->IsOpen());
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"OPEN DEVICE: /nonexistent/hidraw9: No such file or directory"});
}

TEST_F(Cm108Ifc, UnpluggedAdapterIsReopenedWithItsPinsAndButtons) {
  TDriverTestDir dir;
  // The link lets the test swap the node behind an unchanged device name.
  const std::string link = dir / "hidraw0";
  std::filesystem::create_symlink(pty_.SlavePath(), link);
  auto ifc = MakeIfc(DecodeUtf8(link));
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"GPIO3"));
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"VOLDN"));
  // No Open call comes first, yet this write must succeed.
  ASSERT_EQ(ptt.WriteValue(1, t0_), 0);
  pty_.Send(Input(2) + Input(2));
  uint8_t value = 0;
  ASSERT_EQ(cos.ReadValue(0, value, t0_), 0);
  ASSERT_EQ(value, 1);

  // A hung-up node reads as end of data.
  pty_.Hangup();
  // The failed read also clears the value, so a lost adapter does not leave the line active.
  EXPECT_EQ(cos.ReadValue(0, value, t0_ + 100), -1);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"Getting value for wire VOLDN: " + SysErrorTextA(-1)});
  EXPECT_EQ(ifc->Fd(), -1);

  // Replugged as another node behind the same name.
  TPty replugged;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(replugged.SlavePath(), link);
  // The device was lost at 100 ms and is retried 3000 ms later, so 3099 is still too early. Until
  // then reads answer 0 without a further error.
  for (uint32_t ms : {500u, 3099u}) {
    ifc->Poll(t0_ + ms);
    EXPECT_EQ(cos.ReadValue(0, value, t0_ + ms), 0);
    EXPECT_EQ(value, 0);
  }
  EXPECT_FALSE(ifc->IsOpen());
  ifc->Poll(t0_ + 3100);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: " + link});
  EXPECT_EQ(replugged.ReadAll(), Report(4, 4));  // PTT keyed again
  ASSERT_EQ(cos.ReadValue(0, value, t0_ + 3100), 0);
  EXPECT_EQ(value, 1);  // the last button state survives the reopen
  EXPECT_EQ(reports_.Errors.size(), 1u);
}

}  // namespace
