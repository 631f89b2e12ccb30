/*
 * Exercises the serial radio interface on a real pty, while its modem-line requests go to a fake
 * that keeps the line bits in g_modem. The ComIfc fixture resets that global and swaps the fake in
 * before each of its tests, then restores the previous function. A test configures wires, opens
 * the port directly or through a first write, then writes, reads or polls and compares
 * g_modem.Word and the texts gathered in reports_. Times are passed in as offsets from t0_, so
 * reopen delays are covered without sleeping.
 */
#include "radio/serialifc.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fileops.h"
#include "net/tick.h"
#include "support/driver_fixture.h"

namespace {

// The modem behind the pty: ptys refuse the modem-line requests, so the
// port's lines live here. Set lines are kept, input lines come from the test.
struct TFakeModem {
  // Current levels as TIOCM_* bits. Tests set input bits here directly and read the outputs back
  // from it.
  int Word = 0;
  // While nonzero, every TIOCMGET fails with this code and leaves the caller's word untouched.
  int GetError = 0;
  int SetError = 0;
  int LastFd = -1;
  std::vector<int> Sets;  // every word written
};
TFakeModem g_modem;

// Returns the error code itself, or 0 for success, instead of -1 with errno set. That is how the
// EIO of WriteFailureNamesTheWire reaches the caller of WriteValue.
int FakeModemIoctl(int fd, unsigned long request, int* word) {
  g_modem.LastFd = fd;
  if (request == TIOCMGET) {
    if (g_modem.GetError != 0) return g_modem.GetError;
    *word = g_modem.Word;
    return 0;
  }
  if (request == TIOCMSET) {
    if (g_modem.SetError != 0) return g_modem.SetError;
    const int outputs = TIOCM_LE | TIOCM_DTR | TIOCM_RTS;
    // Only output bits are taken from the written word, so a write cannot disturb an input the
    // test has set. With CTS and RTS up, writing DTR alone leaves CTS and DTR.
    g_modem.Word = (g_modem.Word & ~outputs) | (*word & outputs);
    g_modem.Sets.push_back(*word);
    return 0;
  }
  return ENOTTY;
}

class ComIfc : public ::testing::Test {
 protected:
  void SetUp() override {
    g_modem = TFakeModem{};
    // Resetting g_modem first keeps an error code or line level of an earlier test out of this
    // one. The replaced function is kept for TearDown because the hook is shared by the whole
    // process.
    previous_ = SetSerialModemIoctl(&FakeModemIoctl);
  }
  // PortWithoutModemLinesDoesNotOpen runs outside this fixture and depends on the real requests
  // being back in place.
  void TearDown() override { SetSerialModemIoctl(previous_); }

  // The handlers are attached before the interface is handed out, so a failing open is collected
  // in reports_. Without an error handler it would throw instead, see
  // WithoutHandlerAnOpenFailureThrows.
  std::unique_ptr<TZOLRadioIfcCom> MakeIfc(const std::u16string& device) {
    auto ifc = std::make_unique<TZOLRadioIfcCom>(nullptr, device, device);
    reports_.Attach(*ifc);
    return ifc;
  }

  TPty pty_;
  TIfcReports reports_;
  TSerialModemIoctl previous_ = nullptr;
  const uint32_t t0_ = GetTickMs();
};

TEST_F(ComIfc, OpenMakesThePortRawAndDropsTheOutputs) {
  g_modem.Word = TIOCM_RTS | TIOCM_DTR | TIOCM_CTS;  // what the kernel raises on open
  auto ifc = MakeIfc(pty_.SlavePathW());
  EXPECT_EQ(ifc->Kind(), ZOL_IFC_KIND_COM);
  EXPECT_EQ(ifc->KindName(), u"COM");
  Configure(*ifc, ZOL_WIRE_OUTPUT, u"RTS");
  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen()) << (reports_.Errors.empty() ? "" : reports_.Errors[0]);
  EXPECT_EQ(g_modem.LastFd, ifc->Fd());
  // RTS falls because a normal output starts inactive, and DTR because no wire uses it. CTS is an
  // input and stays.
  EXPECT_EQ(g_modem.Word, TIOCM_CTS);

  termios tio{};
  // Terminal settings belong to the tty and not to one descriptor, so the fixture's own slave
  // descriptor shows what Open set.
  ASSERT_EQ(tcgetattr(pty_.Slave(), &tio), 0);
  EXPECT_EQ(cfgetispeed(&tio), B9600);
  EXPECT_EQ(cfgetospeed(&tio), B9600);
  // HUPCL makes the last close drop the modem lines, and CLOCAL keeps the port from depending on
  // carrier detect.
  EXPECT_NE(tio.c_cflag & HUPCL, 0u);
  EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

  // The descriptor does not leak into programs the client starts.
  EXPECT_NE(fcntl(ifc->Fd(), F_GETFD) & FD_CLOEXEC, 0);
  ifc->Close();
  EXPECT_EQ(ifc->Fd(), -1);
}

TEST_F(ComIfc, InvertedOutputStartsWithItsLineUp) {
  g_modem.Word = TIOCM_RTS | TIOCM_DTR;
  auto ifc = MakeIfc(pty_.SlavePathW());
  Configure(*ifc, ZOL_WIRE_OUTPUT, u"RTS", 1);
  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(g_modem.Word, TIOCM_RTS);  // RTS inactive = up; the unused DTR dropped
}

TEST_F(ComIfc, PttAndCosShareThePort) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  // Configure returns the wire handle that ties the line to its wire. The mixed case of "rts" and
  // "Cts" is deliberate input: names match regardless of case.
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"rts"));
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"Cts"));
  ifc->Open(t0_);
  ASSERT_TRUE(ifc->IsOpen());

  g_modem.Word |= TIOCM_DTR;  // someone else's line: keying must leave it
  // A write replaces all output bits at once. DTR was raised behind the interface's back after the
  // open, so it survives only if the current word is read before RTS is changed.
  EXPECT_EQ(ptt.WriteValue(1, t0_), 0);
  EXPECT_EQ(g_modem.Word, TIOCM_RTS | TIOCM_DTR);
  EXPECT_EQ(ptt.WriteValue(0, t0_), 0);
  EXPECT_EQ(g_modem.Word, TIOCM_DTR);

  // 9 is no valid line value, so a read that returns 0 without storing anything is caught.
  uint8_t value = 9;
  EXPECT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 0);
  g_modem.Word |= TIOCM_CTS;
  EXPECT_EQ(cos.ReadValue(0, value, t0_), 0);
  EXPECT_EQ(value, 1);
  EXPECT_TRUE(reports_.Errors.empty());
}

TEST_F(ComIfc, InputWiresFollowTheirBits) {
  struct Case {
    const char16_t* wire;
    int bit;
    uint8_t inverted;
  };
  const Case cases[] = {{u"ST", 0x008, 0},   {u"SR", 0x010, 0},  {u"CTS", 0x020, 0}, {u"DCD", 0x040, 0},
                        {u"RING", 0x080, 0}, {u"DSR", 0x100, 0}, {u"DCD", 0x040, 1}, {u"dsr", 0x100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.wire) + (c.inverted ? " inverted" : ""));
    auto ifc = MakeIfc(pty_.SlavePathW());
    const int32_t h = Configure(*ifc, ZOL_WIRE_INPUT, c.wire, c.inverted);
    ifc->Open(t0_);
    ASSERT_TRUE(ifc->IsOpen());
    uint8_t value = 9;
    // For CTS this gives 0x1F8 & ~0x020 = 0x1D8. A wire looking at a wrong input bit would see it
    // set here and clear in the second half, failing both checks.
    g_modem.Word = 0x1F8 & ~c.bit;  // every other input active
    ASSERT_EQ(ifc->ReadWire(h, 0, value), 0);
    EXPECT_EQ(value, c.inverted);
    g_modem.Word = c.bit;
    ASSERT_EQ(ifc->ReadWire(h, 0, value), 0);
    EXPECT_EQ(value, 1 - c.inverted);
  }
}

TEST_F(ComIfc, InvertedOutputWritesTheOppositeLevel) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"DTR", 1));
  ifc->Open(t0_);
  // The value 1 means active, not high. On an inverted wire, keying therefore clears DTR and
  // unkeying raises it.
  EXPECT_EQ(ptt.WriteValue(1, t0_), 0);
  EXPECT_EQ(g_modem.Word & TIOCM_DTR, 0);
  EXPECT_EQ(ptt.WriteValue(0, t0_), 0);
  EXPECT_EQ(g_modem.Word & TIOCM_DTR, TIOCM_DTR);
}

TEST(ComIfcWires, ConfigureWire) {
  struct Case {
    uint8_t direction;
    const char16_t* wire;
    int32_t code;
    int32_t handle;
  };
  // Code 3 comes back for names that match no wire, including the empty one and "CTSX", so a
  // matching prefix is not enough. Code 5 comes back for an existing wire asked for in the wrong
  // direction. In both cases the handle is -1.
  const Case cases[] = {
      {ZOL_WIRE_OUTPUT, u"rts", 0, 8}, {ZOL_WIRE_OUTPUT, u"Dtr", 0, 7}, {ZOL_WIRE_OUTPUT, u"LE", 0, 6},
      {ZOL_WIRE_INPUT, u"ring", 0, 4}, {ZOL_WIRE_INPUT, u"ST", 0, 0},   {ZOL_WIRE_INPUT, u"TXD", 3, -1},
      {ZOL_WIRE_INPUT, u"", 3, -1},    {ZOL_WIRE_INPUT, u"CTSX", 3, -1}, {ZOL_WIRE_OUTPUT, u"CTS", 5, -1},
      {ZOL_WIRE_INPUT, u"RTS", 5, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(EncodeUtf8(c.wire));
    // A fresh interface for each case, because a configured wire stays taken.
    TZOLRadioIfcCom ifc(nullptr, u"/dev/ttyS0", u"/dev/ttyS0");
    int32_t handle = -1;
    EXPECT_EQ(ifc.ConfigureWire(c.direction, c.wire, 0, handle), c.code);
    EXPECT_EQ(handle, c.handle);
  }
  TZOLRadioIfcCom ifc(nullptr, u"/dev/ttyS0", u"/dev/ttyS0");
  int32_t handle = -1;
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"RTS", 1, handle), 0);
  // The refused second claim must not alter the first: wire 8 is still inverted below, although
  // this call asked for a normal one.
  EXPECT_EQ(ifc.ConfigureWire(ZOL_WIRE_OUTPUT, u"rts", 0, handle), ZOL_IFC_WIRE_USED);
  EXPECT_TRUE(ifc.IsInverted(8));
  EXPECT_EQ(ifc.WireName(8), u"RTS");
  EXPECT_EQ(ifc.WireDirection(8), ZOL_WIRE_OUTPUT);
  EXPECT_EQ(ifc.WireDirection(3), ZOL_WIRE_INPUT);

  // The position in this list is also the wire's handle: RTS is entry 8 here and handle 8 above.
  const TZOLIfcWires wires = ifc.GetWires();
  ASSERT_EQ(wires.size(), 9u);
  EXPECT_EQ(wires[0], (TZOLIfcWireRecord{u"ST", ZOL_WIRE_CAP_READ}));
  EXPECT_EQ(wires[5], (TZOLIfcWireRecord{u"DSR", ZOL_WIRE_CAP_READ}));
  EXPECT_EQ(wires[6], (TZOLIfcWireRecord{u"LE", ZOL_WIRE_CAP_WRITE}));
  EXPECT_EQ(wires[8], (TZOLIfcWireRecord{u"RTS", ZOL_WIRE_CAP_WRITE}));
  EXPECT_EQ(ifc.GetWireNames(), wires);
}

TEST(ComIfcTexts, SerialErrorText) {
  EXPECT_EQ(EncodeUtf8(FormatSerialError(2)), "Serial port error [2]: No such file or directory");
  TZOLRadioIfcCom ifc(nullptr, u"x", u"x");
  EXPECT_EQ(ifc.ErrorText(0), u"");
  EXPECT_EQ(EncodeUtf8(ifc.ErrorText(13)), "Serial port error [13]: Permission denied");
}

// The real modem-line requests on a pty: refused, so the open fails rather
// than leaving the lines as the kernel raised them.
TEST(ComIfcReal, PortWithoutModemLinesDoesNotOpen) {
  TPty pty;
  TZOLRadioIfcCom ifc(nullptr, pty.SlavePathW(), pty.SlavePathW());
  std::vector<std::string> errors;
  ifc.SetErrorHandler([&](const std::u16string& t) { errors.push_back(EncodeUtf8(t)); });
  ifc.Open(GetTickMs());
  EXPECT_FALSE(ifc.IsOpen());
  EXPECT_EQ(ifc.Fd(), -1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "OPEN DEVICE: " + pty.SlavePath() + ": Serial port error [25]: " + SysErrorTextA(ENOTTY));
}

TEST_F(ComIfc, MissingPortIsReportedOncePerReopenAndComesBack) {
  TDriverTestDir dir;
  const std::string link = dir / "ttyUSB0";
  auto ifc = MakeIfc(DecodeUtf8(link));
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"RTS"));
  TZOLRadioIfcLine cos(ZOL_LINE_COS, ifc.get(), Configure(*ifc, ZOL_WIRE_INPUT, u"CTS"));

  const std::string openError = "OPEN DEVICE: " + link + ": Serial port error [2]: No such file or directory";
  // Keying while the port is missing: nothing reaches a device, the value is kept.
  EXPECT_EQ(ptt.WriteValue(1, t0_), 0);
  // Open has not been called, so this error shows that the write itself tried to open the port.
  ASSERT_EQ(reports_.Errors, std::vector<std::string>{openError});
  uint8_t value = 9;
  // Within 3000 ms of the failed open nothing is retried or reported again. Reads still succeed
  // and give 0, and writes only keep their value.
  for (uint32_t ms : {1u, 1000u, 2999u}) {
    ifc->Poll(t0_ + ms);
    EXPECT_EQ(cos.ReadValue(0, value, t0_ + ms), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(ptt.WriteValue(1, t0_ + ms), 0);
  }
  EXPECT_EQ(reports_.Errors.size(), 1u);
  // The retry fails as well and restarts the wait, so the next one is due at 3000 + 3000 = 6000.
  // That is why the poll at 5999 leaves the port closed although the link exists by then.
  ifc->Poll(t0_ + 3000);
  EXPECT_EQ(reports_.Errors, (std::vector<std::string>{openError, openError}));

  // The adapter is plugged in: the next reopen finds it and keys PTT again.
  std::filesystem::create_symlink(pty_.SlavePath(), link);
  ifc->Poll(t0_ + 5999);
  EXPECT_FALSE(ifc->IsOpen());
  ifc->Poll(t0_ + 6000);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: " + link});
  EXPECT_EQ(g_modem.Word, TIOCM_RTS);
  EXPECT_EQ(reports_.Errors.size(), 2u);
}

TEST_F(ComIfc, UnpluggedAdapterFailsTheCheckAndIsReopened) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"RTS"));
  ifc->Open(t0_);
  ASSERT_EQ(ptt.WriteValue(1, t0_), 0);

  g_modem.GetError = EIO;
  // Polling an open port queries its modem lines, which is how a vanished adapter is noticed
  // without any read or write.
  ifc->Poll(t0_ + 500);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"Serial port error [5]: Input/output error"});
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
  EXPECT_EQ(ifc->Fd(), -1);

  // Still gone at the reopen: the open itself now fails, once.
  ifc->Poll(t0_ + 3499);
  // The failure was at 500, so the reopen is due at 3500 and not yet at 3499.
  EXPECT_EQ(reports_.Errors.size(), 1u);
  // The pty can still be opened, but the modem-line request after it fails, so the error now
  // carries the OPEN DEVICE prefix.
  ifc->Poll(t0_ + 3500);
  ASSERT_EQ(reports_.Errors.size(), 2u);
  EXPECT_EQ(reports_.Errors[1], "OPEN DEVICE: " + pty_.SlavePath() + ": Serial port error [5]: Input/output error");

  g_modem.GetError = 0;
  // With all lines down, RTS can only come up again through the reopen applying the kept PTT
  // value.
  g_modem.Word = 0;
  ifc->Poll(t0_ + 6500);
  ASSERT_TRUE(ifc->IsOpen());
  EXPECT_EQ(reports_.Logs, std::vector<std::string>{"Device is successfully reopened: " + pty_.SlavePath()});
  EXPECT_EQ(g_modem.Word, TIOCM_RTS);  // PTT keyed again
}

TEST_F(ComIfc, WriteFailureNamesTheWire) {
  auto ifc = MakeIfc(pty_.SlavePathW());
  TZOLRadioIfcLine ptt(ZOL_LINE_PTT, ifc.get(), Configure(*ifc, ZOL_WIRE_OUTPUT, u"DTR"));
  ifc->Open(t0_);
  // Set only after the open, because opening writes the outputs too and would already fail.
  g_modem.SetError = EIO;
  EXPECT_EQ(ptt.WriteValue(1, t0_), EIO);
  EXPECT_EQ(reports_.Errors, std::vector<std::string>{"Setting value for wire DTR: Serial port error [5]: Input/output error"});
  EXPECT_EQ(ifc->State(), ZOL_IFC_STATE_FAILED);
}

TEST_F(ComIfc, WithoutHandlerAnOpenFailureThrows) {
  // Built without MakeIfc so that no error handler is attached. The exception then carries the
  // text a handler would have received.
  TZOLRadioIfcCom ifc(nullptr, u"/nonexistent/ttyX", u"/nonexistent/ttyX");
  try {
    ifc.Open(t0_);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "OPEN DEVICE: /nonexistent/ttyX: Serial port error [2]: No such file or directory");
  }
}

}  // namespace
